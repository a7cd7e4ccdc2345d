// The window driven through its controls: against real FTP servers for real
// behaviour, a scripted server where the exact commands matter.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "appTestSupport.h"
#include "base/qvMessageQueue.h"
#include "ftp/qvFtp.h"
#include "tests/ftp/ftpScriptServer.h"
#include "tests/peers/qvTestPeers.h"

namespace {

using namespace qvtest;
namespace fs = std::filesystem;

// Registered before main runs the tests.
[[maybe_unused]] const AppEnvironment& TheApp = AppEnvironment::Instance();

// A whole line has to match, so "CWD /pub" is not found in "CWD //pub". The lines are held in one
// local so that both iterators passed to std::find belong to the same container.
bool HasLine(FtpScriptServer& AServer, const std::string& ALine) {
  const auto lines = AServer.Lines();
  return std::find(lines.begin(), lines.end(), ALine) != lines.end();
}

// rfind with position 0 can match only at the start of the line, so "RETR" is found in "RETR
// a.txt" but not in a line that merely contains it further on.
bool AnyLineStartsWith(FtpScriptServer& AServer, const std::string& APrefix) {
  for (const std::string& l : AServer.Lines())
    if (l.rfind(APrefix, 0) == 0) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The window before any login

TEST(AppWindowStart, FieldsCaptionsAndStateAreTheDescribedOnes) {
  Window w;
  const qv::TqvAppSettings shipped = ShippedSettings();
  EXPECT_EQ(shipped.UserName, "QuorvelTester");
  // The password is checked by its shape, twelve lower-case letters, and a failure prints only its
  // length, which keeps the password itself out of the test log.
  EXPECT_TRUE(QRegularExpression("^[a-z]{12}$").match(shipped.Password).hasMatch()) << shipped.Password.size();
  EXPECT_FALSE(shipped.SupportAddress.isEmpty());

  const struct {
    const char* Name;
    // Text is a QString here, unlike in the tables below, because the expected password is read
    // from the shipped settings at run time.
    QString Text;
  } edits[] = {{"edtServer", "localhost"},      {"edtPort", "21"},           {"edtUser", "QuorvelTester"},
               {"edtPassword", shipped.Password}, {"edtStartDir", ""},       {"edtProxyServer", "proxy"},
               {"edtProxyPort", "8080"},          {"edtProxyUser", ""},      {"edtProxyPassword", ""}};
  for (const auto& e : edits) EXPECT_EQ(w.Edit(e.Name)->text(), e.Text) << e.Name;
  EXPECT_EQ(w.Edit("edtPassword")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.Edit("edtProxyPassword")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.Edit("edtServer")->echoMode(), QLineEdit::Normal);

  const struct {
    const char* Name;
    const char* Caption;
  } labels[] = {{"Label1", "IP/Host"},     {"Label6", "Port"},           {"Label2", "User"},
                {"Label4", "Password"},    {"Label5", "Start Dir"},      {"Label3", "Proxy Server"},
                {"Label9", "Proxy Port"},  {"Label10", "Proxy User"},    {"Label8", "Proxy Password"},
                {"Label11", "Proxy Type"}, {"Label7", "Remote Host"}};
  for (const auto& l : labels) EXPECT_EQ(w.Get<QLabel>(l.Name)->text(), l.Caption) << l.Name;

  // Without a session only Login and Logout can be pressed. The five buttons that act on a session
  // or a transfer start disabled, and the logout test expects them to return to that state.
  const struct {
    const char* Name;
    const char* Caption;
    bool Enabled;
  } buttons[] = {{"btnLogin", "Login", true},          {"btnLogout", "Logout", true},
                 {"btnOpenDir", "Open Dir", false},    {"btnGoUp", "Go Up", false},
                 {"btnDownload", "Download...", false}, {"btnUpload", "Upload...", false},
                 {"btnAbort", "Abort", false}};
  for (const auto& b : buttons) {
    EXPECT_EQ(w.Button(b.Name)->text(), b.Caption) << b.Name;
    EXPECT_EQ(w.Button(b.Name)->isEnabled(), b.Enabled) << b.Name;
  }

  EXPECT_EQ(w.Get<QCheckBox>("cbPassiveMode")->text(), "Passive Mode");
  EXPECT_TRUE(w.Get<QCheckBox>("cbPassiveMode")->isChecked());
  EXPECT_EQ(w.Get<QCheckBox>("cbAsciiMode")->text(), "ASCII Mode");
  EXPECT_FALSE(w.Get<QCheckBox>("cbAsciiMode")->isChecked());

  auto* types = w.Get<QComboBox>("cbProxyType");
  QStringList items;
  for (int i = 0; i < types->count(); ++i) items << types->itemText(i);
  // The order counts as much as the captions. Other tests select entries by passing a qv::pt
  // constant to setCurrentIndex, so a caption that moved would select a different proxy type.
  EXPECT_EQ(items, QStringList({"None", "UserSite", "Site", "Open", "UserPass", "Transparent",
                                "Custom (OnCustomFtpProxy event handler required)", "Account", "HTTP Connect"}));
  EXPECT_EQ(types->currentText(), "HTTP Connect");
  EXPECT_FALSE(types->isEditable());

  EXPECT_EQ(w.Form->windowTitle(), "Portulan Sample");
  EXPECT_EQ(w.List()->count(), 0);
  EXPECT_EQ(w.Progress()->value(), 0);
  // The layout is fixed in pixels. The list ends at y = 209 + 130 = 339, seven pixels above the
  // progress bar at 346, and the bar is as wide as the window.
  EXPECT_EQ(w.Form->size(), QSize(623, 441));
  EXPECT_EQ(w.Progress()->geometry(), QRect(0, 346, 623, 17));
  EXPECT_EQ(w.List()->geometry(), QRect(7, 209, 522, 130));
}

TEST(AppWindowStart, BannerPicturesOpenTheSupportPage) {
  Window w;
  const struct {
    const char* Name;
    // A Width of 0 means that the picture's own width is not checked. The middle one fills the gap
    // between the other two, 623 - 406 - 209 = 8 pixels, and its label is measured after the loop.
    int Width;
  } pictures[] = {{"imLogoLeft", 406}, {"imLogoMiggle", 0}, {"imLogoRight", 209}};
  for (const auto& p : pictures) {
    auto* picture = w.Get<QLabel>(p.Name);
    ASSERT_FALSE(picture->pixmap().isNull()) << p.Name;
    EXPECT_EQ(picture->height(), 78) << p.Name;
    if (p.Width) {
      EXPECT_EQ(picture->pixmap().size(), QSize(p.Width, 78)) << p.Name;
    }
    EXPECT_EQ(picture->cursor().shape(), Qt::PointingHandCursor) << p.Name;
    QTest::mouseClick(picture, Qt::LeftButton);
  }
  EXPECT_EQ(w.Get<QLabel>("imLogoMiggle")->width(), 623 - 406 - 209);
  // There is one click per picture, so the address must have been recorded exactly three times. A
  // picture that opens the page twice or not at all changes the length of the list.
  EXPECT_EQ(Dialogs().Urls, std::vector<QString>(3, ShippedSettings().SupportAddress));
}

TEST(AppWindowStart, CommandLinePresetsTheFields) {
  qv::TqvAppOptions options;
  QString error;
  // The first element stands for the program name. The values differ from what a new window shows
  // (port 2121 instead of 21, passive off instead of on, ASCII on instead of off), so a field that
  // the preset misses keeps its old value and fails below.
  ASSERT_TRUE(qv::ParseAppOptions({"portulan", "--server", "127.0.0.1", "--port", "2121", "--user", "bob",
                                   "--password", "pw", "--start-dir", "/pub", "--passive", "no", "--ascii", "yes",
                                   "--proxy-server", "px", "--proxy-port", "3128", "--proxy-user", "pu",
                                   "--proxy-password", "pp", "--proxy-type", "custom"},
                                  options, error))
      << error.toStdString();
  Window w;
  w.Form->ApplyPreset(options.Preset);
  const struct {
    const char* Name;
    const char* Text;
  } edits[] = {{"edtServer", "127.0.0.1"}, {"edtPort", "2121"},      {"edtUser", "bob"},
               {"edtPassword", "pw"},      {"edtStartDir", "/pub"},  {"edtProxyServer", "px"},
               {"edtProxyPort", "3128"},   {"edtProxyUser", "pu"},   {"edtProxyPassword", "pp"}};
  for (const auto& e : edits) EXPECT_EQ(w.Edit(e.Name)->text(), e.Text) << e.Name;
  EXPECT_FALSE(w.Get<QCheckBox>("cbPassiveMode")->isChecked());
  EXPECT_TRUE(w.Get<QCheckBox>("cbAsciiMode")->isChecked());
  EXPECT_EQ(w.Get<QComboBox>("cbProxyType")->currentIndex(), qv::ptCustomProxy);

  // Names are matched without regard to case or spaces, and a number is taken as a position in the
  // list. With nine entries the positions run from 0 to 8, so "7" is the account type while "9"
  // gives -1, the same answer as for an unknown name.
  const struct {
    QString Text;
    int Type;
  } types[] = {{"HTTP Connect", qv::ptHttpConnect}, {"httpconnect", qv::ptHttpConnect}, {"None", qv::ptNone},
               {"UserPass", qv::ptUserPass},        {"7", qv::ptAccount},               {"9", -1},
               {"socks", -1}};
  for (const auto& t : types) EXPECT_EQ(qv::ProxyTypeFromText(t.Text), t.Type) << t.Text.toStdString();

  // A bad value for a known option and an unknown option must both make the parser return false.
  // None of them may be dropped silently.
  for (const QStringList& bad : {QStringList{"portulan", "--passive", "maybe"},
                                 QStringList{"portulan", "--proxy-type", "socks"}, QStringList{"portulan", "--bogus"}}) {
    qv::TqvAppOptions o;
    EXPECT_FALSE(qv::ParseAppOptions(bad, o, error)) << bad.join(' ').toStdString();
  }
  // With no options given, the preset must leave the fields as the shipped settings filled them.
  // Options that are absent must not blank a field or reset the proxy type.
  qv::TqvAppOptions none;
  ASSERT_TRUE(qv::ParseAppOptions({"portulan"}, none, error));
  Window plain;
  plain.Form->ApplyPreset(none.Preset);
  EXPECT_EQ(plain.Edit("edtServer")->text(), "localhost");
  EXPECT_EQ(plain.Edit("edtUser")->text(), "QuorvelTester");
  EXPECT_EQ(plain.Get<QComboBox>("cbProxyType")->currentIndex(), qv::ptHttpConnect);
}

// The list shows the table's captions; a preset by caption or by position
// selects that type.
TEST(AppWindowStart, ProxyTypeListFollowsTheTable) {
  Window w;
  auto* types = w.Get<QComboBox>("cbProxyType");
  const auto table = qv::FtpProxyTypeNames();
  // This has to be an ASSERT because the loop uses the list's count to index the table, and a list
  // longer than the table would read past its end.
  ASSERT_EQ(types->count(), static_cast<int>(table.size()));
  for (int i = 0; i < types->count(); ++i) {
    const qv::TqvFtpProxyTypeName& entry = table[static_cast<std::size_t>(i)];
    const QString caption = qv::ProxyTypeCaption(entry);
    SCOPED_TRACE(caption.toStdString());
    EXPECT_EQ(types->itemText(i), caption);
    EXPECT_EQ(qv::ProxyTypeFromText(caption), entry.Type);
    EXPECT_EQ(qv::ProxyTypeFromText(QString::number(i)), entry.Type);
    // One window serves all the rounds, so each caption has to replace the selection left by the
    // entry before it. The first, "None", replaces the "HTTP Connect" that the window starts with.
    for (const QString& text : {caption, QString::number(i)}) {
      qv::TqvAppOptions options;
      QString error;
      ASSERT_TRUE(qv::ParseAppOptions({"portulan", "--proxy-type", text}, options, error)) << error.toStdString();
      w.Form->ApplyPreset(options.Preset);
      EXPECT_EQ(types->currentText(), caption);
    }
  }
}

// Installed, the settings lie in share/portulan beside bin/; in the build
// tree (and installations of earlier versions) next to the binary.
TEST(AppWindowStart, ShippedSettingsAreFoundInstalledOrBesideTheBinary) {
  // The four rows are the combinations of the two places. The installed file wins when both exist,
  // and with neither a path is still returned, namely the installed one, so a caller cannot take
  // the result as proof that the file exists.
  const struct {
    const char* Name;
    bool Installed;
    bool Beside;
    const char* Found;  // relative to the prefix
  } layouts[] = {{"installed", true, false, "share/portulan/portulan.conf"},
                 {"build tree", false, true, "bin/portulan.conf"},
                 {"both: the installed one", true, true, "share/portulan/portulan.conf"},
                 {"neither: where it belongs", false, false, "share/portulan/portulan.conf"}};
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.Name);
    QTemporaryDir prefix;
    // Both directories are made in every round, so only the presence of the file can decide the
    // answer.
    QDir(prefix.path()).mkpath("bin");
    QDir(prefix.path()).mkpath("share/portulan");
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement. The choice therefore rests on existence alone, not on content.
    if (l.Installed) QFile(prefix.filePath("share/portulan/portulan.conf")).open(QIODevice::WriteOnly);
    if (l.Beside) QFile(prefix.filePath("bin/portulan.conf")).open(QIODevice::WriteOnly);
    EXPECT_EQ(qv::TqvAppSettings::DefaultFileName(prefix.filePath("bin")), prefix.filePath(l.Found));
  }
}

