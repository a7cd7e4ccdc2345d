/*
 * Drives the client window: two file panes, a connect bar, the transfer queue and the protocol
 * log. Connects end up in ConnectWithSecrets, which starts the browsing session and gives the
 * queue a setup for sessions of its own; results come back as signals wired in ConnectSession and
 * fill the remote pane. FRemoteActive tells the shared actions which pane they act on, and
 * FConnectTicket makes late answers of the password store void. Worker threads reach the log and
 * the certificates through TqvSessionHooks, which the destructor empties after stopping the
 * sessions.
 */
#include "app/qvClientWindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "app/qvAppDialogs.h"
#include "app/qvClientCertificates.h"
#include "app/qvClientLocalModel.h"
#include "app/qvClientTransfers.h"
#include "app/qvProtocolLog.h"
#include "app/qvRemoteModel.h"
#include "app/qvSiteManager.h"
#include "ftp/qvFtp.h"
#include "tls/qvCertificate.h"

namespace qv {

namespace {

const char* const STitle = "Portulan";
constexpr int kMaxRecent = 8;

// Sits in the folder of the saved sites file.
QString RecentFile() { return QFileInfo(TqvSiteFile::DefaultFileName()).dir().filePath("recent"); }

// "drwxr-xr-x" or "0755" as the octal mode SITE CHMOD takes; empty when unknown.
QString OctalMode(const QString& APermissions) {
  // Octal text keeps its last three digits: "0755" gives "755".
  static const QRegularExpression octal("^0?([0-7]{3,4})$");
  const auto m = octal.match(APermissions);
  if (m.hasMatch()) return m.captured(1).right(3);
  if (APermissions.size() != 10) return {};
  int mode = 0;
  // Position 0 is the file type and is skipped. The nine letters after it shift in one bit each,
  // so "rwxr-xr-x" becomes 111101101, which is 755. Capital S and T mean the special bit without
  // execute and count as 0, while s and t count as 1; the special bits themselves are not part of
  // the result.
  for (int i = 1; i < 10; ++i) {
    const QChar c = APermissions[i];
    mode <<= 1;
    if (c != '-' && c != 'S' && c != 'T') mode |= 1;
  }
  // Padded so that a small mode keeps three digits: "----r-----" is octal 40 and comes out as
  // "040".
  return QString::number(mode, 8).rightJustified(3, '0');
}

// Both panes are flat lists: a folder opens as the new content of the pane, so rows show no
// expander and cannot be unfolded. Editing in place is off because renaming goes through a
// question, and the custom context menu policy is what makes the view emit the signal
// ShowContextMenu is wired to.
QTreeView* MakeView(const char* AName, QWidget* AParent) {
  auto* view = new QTreeView(AParent);
  view->setObjectName(AName);
  view->setRootIsDecorated(false);
  view->setItemsExpandable(false);
  view->setUniformRowHeights(true);
  view->setSortingEnabled(true);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setDragDropMode(QAbstractItemView::DragDrop);
  view->setDefaultDropAction(Qt::CopyAction);
  view->setDropIndicatorShown(true);
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  view->setAllColumnsShowFocus(true);
  return view;
}

// Text, icon and enabled state come from the action and stay in step with it.
QToolButton* ToolButton(QAction* AAction, QWidget* AParent) {
  auto* b = new QToolButton(AParent);
  b->setDefaultAction(AAction);
  b->setAutoRaise(true);
  return b;
}

}  // namespace

// Shared by the window and the callbacks on worker threads, which hold it by shared_ptr, so it can
// outlive the window. Null pointers mean that the window is gone; a callback has to look at them
// under Lock and then log nothing and accept nothing.
struct TqvClientWindow::TqvSessionHooks {
  std::recursive_mutex Lock;  // a certificate check notes to the log under it
  TqvClientCertificates* Certificates = nullptr;
  TqvProtocolLog* Log = nullptr;
};

// The order of construction matters: the hooks need the certificates and the log, the menus and
// panes need the actions, ConnectSession needs the session and the log, and UpdateControls at the
// end needs the buttons and lblState.
TqvClientWindow::TqvClientWindow(const TqvAppSettings& ASettings, TqvAppDialogs& ADialogs,
                                 TqvPasswordStore& APasswords, TqvQueueQuestions* AQueueQuestions,
                                 QWidget* AParent)
    : QMainWindow(AParent), FSettings(ASettings), FDialogs(ADialogs), FPasswords(APasswords) {
  setObjectName("ClientWindow");
  setWindowTitle(STitle);
  FCertificates = new TqvClientCertificates(ADialogs, this, ASettings.TrustedCertificatesFile);
  FSession = std::make_unique<TqvRemoteSession>();
  FTransfers = std::make_unique<TqvClientTransfers>(ASettings, AQueueQuestions, this);
  FRemoteModel = new TqvRemoteModel(this);
  FLocalModel = new TqvClientLocalModel(this);
  // Has no parent yet; the tab widget takes it over in addTab, as it does with the queue's pane.
  FLog = new TqvProtocolLog;
  FHooks = std::make_shared<TqvSessionHooks>();
  FHooks->Certificates = FCertificates;
  FHooks->Log = FLog;

  CreateActions();
  CreateMenus();
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(6, 6, 6, 0);
  column->addWidget(CreateConnectBar());
  auto* panes = new QSplitter(Qt::Horizontal);
  panes->setObjectName("splPanes");
  panes->addWidget(CreateLocalPane());
  panes->addWidget(CreateRemotePane());
  panes->setChildrenCollapsible(false);
  tabBottom = new QTabWidget;
  tabBottom->setObjectName("tabBottom");
  tabBottom->addTab(FTransfers->View(), QIcon(":/client/download.svg"), "Queue");
  tabBottom->addTab(FLog, "Protocol log");
  auto* rows = new QSplitter(Qt::Vertical);
  rows->setObjectName("splRows");
  rows->addWidget(panes);
  rows->addWidget(tabBottom);
  rows->setStretchFactor(0, 3);
  rows->setStretchFactor(1, 1);
  rows->setChildrenCollapsible(false);
  column->addWidget(rows, 1);
  setCentralWidget(central);
  lblState = new QLabel("Not connected");
  lblState->setObjectName("lblState");
  statusBar()->addPermanentWidget(lblState);
  resize(1100, 720);

  ConnectSession();
  connect(FTransfers.get(), &TqvClientTransfers::ItemFinished, this, &TqvClientWindow::TransferFinished);
  // Single shot and started anew by TransferFinished, so a burst of uploads ends in one listing,
  // 300 ms after the last of them.
  FRemoteRefresh = new QTimer(this);
  FRemoteRefresh->setSingleShot(true);
  FRemoteRefresh->setInterval(300);
  connect(FRemoteRefresh, &QTimer::timeout, this, &TqvClientWindow::RefreshRemote);
  connect(FTransfers.get(), &TqvClientTransfers::Finished, this, [this] { ShowStatus("Transfers done"); });
  // Runs on whatever thread calls Note. It captures the hooks, not the window, and posts the line
  // to the UI thread with the certificates object as context, so Qt drops a line that is still
  // queued when that object is deleted.
  FCertificates->OnNote = [hooks = FHooks](const QString& AText) {
    std::lock_guard<std::recursive_mutex> g(hooks->Lock);
    if (!hooks->Certificates) return;
    TqvProtocolLog* log = hooks->Log;
    QMetaObject::invokeMethod(
        hooks->Certificates, [log, AText] { log->AddLine(TqvLogKind::lkEvent, AText); }, Qt::QueuedConnection);
  };
  SetLocalFolder(QDir::homePath());
  FillSitesMenus();
  UpdateControls();
}

TqvClientWindow::~TqvClientWindow() {
  // The engine's and the session's threads may wait for the UI thread (a
  // certificate question): answered first, then ended.
  FCertificates->CancelQuestions();
  FTransfers->Shutdown();
  FTransfers.reset();
  FSession.reset();
  // A callback in progress holds Lock and ends before the pointers are cleared; one that comes
  // later finds null and leaves the log and the certificates alone.
  std::lock_guard<std::recursive_mutex> g(FHooks->Lock);
  FHooks->Certificates = nullptr;
  FHooks->Log = nullptr;
}

// ---------------------------------------------------------------------------
// Construction

void TqvClientWindow::CreateActions() {
  // A null icon, an empty key or a null handler leaves that part out. Backspace and Enter are not
  // shortcuts here: eventFilter handles them for the two views.
  auto make = [this](const char* AName, const QString& AText, const char* AIcon, QKeySequence AKey,
                     void (TqvClientWindow::*AHandler)()) {
    auto* a = new QAction(AText, this);
    a->setObjectName(AName);
    if (AIcon) a->setIcon(QIcon(QString(":/client/%1.svg").arg(AIcon)));
    if (!AKey.isEmpty()) a->setShortcut(AKey);
    // The panes' keys work wherever the focus is in the window.
    a->setShortcutContext(Qt::WindowShortcut);
    // Belonging to the window is what makes a shortcut work for an action that is in no menu of
    // the menu bar, such as Rename.
    addAction(a);
    if (AHandler) connect(a, &QAction::triggered, this, AHandler);
    return a;
  };
  actSiteManager = make("actSiteManager", "Site Manager…", "sites", QKeySequence("Ctrl+S"),
                        &TqvClientWindow::OpenSiteManager);
  actDisconnect = make("actDisconnect", "Disconnect", "disconnect", QKeySequence(), &TqvClientWindow::Disconnect);
  actQuit = make("actQuit", "Quit", nullptr, QKeySequence::Quit, nullptr);
  // QWidget::close returns a bool and so does not fit the handler type of make. Quitting this way
  // passes through closeEvent, with its question about running transfers.
  connect(actQuit, &QAction::triggered, this, &QWidget::close);
  actRefresh = make("actRefresh", "Refresh", "refresh", QKeySequence(Qt::Key_F5), &TqvClientWindow::Refresh);
  actUp = make("actUp", "Parent folder", "up", QKeySequence(), &TqvClientWindow::GoUp);
  actOpen = make("actOpen", "Open", nullptr, QKeySequence(), &TqvClientWindow::OpenSelected);
  actDownload = make("actDownload", "Download", "download", QKeySequence(), &TqvClientWindow::Download);
  actUpload = make("actUpload", "Upload", "upload", QKeySequence(), &TqvClientWindow::Upload);
  actRename = make("actRename", "Rename…", "rename", QKeySequence(Qt::Key_F2), &TqvClientWindow::RenameSelected);
  actDelete = make("actDelete", "Delete", "delete", QKeySequence::Delete, &TqvClientWindow::DeleteSelected);
  actNewFolder = make("actNewFolder", "New folder…", "new-folder", QKeySequence(Qt::Key_F7),
                      &TqvClientWindow::NewFolder);
  actPermissions = make("actPermissions", "Permissions…", "permissions", QKeySequence(),
                        &TqvClientWindow::ChangePermissions);
  actCopyUrl = make("actCopyUrl", "Copy URL", nullptr, QKeySequence(), &TqvClientWindow::CopyUrl);
  actShowLog = make("actShowLog", "Protocol log", nullptr, QKeySequence("Ctrl+L"), &TqvClientWindow::ShowLogTab);
}

void TqvClientWindow::CreateMenus() {
  QMenu* file = menuBar()->addMenu("&File");
  file->addAction(actSiteManager);
  mnuSites = file->addMenu("Saved sites");
  mnuSites->setObjectName("mnuSites");
  mnuRecent = file->addMenu("Recent sites");
  mnuRecent->setObjectName("mnuRecent");
  file->addAction(actDisconnect);
  file->addSeparator();
  file->addAction(actQuit);
  QMenu* view = menuBar()->addMenu("&View");
  view->addAction(actRefresh);
  view->addAction(actShowLog);
  // Refilled when the File menu opens, so sites saved in the meantime appear.
  connect(file, &QMenu::aboutToShow, this, &TqvClientWindow::FillSitesMenus);
}

QWidget* TqvClientWindow::CreateConnectBar() {
  auto* bar = new QWidget;
  bar->setObjectName("pnlConnect");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  // Puts a label and its field into the row and ties them, so that Alt with the marked letter
  // moves the focus to the field. The setStretchFactor calls below come after it because they have
  // an effect only on a widget already in the layout.
  auto label = [&](const char* AText, QWidget* ABuddy) {
    auto* l = new QLabel(AText);
    l->setBuddy(ABuddy);
    row->addWidget(l);
    row->addWidget(ABuddy);
  };
  edtHost = new QLineEdit;
  edtHost->setObjectName("edtHost");
  edtHost->setPlaceholderText("ftp.example.org");
  edtUser = new QLineEdit;
  edtUser->setObjectName("edtUser");
  edtUser->setPlaceholderText("anonymous");
  edtPassword = new QLineEdit;
  edtPassword->setObjectName("edtPassword");
  edtPassword->setEchoMode(QLineEdit::Password);
  spnPort = new QSpinBox;
  spnPort->setObjectName("spnPort");
  spnPort->setRange(1, 65535);
  spnPort->setValue(21);
  label("&Host", edtHost);
  row->setStretchFactor(edtHost, 3);
  label("&User", edtUser);
  row->setStretchFactor(edtUser, 2);
  label("Pass&word", edtPassword);
  row->setStretchFactor(edtPassword, 2);
  label("&Port", spnPort);
  btnConnect = new QPushButton(QIcon(":/client/connect.svg"), "&Connect");
  btnConnect->setObjectName("btnConnect");
  btnDisconnect = new QPushButton(QIcon(":/client/disconnect.svg"), "&Disconnect");
  btnDisconnect->setObjectName("btnDisconnect");
  auto* sites = new QToolButton;
  sites->setDefaultAction(actSiteManager);
  sites->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  row->addWidget(btnConnect);
  row->addWidget(btnDisconnect);
  row->addWidget(sites);
  connect(btnConnect, &QPushButton::clicked, this, &TqvClientWindow::QuickConnect);
  connect(btnDisconnect, &QPushButton::clicked, this, &TqvClientWindow::Disconnect);
  for (QLineEdit* e : {edtHost, edtUser, edtPassword})
    connect(e, &QLineEdit::returnPressed, this, &TqvClientWindow::QuickConnect);
  return bar;
}

QWidget* TqvClientWindow::CreateLocalPane() {
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  auto* head = new QHBoxLayout;
  head->addWidget(new QLabel("Local"));
  edtLocalPath = new QLineEdit;
  edtLocalPath->setObjectName("edtLocalPath");
  head->addWidget(edtLocalPath, 1);
  // Not actUp, whose target depends on FRemoteActive: this button makes the local pane the active
  // one first.
  auto* up = new QToolButton;
  up->setIcon(QIcon(":/client/up.svg"));
  up->setToolTip("Parent folder (Backspace)");
  up->setAutoRaise(true);
  head->addWidget(up);
  column->addLayout(head);
  tvLocal = MakeView("tvLocal", pane);
  tvLocal->setModel(FLocalModel);
  tvLocal->sortByColumn(0, Qt::AscendingOrder);
  // The name column takes the spare width; the other columns are fitted to their contents once the
  // folder is loaded.
  tvLocal->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  tvLocal->header()->setStretchLastSection(false);
  // Lets eventFilter see the keys and the focus changes of this view.
  tvLocal->installEventFilter(this);
  column->addWidget(tvLocal, 1);
  connect(edtLocalPath, &QLineEdit::returnPressed, this, [this] { SetLocalFolder(edtLocalPath->text()); });
  connect(up, &QToolButton::clicked, this, [this] {
    FRemoteActive = false;
    GoUp();
  });
  connect(tvLocal, &QTreeView::activated, this, [this] {
    FRemoteActive = false;
    OpenSelected();
  });
  connect(tvLocal, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& AAt) { ShowContextMenu(false, AAt); });
  connect(FLocalModel, &QFileSystemModel::directoryLoaded, this, [this](const QString& APath) {
    // The model may also report folders other than the shown one; those are passed over. Comparing
    // as QDir makes a different spelling, such as a trailing slash, count as the same folder.
    if (QDir(APath) != QDir(FLocalModel->rootPath())) return;
    for (int c = 1; c < FLocalModel->columnCount(); ++c) tvLocal->resizeColumnToContents(c);
    emit LocalListed();
  });
  connect(FLocalModel, &TqvClientLocalModel::DownloadDropped, this, &TqvClientWindow::DownloadEntries);
  return pane;
}

