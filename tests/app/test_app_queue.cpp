// The window's transfer queue on the engine, against vsftpd and pure-ftpd:
// what it moves, what its rows say (honestly: no "Done" for a part),
// cancel, retry with resume, moves, the target-exists question, failures
// with the server's or the system's reason, and the question's dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/qvClientTransfers.h"
#include "app/qvQueueQuestions.h"
#include "app/qvQueueView.h"
#include "app/qvTransferQueue.h"
#include "appTestSupport.h"
#include "tests/peers/qvTestPeers.h"

namespace {

using namespace qvtest;
namespace fs = std::filesystem;
using qv::TqvQueueRowState;
using qv::TqvTargetAction;

// Binding the reference at namespace scope runs Instance() while this file's globals are
// initialised, so the environment exists before the first test body starts. Nothing reads the name
// afterwards, hence the maybe_unused.
[[maybe_unused]] const AppEnvironment& TheApp = AppEnvironment::Instance();

// Bounds of every wait: a hanging transfer fails the test instead.
constexpr int kWaitMs = 60000;

// The same size and seed give the same bytes on every run, because the standard fixes the output
// of mt19937. Each byte is the low eight bits of one draw. Files that must be told apart get
// different seeds.
std::string RandomBytes(std::size_t ASize, unsigned ASeed) {
  std::string data(ASize, '\0');
  std::mt19937 rng(ASeed);
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

// Missing parent folders are made first, so a test can write "/tree/sub/two.txt" straight away. An
// existing file is replaced, not appended to. The stream is a temporary, closed at the end of its
// statement, so the data has left its buffer before the queue or the server reads the file.
void WriteFile(const std::string& APath, const std::string& AData) {
  fs::create_directories(fs::path(APath).parent_path());
  std::ofstream(APath, std::ios::binary | std::ios::trunc) << AData;
}

// The commands the sessions sent, from their own threads.
struct CommandLog {
  // Guards Lines: the session threads append while the test thread searches, so every access takes
  // this lock first.
  std::mutex Lock;
  std::vector<std::string> Lines;
  // Compares whole lines, so "REST 50000" is not found in "REST 500001". The sessions' callback
  // must therefore store lines without their line end.
  bool Has(const std::string& ALine) {
    std::lock_guard<std::mutex> g(Lock);
    return std::find(Lines.begin(), Lines.end(), ALine) != Lines.end();
  }
  // The lines that begin with APrefix, for a failure's message.
  std::string Starting(const std::string& APrefix) {
    std::lock_guard<std::mutex> g(Lock);
    std::string out;
    // rfind with start position 0 can match only at the beginning of the line, which makes it a
    // prefix test.
    for (const std::string& l : Lines)
      if (l.rfind(APrefix, 0) == 0) out += l + "; ";
    return out;
  }
};

// A queue logged in to APeer; ABitsPerSec slows every data connection.
struct QueueOn {
  // Sets up the login and the session hook, but transfers nothing itself: the tests add items
  // afterwards. SetConnection has to come before the first item, since it carries the host, the
  // user and the password.
  QueueOn(const TestPeer& APeer, int ABitsPerSec = 0) {
    App();
    qv::TqvSite site = qv::TqvSite::Create("peer");
    site.Host = "127.0.0.1";
    site.Port = APeer.Port();
    site.User = QString::fromStdString(APeer.Value("USER"));
    qv::TqvSiteSecrets secrets;
    secrets.Password = QString::fromStdString(APeer.Value("PASS"));
    // The hook and the command callback hold their own shared pointer to the log instead of
    // capturing this. The log thus lives as long as a callback that may still write to it, even
    // while this object is being destroyed.
    auto log = Log;
    Queue.SetConnection(site, secrets, [ABitsPerSec, log](qv::TqvFtp& AFtp, int) {
      AFtp.SetTimeOut(15000);
      AFtp.SetConnectTimeOut(10000);
      AFtp.SetBitsPerSec(ABitsPerSec);
      AFtp.OnSendCommand = [log](void*, const std::string& ALine) {
        // The command arrives as const and may end in CR LF. The copy is stripped so that a test
        // can look for plain "REST 1234".
        std::string line = ALine;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::lock_guard<std::mutex> g(log->Lock);
        log->Lines.push_back(line);
      };
    });
  }

  QAbstractItemModel& Model() const { return *Queue.Model(); }
  int Rows() const { return Model().rowCount(); }
  QString Text(int ARow, int AColumn) const { return Model().index(ARow, AColumn).data().toString(); }
  QString State(int ARow) const { return Text(ARow, qv::qcState); }
  // The state as a value, read from a role on column 0. Tests prefer it where the visible text
  // varies, as with "Failed: " and a reason, or where one state has two texts.
  TqvQueueRowState RowState(int ARow) const {
    return static_cast<TqvQueueRowState>(Model().index(ARow, 0).data(qv::QueueStateRole).toInt());
  }
  // The progress column shows a percentage, while its UserRole holds the exact byte count. Tests
  // compare that count with file sizes and REST offsets.
  qint64 Bytes(int ARow) const { return Model().index(ARow, qv::qcProgress).data(Qt::UserRole).toLongLong(); }
  // Returns the first row whose name matches exactly, or -1. Folder names end in a slash and names
  // inside a tree carry their path, so "one.bin" and "tree/one.bin" are different rows.
  int Find(const QString& AName) const {
    for (int r = 0; r < Rows(); ++r)
      if (Text(r, qv::qcName) == AName) return r;
    return -1;
  }
  std::vector<QString> Names() const {
    std::vector<QString> out;
    for (int r = 0; r < Rows(); ++r) out.push_back(Text(r, qv::qcName));
    return out;
  }
  int Count(TqvQueueRowState AState) const {
    int n = 0;
    for (int r = 0; r < Rows(); ++r) n += RowState(r) == AState;
    return n;
  }
  // qWaitFor keeps the event loop turning while it polls Busy(), so signals and model updates are
  // delivered during the wait. It returns false on timeout, which is why callers wrap it in
  // ASSERT_TRUE.
  bool WaitIdle(int ATimeOutMs = kWaitMs) {
    return QTest::qWaitFor([this] { return !Queue.Busy(); }, ATimeOutMs);
  }

  // The order of these members matters. Queue is built with a reference to Questions, so it is
  // declared last: constructed after the other two and destroyed before them.
  RecordingQuestions Questions;
  std::shared_ptr<CommandLog> Log = std::make_shared<CommandLog>();
  qv::TqvTransferQueue Queue{Questions};
};

// The peers for tests whose outcome must not depend on one server's listing format or reply
// wording. The other tests use vsftpd alone.
const char* const kPeers[] = {"vsftpd", "pure-ftpd"};

// ---------------------------------------------------------------------------
// Files and trees, both ways

TEST(TransferQueue, FilesAndTreesArriveWholeBothWays) {
  for (const char* name : kPeers) {
    SCOPED_TRACE(name);
    TestPeer peer(name);
    QV_REQUIRE_PEER(peer);
    // SERVED is the server's root as a path on this machine. The test writes sources there and
    // reads uploads back directly, so the checks do not pass through the client under test.
    const std::string served = peer.Value("SERVED");
    const std::string data = RandomBytes(300000, 1);
    WriteFile(served + "/tree/one.bin", data);
    WriteFile(served + "/tree/sub/two.txt", "two\n");
    // A folder without files shows that folders are created for their own sake, not just as
    // parents of a downloaded file.
    fs::create_directories(served + "/tree/sub/empty");
    QTemporaryDir local;
    const QString up = local.filePath("up");
    WriteFile((up + "/a.txt").toStdString(), "upload a\n");
    WriteFile((up + "/inner/b.bin").toStdString(), RandomBytes(70000, 2));

    QueueOn q(peer);
    // Both spies are attached before anything is added, so no early signal can be missed.
    QSignalSpy finished(&q.Queue, &qv::TqvTransferQueue::ItemFinished);
    QSignalSpy allDone(&q.Queue, &qv::TqvTransferQueue::Finished);
    q.Queue.AddDownload("/tree/one.bin", local.filePath("one.bin"), false);
    q.Queue.AddDownload("/tree", local.filePath("down"), true);
    q.Queue.AddUpload(local.filePath("up/a.txt"), "/upload/a.txt", false);
    q.Queue.AddUpload(up, "/upload/tree", true);
    EXPECT_TRUE(q.Queue.Busy());
    ASSERT_TRUE(q.WaitIdle());
    // Finished tells that the whole queue has run dry, not that one item ended: four added items,
    // two of them trees, give one signal.
    EXPECT_EQ(allDone.count(), 1);

    EXPECT_TRUE(ReadFile(local.filePath("one.bin").toStdString()) == data);
    EXPECT_TRUE(ReadFile(local.filePath("down/one.bin").toStdString()) == data);
    EXPECT_EQ(ReadFile(local.filePath("down/sub/two.txt").toStdString()), "two\n");
    EXPECT_TRUE(fs::is_directory(local.filePath("down/sub/empty").toStdString()));
    EXPECT_EQ(ReadFile(served + "/upload/a.txt"), "upload a\n");
    EXPECT_EQ(ReadFile(served + "/upload/tree/a.txt"), "upload a\n");
    EXPECT_TRUE(ReadFile(served + "/upload/tree/inner/b.bin") == ReadFile((up + "/inner/b.bin").toStdString()));

    // Each file of the trees has its row behind its folder's.
    const struct {
      const char* Name;
      const char* Direction;
      // Sizes are shown in binary units with one decimal: 300000 / 1024 = 292.97 gives "293.0
      // KiB", and 70000 / 1024 = 68.36 gives "68.4 KiB". Folders show no size.
      const char* Size;
      const char* State;
    } rows[] = {{"one.bin", "Download", "293.0 KiB", "Done"},     {"tree/", "Download", "", "Listed"},
                {"tree/sub/", "Download", "", "Listed"},          {"tree/sub/two.txt", "Download", "4 B", "Done"},
                {"tree/one.bin", "Download", "293.0 KiB", "Done"}, {"tree/sub/empty/", "Download", "", "Listed"},
                {"a.txt", "Upload", "9 B", "Done"},               {"up/", "Upload", "", "Listed"},
                {"up/a.txt", "Upload", "9 B", "Done"},            {"up/inner/b.bin", "Upload", "68.4 KiB", "Done"}};
    for (const auto& r : rows) {
      SCOPED_TRACE(r.Name);
      const int at = q.Find(r.Name);
      ASSERT_GE(at, 0);
      EXPECT_EQ(q.Text(at, qv::qcDirection), r.Direction);
      EXPECT_EQ(q.Text(at, qv::qcSize), r.Size);
      EXPECT_EQ(q.State(at), r.State);
      // Folder rows have no bytes of their own, so progress and speed are checked for files only.
      // A finished file shows 100 and an empty speed.
      if (!q.Model().index(at, 0).data(qv::QueueFolderRole).toBool()) {
        EXPECT_EQ(q.Text(at, qv::qcProgress), "100");
        EXPECT_EQ(q.Text(at, qv::qcSpeed), "");
      }
    }
    EXPECT_LT(q.Find("tree/sub/"), q.Find("tree/sub/two.txt"));
    EXPECT_LT(q.Find("tree/"), q.Find("tree/one.bin"));
    EXPECT_EQ(q.Bytes(q.Find("tree/one.bin")), 300000);
    // Folder rows count here too: their text says "Listed", but their state value is rsDone like
    // that of a finished file.
    EXPECT_EQ(q.Count(TqvQueueRowState::rsDone), q.Rows());
    // Every item was reported finished, and well.
    EXPECT_EQ(finished.count(), q.Rows());
    // Argument 3, the second of the signal's two bools, is the success flag.
    for (const auto& args : finished) EXPECT_TRUE(args.at(3).toBool()) << args.at(1).toString().toStdString();
    // No target existed beforehand, so the queue had nothing to ask.
    EXPECT_TRUE(q.Questions.Asked.empty());
  }
}

// ---------------------------------------------------------------------------
// Parallel transfers, cancel mid-way, retry resumes

TEST(TransferQueue, ParallelTransfersCancelMidwayKeepThePartAndRetryResumesIt) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  const std::string served = peer.Value("SERVED");
  const std::string big = RandomBytes(4u << 20, 3);
  WriteFile(served + "/par/big.bin", big);
  // Seeds 10 to 15 make the six files differ, so data written to the wrong target would fail the
  // comparison below.
  for (int i = 0; i < 6; ++i) WriteFile(served + "/par/f" + std::to_string(i) + ".bin", RandomBytes(400000, 10 + i));
  QTemporaryDir local;
  // 2 MB/s a session: the big file takes 2 s, the cancel lands within it.
  QueueOn q(peer, 16000000);
  // The wait for two running rows further down relies on this default.
  ASSERT_EQ(q.Queue.Parallel(), 2);
  // The sessions report progress every 100 ms each; the model changes at
  // most every 100 ms in all.
  QSignalSpy changes(&q.Model(), &QAbstractItemModel::dataChanged);
  // Started before the first item is added, so the time span covers every change the spy counts.
  QElapsedTimer running;
  running.start();
  q.Queue.AddDownload("/par/big.bin", local.filePath("big.bin"), false);
  for (int i = 0; i < 6; ++i)
    q.Queue.AddDownload(QString("/par/f%1.bin").arg(i), local.filePath(QString("f%1.bin").arg(i)), false);
  // The row number is kept for the rest of the test. That works because nothing is moved and later
  // items are added behind it.
  const int bigRow = q.Find("big.bin");
  ASSERT_EQ(bigRow, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return q.Count(TqvQueueRowState::rsRunning) == 2; }, kWaitMs));
  // Cancelling before any byte has arrived would leave no part, and the retry would have nothing
  // to resume.
  ASSERT_TRUE(QTest::qWaitFor([&] { return q.Bytes(bigRow) > 0; }, kWaitMs));
  EXPECT_EQ(q.State(bigRow), "Running");
  ASSERT_TRUE(QTest::qWaitFor([&] { return running.elapsed() > 1000; }, kWaitMs));
  // With 1050 ms elapsed the limit is 1050 / 100 + 2 = 12 changes, the 2 being slack for changes
  // at the edges. The lower limit below makes sure that progress is shown at all and not merely
  // held back.
  EXPECT_LE(changes.count(), running.elapsed() / 100 + 2);
  EXPECT_GE(changes.count(), 5);
  q.Queue.Cancel(bigRow);
  ASSERT_TRUE(q.WaitIdle());

  ASSERT_EQ(q.RowState(bigRow), TqvQueueRowState::rsCancelled);
  // The byte count at the moment of cancelling. It must agree with the size of the part on disk
  // and with the offset the retry asks for.
  const qint64 at = q.Bytes(bigRow);
  ASSERT_GT(at, 0);
  ASSERT_LT(at, static_cast<qint64>(big.size()));
  // Matches, for example, "Cancelled at 1.9 MiB of 4.0 MiB". The first amount depends on timing,
  // so its unit is left open; the total is fixed, as 4 << 20 bytes are exactly 4.0 MiB.
  const QRegularExpression cancelled(R"(^Cancelled at (\d+\.\d (KiB|MiB)|\d+ B) of 4\.0 MiB$)");
  EXPECT_TRUE(cancelled.match(q.State(bigRow)).hasMatch()) << q.State(bigRow).toStdString();
  EXPECT_NE(q.Text(bigRow, qv::qcProgress), "100");
  // The part stays under the target's name, holding exactly what the row says.
  const std::string part = ReadFile(local.filePath("big.bin").toStdString());
  EXPECT_EQ(static_cast<qint64>(part.size()), at);
  // A matching length is not enough: the part must be a true prefix of the source, or resuming
  // behind it would produce a damaged file.
  EXPECT_TRUE(part == big.substr(0, part.size()));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(q.State(q.Find(QString("f%1.bin").arg(i))), "Done");
    EXPECT_TRUE(ReadFile(local.filePath(QString("f%1.bin").arg(i)).toStdString()) ==
                ReadFile(served + "/par/f" + std::to_string(i) + ".bin"));
  }

  // A fresh spy, created after the first run has ended, so it counts the retry's result alone.
  QSignalSpy finished(&q.Queue, &qv::TqvTransferQueue::ItemFinished);
  q.Queue.Retry(bigRow);
  EXPECT_TRUE(q.Queue.Busy());
  EXPECT_EQ(q.State(bigRow), "Queued");
  ASSERT_TRUE(q.WaitIdle());
  EXPECT_EQ(q.State(bigRow), "Done");
  EXPECT_TRUE(ReadFile(local.filePath("big.bin").toStdString()) == big);
  // Equal content would also result from fetching the whole file again. The REST command with the
  // old byte count is what proves that the transfer was resumed.
  EXPECT_TRUE(q.Log->Has("REST " + std::to_string(at))) << q.Log->Starting("REST");
  ASSERT_EQ(finished.count(), 1);
  EXPECT_TRUE(finished.at(0).at(3).toBool());
}