// The icon of the windows, drawn from its SVG at the sizes desktops ask for.
TEST(AppWindowStart, IconIsDrawnAtDesktopSizes) {
  // The application object has to exist before the icon is drawn, since Qt needs a running GUI
  // application for pixmaps.
  App();
  const QIcon icon(":/icons/portulan.svg");
  for (int size : {16, 48, 256}) {
    SCOPED_TRACE(size);
    const QImage image = icon.pixmap(size, size).toImage();
    // The size is asserted first so that the two pixel reads below stay inside the image.
    ASSERT_EQ(image.size(), QSize(size, size));
    // Opaque in the middle, transparent in the rounded corner.
    EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  }
}

// An exception that leaves an event handler outside the window's own
// handlers reaches the application's error box; the program goes on.
TEST(AppWindowStart, ExceptionLeavingAnEventHandlerIsShown) {
  App();
  // The recorded dialogs are shared between tests. What an earlier one left there is cleared,
  // because the errors are compared as a whole list at the end.
  Dialogs().Reset();
  struct Thrower : QObject {
    bool event(QEvent* AEvent) override {
      // Only the User event throws, and everything else takes QObject's normal path. sendEvent
      // delivers before it returns, so the error is already recorded on the next line. If nothing
      // caught the exception, it would leave sendEvent and fail the test.
      if (AEvent->type() == QEvent::User) throw qv::Exception("handler failed");
      return QObject::event(AEvent);
    }
  } thrower;
  QEvent event(QEvent::User);
  QCoreApplication::sendEvent(&thrower, &event);
  EXPECT_EQ(Dialogs().Errors, std::vector<QString>{"handler failed"});
}

