/*
 * Builds the dialog and runs its editing cycle. FSites holds the sites and FSecrets their
 * passwords by site Id; the fields show the site at FCurrent. SelectSite stores the fields through
 * TakeFields, moves FCurrent and refills the fields through ShowSite, which asks the password
 * store for that site's secrets the first time. Save stores the fields, writes the file, then
 * sends edited secrets and removals to the store. Store answers come through callbacks, so they
 * are matched to a site by Id, not by position in the list.
 */
#include "app/qvSiteManager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

#include "app/qvAppOptions.h"

namespace qv {

namespace {

// The loops that fill, read, connect and remove secrets go through this list, so a new kind must
// be added here as well as in SecretOf and SecretEdit.
constexpr TqvSecretKind AllSecrets[] = {TqvSecretKind::skPassword, TqvSecretKind::skAccount,
                                        TqvSecretKind::skProxyPassword, TqvSecretKind::skFirewallPassword};

// Returns a reference, so callers both read and assign through it. skPassword leaves the switch
// and reaches the last return, which gives the function a result on every path.
QString& SecretOf(TqvSiteSecrets& ASecrets, TqvSecretKind AKind) {
  switch (AKind) {
    case TqvSecretKind::skAccount: return ASecrets.Account;
    case TqvSecretKind::skProxyPassword: return ASecrets.ProxyPassword;
    case TqvSecretKind::skFirewallPassword: return ASecrets.FirewallPassword;
    case TqvSecretKind::skPassword: break;
  }
  return ASecrets.Password;
}

// Returns the widget with its own type, so it can be created, named and assigned to a member in
// one expression.
template <class T>
T* Named(T* AWidget, const char* AName) {
  AWidget->setObjectName(AName);
  return AWidget;
}

// With ASecret set the field shows mask characters; text() still returns what was typed.
QLineEdit* Edit(const char* AName, bool ASecret = false) {
  auto* edit = Named(new QLineEdit, AName);
  if (ASecret) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

QSpinBox* PortBox(const char* AName) {
  auto* box = Named(new QSpinBox, AName);
  // The same range PortOf accepts when the file is read, so a port chosen here survives saving and
  // loading.
  box->setRange(1, 65535);
  return box;
}

// Apart from the proxy list, the combo boxes are read by row number, so the order of AItems
// carries meaning: the rows are cast to enumerations or used to index FirewallTypes.
QComboBox* Choice(const char* AName, const QStringList& AItems) {
  auto* box = Named(new QComboBox, AName);
  box->addItems(AItems);
  return box;
}

// A host field and its port on one row.
QWidget* HostAndPort(QLineEdit* AHost, QSpinBox* APort) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(AHost, 1);
  layout->addWidget(new QLabel("Port:"));
  layout->addWidget(APort);
  return row;
}

// The firewall list: None, then the library's SOCKS types.
const TqvFirewallType FirewallTypes[] = {ftSocks4, ftSocks4a, ftSocks5};

}  // namespace

// The pages and buttons must exist before ConnectFields connects them, and LoadSites comes last
// because it fills nearly all of them. AFile and APasswords are kept as references, so both must
// outlive the dialog.
TqvSiteManagerDialog::TqvSiteManagerDialog(const TqvSiteFile& AFile, TqvPasswordStore& APasswords, QWidget* AParent)
    : QDialog(AParent), FFile(AFile), FPasswords(APasswords) {
  setObjectName("SiteManagerDialog");
  setWindowTitle("Site Manager");
  ConfirmDelete = [this](const QString& AName) {
    return QMessageBox::question(this, windowTitle(), QString("Delete the site \"%1\"?").arg(AName)) ==
           QMessageBox::Yes;
  };
  auto* column = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  lstSites = Named(new QListWidget, "lstSites");
  lstSites->setMinimumWidth(180);
  left->addWidget(lstSites, 1);
  auto* listButtons = new QHBoxLayout;
  btnNewSite = Named(new QPushButton("New Site"), "btnNewSite");
  btnDeleteSite = Named(new QPushButton("Delete"), "btnDeleteSite");
  listButtons->addWidget(btnNewSite);
  listButtons->addWidget(btnDeleteSite);
  left->addLayout(listButtons);
  row->addLayout(left);
  tabSite = Named(new QTabWidget, "tabSite");
  tabSite->addTab(CreateGeneralPage(), "General");
  tabSite->addTab(CreateTransferPage(), "Transfer");
  tabSite->addTab(CreateProxyPage(), "Proxy");
  tabSite->addTab(CreateFirewallPage(), "Firewall");
  row->addWidget(tabSite, 1);
  column->addLayout(row, 1);
  lblStatus = Named(new QLabel, "lblStatus");
  lblStatus->setWordWrap(true);
  // The status holds file names and error texts; as plain text, any markup characters in them are
  // shown literally.
  lblStatus->setTextFormat(Qt::PlainText);
  lblStatus->hide();
  column->addWidget(lblStatus);
  CreateButtons(column);
  ConnectFields();
  LoadSites();
}

QWidget* TqvSiteManagerDialog::CreateGeneralPage() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  edtName = Edit("edtName");
  // The row number is cast to TqvSiteProtocol in TakeFields and back in ShowSite, so the rows must
  // stay in the order of that enumeration. The login and encoding lists work the same way.
  cbProtocol = Choice("cbProtocol", {"FTP", "FTP over TLS (explicit)", "FTP over TLS (implicit)"});
  edtHost = Edit("edtHost");
  spnPort = PortBox("spnPort");
  cbLogin = Choice("cbLogin", {"Normal", "Anonymous", "Ask for password"});
  edtUser = Edit("edtUser");
  edtPassword = Edit("edtPassword", true);
  edtAccount = Edit("edtAccount", true);
  form->addRow("Name:", edtName);
  form->addRow("Protocol:", cbProtocol);
  form->addRow("Host:", HostAndPort(edtHost, spnPort));
  form->addRow("Login:", cbLogin);
  form->addRow("User:", edtUser);
  form->addRow("Password:", edtPassword);
  form->addRow("Account:", edtAccount);
  return page;
}