QWidget* TqvClientWindow::CreateRemotePane() {
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  auto* head = new QHBoxLayout;
  head->addWidget(new QLabel("Remote"));
  edtRemotePath = new QLineEdit;
  edtRemotePath->setObjectName("edtRemotePath");
  head->addWidget(edtRemotePath, 1);
  head->addWidget(ToolButton(actUp, pane));
  head->addWidget(ToolButton(actRefresh, pane));
  column->addLayout(head);
  tvRemote = MakeView("tvRemote", pane);
  tvRemote->setModel(FRemoteModel);
  tvRemote->sortByColumn(TqvRemoteModel::rcName, Qt::AscendingOrder);
  tvRemote->header()->setSectionResizeMode(TqvRemoteModel::rcName, QHeaderView::Stretch);
  tvRemote->header()->setStretchLastSection(false);
  tvRemote->installEventFilter(this);
  column->addWidget(tvRemote, 1);
  // The typed path goes to the session as it is; the field takes the path of the listing once
  // Listed arrives.
  connect(edtRemotePath, &QLineEdit::returnPressed, this, [this] { OpenRemoteFolder(edtRemotePath->text()); });
  connect(tvRemote, &QTreeView::activated, this, [this] {
    FRemoteActive = true;
    OpenSelected();
  });
  connect(tvRemote, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& AAt) { ShowContextMenu(true, AAt); });
  connect(FRemoteModel, &TqvRemoteModel::UploadDropped, this, &TqvClientWindow::UploadPaths);
  return pane;
}