// ---------------------------------------------------------------------------
// Against a real server

class AppPeer : public ::testing::Test {
protected:
  // The click returns only when the login has ended, well or badly, so callers can look at the
  // window at once. Nothing is checked here: callers examine Dialogs().Errors themselves. With no
  // AStartDir the field is left empty for the login to fill in.
  void Login(const QString& AStartDir = {}) {
    W.Fill(Peer.Port(), Peer.Value("USER"), Peer.Value("PASS"), AStartDir);
    W.Click("btnLogin");
  }
  // The path of a served file on the local disk. Tests use it to compare bytes with what the
  // server really holds, without going through FTP a second time.
  std::string Served(const std::string& AName) const { return Peer.Value("SERVED") + "/" + AName; }
  QString Local(const char* AName) const { return Temp.filePath(AName); }

  TestPeer Peer{"vsftpd"};
  Window W;
  QTemporaryDir Temp;
};

TEST_F(AppPeer, LoginFillsTheStartDirAndListsSortedWithDirectoriesFirst) {
  QV_REQUIRE_PEER(Peer);
  Login();
  // GoogleTest evaluates the streamed text only when the check fails, so front() is not called on
  // an empty list. The same pattern is used throughout this file and is only valid behind a check
  // that the list is empty.
  ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  EXPECT_EQ(W.Form->windowTitle(), "Portulan - Connected");
  for (const char* b : {"btnLogin", "btnLogout", "btnOpenDir", "btnGoUp", "btnDownload", "btnUpload", "btnAbort"})
    EXPECT_TRUE(W.Button(b)->isEnabled()) << b;
  EXPECT_EQ(W.Edit("edtStartDir")->text(), "/");

  // The leading slash marks directories and also links. A link gets it even when it points to a
  // file, as "/link-to-small.txt" shows.
  const std::vector<QString> entries = W.Entries();
  for (const char* e : {"/subdir", "/upload", "/link-to-subdir", "/link-to-small.txt", "small.txt", "big.bin",
                        "file with space.txt"})
    EXPECT_NE(std::find(entries.begin(), entries.end(), e), entries.end()) << e;
  // Every directory (and link) above every file.
  const auto firstFile = std::find_if(entries.begin(), entries.end(), [](const QString& s) { return !s.startsWith('/'); });
  // firstFile splits the list in two. A directory below the first file would sit in the second
  // part and fail here.
  EXPECT_TRUE(std::all_of(firstFile, entries.end(), [](const QString& s) { return !s.startsWith('/'); }));
  // The parts are checked separately because the order starts again at the first file. The
  // comparison has to be a strict "less than": with "<=" std::is_sorted would reject two
  // neighbours that compare equal.
  EXPECT_TRUE(std::is_sorted(entries.begin(), firstFile, [](const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) < 0;
  }));
  EXPECT_TRUE(std::is_sorted(firstFile, entries.end(), [](const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) < 0;
  }));
}

TEST_F(AppPeer, StartDirWithoutLeadingSlashIsKeptButNotListed) {
  QV_REQUIRE_PEER(Peer);
  Login("subdir");
  EXPECT_TRUE(Dialogs().Errors.empty());
  EXPECT_EQ(W.Form->windowTitle(), "Portulan - Connected");
  // The field keeps what was typed instead of taking the directory reported by the server. The
  // login itself still counts as a success, only with an empty list.
  EXPECT_EQ(W.Edit("edtStartDir")->text(), "subdir");
  EXPECT_EQ(W.List()->count(), 0);
}

TEST_F(AppPeer, OpenDirDoubleClickAndGoUpBrowse) {
  QV_REQUIRE_PEER(Peer);
  Login();
  // Kept for comparison after Go Up, which has to bring back the same entries in the same order
  // and not just some listing.
  const std::vector<QString> root = W.Entries();

  ASSERT_TRUE(W.Select("/subdir"));
  W.Click("btnOpenDir");
  // The whole list is compared, so an extra entry such as one for the parent directory would fail.
  // Going up is left to the button.
  EXPECT_EQ(W.Entries(), (std::vector<QString>{"/deeper", "nested.txt"}));

  W.Click("btnGoUp");
  EXPECT_EQ(W.Entries(), root);

  W.DoubleClick("/subdir");
  EXPECT_EQ(W.Entries(), (std::vector<QString>{"/deeper", "nested.txt"}));
  EXPECT_TRUE(Dialogs().Errors.empty());
}

TEST_F(AppPeer, DownloadWritesTheServersBytesAndFillsTheProgressBar) {
  QV_REQUIRE_PEER(Peer);
  Login();
  ASSERT_TRUE(W.Select("big.bin"));
  // The answer must be in place before the click, because the save dialog is asked for, and
  // answered, while the click is being handled.
  Dialogs().SaveAnswer = Local("big.bin");
  W.Click("btnDownload");
  ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  EXPECT_EQ(Dialogs().SavePresets, std::vector<QString>{"big.bin"});
  EXPECT_EQ(Dialogs().Messages, std::vector<QString>{"Done"});
  const std::string expected = ReadFile(Served("big.bin"));
  // 10u << 20 is 10485760 bytes. Checking the size first ensures that two failed reads, both
  // empty, cannot pass as equal. The comparison itself uses EXPECT_TRUE with ==, which keeps
  // megabytes of binary data out of a failure message.
  ASSERT_EQ(expected.size(), 10u << 20);
  EXPECT_TRUE(ReadFile(Local("big.bin").toStdString()) == expected);
  // Without this check a bar that was never set up, with value and maximum both 0, would satisfy
  // the next line.
  EXPECT_GT(W.Progress()->maximum(), 0);
  EXPECT_EQ(W.Progress()->value(), W.Progress()->maximum());
}

TEST_F(AppPeer, NameThatIsNotUtf8IsShownReplacedAndDownloadsByItsBytes) {
  QV_REQUIRE_PEER(Peer);
  // Neither byte is valid UTF-8 here: 0xE9 opens a three-byte sequence but is followed by "-", and
  // 0xFF cannot occur at all. The file is written before the login so that the first listing
  // contains it.
  const std::string raw = "caf\xe9-\xff.txt";  // Latin-1 bytes
  { std::ofstream(Served(raw), std::ios::binary) << "latin-1 named content\n"; }
  Login();
  // Both bad bytes turn into the same replacement character, so the shown text cannot be converted
  // back to the file's name. The download can succeed only if the raw bytes were kept beside the
  // text.
  const QString shown = QString::fromUtf8(QByteArray::fromStdString(raw));
  ASSERT_TRUE(shown.contains(QChar::ReplacementCharacter));
  ASSERT_TRUE(W.Select(shown));
  Dialogs().SaveAnswer = Local("latin.txt");
  W.Click("btnDownload");
  ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  EXPECT_EQ(ReadFile(Local("latin.txt").toStdString()), "latin-1 named content\n");
}