// Retry of a row that is done, and cancel of one that ended, change nothing.
TEST(TransferQueue, RetryAndCancelOfFinishedRowsDoNothing) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  QTemporaryDir local;
  QueueOn q(peer);
  q.Queue.AddDownload("/small.txt", local.filePath("small.txt"), false);
  ASSERT_TRUE(q.WaitIdle());
  QSignalSpy finished(&q.Queue, &qv::TqvTransferQueue::ItemFinished);
  q.Queue.Retry(0);
  q.Queue.Cancel(0);
  q.Queue.Retry(5);  // no such row
  EXPECT_FALSE(q.Queue.Busy());
  EXPECT_EQ(q.State(0), "Done");
  // The wait turns the event loop, so a signal that was merely delayed would reach the spy before
  // the count is checked.
  QTest::qWait(150);  // a flush would have come by now
  EXPECT_EQ(finished.count(), 0);
}

// ---------------------------------------------------------------------------
// Moves

TEST(TransferQueue, MoveReordersQueuedItemsAndTheyRunInTheNewOrder) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  const std::string served = peer.Value("SERVED");
  // 1 MiB at 2 MB/s runs for about half a second. All the moves below have to happen within that
  // time, while the other rows are still queued.
  WriteFile(served + "/mv/slow.bin", RandomBytes(1u << 20, 4));
  for (const char* n : {"a", "b", "c", "d"}) WriteFile(served + "/mv/" + n + ".txt", std::string(n) + "\n");
  QTemporaryDir local;
  // One session at 2 MB/s: the others stay queued while slow.bin runs.
  QueueOn q(peer, 16000000);
  // Set before anything is added. With two sessions the finishing order would depend on timing and
  // could not be compared with the row order.
  q.Queue.SetParallel(1);
  {
    // The inner block destroys the view before the queue it refers to.
    qv::TqvQueueView view(q.Queue);
    view.show();
    for (const char* n : {"slow.bin", "a.txt", "b.txt", "c.txt", "d.txt"})
      q.Queue.AddDownload(QString("/mv/") + n, local.filePath(n), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return q.RowState(0) == TqvQueueRowState::rsRunning; }, kWaitMs));
    // The second argument is the row the item ends up in. From slow, a, b, c, d, Move(4, 1) gives
    // slow, d, a, b, c; Move(1, 3) then gives slow, a, b, d, c.
    q.Queue.Move(4, 1);  // d before a
    q.Queue.Move(1, 3);  // then behind b
    EXPECT_EQ(q.Names(), (std::vector<QString>{"slow.bin", "a.txt", "b.txt", "d.txt", "c.txt"}));
    // The view's buttons do the same: c up.
    view.Table()->selectRow(4);
    auto* upButton = view.findChild<QPushButton*>("btnQueueUp");
    auto* downButton = view.findChild<QPushButton*>("btnQueueDown");
    ASSERT_TRUE(upButton && downButton);
    // The selected row is the last one, so it can go up but not down.
    EXPECT_TRUE(upButton->isEnabled());
    EXPECT_FALSE(downButton->isEnabled());
    upButton->click();
    EXPECT_EQ(q.Names(), (std::vector<QString>{"slow.bin", "a.txt", "b.txt", "c.txt", "d.txt"}));
    view.Table()->selectRow(1);
    downButton->click();  // a behind b
    EXPECT_EQ(q.Names(), (std::vector<QString>{"slow.bin", "b.txt", "a.txt", "c.txt", "d.txt"}));
    q.Queue.Move(4, 1);  // d first
    EXPECT_EQ(q.Names(), (std::vector<QString>{"slow.bin", "d.txt", "b.txt", "a.txt", "c.txt"}));

    std::vector<QString> order;
    // The signal's first argument is the local path, and its file name identifies the item. The
    // connection is made before the event loop turns again, so that slow.bin is recorded as well.
    QObject::connect(&q.Queue, &qv::TqvTransferQueue::ItemFinished,
                     [&](const QString& ALocal, const QString&, bool, bool) { order.push_back(QFileInfo(ALocal).fileName()); });
    ASSERT_TRUE(q.WaitIdle());
    // One session: they finish in the order they run.
    EXPECT_EQ(order, (std::vector<QString>{"slow.bin", "d.txt", "b.txt", "a.txt", "c.txt"}));
  }
}

