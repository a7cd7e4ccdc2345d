// The window's transfer queue against vsftpd: (1) a tree of small files
// through TqvTransferQueue with its view shown, next to portulan-ftp
// get -r --parallel on the same tree; (2) the UI thread's longest stall (the
// largest gap of a 10 ms timer) while a 1 GiB download runs through the
// queue with the view shown; (3) the CPU the client window takes, connected
// and idle.
//
//   bench_app_queue [--runs=5] [--stall-runs=3] [--files=1000] [--parallel=4] [--mib=1024]
//                   [--idle-runs=3] [--idle-seconds=10]
//                   [--only=tree,stall,idle] [--tmp=DIR] [--cli=PATH]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/qvAppDialogs.h"
#include "app/qvClientWindow.h"
#include "app/qvPasswordStore.h"
#include "app/qvQueueQuestions.h"
#include "app/qvQueueView.h"
#include "app/qvTransferQueue.h"
#include "bench/benchPeer.h"

namespace {

using namespace qvbench;
namespace fs = std::filesystem;

// File number f goes into folder f % kFolders, so file 20 shares dir0 with file 0.
constexpr int kFolders = 20;
constexpr std::int64_t kSmallSize = 4096;
// main writes big.bin as BigBytes >> 20 copies of one block, so this must stay 1 MiB. The fill
// loop there also needs a multiple of 8.
constexpr std::int64_t kBlockSize = 1 << 20;

// Nothing exists in a fresh folder; should a question come, it is skipped.
class NoQuestions : public qv::TqvQueueQuestions {
public:
  qv::TqvTargetAnswer AskTargetExists(QWidget*, const qv::TqvTargetQuestion&) override {
    ++Asked;
    return {};
  }
  int Asked = 0;
};

// The largest gap between two ticks of a 10 ms timer on the UI thread.
class GapMeter {
public:
  // A blocked event loop delays the tick, so a stall shows up as a longer gap. The 10 ms interval
  // is part of the figure: ticks at 1.000, 1.010 and 1.075 s give 65 ms, and a run without stalls
  // reads about 10, not 0.
  GapMeter() {
    // Qt's default coarse timer may shift its ticks by some percent, which would blur the gaps
    // being measured.
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      const double now = NowSeconds();
      // The first tick only sets the starting point, so time between construction and that tick is
      // not counted.
      if (FLast > 0) FMax = std::max(FMax, now - FLast);
      FLast = now;
    });
    FTimer.start();
  }
  // Stays 0 until two ticks have been seen.
  double MaxGapMs() const { return FMax * 1e3; }

private:
  QTimer FTimer;
  double FLast = 0;
  double FMax = 0;
};

// Filled in by main and then handed to the figures as const. P is valid only after StartVsftpd
// succeeded, so BenchSite and BenchSecrets must not be used before that.
struct Setup {
  Peer P;
  std::string Served, Local;
  std::vector<std::uint8_t> Block;
  int Files = 1000;
  int Parallel = 4;
  // Always a whole number of MiB, as main shifts the --mib value left by 20.
  std::int64_t BigBytes = 0;
  std::string Cli;
};

// The site and password of the bench's vsftpd.
qv::TqvSite BenchSite(const Setup& S) {
  qv::TqvSite site = qv::TqvSite::Create("bench");
  site.Host = "127.0.0.1";
  site.Port = S.P.Port;
  site.User = QString::fromStdString(S.P.User);
  return site;
}
qv::TqvSiteSecrets BenchSecrets(const Setup& S) {
  qv::TqvSiteSecrets secrets;
  secrets.Password = QString::fromStdString(S.P.Pass);
  return secrets;
}

// A directory chosen with --tmp wins without a check of its free space. Otherwise /dev/shm is
// taken when it is a tmpfs with more than ANeeded bytes free, which keeps disk speed out of the
// figures, and /tmp in the remaining cases.
std::string WorkBase(const std::string& AChosen, std::int64_t ANeeded) {
  if (!AChosen.empty()) return AChosen;
  struct statfs sfs{};
  struct statvfs vfs{};
  constexpr long kTmpfsMagic = 0x01021994;
  // The two calls answer different questions: statfs gives the file system's type, statvfs its
  // free space. The product is taken in 64 bits, from blocks available to ordinary users times the
  // fragment size.
  if (statfs("/dev/shm", &sfs) == 0 && sfs.f_type == kTmpfsMagic && statvfs("/dev/shm", &vfs) == 0 &&
      static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize) > ANeeded)
    return "/dev/shm";
  return "/tmp";
}