QWidget* TqvSiteManagerDialog::CreateTransferPage() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  chkPassive = Named(new QCheckBox("Passive mode (the client opens the data connections)"), "chkPassive");
  cbEncoding = Choice("cbEncoding", {"Automatic (UTF-8 when the server offers it)", "UTF-8", "Character set"});
  edtCharSet = Edit("edtCharSet");
  edtCharSet->setPlaceholderText("e.g. ISO-8859-1");
  edtLocalDir = Edit("edtLocalDir");
  edtRemoteDir = Edit("edtRemoteDir");
  form->addRow(chkPassive);
  form->addRow("File names:", cbEncoding);
  form->addRow("Character set:", edtCharSet);
  form->addRow("Local folder:", edtLocalDir);
  form->addRow("Remote folder:", edtRemoteDir);
  return page;
}

QWidget* TqvSiteManagerDialog::CreateProxyPage() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  cbProxyType = Named(new QComboBox, "cbProxyType");
  // The type's value is stored with each row, so this list may come in any order: TakeFields reads
  // the row's data and ShowSite searches for it.
  for (const TqvFtpProxyTypeName& type : FtpProxyTypeNames())
    cbProxyType->addItem(ProxyTypeCaption(type), static_cast<int>(type.Type));
  edtProxyHost = Edit("edtProxyHost");
  spnProxyPort = PortBox("spnProxyPort");
  edtProxyUser = Edit("edtProxyUser");
  edtProxyPassword = Edit("edtProxyPassword", true);
  form->addRow("Proxy type:", cbProxyType);
  form->addRow("Proxy host:", HostAndPort(edtProxyHost, spnProxyPort));
  form->addRow("Proxy user:", edtProxyUser);
  form->addRow("Proxy password:", edtProxyPassword);
  return page;
}

QWidget* TqvSiteManagerDialog::CreateFirewallPage() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  // Row 0 is None; row n stands for FirewallTypes[n - 1], so SOCKS 4a in row 2 is
  // FirewallTypes[1]. Change the two lists together.
  cbFirewallType = Choice("cbFirewallType", {"None", "SOCKS 4", "SOCKS 4a", "SOCKS 5"});
  edtFirewallHost = Edit("edtFirewallHost");
  spnFirewallPort = PortBox("spnFirewallPort");
  edtFirewallUser = Edit("edtFirewallUser");
  edtFirewallPassword = Edit("edtFirewallPassword", true);
  chkFirewallResolves = Named(new QCheckBox("The firewall resolves host names"), "chkFirewallResolves");
  form->addRow("SOCKS firewall:", cbFirewallType);
  form->addRow("Firewall host:", HostAndPort(edtFirewallHost, spnFirewallPort));
  form->addRow("Firewall user:", edtFirewallUser);
  form->addRow("Firewall password:", edtFirewallPassword);
  form->addRow(chkFirewallResolves);
  return page;
}

