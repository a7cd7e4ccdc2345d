// CPU cost of a ReadData that waits on a connected but silent peer, for each
// way such a wait ends (time-out, Abort from a posted message or a timer)
// and with and without message pumping, next to a bare poll() on a silent
// socket. All variants of a round wait side by side: each one's CPU time is
// its own thread's.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/qvMessageQueue.h"
#include "bench/benchSupport.h"
#include "net/qvConnection.h"
#include "net/qvNetworkStream.h"

using namespace qvbench;

namespace {

// Length of each wait in milliseconds. It serves as the connection's time-out, the poster's sleep,
// the abort timer's period and the poll() limit, so the variants last about equally long and their
// CPU times compare directly.
constexpr int kWaitMs = 5000;
constexpr std::uint32_t kAbortMessage = qv::WM_USER + 1;
constexpr std::uintptr_t kAbortTimer = 1;
constexpr std::uintptr_t kKeepAliveTimer = 2;

enum class Kind {
  PumpTimeOut,
  PumpPostedAbort,
  PumpTimerAbort,
  PumpKeepAlive,
  NoPumpTimeOut,
  FdlessPumpTimeOut,
  PlainPoll
};

struct Variant {
  Kind What;
  const char* Name;
  bool Informational;  // not held to the target: costs CPU by design
};

// main uses the index into this table for its threads, error slots and results, so a new row needs
// no other change there. WaitOnce, however, must know how a new Kind is meant to end.
const Variant kVariants[] = {
    {Kind::PumpTimeOut, "pump, TimeOut 5000 (ends in time-out)", false},
    {Kind::PumpPostedAbort, "pump, Abort from a message posted at 5 s", false},
    {Kind::PumpTimerAbort, "pump, Abort from a 5 s queue timer", false},
    {Kind::PumpKeepAlive, "pump, 1 s keep-alive timer ticking, TimeOut 5000", false},
    {Kind::NoPumpTimeOut, "DisableGuiProcessing, TimeOut 5000", false},
    {Kind::FdlessPumpTimeOut, "pump without fd (10 ms slices), TimeOut 5000", true},
    {Kind::PlainPoll, "reference: poll() on the silent socket", false},
};

// Wall and Cpu are in seconds. Expected starts out false, so a wait counts as good only once its
// own kind of ending has been confirmed.
struct WaitResult {
  double Wall = 0;
  double Cpu = 0;
  long Wakeups = 0;
  std::string Outcome;
  bool Expected = false;
};

// A toolkit pump without a descriptor, as the Qt front end plugs in: the
// queue must fall back to polling in slices.
class FdlessPump : public qv::TqvMessagePump {
public:
  bool HasPending() override { return false; }
  void DispatchPending() override {}
};

// Runs one variant to its end on the calling thread. Each call needs a thread of its own, because
// the queue's pump and timers are set through Current() and the CPU figures are per thread.
WaitResult WaitOnce(Kind AKind, int APort) {
  WaitResult r;
  if (AKind == Kind::PlainPoll) {
    int fd = ConnectLoopback(APort);
    MakeNonBlocking(fd);
    pollfd p{fd, POLLIN, 0};
    const ThreadUsage u0 = ThreadUsage::Now();
    const double c0 = ThreadCpuSeconds(), t0 = NowSeconds();
    int n = ::poll(&p, 1, kWaitMs);
    // The clock is read before the CPU and switch counters, so the cost of reading those does not
    // enter the wall time.
    r.Wall = NowSeconds() - t0;
    r.Cpu = ThreadCpuSeconds() - c0;
    // A thread that blocks gives up the CPU voluntarily, so the growth of this counter stands for
    // the number of times the wait slept and woke.
    r.Wakeups = (ThreadUsage::Now() - u0).VoluntarySwitches;
    r.Outcome = n == 0 ? "poll time-out" : "poll returned " + std::to_string(n);
    r.Expected = n == 0;
    ::close(fd);
    return r;
  }

  FdlessPump pump;
  if (AKind == Kind::FdlessPumpTimeOut) qv::TqvMessageQueue::Current().SetPump(&pump);
  qv::TqvTcpClientConnection c;
  c.SetNetworkStream(std::make_unique<qv::TqvNetworkStream>());
  c.Open("127.0.0.1", APort);
  const bool aborts = AKind == Kind::PumpPostedAbort || AKind == Kind::PumpTimerAbort;
  // The abort variants get -1 rather than 5000, because a time-out at the same 5 s would race with
  // the Abort they are meant to measure.
  c.SetTimeOut(aborts ? -1 : kWaitMs);
  c.SetDisableGuiProcessing(AKind == Kind::NoPumpTimeOut);

  qv::TqvMessageWindow window = qv::AllocateMessageWindow([&c](qv::TqvMessage& AMessage) {
    // Runs when the wait dispatches messages. A keep-alive tick has WParam 2, fails both tests and
    // leaves the wait running.
    if (AMessage.Msg == kAbortMessage || (AMessage.Msg == qv::WM_TIMER && AMessage.WParam == kAbortTimer)) c.Abort();
  });
  std::thread poster;
  if (AKind == Kind::PumpPostedAbort)
    poster = std::thread([window] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
      qv::PostMessage(window, kAbortMessage, 0, 0);
    });
  // Set on this thread's own queue, so no second thread is involved, unlike in the posted variant.
  if (AKind == Kind::PumpTimerAbort) qv::TqvMessageQueue::Current().SetTimer(window, kAbortTimer, kWaitMs);
  // Like a control connection's keep-alive: ticks that wake the wait, are
  // dispatched and change nothing.
  if (AKind == Kind::PumpKeepAlive) qv::TqvMessageQueue::Current().SetTimer(window, kKeepAliveTimer, 1000);