// Writes the same ACount bytes ARepeat times in a row, replacing an existing file. A short write
// is not continued but counts as a failure, like an error.
void WriteOrFail(const std::string& APath, const std::uint8_t* AData, std::int64_t ACount, int ARepeat) {
  const int fd = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail(APath.c_str());
  for (int i = 0; i < ARepeat; ++i)
    if (write(fd, AData, static_cast<std::size_t>(ACount)) != ACount) Fail(APath.c_str());
  close(fd);
}

// A file that can't be opened reads as an empty string. TreeMatches relies on this: served files
// hold 4096 bytes, so a missing local copy compares as different.
std::string ReadAll(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The small tree arrived whole: every served file, byte for byte.
bool TreeMatches(const Setup& S, const std::string& ALocal) {
  // The walk goes over the served tree, so additional local files go unnoticed. The count at the
  // end makes sure that all S.Files files were there to compare.
  int count = 0;
  for (const auto& e : fs::recursive_directory_iterator(S.Served + "/tree")) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), S.Served + "/tree");
    if (ReadAll(e.path()) != ReadAll(fs::path(ALocal) / rel)) return false;
    ++count;
  }
  return count == S.Files;
}

// Compares the file with S.Block chunk by chunk, without holding it in memory as ReadAll would.
bool BigMatches(const Setup& S, const std::string& APath) {
  const int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::uint8_t> buf(S.Block.size());
  std::int64_t total = 0;
  bool same = true;
  for (;;) {
    std::size_t got = 0;
    // read may return less than asked for. Filling the buffer first keeps each chunk aligned with
    // the start of the block; otherwise the memcmp below would compare against the wrong offset.
    while (got < buf.size()) {
      const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
      // End of file and a read error both stop here; after an early error the total falls short
      // and the result is false.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) break;
    same = same && std::memcmp(buf.data(), S.Block.data(), got) == 0;
    total += static_cast<std::int64_t>(got);
    if (got < buf.size()) break;
  }
  close(fd);
  // A truncated file matches in every chunk it has, so only the size tells it from a whole one.
  return same && total == S.BigBytes;
}

// Seconds spans making the queue and view to their destruction, while Inner covers only the
// transfer as the queue reports it. Done counts the rows that ended in state rsDone.
struct QueueRun {
  double Seconds = 0;
  double Inner = 0;  // from the Add to Finished
  double UiCpu = 0;  // CPU seconds of the UI thread, the whole run
  double MaxGapMs = 0;
  int Rows = 0;
  int Done = 0;
  bool Ok = false;
};

// One download through a fresh queue with its view shown: from making the
// queue to its end (sessions closed), as a process run of the CLI is timed.
QueueRun RunQueue(const Setup& S, const QString& ARemote, const QString& ALocal, bool AFolder) {
  QueueRun r;
  GapMeter gaps;
  const double t0 = NowSeconds();
  const double cpu0 = ThreadCpuSeconds();
  {
    // Declared before the queue, which is given a reference to it, so it is destroyed after it.
    NoQuestions questions;
    auto queue = std::make_unique<qv::TqvTransferQueue>(questions);
    qv::TqvQueueView view(*queue);
    view.resize(900, 500);
    view.show();
    const qv::TqvSite site = BenchSite(S);
    const qv::TqvSiteSecrets secrets = BenchSecrets(S);
    queue->SetParallel(S.Parallel);
    queue->SetConnection(site, secrets);
    QEventLoop loop;
    // Connected before AddDownload, so the signal can't slip by unconnected. It has to arrive
    // while exec runs, because a quit sent to a loop that has not started is lost.
    QObject::connect(queue.get(), &qv::TqvTransferQueue::Finished, &loop, &QEventLoop::quit);
    const double t1 = NowSeconds();
    queue->AddDownload(ARemote, ALocal, AFolder);
    loop.exec();
    r.Inner = NowSeconds() - t1;
    const QAbstractItemModel& m = *queue->Model();
    r.Rows = m.rowCount();
    // Each comparison adds 0 or 1. This must happen before queue.reset(), as the model is reached
    // through the queue.
    for (int i = 0; i < r.Rows; ++i)
      r.Done += m.index(i, 0).data(qv::QueueStateRole).toInt() == static_cast<int>(qv::TqvQueueRowState::rsDone);
    r.MaxGapMs = gaps.MaxGapMs();
    // Ending the queue inside the timed scope puts its teardown into Seconds and UiCpu, but not
    // into Inner or the gap, both taken above.
    queue.reset();
  }
  r.Seconds = NowSeconds() - t0;
  r.UiCpu = ThreadCpuSeconds() - cpu0;
  // With no rows this is 0 == 0 and thus true; the callers' comparison of the files settles that
  // case.
  r.Ok = r.Done == r.Rows;
  return r;
}

void PrintLine(const char* AName, const std::vector<double>& AValues, const char* AUnit) {
  const Stats s = Summarize(AValues);
  std::printf("  %-34s min %9.3f  median %9.3f  max %9.3f %s\n", AName, s.Min, s.Median, s.Max, AUnit);
}

bool TreeFigure(const Setup& S, int ARuns, std::vector<std::string>& ASummary) {
  std::printf("\n(1) %d files of 4 KiB in %d folders, %d at once: the queue (view shown) vs portulan-ftp get -r\n",
              S.Files, kFolders, S.Parallel);
  std::vector<double> queue, inner, cli, ratios, gaps, cpu;
  // The URL carries the user but no password, which main puts into the environment before the
  // figures run.
  const std::string url = "ftp://" + S.P.User + "@127.0.0.1:" + std::to_string(S.P.Port) + "/tree/";
  for (int i = 0; i < ARuns; ++i) {
    const std::string local = S.Local + "/tree";
    double tq = 0, tc = 0;
    // Who goes first alternates.
    for (int k = 0; k < 2; ++k) {
      // Both sides start without a target folder. Files left by the other side would otherwise let
      // TreeMatches pass for a transfer that did nothing.
      fs::remove_all(local);
      // In run 0 the queue goes first (k = 0) and the CLI second; in run 1 k = 0 gives true ==
      // false, so the CLI goes first.
      if ((k == 0) == (i % 2 == 0)) {
        const QueueRun r = RunQueue(S, "/tree", QString::fromStdString(local), true);
        if (!r.Ok || !TreeMatches(S, local)) {
          std::printf("  queue run %d failed: %d of %d rows done\n", i + 1, r.Done, r.Rows);
          return false;
        }
        tq = r.Seconds;
        inner.push_back(r.Inner);
        cpu.push_back(r.UiCpu * 1e3);
        gaps.push_back(r.MaxGapMs);
      } else {
        const ProcResult p = RunProcess({S.Cli, "-q", "get", "-r", "--parallel", std::to_string(S.Parallel), url, local});
        if (p.Status != 0 || !TreeMatches(S, local)) {
          std::printf("  portulan-ftp run %d failed (status %d)\n", i + 1, p.Status);
          return false;
        }
        tc = p.Seconds;
      }
    }
    queue.push_back(tq);
    cli.push_back(tc);
    // Paired within a run, so a slow phase of the machine tends to hit both. A queue time of 1.1 s
    // against 1.0 s gives 1.10; below 1 the queue was faster.
    ratios.push_back(tq / tc);
    std::printf("  run %d: queue %.3f s (Add to Finished %.3f s), portulan-ftp %.3f s, queue/cli %.2f, UI stall %.1f ms\n",
                i + 1, tq, inner.back(), tc, tq / tc, gaps.back());
  }
  PrintLine("queue s", queue, "");
  PrintLine("queue s, Add to Finished", inner, "");
  PrintLine("portulan-ftp s", cli, "");
  PrintLine("queue / portulan-ftp", ratios, "");
  PrintLine("UI thread's longest stall ms", gaps, "");
  PrintLine("UI thread CPU ms", cpu, "");
  const Stats r = Summarize(ratios);
  char line[200];
  // The verdict goes by the median ratio, so a single slow run does not decide it.
  std::snprintf(line, sizeof line, "tree of %d files: queue/cli median %.2f (min %.2f, max %.2f), target <= 1.20: %s",
                S.Files, r.Median, r.Min, r.Max, r.Median <= 1.2 ? "met" : "MISSED");
  ASummary.push_back(line);
  return true;
}

bool StallFigure(const Setup& S, int ARuns, std::vector<std::string>& ASummary) {
  std::printf("\n(2) the UI thread's longest stall (10 ms timer) during a %lld MiB download through the queue\n",
              static_cast<long long>(S.BigBytes >> 20));
  std::vector<double> gaps, rates, cpu;
  const std::string local = S.Local + "/big.bin";
  for (int i = 0; i < ARuns; ++i) {
    fs::remove(local);
    const QueueRun r = RunQueue(S, "/big.bin", QString::fromStdString(local), false);
    if (!r.Ok || !BigMatches(S, local)) {
      std::printf("  run %d failed\n", i + 1);
      return false;
    }
    gaps.push_back(r.MaxGapMs);
    // Based on Seconds, so setup and teardown lower the rate: 1024 MiB in 2 s gives 512 MiB/s.
    rates.push_back(static_cast<double>(S.BigBytes >> 20) / r.Seconds);
    cpu.push_back(r.UiCpu * 1e3);
    std::printf("  run %d: longest stall %.1f ms, %.1f MiB/s, UI thread CPU %.0f ms\n", i + 1, r.MaxGapMs, rates.back(),
                cpu.back());
  }
  fs::remove(local);
  PrintLine("longest stall ms", gaps, "");
  PrintLine("download MiB/s (queue made to ended)", rates, "");
  PrintLine("UI thread CPU ms", cpu, "");
  const Stats g = Summarize(gaps);
  char line[200];
  // Judged by the worst run and not the median: one run at 60 ms is a miss even when the others
  // stay at 12 ms.
  std::snprintf(line, sizeof line, "1 GiB download: UI stall median %.1f ms (min %.1f, max %.1f), target < 50: %s",
                g.Median, g.Min, g.Max, g.Max < 50 ? "met" : "MISSED");
  ASummary.push_back(line);
  return true;
}

// No secret store: the bench hands the password to the connect itself.
class NoPasswords : public qv::TqvPasswordStore {
public:
  // All three methods call ADone before they return, so a caller gets its answer synchronously.
  void Read(const QString&, qv::TqvSecretKind, TqvReadDone ADone) override { ADone(std::nullopt, {}); }
  void Write(const QString&, qv::TqvSecretKind, const QString&, TqvWriteDone ADone) override { ADone("no store"); }
  void Remove(const QString&, qv::TqvSecretKind, TqvWriteDone ADone) override { ADone({}); }
};

// Sums the CPU time of all threads of the process, unlike ThreadCpuSeconds in RunQueue. 1 s and
// 250000000 ns give 1250 ms.
double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The client window connected to the server and left alone: the process's
// CPU (UI thread, browsing session, Qt's own threads) over the wall time.
bool IdleFigure(const Setup& S, int ARuns, int ASeconds, std::vector<std::string>& ASummary) {
  std::printf("\n(3) idle CPU of the client window with a connected session, %d s a run\n", ASeconds);
  std::vector<double> shares;
  for (int i = 0; i < ARuns; ++i) {
    // The dialogs and the password store are declared before the window that uses them, so they
    // are destroyed after it.
    qv::TqvQtDialogs dialogs;
    NoPasswords passwords;
    qv::TqvClientWindow window(qv::TqvAppSettings{}, dialogs, passwords);
    window.show();
    const qv::TqvSite site = BenchSite(S);
    const qv::TqvSiteSecrets secrets = BenchSecrets(S);
    QEventLoop listed;
    QObject::connect(&window, &qv::TqvClientWindow::RemoteListed, &listed, &QEventLoop::quit);
    // exec returns 0 when the listing arrives and 1 on this timeout. If the timer fires after the
    // listing, it meets a loop that is no longer running and has no effect.
    QTimer::singleShot(15000, &listed, [&listed] { listed.exit(1); });
    window.ConnectSite(site, secrets);
    if (listed.exec() != 0) {
      std::printf("  run %d: no listing within 15 s\n", i + 1);
      return false;
    }
    // The panes settle (icons, column widths) before the measured time.
    QEventLoop settle;
    QTimer::singleShot(500, &settle, &QEventLoop::quit);
    settle.exec();
    const double cpu = ProcessCpuMs();
    QElapsedTimer wall;
    wall.start();
    QEventLoop idle;
    QTimer::singleShot(ASeconds * 1000, &idle, &QEventLoop::quit);
    idle.exec();
    // Busy time over wall time: 30 ms of CPU in 10000 ms is 0.3 %. Several busy threads could take
    // it above 100.
    const double share = 100.0 * (ProcessCpuMs() - cpu) / static_cast<double>(wall.elapsed());
    shares.push_back(share);
    std::printf("  run %d: %.3f %% of a core (%.1f ms CPU in %lld ms)\n", i + 1, share, ProcessCpuMs() - cpu,
                static_cast<long long>(wall.elapsed()));
    window.Disconnect();
  }
  PrintLine("idle CPU % of a core", shares, "");
  const Stats g = Summarize(shares);
  char line[200];
  // As with the stall, the worst run decides, so each run has to stay below 0.5 %.
  std::snprintf(line, sizeof line, "idle connected window: CPU median %.3f %% (min %.3f, max %.3f), target < 0.5: %s",
                g.Median, g.Min, g.Max, g.Max < 0.5 ? "met" : "MISSED");
  ASummary.push_back(line);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before QApplication, which picks its platform plugin when constructed. A value
  // already set is kept, so the windows can be shown on a real display.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  Setup S;
  const int runs = static_cast<int>(ArgLong(argc, argv, "runs", 5));
  const int stallRuns = static_cast<int>(ArgLong(argc, argv, "stall-runs", 3));
  S.Files = static_cast<int>(ArgLong(argc, argv, "files", 1000));
  S.Parallel = static_cast<int>(ArgLong(argc, argv, "parallel", 4));
  S.BigBytes = ArgLong(argc, argv, "mib", 1024) << 20;
  S.Cli = ArgString(argc, argv, "cli", QV_CLI_BIN);
  // The commas at both ends let find match whole names only: "tree,idle" becomes ",tree,idle,",
  // which contains ",idle," but not ",stall,".
  std::string only = ",";
  only += ArgString(argc, argv, "only", "tree,stall,idle");
  only += ",";
  const bool wantTree = only.find(",tree,") != std::string::npos;
  const bool wantStall = only.find(",stall,") != std::string::npos;
  const bool wantIdle = only.find(",idle,") != std::string::npos;
  const int idleRuns = static_cast<int>(ArgLong(argc, argv, "idle-runs", 3));
  const int idleSeconds = static_cast<int>(ArgLong(argc, argv, "idle-seconds", 10));

  Leftovers::Init(ArgString(argc, argv, "peers", QV_SOURCE_DIR "/tests/peers"));
  std::vector<std::string> summary;
  bool ok = true;
  // Room for the served big file, its downloaded copy and 64 MiB more: 2112 MiB with the default
  // --mib. mkdtemp replaces the X's in place, hence the writable string.
  std::string work = WorkBase(ArgString(argc, argv, "tmp", ""), 2 * S.BigBytes + (64 << 20)) + "/bench-queue.XXXXXX";
  if (!mkdtemp(work.data())) Fail("mkdtemp");
  Leftovers::WorkDir() = work;
  // mkdtemp creates the folder with mode 0700, which would keep a server session running as
  // another user out of the served tree.
  chmod(work.c_str(), 0755);
  S.Served = MakeDir(work + "/served", 0755);
  S.Local = MakeDir(work + "/local", 0755);
  S.Block.resize(kBlockSize);
  // The fixed seed gives the same content on each run of the program.
  std::mt19937_64 rng(20261225);
  for (std::size_t i = 0; i < S.Block.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(S.Block.data() + i, &v, 8);
  }
  MakeDir(S.Served + "/tree", 0755);
  for (int f = 0; f < S.Files; ++f) {
    const std::string folder = S.Served + "/tree/dir" + std::to_string(f % kFolders);
    // The first 20 files fall into 20 different folders, so each folder is made just before its
    // first file is written.
    if (f < kFolders) MakeDir(folder, 0755);
    // The modulus keeps offset + 4096 inside the block: file 255 would start at 1045245 and wraps
    // to 765. Neighbouring files start 4099 bytes apart, so their contents differ and a mix-up
    // shows in TreeMatches.
    const std::uint8_t* data = S.Block.data() + (static_cast<std::int64_t>(f) * 4099) % (kBlockSize - kSmallSize);
    WriteOrFail(folder + "/f" + std::to_string(f) + ".dat", data, kSmallSize, 1);
  }
  if (wantStall) WriteOrFail(S.Served + "/big.bin", S.Block.data(), kBlockSize, static_cast<int>(S.BigBytes >> 20));
  std::printf("served tree in %s\n", S.Served.c_str());

  std::string whyNot;
  // A server that can't be started counts as skipped, with exit status 0, and not as a failure.
  if (!StartVsftpd(S.Served, 0, S.P, whyNot)) {
    std::printf("%s\n\nSUMMARY\n  app queue: SKIPPED (%s)\n", whyNot.c_str(), whyNot.c_str());
    Leftovers::StopAll();
    return 0;
  }
  setenv("PORTULAN_PASSWORD", S.P.Pass.c_str(), 1);
  std::printf("vsftpd on port %d, user %s; portulan-ftp %s\n", S.P.Port, S.P.User.c_str(), S.Cli.c_str());
  // The figure stands left of && so that it runs even when an earlier one failed.
  if (wantTree) ok = TreeFigure(S, runs, summary) && ok;
  if (wantStall) ok = StallFigure(S, stallRuns, summary) && ok;
  if (wantIdle) ok = IdleFigure(S, idleRuns, idleSeconds, summary) && ok;
  Leftovers::StopAll();
  std::printf("\nSUMMARY\n");
  for (const std::string& l : summary) std::printf("  %s\n", l.c_str());
  // Only a failed run gives status 1; a missed target is reported in the summary but does not
  // change the status.
  return ok ? 0 : 1;
}