void TqvClientWindow::ConnectSession() {
  TqvRemoteSession* s = FSession.get();
  TqvClientCertificates* certificates = FCertificates;
  // Called on the session's thread, where Check may wait for the user. The lambda holds the
  // certificates object, not the window; the destructor ends the session before that object is
  // deleted.
  s->SetCertificateCheck([certificates](const TqvSite& ASite, TqvCertificate& ACertificate,
                                        const std::string& AStatusText) {
    return certificates->Check(ASite.Host.toUtf8().toStdString(), ASite.Port, ACertificate, AStatusText);
  });
  // Lets a session that is being cut out of a certificate question it may be waiting in.
  s->OnCut = [certificates] { certificates->CancelQuestions(); };
  connect(s, &TqvRemoteSession::StateChanged, this, &TqvClientWindow::UpdateControls);
  connect(s, &TqvRemoteSession::LogLine, FLog, &TqvProtocolLog::AddLine);
  connect(s, &TqvRemoteSession::LoggedIn, this, [this] {
    // A site enters the recent list after its login, so a failed attempt leaves no entry.
    ShowStatus(QString("Connected to %1").arg(FSite.Host));
    RememberRecent(FSite);
  });
  connect(s, &TqvRemoteSession::Listed, this, [this](const QString& APath, const QVector<TqvRemoteEntry>& AEntries) {
    // The entries go in before the columns are measured, as the widths depend on them.
    FRemoteModel->SetFolder(APath, AEntries);
    for (int c = TqvRemoteModel::rcSize; c < TqvRemoteModel::rcCount; ++c) tvRemote->resizeColumnToContents(c);
    edtRemotePath->setText(APath);
    // What happened on the way (a reconnect, unreadable lines) stays in
    // the status the listing shows.
    ShowStatus((QStringList(QString("%1: %2 entries").arg(APath).arg(AEntries.size())) + FStatusNotes).join(" — "));
    FStatusNotes.clear();
    emit RemoteListed();
  });
  connect(s, &TqvRemoteSession::Reconnected, this, [this](const QString& AText) {
    FStatusNotes << AText;
    ShowStatus(AText);
  });
  connect(s, &TqvRemoteSession::ListingSkipped, this, [this](const QString&, int ACount) {
    FStatusNotes << (ACount == 1 ? QString("1 line of the listing could not be read (see the log)")
                                 : QString("%1 lines of the listing could not be read (see the log)").arg(ACount));
  });
  connect(s, &TqvRemoteSession::Changed, this, [this](const QString& AFolder) {
    // A change in a folder that is no longer shown needs no new listing.
    if (AFolder == FRemoteModel->Folder()) RefreshRemote();
  });
  connect(s, &TqvRemoteSession::Failed, this, &TqvClientWindow::ShowError);
  connect(s, &TqvRemoteSession::Disconnected, this, [this] {
    // Notes of the ended session must not appear under the first listing of the next one.
    FStatusNotes.clear();
    FRemoteModel->Clear();
    edtRemotePath->clear();
    UpdateControls();
  });
}