// Also connects New Site and Delete, so the list's buttons must have been created before this
// call. Only Close ends the dialog here: Connect goes to ConnectSite, which emits a signal and
// leaves the dialog open.
void TqvSiteManagerDialog::CreateButtons(QVBoxLayout* AColumn) {
  auto* buttons = new QDialogButtonBox;
  btnConnect = Named(buttons->addButton("Connect", QDialogButtonBox::AcceptRole), "btnConnect");
  btnSave = Named(buttons->addButton("Save", QDialogButtonBox::ApplyRole), "btnSave");
  btnClose = Named(buttons->addButton("Close", QDialogButtonBox::RejectRole), "btnClose");
  btnConnect->setDefault(true);
  AColumn->addWidget(buttons);
  connect(btnNewSite, &QPushButton::clicked, this, [this] { NewSite(); });
  connect(btnDeleteSite, &QPushButton::clicked, this, [this] { DeleteSite(); });
  connect(btnSave, &QPushButton::clicked, this, [this] { Save(); });
  connect(btnConnect, &QPushButton::clicked, this, [this] { ConnectSite(); });
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
}

void TqvSiteManagerDialog::ConnectFields() {
  connect(lstSites, &QListWidget::currentRowChanged, this, [this](int ARow) { SelectSite(ARow); });
  // textEdited fires for the user's typing but not for setText, so filling the fields in ShowSite
  // does not come through here.
  connect(edtName, &QLineEdit::textEdited, this, [this](const QString& AText) {
    if (QListWidgetItem* item = lstSites->currentItem()) item->setText(AText);
  });
  // The port follows the protocol while it is that protocol's default.
  connect(cbProtocol, &QComboBox::currentIndexChanged, this, [this](int AIndex) {
    // ShowSite sets the protocol and then the site's own port; that change is not the user's and
    // must not move the port.
    if (FShowing) return;
    const int old = spnPort->value();
    // Explicit TLS shares port 21 with plain FTP, so these two comparisons cover all three
    // protocols. Going from FTP to implicit TLS turns 21 into 990, while a port such as 2121 is
    // left alone.
    if (old == TqvSite::DefaultPort(TqvSiteProtocol::spFtp) || old == TqvSite::DefaultPort(TqvSiteProtocol::spImplicitFtps))
      spnPort->setValue(TqvSite::DefaultPort(static_cast<TqvSiteProtocol>(AIndex)));
  });
  for (QComboBox* box : {cbLogin, cbEncoding, cbFirewallType})
    connect(box, &QComboBox::currentIndexChanged, this, [this] { UpdateFieldStates(); });
  for (TqvSecretKind kind : AllSecrets)
    connect(SecretEdit(kind), &QLineEdit::textEdited, this, [this, kind] {
      // Only secrets the user typed are marked, by site Id and kind. Save writes just these to the
      // store, and ReadSecrets uses the mark to keep a late answer from replacing typed text.
      if (FCurrent >= 0) FEditedSecrets.insert({FSites[static_cast<std::size_t>(FCurrent)].Id, kind});
    });
}

// The counterpart of SecretOf for the fields: the same kind gives the place in memory there and
// its edit field here.
QLineEdit* TqvSiteManagerDialog::SecretEdit(TqvSecretKind AKind) const {
  switch (AKind) {
    case TqvSecretKind::skAccount: return edtAccount;
    case TqvSecretKind::skProxyPassword: return edtProxyPassword;
    case TqvSecretKind::skFirewallPassword: return edtFirewallPassword;
    case TqvSecretKind::skPassword: break;
  }
  return edtPassword;
}

// ---------------------------------------------------------------------------
// The list

void TqvSiteManagerDialog::LoadSites() {
  try {
    FSites = FFile.Load();
  } catch (const EqvSiteFileError& e) {
    // FSites stays empty after a failed load, so the dialog opens without sites and the status
    // line gives the reason.
    ShowStatus(QString::fromUtf8(e.what()));
  }
  FillList();
  // FCurrent is still -1 here, so SelectSite(-1) would return at once; ShowSite is called directly
  // to blank and disable the fields.
  if (FSites.empty())
    ShowSite(-1);
  else
    SelectSite(0);
}