// ---------------------------------------------------------------------------
// The target exists

TEST(TransferQueue, ExistingTargetIsAskedAboutAndTheAnswerIsFollowed) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  const std::string served = peer.Value("SERVED");
  const std::string source = RandomBytes(200000, 5);
  const std::string other = "some other content\n";
  const struct {
    const char* Name;
    bool Upload;
    // For the resume cases this is a true prefix of the source, 70000 or 50000 of its 200000
    // bytes. The result equals the source only if exactly the missing rest is appended.
    std::string Existing;  // what the target holds
    std::vector<qv::TqvTargetAnswer> Answers;
    // Compared as a prefix, so the row may say more after the word.
    const char* State;
    // Where the source's bytes end up, and what the old target holds then.
    const char* Arrived;
    // Content of x.bin afterwards. A rename must leave it untouched, while overwrite and resume
    // turn it into the source.
    std::string TargetAfter;
    bool Rest;  // resumed: REST at the old size
  } cases[] = {
      {"overwrite", false, other, {{TqvTargetAction::taOverwrite, {}, false}}, "Done", "x.bin", source, false},
      {"resume", false, source.substr(0, 70000), {{TqvTargetAction::taResume, {}, false}}, "Done", "x.bin", source, true},
      {"skip", false, other, {{TqvTargetAction::taSkip, {}, false}}, "Skipped", nullptr, other, false},
      {"rename to a free name", false, other, {{TqvTargetAction::taRename, {}, false}}, "Done", "x (1).bin", other, false},
      {"rename as typed", false, other, {{TqvTargetAction::taRename, "typed.bin", false}}, "Done", "typed.bin", other,
       false},
      {"upload overwrite", true, other, {{TqvTargetAction::taOverwrite, {}, false}}, "Done", "x.bin", source, false},
      {"upload resume", true, source.substr(0, 50000), {{TqvTargetAction::taResume, {}, false}}, "Done", "x.bin", source,
       true},
      {"upload skip", true, other, {{TqvTargetAction::taSkip, {}, false}}, "Skipped", nullptr, other, false},
      {"upload rename", true, other, {{TqvTargetAction::taRename, {}, false}}, "Done", "x (1).bin", other, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    QTemporaryDir local;
    // Every case gets its own remote folder, t0, t1 and so on. They share one server, and an x.bin
    // left by an earlier case would otherwise change what is found.
    const std::string remoteDir = "/upload/t" + std::to_string(n++);
    const std::string servedDir = served + remoteDir;
    fs::create_directories(servedDir);
    // The server writes under its own user, and a renamed upload creates a new file here, which
    // needs write permission on the folder itself.
    fs::permissions(servedDir, fs::perms::all);
    const std::string localFile = local.filePath("x.bin").toStdString();
    // The two sides swap with the direction: the source lies where the transfer starts, the
    // existing file where it ends.
    WriteFile(c.Upload ? localFile : servedDir + "/x.bin", source);
    WriteFile(c.Upload ? servedDir + "/x.bin" : localFile, c.Existing);
    if (c.Upload) fs::permissions(servedDir + "/x.bin", fs::perms::all);  // the server's user writes it
    // The target's folder as a local path in both directions, so the checks below need not tell
    // them apart.
    const std::string here = c.Upload ? servedDir : local.path().toStdString();

    QueueOn q(peer);
    q.Questions.Answers = c.Answers;
    if (c.Upload)
      q.Queue.AddUpload(QString::fromStdString(localFile), QString::fromStdString(remoteDir + "/x.bin"), false);
    else
      q.Queue.AddDownload(QString::fromStdString(remoteDir + "/x.bin"), QString::fromStdString(localFile), false);
    ASSERT_TRUE(q.WaitIdle());
    ASSERT_EQ(q.Questions.Asked.size(), 1u);
    const qv::TqvTargetQuestion& asked = q.Questions.Asked[0];
    EXPECT_EQ(asked.Name, "x.bin");
    EXPECT_EQ(asked.Upload, c.Upload);
    EXPECT_EQ(asked.SourceSize, static_cast<qint64>(source.size()));
    EXPECT_EQ(asked.TargetSize, static_cast<qint64>(c.Existing.size()));
    EXPECT_TRUE(asked.TargetPath.endsWith("x.bin")) << asked.TargetPath.toStdString();
    EXPECT_TRUE(q.State(0).startsWith(c.State)) << q.State(0).toStdString();
    EXPECT_TRUE(ReadFile(here + "/x.bin") == c.TargetAfter);
    // Set where the source arrived under some name. A rename without a typed name takes a free
    // one, so with x.bin present the bytes land in "x (1).bin".
    if (c.Arrived) {
      EXPECT_TRUE(ReadFile(here + "/" + c.Arrived) == source) << c.Arrived;
    }
    // Checked both ways: a resume must send REST with the old size, such as "REST 70000", and the
    // other answers must not. Overwriting the 19 bytes of other content, for instance, must not
    // send "REST 19".
    EXPECT_EQ(q.Log->Has("REST " + std::to_string(c.Existing.size())), c.Rest) << q.Log->Starting("REST");
  }
}