// ---------------------------------------------------------------------------
// State

void TqvClientWindow::UpdateControls() {
  const bool connected = FSession->Connected();
  const bool busy = FSession->Busy();
  setWindowTitle(connected ? QString("%1 - %2").arg(FSite.Name.isEmpty() ? FSite.Host : FSite.Name, STitle)
                           : QString(STitle));
  // A login that waits can be given up at any time.
  btnDisconnect->setEnabled(connected || busy);
  actDisconnect->setEnabled(connected || busy);
  // Off only while a login is under way. When connected it stays on, even if the session is busy,
  // because ConnectWithSecrets ends the old session itself.
  btnConnect->setEnabled(!busy || connected);
  for (QAction* a : {actDownload, actNewFolder, actCopyUrl}) a->setEnabled(connected);
  // Stays visible unless the server has refused the command.
  actPermissions->setVisible(FSession->ChmodSupport() != TqvChmodSupport::csRefused);
  QString state;
  if (busy && !connected)
    state = QString("Connecting to %1…").arg(FSite.Host);
  else if (connected)
    state = QString("%1 %2@%3").arg(busy ? "Working on" : "Connected to", FSite.User.isEmpty() ? "anonymous" : FSite.User,
                                     FSite.Host);
  else
    state = "Not connected";
  lblState->setText(state);
}

void TqvClientWindow::ShowStatus(const QString& AText) { statusBar()->showMessage(AText, 10000); }

// The status bar takes the first line of the text and the box shows all of it. During closing no
// box comes up, so nothing holds up the end of the window.
void TqvClientWindow::ShowError(const QString& AText) {
  ShowStatus(AText.section('\n', 0, 0));
  if (!FClosing) FDialogs.ShowError(this, AText);
}

// The browsing session gets the limits now. The queue's sessions get them from the next
// ConnectWithSecrets on, which copies the fields; there a value of 0 or below leaves the engine's
// own setting in place.
void TqvClientWindow::SetTimeOuts(int AConnectMs, int AReplyMs) {
  FConnectTimeOut = AConnectMs;
  FReplyTimeOut = AReplyMs;
  FSession->SetTimeOuts(AConnectMs, AReplyMs);
}

void TqvClientWindow::ShowLogTab() { tabBottom->setCurrentWidget(FLog); }
void TqvClientWindow::ShowQueueTab() { tabBottom->setCurrentWidget(FTransfers->View()); }

void TqvClientWindow::closeEvent(QCloseEvent* AEvent) {
  if (FTransfers->Busy() && !FDialogs.Confirm(this, "Transfers are still running. Stop them and quit?")) {
    AEvent->ignore();
    return;
  }
  // Set before the sessions are stopped, so that errors caused by stopping them go to the status
  // bar and open no box.
  FClosing = true;
  AEvent->accept();
  FTransfers->CancelAll();
  FSession->Disconnect();
  emit Closed();
}

// ShortcutOverride reaches the focused view before Qt runs a window shortcut, so FRemoteActive is
// right by the time an action such as Delete looks at the active pane. The path fields are not
// watched: typing in one leaves the active pane as it was.
bool TqvClientWindow::eventFilter(QObject* AObject, QEvent* AEvent) {
  if (AObject == tvLocal || AObject == tvRemote) {
    // A shortcut of the window (F2, F7, Delete) acts on the pane it was typed in.
    if (AEvent->type() == QEvent::FocusIn || AEvent->type() == QEvent::ShortcutOverride)
      FRemoteActive = AObject == tvRemote;
    if (AEvent->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(AEvent);
      FRemoteActive = AObject == tvRemote;
      if (key->key() == Qt::Key_Backspace) {
        GoUp();
        return true;
      }
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        OpenSelected();
        // True ends the key here. Passed on, Enter could make the view emit activated as well and
        // open the entry a second time.
        return true;
      }
    }
  }
  return QMainWindow::eventFilter(AObject, AEvent);
}

// ---------------------------------------------------------------------------
// Connecting

void TqvClientWindow::QuickConnect() {
  const QString host = edtHost->text().trimmed();
  if (host.isEmpty()) {
    ShowError("Type the host to connect to, or open a saved site (Site Manager…).");
    return;
  }
  TqvSite site;
  site.Name = host;
  site.Host = host;
  site.Port = spnPort->value();
  site.User = edtUser->text().trimmed();
  // No user name means an anonymous login, and then no password is asked for.
  site.Login = site.User.isEmpty() ? TqvSiteLogin::slAnonymous : TqvSiteLogin::slNormal;
  TqvSiteSecrets secrets;
  secrets.Password = edtPassword->text();
  // A cancelled prompt ends the attempt before anything is changed, so an existing connection
  // stays.
  if (site.Login == TqvSiteLogin::slNormal && secrets.Password.isEmpty() &&
      !FDialogs.AskPassword(this, QString("Password of %1 on %2:").arg(site.User, host), secrets.Password))
    return;
  ConnectWithSecrets(site, secrets);
}

// Kept until ConnectSite meets a site with this name or Id that needs a password and brings none,
// and cleared on that use.
void TqvClientWindow::SetStartPassword(const QString& ASiteName, const QString& APassword) {
  FStartPasswordSite = ASiteName;
  FStartPassword = APassword;
}

