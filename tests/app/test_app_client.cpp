// The client window against real servers (vsftpd, pure-ftpd) and scripted
// ones: saved sites with passwords from the secret store, both panes, the
// folder commands, permissions, the protocol log, a login that hangs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTreeView>
#include <QUrl>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "appTestSupport.h"
#include "app/qvClientCertificates.h"
#include "app/qvClientLocalModel.h"
#include "app/qvClientTransfers.h"
#include "app/qvTransferQueue.h"
#include "app/qvClientWindow.h"
#include "app/qvProtocolLog.h"
#include "app/qvRemoteModel.h"
#include "tests/ftp/ftpScriptServer.h"
#include "tls/qvCertificate.h"
#include "tests/peers/qvTestPeers.h"

namespace {

using namespace qvtest;
namespace fs = std::filesystem;
using qv::TqvSite;

[[maybe_unused]] const AppEnvironment& TheApp = AppEnvironment::Instance();

constexpr int kWaitMs = 20000;

// Runs the event loop until ACondition holds; false after kWaitMs. (Qt's
// QTRY_ macros report to Qt Test, not to gtest.)
bool Eventually(const std::function<bool()>& ACondition) {
  QElapsedTimer t;
  t.start();
  while (!ACondition()) {
    if (t.elapsed() > kWaitMs) return false;
    QTest::qWait(10);
  }
  return true;
}

void WriteFile(const fs::path& APath, const std::string& AContent) {
  fs::create_directories(APath.parent_path());
  std::ofstream(APath, std::ios::binary) << AContent;
}

// What the test made (as root) becomes the FTP user's, as the folder
// AOwnedLike is: the server lets that user change it.
void GiveLike(const fs::path& APath, const fs::path& AOwnedLike) {
  struct stat owner{};
  ASSERT_EQ(::stat(AOwnedLike.c_str(), &owner), 0);
  ASSERT_EQ(::chown(APath.c_str(), owner.st_uid, owner.st_gid), 0);
  if (!fs::is_directory(APath)) return;
  for (const auto& e : fs::recursive_directory_iterator(APath)) {
    ASSERT_EQ(::chown(e.path().c_str(), owner.st_uid, owner.st_gid), 0);
  }
}

QString Child(const QString& AFolder, const QString& AName) {
  return AFolder.endsWith('/') ? AFolder + AName : AFolder + '/' + AName;
}

struct X509Free {
  void operator()(X509* ACert) const { X509_free(ACert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ReadPem(const std::string& APath) {
  FILE* f = std::fopen(APath.c_str(), "r");
  if (!f) return nullptr;
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

QString Sha256Grouped(X509* ACert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(ACert, EVP_sha256(), digest, &length);
  QStringList bytes;
  for (unsigned int i = 0; i < length; ++i) bytes << QString::asprintf("%02X", digest[i]);
  return bytes.join(':');
}

// A client window with the fake dialogs and secret store; saved sites in
// the test's config folder.
class Client {
public:
  explicit Client(const qv::TqvAppSettings& ASettings = ShippedSettings()) {
    App();
    Dialogs().Reset();
    qv::TqvSiteFile().Save({});
    Window = std::make_unique<qv::TqvClientWindow>(ASettings, Dialogs(), Passwords, &Questions);
    // Every network wait of a test is bounded, also when the code hangs.
    Window->SetTimeOuts(10000, 15000);
    Window->show();
    if (!QTest::qWaitForWindowExposed(Window.get())) ADD_FAILURE() << "the window was not exposed";
  }

  template <class T = QWidget>
  T* Get(const char* AName) const {
    T* w = Window->findChild<T*>(AName);
    if (!w) ADD_FAILURE() << "no control " << AName;
    return w;
  }
  QAction* Action(const char* AName) const { return Get<QAction>(AName); }

  // A saved site for a peer, its password in the secret store.
  TqvSite SavePeerSite(const TestPeer& APeer, qv::TqvSiteProtocol AProtocol = qv::TqvSiteProtocol::spFtp) {
    TqvSite site = TqvSite::Create(QString::fromStdString(APeer.Name()));
    site.Host = "127.0.0.1";
    site.Port = APeer.Port();
    site.Protocol = AProtocol;
    site.User = QString::fromStdString(APeer.Value("USER"));
    qv::TqvSiteFile().Save({site});
    Passwords.Secrets[qv::TqvPasswordStore::KeyOf(site.Id, qv::TqvSecretKind::skPassword)] =
        QString::fromStdString(APeer.Value("PASS"));
    return site;
  }

  // Connects and waits for the first listing; false on an error or time-out.
  bool ConnectAndList(const TqvSite& ASite) {
    QSignalSpy listed(Window.get(), &qv::TqvClientWindow::RemoteListed);
    Window->ConnectSite(ASite);
    return WaitListed(listed);
  }
  bool WaitListed(QSignalSpy& AListed) {
    QElapsedTimer t;
    t.start();
    while (AListed.count() == 0 && Dialogs().Errors.empty() && t.elapsed() < kWaitMs) AListed.wait(100);
    if (!Dialogs().Errors.empty()) ADD_FAILURE() << Dialogs().Errors.front().toStdString();
    return AListed.count() > 0;
  }
  // Runs AAction and waits for the remote listing it leads to.
  bool AndListed(const std::function<void()>& AAction) {
    QSignalSpy listed(Window.get(), &qv::TqvClientWindow::RemoteListed);
    AAction();
    return WaitListed(listed);
  }
  bool WaitIdle() {
    QElapsedTimer t;
    t.start();
    while (Window->Session().Busy() && t.elapsed() < kWaitMs) QTest::qWait(10);
    return !Window->Session().Busy();
  }

  QStringList RemoteNames() const {
    QStringList names;
    for (int i = 0; i < Window->RemoteModel().Count(); ++i) names << Window->RemoteModel().Entry(i).Name;
    return names;
  }
  const qv::TqvRemoteEntry* Remote(const QString& AName) const {
    const int row = Window->RemoteModel().RowOf(AName);
    return row < 0 ? nullptr : &Window->RemoteModel().Entry(row);
  }
  void Key(const char* AView, Qt::Key AKey) { QTest::keyClick(Get<QTreeView>(AView), AKey); }
  void TypeInto(const char* AEdit, const QString& AText) {
    auto* edit = Get<QLineEdit>(AEdit);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, AText);
    QTest::keyClick(edit, Qt::Key_Return);
  }
  bool Offers(bool ARemote, QAction* AAction) {
    return Window->ContextActions(ARemote, true).contains(AAction);
  }

  // Waits until the queue has nothing left; false on a time-out.
  bool WaitTransfers(const std::function<void()>& AAction) {
    QSignalSpy finished(&Window->Transfers(), &qv::TqvClientTransfers::Finished);
    AAction();
    QElapsedTimer t;
    t.start();
    while ((finished.count() == 0 || Window->Transfers().Busy()) && t.elapsed() < kWaitMs) finished.wait(100);
    return finished.count() > 0 && !Window->Transfers().Busy();
  }
  // The states the queue shows, one per row; a folder's walk done, "Listed".
  QStringList QueueStates() const {
    QAbstractItemModel* m = Window->Transfers().Queue().Model();
    QStringList states;
    for (int r = 0; r < m->rowCount(); ++r) {
      const QModelIndex i = m->index(r, qv::qcState);
      const QString state = i.data().toString();
      states << (i.data(qv::QueueFolderRole).toBool() && state == "Listed" ? "Done" : state);
    }
    return states;
  }

  FakePasswords Passwords;
  RecordingQuestions Questions;
  std::unique_ptr<qv::TqvClientWindow> Window;
};

// Relative path -> content ("/" for a folder) of everything below ARoot.
std::map<std::string, std::string> Tree(const fs::path& ARoot) {
  std::map<std::string, std::string> out;
  if (!fs::is_directory(ARoot)) return out;
  for (const auto& e : fs::recursive_directory_iterator(ARoot)) {
    const std::string rel = fs::relative(e.path(), ARoot).string();
    out[rel] = e.is_directory() ? "/" : ReadFile(e.path().string());
  }
  return out;
}

const char* const Peers[] = {"vsftpd", "pure-ftpd"};

// ---------------------------------------------------------------------------
// Saved sites, both panes

TEST(ClientPeer, SavedSiteConnectsWithItsStoredPasswordAndBothPanesNavigate) {
  for (const char* name : Peers) {
    SCOPED_TRACE(name);
    TestPeer peer(name);
    QV_REQUIRE_PEER(peer);
    Client c;
    QTemporaryDir local;
    ASSERT_TRUE(QDir(local.path()).mkpath("inner/deeper"));
    TqvSite site = c.SavePeerSite(peer);
    site.LocalDir = local.path();
    ASSERT_TRUE(c.ConnectAndList(site));
    EXPECT_TRUE(Dialogs().PasswordPrompts.empty());
    EXPECT_TRUE(c.Window->Session().Connected());
    EXPECT_EQ(c.Window->windowTitle(), QString("%1 - Portulan").arg(name));
    const QString home = c.Window->RemoteFolder();
    ASSERT_TRUE(c.Remote("subdir") && c.Remote("small.txt"));
    EXPECT_TRUE(c.Remote("subdir")->Folder);
    EXPECT_EQ(c.Remote("small.txt")->Size, 25);
    EXPECT_TRUE(c.Remote("small.txt")->Modified.isValid());
    // From LIST (vsftpd) or MLSD's unix facts (pure-ftpd).
    EXPECT_FALSE(c.Remote("small.txt")->Permissions.isEmpty());
    EXPECT_EQ(c.Remote("small.txt")->Owner, "0");
    // The site's start folder on the local side.
    EXPECT_EQ(QDir(c.Window->LocalFolder()), QDir(local.path()));

    // Remote: Enter opens, Backspace goes up, the path bar goes anywhere.
    ASSERT_TRUE(c.Window->SelectRemote("subdir"));
    ASSERT_TRUE(c.AndListed([&] { c.Key("tvRemote", Qt::Key_Return); }));
    EXPECT_TRUE(c.Window->RemoteFolder().endsWith("/subdir")) << c.Window->RemoteFolder().toStdString();
    EXPECT_EQ(c.Get<QLineEdit>("edtRemotePath")->text(), c.Window->RemoteFolder());
    ASSERT_TRUE(c.AndListed([&] { c.Key("tvRemote", Qt::Key_Backspace); }));
    EXPECT_EQ(c.Window->RemoteFolder(), home);
    ASSERT_TRUE(c.AndListed([&] { c.TypeInto("edtRemotePath", Child(home, "upload")); }));
    EXPECT_TRUE(c.Window->RemoteFolder().endsWith("/upload"));

    // Local: the same keys.
    QSignalSpy localListed(c.Window.get(), &qv::TqvClientWindow::LocalListed);
    ASSERT_TRUE(Eventually([&] { return c.Window->SelectLocal("inner"); }));
    c.Key("tvLocal", Qt::Key_Return);
    EXPECT_EQ(QDir(c.Window->LocalFolder()), QDir(local.filePath("inner")));
    ASSERT_TRUE(Eventually([&] { return c.Window->SelectLocal("deeper"); }));
    c.Key("tvLocal", Qt::Key_Backspace);
    EXPECT_EQ(QDir(c.Window->LocalFolder()), QDir(local.path()));
    c.TypeInto("edtLocalPath", local.filePath("inner/deeper"));
    EXPECT_EQ(QDir(c.Window->LocalFolder()), QDir(local.filePath("inner/deeper")));
    EXPECT_TRUE(Dialogs().Errors.empty());

    // The site is offered again, under its name; no password anywhere.
    EXPECT_EQ(c.Window->RecentSites().value(0), "site:" + site.Id);
    const std::string recent = ReadFile(QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath("portulan/recent").toStdString());
    EXPECT_EQ(recent.find(peer.Value("PASS")), std::string::npos);

    c.Window->Disconnect();
    ASSERT_TRUE(c.WaitIdle());
    EXPECT_FALSE(c.Window->Session().Connected());
    EXPECT_EQ(c.Window->RemoteModel().Count(), 0);
    EXPECT_TRUE(Dialogs().Errors.empty());

    // The site's remote start folder.
    site.RemoteDir = Child(home, "subdir");
    ASSERT_TRUE(c.ConnectAndList(site));
    EXPECT_EQ(c.Window->RemoteFolder(), Child(home, "subdir"));
  }
}

// The other ways in: the site manager opened from the window (its Connect
// connects the window), and the quick-connect bar, whose password is used
// once and kept nowhere.
TEST(ClientPeer, ConnectsFromTheSiteManagerAndTheQuickConnectBar) {
  TestPeer peer("pure-ftpd");
  QV_REQUIRE_PEER(peer);
  Client c;
  const TqvSite site = c.SavePeerSite(peer);
  QSignalSpy listed(c.Window.get(), &qv::TqvClientWindow::RemoteListed);
  bool clicked = false;
  QTimer::singleShot(0, c.Window.get(), [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "SiteManager" && w->isVisible())
        if (auto* connect = w->findChild<QPushButton*>("btnConnect")) {
          clicked = true;
          connect->click();
        }
  });
  c.Action("actSiteManager")->trigger();  // returns once the dialog is closed
  ASSERT_TRUE(clicked);
  ASSERT_TRUE(c.WaitListed(listed));
  EXPECT_EQ(c.Window->CurrentSite().Id, site.Id);
  EXPECT_NE(c.Remote("small.txt"), nullptr);
  EXPECT_TRUE(Dialogs().PasswordPrompts.empty());

  c.Window->Disconnect();
  ASSERT_TRUE(c.WaitIdle());
  c.Get<QLineEdit>("edtHost")->setText("127.0.0.1");
  c.Get<QLineEdit>("edtUser")->setText(QString::fromStdString(peer.Value("USER")));
  c.Get<QLineEdit>("edtPassword")->setText(QString::fromStdString(peer.Value("PASS")));
  c.Get<QSpinBox>("spnPort")->setValue(peer.Port());
  ASSERT_TRUE(c.AndListed([&] { c.Get<QPushButton>("btnConnect")->click(); }));
  EXPECT_NE(c.Remote("small.txt"), nullptr);
  EXPECT_TRUE(c.Get<QLineEdit>("edtPassword")->text().isEmpty());
  EXPECT_EQ(c.Window->RecentSites().value(0), QString("quick:%1@127.0.0.1:%2")
                                                  .arg(QString::fromStdString(peer.Value("USER")))
                                                  .arg(peer.Port()));
  EXPECT_EQ(c.Window->RecentSites().value(1), "site:" + site.Id);
  EXPECT_TRUE(Dialogs().PasswordPrompts.empty());
}

// No secret store, or a site that asks every time: the password is asked
// for and used for this connect only.
TEST(ClientPeer, PasswordIsAskedWhenNotStored) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  const struct {
    const char* Name;
    bool StoreAvailable;
    qv::TqvSiteLogin Login;
    bool Answer;
  } cases[] = {
      {"no secret store", false, qv::TqvSiteLogin::slNormal, true},
      {"ask every time", true, qv::TqvSiteLogin::slAskPassword, true},
      {"asked, cancelled", false, qv::TqvSiteLogin::slNormal, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    Client c;
    TqvSite site = c.SavePeerSite(peer);
    site.Login = k.Login;
    c.Passwords.Available = k.StoreAvailable;
    if (k.Answer) Dialogs().PasswordAnswer = QString::fromStdString(peer.Value("PASS"));
    if (k.Answer) {
      ASSERT_TRUE(c.ConnectAndList(site));
    } else {
      c.Window->ConnectSite(site);
      ASSERT_TRUE(Eventually([&] { return Dialogs().PasswordPrompts.size() == 1u; }));
      EXPECT_FALSE(c.Window->Session().Busy());
      EXPECT_FALSE(c.Window->Session().Connected());
    }
    ASSERT_EQ(Dialogs().PasswordPrompts.size(), 1u);
    EXPECT_TRUE(Dialogs().PasswordPrompts[0].contains("127.0.0.1"));
  }
}

// ---------------------------------------------------------------------------
// Folder commands

TEST(ClientPeer, NewFolderRenameAndRecursiveDelete) {
  for (const char* name : Peers) {
    SCOPED_TRACE(name);
    TestPeer peer(name);
    QV_REQUIRE_PEER(peer);
    const fs::path served = peer.Value("SERVED");
    Client c;
    TqvSite site = c.SavePeerSite(peer);
    ASSERT_TRUE(c.ConnectAndList(site));
    const QString home = c.Window->RemoteFolder();
    ASSERT_TRUE(c.AndListed([&] { c.Window->OpenRemoteFolder(Child(home, "upload")); }));
    c.Window->ActivatePane(true);  // the remote pane has the keys

    // F7: a new folder.
    Dialogs().TextAnswers = {"made"};
    ASSERT_TRUE(c.AndListed([&] { c.Key("tvRemote", Qt::Key_F7); }));
    EXPECT_TRUE(fs::is_directory(served / "upload/made"));
    ASSERT_TRUE(c.Remote("made"));
    EXPECT_TRUE(c.Remote("made")->Folder);

    // F5: what changed meanwhile shows.
    WriteFile(served / "upload/fresh.txt", "new");
    ASSERT_TRUE(c.AndListed([&] { c.Key("tvRemote", Qt::Key_F5); }));
    EXPECT_NE(c.Remote("fresh.txt"), nullptr);

    // F2: renamed.
    ASSERT_TRUE(c.Window->SelectRemote("made"));
    Dialogs().TextAnswers = {"renamed"};
    ASSERT_TRUE(c.AndListed([&] { c.Key("tvRemote", Qt::Key_F2); }));
    EXPECT_EQ(Dialogs().TextQuestions.back().second, "made");
    EXPECT_TRUE(fs::is_directory(served / "upload/renamed"));
    EXPECT_FALSE(fs::exists(served / "upload/made"));

    // A tree in it; Delete asks, and No keeps it.
    WriteFile(served / "upload/renamed/a.txt", "a");
    WriteFile(served / "upload/renamed/sub/b.txt", "b");
    fs::create_directories(served / "upload/renamed/sub/empty");
    GiveLike(served / "upload/renamed", served / "upload");
    ASSERT_TRUE(c.Window->SelectRemote("renamed"));
    // The listing shows before the session tells its command ended: idle
    // first, so that Busy() below says whether the No queued anything.
    ASSERT_TRUE(c.WaitIdle());
    Dialogs().ConfirmAnswer = false;
    c.Key("tvRemote", Qt::Key_Delete);
    ASSERT_EQ(Dialogs().Confirmations.size(), 1u);
    EXPECT_TRUE(Dialogs().Confirmations[0].contains("renamed"));
    EXPECT_TRUE(Dialogs().Confirmations[0].contains("everything in it"));
    EXPECT_FALSE(c.Window->Session().Busy());
    EXPECT_TRUE(fs::exists(served / "upload/renamed/sub/b.txt"));

    Dialogs().ConfirmAnswer = true;
    ASSERT_TRUE(c.AndListed([&] { c.Key("tvRemote", Qt::Key_Delete); }));
    EXPECT_FALSE(fs::exists(served / "upload/renamed"));
    EXPECT_EQ(c.Remote("renamed"), nullptr);
    EXPECT_TRUE(Dialogs().Errors.empty());
  }
}

// Files and whole trees both ways through the queue: the panes'
// commands, drags between the panes and a drop of local files as a file
// manager sends them (text/uri-list); the content arrives whole.
TEST(ClientPeer, DownloadAndUploadFilesAndTreesThroughTheWindow) {
  for (const char* name : Peers) {
    SCOPED_TRACE(name);
    TestPeer peer(name);
    QV_REQUIRE_PEER(peer);
    const fs::path served = peer.Value("SERVED");
    QTemporaryDir localDir;
    const fs::path local = localDir.path().toStdString();
    Client c;
    TqvSite site = c.SavePeerSite(peer);
    site.LocalDir = localDir.path();
    ASSERT_TRUE(c.ConnectAndList(site));
    const QString home = c.Window->RemoteFolder();

    // Download: a file and a folder (its whole tree), from the remote pane.
    ASSERT_TRUE(c.Window->SelectRemote("small.txt"));
    ASSERT_TRUE(c.WaitTransfers([&] { c.Action("actDownload")->trigger(); }));
    EXPECT_EQ(ReadFile((local / "small.txt").string()), ReadFile((served / "small.txt").string()));
    ASSERT_TRUE(c.Window->SelectRemote("subdir"));
    ASSERT_TRUE(c.WaitTransfers([&] { c.Action("actDownload")->trigger(); }));
    EXPECT_EQ(Tree(local / "subdir"), Tree(served / "subdir"));
    EXPECT_FALSE(Tree(local / "subdir").empty());

    // Upload: a file dropped from the desktop's file manager, a tree with
    // the local pane's Upload.
    ASSERT_TRUE(c.AndListed([&] { c.Window->OpenRemoteFolder(Child(home, "upload")); }));
    WriteFile(local / "dropped.txt", "dropped from the desktop\n");
    WriteFile(local / "tree/a.txt", "a\n");
    WriteFile(local / "tree/deep/b.bin", std::string(70000, 'b'));
    fs::create_directories(local / "tree/empty");
    {
      QMimeData drop;
      drop.setUrls({QUrl::fromLocalFile(localDir.filePath("dropped.txt"))});
      ASSERT_TRUE(c.Window->RemoteModel().canDropMimeData(&drop, Qt::CopyAction, -1, -1, {}));
      ASSERT_TRUE(c.WaitTransfers(
          [&] { ASSERT_TRUE(c.Window->RemoteModel().dropMimeData(&drop, Qt::CopyAction, -1, -1, {})); }));
    }
    EXPECT_EQ(ReadFile((served / "upload/dropped.txt").string()), "dropped from the desktop\n");
    ASSERT_TRUE(Eventually([&] { return c.Window->SelectLocal("tree"); }));
    ASSERT_TRUE(c.WaitTransfers([&] { c.Action("actUpload")->trigger(); }));
    EXPECT_EQ(Tree(served / "upload/tree"), Tree(local / "tree"));
    // The remote pane shows what arrived.
    ASSERT_TRUE(Eventually([&] { return c.Remote("tree") && c.Remote("dropped.txt"); }));

    // Dragged from the remote pane onto a local folder.
    fs::create_directories(local / "target");
    const int row = c.Window->RemoteModel().RowOf("dropped.txt");
    ASSERT_GE(row, 0);
    std::unique_ptr<QMimeData> drag(c.Window->RemoteModel().mimeData({c.Window->RemoteModel().index(row, 0)}));
    const QModelIndex target = c.Window->LocalModel().index(localDir.filePath("target"));
    ASSERT_TRUE(target.isValid());
    ASSERT_TRUE(c.WaitTransfers([&] {
      ASSERT_TRUE(c.Window->LocalModel().dropMimeData(drag.get(), Qt::CopyAction, -1, -1, target));
    }));
    EXPECT_EQ(ReadFile((local / "target/dropped.txt").string()), "dropped from the desktop\n");
    for (const QString& state : c.QueueStates()) EXPECT_EQ(state, "Done");
    EXPECT_TRUE(c.Questions.Asked.empty());
    EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  }
}

// A refused command says which host, which file and what the server said.
TEST(ClientPeer, RefusedCommandNamesHostFileAndReply) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  Client c;
  ASSERT_TRUE(c.ConnectAndList(c.SavePeerSite(peer)));
  ASSERT_TRUE(c.Window->SelectRemote("small.txt"));  // root's file: not the FTP user's
  Dialogs().ConfirmAnswer = true;
  c.Key("tvRemote", Qt::Key_Delete);
  ASSERT_TRUE(Eventually([&] { return Dialogs().Errors.size() == 1u; }));
  const QString error = Dialogs().Errors[0];
  EXPECT_TRUE(error.contains("127.0.0.1")) << error.toStdString();
  EXPECT_TRUE(error.contains("small.txt")) << error.toStdString();
  EXPECT_TRUE(error.contains("550")) << error.toStdString();
  EXPECT_TRUE(c.Window->Session().Connected());
}

// ---------------------------------------------------------------------------
// Permissions

TEST(ClientPeer, PermissionsAreOfferedAndSet) {
  for (const char* name : Peers) {
    SCOPED_TRACE(name);
    TestPeer peer(name);
    QV_REQUIRE_PEER(peer);
    const fs::path served = peer.Value("SERVED");
    Client c;
    ASSERT_TRUE(c.ConnectAndList(c.SavePeerSite(peer)));
    const QString home = c.Window->RemoteFolder();
    WriteFile(served / "upload/mode.txt", "m");
    fs::permissions(served / "upload/mode.txt", fs::perms(0644));
    GiveLike(served / "upload/mode.txt", served / "upload");
    ASSERT_TRUE(c.AndListed([&] { c.Window->OpenRemoteFolder(Child(home, "upload")); }));
    ASSERT_TRUE(c.Window->SelectRemote("mode.txt"));
    EXPECT_TRUE(c.Offers(true, c.Action("actPermissions")));
    EXPECT_EQ(c.Window->Session().ChmodSupport(), qv::TqvChmodSupport::csOffered);
    Dialogs().TextAnswers = {"600"};
    ASSERT_TRUE(c.AndListed([&] { c.Action("actPermissions")->trigger(); }));
    EXPECT_EQ(Dialogs().TextQuestions.back().second, "644");  // the mode as listed
    struct stat st{};
    ASSERT_EQ(::stat((served / "upload/mode.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(Dialogs().Errors.empty());
  }
}

const char* const ScriptedRoot = "-rw-r--r--   1 owner    group          12 Jan  5 12:30 a.txt\r\n";

FtpScript ScriptedLogin(std::vector<FtpAction> ASiteHelp) {
  return LoginSteps() + FtpScript{{"PWD", {Say("257 \"/\" is current\r\n")}}, {"SITE HELP", std::move(ASiteHelp)},
                                  {"CWD /", {Say("250 OK\r\n")}},
                                  {"PWD", {Say("257 \"/\" is current\r\n")}}} +
         TransferSteps() +
         FtpScript{{"PASV", {Pasv()}},
                   {"LIST", {Say("150 Here\r\n"), SendData(ScriptedRoot), CloseData(), Say("226 Done\r\n")}}};
}

TqvSite ScriptedSite(const FtpScriptServer& AServer) {
  TqvSite site = TqvSite::Create("scripted");
  site.Host = "127.0.0.1";
  site.Port = AServer.Port();
  site.User = "bob";
  return site;
}

// Offered when SITE HELP names CHMOD or does not answer; not when it lists
// other commands only, nor after the server refused SITE CHMOD as unknown.
TEST(ClientScripted, PermissionsOfferedOnlyWhenTheServerTakesThem) {
  const struct {
    const char* Name;
    std::vector<FtpAction> SiteHelp;
    bool Offered;
  } cases[] = {
      {"SITE HELP names CHMOD", {Say("214-Recognized:\r\n CHMOD UMASK\r\n214 OK\r\n")}, true},
      {"SITE HELP without CHMOD", {Say("214 UMASK IDLE HELP\r\n")}, false},
      {"SITE HELP unknown", {Say("500 Unknown command\r\n")}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    // Tried when unknown: refused as unknown, it is not offered again.
    FtpScriptServer server(ScriptedLogin(k.SiteHelp) +
                           FtpScript{{"SITE CHMOD 600 /a.txt", {Say("502 Command not implemented\r\n")}}});
    server.AllowNoop();
    Client c;
    QSignalSpy listed(c.Window.get(), &qv::TqvClientWindow::RemoteListed);
    c.Window->ConnectSite(ScriptedSite(server), qv::TqvSiteSecrets{"pw", {}, {}, {}});
    ASSERT_TRUE(c.WaitListed(listed));
    ASSERT_TRUE(c.Window->SelectRemote("a.txt"));
    EXPECT_EQ(c.Offers(true, c.Action("actPermissions")), k.Offered);
    if (!k.Offered) continue;
    Dialogs().TextAnswers = {"600"};
    c.Action("actPermissions")->trigger();
    ASSERT_TRUE(Eventually([&] { return Dialogs().Errors.size() == 1u; }));
    EXPECT_TRUE(Dialogs().Errors[0].contains("502")) << Dialogs().Errors[0].toStdString();
    EXPECT_TRUE(Dialogs().Errors[0].contains("a.txt"));
    ASSERT_TRUE(c.WaitIdle());
    EXPECT_FALSE(c.Offers(true, c.Action("actPermissions")));
    EXPECT_TRUE(server.Errors().empty()) << server.Errors().front();
  }
}

// ---------------------------------------------------------------------------
// The protocol log and the URL

TEST(ClientPeer, ProtocolLogShowsTheConversationWithThePasswordMasked) {
  TestPeer peer("pure-ftpd");
  QV_REQUIRE_PEER(peer);
  Client c;
  ASSERT_TRUE(c.ConnectAndList(c.SavePeerSite(peer)));
  const QString log = c.Window->Log().toPlainText();
  EXPECT_TRUE(log.contains("Connecting to 127.0.0.1 port")) << log.toStdString();
  EXPECT_TRUE(log.contains("> USER ftptest"));
  EXPECT_TRUE(log.contains("> PASS ****"));
  EXPECT_TRUE(log.contains("< 230"));
  EXPECT_TRUE(log.contains("> MLSD"));
  // Each reply line once, though the reply list grows through a transfer.
  EXPECT_EQ(log.count(QRegularExpression("< 150[ -]")), log.count(QRegularExpression("> (MLSD|LIST)")));
  EXPECT_FALSE(log.contains(QString::fromStdString(peer.Value("PASS"))));
  EXPECT_TRUE(c.Window->Log().isReadOnly());
  EXPECT_EQ(c.Window->Log().maximumBlockCount(), qv::TqvProtocolLog::MaxLines);

  // The URL of an entry: user, host, port, path; never the password.
  ASSERT_TRUE(c.Window->SelectRemote("file with space.txt"));
  c.Action("actCopyUrl")->trigger();
  const QString url = QApplication::clipboard()->text();
  EXPECT_EQ(url, QString("ftp://ftptest@127.0.0.1:%1%2").arg(peer.Port()).arg(
                     QString(QUrl::toPercentEncoding(Child(c.Window->RemoteFolder(), "file with space.txt"), "/"))));
  EXPECT_FALSE(url.contains(QString::fromStdString(peer.Value("PASS"))));
}

// ---------------------------------------------------------------------------
// Certificates (vsftpd's self-signed one)

// Accepted for this session: asked once, the data connections and a second
// login pass; the next start asks again.
TEST(ClientTls, CertificateAcceptedOnceServesTheSession) {
  TestPeer peer("vsftpd", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(peer);
  X509Ptr served = ReadPem(peer.Value("CERT"));
  ASSERT_NE(served, nullptr);
  QTemporaryDir temp;
  qv::TqvAppSettings settings = ShippedSettings();
  settings.TrustedCertificatesFile = temp.filePath("trusted-certificates");
  {
    Client c(settings);
    const TqvSite site = c.SavePeerSite(peer, qv::TqvSiteProtocol::spExplicitFtps);
    Dialogs().AcceptCertificate = true;
    // The listing comes over a protected data connection.
    ASSERT_TRUE(c.ConnectAndList(site));
    EXPECT_NE(c.Remote("small.txt"), nullptr);
    ASSERT_EQ(Dialogs().Certificates.size(), 1u);
    EXPECT_EQ(Dialogs().Certificates[0].Sha256, Sha256Grouped(served.get()));
    EXPECT_EQ(Dialogs().Certificates[0].Server, "127.0.0.1");
    EXPECT_TRUE(c.Window->Log().toPlainText().contains("TLS: certificate accepted"));
    c.Window->Disconnect();
    ASSERT_TRUE(c.WaitIdle());
    Dialogs().AcceptCertificate = false;
    ASSERT_TRUE(c.ConnectAndList(site));
    EXPECT_EQ(Dialogs().Certificates.size(), 1u);
  }
  EXPECT_FALSE(QFile::exists(settings.TrustedCertificatesFile));
  {
    Client c(settings);
    const TqvSite site = c.SavePeerSite(peer, qv::TqvSiteProtocol::spExplicitFtps);
    Dialogs().AcceptCertificate = false;
    QSignalSpy disconnected(&c.Window->Session(), &qv::TqvRemoteSession::Disconnected);
    c.Window->ConnectSite(site);
    ASSERT_TRUE(Eventually([&] { return Dialogs().Errors.size() == 1u; }));
    EXPECT_EQ(Dialogs().Certificates.size(), 1u);
    EXPECT_TRUE(Dialogs().Errors[0].contains("127.0.0.1")) << Dialogs().Errors[0].toStdString();
    ASSERT_TRUE(c.WaitIdle());
    EXPECT_FALSE(c.Window->Session().Connected());
  }
}

// The queue's engine sessions take exactly the certificate accepted for the
// connection: a download over TLS asks nothing more, another certificate
// for that server is refused.
TEST(ClientTls, TransfersUseTheCertificateAcceptedForTheConnection) {
  TestPeer peer("vsftpd", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(peer);
  X509Ptr served = ReadPem(peer.Value("CERT"));
  ASSERT_NE(served, nullptr);
  QTemporaryDir temp;
  qv::TqvAppSettings settings = ShippedSettings();
  settings.TrustedCertificatesFile = temp.filePath("trusted-certificates");
  Client c(settings);
  TqvSite site = c.SavePeerSite(peer, qv::TqvSiteProtocol::spExplicitFtps);
  site.LocalDir = temp.path();
  Dialogs().AcceptCertificate = true;
  ASSERT_TRUE(c.ConnectAndList(site));
  ASSERT_TRUE(c.Window->SelectRemote("small.txt"));
  ASSERT_TRUE(c.WaitTransfers([&] { c.Action("actDownload")->trigger(); }));
  EXPECT_EQ(c.QueueStates(), QStringList{"Done"});
  EXPECT_EQ(ReadFile(temp.filePath("small.txt").toStdString()), ReadFile(peer.Value("SERVED") + "/small.txt"));
  EXPECT_EQ(Dialogs().Certificates.size(), 1u);
  // The engine session's conversation is in the log too, its password masked.
  // (either of the two sessions may have run it)
  ASSERT_TRUE(Eventually(
      [&] { return c.Window->Log().toPlainText().contains(QRegularExpression("\\[transfer [12]\\] RETR ")); }));
  EXPECT_TRUE(c.Window->Log().toPlainText().contains(QRegularExpression("\\[transfer [12]\\] PASS \\*\\*\\*\\*\n")));
  EXPECT_FALSE(c.Window->Log().toPlainText().contains(QString::fromStdString(peer.Value("PASS"))));

  qv::TqvCertificate accepted(served.get());
  EXPECT_TRUE(c.Window->Certificates().CheckAccepted("127.0.0.1", peer.Port(), accepted));
  // Not for another server, nor another certificate.
  EXPECT_FALSE(c.Window->Certificates().CheckAccepted("127.0.0.1", peer.Port() + 1, accepted));
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509Ptr forged(X509_new());
  X509_set_version(forged.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(forged.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(forged.get()), 86400);
  X509_set_pubkey(forged.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(forged.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(forged.get(), X509_get_subject_name(forged.get()));
  X509_sign(forged.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  qv::TqvCertificate another(forged.get());
  EXPECT_FALSE(c.Window->Certificates().CheckAccepted("127.0.0.1", peer.Port(), another));
  EXPECT_EQ(Dialogs().Certificates.size(), 1u);
}

// "Always trust": the next start (a new window) passes without a question;
// a new certificate on the same host:port (vsftpd started again makes one)
// is refused with the warning naming both fingerprints, and nothing else.
TEST(ClientTls, AlwaysTrustedCertificatePassesOnTheNextStartAndAChangedOneIsRefused) {
  QTemporaryDir temp;
  qv::TqvAppSettings settings = ShippedSettings();
  settings.TrustedCertificatesFile = temp.filePath("config/portulan/trusted-certificates");
  auto first = std::make_unique<TestPeer>("vsftpd", std::map<std::string, std::string>{{"TLS", "explicit"}});
  QV_REQUIRE_PEER(*first);
  const int port = first->Port();
  X509Ptr trusted = ReadPem(first->Value("CERT"));
  ASSERT_NE(trusted, nullptr);
  const QString trustedPrint = Sha256Grouped(trusted.get());
  {
    Client c(settings);
    Dialogs().AcceptCertificate = true;
    Dialogs().AlwaysTrust = true;
    ASSERT_TRUE(c.ConnectAndList(c.SavePeerSite(*first, qv::TqvSiteProtocol::spExplicitFtps)));
    ASSERT_EQ(Dialogs().Certificates.size(), 1u);
  }
  const std::string line = "127.0.0.1:" + std::to_string(port) + " " + trustedPrint.toStdString() + "\n";
  EXPECT_EQ(ReadFile(settings.TrustedCertificatesFile.toStdString()), line);
  {
    Client c(settings);
    Dialogs().AcceptCertificate = false;
    ASSERT_TRUE(c.ConnectAndList(c.SavePeerSite(*first, qv::TqvSiteProtocol::spExplicitFtps)));
    EXPECT_TRUE(Dialogs().Certificates.empty());
    EXPECT_NE(c.Remote("small.txt"), nullptr);
  }
  first.reset();
  TestPeer second("vsftpd", {{"TLS", "explicit"}}, {std::to_string(port)});
  QV_REQUIRE_PEER(second);
  ASSERT_EQ(second.Port(), port);
  X509Ptr presented = ReadPem(second.Value("CERT"));
  ASSERT_NE(presented, nullptr);
  ASSERT_NE(Sha256Grouped(presented.get()), trustedPrint);
  {
    Client c(settings);
    Dialogs().AcceptCertificate = true;  // would accept, but is not asked
    c.Window->ConnectSite(c.SavePeerSite(second, qv::TqvSiteProtocol::spExplicitFtps));
    ASSERT_TRUE(Eventually([&] { return Dialogs().CertificateChanges.size() == 1u; }));
    ASSERT_TRUE(c.WaitIdle());
    EXPECT_TRUE(Dialogs().Certificates.empty());
    const qv::TqvCertificateChange& change = Dialogs().CertificateChanges[0];
    EXPECT_EQ(change.Server, QString("127.0.0.1:%1").arg(port));
    EXPECT_EQ(change.Remembered, trustedPrint);
    EXPECT_EQ(change.Presented, Sha256Grouped(presented.get()));
    EXPECT_EQ(change.StoreFile, settings.TrustedCertificatesFile);
    EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
    EXPECT_FALSE(c.Window->Session().Connected());
    EXPECT_EQ(c.Window->RemoteModel().Count(), 0);
  }
  EXPECT_EQ(ReadFile(settings.TrustedCertificatesFile.toStdString()), line);
}

// ---------------------------------------------------------------------------
// Stopping

// A login that waits for a server that does not answer: Disconnect is
// enabled and ends it at once, without an error; closing the window too.
TEST(ClientScripted, LoginThatHangsEndsAtOnceOnDisconnectOrClose) {
  const struct {
    const char* Name;
    std::vector<FtpAction> Greeting;
    FtpScript Script;
  } hangs[] = {
      {"no greeting", {}, {}},
      {"no answer to USER", {Say("220 scripted server\r\n")}, {{"USER bob", {}}}},
  };
  for (const auto& hang : hangs)
    for (bool close : {false, true}) {
      SCOPED_TRACE(std::string(hang.Name) + (close ? ", closing the window" : ", Disconnect"));
      FtpScriptServer server(hang.Script, hang.Greeting);
      Client c;
      QSignalSpy closed(c.Window.get(), &qv::TqvClientWindow::Closed);
      c.Window->ConnectSite(ScriptedSite(server), qv::TqvSiteSecrets{"pw", {}, {}, {}});
      ASSERT_TRUE(
          Eventually([&] { return server.Connected() && (hang.Script.empty() || !server.Lines().empty()); }));
      EXPECT_TRUE(c.Get<QPushButton>("btnDisconnect")->isEnabled());
      EXPECT_TRUE(c.Action("actDisconnect")->isEnabled());
      EXPECT_FALSE(c.Get<QPushButton>("btnConnect")->isEnabled());
      QElapsedTimer took;
      took.start();
      if (close)
        c.Window->close();
      else
        c.Get<QPushButton>("btnDisconnect")->click();
      ASSERT_TRUE(c.WaitIdle());
      // The time-out is 15 s: the login did not sit it out.
      EXPECT_LT(took.elapsed(), 5000);
      EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
      EXPECT_FALSE(c.Window->Session().Connected());
      EXPECT_EQ(closed.count(), close ? 1 : 0);
      if (close) {
        c.Window.reset();
        EXPECT_LT(took.elapsed(), 5000);
        continue;
      }
      EXPECT_TRUE(c.Get<QPushButton>("btnConnect")->isEnabled());
      EXPECT_FALSE(c.Get<QPushButton>("btnDisconnect")->isEnabled());
      EXPECT_EQ(c.Get<QLabel>("lblState")->text(), "Not connected");
      EXPECT_TRUE(c.Window->Log().toPlainText().contains("Login stopped"));
    }
}

// Disconnect or closing the window while a download runs: the transfer
// ends at once as cancelled, says where it stopped and keeps its part; no
// error, nothing left busy.
TEST(ClientPeer, DisconnectOrCloseDuringATransferEndsItCleanly) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closing the window" : "Disconnect");
    QTemporaryDir local;
    Client c;
    // 10 MiB at 4 Mbit/s: about 20 s, the stop comes long before.
    c.Window->SetTransferSetup([](qv::TqvFtp& AFtp, int) { AFtp.SetBitsPerSec(4000000); });
    TqvSite site = c.SavePeerSite(peer);
    site.LocalDir = local.path();
    ASSERT_TRUE(c.ConnectAndList(site));
    ASSERT_TRUE(c.Window->SelectRemote("big.bin"));
    c.Action("actDownload")->trigger();
    QAbstractItemModel* queue = c.Window->Transfers().Queue().Model();
    ASSERT_TRUE(Eventually([&] {
      return queue->rowCount() == 1 && queue->index(0, qv::qcProgress).data(Qt::UserRole).toLongLong() > 0;
    }));
    QSignalSpy closed(c.Window.get(), &qv::TqvClientWindow::Closed);
    QElapsedTimer took;
    took.start();
    if (close) {
      Dialogs().ConfirmAnswer = true;  // "Transfers are still running. Stop them and quit?"
      c.Window->close();
      EXPECT_EQ(Dialogs().Confirmations.size(), 1u);
      EXPECT_EQ(closed.count(), 1);
    } else {
      c.Get<QPushButton>("btnDisconnect")->click();
    }
    ASSERT_TRUE(Eventually([&] { return !c.Window->Transfers().Busy() && !c.Window->Session().Busy(); }));
    EXPECT_LT(took.elapsed(), 5000);
    EXPECT_TRUE(c.QueueStates().value(0).startsWith("Cancelled at")) << c.QueueStates().value(0).toStdString();
    EXPECT_FALSE(c.Window->Session().Connected());
    EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
    // The part stays for a resume; it is not the whole file.
    const auto part = fs::file_size(local.filePath("big.bin").toStdString());
    EXPECT_GT(part, 0u);
    EXPECT_LT(part, fs::file_size(peer.Value("SERVED") + "/big.bin"));
    if (close) {
      c.Window.reset();
      EXPECT_LT(took.elapsed(), 5000);
    }
  }
}

std::uint64_t CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

// Connected and idle, the window and its session thread sleep.
TEST(ClientPeer, IdleConnectedSessionCostsNoCpu) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  Client c;
  ASSERT_TRUE(c.ConnectAndList(c.SavePeerSite(peer)));
  QTest::qWait(300);  // the panes settle (icons, column widths)
  const std::uint64_t cpu = CpuMs();
  QElapsedTimer t;
  t.start();
  // Measured over a while, as a user leaves a window open; Qt's own loop
  // (QTest::qWait wakes every 10 ms by itself).
  QEventLoop idle;
  QTimer::singleShot(3000, &idle, &QEventLoop::quit);
  idle.exec();
  const double share = static_cast<double>(CpuMs() - cpu) / static_cast<double>(t.elapsed());
  // A busy loop takes a whole core; the figure itself is bench_app_queue's
  // (idle), not a bound a loaded test machine could miss.
  EXPECT_LT(share, 0.05) << (CpuMs() - cpu) << " ms of CPU in " << t.elapsed() << " ms";
  EXPECT_TRUE(c.Window->Session().Connected());
}

// ---------------------------------------------------------------------------
// A connection the server closed, listings with lines that cannot be read

// One loopback port for servers met in turn, as a site that is reconnected
// meets its server again: the Nth client connection is relayed to the Nth
// port (none left: closed at once).
class Switchboard {
public:
  explicit Switchboard(std::vector<int> APorts) : FPorts(std::move(APorts)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(FListen, 4) != 0)
      ADD_FAILURE() << "the switchboard cannot listen";
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThreads.emplace_back([this] { Accept(); });
  }
  ~Switchboard() {
    FStop = true;
    for (std::thread& t : FThreads) t.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }
  // Connections whose server side has closed.
  int ServerClosed() const { return FServerClosed; }

private:
  void Accept() {
    for (std::size_t n = 0; !FStop;) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = n < FPorts.size() ? ConnectTo(FPorts[n]) : -1;
      ++n;
      if (server < 0) {
        ::close(client);
        continue;
      }
      FThreads.emplace_back([this, client, server] { Relay(client, server); });
    }
  }
  static int ConnectTo(int APort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(APort));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
  }
  // Until either side closes; then both go.
  void Relay(int AClient, int AServer) {
    char buf[16384];
    for (bool open = true; open && !FStop;) {
      pollfd p[2] = {{AClient, POLLIN, 0}, {AServer, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (r <= 0) {
          if (i == 1) ++FServerClosed;
          open = false;
        } else {
          ::send(p[1 - i].fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL);
        }
      }
    }
    ::close(AClient);
    ::close(AServer);
  }

  std::vector<int> FPorts;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FServerClosed{0};
  std::vector<std::thread> FThreads;
};

// The listing of "/" after a login that went back to it.
FtpScript ScriptedRelist() {
  return FtpScript{{"CWD /", {Say("250 OK\r\n")}}, {"PWD", {Say("257 \"/\" is current\r\n")}}} + TransferSteps() +
         FtpScript{{"PASV", {Pasv()}},
                   {"LIST", {Say("150 Here\r\n"), SendData(ScriptedRoot), CloseData(), Say("226 Done\r\n")}}};
}
// The login of a reconnect: no PWD, SITE HELP or listing of its own, back
// in the folder it was in.
FtpScript ScriptedRelogin() { return LoginSteps() + FtpScript{{"CWD /", {Say("250 OK\r\n")}}}; }

QString StatusText(const Client& AClient) { return AClient.Window->statusBar()->currentMessage(); }

// The server ends the idle session (a 421 or just the close, while idle or
// at the next command): the window logs in again, goes back to its folder
// and does what the user asked; what may have changed the server before
// the connection went is not done twice.
TEST(ClientScripted, ConnectionClosedByTheServerIsOpenedAgainForTheNextCommand) {
  const char* const StatusSaid = "Reconnected: the server had closed the";
  const struct {
    const char* Name;
    std::vector<FtpAction> AfterListing;  // the first server, idle after the first listing
    FtpScript First;  // then what it does with the next command
    bool MakeFolder;  // the user's command: F7 "new", else F5
    FtpScript Second;  // after the second login
    const char* Error;  // in the error reported, nullptr: none
  } cases[] = {
      {"421 to the next command", {}, {{"CWD /", {HangUp("421 Timeout.\r\n")}}}, false, ScriptedRelist(), nullptr},
      {"421 while idle", {Pause(50), HangUp("421 Timeout.\r\n")}, {}, false, ScriptedRelist(), nullptr},
      {"closed while idle", {Pause(50), HangUp()}, {}, false, ScriptedRelist(), nullptr},
      {"closed while idle, then a new folder", {Pause(50), HangUp()}, {}, true,
       FtpScript{{"MKD /new", {Say("257 \"/new\" created\r\n")}}} + ScriptedRelist(), nullptr},
      // Refused with 421: nothing was made, so it is made after the login.
      {"421 to MKD", {}, {{"MKD /new", {HangUp("421 Timeout.\r\n")}}}, true,
       FtpScript{{"MKD /new", {Say("257 \"/new\" created\r\n")}}} + ScriptedRelist(), nullptr},
      // No reply: it may have been made; the folder is shown, MKD not sent again.
      {"no reply to MKD", {}, {{"MKD /new", {HangUp()}}}, true, ScriptedRelist(), "not repeated"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    FtpScript first = ScriptedLogin({Say("214 CHMOD\r\n")});
    first.back().Actions.insert(first.back().Actions.end(), k.AfterListing.begin(), k.AfterListing.end());
    FtpScriptServer server1(first + k.First);
    FtpScriptServer server2(ScriptedRelogin() + k.Second);
    server1.AllowNoop();
    server2.AllowNoop();
    Switchboard board({server1.Port(), server2.Port()});
    TqvSite site = ScriptedSite(server1);
    site.Port = board.Port();
    Client c;
    QSignalSpy listed(c.Window.get(), &qv::TqvClientWindow::RemoteListed);
    c.Window->ConnectSite(site, qv::TqvSiteSecrets{"pw", {}, {}, {}});
    ASSERT_TRUE(c.WaitListed(listed));
    if (!k.AfterListing.empty()) {
      ASSERT_TRUE(Eventually([&] { return board.ServerClosed() == 1; }));
    }
    listed.clear();
    c.Window->ActivatePane(true);
    if (k.MakeFolder) {
      Dialogs().TextAnswers = {"new"};
      c.Action("actNewFolder")->trigger();
    } else {
      c.Action("actRefresh")->trigger();
    }
    ASSERT_TRUE(Eventually([&] { return listed.count() > 0 || (!k.Error && !Dialogs().Errors.empty()); }));
    ASSERT_TRUE(c.WaitIdle());
    if (k.Error) {
      ASSERT_EQ(Dialogs().Errors.size(), 1u);
      EXPECT_TRUE(Dialogs().Errors[0].contains(k.Error)) << Dialogs().Errors[0].toStdString();
      EXPECT_TRUE(Dialogs().Errors[0].contains("/new"));
      EXPECT_TRUE(Dialogs().Errors[0].contains("127.0.0.1"));
      Dialogs().Errors.clear();
    }
    ExpectScriptDone(server1);
    ExpectScriptDone(server2);
    EXPECT_TRUE(c.Window->Session().Connected());
    EXPECT_EQ(c.RemoteNames(), QStringList{"a.txt"});
    EXPECT_EQ(c.Window->RemoteFolder(), "/");
    EXPECT_TRUE(c.Window->Log().toPlainText().contains(StatusSaid)) << c.Window->Log().toPlainText().toStdString();
    EXPECT_TRUE(StatusText(c).contains(StatusSaid)) << StatusText(c).toStdString();
    // The password of the connect was used again and is not shown.
    EXPECT_FALSE(c.Window->Log().toPlainText().contains("PASS pw"));
    EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  }
}

// The server is gone for good: the reconnect fails as a connect does, named
// after the host, and the window shows itself disconnected.
TEST(ClientScripted, FailedReconnectIsReportedAsAConnectFailure) {
  FtpScriptServer server(ScriptedLogin({Say("214 CHMOD\r\n")}) + FtpScript{{"CWD /", {HangUp("421 Timeout.\r\n")}}});
  server.AllowNoop();
  Switchboard board({server.Port()});
  TqvSite site = ScriptedSite(server);
  site.Port = board.Port();
  Client c;
  QSignalSpy listed(c.Window.get(), &qv::TqvClientWindow::RemoteListed);
  c.Window->ConnectSite(site, qv::TqvSiteSecrets{"pw", {}, {}, {}});
  ASSERT_TRUE(c.WaitListed(listed));
  c.Window->ActivatePane(true);
  c.Action("actRefresh")->trigger();
  ASSERT_TRUE(Eventually([&] { return !Dialogs().Errors.empty(); }));
  ASSERT_TRUE(c.WaitIdle());
  ExpectScriptDone(server);
  const QString error = Dialogs().Errors[0];
  EXPECT_TRUE(error.startsWith(QString("Could not reconnect to 127.0.0.1 port %1").arg(board.Port())))
      << error.toStdString();
  EXPECT_EQ(Dialogs().Errors.size(), 1u);
  EXPECT_FALSE(c.Window->Session().Connected());
  EXPECT_TRUE(c.RemoteNames().isEmpty());
  EXPECT_EQ(c.Get<QLabel>("lblState")->text(), "Not connected");
  Dialogs().Errors.clear();
}

// vsftpd's own idle time-out: "421 Timeout." and the close, while the
// window sits there; the next folder opened is listed all the same.
TEST(ClientPeer, VsftpdIdleTimeOutIsReconnectedOnTheNextCommand) {
  TestPeer peer("vsftpd", {{"IDLE_TIMEOUT", "1"}});
  QV_REQUIRE_PEER(peer);
  Client c;
  ASSERT_TRUE(c.ConnectAndList(c.SavePeerSite(peer)));
  const QString home = c.Window->RemoteFolder();
  // vsftpd logs its goodbye: the session is over before the next command.
  const std::string logFile = peer.Value("STATE") + "/vsftpd.log";
  ASSERT_TRUE(Eventually([&] { return ReadFile(logFile).find("421 Timeout.") != std::string::npos; }))
      << ReadFile(logFile);
  ASSERT_TRUE(c.AndListed([&] { c.Window->OpenRemoteFolder(Child(home, "subdir")); }));
  EXPECT_EQ(c.Window->RemoteFolder(), Child(home, "subdir"));
  EXPECT_TRUE(c.RemoteNames().contains("nested.txt")) << c.RemoteNames().join(',').toStdString();
  EXPECT_TRUE(c.Window->Log().toPlainText().contains("Reconnected"));
  EXPECT_TRUE(StatusText(c).contains("Reconnected")) << StatusText(c).toStdString();
  EXPECT_TRUE(c.Window->Session().Connected());
}

// Lines no name can be read from (a NUL byte) are counted in the status
// bar and named in the protocol log, the first five of them.
TEST(ClientScripted, UnreadableListingLinesAreCountedAndLogged) {
  const std::string bad = std::string("-rw-r--r--   1 owner    group           5 Jan  5 12:30 b") + '\0' + "d.txt\r\n";
  const struct {
    int Unreadable;
    const char* Status;
    const char* More;  // the log's last word on them, nullptr: all shown
  } cases[] = {
      {1, "1 line of the listing could not be read", nullptr},
      {7, "7 lines of the listing could not be read", "… and 2 more"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Unreadable);
    std::string listing = ScriptedRoot;
    for (int i = 0; i < k.Unreadable; ++i) listing += bad;
    listing += "-rw-r--r--   1 owner    group           3 Jan  5 12:30 z.txt\r\n";
    FtpScriptServer server(
        LoginSteps() +
        FtpScript{{"PWD", {Say("257 \"/\" is current\r\n")}}, {"SITE HELP", {Say("214 CHMOD\r\n")}},
                  {"CWD /", {Say("250 OK\r\n")}}, {"PWD", {Say("257 \"/\" is current\r\n")}}} +
        TransferSteps() +
        FtpScript{{"PASV", {Pasv()}},
                  {"LIST", {Say("150 Here\r\n"), SendData(listing), CloseData(), Say("226 Done\r\n")}}});
    server.AllowNoop();
    Client c;
    QSignalSpy listed(c.Window.get(), &qv::TqvClientWindow::RemoteListed);
    c.Window->ConnectSite(ScriptedSite(server), qv::TqvSiteSecrets{"pw", {}, {}, {}});
    ASSERT_TRUE(c.WaitListed(listed));
    ExpectScriptDone(server);
    EXPECT_EQ(c.RemoteNames(), (QStringList{"a.txt", "z.txt"}));
    EXPECT_TRUE(StatusText(c).contains(k.Status)) << StatusText(c).toStdString();
    EXPECT_TRUE(StatusText(c).startsWith("/: 2 entries")) << StatusText(c).toStdString();
    const QString log = c.Window->Log().toPlainText();
    EXPECT_TRUE(log.contains(QString(k.Status).replace("of the listing", "of the listing of /"))) << log.toStdString();
    EXPECT_EQ(log.count("b\\x00d.txt"), std::min(k.Unreadable, 5)) << log.toStdString();
    if (k.More) {
      EXPECT_TRUE(log.contains(k.More)) << log.toStdString();
    }
    EXPECT_TRUE(Dialogs().Errors.empty());
  }
}

}  // namespace