TEST(TransferQueue, ApplyToAllAnswersTheRestOfTheQueueWithoutAsking) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  const std::string served = peer.Value("SERVED");
  const struct {
    const char* Name;
    // The third value of the answer, true in both cases, is what makes it stand for all later
    // conflicts.
    qv::TqvTargetAnswer First;
    bool Overwritten;
  } cases[] = {{"overwrite all", {TqvTargetAction::taOverwrite, {}, true}, true},
               {"skip all", {TqvTargetAction::taSkip, {}, true}, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    QTemporaryDir local;
    const std::string dir = "/all" + std::to_string(n++);
    for (int i = 0; i < 4; ++i) {
      WriteFile(served + dir + "/f" + std::to_string(i) + ".txt", "new " + std::to_string(i) + "\n");
      WriteFile(local.filePath(QString("down/f%1.txt").arg(i)).toStdString(), "old\n");
    }
    QueueOn q(peer);
    q.Questions.Answers = {c.First};
    q.Queue.AddDownload(QString::fromStdString(dir), local.filePath("down"), true);
    ASSERT_TRUE(q.WaitIdle());
    // Four files collide, yet one question is recorded: the first answer settled the other three.
    EXPECT_EQ(q.Questions.Asked.size(), 1u);
    for (int i = 0; i < 4; ++i) {
      const std::string expected = c.Overwritten ? "new " + std::to_string(i) + "\n" : "old\n";
      EXPECT_EQ(ReadFile(local.filePath(QString("down/f%1.txt").arg(i)).toStdString()), expected) << i;
    }
    // The remembered answer also stands for items added later.
    WriteFile(local.filePath("again.txt").toStdString(), "old\n");
    q.Queue.AddDownload(QString::fromStdString(dir + "/f0.txt"), local.filePath("again.txt"), false);
    ASSERT_TRUE(q.WaitIdle());
    EXPECT_EQ(q.Questions.Asked.size(), 1u);
    EXPECT_EQ(ReadFile(local.filePath("again.txt").toStdString()), c.Overwritten ? "new 0\n" : "old\n");
  }
}