void TqvSiteManagerDialog::FillList() {
  // Clearing the list changes its current row. Without the blocker that signal would reach
  // SelectSite while the list is being rebuilt.
  const QSignalBlocker quiet(lstSites);
  lstSites->clear();
  for (const TqvSite& site : FSites) lstSites->addItem(site.Name);
}

// Serves both clicks in the list and calls from code. Nothing happens if the site is already
// selected, so its fields are not refilled over unsaved typing.
void TqvSiteManagerDialog::SelectSite(int AIndex) {
  if (AIndex == FCurrent) return;
  // Must run before FCurrent changes: TakeFields writes to the site at FCurrent, and the fields
  // still belong to the old one.
  TakeFields();
  FCurrent = AIndex;
  {
    const QSignalBlocker quiet(lstSites);
    // Moves the highlight when the call came from code; after a click the row is already current.
    lstSites->setCurrentRow(AIndex);
  }
  ShowSite(AIndex);
}

// Fills the fields from the site at AIndex; -1 shows the values of a default TqvSite and disables
// the tabs, Delete and Connect.
void TqvSiteManagerDialog::ShowSite(int AIndex) {
  const bool any = AIndex >= 0;
  tabSite->setEnabled(any);
  btnDeleteSite->setEnabled(any);
  btnConnect->setEnabled(any);
  const TqvSite site = any ? FSites[static_cast<std::size_t>(AIndex)] : TqvSite();
  FShowing = true;
  edtName->setText(site.Name);
  cbProtocol->setCurrentIndex(static_cast<int>(site.Protocol));
  edtHost->setText(site.Host);
  spnPort->setValue(site.Port);
  cbLogin->setCurrentIndex(static_cast<int>(site.Login));
  edtUser->setText(site.User);
  chkPassive->setChecked(site.Passive);
  cbEncoding->setCurrentIndex(static_cast<int>(site.Encoding));
  edtCharSet->setText(site.CharSet);
  edtLocalDir->setText(site.LocalDir);
  edtRemoteDir->setText(site.RemoteDir);
  // findData gives -1 for a type that is not in the list; max turns that into the first row.
  cbProxyType->setCurrentIndex(std::max(cbProxyType->findData(static_cast<int>(site.ProxyType)), 0));
  edtProxyHost->setText(site.ProxyHost);
  spnProxyPort->setValue(site.ProxyPort);
  edtProxyUser->setText(site.ProxyUser);
  const auto type = std::find(std::begin(FirewallTypes), std::end(FirewallTypes), site.FirewallType);
  // An empty host is how a site says it has no firewall, whatever type it carries. With a host,
  // ftSocks5 is found at position 2 and gives row 1 + 2 = 3.
  cbFirewallType->setCurrentIndex(site.FirewallHost.isEmpty() ? 0 : 1 + static_cast<int>(type - std::begin(FirewallTypes)));
  edtFirewallHost->setText(site.FirewallHost);
  spnFirewallPort->setValue(site.FirewallPort);
  edtFirewallUser->setText(site.FirewallUser);
  chkFirewallResolves->setChecked(site.FirewallResolvesNames);
  TqvSiteSecrets& secrets = FSecrets[site.Id];
  for (TqvSecretKind kind : AllSecrets) SecretEdit(kind)->setText(any ? SecretOf(secrets, kind) : QString());
  FShowing = false;
  // Needed although the combo boxes are connected to it: currentIndexChanged stays silent when the
  // new site has the same row as the old one.
  UpdateFieldStates();
  // Comes after the fields are filled, so an answer from the store is not overwritten by the older
  // value in FSecrets.
  if (any) ReadSecrets(site.Id);
}