// Looks for the password in this order: the secrets passed in, the start password, the password
// store, and last the user. The ticket is raised at once, so a store read begun for an earlier
// site no longer connects when it answers.
void TqvClientWindow::ConnectSite(const TqvSite& ASite, const TqvSiteSecrets& ASecrets) {
  const int ticket = ++FConnectTicket;
  if (ASite.Login == TqvSiteLogin::slAnonymous) return ConnectWithSecrets(ASite, ASecrets);
  // Takes the secrets found so far along, so the user is asked for the password alone. Cancelling
  // leaves without connecting.
  auto ask = [this, ASite](TqvSiteSecrets ASecretsSoFar) {
    if (!FDialogs.AskPassword(this, QString("Password of %1 on %2:").arg(ASite.User, ASite.Host),
                              ASecretsSoFar.Password))
      return;
    ConnectWithSecrets(ASite, ASecretsSoFar);
  };
  if (!ASecrets.Password.isEmpty()) return ConnectWithSecrets(ASite, ASecrets);
  if (!FStartPasswordSite.isEmpty() && (ASite.Name == FStartPasswordSite || ASite.Id == FStartPasswordSite)) {
    // Given once, for the first connect of this start.
    TqvSiteSecrets secrets = ASecrets;
    secrets.Password = FStartPassword;
    FStartPasswordSite.clear();
    FStartPassword.clear();
    return ConnectWithSecrets(ASite, secrets);
  }
  // A site without an Id has no key to read the store by, so it is treated like one that asks each
  // time.
  if (ASite.Login == TqvSiteLogin::slAskPassword || ASite.Id.isEmpty()) return ask(ASecrets);
  // The stored secrets, all four read before the connect; a missing
  // password is asked for.
  struct TqvRead {
    TqvSiteSecrets Secrets;
    int Left = 4;
  };
  // Shared by the four callbacks. Left starts at the full number before the first Read, so the
  // last answer connects whatever the order of the answers, and even if Read answers at once.
  auto read = std::make_shared<TqvRead>();
  read->Secrets = ASecrets;
  const std::pair<TqvSecretKind, QString TqvSiteSecrets::*> kinds[] = {
      {TqvSecretKind::skPassword, &TqvSiteSecrets::Password},
      {TqvSecretKind::skAccount, &TqvSiteSecrets::Account},
      {TqvSecretKind::skProxyPassword, &TqvSiteSecrets::ProxyPassword},
      {TqvSecretKind::skFirewallPassword, &TqvSiteSecrets::FirewallPassword}};
  QPointer<TqvClientWindow> self(this);
  for (const auto& entry : kinds) {
    const auto field = entry.second;
    FPasswords.Read(ASite.Id, entry.first, [self, read, field, ticket, ASite, ask](const std::optional<QString>& ASecret,
                                                                            const QString&) {
      // A secret given by the caller wins over the stored one.
      if (ASecret && (read->Secrets.*field).isEmpty()) read->Secrets.*field = *ASecret;
      // Answers without a secret count too: Left becomes 3, 2 and 1, which return here, and the
      // fourth answer brings it to 0. Then the window must still exist, and no newer connect or
      // disconnect may have raised the ticket. ask holds a plain pointer to the window, so it may
      // be called only after the check of self.
      if (--read->Left > 0 || !self || ticket != self->FConnectTicket) return;
      if (read->Secrets.Password.isEmpty())
        ask(read->Secrets);
      else
        self->ConnectWithSecrets(ASite, read->Secrets);
    });
  }
}

void TqvClientWindow::ConnectWithSecrets(const TqvSite& ASite, const TqvSiteSecrets& ASecrets) {
  // Also voids store reads still under way when the call comes from QuickConnect, which does not
  // raise the ticket itself.
  ++FConnectTicket;
  // Ended before FSite is replaced, while the fields still describe the old server.
  if (FSession->Connected() || FSession->Busy()) FSession->Disconnect();
  FSite = ASite;
  FSecrets = ASecrets;
  FLog->Restart();
  // If the folder does not exist, an error is shown, the local pane stays where it is, and the
  // connect goes on.
  if (!ASite.LocalDir.isEmpty()) SetLocalFolder(ASite.LocalDir);
  edtHost->setText(ASite.Host);
  spnPort->setValue(ASite.Port);
  edtUser->setText(ASite.Login == TqvSiteLogin::slAnonymous ? QString() : ASite.User);
  // The password stays out of the bar: it is not the bar's.
  edtPassword->clear();
  FSession->Connect(ASite, ASecrets, ASite.RemoteDir);
  // The engine's sessions: the site, the certificate accepted here, the log.
  const std::string host = ASite.Host.toUtf8().toStdString();
  const int port = ASite.Port;
  const int connectTimeOut = FConnectTimeOut, replyTimeOut = FReplyTimeOut;
  // This setup is run for the queue's own sessions. It captures copies and the hooks, not the
  // window, so it reads no window field from another thread; time-outs changed later apply from
  // the next connect.
  FTransfers->SetConnection(ASite, ASecrets, [=, hooks = FHooks, more = FTransferSetup](TqvFtp& AFtp, int ASession) {
    if (connectTimeOut > 0) AFtp.SetConnectTimeOut(connectTimeOut);
    if (replyTimeOut > 0) AFtp.SetTimeOut(replyTimeOut);
    AFtp.OnVerifyServer = [=](void*, TqvCertificate* ACertificate, const std::string&, int, bool& AVerified) {
      // A certificate that has already passed needs no second look. CheckAccepted asks nobody, so
      // holding Lock during it cannot wait for the user. Once the window is gone the result is
      // false and the server stays unverified.
      if (AVerified || !ACertificate) return;
      std::lock_guard<std::recursive_mutex> g(hooks->Lock);
      AVerified = hooks->Certificates && hooks->Certificates->CheckAccepted(host, port, *ACertificate);
    };
    AFtp.OnSendCommand = [=](void*, const std::string& AText) {
      // Secrets are cut before the line is posted to the log: "PASS abc" becomes "PASS ****", as
      // the first five characters are the command and its space.
      QString text = QString::fromUtf8(AText).trimmed();
      if (text.startsWith("PASS ", Qt::CaseInsensitive) || text.startsWith("ACCT ", Qt::CaseInsensitive))
        text = text.left(5) + "****";
      // ASession 0 is shown as "[transfer 1]".
      const QString line = QString("[transfer %1] %2").arg(ASession + 1).arg(text);
      std::lock_guard<std::recursive_mutex> g(hooks->Lock);
      if (!hooks->Certificates) return;
      TqvProtocolLog* log = hooks->Log;
      QMetaObject::invokeMethod(
          hooks->Certificates, [log, line] { log->AddLine(TqvLogKind::lkCommand, line); }, Qt::QueuedConnection);
    };
    // Runs last, so FTransferSetup can replace the time-outs and handlers set above.
    if (more) more(AFtp, ASession);
  });
  ShowStatus(QString("Connecting to %1…").arg(ASite.Host));
  UpdateControls();
}

void TqvClientWindow::Disconnect() {
  // Voids stored passwords that are still being read, which would otherwise connect again after
  // this.
  ++FConnectTicket;
  // Logging out stops the server's transfers too; what they left says
  // where they stopped, and Retry continues it.
  if (FTransfers->Busy()) FTransfers->CancelAll();
  FSession->Disconnect();
  ShowStatus("Disconnected");
}

