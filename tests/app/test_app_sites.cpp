// Saved sites: the file (what it keeps, what it never keeps, its
// permissions), the secret store (the real one where none runs, a fake
// otherwise), a connect from a saved site to real servers, and the site
// manager driven through its controls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <fstream>

#include "appTestSupport.h"
#include "app/qvPasswordStore.h"
#include "app/qvSiteManager.h"
#include "app/qvSites.h"
#include "base/qvStringList.h"
#include "tests/peers/qvTestPeers.h"
#include "tls/qvCertificate.h"

namespace {

using namespace qvtest;
using qv::TqvSecretKind;
using qv::TqvSite;

// Returns the permission bits with setuid, setgid and sticky; the mask drops the file-type bits,
// so a regular file of st_mode 0100600 gives 0600 and can be compared directly. The struct starts
// zeroed, so a path that stat cannot reach is expected to give 0 and fail the comparisons with
// 0600 and 0700.
unsigned Mode(const QString& APath) {
  struct stat st {};
  ::stat(QFile::encodeName(APath).constData(), &st);
  return st.st_mode & 07777;
}

// Every field away from its default.
TqvSite FullSite() {
  // The umlauts here and in User make the round trip through the file depend on correct encoding,
  // not just on ASCII.
  TqvSite s = TqvSite::Create("Büro (office)");
  s.Host = "ftp.example.org";
  // Neither 21 nor 990, so a port filled in from the protocol instead of the stored value would
  // show.
  s.Port = 2990;
  s.Protocol = qv::TqvSiteProtocol::spImplicitFtps;
  s.Login = qv::TqvSiteLogin::slAskPassword;
  s.User = "mäx";
  s.Passive = false;
  s.Encoding = qv::feUseCharSet;
  s.CharSet = "ISO-8859-1";
  s.ProxyType = qv::ptUserSite;
  s.ProxyHost = "proxy.example.org";
  s.ProxyPort = 2121;
  s.ProxyUser = "pu";
  s.FirewallType = qv::ftSocks4a;
  s.FirewallHost = "socks.example.org";
  s.FirewallPort = 1081;
  s.FirewallUser = "fu";
  s.FirewallResolvesNames = false;
  s.LocalDir = "/home/u/Downloads";
  s.RemoteDir = "/pub/incoming";
  return s;
}

// ---------------------------------------------------------------------------
// The file

TEST(AppSiteFile, KeepsEverySettingAndNoSecret) {
  QTemporaryDir temp;
  // Two folder levels that do not exist yet: Save has to create both, and the mode of each is
  // checked below.
  const QString folder = temp.filePath("config/portulan");
  const qv::TqvSiteFile file(folder + "/sites");
  // A missing file is an empty list, not an error. A file that exists but cannot be parsed throws
  // instead, as the next test shows.
  EXPECT_TRUE(file.Load().empty());  // no file yet

  TqvSite plain = TqvSite::Create("plain");
  plain.Host = "127.0.0.1";
  const std::vector<TqvSite> sites = {FullSite(), plain};
  file.Save(sites);
  // A field lost in Save or Load would come back as its default. FullSite avoids the defaults so
  // that such a loss can make this comparison fail, while the plain site covers fields left alone.
  EXPECT_EQ(file.Load(), sites);
  // Secrets are looked up by site Id, so two sites sharing one would share their passwords.
  EXPECT_NE(sites[0].Id, sites[1].Id);
  EXPECT_EQ(Mode(file.FileName()), 0600u);
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(temp.filePath("config")), 0700u);

  // Saved again over a file others could read: private again, one file.
  ::chmod(QFile::encodeName(file.FileName()).constData(), 0644);
  // The list in the file is replaced, not added to: two sites were stored, one is left. The 0644
  // set just before ensures that the mode check below measures this save and not the first one.
  file.Save({plain});
  EXPECT_EQ(file.Load(), std::vector<TqvSite>{plain});
  EXPECT_EQ(Mode(file.FileName()), 0600u);
  // Hidden files are listed too, so a temporary file left behind by the save would be noticed even
  // with a leading dot.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"sites"});