// Copies the fields into FSites and FSecrets in memory; nothing is written to disk or to the
// store. With no site selected it does nothing, which is what lets DeleteSite set FCurrent to -1
// and select another site.
void TqvSiteManagerDialog::TakeFields() {
  if (FCurrent < 0 || FCurrent >= static_cast<int>(FSites.size())) return;
  TqvSite& site = FSites[static_cast<std::size_t>(FCurrent)];
  site.Name = edtName->text();
  site.Protocol = static_cast<TqvSiteProtocol>(cbProtocol->currentIndex());
  site.Host = edtHost->text().trimmed();
  site.Port = spnPort->value();
  site.Login = static_cast<TqvSiteLogin>(cbLogin->currentIndex());
  site.User = edtUser->text();
  site.Passive = chkPassive->isChecked();
  site.Encoding = static_cast<TqvFtpFileNameEncoding>(cbEncoding->currentIndex());
  site.CharSet = edtCharSet->text().trimmed();
  site.LocalDir = edtLocalDir->text();
  site.RemoteDir = edtRemoteDir->text();
  site.ProxyType = static_cast<TqvFtpProxyType>(cbProxyType->currentData().toInt());
  site.ProxyHost = edtProxyHost->text().trimmed();
  site.ProxyPort = spnProxyPort->value();
  site.ProxyUser = edtProxyUser->text();
  const int firewall = cbFirewallType->currentIndex();
  // With None chosen the type keeps its former value; the host emptied in the next step is what
  // marks the site as having no firewall. A SOCKS type with a blank host is therefore shown as
  // None when the site is selected again.
  if (firewall > 0) site.FirewallType = FirewallTypes[firewall - 1];
  site.FirewallHost = firewall > 0 ? edtFirewallHost->text().trimmed() : QString();
  site.FirewallPort = spnFirewallPort->value();
  site.FirewallUser = edtFirewallUser->text();
  site.FirewallResolvesNames = chkFirewallResolves->isChecked();
  TqvSiteSecrets& secrets = FSecrets[site.Id];
  for (TqvSecretKind kind : AllSecrets) SecretOf(secrets, kind) = SecretEdit(kind)->text();
  // Asked at every connect: nothing of it is kept.
  if (site.Login != TqvSiteLogin::slNormal) secrets.Password.clear();
}

// Fields that mean nothing in the chosen setting are disabled.
void TqvSiteManagerDialog::UpdateFieldStates() {
  const auto login = static_cast<TqvSiteLogin>(cbLogin->currentIndex());
  edtUser->setEnabled(login != TqvSiteLogin::slAnonymous);
  edtPassword->setEnabled(login == TqvSiteLogin::slNormal);
  // Compares the row number with the enumeration's value, another reason the encoding rows must
  // keep its order.
  edtCharSet->setEnabled(cbEncoding->currentIndex() == feUseCharSet);
  const bool firewall = cbFirewallType->currentIndex() > 0;
  for (QWidget* w : {static_cast<QWidget*>(edtFirewallHost), static_cast<QWidget*>(spnFirewallPort),
                     static_cast<QWidget*>(edtFirewallUser), static_cast<QWidget*>(edtFirewallPassword),
                     static_cast<QWidget*>(chkFirewallResolves)})
    w->setEnabled(firewall);
}

// Once per site; the answers fill the fields if the user has not typed
// into them meanwhile.
void TqvSiteManagerDialog::ReadSecrets(const QString& AId) {
  // insert reports false for an Id already in the set, so coming back to a site does not ask the
  // store again.
  if (!FSecretsRead.insert(AId).second) return;
  for (TqvSecretKind kind : AllSecrets) {
    // The answer may arrive after the dialog is destroyed; the QPointer is then null and the
    // callback leaves without touching it.
    QPointer<TqvSiteManagerDialog> self(this);
    FPasswords.Read(AId, kind, [self, AId, kind](const std::optional<QString>& ASecret, const QString& AError) {
      if (!self) return;
      if (!AError.isEmpty()) self->SecretStoreFailed(AError);
      // No value means there is nothing to fill in. If the user has typed this secret since the
      // last save, the typed text wins.
      if (!ASecret || self->FEditedSecrets.count({AId, kind})) return;
      SecretOf(self->FSecrets[AId], kind) = *ASecret;
      // The user may have moved to another site while the store was answering. The secret is kept
      // under its own Id in any case, but goes into the field only if that site is still selected.
      const bool current = self->FCurrent >= 0 && self->FSites[static_cast<std::size_t>(self->FCurrent)].Id == AId;
      if (current) self->SecretEdit(kind)->setText(*ASecret);
    });
  }
}

std::vector<TqvSite> TqvSiteManagerDialog::Sites() {
  TakeFields();
  return FSites;
}

// ---------------------------------------------------------------------------
// The buttons