  // Counts received bytes. The peer sends none, so an abort is accepted as expected only with a
  // count of 0.
  CountingSink sink;
  const ThreadUsage u0 = ThreadUsage::Now();
  const double c0 = ThreadCpuSeconds(), t0 = NowSeconds();
  try {
    c.ReadData(&sink);
    r.Outcome = c.Aborted() ? "aborted" : "returned without abort";
    r.Expected = aborts && c.Aborted() && sink.Count() == 0;
  } catch (const qv::EqvSocketError& e) {
    r.Outcome = "EqvSocketError " + std::to_string(e.ErrorCode()) + " \"" + e.what() + "\"";
    // Both the error code and the text must match, so another socket error is not taken for the
    // time-out.
    r.Expected = !aborts && e.ErrorCode() == qv::qvTimeoutErrorCode && std::string(e.what()) == qv::SqvTimeoutError;
  }
  r.Wall = NowSeconds() - t0;
  r.Cpu = ThreadCpuSeconds() - c0;
  r.Wakeups = (ThreadUsage::Now() - u0).VoluntarySwitches;

  // The poster uses the window, so it has to finish before the window is released.
  if (poster.joinable()) poster.join();
  qv::ReleaseMessageWindow(window);
  // The pump is a local object, so the queue must let go of it before this function returns.
  if (AKind == Kind::FdlessPumpTimeOut) qv::TqvMessageQueue::Current().SetPump(nullptr);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The variants of a round overlap, so a round takes about 5 s and the default three take about
  // 15 s.
  const int rounds = static_cast<int>(ArgLong(argc, argv, "runs", 3));
  constexpr double kTargetPercent = 1.0;
  constexpr std::size_t kCount = std::size(kVariants);

  std::printf("bench_idle_wait: %d ms waits on a silent loopback peer, %d rounds, variants side by side\n", kWaitMs,
              rounds);
  std::vector<std::vector<WaitResult>> results(kCount);
  for (int round = 0; round < rounds; ++round) {
    int port = 0;
    // The listener must exist and port must be filled in before any thread starts, since the
    // threads read port by reference.
    int listener = ListenLoopback(port);
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kCount);
    // Sized up front so that each thread writes only its own slot. No lock is needed, as main
    // reads the slots after the joins.
    std::vector<WaitResult> roundResults(kCount);
    for (std::size_t i = 0; i < kCount; ++i)
      threads.emplace_back([&, i] {
        // An exception leaving a thread function would terminate the program, so its text is kept
        // and reported after the joins.
        try {
          roundResults[i] = WaitOnce(kVariants[i].What, port);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    // The silent peer: accept everything and say nothing until the round ends.
    std::vector<int> peers;
    for (std::size_t i = 0; i < kCount; ++i) {
      // Bounded: a variant that failed before connecting must not hang the round.
      pollfd l{listener, POLLIN, 0};
      if (::poll(&l, 1, 2000) != 1) break;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) peers.push_back(fd);
    }
    // The peers stay open until every wait is over; closing one earlier would wake its reader with
    // an end of stream.
    for (auto& t : threads) t.join();
    for (int fd : peers) ::close(fd);
    ::close(listener);
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!errors[i].empty()) {
        std::printf("  round %d, %s: FAILED: %s\n", round + 1, kVariants[i].Name, errors[i].c_str());
        return 1;
      }
      results[i].push_back(roundResults[i]);
    }
    std::printf("  round %d done\n", round + 1);
  }

  std::printf("\n  %-50s %10s %24s %10s %9s  %s\n", "variant", "wall s", "cpu ms min/median/max", "cpu % med",
              "wake-ups", "outcome");
  std::vector<std::string> summary;
  for (std::size_t i = 0; i < kCount; ++i) {
    std::vector<double> wall, cpuMs, percent, wakeups;
    bool expected = true;
    for (const WaitResult& r : results[i]) {
      wall.push_back(r.Wall);
      cpuMs.push_back(r.Cpu * 1000);
      // For example, 5 ms of CPU in a 5 s wait is 0.005 / 5 * 100 = 0.1 %.
      percent.push_back(r.Cpu / r.Wall * 100);
      wakeups.push_back(static_cast<double>(r.Wakeups));
      // One unexpected ending in any round marks the whole variant, although the outcome text
      // printed below comes from the first round.
      expected = expected && r.Expected;
    }
    Stats w = Summarize(wall), c = Summarize(cpuMs), p = Summarize(percent), k = Summarize(wakeups);
    std::printf("  %-50s %10.3f %7.2f /%7.2f /%7.2f %10.3f %9.0f  %s%s\n", kVariants[i].Name, w.Median, c.Min,
                c.Median, c.Max, p.Median, k.Median, results[i].front().Outcome.c_str(),
                expected ? "" : "  (UNEXPECTED)");
    char line[256];
    // Judged by the worst round, not the median: rounds of 0.2, 0.3 and 1.4 % miss the target.
    const bool met = p.Max < kTargetPercent;
    std::snprintf(line, sizeof line, "idle %-50s cpu %.3f %% of a core (max of runs %.3f %%)%s", kVariants[i].Name,
                  p.Median, p.Max,
                  kVariants[i].Informational ? "  (informational)"
                  : met                      ? "  (target < 1 %: met)"
                                             : "  (target < 1 %: NOT met)");
    if (!expected) std::snprintf(line + std::strlen(line), sizeof line - std::strlen(line), "  UNEXPECTED END");
    summary.push_back(line);
  }
  std::printf("\nSUMMARY\n");
  for (const std::string& s : summary) std::printf("  %s\n", s.c_str());
  // Missed targets and unexpected endings show only in the printed text; the status is 1 when a
  // variant threw.
  return 0;
}