// Clicks a button from a Qt event delivered inside the library's wait, once
// the download has moved some bytes: as a user does while it runs.
void ClickDuringTransfer(Window& AWindow, const std::function<void()>& AAction) {
  // The first positive value of the bar sets the flag and queues the action on a zero timer, so it
  // runs from the event loop and not within the bar's signal. A value of 0, as when the bar is
  // reset, is ignored. The flag is shared because this function returns long before the signal
  // comes. The connection remains afterwards but does nothing more, so a later transfer needs a
  // new call. Anything AAction refers to must live until it has run.
  auto* bar = AWindow.Progress();
  auto fired = std::make_shared<bool>(false);
  QObject::connect(bar, &QProgressBar::valueChanged, bar, [fired, AAction, bar](int AValue) {
    if (*fired || AValue <= 0) return;
    *fired = true;
    QTimer::singleShot(0, bar, AAction);
  });
}

// "Aborted at 3.2 MiB of 10.0 MiB (byte 3355443). <rest>": the byte, or -1
// when the message does not read so.
std::int64_t AbortedAtByte(const QString& AMessage, const QString& ATotal, const QString& ARest) {
  // Group 3 is the total, group 4 the byte and group 5 the rest; group 2 is only the unit nested
  // in the first size. "Aborted at 3.2 MiB of 10.0 MiB (byte 3355443). X" gives "10.0 MiB",
  // 3355443 and "X". The position must read as plain bytes or with one decimal in KiB or MiB. The
  // pattern is static so that it is built only once.
  static const QRegularExpression pattern(R"(^Aborted at (\d+ B|\d+\.\d (KiB|MiB)) of (.+) \(byte (\d+)\)\. (.*)$)");
  const QRegularExpressionMatch m = pattern.match(AMessage);
  if (!m.hasMatch() || m.captured(3) != ATotal || m.captured(5) != ARest) return -1;
  return m.captured(4).toLongLong();
}

TEST_F(AppPeer, AbortDuringDownloadSaysWhereItStoppedKeepsThePartAndTheSessionGoesOn) {
  QV_REQUIRE_PEER(Peer);
  Login();
  // 10 MiB at 8 Mbit/s would take 10 s: the abort lands mid-transfer.
  W.Form->Ftp().SetBitsPerSec(8000000);
  // This has to be set up before the download is clicked, because that click does not return until
  // the transfer is over.
  ClickDuringTransfer(W, [this] { W.Click("btnAbort"); });
  ASSERT_TRUE(W.Select("big.bin"));
  Dialogs().SaveAnswer = Local("big.bin");
  W.Click("btnDownload");
  EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  ASSERT_EQ(Dialogs().Messages.size(), 1u);
  const QString part = Local("big.bin.part");
  const std::int64_t at = AbortedAtByte(Dialogs().Messages[0], "10.0 MiB", "The part received is kept as " + part + ".");
  // Greater than 0 rules out two things at once: the -1 for a message with different wording, and
  // an abort before any byte had arrived.
  ASSERT_GT(at, 0) << Dialogs().Messages[0].toStdString();
  EXPECT_LT(at, 10 << 20);
  // Only under the partial name, holding exactly the bytes the message names.
  EXPECT_FALSE(fs::exists(Local("big.bin").toStdString()));
  const std::string kept = ReadFile(part.toStdString());
  EXPECT_EQ(static_cast<std::int64_t>(kept.size()), at);
  // The part must be a true beginning of the served file, without gaps or reordered blocks, so it
  // is compared with a prefix of the same length.
  EXPECT_TRUE(kept == ReadFile(Served("big.bin")).substr(0, kept.size()));
  EXPECT_EQ(W.Form->windowTitle(), "Portulan - Connected");

  // The session must still serve a second transfer after the abort. The earlier hook has already
  // fired and stays quiet, so this download runs to its end.
  W.Form->Ftp().SetBitsPerSec(0);
  Dialogs().Reset();
  ASSERT_TRUE(W.Select("small.txt"));
  Dialogs().SaveAnswer = Local("small.txt");
  W.Click("btnDownload");
  EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  EXPECT_EQ(Dialogs().Messages, std::vector<QString>{"Done"});
  EXPECT_EQ(ReadFile(Local("small.txt").toStdString()), ReadFile(Served("small.txt")));
  EXPECT_FALSE(fs::exists(Local("small.txt.part").toStdString()));
}

// A file of ASize random bytes; its content.
std::string WriteRandomFile(const QString& APath, std::size_t ASize) {
  std::string data(ASize, '\0');
  // The fixed seed gives the same bytes in every run, which makes a failure repeatable. Random
  // bytes include line-end characters, so a transfer that altered them would show, and a displaced
  // block would not compare equal.
  std::mt19937 rng(11);
  for (char& c : data) c = static_cast<char>(rng());
  std::ofstream(APath.toStdString(), std::ios::binary) << data;
  return data;
}

TEST_F(AppPeer, AbortDuringUploadSaysWhereItStoppedAndRenamesThePartOnTheServer) {
  QV_REQUIRE_PEER(Peer);
  Login("/upload");
  const std::string data = WriteRandomFile(Local("from-app.bin"), 10u << 20);
  W.Form->Ftp().SetBitsPerSec(8000000);
  ClickDuringTransfer(W, [this] { W.Click("btnAbort"); });
  Dialogs().OpenAnswer = Local("from-app.bin");
  W.Click("btnUpload");
  EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  ASSERT_EQ(Dialogs().Messages.size(), 1u);
  // An upload is reported by its name on the server alone, while a download is reported by its
  // full local path.
  const std::int64_t at = AbortedAtByte(Dialogs().Messages[0], "10.0 MiB",
                                        "The part sent is kept on the server as from-app.bin.part.");
  ASSERT_GT(at, 0) << Dialogs().Messages[0].toStdString();
  EXPECT_LT(at, 10 << 20);
  EXPECT_FALSE(fs::exists(Served("upload/from-app.bin")));
  // The size is not compared with the byte in the message, unlike for the download. Bytes counted
  // as sent may still be on their way when the transfer is cut, so the server may hold fewer. What
  // is required is a non-empty, incomplete and correct beginning of the file.
  const std::string arrived = ReadFile(Served("upload/from-app.bin.part"));
  EXPECT_GT(arrived.size(), 0u);
  EXPECT_LT(arrived.size(), data.size());
  EXPECT_TRUE(arrived == data.substr(0, arrived.size()));
  // The list shows what the server now holds.
  EXPECT_NE(W.Find("from-app.bin.part"), nullptr);
  EXPECT_EQ(W.Find("from-app.bin"), nullptr);
  EXPECT_EQ(W.Form->windowTitle(), "Portulan - Connected");
}