void TqvClientWindow::OpenSiteManager() {
  TqvSiteManagerDialog dialog(FSiteFile, FPasswords, this);
  dialog.setObjectName("SiteManager");
  connect(&dialog, &TqvSiteManagerDialog::ConnectRequested, this,
          [this, &dialog](const TqvSite& ASite, const TqvSiteSecrets& ASecrets) {
            // Closed before connecting, so a password prompt does not come up over the open site
            // manager. exec returns only after this handler is done, so the dialog still exists
            // throughout.
            dialog.accept();
            ConnectSite(ASite, ASecrets);
          });
  dialog.exec();
  // The dialog may have changed the saved sites.
  FillSitesMenus();
}

QStringList TqvClientWindow::RecentSites() const {
  QSettings recent(RecentFile(), QSettings::IniFormat);
  return recent.value("sites").toStringList();
}

// Kept by name: a saved site by its Id, a quick connect as user@host:port
// (no password, ever).
void TqvClientWindow::RememberRecent(const TqvSite& ASite) {
  const QString entry = !ASite.Id.isEmpty() ? "site:" + ASite.Id
                                            : QString("quick:%1@%2:%3").arg(ASite.User, ASite.Host).arg(ASite.Port);
  QStringList list = RecentSites();
  // Removed and put in front, so an entry appears once and the newest comes first. A ninth entry
  // pushes the oldest one out.
  list.removeAll(entry);
  list.prepend(entry);
  while (list.size() > kMaxRecent) list.removeLast();
  QDir().mkpath(QFileInfo(RecentFile()).path());
  QSettings recent(RecentFile(), QSettings::IniFormat);
  recent.setValue("sites", list);
  recent.sync();
  FillSitesMenus();
}

// When the sites cannot be loaded, the list stays empty: saved sites are missing from both menus
// until the next fill, while quick entries still appear. The recent file is not changed here.
void TqvClientWindow::FillSitesMenus() {
  std::vector<TqvSite> sites;
  try {
    sites = FSiteFile.Load();
  } catch (const std::exception& e) {
    ShowStatus(QString::fromUtf8(e.what()));
  }
  mnuSites->clear();
  // The lambda copies the site, because the loaded list ends with this call and the menu item
  // lives on.
  for (const TqvSite& site : sites)
    mnuSites->addAction(site.Name.isEmpty() ? site.Host : site.Name, this, [this, site] { ConnectSite(site); });
  mnuSites->setEnabled(!sites.empty());
  mnuRecent->clear();
  for (const QString& entry : RecentSites()) {
    if (entry.startsWith("site:")) {
      const QString id = entry.mid(5);
      const auto found = std::find_if(sites.begin(), sites.end(), [&](const TqvSite& s) { return s.Id == id; });
      // A site that has been deleted stays in the recent file but gets no menu item.
      if (found == sites.end()) continue;
      const TqvSite site = *found;
      mnuRecent->addAction(site.Name, this, [this, site] { ConnectSite(site); });
    } else if (entry.startsWith("quick:")) {
      const QString text = entry.mid(6);
      // The first group is greedy, so the split is at the last @ that fits: user "web@corp" with
      // host "ftp.example.org" and port 21 is read back with the @ still in the user name.
      static const QRegularExpression form("^(.*)@(.+):(\\d+)$");
      const auto m = form.match(text);
      if (!m.hasMatch()) continue;
      TqvSite site;
      site.User = m.captured(1);
      site.Host = m.captured(2);
      site.Port = m.captured(3).toInt();
      site.Name = site.Host;
      // No password is kept with a quick entry, so one with a user name leads to a prompt.
      site.Login = site.User.isEmpty() ? TqvSiteLogin::slAnonymous : TqvSiteLogin::slAskPassword;
      mnuRecent->addAction(text, this, [this, site] { ConnectSite(site); });
    }
  }
  mnuRecent->setEnabled(!mnuRecent->isEmpty());
}

// ---------------------------------------------------------------------------
// The panes

void TqvClientWindow::SetLocalFolder(const QString& APath) {
  // A relative path is taken from the shown folder: "../b" typed in /srv/a gives /srv/b.
  const QFileInfo info(QDir::cleanPath(QDir(LocalFolder()).absoluteFilePath(APath)));
  if (!info.isDir()) {
    ShowError(QString("The local folder %1 does not exist.").arg(APath));
    edtLocalPath->setText(LocalFolder());
    return;
  }
  const QString path = info.absoluteFilePath();
  // setRootPath makes the model load and watch the folder and returns its index; without
  // setRootIndex the view would stay on the old folder.
  tvLocal->setRootIndex(FLocalModel->setRootPath(path));
  edtLocalPath->setText(path);
}

QString TqvClientWindow::LocalFolder() const {
  return FLocalModel->rootPath().isEmpty() ? QDir::homePath() : FLocalModel->rootPath();
}

void TqvClientWindow::OpenRemoteFolder(const QString& APath) {
  if (!FSession->Connected()) return;
  ShowStatus(QString("Listing %1…").arg(APath));
  // The pane changes when Listed arrives; if the session reports a failure instead, the old folder
  // stays in view.
  FSession->List(APath);
}

QString TqvClientWindow::RemoteFolder() const { return FRemoteModel->Folder(); }

QStringList TqvClientWindow::SelectedLocalPaths() const {
  QStringList paths;
  for (const QModelIndex& i : tvLocal->selectionModel()->selectedRows()) paths << FLocalModel->filePath(i);
  // The current row stands in for an empty selection.
  if (paths.isEmpty() && tvLocal->currentIndex().isValid())
    paths << FLocalModel->filePath(tvLocal->currentIndex().siblingAtColumn(0));
  return paths;
}