  // No field of the file is for a secret.
  const std::string text = ReadFile(file.FileName().toStdString());
  // The search covers field names as well as values. By now the file holds just the plain site,
  // after the second save.
  for (const char* word : {"password", "Password", "secret", "account"})
    EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
}

// Each table row is written to a file and loaded. A null Check means that Load must throw
// EqvSiteFileError; otherwise Check receives the sites that were loaded.
TEST(AppSiteFile, DefaultPlaceAndDamagedFiles) {
  // The tests' own config folder (XDG_CONFIG_HOME).
  EXPECT_EQ(qv::TqvSiteFile::DefaultFileName(), qEnvironmentVariable("XDG_CONFIG_HOME") + "/portulan/sites");
  EXPECT_EQ(qv::TqvSiteFile().FileName(), qv::TqvSiteFile::DefaultFileName());

  QTemporaryDir temp;
  const struct {
    const char* Name;
    const char* Text;
    std::function<void(const std::vector<TqvSite>&)> Check;
  } files[] = {
      {"not JSON", "{\"sites\": [", nullptr},
      {"values of a later version read as defaults",
       R"({"sites": [{"id": "x1", "name": "n", "host": "h", "port": 99999, "protocol": "sftp",
           "login": "key", "encoding": "utf-16", "proxy": {"type": "socks9"}, "firewall": {"type": "socks6"},
           "colour": "blue"}, 7]})",
       [](const std::vector<TqvSite>& ASites) {
         // The array has two entries, but the 7 is not an object and is passed over. In the
         // remaining one the port 99999 is above 65535 and the protocol, login, encoding, proxy
         // and firewall words are unknown, so each falls back to its default; the extra "colour"
         // is ignored. Id, Name and Host are therefore all that differs from a fresh TqvSite.
         ASSERT_EQ(ASites.size(), 1u);
         TqvSite expected;
         expected.Id = "x1";
         expected.Name = "n";
         expected.Host = "h";
         EXPECT_EQ(ASites[0], expected);
       }},
      {"a site without Id gets one", R"({"sites": [{"name": "a"}, {"name": "b"}]})",
       [](const std::vector<TqvSite>& ASites) {
         // Both Ids are made up while loading, and they must differ, because the Id is part of the
         // key under which a site's passwords are stored.
         ASSERT_EQ(ASites.size(), 2u);
         EXPECT_FALSE(ASites[0].Id.isEmpty());
         EXPECT_NE(ASites[0].Id, ASites[1].Id);
       }},
  };
  int n = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.Name);
    const QString name = temp.filePath(QString("sites-%1").arg(n++));
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before Load opens it.
    std::ofstream(name.toStdString()) << f.Text;
    const qv::TqvSiteFile file(name);
    if (!f.Check) {
      try {
        file.Load();
        ADD_FAILURE() << "loaded";
      } catch (const qv::EqvSiteFileError& e) {
        // The message has to name the file, so that a user with a damaged one knows which to look
        // at.
        EXPECT_TRUE(QString(e.what()).contains(name)) << e.what();
      }
      continue;
    }
    f.Check(file.Load());
  }
}