// ---------------------------------------------------------------------------
// Failures say why

TEST(TransferQueue, FailedItemsShowTheServersOrTheSystemsReason) {
  for (const char* name : kPeers) {
    SCOPED_TRACE(name);
    TestPeer peer(name);
    QV_REQUIRE_PEER(peer);
    QTemporaryDir local;
    WriteFile(local.filePath("plain").toStdString(), "a file, no folder\n");
    WriteFile(local.filePath("up.txt").toStdString(), "up\n");
    const struct {
      const char* Name;
      bool Upload;
      QString From, To;
      // Patterns, since the servers word their replies differently. "^55[0-9] " wants the server's
      // reply code at the start, such as 550; the other two want the system's error text.
      const char* Reason;  // a pattern of the text after "Failed: "
    } cases[] = {
        {"missing remote file", false, "/no-such-file.txt", local.filePath("n.txt"), "^55[0-9] "},
        {"local folder is a file", false, "/small.txt", local.filePath("plain/small.txt"), "[Nn]ot a directory"},
        {"missing local file", true, local.filePath("gone.txt"), "/upload/gone.txt", "[Nn]o such file"},
        {"upload into a missing folder", true, local.filePath("up.txt"), "/no-such-folder/up.txt", "^55[0-9] "},
    };
    QueueOn q(peer);
    QSignalSpy finished(&q.Queue, &qv::TqvTransferQueue::ItemFinished);
    for (const auto& c : cases) {
      if (c.Upload)
        q.Queue.AddUpload(c.From, c.To, false);
      else
        q.Queue.AddDownload(c.From, c.To, false);
    }
    ASSERT_TRUE(q.WaitIdle());
    // Each single file makes one row and nothing is moved, so row r belongs to cases[r] in the
    // loop below.
    ASSERT_EQ(q.Rows(), static_cast<int>(std::size(cases)));
    for (int r = 0; r < q.Rows(); ++r) {
      SCOPED_TRACE(cases[r].Name);
      EXPECT_EQ(q.RowState(r), TqvQueueRowState::rsFailed);
      const QString state = q.State(r);
      ASSERT_TRUE(state.startsWith("Failed: ")) << state.toStdString();
      // mid(8) drops the eight characters of "Failed: ", so that a pattern's ^ anchors at the
      // reason itself.
      EXPECT_TRUE(QRegularExpression(cases[r].Reason).match(state.mid(8)).hasMatch()) << state.toStdString();
    }
    ASSERT_EQ(finished.count(), q.Rows());
    for (const auto& args : finished) EXPECT_FALSE(args.at(3).toBool());
    // A download that the server refuses must not leave an empty local file behind.
    EXPECT_FALSE(fs::exists(local.filePath("n.txt").toStdString()));
  }
}