// Logout while a transfer runs: the transfer ends as aborted (no socket
// error about a connection we closed ourselves), the window is idle and
// logged out, and logs in again.
TEST_F(AppPeer, LogoutDuringTransferEndsItAsAbortedWithoutASocketError) {
  QV_REQUIRE_PEER(Peer);
  const std::string data = WriteRandomFile(Local("from-app.bin"), 10u << 20);
  const struct {
    const char* Name;
    const char* StartDir;
    std::function<void()> Start;
    // The upload's text differs from the one after Abort. Logout ends the control connection, over
    // which a rename would have to be sent, so the part stays under its final name instead of
    // getting ".part".
    QString Rest;
    std::string Partial;  // where the part is, in the test's folder or the server's
  } cases[] = {
      {"download", "/",
       [this] {
         // A failed ASSERT returns only from this lambda. The loop below goes on and then reports
         // the missing message as well.
         ASSERT_TRUE(W.Select("big.bin"));
         Dialogs().SaveAnswer = Local("big.bin");
         W.Click("btnDownload");
       },
       "The part received is kept as " + Local("big.bin.part") + ".", Local("big.bin.part").toStdString()},
      {"upload", "/upload",
       [this] {
         Dialogs().OpenAnswer = Local("from-app.bin");
         W.Click("btnUpload");
       },
       "The part sent may stay on the server as from-app.bin.", Served("upload/from-app.bin")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Dialogs().Reset();
    // Each round needs its own login because the round before it ended logged out.
    Login(c.StartDir);
    ASSERT_TRUE(W.Form->Ftp().Active());
    W.Form->Ftp().SetBitsPerSec(8000000);
    // Each round hooks the same bar again. The hook of the first round has spent its own flag, so
    // only the new one acts.
    ClickDuringTransfer(W, [this] { W.Click("btnLogout"); });
    c.Start();
    EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
    ASSERT_EQ(Dialogs().Messages.size(), 1u);
    EXPECT_GT(AbortedAtByte(Dialogs().Messages[0], "10.0 MiB", c.Rest), 0) << Dialogs().Messages[0].toStdString();
    EXPECT_TRUE(fs::exists(c.Partial));
    EXPECT_FALSE(W.Form->Busy());
    EXPECT_FALSE(W.Form->Ftp().Active());
    EXPECT_EQ(W.Form->windowTitle(), "Portulan Sample");
    EXPECT_EQ(W.List()->count(), 0);
    EXPECT_TRUE(W.Button("btnLogin")->isEnabled());
    EXPECT_FALSE(W.Button("btnDownload")->isEnabled());
    // The limit is lifted so that the next login and its listing are not slowed down.
    W.Form->Ftp().SetBitsPerSec(0);
  }
  Dialogs().Reset();
  Login();
  EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  EXPECT_EQ(W.Form->windowTitle(), "Portulan - Connected");
}

TEST_F(AppPeer, ClosingTheWindowDuringDownloadWaitsForTheCallToReturn) {
  QV_REQUIRE_PEER(Peer);
  Login();
  W.Form->Ftp().SetBitsPerSec(8000000);
  QSignalSpy closed(W.Form.get(), &qv::TMainForm::Closed);
  ClickDuringTransfer(W, [this, &closed] {
    // close() is called while the download is still on the call stack. Tearing down the session
    // here would pull it from under that call, so Closed may be emitted only after the download
    // has returned, as checked below.
    W.Form->close();
    // Still inside the download: nothing torn down yet.
    EXPECT_EQ(closed.count(), 0);
  });
  ASSERT_TRUE(W.Select("big.bin"));
  Dialogs().SaveAnswer = Local("big.bin");
  W.Click("btnDownload");
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(W.Form->isVisible());
  EXPECT_FALSE(W.Form->Ftp().Active());
  EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  // Closing reports nothing, unlike Abort and Logout, which show where the transfer stopped.
  EXPECT_TRUE(Dialogs().Messages.empty());
}

TEST_F(AppPeer, UploadSendsTheFileAndRefreshesTheList) {
  QV_REQUIRE_PEER(Peer);
  Login("/upload");
  std::string data(300000, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  { std::ofstream(Local("from-app.bin").toStdString(), std::ios::binary) << data; }
  // The name must be absent first; otherwise finding it after the upload would not prove that the
  // list was refreshed.
  EXPECT_EQ(W.Find("from-app.bin"), nullptr);
  Dialogs().OpenAnswer = Local("from-app.bin");
  W.Click("btnUpload");
  ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  EXPECT_EQ(Dialogs().Messages, std::vector<QString>{"Done"});
  EXPECT_NE(W.Find("from-app.bin"), nullptr);
  EXPECT_TRUE(ReadFile(Served("upload/from-app.bin")) == data);
}

TEST_F(AppPeer, LoginWhileConnectedOnlySaysSo) {
  QV_REQUIRE_PEER(Peer);
  Login();
  const std::vector<QString> before = W.Entries();
  // Server and start directory are both changed so that a second login would leave traces: another
  // server name in the session, other entries in the list or an error. The address is one reserved
  // for documentation.
  W.Edit("edtServer")->setText("192.0.2.1");
  W.Edit("edtStartDir")->setText("/subdir");
  W.Click("btnLogin");
  EXPECT_EQ(Dialogs().Messages,
            std::vector<QString>{"You are already connected. Please click Logout to disconnect."});
  EXPECT_TRUE(Dialogs().Errors.empty());
  EXPECT_EQ(W.Entries(), before);
  EXPECT_EQ(W.Form->Ftp().Server(), "127.0.0.1");
  EXPECT_TRUE(W.Form->Ftp().Active());
}

TEST_F(AppPeer, LogoutEmptiesTheListAndRestoresTheTitle) {
  QV_REQUIRE_PEER(Peer);
  Login();
  ASSERT_GT(W.List()->count(), 0);
  W.Click("btnLogout");
  EXPECT_EQ(W.List()->count(), 0);
  EXPECT_EQ(W.Form->windowTitle(), "Portulan Sample");
  EXPECT_FALSE(W.Form->Ftp().Active());
  for (const char* b : {"btnOpenDir", "btnGoUp", "btnDownload", "btnUpload", "btnAbort"})
    EXPECT_FALSE(W.Button(b)->isEnabled()) << b;
  // And in again.
  Login();
  EXPECT_EQ(W.Form->windowTitle(), "Portulan - Connected");
  EXPECT_GT(W.List()->count(), 0);
}

TEST_F(AppPeer, FailedLoginsShowTheErrorAndLeaveTheWindowUsable) {
  QV_REQUIRE_PEER(Peer);
  // Setup runs after Fill and spoils one thing. The custom proxy points at a port that does
  // answer, so the error can come only from the missing handler and not from an unreachable proxy.
  // "2x1" starts with a digit, so a conversion that stops at the first bad character would let it
  // through as 2.
  const struct {
    const char* Name;
    std::function<void(Window&, const TestPeer&)> Setup;
    QString Error;
  } cases[] = {
      {"custom proxy type",
       [](Window& w, const TestPeer& p) {
         w.Get<QComboBox>("cbProxyType")->setCurrentIndex(qv::ptCustomProxy);
         w.Edit("edtProxyServer")->setText("127.0.0.1");
         w.Edit("edtProxyPort")->setText(QString::number(p.Port()));
       },
       "The OnCustomFtpProxy event handler required"},
      {"port not a number", [](Window& w, const TestPeer&) { w.Edit("edtPort")->setText("2x1"); },
       "'2x1' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Dialogs().Reset();
    // The window is reused, so the widgets still hold what the case before changed. Fill has to
    // undo that, the proxy type included, or the plain login at the end could not succeed.
    W.Fill(Peer.Port(), Peer.Value("USER"), Peer.Value("PASS"));
    c.Setup(W, Peer);
    W.Click("btnLogin");
    EXPECT_EQ(Dialogs().Errors, std::vector<QString>{c.Error});
    EXPECT_EQ(W.Form->windowTitle(), "Portulan Sample");
    EXPECT_FALSE(W.Form->Ftp().Active());
    EXPECT_FALSE(W.Button("btnDownload")->isEnabled());
  }
  Dialogs().Reset();
  Login();
  EXPECT_TRUE(Dialogs().Errors.empty());
  EXPECT_EQ(W.Form->windowTitle(), "Portulan - Connected");
}

// Proxy Type "HTTP Connect" with the proxy fields filled: the login and the
// listing of the root go through a real HTTP proxy.
TEST_F(AppPeer, LoginThroughHttpConnectProxyListsTheRoot) {
  QV_REQUIRE_PEER(Peer);
  const struct {
    const char* Name;
    const char* Auth;
  } proxies[] = {{"no authentication", "none"}, {"basic", "basic"}};
  for (const auto& p : proxies) {
    SCOPED_TRACE(p.Name);
    // A new proxy is started for each round because the kind of authentication is fixed when it
    // starts.
    TestPeer squid("squid", {{"AUTH", p.Auth}});
    QV_REQUIRE_PEER(squid);
    Dialogs().Reset();
    W.Fill(Peer.Port(), Peer.Value("USER"), Peer.Value("PASS"));
    W.Get<QComboBox>("cbProxyType")->setCurrentIndex(W.Get<QComboBox>("cbProxyType")->findText("HTTP Connect"));
    W.Edit("edtProxyServer")->setText("127.0.0.1");
    W.Edit("edtProxyPort")->setText(QString::number(squid.Port()));
    const bool basic = std::string(p.Auth) == "basic";
    // The user and password are cleared explicitly when the proxy asks for none, so nothing from
    // another setting takes part in the login.
    W.Edit("edtProxyUser")->setText(basic ? QString::fromStdString(squid.Value("USER")) : QString());
    W.Edit("edtProxyPassword")->setText(basic ? QString::fromStdString(squid.Value("PASS")) : QString());
    W.Click("btnLogin");
    ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
    EXPECT_EQ(W.Form->windowTitle(), "Portulan - Connected");
    EXPECT_EQ(W.Form->Ftp().ProxySettings().ProxyType(), qv::ptHttpConnect);
    // The FTP server can also be reached directly, so a correct listing alone would not show that
    // the proxy was used. The type and the proxy object are checked as well.
    EXPECT_NE(W.Form->Ftp().GetProxy(), nullptr);
    const std::vector<QString> entries = W.Entries();
    for (const char* e : {"/subdir", "small.txt", "big.bin"})
      EXPECT_NE(std::find(entries.begin(), entries.end(), e), entries.end()) << e;
    // The logout is needed before the next round, since a login while connected only shows a
    // message.
    W.Click("btnLogout");
    EXPECT_FALSE(W.Form->Ftp().Active());
  }

  // A wrong proxy password: the proxy's refusal is shown, nothing connected.
  TestPeer squid("squid", {{"AUTH", "basic"}});
  QV_REQUIRE_PEER(squid);
  Dialogs().Reset();
  W.Fill(Peer.Port(), Peer.Value("USER"), Peer.Value("PASS"));
  W.Get<QComboBox>("cbProxyType")->setCurrentIndex(qv::ptHttpConnect);
  W.Edit("edtProxyServer")->setText("127.0.0.1");
  W.Edit("edtProxyPort")->setText(QString::number(squid.Port()));
  W.Edit("edtProxyUser")->setText(QString::fromStdString(squid.Value("USER")));
  W.Edit("edtProxyPassword")->setText("wrong-proxy-pw");
  W.Click("btnLogin");
  ASSERT_EQ(Dialogs().Errors.size(), 1u);
  // 407 is the HTTP status for required proxy authentication. It must reach the user, whereas the
  // password just tried must not appear in the text.
  EXPECT_TRUE(Dialogs().Errors.front().contains("407")) << Dialogs().Errors.front().toStdString();
  EXPECT_FALSE(Dialogs().Errors.front().contains("wrong-proxy-pw"));
  EXPECT_EQ(W.Form->windowTitle(), "Portulan Sample");
  EXPECT_FALSE(W.Form->Ftp().Active());
  EXPECT_EQ(W.List()->count(), 0);
}

// ---------------------------------------------------------------------------
// Against a scripted server: the exact commands

const char* const RootListing =
    "drwxr-xr-x   2 owner    group        4096 Jan  5 12:30 pub\r\n"
    "-rw-r--r--   1 owner    group          12 Jan  5 12:30 a.txt\r\n";

// AFirst: the session's first transfer, which sends the settings (once a
// session).
FtpScript Listing(const std::string& ADir, const std::string& ALines, bool AFirst = true) {
  // The script expects the commands in this order. Listing "/pub" is CWD /, CWD /pub, the settings
  // if AFirst, PASV and LIST; listing "/" sends CWD / twice. The data connection is closed before
  // the 226 because in FTP's stream mode that close marks the end of the data.
  return FtpScript{{"CWD /", {Say("250 OK\r\n")}}} +
         (ADir == "/" ? FtpScript{{"CWD /", {Say("250 OK\r\n")}}} : FtpScript{{"CWD " + ADir, {Say("250 OK\r\n")}}}) +
         (AFirst ? TransferSteps() : FtpScript{}) +
         FtpScript{{"PASV", {Pasv()}},
                   {"LIST", {Say("150 Here it comes\r\n"), SendData(ALines), CloseData(), Say("226 Done\r\n")}}};
}

// Logged in at "/" with the root listed.
FtpScript AtRoot() {
  // With no start directory given, the login asks for the current one with PWD and lists the
  // quoted path from the reply. This is the first listing of the session, so it includes the
  // transfer settings, and scripts appended to it must leave them out.
  return LoginSteps() + FtpScript{{"PWD", {Say("257 \"/\" is current\r\n")}}} + Listing("/", RootListing);
}

void LoginScripted(Window& AWindow, FtpScriptServer& AServer) {
  // NOOPs can come at moments that a script cannot foresee, so they are accepted outside its
  // order. The function returns void because ASSERT needs that, and a failure here ends only this
  // function, not the calling test.
  AServer.AllowNoop();
  AWindow.Fill(AServer.Port(), "bob", "pw");
  AWindow.Click("btnLogin");
  ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  ASSERT_EQ(AWindow.Entries(), (std::vector<QString>{"/pub", "a.txt"}));
}

TEST(AppScripted, RootEntryOpensWithOneSlash) {
  const struct {
    const char* Name;
    std::function<void(Window&)> Open;
  } ways[] = {
      {"Open Dir", [](Window& w) { w.Click("btnOpenDir"); }},
      {"double click", [](Window& w) { w.DoubleClick("/pub"); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.Name);
    // Opening an entry asks for the current directory again and joins the entry to it. At the root
    // both parts bring a slash, "/" and "/pub", and the join must give "/pub". The last argument
    // is false because the first listing has sent the settings already.
    FtpScriptServer server(AtRoot() + FtpScript{{"PWD", {Say("257 \"/\" is current\r\n")}}} +
                           Listing("/pub", "-rw-r--r--   1 owner    group   3 Jan  5 12:30 inner.txt\r\n", false));
    Window w;
    LoginScripted(w, server);
    ASSERT_TRUE(w.Select("/pub"));
    way.Open(w);
    EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
    EXPECT_TRUE(HasLine(server, "CWD /pub"));
    EXPECT_FALSE(HasLine(server, "CWD //pub"));
    EXPECT_EQ(w.Entries(), std::vector<QString>{"inner.txt"});
    EXPECT_TRUE(server.Errors().empty()) << server.Errors().front();
  }
}

TEST(AppScripted, CancelledSaveDialogSendsNothing) {
  FtpScriptServer server(AtRoot());
  Window w;
  LoginScripted(w, server);
  // Counted after the login and its listing, so any growth from here on comes from the download
  // click.
  const std::size_t sent = server.Lines().size();
  ASSERT_TRUE(w.Select("a.txt"));
  // An answer without a value stands for a cancelled dialog.
  Dialogs().SaveAnswer.reset();
  w.Click("btnDownload");
  // A NOOP would be one more line; give a stray command time to arrive.
  QTest::qWait(200);
  EXPECT_EQ(server.Lines().size(), sent);
  EXPECT_EQ(Dialogs().SavePresets, std::vector<QString>{"a.txt"});
  EXPECT_TRUE(Dialogs().Messages.empty());
  EXPECT_TRUE(Dialogs().Errors.empty());
}

TEST(AppScripted, RefusedSizeFailsDownloadBeforeRetr) {
  // The listing set the type already.
  FtpScriptServer server(AtRoot() + FtpScript{{"SIZE a.txt", {Say("550 SIZE not allowed in this mode\r\n")}}});
  Window w;
  LoginScripted(w, server);
  QTemporaryDir temp;
  const QString local = temp.filePath("a.txt");
  ASSERT_TRUE(w.Select("a.txt"));
  Dialogs().SaveAnswer = local;
  // Cutting the recorded lines at this count leaves just what the click sent. It must be the
  // single SIZE: after the refusal there is no PASV, no RETR and no local file.
  const std::size_t before = server.Lines().size();
  w.Click("btnDownload");
  const auto lines = server.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
            (std::vector<std::string>{"SIZE a.txt"}));
  ASSERT_EQ(Dialogs().Errors.size(), 1u);
  EXPECT_TRUE(Dialogs().Errors[0].contains("550 SIZE not allowed in this mode")) << Dialogs().Errors[0].toStdString();
  EXPECT_TRUE(Dialogs().Messages.empty());
  EXPECT_FALSE(AnyLineStartsWith(server, "RETR"));
  EXPECT_FALSE(QFile::exists(local));
  // A refused command is not a lost connection, so the window must still show the session.
  EXPECT_EQ(w.Form->windowTitle(), "Portulan - Connected");
}

// A download the server breaks off: its error is shown, the file it had
// begun never passes for the whole one, and what arrived is kept under the
// partial name, which the error names; one that breaks before any byte
// leaves nothing behind.
TEST(AppScripted, BrokenDownloadKeepsOnlyAPartialFile) {
  // Kept says both whether the partial file must exist and whether the error must name it. The two
  // always go together, so the user is not told of a file that is not there.
  const struct {
    const char* Name;
    std::string Sent;
    bool Kept;
  } cases[] = {{"after 5 of 12 bytes", "hello", true}, {"before any byte", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The download asks for the size twice before it opens the data connection, so the script
    // answers twice. The size is 12 in both rows while at most 5 bytes follow, so the closed data
    // connection cannot pass for a complete file.
    FtpScriptServer server(
        AtRoot() +
        // The listing set the session's transfer settings already.
        FtpScript{{"SIZE a.txt", {Say("213 12\r\n")}},
                  {"SIZE a.txt", {Say("213 12\r\n")}}} +
        FtpScript{{"PASV", {Pasv()}},
                  {"RETR a.txt", {Say("150 Here it comes\r\n"), SendData(c.Sent), CloseData(),
                                  Say("426 Connection closed; transfer aborted\r\n")}}});
    Window w;
    LoginScripted(w, server);
    QTemporaryDir temp;
    const QString local = temp.filePath("a.txt");
    ASSERT_TRUE(w.Select("a.txt"));
    Dialogs().SaveAnswer = local;
    w.Click("btnDownload");
    ASSERT_EQ(Dialogs().Errors.size(), 1u);
    const QString error = Dialogs().Errors[0];
    // Departures from the script are reported before the wording is checked, because they usually
    // explain a wrong error text.
    for (const auto& e : server.Errors()) ADD_FAILURE() << e;
    EXPECT_TRUE(error.contains("426 Connection closed; transfer aborted")) << error.toStdString();
    EXPECT_TRUE(Dialogs().Messages.empty());
    EXPECT_FALSE(QFile::exists(local));
    EXPECT_EQ(QFile::exists(local + ".part"), c.Kept);
    EXPECT_EQ(error.contains("is kept as " + local + ".part"), c.Kept) << error.toStdString();
    if (c.Kept) {
      EXPECT_EQ(ReadFile((local + ".part").toStdString()), c.Sent);
    }
  }
}

// The shipped limits are off; a file's [Limits] reach the session, and a
// trickling server then ends the download with the speed error instead of
// holding the window for as long as it trickles.
TEST(AppScripted, TimeLimitsFromTheSettingsEndATricklingDownload) {
  const qv::TqvAppSettings shipped = ShippedSettings();
  EXPECT_EQ(shipped.MaxTime, 0);
  EXPECT_EQ(shipped.MinBytesPerSec, 0);
  EXPECT_EQ(shipped.MinSpeedTime, 0);
  QTemporaryDir temp;
  // The file gives seconds and the settings hold milliseconds, so 2.5 becomes 2500. If only one of
  // the speed values is given, the other takes its default: SpeedLimit=10 gets 30000 ms, and
  // SpeedTime=4 gets 1 byte/s. Text that is not a number and negative numbers both read as 0,
  // which means no limit.
  const struct {
    const char* Lines;
    int MaxTime, MinBytesPerSec, MinSpeedTime;
  } files[] = {{"MaxTime=2.5\nSpeedLimit=1000\nSpeedTime=0.5", 2500, 1000, 500},
               {"SpeedLimit=10", 0, 10, 30000},  // curl's defaults for the other
               {"SpeedTime=4", 0, 1, 4000},
               {"MaxTime=soon\nSpeedLimit=-3", 0, 0, 0}};
  int n = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.Lines);
    const QString name = temp.filePath(QString("limits-%1.conf").arg(n++));
    std::FILE* out = std::fopen(name.toLocal8Bit().constData(), "w");
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "[Limits]\n%s\n", f.Lines);
    std::fclose(out);
    const qv::TqvAppSettings s = qv::TqvAppSettings::Load(name);
    EXPECT_EQ(s.MaxTime, f.MaxTime);
    EXPECT_EQ(s.MinBytesPerSec, f.MinBytesPerSec);
    EXPECT_EQ(s.MinSpeedTime, f.MinSpeedTime);
  }

  std::vector<FtpAction> trickle = {Say("150 Here it comes\r\n")};
  // One byte every 100 ms is about 10 bytes/s, so the 100 bytes announced by SIZE would take about
  // ten seconds. That is far below the 1000 bytes/s set below, and the limit should end the
  // download after roughly half a second.
  for (int i = 0; i < 100; ++i) {
    trickle.push_back(SendData("t"));
    trickle.push_back(Pause(100));
  }
  FtpScriptServer server(AtRoot() + FtpScript{{"SIZE a.txt", {Say("213 100\r\n")}},
                                              {"SIZE a.txt", {Say("213 100\r\n")}},
                                              {"PASV", {Pasv()}},
                                              {"RETR a.txt", trickle}});
  qv::TqvAppSettings settings = shipped;
  // MaxTime stays at the shipped 0, so only the speed limit can end this download.
  settings.MinBytesPerSec = 1000;
  settings.MinSpeedTime = 500;
  Window w(settings);
  LoginScripted(w, server);
  const QString local = temp.filePath("a.txt");
  ASSERT_TRUE(w.Select("a.txt"));
  Dialogs().SaveAnswer = local;
  w.Click("btnDownload");
  ASSERT_EQ(Dialogs().Errors.size(), 1u);
  EXPECT_TRUE(Dialogs().Errors[0].contains("Transfer below 1000 bytes/s for 500 ms")) << Dialogs().Errors[0].toStdString();
  EXPECT_TRUE(Dialogs().Messages.empty());
}

// A login that waits for a server that does not answer: Abort is enabled
// and it, Logout or closing the window end the login at once, with no
// error, and leave the window idle (not busy behind an idle face), ready to
// log in elsewhere.
TEST(AppScripted, LoginThatHangsEndsAtOnceOnAbortLogoutOrClose) {
  // In the first row the server accepts the connection and says nothing. In the second it greets,
  // and then USER has an empty list of actions and so gets no answer.
  const struct {
    const char* Name;
    std::vector<FtpAction> Greeting;
    FtpScript Script;
  } hangs[] = {
      {"no greeting", {}, {}},
      {"no answer to USER", {Say("220 scripted server\r\n")}, {{"USER bob", {}}}},
  };
  const struct {
    const char* Name;
    std::function<void(Window&)> Act;
    bool Closes;
  } ways[] = {
      {"Abort", [](Window& w) { w.Click("btnAbort"); }, false},
      {"Logout", [](Window& w) { w.Click("btnLogout"); }, false},
      {"closing the window", [](Window& w) { w.Form->close(); }, true},
  };
  for (const auto& hang : hangs)
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(hang.Name) + ", " + way.Name);
      FtpScriptServer server(hang.Script, hang.Greeting);
      Window w;
      QSignalSpy closed(w.Form.get(), &qv::TMainForm::Closed);
      w.Fill(server.Port(), "bob", "pw");
      // Acts once the login waits on the server (connected, and past USER
      // where the script expects it).
      bool acted = false, abortEnabled = false, loginEnabled = true;
      // The timer is polled inside the click on Login, whose wait lets Qt events run. This is how
      // a second button can be pressed while the first click has not returned.
      QTimer watch;
      watch.setInterval(10);
      QObject::connect(&watch, &QTimer::timeout, [&] {
        // Without a script the connection alone shows that the login is waiting. With one, the
        // test also waits for the first line, so that USER is really pending. The flag is set
        // before acting, so a tick delivered during the action does not act again.
        if (acted || !server.Connected() || (!hang.Script.empty() && server.Lines().empty())) return;
        acted = true;
        abortEnabled = w.Button("btnAbort")->isEnabled();
        loginEnabled = w.Button("btnLogin")->isEnabled();
        way.Act(w);
      });
      watch.start();
      QElapsedTimer took;
      took.start();
      w.Click("btnLogin");
      watch.stop();
      ASSERT_TRUE(acted);
      // Both flags were preset to the opposite of what is expected here, so these checks pass only
      // with values read while the login was waiting.
      EXPECT_TRUE(abortEnabled);
      EXPECT_FALSE(loginEnabled);
      // The window's time-out is 15 s: the login did not sit it out.
      EXPECT_LT(took.elapsed(), 5000);
      EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
      EXPECT_TRUE(Dialogs().Messages.empty());
      EXPECT_FALSE(w.Form->Busy());
      EXPECT_FALSE(w.Form->Ftp().Active());
      EXPECT_EQ(w.Form->windowTitle(), "Portulan Sample");
      if (way.Closes) {
        EXPECT_EQ(closed.count(), 1);
        // A closed window is not used again. After the other two ways the same window must be able
        // to log in to another server.
        continue;
      }
      EXPECT_TRUE(w.Button("btnLogin")->isEnabled());
      FtpScriptServer answering(AtRoot());
      LoginScripted(w, answering);
      EXPECT_EQ(w.Form->windowTitle(), "Portulan - Connected");
    }
}