void TqvSiteManagerDialog::NewSite() {
  TakeFields();
  FSites.push_back(TqvSite::Create("New site"));
  FSecretsRead.insert(FSites.back().Id);  // nothing stored for it yet
  lstSites->addItem(FSites.back().Name);
  // Stores the fields of the site selected before, then shows the new one. The new site is in
  // memory only until Save.
  SelectSite(static_cast<int>(FSites.size()) - 1);
  tabSite->setCurrentIndex(0);
  edtName->setFocus();
  edtName->selectAll();
}

void TqvSiteManagerDialog::DeleteSite() {
  if (FCurrent < 0) return;
  // Brings the name in the question up to date with what was typed.
  TakeFields();
  const auto index = static_cast<std::size_t>(FCurrent);
  // With an empty ConfirmDelete the site is deleted without a question.
  if (ConfirmDelete && !ConfirmDelete(FSites[index].Name)) return;
  FDeletedIds.push_back(FSites[index].Id);
  FSecrets.erase(FSites[index].Id);
  FSites.erase(FSites.begin() + FCurrent);
  // The fields still hold the deleted site. With -1, TakeFields skips them instead of writing them
  // over the site that moved into its place.
  FCurrent = -1;
  FillList();
  // Selects the site that took the deleted one's place, or the last one if the end was deleted: of
  // three sites, deleting index 2 leaves two, and min(2, 1) selects index 1.
  SelectSite(FSites.empty() ? -1 : std::min<int>(static_cast<int>(index), static_cast<int>(FSites.size()) - 1));
  // A deleted site is gone from the file (and its secrets from the store)
  // at once, as the user asked.
  Save();
}

// The file goes first. If it cannot be written, FEditedSecrets and FDeletedIds are left as they
// are, so the next successful Save still carries those changes to the store.
bool TqvSiteManagerDialog::Save() {
  TakeFields();
  try {
    FFile.Save(FSites);
  } catch (const EqvSiteFileError& e) {
    ShowStatus(QString::fromUtf8(e.what()));
    return false;
  }
  QPointer<TqvSiteManagerDialog> self(this);
  auto done = [self](const QString& AError) {
    if (self && !AError.isEmpty()) self->SecretStoreFailed(AError);
  };
  for (const auto& [id, kind] : FEditedSecrets) {
    const auto secrets = FSecrets.find(id);
    // A site deleted after its secrets were edited is no longer in FSecrets; its stored secrets
    // are removed by the loop over FDeletedIds.
    if (secrets == FSecrets.end()) continue;
    const QString secret = SecretOf(secrets->second, kind);
    // An emptied field means the secret should go, so its entry is removed rather than written as
    // an empty text.
    if (secret.isEmpty())
      FPasswords.Remove(id, kind, done);
    else
      FPasswords.Write(id, kind, secret, done);
  }
  FEditedSecrets.clear();
  for (const QString& id : FDeletedIds)
    for (TqvSecretKind kind : AllSecrets) FPasswords.Remove(id, kind, done);
  FDeletedIds.clear();
  // Once a store failure has been reported, its message stays instead of being replaced by this
  // one.
  if (!FSecretStoreMissing) ShowStatus(QString("Saved in %1.").arg(FFile.FileName()));
  return true;
}

void TqvSiteManagerDialog::ConnectSite() {
  // Save also stores the fields, so the site and secrets sent below are what the user sees. If the
  // file cannot be written there is no connect, and the status line says why.
  if (FCurrent < 0 || !Save()) return;
  // A copy, so the site handed to the slots stays valid even if one of them leads to a change in
  // FSites.
  const TqvSite site = FSites[static_cast<std::size_t>(FCurrent)];
  emit ConnectRequested(site, FSecrets[site.Id]);
}

void TqvSiteManagerDialog::ShowStatus(const QString& AText) {
  lblStatus->setText(AText);
  lblStatus->setVisible(!AText.isEmpty());
}

// Passwords stay in the fields for this connect only; the user is told so
// once.
void TqvSiteManagerDialog::SecretStoreFailed(const QString& AError) {
  // Four reads per site can each report the same failure; only the first changes the status. The
  // flag is not reset while the dialog lives.
  if (FSecretStoreMissing) return;
  FSecretStoreMissing = true;
  ShowStatus(QString("No secret store (%1): passwords are not saved and are asked for at each connect.").arg(AError));
  for (TqvSecretKind kind : AllSecrets) SecretEdit(kind)->setPlaceholderText("asked for at each connect");
}

}  // namespace qv