TEST(AppSiteFile, SiteGoesIntoTheClient) {
  App();
  TqvSite site = FullSite();
  qv::TqvFtp ftp;
  qv::ApplySite(site, ftp);
  // The four secrets go in the order password, account, proxy password, firewall password. Each
  // has a different value, so the checks below would catch two of them being swapped.
  qv::ApplySecrets(site, {"pw", "acct", "ppw", "fpw"}, ftp);
  EXPECT_EQ(ftp.Server(), "ftp.example.org");
  EXPECT_EQ(ftp.Port(), 2990);
  EXPECT_EQ(ftp.UseTLS(), qv::TqvClientTlsMode::ctImplicit);
  EXPECT_FALSE(ftp.PassiveMode());  // the site's word, after TLS
  // The bytes are "mäx" in UTF-8, where ä is C3 A4. The site's CharSet is ISO-8859-1, in which ä
  // would be the single byte E4, so the user name does not follow the character set chosen for
  // file names.
  EXPECT_EQ(ftp.UserName(), "m\xc3\xa4x");
  EXPECT_EQ(ftp.Password(), "pw");
  EXPECT_EQ(ftp.Account(), "acct");
  EXPECT_EQ(ftp.FileNameEncoding(), qv::feUseCharSet);
  EXPECT_EQ(ftp.CharSet(), "ISO-8859-1");
  EXPECT_EQ(ftp.ProxySettings().ProxyType(), qv::ptUserSite);
  EXPECT_EQ(ftp.ProxySettings().Server(), "proxy.example.org");
  EXPECT_EQ(ftp.ProxySettings().Port(), 2121);
  EXPECT_EQ(ftp.ProxySettings().UserName(), "pu");
  EXPECT_EQ(ftp.ProxySettings().Password(), "ppw");
  EXPECT_EQ(ftp.FirewallSettings().FirewallType(), qv::ftSocks4a);
  EXPECT_EQ(ftp.FirewallSettings().Server(), "socks.example.org");
  EXPECT_EQ(ftp.FirewallSettings().Port(), 1081);
  EXPECT_EQ(ftp.FirewallSettings().UserName(), "fu");
  EXPECT_EQ(ftp.FirewallSettings().Password(), "fpw");
  EXPECT_FALSE(ftp.FirewallSettings().NeedResolveIP());

  // Anonymous: the customary name and address whatever is stored.
  site.Login = qv::TqvSiteLogin::slAnonymous;
  // The same client is used again and still holds the earlier name and password. The site still
  // has its User and "pw" is passed in, so both calls must override what they are given for an
  // anonymous login.
  qv::ApplySite(site, ftp);
  qv::ApplySecrets(site, {"pw", {}, {}, {}}, ftp);
  EXPECT_EQ(ftp.UserName(), "anonymous");
  EXPECT_EQ(ftp.Password(), "anonymous@");
}

// ---------------------------------------------------------------------------
// The real secret store where none runs (the tests have no session bus)

TEST(AppPasswordStore, WithoutASecretServiceNothingIsStoredAnywhere) {
  App();
  qv::TqvKeychainPasswords store;
  // The process number makes the text distinctive, so the file search below is unlikely to hit
  // something left by an earlier run.
  const QString secret = "s3cret-" + QString::number(::getpid());
  // An empty optional means that the callback has not run yet. That has to be distinguishable from
  // an empty error text, which stands for success.
  std::optional<QString> written, removed, readError;
  bool read = false;
  std::optional<QString> found;
  store.Write("site-1", TqvSecretKind::skPassword, secret, [&](const QString& AError) { written = AError; });
  // The store may answer later, through the event loop. qWaitFor keeps processing events until the
  // callback has set the value or 60 seconds have passed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return written.has_value(); }, 60000));
  EXPECT_FALSE(written->isEmpty());  // failed, with a reason
  store.Read("site-1", TqvSecretKind::skPassword, [&](const std::optional<QString>& ASecret, const QString& AError) {
    // A separate flag is needed because an empty ASecret is a valid answer, so found alone could
    // not tell "no password" from "no answer yet".
    read = true;
    found = ASecret;
    readError = AError;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return read; }, 60000));
  EXPECT_FALSE(found.has_value());  // "no stored password": ask the user
  // Set in the same callback as read, so it holds a value once the wait above has succeeded.
  EXPECT_FALSE(readError->isEmpty());
  store.Remove("site-1", TqvSecretKind::skPassword, [&](const QString& AError) { removed = AError; });
  // Here it matters that Remove answers at all; whether it reports an error is not checked.
  ASSERT_TRUE(QTest::qWaitFor([&] { return removed.has_value(); }, 60000));

  // Not in the clear in any file of the user's folders either.
  for (const char* variable : {"XDG_CONFIG_HOME", "HOME"}) {
    const QString root = qEnvironmentVariable(variable);
    if (root.isEmpty()) continue;
    // Below HOME the search is limited to .config, while XDG_CONFIG_HOME is searched from its
    // root.
    QDirIterator it(root + (std::string(variable) == "HOME" ? "/.config" : ""), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      QFile f(path);
      // Files of 1 MiB (1 << 20 bytes) or more are passed over, as are those that cannot be
      // opened, which keeps the search short.
      if (f.size() < (1 << 20) && f.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(f.readAll().contains(secret.toUtf8())) << path.toStdString();
      }
    }
  }
  // The key is built from the Id and a word for the kind. Stored passwords are found again by this
  // text, so changing its form would leave existing ones unreachable.
  EXPECT_EQ(qv::TqvPasswordStore::KeyOf("abc", TqvSecretKind::skProxyPassword), "site/abc/proxy-password");
}