// Below the minimum speed a transfer fails with the library's reason; the
// part it got is kept and said.
TEST(TransferQueue, StalledTransferFailsWithTheLibrarysReason) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  QTemporaryDir local;
  QueueOn q(peer, 16000000);  // 2 MB/s
  // The minimum of 10000000 bytes/s is five times what the session is allowed, so it cannot be
  // reached. The 10 MiB file would need about 5 s, far longer than the 500 ms after which the
  // transfer is given up.
  qv::TqvAppSettings limits;
  limits.MinBytesPerSec = 10000000;
  limits.MinSpeedTime = 500;
  q.Queue.SetLimits(limits);
  q.Queue.AddDownload("/big.bin", local.filePath("big.bin"), false);
  ASSERT_TRUE(q.WaitIdle());
  EXPECT_EQ(q.RowState(0), TqvQueueRowState::rsFailed);
  EXPECT_TRUE(q.State(0).startsWith("Failed: Transfer below 10000000 bytes/s for 500 ms")) << q.State(0).toStdString();
  // Only the start and the end of the text are compared, because the number of bytes received in
  // between varies from run to run.
  EXPECT_TRUE(q.State(0).endsWith(" of 10.0 MiB)")) << q.State(0).toStdString();
  EXPECT_EQ(static_cast<qint64>(fs::file_size(local.filePath("big.bin").toStdString())), q.Bytes(0));
}