// ---------------------------------------------------------------------------
// The pump: Qt events inside the library's waits, the queue inside Qt's loop

std::uint64_t CpuMs() {
  // CPU time of the whole process, all threads included, in milliseconds. 1 s and 234567890 ns
  // give 1234. Only the difference between two readings means anything to the test.
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

TEST(QtMessagePump, QtEventsRunInsideAWaitThatStaysIdle) {
  App();
  bool fired = false;
  QTimer::singleShot(50, [&] { fired = true; });
  const std::uint64_t cpu = CpuMs();
  const std::uint64_t start = qv::GetTickCount64();
  // A wait as the library's loops do it: wake for messages, dispatch them.
  while (qv::GetTickCount64() - start < 600) {
    // A wait lasts at most 100 ms, so the loop ends no later than about 700 ms after it began. A
    // result of 0 is taken to mean that messages are waiting. The 50 ms timer is due long before
    // the end and can fire only if the wait itself runs Qt's events.
    if (qv::MsgWaitForObjects(nullptr, 0, 100, true) == 0) qv::TqvMessageQueue::Current().DispatchPending();
  }
  EXPECT_TRUE(fired);
  // 600 ms of waiting: a busy loop would burn about as much CPU.
  EXPECT_LT(CpuMs() - cpu, 200u);
}

TEST(QtMessagePump, QueueMessagesAndTimersFireWhileQtIsIdle) {
  App();
  QEventLoop loop;
  std::vector<std::uint32_t> got;
  // The handler notes the order of arrival and ends the loop at the first timer message. It holds
  // references to loop and got, so the window is released before either of them goes out of scope.
  const qv::TqvMessageWindow target = qv::AllocateMessageWindow([&](qv::TqvMessage& AMessage) {
    got.push_back(AMessage.Msg);
    if (AMessage.Msg == qv::WM_TIMER) loop.quit();
  });
  // The message is posted from another thread to a window of this one. The join before the loop
  // starts means it is already queued, well ahead of the 150 ms timer, which is why the order
  // expected below is fixed.
  std::thread poster([target] { qv::PostMessage(target, qv::WM_USER + 1, 0, 0); });
  poster.join();
  qv::TqvMessageQueue::Current().SetTimer(target, 1, 150);
  // If the queue's messages were not delivered, this would still end the loop, and the comparison
  // would fail instead of the test hanging.
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);  // bound
  loop.exec();
  qv::ReleaseMessageWindow(target);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{qv::WM_USER + 1, qv::WM_TIMER}));
}

}  // namespace
