#include "app/MainFormUnit.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>

#include "app/qvAppDialogs.h"
#include "app/qvAppText.h"
#include "base/qvDateTime.h"
#include "base/qvException.h"
#include "base/qvScopeGuard.h"
#include "base/qvStreams.h"
#include "ftp/qvFtpFileInfo.h"
#include "tls/qvCertificate.h"

namespace qv {

namespace {

const char* const SAlreadyConnected = "You are already connected. Please click Logout to disconnect.";
const char* const SDone = "Done";
const char* const STitleConnected = "Portulan - Connected";
const char* const STitleDisconnected = "Portulan Sample";

// Directories (and links) before files whatever their names; an unparsed
// line (empty entry) on top.
class TqvListItem : public QListWidgetItem {
public:
  using QListWidgetItem::QListWidgetItem;
  bool operator<(const QListWidgetItem& AOther) const override {
    const QString a = text(), b = AOther.text();
    if (Rank(a) != Rank(b)) return Rank(a) < Rank(b);
    const int c = a.compare(b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a < b;
  }

private:
  static int Rank(const QString& AText) { return AText.isEmpty() ? 0 : AText.startsWith('/') ? 1 : 2; }
};

int StrToInt(const QString& AText) {
  bool ok = false;
  const int value = AText.trimmed().toInt(&ok);
  if (!ok) throw EConvertError("'" + AText.toStdString() + "' is not a valid integer value");
  return value;
}

std::string Bytes(const QString& AText) { return AText.toUtf8().toStdString(); }
std::string Bytes(const QByteArray& AData) { return AData.toStdString(); }
std::string LocalName(const QString& AFileName) { return QFile::encodeName(AFileName).toStdString(); }

// Keeps a list from repainting and sorting while it is refilled; sorting
// again at the end re-sorts it once.
class TqvListUpdate {
public:
  explicit TqvListUpdate(QListWidget& AList) : FList(AList) {
    FList.setUpdatesEnabled(false);
    FList.setSortingEnabled(false);
  }
  ~TqvListUpdate() {
    FList.setSortingEnabled(true);
    FList.sortItems();
    FList.setUpdatesEnabled(true);
  }
  TqvListUpdate(const TqvListUpdate&) = delete;
  TqvListUpdate& operator=(const TqvListUpdate&) = delete;

private:
  QListWidget& FList;
};

// "Aborted at 3.2 MiB of 10.0 MiB (byte 3355443)."; without a known total
// only the bytes moved.
QString AbortedText(std::int64_t ADone, std::int64_t ATotal) {
  const QString of = ATotal >= 0 ? QString(" of %1").arg(SizeText(ATotal)) : QString();
  return QString("Aborted at %1%2 (byte %3).").arg(SizeText(ADone), of).arg(ADone);
}

// A download is written under this name and renamed when it is complete,
// so an interrupted one never passes for the whole file.
QString PartName(const QString& AFileName) { return AFileName + ".part"; }


}  // namespace

// ---------------------------------------------------------------------------
// Construction

TMainForm::TMainForm(const TqvAppSettings& ASettings, TqvAppDialogs& ADialogs, QWidget* AParent)
    : TqvDemoBaseForm(ADialogs, AParent),
      FSettings(ASettings),
      FTrusted(QFile::encodeName(ASettings.TrustedCertificatesFile).toStdString()) {
  setObjectName("MainForm");
  CreateControls();
  ConnectFtpEvents();
  UpdateControls();
}

TMainForm::~TMainForm() {
  qvFTP.OnProgress = nullptr;
  qvFTP.OnDirectoryListing = nullptr;
  qvFTP.OnVerifyServer = nullptr;
  try {
    qvFTP.Close();
  } catch (const std::exception&) {
    // The window is going away; nobody is left to tell.
  }
}

void TMainForm::CreateControls() {
  CreateLoginControls();
  CreateProxyControls();
  CreateEncryptionControls();
  CreateListControls();
  CreateButtons();
}

QLabel* TMainForm::AddLabel(const char* AName, const char* ACaption, int ALeft, int ATop) {
  auto* label = new QLabel(ACaption, pnlMain);
  label->setObjectName(AName);
  label->move(ALeft, ATop);
  label->adjustSize();
  return label;
}

QLineEdit* TMainForm::AddEdit(const char* AName, const QString& AText, const QRect& AGeometry) {
  auto* edit = new QLineEdit(AText, pnlMain);
  edit->setObjectName(AName);
  edit->setGeometry(AGeometry);
  return edit;
}

void TMainForm::CreateLoginControls() {
  Label1 = AddLabel("Label1", "IP/Host", 11, 14);
  edtServer = AddEdit("edtServer", "localhost", {53, 10, 356, 21});
  Label6 = AddLabel("Label6", "Port", 439, 13);
  edtPort = AddEdit("edtPort", "21", {462, 10, 67, 21});
  Label2 = AddLabel("Label2", "User", 27, 40);
  edtUser = AddEdit("edtUser", FSettings.UserName, {53, 37, 137, 21});
  Label4 = AddLabel("Label4", "Password", 216, 40);
  edtPassword = AddEdit("edtPassword", FSettings.Password, {272, 37, 137, 21});
  edtPassword->setEchoMode(QLineEdit::Password);
  edtPassword->setStyleSheet("lineedit-password-character: 42");  // "*"
  cbPassiveMode = new QCheckBox("Passive Mode", pnlMain);
  cbPassiveMode->setObjectName("cbPassiveMode");
  cbPassiveMode->setGeometry(443, 39, 90, 17);
  cbPassiveMode->setChecked(true);
  Label5 = AddLabel("Label5", "Start Dir", 11, 68);
  edtStartDir = AddEdit("edtStartDir", QString(), {53, 64, 356, 21});
  cbAsciiMode = new QCheckBox("ASCII Mode", pnlMain);
  cbAsciiMode->setObjectName("cbAsciiMode");
  cbAsciiMode->setGeometry(443, 66, 90, 17);
  Bevel1 = new QFrame(pnlMain);
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  Bevel1->setGeometry(8, 96, 522, 2);
}

void TMainForm::CreateProxyControls() {
  Label3 = AddLabel("Label3", "Proxy Server", 13, 110);
  edtProxyServer = AddEdit("edtProxyServer", "proxy", {80, 106, 281, 21});
  Label9 = AddLabel("Label9", "Proxy Port", 409, 109);
  edtProxyPort = AddEdit("edtProxyPort", "8080", {462, 106, 67, 21});
  Label10 = AddLabel("Label10", "Proxy User", 23, 135);
  edtProxyUser = AddEdit("edtProxyUser", QString(), {80, 133, 150, 21});
  Label8 = AddLabel("Label8", "Proxy Password", 311, 136);
  edtProxyPassword = AddEdit("edtProxyPassword", QString(), {390, 133, 139, 21});
  edtProxyPassword->setEchoMode(QLineEdit::Password);
  edtProxyPassword->setStyleSheet("lineedit-password-character: 42");
  Label11 = AddLabel("Label11", "Proxy Type", 22, 162);
  cbProxyType = new QComboBox(pnlMain);
  cbProxyType->setObjectName("cbProxyType");
  cbProxyType->setEditable(false);
  cbProxyType->setGeometry(80, 160, 283, 21);
  // Each item carries its type: the list's order is the table's business.
  for (const TqvFtpProxyTypeName& type : FtpProxyTypeNames())
    cbProxyType->addItem(ProxyTypeCaption(type), static_cast<int>(type.Type));
  SelectProxyType(ptHttpConnect);
}

// In the free space right of the proxy type, so every other control keeps
// its place.
void TMainForm::CreateEncryptionControls() {
  cbEncryption = new QComboBox(pnlMain);
  cbEncryption->setObjectName("cbEncryption");
  cbEncryption->setEditable(false);
  cbEncryption->setGeometry(440, 160, 89, 21);
  cbEncryption->addItems(EncryptionNames());
  cbEncryption->setItemData(0, "No TLS", Qt::ToolTipRole);
  cbEncryption->setItemData(1, "AUTH TLS after the greeting (usually port 21)", Qt::ToolTipRole);
  cbEncryption->setItemData(2, "TLS from the connect on (usually port 990)", Qt::ToolTipRole);
  cbEncryption->setItemData(3, "Explicit on port 21, implicit on any other port", Qt::ToolTipRole);
  cbEncryption->setCurrentIndex(std::clamp(FSettings.Encryption, 0, static_cast<int>(EncryptionNames().size()) - 1));
  Label12 = AddLabel("Label12", "Encryption", 0, 162);
  Label12->move(cbEncryption->x() - 3 - Label12->width(), 162);
  // TLS turns passive mode on in the client (its data connections must be
  // opened by us); the box shows it before the login does.
  connect(cbEncryption, &QComboBox::currentIndexChanged, this, [this](int AIndex) {
    if (EncryptionMode(AIndex) != TqvClientTlsMode::ctNone) cbPassiveMode->setChecked(true);
  });
}

void TMainForm::CreateListControls() {
  Label7 = AddLabel("Label7", "Remote Host", 11, 192);
  lbList = new QListWidget(pnlMain);
  lbList->setObjectName("lbList");
  lbList->setGeometry(7, 209, 522, 130);
  lbList->setSelectionMode(QAbstractItemView::SingleSelection);
  lbList->setSortingEnabled(true);
  connect(lbList, &QListWidget::itemDoubleClicked, this, [this] { RunHandler([this] { lbListDblClick(); }, true); });
  ProgressBar = new QProgressBar(pnlMain);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->setGeometry(0, 346, ClientWidth, 17);
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);
}

QPushButton* TMainForm::AddButton(const char* AName, const char* ACaption, int ATop, void (TMainForm::*AHandler)(),
                                  bool AExclusive) {
  auto* button = new QPushButton(ACaption, pnlMain);
  button->setObjectName(AName);
  button->setGeometry(538, ATop, 75, 25);
  connect(button, &QPushButton::clicked, this,
          [this, AHandler, AExclusive] { RunHandler([this, AHandler] { (this->*AHandler)(); }, AExclusive); });
  return button;
}

void TMainForm::CreateButtons() {
  btnLogin = AddButton("btnLogin", "Login", 8, &TMainForm::btnLoginClick, true);
  // Logout and Abort act on a running operation, so they are never held back.
  btnLogout = AddButton("btnLogout", "Logout", 38, &TMainForm::btnLogoutClick, false);
  btnOpenDir = AddButton("btnOpenDir", "Open Dir", 94, &TMainForm::btnOpenDirClick, true);
  btnGoUp = AddButton("btnGoUp", "Go Up", 124, &TMainForm::btnGoUpClick, true);
  btnDownload = AddButton("btnDownload", "Download...", 153, &TMainForm::btnDownloadClick, true);
  btnUpload = AddButton("btnUpload", "Upload...", 183, &TMainForm::btnUploadClick, true);
  btnAbort = AddButton("btnAbort", "Abort", 312, &TMainForm::btnAbortClick, false);
}

void TMainForm::ConnectFtpEvents() {
  qvFTP.OnDirectoryListing = [this](void*, TqvFtpFileInfo& AFileInfo, const std::string&) {
    qvFTPDirectoryListing(AFileInfo);
  };
  qvFTP.OnProgress = [this](void*, std::int64_t ABytes, std::int64_t ATotal) { qvFTPProgress(ABytes, ATotal); };
  qvFTP.OnVerifyServer = [this](void*, TqvCertificate* ACertificate, const std::string& AStatusText, int,
                                bool& AVerified) { qvFTPVerifyServer(ACertificate, AStatusText, AVerified); };
}

void TMainForm::ApplyPreset(const TqvSessionPreset& APreset) {
  const std::pair<const std::optional<QString>&, QLineEdit*> edits[] = {
      {APreset.Server, edtServer},           {APreset.Port, edtPort},
      {APreset.User, edtUser},               {APreset.Password, edtPassword},
      {APreset.StartDir, edtStartDir},       {APreset.ProxyServer, edtProxyServer},
      {APreset.ProxyPort, edtProxyPort},     {APreset.ProxyUser, edtProxyUser},
      {APreset.ProxyPassword, edtProxyPassword}};
  for (const auto& [value, edit] : edits)
    if (value) edit->setText(*value);
  if (APreset.Ascii) cbAsciiMode->setChecked(*APreset.Ascii);
  if (APreset.ProxyType) SelectProxyType(*APreset.ProxyType);
  if (APreset.Encryption) cbEncryption->setCurrentIndex(*APreset.Encryption);
  // After the encryption, which ticks passive mode: the preset has the last word.
  if (APreset.Passive) cbPassiveMode->setChecked(*APreset.Passive);
}

// ---------------------------------------------------------------------------
// Handler frame

void TMainForm::RunHandler(const std::function<void()>& AHandler, bool AExclusive) {
  if (FClosed || (AExclusive && FDepth > 0)) return;
  if (FDepth == 0) {
    FStopRequested = false;
    FConnectionCut = false;
    FCertificateRefused = false;
  }
  // The buttons say at once that an operation runs.
  if (++FDepth == 1) UpdateControls();
  try {
    AHandler();
  } catch (const std::exception& e) {
    ShowException(e);
  }
  if (--FDepth > 0) return;
  // A cut connection is of no use any more: the session ends with it.
  if (FLogoutPending || FConnectionCut) Logout();
  FLogoutPending = false;
  UpdateControls();
  if (FCloseRequested) FinishClose();
}

void TMainForm::ShowException(const std::exception& AError) {
  // After the user closed the window, logged out or aborted by cutting the
  // connection, the failure of the interrupted call is no news: it is
  // what the user asked for (the socket error it ends with would only
  // confuse).
  if (FCloseRequested || FConnectionCut || FCertificateRefused) return;
  Dialogs().ShowError(this, QString::fromUtf8(AError.what()));
}

void TMainForm::ShowMessage(const QString& AText) {
  if (!FCloseRequested) Dialogs().ShowMessage(this, AText);
}

void TMainForm::showEvent(QShowEvent* AEvent) {
  TqvDemoBaseForm::showEvent(AEvent);
  UpdateControls();
}

void TMainForm::closeEvent(QCloseEvent* AEvent) {
  if (FDepth > 0) {
    // We are inside a wait of a running operation: tearing the client down
    // here would pull it from under that call. Stop it; finish on return.
    AEvent->ignore();
    FCloseRequested = true;
    hide();
    CutConnection();
    return;
  }
  AEvent->accept();
  FinishClose();
}

void TMainForm::CutConnection() {
  FStopRequested = true;
  FConnectionCut = true;
  // Closed as during a transfer (which sets InProgress all through it):
  // without QUIT, whose answer would be awaited inside the running
  // operation's wait from a server that may never answer. The data
  // connection goes with it.
  const bool inProgress = qvFTP.InProgress();
  qvFTP.SetInProgress(true);
  IgnoreErrors<Exception>("the session is given up; how its connection ended is no news",
                          [this] { qvFTP.Close(); });
  qvFTP.SetInProgress(inProgress);
}

void TMainForm::Logout() {
  IgnoreErrors<Exception>("a session that broke or was cut has nothing left to say",
                          [this] { qvFTP.Close(); });
  lbList->clear();
}

void TMainForm::FinishClose() {
  if (FClosed) return;
  FClosed = true;
  FCloseRequested = false;
  try {
    qvFTP.Close();
  } catch (const std::exception&) {
    // Logging out of a connection that broke: nothing to report any more.
  }
  hide();
  emit Closed();
}

// ---------------------------------------------------------------------------
// Handlers

void TMainForm::UpdateControls() {
  const bool active = qvFTP.Active();
  const bool busy = FDepth > 0;
  setWindowTitle(active ? STitleConnected : STitleDisconnected);
  // What would be ignored while an operation runs is shown disabled.
  btnLogin->setEnabled(!busy);
  for (QPushButton* b : {btnOpenDir, btnGoUp, btnDownload, btnUpload}) b->setEnabled(active && !busy);
  // A login that waits for a server can be aborted too.
  btnAbort->setEnabled(active || busy);
}

void TMainForm::btnLoginClick() {
  if (qvFTP.Active()) {
    ShowMessage(SAlreadyConnected);
    return;
  }
  // A login that fails half-way may still have connected: the title and
  // buttons say what really is.
  struct Update {
    TMainForm* Form;
    ~Update() { Form->UpdateControls(); }
  } update{this};
  AssignSessionFields();
  AssignProxyFields();
  qvFTP.Open();
  FillStartDir();
  OpenStartDir();
}

void TMainForm::AssignSessionFields() {
  qvFTP.SetPort(StrToInt(edtPort->text()));
  qvFTP.SetServer(Bytes(edtServer->text()));
  qvFTP.SetUserName(Bytes(edtUser->text()));
  qvFTP.SetPassword(Bytes(edtPassword->text()));
  // Before the passive mode: switching TLS on sets it, the box decides.
  qvFTP.SetUseTLS(EncryptionMode(cbEncryption->currentIndex()));
  qvFTP.SetPassiveMode(cbPassiveMode->isChecked());
  qvFTP.SetTransferType(cbAsciiMode->isChecked() ? ttAscii : ttBinary);
  qvFTP.SetMaxTime(FSettings.MaxTime);
  qvFTP.SetMinBytesPerSec(FSettings.MinBytesPerSec);
  qvFTP.SetMinSpeedTime(FSettings.MinSpeedTime);
}

void TMainForm::SelectProxyType(TqvFtpProxyType AType) {
  cbProxyType->setCurrentIndex(cbProxyType->findData(static_cast<int>(AType)));
}

void TMainForm::AssignProxyFields() {
  TqvFtpProxySettings& proxy = qvFTP.ProxySettings();
  proxy.SetServer(Bytes(edtProxyServer->text()));
  proxy.SetPort(StrToInt(edtProxyPort->text()));
  proxy.SetUserName(Bytes(edtProxyUser->text()));
  proxy.SetPassword(Bytes(edtProxyPassword->text()));
  proxy.SetProxyType(static_cast<TqvFtpProxyType>(cbProxyType->currentData().toInt()));
}

void TMainForm::FillStartDir() {
  if (edtStartDir->text().isEmpty()) edtStartDir->setText(QString::fromUtf8(qvFTP.GetCurrentDir()));
}

void TMainForm::OpenStartDir() {
  // A drive path ("C:/...") of some servers is shown, but not listed.
  const QString dir = edtStartDir->text();
  if (!dir.isEmpty() && dir.startsWith('/')) OpenDir(dir.toUtf8());
}

void TMainForm::btnLogoutClick() {
  if (FDepth > 1) {
    // Inside the running operation's wait: stop it; the logout follows once
    // it returned.
    FLogoutPending = true;
    CutConnection();
    return;
  }
  struct Reset {
    TMainForm* Form;
    ~Reset() {
      Form->lbList->clear();
      Form->UpdateControls();
    }
  } reset{this};
  qvFTP.Close();
}

void TMainForm::btnOpenDirClick() {
  const QByteArray entry = SelectedEntry();
  if (!entry.isEmpty() && entry.startsWith('/')) OpenDir(QByteArray::fromStdString(qvFTP.GetCurrentDir()) + entry);
}

void TMainForm::lbListDblClick() { btnOpenDirClick(); }

void TMainForm::OpenDir(QByteArray APath) {
  // At the root the current dir "/" and the entry "/pub" make "//pub".
  if (APath.size() > 1 && APath.startsWith("//")) APath.remove(0, 1);
  qvFTP.ChangeDir("/");
  qvFTP.ChangeDir(Bytes(APath));
  RefreshList();
}

void TMainForm::RefreshList() {
  TqvListUpdate update(*lbList);
  lbList->clear();
  FTransferring = true;
  auto done = OnScopeExit([this] { FTransferring = false; });
  qvFTP.ListDirectory("");
}

void TMainForm::btnGoUpClick() {
  qvFTP.GoToParentDir();
  RefreshList();
}

void TMainForm::btnAbortClick() {
  if (FDepth > 1) {
    FStopRequested = true;
    // A transfer stops with ABOR and the session goes on; a login or a
    // command that waits for the server has no such way out.
    if (FTransferring)
      qvFTP.Abort();
    else
      CutConnection();
  }
  UpdateControls();
}

void TMainForm::btnDownloadClick() {
  const QByteArray entry = SelectedEntry();
  if (entry.isEmpty() || entry.startsWith('/')) return;
  QString fileName = QString::fromUtf8(entry);
  if (!Dialogs().ExecuteSaveDialog(this, fileName)) return;
  DownloadInto(entry, fileName);
}

bool TMainForm::StoppedShort(std::int64_t ADone, std::int64_t ATotal) const {
  return FStopRequested && (ATotal < 0 || ADone < ATotal);
}

void TMainForm::DownloadInto(const QByteArray& AEntry, const QString& AFileName) {
  // SIZE before the local file is created: a refused SIZE must not leave
  // a file behind.
  const std::int64_t size = qvFTP.GetFileSize(Bytes(AEntry));
  const QString part = PartName(AFileName);
  const std::string partFile = LocalName(part);
  std::int64_t received = 0;
  try {
    TqvFileStream file(partFile, fmCreate);
    auto count = OnScopeExit([&] { received = file.Size(); });
    StartProgress(size);
    FTransferring = true;
    auto done = OnScopeExit([this] { FTransferring = false; });
    qvFTP.Download(Bytes(AEntry), file);
  } catch (const std::exception& e) {
    // A stop that cut the connection is reported below, like an ABOR.
    if (!FStopRequested) {
      std::error_code ignored;
      if (received > 0)
        throw Exception(std::string(e.what()) + "\n\nThe part received (" + Bytes(SizeText(received)) +
                        ") is kept as " + Bytes(part) + ".");
      std::filesystem::remove(partFile, ignored);
      throw;
    }
  }
  if (StoppedShort(received, size)) {
    std::error_code ignored;
    if (received == 0) std::filesystem::remove(partFile, ignored);
    ShowMessage(AbortedText(received, size) +
                (received > 0 ? QString(" The part received is kept as %1.").arg(part) : QString()));
    return;
  }
  // Over a file of that name only now that the whole file is there.
  std::error_code error;
  std::filesystem::rename(partFile, LocalName(AFileName), error);
  if (error)
    throw Exception("Cannot rename " + partFile + " to " + LocalName(AFileName) + ": " + error.message());
  ShowMessage(SDone);
}

void TMainForm::btnUploadClick() {
  QString fileName;
  if (!Dialogs().ExecuteOpenDialog(this, fileName)) return;
  UploadFrom(fileName);
  if (qvFTP.Active()) RefreshList();
}

void TMainForm::UploadFrom(const QString& AFileName) {
  const std::string remote = LocalName(QFileInfo(AFileName).fileName());
  TqvFileStream file(LocalName(AFileName), fmOpenRead);
  const std::int64_t total = file.Size();
  StartProgress(total);
  try {
    FTransferring = true;
    auto done = OnScopeExit([this] { FTransferring = false; });
    qvFTP.Upload(file, remote);
  } catch (const std::exception&) {
    if (!FStopRequested) throw;
  }
  if (StoppedShort(FProgressBytes, total)) {
    ShowMessage(AbortedText(FProgressBytes, total) + " " + KeepPartOnServer(remote));
    return;
  }
  ShowMessage(SDone);
}

// The part of an aborted upload gets the partial name on the server too,
// while the session still stands.
QString TMainForm::KeepPartOnServer(const std::string& ARemoteName) {
  const QString name = QString::fromUtf8(ARemoteName);
  if (FConnectionCut || !qvFTP.Active()) return QString("The part sent may stay on the server as %1.").arg(name);
  try {
    qvFTP.SendCommand("RNFR " + ARemoteName, {350});
    qvFTP.SendCommand("RNTO " + ARemoteName + ".part", {250});
  } catch (const EqvTcpClientReplyError& e) {
    return QString("The server keeps the part sent as %1 (renaming it was refused: %2).")
        .arg(name, QString::fromUtf8(e.what()).trimmed());
  }
  return QString("The part sent is kept on the server as %1.part.").arg(name);
}

QByteArray TMainForm::SelectedEntry() const {
  const QList<QListWidgetItem*> selected = lbList->selectedItems();
  return selected.isEmpty() ? QByteArray() : selected.first()->data(RawNameRole).toByteArray();
}

// ---------------------------------------------------------------------------
// Events of the FTP client

void TMainForm::qvFTPDirectoryListing(TqvFtpFileInfo& AFileInfo) {
  QByteArray entry = QByteArray::fromStdString(AFileInfo.FileName());
  if (AFileInfo.IsDirectory() || AFileInfo.IsLink()) entry.prepend('/');
  // Shown with replacement characters; the bytes go back to the server.
  auto* item = new TqvListItem(QString::fromUtf8(entry));
  item->setData(RawNameRole, entry);
  lbList->addItem(item);
}

// Raised for the control connection and every protected data connection;
// a certificate accepted once is not asked about again while Portulan runs,
// one always trusted for the server not even then, and one that differs from
// the one always trusted is refused.
void TMainForm::qvFTPVerifyServer(TqvCertificate* ACertificate, const std::string& AStatusText, bool& AVerified) {
  if (AVerified || !ACertificate) return;
  const std::pair<std::string, std::string> key{qvFTP.Server(), ACertificate->Sha1Thumbprint()};
  if (FAcceptedCertificates.count(key)) {
    AVerified = true;
    return;
  }
  // Nobody is left to answer once the window is closing.
  if (FCloseRequested || FClosed) return;
  const std::string fingerprint = Sha256Fingerprint(*ACertificate);
  const TqvTrustLookup trusted = LookupTrusted(fingerprint);
  if (trusted.Verdict == TqvTrustVerdict::tvChanged) {
    FCertificateRefused = true;
    TqvCertificateChange change;
    change.Server = QString::fromStdString(TqvTrustedCertificates::Key(qvFTP.Server(), qvFTP.Port()));
    change.Subject = QString::fromStdString(ACertificate->SubjectDisplayName());
    change.Remembered = QString::fromStdString(trusted.Remembered);
    change.Presented = QString::fromStdString(fingerprint);
    change.StoreFile = QFile::decodeName(QByteArray::fromStdString(FTrusted.FileName()));
    Dialogs().WarnCertificateChanged(this, change);
    return;
  }
  if (trusted.Verdict != TqvTrustVerdict::tvTrusted && !AskAboutCertificate(*ACertificate, AStatusText, fingerprint))
    return;
  FAcceptedCertificates.insert(key);
  AVerified = true;
}

TqvTrustLookup TMainForm::LookupTrusted(const std::string& AFingerprint) {
  try {
    return FTrusted.Lookup(qvFTP.Server(), qvFTP.Port(), AFingerprint);
  } catch (const EqvTrustStoreError& e) {
    ShowMessage(QString("The trusted certificates cannot be read: %1").arg(QString::fromUtf8(e.what())));
    return {};
  }
}

bool TMainForm::AskAboutCertificate(TqvCertificate& ACertificate, const std::string& AStatusText,
                                    const std::string& AFingerprint) {
  const TqvCertificateQuestion question =
      TqvCertificateQuestion::Of(ACertificate, qvFTP.Server(), AStatusText, AFingerprint);
  const TqvCertificateAnswer answer = Dialogs().AcceptServerCertificate(this, question);
  if (answer == TqvCertificateAnswer::caReject) return false;
  if (answer == TqvCertificateAnswer::caAlways) RememberTrusted(AFingerprint);
  return true;
}

void TMainForm::RememberTrusted(const std::string& AFingerprint) {
  try {
    FTrusted.Add(qvFTP.Server(), qvFTP.Port(), AFingerprint);
  } catch (const EqvTrustStoreError& e) {
    // Accepted all the same, for this session.
    ShowMessage(QString("The certificate is accepted for this session only: %1").arg(QString::fromUtf8(e.what())));
  }
}

void TMainForm::StartProgress(std::int64_t AMaximum) {
  qvFTPProgress(0, AMaximum);
}

void TMainForm::qvFTPProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  // Files beyond 2 GiB: both values scaled alike, so the bar still moves.
  // An unknown total (0, a listing) shows what has arrived as complete.
  FProgressBytes = ABytesProceed;
  const std::int64_t total = ATotalBytes > 0 ? ATotalBytes : std::max<std::int64_t>(ABytesProceed, 0);
  FProgressShift = 0;
  while ((total >> FProgressShift) > INT_MAX) ++FProgressShift;
  const int maximum = static_cast<int>(total >> FProgressShift);
  // Maximum first: QProgressBar ignores a value outside its range.
  ProgressBar->setRange(0, std::max(maximum, 1));
  ProgressBar->setValue(static_cast<int>(std::clamp<std::int64_t>(ABytesProceed, 0, total) >> FProgressShift));
}

}  // namespace qv