// Destroying the queue while it transfers cancels and returns soon; the
// part stays.
TEST(TransferQueue, DestroyedWhileTransferringEndsPromptly) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  QTemporaryDir local;
  // Held by pointer so that the test chooses the moment of destruction. At 1 MB/s the file needs
  // over 10 s, so the 5 s limit below cannot be met by simply letting the transfer finish.
  auto q = std::make_unique<QueueOn>(peer, 8000000);
  q->Queue.AddDownload("/big.bin", local.filePath("big.bin"), false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return q->Bytes(0) > 0; }, kWaitMs));
  QElapsedTimer timer;
  timer.start();
  q.reset();
  EXPECT_LT(timer.elapsed(), 5000);
  const auto size = fs::file_size(local.filePath("big.bin").toStdString());
  EXPECT_GT(size, 0u);
  // Smaller than the full 10 MiB: the transfer was cut off, not completed.
  EXPECT_LT(size, 10u << 20);
}

// ---------------------------------------------------------------------------
// The dialog

// How many transfers run at once is the user's choice in the queue pane,
// kept for the next start; 2 until chosen.
TEST(TransferQueue, ParallelTransfersAreASettingKeptForTheNextStart) {
  App();
  // A settings file left by an earlier run would hide the default of 2. It is removed again at the
  // end, so that the 5 chosen here does not reach other tests.
  QFile::remove(qv::TqvClientTransfers::SettingsFileName());
  RecordingQuestions questions;
  // ADD_FAILURE records the missing box but does not stop the test, so callers must check the
  // returned pointer before using it.
  const auto spin = [](qv::TqvClientTransfers& ATransfers) {
    auto* box = ATransfers.View()->findChild<QSpinBox*>("sbParallel");
    if (!box) ADD_FAILURE() << "no sbParallel";
    return box;
  };
  {
    // The first object is gone before the second is made, so the value can reach the second only
    // through what was stored.
    qv::TqvClientTransfers transfers(qv::TqvAppSettings{}, &questions, nullptr);
    QSpinBox* box = spin(transfers);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->value(), 2);
    EXPECT_EQ(transfers.Queue().Parallel(), 2);
    box->setValue(5);
    // The new number reaches the queue within setValue itself; no event loop runs in between.
    EXPECT_EQ(transfers.Queue().Parallel(), 5);
  }
  qv::TqvClientTransfers again(qv::TqvAppSettings{}, &questions, nullptr);
  QSpinBox* box = spin(again);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->value(), 5);
  EXPECT_EQ(again.Queue().Parallel(), 5);
  QFile::remove(qv::TqvClientTransfers::SettingsFileName());
}