std::vector<int> TqvClientWindow::SelectedRemoteRows() const {
  std::vector<int> rows;
  for (const QModelIndex& i : tvRemote->selectionModel()->selectedRows()) rows.push_back(i.row());
  if (rows.empty() && tvRemote->currentIndex().isValid()) rows.push_back(tvRemote->currentIndex().row());
  // selectedRows promises no order; sorted, the entries are queued and deleted as the pane lists
  // them.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Returns false when the listing has no such name, and leaves focus and selection as they were.
bool TqvClientWindow::SelectRemote(const QString& AName) {
  const int row = FRemoteModel->RowOf(AName);
  if (row < 0) return false;
  tvRemote->setFocus();
  FRemoteActive = true;
  const QModelIndex index = FRemoteModel->index(row, 0);
  tvRemote->setCurrentIndex(index);
  // Replaces whatever was selected with this whole row, so a following action acts on it alone.
  tvRemote->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  return true;
}

void TqvClientWindow::ActivatePane(bool ARemote) {
  (ARemote ? tvRemote : tvLocal)->setFocus();
  FRemoteActive = ARemote;
}

bool TqvClientWindow::SelectLocal(const QString& AName) {
  // The model finds the entry by its full path, built from the shown folder.
  const QModelIndex index = FLocalModel->index(QDir(LocalFolder()).filePath(AName));
  if (!index.isValid()) return false;
  tvLocal->setFocus();
  FRemoteActive = false;
  tvLocal->setCurrentIndex(index);
  tvLocal->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  return true;
}

void TqvClientWindow::OpenSelected() {
  if (RemoteActive()) {
    const std::vector<int> rows = SelectedRemoteRows();
    // Several entries are downloaded, folders among them too, and not opened. With none, Download
    // ends without queuing anything.
    if (rows.size() != 1) return Download();
    const TqvRemoteEntry& e = FRemoteModel->Entry(rows[0]);
    // A link may lead to a folder: CWD tells.
    if (e.Folder || e.Link)
      OpenRemoteFolder(FRemoteModel->PathOf(rows[0]));
    else
      Download();
    return;
  }
  const QStringList paths = SelectedLocalPaths();
  // A single folder is opened; a file or a larger selection is uploaded.
  if (paths.size() == 1 && QFileInfo(paths[0]).isDir())
    SetLocalFolder(paths[0]);
  else if (!paths.isEmpty())
    Upload();
}

void TqvClientWindow::GoUp() {
  if (RemoteActive()) {
    const QString folder = FRemoteModel->Folder();
    if (folder.isEmpty() || folder == "/") return;
    // "/pub/docs" gives "/pub". In "/pub" the slash is at 0, and the result is "/" instead of an
    // empty path.
    const int slash = folder.lastIndexOf('/');
    OpenRemoteFolder(slash <= 0 ? QString("/") : folder.left(slash));
    return;
  }
  QDir dir(LocalFolder());
  if (dir.cdUp()) SetLocalFolder(dir.absolutePath());
}

void TqvClientWindow::Refresh() {
  if (RemoteActive()) return RefreshRemote();
  // QFileSystemModel watches the folder; a new root makes it read again.
  const QString path = LocalFolder();
  // The path is read before this, because the model no longer knows it once its root is emptied.
  FLocalModel->setRootPath(QString());
  tvLocal->setRootIndex(FLocalModel->setRootPath(path));
}

void TqvClientWindow::RefreshRemote() {
  // An empty folder name means that nothing is listed, so there is nothing to ask for again.
  if (FSession->Connected() && !FRemoteModel->Folder().isEmpty()) FSession->List(FRemoteModel->Folder());
}

void TqvClientWindow::Download() {
  if (!FSession->Connected()) return;
  // Uses the same line format as a drop from the remote pane, so both ways meet in
  // DownloadEntries. A link whose entry is not marked as a folder is sent as "F".
  QStringList entries;
  for (int row : SelectedRemoteRows())
    entries << QString(FRemoteModel->Entry(row).Folder ? "D " : "F ") + FRemoteModel->PathOf(row);
  DownloadEntries(entries, LocalFolder());
}

void TqvClientWindow::Upload() {
  if (!FSession->Connected()) return;
  UploadPaths(SelectedLocalPaths(), FRemoteModel->Folder());
}

void TqvClientWindow::DownloadEntries(const QStringList& AEntries, const QString& ALocalFolder) {
  if (!FSession->Connected() || AEntries.isEmpty()) return;
  for (const QString& entry : AEntries) {
    // "D /pub/docs" with the target /srv/in becomes a folder download from /pub/docs to
    // /srv/in/docs.
    const bool folder = entry.startsWith("D ");
    const QString remote = entry.mid(2);
    const QString name = remote.section('/', -1);
    // A path that ends in a slash, such as the root, has no last part to name the local copy by
    // and is skipped.
    if (name.isEmpty()) continue;
    FTransfers->AddDownload(remote, QDir(ALocalFolder).filePath(name), folder);
  }
  ShowQueueTab();
}

void TqvClientWindow::UploadPaths(const QStringList& ALocalPaths, const QString& ARemoteFolder) {
  if (!FSession->Connected() || ALocalPaths.isEmpty() || ARemoteFolder.isEmpty()) return;
  for (const QString& path : ALocalPaths) {
    const QFileInfo info(path);
    // A path that has vanished since it was picked is passed over; the others are still queued.
    if (!info.exists()) continue;
    // The root already ends in a slash: a.txt goes to "/a.txt", not to "//a.txt".
    const QString remote = ARemoteFolder.endsWith('/') ? ARemoteFolder + info.fileName()
                                                       : ARemoteFolder + '/' + info.fileName();
    FTransfers->AddUpload(info.absoluteFilePath(), remote, info.isDir());
  }
  ShowQueueTab();
}

void TqvClientWindow::TransferFinished(const QString& ALocalPath, const QString& ARemotePath, bool AUpload, bool) {
  if (AUpload) {
    // At least one character is kept: "/a.txt" gives "/", and "/pub/a.txt" gives "/pub".
    const QString parent = ARemotePath.left(std::max<qsizetype>(ARemotePath.lastIndexOf('/'), 1));
    // The result is not looked at, so a failed upload refreshes the pane too. Uploads to folders
    // not shown are ignored.
    if (FSession->Connected() && parent == FRemoteModel->Folder()) FRemoteRefresh->start();
  }
  // The local pane's model watches its folder: downloads show by themselves.
  (void)ALocalPath;
}

void TqvClientWindow::RenameSelected() {
  if (RemoteActive()) {
    const std::vector<int> rows = SelectedRemoteRows();
    if (rows.size() != 1 || !FSession->Connected()) return;
    QString name = FRemoteModel->Entry(rows[0]).Name;
    const QString old = name;
    // A cancelled prompt and an empty or unchanged name end here, before anything is sent.
    if (!FDialogs.AskText(this, "Rename", QString("New name of %1:").arg(old), name) || name.isEmpty() ||
        name == old)
      return;
    // A slash would turn the rename into a move to another folder.
    if (name.contains('/')) return ShowError(QString("Cannot rename %1: a name holds no \"/\".").arg(old));
    FSession->Rename(FRemoteModel->PathOf(rows[0]), FRemoteModel->PathOf(name));
    return;
  }
  const QStringList paths = SelectedLocalPaths();
  if (paths.size() != 1) return;
  const QFileInfo info(paths[0]);
  QString name = info.fileName();
  if (!FDialogs.AskText(this, "Rename", QString("New name of %1:").arg(info.fileName()), name) || name.isEmpty() ||
      name == info.fileName())
    return;
  if (name.contains('/')) return ShowError(QString("Cannot rename %1: a name holds no \"/\".").arg(info.fileName()));
  if (!QDir(info.absolutePath()).rename(info.fileName(), name))
    ShowError(QString("Cannot rename %1 to %2 (does %2 exist already?).").arg(info.filePath(), name));
}

void TqvClientWindow::DeleteSelected() {
  if (RemoteActive()) {
    const std::vector<int> rows = SelectedRemoteRows();
    if (rows.empty() || !FSession->Connected()) return;
    QStringList names;
    bool folders = false;
    for (int row : rows) {
      names << FRemoteModel->Entry(row).Name;
      folders = folders || FRemoteModel->Entry(row).Folder;
    }
    const QString text = QString("Delete %1 on %2%3?")
                             .arg(names.size() == 1 ? names[0] : QString("%1 entries").arg(names.size()), FSite.Host,
                                  folders ? " with everything in it" : "");
    // One question covers the whole selection; refusing it leaves all the entries in place.
    if (!FDialogs.Confirm(this, text)) return;
    for (int row : rows) {
      const TqvRemoteEntry& e = FRemoteModel->Entry(row);
      FSession->Delete(FRemoteModel->PathOf(row), e.Folder, e.Folder);
    }
    return;
  }
  const QStringList paths = SelectedLocalPaths();
  if (paths.isEmpty()) return;
  bool folders = false;
  for (const QString& p : paths) folders = folders || QFileInfo(p).isDir();
  const QString text = QString("Delete %1%2 on this computer?")
                           .arg(paths.size() == 1 ? paths[0] : QString("%1 entries").arg(paths.size()),
                                folders ? " with everything in it" : "");
  if (!FDialogs.Confirm(this, text)) return;
  for (const QString& p : paths) {
    const QFileInfo info(p);
    // isDir follows links, so a link to a folder is told apart here: the link itself is removed
    // and the folder it points to keeps its contents.
    const bool ok = info.isDir() && !info.isSymLink() ? QDir(p).removeRecursively() : QFile::remove(p);
    // A failure does not stop the loop; the remaining entries are still tried.
    if (!ok) ShowError(QString("Cannot delete %1 (or part of it).").arg(p));
  }
}

void TqvClientWindow::NewFolder() {
  QString name;
  if (!FDialogs.AskText(this, "New folder", "Name of the new folder:", name) || name.isEmpty()) return;
  // Checked before the panes part ways, so both make a single folder directly in the shown one.
  if (name.contains('/')) return ShowError(QString("Cannot make the folder %1: a name holds no \"/\".").arg(name));
  if (RemoteActive()) {
    if (FSession->Connected()) FSession->MakeFolder(FRemoteModel->PathOf(name));
    return;
  }
  if (!QDir(LocalFolder()).mkdir(name))
    ShowError(QString("Cannot make the folder %1 in %2 (does it exist already?).").arg(name, LocalFolder()));
}

void TqvClientWindow::ChangePermissions() {
  const std::vector<int> rows = SelectedRemoteRows();
  if (rows.size() != 1 || !FSession->Connected() || FSession->ChmodSupport() == TqvChmodSupport::csRefused) return;
  const TqvRemoteEntry& e = FRemoteModel->Entry(rows[0]);
  // Empty when the listing gives no readable mode; the prompt then starts blank.
  QString mode = OctalMode(e.Permissions);
  if (!FDialogs.AskText(this, "Permissions", QString("Permissions of %1 (octal, as 644):").arg(e.Name), mode)) return;
  static const QRegularExpression octal("^[0-7]{3,4}$");
  // Spaces around the mode are allowed and cut before sending: " 0644" passes as "0644", while
  // "684" is refused because 8 is no octal digit.
  if (!octal.match(mode.trimmed()).hasMatch())
    return ShowError(QString("Cannot set the permissions of %1: \"%2\" is no octal mode such as 644.").arg(e.Name, mode));
  FSession->ChangeMode(FRemoteModel->PathOf(rows[0]), mode.trimmed());
}

// The user name goes in unless the login is anonymous, and the password is left out. Full encoding
// turns a space in the path into %20, so the URL stays in one piece when it is pasted.
QString TqvClientWindow::UrlOf(const QString& ARemotePath) const {
  QUrl url;
  url.setScheme("ftp");
  if (FSite.Login != TqvSiteLogin::slAnonymous && !FSite.User.isEmpty()) url.setUserName(FSite.User);
  url.setHost(FSite.Host);
  url.setPort(FSite.Port);
  url.setPath(ARemotePath);
  return url.toString(QUrl::FullyEncoded);
}

void TqvClientWindow::CopyUrl() {
  QStringList urls;
  for (int row : SelectedRemoteRows()) urls << UrlOf(FRemoteModel->PathOf(row));
  // With no entry picked, the URL of the shown folder is copied.
  if (urls.isEmpty() && !FRemoteModel->Folder().isEmpty()) urls << UrlOf(FRemoteModel->Folder());
  if (urls.isEmpty()) return;
  QApplication::clipboard()->setText(urls.join('\n'));
  ShowStatus(QString("Copied %1").arg(urls.join(' ')));
}

// Returns the menu as a list in which nullptr stands for a separator. It also makes the pane the
// active one, so the chosen action works on the pane that was clicked, even if the focus was in
// the other.
QList<QAction*> TqvClientWindow::ContextActions(bool ARemote, bool AOnEntry) {
  FRemoteActive = ARemote;
  const bool connected = FSession->Connected();
  actUpload->setEnabled(connected);
  // A local folder can be made without a connection, a remote one cannot.
  actNewFolder->setEnabled(!ARemote || connected);
  QList<QAction*> actions;
  if (AOnEntry) actions << actOpen << (ARemote ? actDownload : actUpload) << nullptr << actRename << actDelete;
  actions << actNewFolder;
  if (ARemote && AOnEntry && connected && FSession->ChmodSupport() != TqvChmodSupport::csRefused)
    actions << actPermissions;
  if (ARemote && connected) actions << actCopyUrl;
  actions << nullptr << actRefresh;
  return actions;
}

void TqvClientWindow::ShowContextMenu(bool ARemote, const QPoint& AAt) {
  QTreeView* view = ARemote ? tvRemote : tvLocal;
  QMenu menu(this);
  menu.setObjectName(ARemote ? "mnuRemote" : "mnuLocal");
  // The entry actions are added when there is a row under the pointer; on empty space those for
  // the folder remain.
  for (QAction* a : ContextActions(ARemote, view->indexAt(AAt).isValid())) {
    if (a)
      menu.addAction(a);
    else
      menu.addSeparator();
  }
  menu.exec(view->viewport()->mapToGlobal(AAt));
  // ContextActions set New folder for this one menu; after exec has returned, its state follows
  // the connection again.
  UpdateControls();
}

}  // namespace qv