// ---------------------------------------------------------------------------
// A connect from a saved site, the password from the (fake) secret store

TEST(AppSiteConnect, SavedSiteLogsInWithTheStoredPassword) {
  App();
  TestPeer plain("vsftpd");
  QV_REQUIRE_PEER(plain);
  TestPeer tls("vsftpd", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(tls);
  TestPeer socks("microsocks");
  QV_REQUIRE_PEER(socks);
  const struct {
    const char* Name;
    // A reference, not a copy: the peers declared above must outlive this table. The plain server
    // serves two rows, once directly and once through the SOCKS proxy.
    const TestPeer& Server;
    qv::TqvSiteProtocol Protocol;
    bool ThroughSocks;
  } cases[] = {{"FTP", plain, qv::TqvSiteProtocol::spFtp, false},
               {"explicit FTPS", tls, qv::TqvSiteProtocol::spExplicitFtps, false},
               {"FTP through SOCKS 5", plain, qv::TqvSiteProtocol::spFtp, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    QTemporaryDir temp;
    FakePasswords passwords;
    TqvSite site = TqvSite::Create(c.Name);
    site.Host = "127.0.0.1";
    site.Port = c.Server.Port();
    site.Protocol = c.Protocol;
    site.User = QString::fromStdString(c.Server.Value("USER"));
    site.RemoteDir = "/subdir";
    if (c.ThroughSocks) {
      site.FirewallType = qv::ftSocks5;
      site.FirewallHost = "127.0.0.1";
      site.FirewallPort = socks.Port();
    }
    qv::TqvSiteFile(temp.filePath("sites")).Save({site});
    // Filled under the Id of the site in memory but read below with the Id from the file, so the
    // login works only if the Id survives saving and loading.
    passwords.Secrets[qv::TqvPasswordStore::KeyOf(site.Id, TqvSecretKind::skPassword)] =
        QString::fromStdString(c.Server.Value("PASS"));

    // As a later start does: the site from the file, its password from the store.
    const std::vector<TqvSite> saved = qv::TqvSiteFile(temp.filePath("sites")).Load();
    ASSERT_EQ(saved.size(), 1u);
    std::optional<QString> password;
    // A missing password becomes "-". The wait then ends at once and the case fails at the login,
    // instead of running into the timeout.
    passwords.Read(saved[0].Id, TqvSecretKind::skPassword,
                   [&](const std::optional<QString>& ASecret, const QString&) { password = ASecret.value_or("-"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return password.has_value(); }, 10000));
    qv::TqvFtp ftp;
    ftp.SetTimeOut(15000);
    qv::ApplySite(saved[0], ftp);
    qv::ApplySecrets(saved[0], {*password, {}, {}, {}}, ftp);
    // vsftpd's certificate is its own: accepted as a user would.
    ftp.OnVerifyServer = [](void*, qv::TqvCertificate*, const std::string&, int, bool& AVerified) { AVerified = true; };
    try {
      ftp.Open();
      ftp.ChangeDir(saved[0].RemoteDir.toStdString());
      qv::TqvStringList names;
      ftp.GetListing(names, "", false);
      // The name is looked for after changing to the saved RemoteDir, so finding it shows that the
      // folder from the file was used.
      EXPECT_NE(names.IndexOf("nested.txt"), -1) << names.Text();
      ftp.Close();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// The site manager

class SiteManager : public ::testing::Test {
protected:
  // File and Passwords are already constructed when the body runs, so Reopen can hand them to the
  // dialog. Tests that store sites first must call Reopen again, because this dialog was opened on
  // an empty list.
  SiteManager() {
    App();
    Reopen();
  }
  void Reopen() {
    // The old dialog goes before the new one is built. Assigning alone would construct the new one
    // first, and for a moment two dialogs would share the file and the store.
    Dialog.reset();
    Dialog = std::make_unique<qv::TqvSiteManagerDialog>(File, Passwords);
    // Stands in for the question to the user: it records the name it was asked about and answers
    // with ConfirmAnswer, so a test can refuse or agree without a box to click.
    Dialog->ConfirmDelete = [this](const QString& AName) {
      Confirmed.push_back(AName);
      return ConfirmAnswer;
    };
    Dialog->show();
    if (!QTest::qWaitForWindowExposed(Dialog.get())) ADD_FAILURE() << "the site manager was not exposed";
  }
  template <class T = QWidget>
  T* Get(const char* AName) const {
    // Matches on type as well as name, so a control of another class counts as missing. The
    // failure names the control, and null is returned.
    T* w = Dialog->findChild<T*>(AName);
    if (!w) ADD_FAILURE() << "no control " << AName;
    return w;
  }
  QLineEdit* Edit(const char* AName) const { return Get<QLineEdit>(AName); }
  void Click(const char* AName) { Get<QPushButton>(AName)->click(); }
  // Types as a user does (textEdited, not setText).
  void Type(const char* AName, const QString& AText) {
    QLineEdit* edit = Edit(AName);
    // With everything selected, Delete empties the field, so the typed text replaces the old
    // content instead of being inserted into it.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, AText);
  }
  QStringList Names() const {
    QStringList names;
    auto* list = Get<QListWidget>("lstSites");
    for (int i = 0; i < list->count(); ++i) names << list->item(i)->text();
    return names;
  }
  // Lets the fake store answer.
  static void Settle() { QTest::qWait(20); }

  // The order of the members matters: File takes its path from Temp, and Dialog comes after File
  // and Passwords, so it is destroyed before them.
  QTemporaryDir Temp;
  qv::TqvSiteFile File{Temp.filePath("portulan/sites")};
  FakePasswords Passwords;
  std::unique_ptr<qv::TqvSiteManagerDialog> Dialog;
  std::vector<QString> Confirmed;
  bool ConfirmAnswer = true;
};

TEST_F(SiteManager, NewSiteIsSavedWithItsPasswordInTheSecretStoreOnly) {
  EXPECT_TRUE(Names().isEmpty());
  EXPECT_FALSE(Get<QTabWidget>("tabSite")->isEnabled());
  Click("btnNewSite");
  EXPECT_EQ(Names(), QStringList{"New site"});
  Type("edtName", "Office");
  EXPECT_EQ(Names(), QStringList{"Office"});  // the list follows the name
  Type("edtHost", "ftp.example.org");
  // The port is never typed in this test, so the 990 found in the file later can come only from
  // this choice.
  Get<QComboBox>("cbProtocol")->setCurrentIndex(2);  // implicit
  EXPECT_EQ(Get<QSpinBox>("spnPort")->value(), 990);  // the default port follows
  Type("edtUser", "bob");
  Type("edtPassword", "pw-1");
  Get<QCheckBox>("chkPassive")->setChecked(false);
  Get<QComboBox>("cbProxyType")->setCurrentIndex(Get<QComboBox>("cbProxyType")->findData(qv::ptHttpConnect));
  Type("edtProxyHost", "proxy.example.org");
  Type("edtProxyPassword", "ppw");
  Get<QComboBox>("cbFirewallType")->setCurrentIndex(3);  // SOCKS 5
  Type("edtFirewallHost", "socks.example.org");
  Type("edtRemoteDir", "/pub");
  Click("btnSave");
  // The store answers through the event loop, so its entries are checked only after it has had
  // time to run.
  Settle();

  const std::vector<TqvSite> saved = File.Load();
  ASSERT_EQ(saved.size(), 1u);
  const TqvSite& s = saved[0];
  EXPECT_EQ(s.Name, "Office");
  EXPECT_EQ(s.Host, "ftp.example.org");
  EXPECT_EQ(s.Port, 990);
  EXPECT_EQ(s.Protocol, qv::TqvSiteProtocol::spImplicitFtps);
  EXPECT_EQ(s.User, "bob");
  EXPECT_FALSE(s.Passive);
  EXPECT_EQ(s.ProxyType, qv::ptHttpConnect);
  EXPECT_EQ(s.ProxyHost, "proxy.example.org");
  EXPECT_EQ(s.FirewallType, qv::ftSocks5);
  EXPECT_EQ(s.FirewallHost, "socks.example.org");
  EXPECT_EQ(s.RemoteDir, "/pub");
  // Comparing the whole map also shows that the secrets left empty, the account and the firewall
  // password, made no entries.
  EXPECT_EQ(Passwords.Secrets, (std::map<QString, QString>{
                                   {qv::TqvPasswordStore::KeyOf(s.Id, TqvSecretKind::skPassword), "pw-1"},
                                   {qv::TqvPasswordStore::KeyOf(s.Id, TqvSecretKind::skProxyPassword), "ppw"}}));
  EXPECT_EQ(ReadFile(File.FileName().toStdString()).find("pw-1"), std::string::npos);

  // Opened again: the fields from the file, the password from the store.
  Reopen();
  Settle();
  EXPECT_EQ(Names(), QStringList{"Office"});
  EXPECT_EQ(Edit("edtHost")->text(), "ftp.example.org");
  EXPECT_EQ(Edit("edtPassword")->text(), "pw-1");
  EXPECT_EQ(Edit("edtProxyPassword")->text(), "ppw");
  EXPECT_FALSE(Get<QCheckBox>("chkPassive")->isChecked());
  EXPECT_EQ(Get<QComboBox>("cbFirewallType")->currentIndex(), 3);
}

TEST_F(SiteManager, EditDeleteAndConnect) {
  TqvSite a = TqvSite::Create("alpha"), b = TqvSite::Create("beta");
  a.Host = "a.example.org";
  b.Host = "b.example.org";
  File.Save({a, b});
  // Only beta gets a password, so the empty store at the end of the test proves that deleting beta
  // removed it.
  Passwords.Secrets[qv::TqvPasswordStore::KeyOf(b.Id, TqvSecretKind::skPassword)] = "b-pw";
  Reopen();
  Settle();
  EXPECT_EQ(Names(), (QStringList{"alpha", "beta"}));
  EXPECT_EQ(Edit("edtHost")->text(), "a.example.org");

  // Edited fields survive switching to another site and back.
  Type("edtHost", "a2.example.org");
  // Nothing has been saved yet: the changed host must be kept by the dialog itself while another
  // site is shown.
  Get<QListWidget>("lstSites")->setCurrentRow(1);
  Settle();
  EXPECT_EQ(Edit("edtHost")->text(), "b.example.org");
  EXPECT_EQ(Edit("edtPassword")->text(), "b-pw");
  Get<QListWidget>("lstSites")->setCurrentRow(0);
  EXPECT_EQ(Edit("edtHost")->text(), "a2.example.org");

  // Connect saves, then says which site with the secrets as typed.
  QSignalSpy connects(Dialog.get(), &qv::TqvSiteManagerDialog::ConnectRequested);
  Get<QListWidget>("lstSites")->setCurrentRow(1);
  Click("btnConnect");
  ASSERT_EQ(connects.count(), 1);
  // Beta is the site being connected, yet alpha's pending edit is in the file: Connect saves the
  // whole list and not just the selected site.
  EXPECT_EQ(File.Load()[0].Host, "a2.example.org");
  std::optional<TqvSite> connected;
  std::optional<qv::TqvSiteSecrets> secrets;
  // The spy above counts the signals; this handler keeps their arguments. The second click also
  // shows that the dialog can still be used after a connect.
  QObject::connect(Dialog.get(), &qv::TqvSiteManagerDialog::ConnectRequested,
                   [&](const TqvSite& ASite, const qv::TqvSiteSecrets& ASecrets) {
                     connected = ASite;
                     secrets = ASecrets;
                   });
  Click("btnConnect");
  ASSERT_TRUE(connected && secrets);
  EXPECT_EQ(connected->Id, b.Id);
  EXPECT_EQ(secrets->Password, "b-pw");

  // Delete asks; refused, nothing happens; confirmed, the site and its
  // secrets are gone at once.
  ConfirmAnswer = false;
  Click("btnDeleteSite");
  EXPECT_EQ(Confirmed, std::vector<QString>{"beta"});
  EXPECT_EQ(Names(), (QStringList{"alpha", "beta"}));
  ConfirmAnswer = true;
  Click("btnDeleteSite");
  Settle();
  EXPECT_EQ(Names(), QStringList{"alpha"});
  // Save was not clicked after the deletion, so the file must have been rewritten by the deletion
  // itself.
  ASSERT_EQ(File.Load().size(), 1u);
  EXPECT_EQ(File.Load()[0].Id, a.Id);
  EXPECT_TRUE(Passwords.Secrets.empty());
  // The selection moves on to the remaining site and shows its edited host.
  EXPECT_EQ(Edit("edtHost")->text(), "a2.example.org");
}

// No secret store: nothing saved, the user told so, the password typed
// still goes with Connect (asked each time), and never into the file.
TEST_F(SiteManager, WithoutASecretStorePasswordsAreOnlyForThisConnect) {
  // Set before Reopen, so the new dialog meets the failing store when it first asks for the
  // passwords.
  Passwords.Available = false;
  TqvSite a = TqvSite::Create("alpha");
  File.Save({a});
  Reopen();
  Settle();
  auto* status = Get<QLabel>("lblStatus");
  EXPECT_TRUE(status->isVisible());
  EXPECT_TRUE(status->text().contains("asked for at each connect")) << status->text().toStdString();
  EXPECT_EQ(Edit("edtPassword")->placeholderText(), "asked for at each connect");
  Type("edtPassword", "typed-pw");
  std::optional<qv::TqvSiteSecrets> secrets;
  QObject::connect(Dialog.get(), &qv::TqvSiteManagerDialog::ConnectRequested,
                   [&](const TqvSite&, const qv::TqvSiteSecrets& ASecrets) { secrets = ASecrets; });
  Click("btnConnect");
  Settle();
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->Password, "typed-pw");
  EXPECT_TRUE(Passwords.Secrets.empty());
  EXPECT_EQ(ReadFile(File.FileName().toStdString()).find("typed-pw"), std::string::npos);
}

// A picture for the eye (QV_SCREENSHOT_DIR): the manager with a site.
TEST_F(SiteManager, Screenshot) {
  TqvSite site = FullSite();
  site.Login = qv::TqvSiteLogin::slNormal;
  site.Protocol = qv::TqvSiteProtocol::spExplicitFtps;
  site.Port = 21;
  TqvSite other = TqvSite::Create("Demo server");
  other.Host = "127.0.0.1";
  File.Save({site, other});
  Passwords.Secrets[qv::TqvPasswordStore::KeyOf(site.Id, TqvSecretKind::skPassword)] = "secret";
  Reopen();
  Settle();
  // expandedTo takes the larger value in each direction: a hint of 700 by 500 would give 720 by
  // 500.
  Dialog->resize(Dialog->sizeHint().expandedTo(QSize(720, 420)));
  QTest::qWait(50);
  const QImage picture = Dialog->grab().toImage();
  EXPECT_GE(picture.width(), 720);
  // Nothing cut: every field of the page fits the dialog.
  for (const char* name : {"edtName", "edtHost", "spnPort", "edtPassword", "edtAccount"}) {
    QWidget* w = Get(name);
    // A control's own geometry is relative to its parent, here often a tab page. mapTo converts
    // its corner to the dialog's coordinates, so the rectangle can be compared with the dialog's.
    const QRect inDialog(w->mapTo(Dialog.get(), QPoint(0, 0)), w->size());
    EXPECT_TRUE(Dialog->rect().contains(inDialog)) << name;
  }
  const QString dir = qEnvironmentVariable("QV_SCREENSHOT_DIR");
  // Without the variable the test still checks the sizes above; just the pictures are left out.
  if (!dir.isEmpty()) {
    EXPECT_TRUE(picture.save(dir + "/site-manager.png"));
    for (int tab : {1, 2, 3}) {
      Get<QTabWidget>("tabSite")->setCurrentIndex(tab);
      QTest::qWait(20);
      EXPECT_TRUE(Dialog->grab().save(dir + QString("/site-manager-%1.png").arg(tab)));
    }
  }
}

}  // namespace