TEST(TargetExistsDialog, ButtonsGiveTheirAnswer) {
  App();
  const struct {
    const char* Button;  // nullptr: Escape
    bool ApplyToAll;
    TqvTargetAction Action;
    const char* Typed;  // for Rename…: what the name dialog gets (nullptr: cancelled, then Skip)
    // The name the answer carries. Typing "other.txt" gives "other.txt", while the unchanged
    // "x.txt" or an empty text gives an empty name, which the queue takes as a request for a free
    // one.
    const char* NewName;
  } cases[] = {
      {"btnOverwrite", false, TqvTargetAction::taOverwrite, nullptr, ""},
      {"btnResume", true, TqvTargetAction::taResume, nullptr, ""},
      {"btnSkip", true, TqvTargetAction::taSkip, nullptr, ""},
      {nullptr, false, TqvTargetAction::taSkip, nullptr, ""},
      {"btnRename", false, TqvTargetAction::taRename, "other.txt", "other.txt"},
      {"btnRename", false, TqvTargetAction::taRename, "x.txt", ""},  // the name as it was: a free one
      {"btnRename", true, TqvTargetAction::taRename, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Button ? c.Button : "Escape");
    SCOPED_TRACE(c.Typed ? c.Typed : "-");
    qv::TqvTargetQuestion question{"x.txt", "/tmp/x.txt", 100, 40, false};
    qv::TqvTargetExistsDialog dialog(question);
    dialog.show();
    // The window must really be on screen first, so that the Escape key press has a window to go
    // to.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QString text = dialog.findChild<QLabel*>("lblQuestion")->text();
    EXPECT_TRUE(text.contains("/tmp/x.txt") && text.contains("40 bytes") && text.contains("100 bytes"))
        << text.toStdString();
    dialog.findChild<QCheckBox*>("cbApplyToAll")->setChecked(c.ApplyToAll);
    if (c.Typed) {
      // The name dialog is modal: answered from the event loop it runs.
      QTimer::singleShot(0, [&c] {
        auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!input) return ADD_FAILURE() << "no name dialog";
        // The name dialog starts with the current name, which is why accepting it unchanged has to
        // be told apart from a new name.
        EXPECT_EQ(input->textValue(), "x.txt");
        input->setTextValue(c.Typed);
        input->accept();
      });
    }
    if (c.Button)
      dialog.findChild<QPushButton*>(c.Button)->click();
    else
      QTest::keyClick(&dialog, Qt::Key_Escape);
    // One click or key press is enough to close the dialog, and the answer is read from the object
    // afterwards.
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.Answer().Action, c.Action);
    EXPECT_EQ(dialog.Answer().NewName, c.NewName);
    EXPECT_EQ(dialog.Answer().ApplyToAll, c.Button && c.ApplyToAll);
  }
}

}  // namespace
