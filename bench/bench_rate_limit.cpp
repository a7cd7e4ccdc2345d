// Accuracy of the rate limiter: a loopback transfer with BitsPerSec set on
// the receiving, then on the sending connection, measured against the limit.
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchSupport.h"
#include "net/qvConnection.h"
#include "net/qvNetworkStream.h"

using namespace qvbench;

namespace {

// RunOnce fills this in. When Error is set the rates stay at 0, because RunOnce returns before
// computing them, though Bytes may already hold a count.
struct RateResult {
  double EndToEnd = 0;     // bytes per second from the first write to the last byte read
  double LimitedSide = 0;  // bytes per second of the limited connection's own call
  double Scheduled = 0;    // bytes per second of the limiter's schedule alone
  // CPU time of the limited connection's thread as a share of the wall time of its own call: 0.05
  // s of CPU in a 5 s call gives 1.
  double LimitedCpuPercent = 0;
  std::int64_t Bytes = 0;
  std::string Error;
};

// A promise takes only one value. The server's catch block offers -1 whether or not the port went
// out before, so the exception from a second set_value is swallowed here; escaping the thread, it
// would end the process.
void OfferPort(std::promise<int>& APromise, int APort) {
  try {
    APromise.set_value(APort);
  } catch (const std::future_error&) {
  }
}

// Runs one transfer with a server and a client thread in this process. Each shared variable has a
// single writer per run, and the results are read only after both joins, so no lock is needed.
RateResult RunOnce(bool ALimitReceiver, int ABitsPerSec, std::int64_t ABytes, int ABatch) {
  RateResult r;
  std::promise<int> portPromise;
  std::future<int> portFuture = portPromise.get_future();
  double writeStart = 0, writeEnd = 0, readStart = 0, readEnd = 0, limitedCpu = 0;
  std::int64_t throttledUs = 0;
  std::string serverError, clientError;

  std::thread server([&] {
    try {
      qv::TqvTcpServerConnection s;
      s.SetNetworkStream(std::make_unique<qv::TqvNetworkStream>());
      s.SetBatchSize(ABatch);
      s.SetLocalBinding("127.0.0.1");
      if (ALimitReceiver) s.SetBitsPerSec(ABitsPerSec);
      // The client thread blocks on the future until this line, so it can't connect before the
      // listener exists.
      OfferPort(portPromise, s.Listen(0));
      s.AcceptConnection();
      // The receiver is given no byte count; its read ends when the client closes the connection.
      s.SetReadUntilClose(true);
      s.SetTimeOut(60000);
      CountingSink sink;
      const double cpu = ThreadCpuSeconds();
      // Taken after the accept but perhaps before the client's first write, so the receiver's own
      // time can include a short wait. EndToEnd starts at writeStart instead.
      readStart = NowSeconds();
      s.ReadData(&sink);
      readEnd = NowSeconds();
      // Must be read here, while the connection still exists; it is destroyed at the end of the
      // try block.
      if (ALimitReceiver) {
        limitedCpu = ThreadCpuSeconds() - cpu;
        throttledUs = s.NetworkStream().ThrottledMicroseconds();
      }
      r.Bytes = sink.Count();
    } catch (const std::exception& e) {
      serverError = e.what();
      // Wakes a client that still waits for the port. Without it a failed Listen would leave
      // portFuture.get(), and then client.join(), blocked.
      OfferPort(portPromise, -1);
    }
  });
  std::thread client([&] {
    try {
      const int port = portFuture.get();
      if (port < 0) return;
      qv::TqvTcpClientConnection c;
      c.SetNetworkStream(std::make_unique<qv::TqvNetworkStream>());
      c.SetBatchSize(ABatch);
      c.SetTimeOut(60000);
      if (!ALimitReceiver) c.SetBitsPerSec(ABitsPerSec);
      c.Open("127.0.0.1", port);
      PatternStream source(ABytes);
      const double cpu = ThreadCpuSeconds();
      writeStart = NowSeconds();
      c.WriteData(&source);
      writeEnd = NowSeconds();
      if (!ALimitReceiver) {
        limitedCpu = ThreadCpuSeconds() - cpu;
        throttledUs = c.NetworkStream().ThrottledMicroseconds();
      }
      c.Close(false);
    } catch (const std::exception& e) {
      clientError = e.what();
    }
  });
  client.join();
  server.join();
  if (!serverError.empty()) r.Error = "server: " + serverError;
  if (!clientError.empty()) r.Error += (r.Error.empty() ? "client: " : "; client: ") + clientError;
  // After a failure some time stamps may still be 0, so no rate is computed from them.
  if (!r.Error.empty()) return r;

  const double bytes = static_cast<double>(r.Bytes);
  r.EndToEnd = bytes / (readEnd - writeStart);
  const double own = ALimitReceiver ? readEnd - readStart : writeEnd - writeStart;
  r.LimitedSide = bytes / own;
  // 50000000 bytes against 5000000 throttled microseconds give 10000000 bytes per second. If no
  // throttled time was recorded the rate stays 0 rather than dividing by zero.
  r.Scheduled = throttledUs > 0 ? bytes / (static_cast<double>(throttledUs) * 1e-6) : 0;
  r.LimitedCpuPercent = limitedCpu / own * 100;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = static_cast<int>(ArgLong(argc, argv, "runs", 3));
  const int bitsPerSec = static_cast<int>(ArgLong(argc, argv, "bits", 80000000));
  const std::int64_t bytes = ArgLong(argc, argv, "bytes", 50000000);
  const int batch = static_cast<int>(ArgLong(argc, argv, "batch", 8192));
  // A fraction, turned into percent where it is compared. The summary text spells out 5 % itself,
  // so the two must change together.
  constexpr double kTolerance = 0.05;
  // The default 80000000 bits per second make 10000000 bytes per second, so the default 50000000
  // bytes take 5 s.
  const double limit = bitsPerSec / 8.0;  // bytes per second

  std::printf("bench_rate_limit: BitsPerSec %d (%.2f MB/s), %lld bytes per run (%.1f s at the limit), batch %d, "
              "%d runs per side\n",
              bitsPerSec, limit / 1e6, static_cast<long long>(bytes), static_cast<double>(bytes) / limit, batch, runs);
  std::vector<std::string> summary;
  int status = 0;
  for (bool receiver : {true, false}) {
    const char* side = receiver ? "receiving" : "sending";
    std::printf("\nlimit on the %s connection\n", side);
    std::printf("  %-4s %16s %16s %16s %10s %12s\n", "run", "end-to-end MB/s", "limited side", "schedule MB/s",
                "error %", "cpu % (lim)");
    std::vector<double> rates, own, errors;
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
      RateResult r = RunOnce(receiver, bitsPerSec, bytes, batch);
      // A short transfer counts as failed even without an exception. The remaining runs of this
      // side are dropped, but the other side is still measured.
      if (!r.Error.empty() || r.Bytes != bytes) {
        std::printf("  run %d FAILED: %s (received %lld of %lld bytes)\n", i + 1, r.Error.c_str(),
                    static_cast<long long>(r.Bytes), static_cast<long long>(bytes));
        ok = false;
        status = 1;
        break;
      }
      rates.push_back(r.EndToEnd / 1e6);
      own.push_back(r.LimitedSide / 1e6);
      // Signed, in percent of the limit: 10.2 MB/s against 10 MB/s gives +2, a transfer that is
      // too slow a negative value.
      errors.push_back((r.EndToEnd - limit) / limit * 100);
      std::printf("  %-4d %16.3f %16.3f %16.3f %+10.2f %12.2f\n", i + 1, r.EndToEnd / 1e6, r.LimitedSide / 1e6,
                  r.Scheduled / 1e6, errors.back(), r.LimitedCpuPercent);
    }
    if (!ok) {
      summary.push_back(std::string("rate limit on the ") + side + " side: FAILED (see above)");
      continue;
    }
    Stats s = Summarize(rates), e = Summarize(errors);
    std::printf("  %-20s min %8.3f  median %8.3f  max %8.3f MB/s (limit %.3f)\n", "end-to-end", s.Min, s.Median,
                s.Max, limit / 1e6);
    // Checking both extremes covers the runs between them, so a single run outside the tolerance
    // gives NOT met. That shows in the summary only; the exit status reports failed runs.
    const bool met = std::fabs(e.Min) <= kTolerance * 100 && std::fabs(e.Max) <= kTolerance * 100;
    char line[256];
    std::snprintf(line, sizeof line,
                  "rate limit on the %-9s side: %.3f / %.3f / %.3f MB/s (min/median/max), error %+.2f..%+.2f %% "
                  "(target within 5 %%: %s)",
                  side, s.Min, s.Median, s.Max, e.Min, e.Max, met ? "met" : "NOT met");
    summary.push_back(line);
  }
  std::printf("\nSUMMARY\n");
  for (const std::string& s : summary) std::printf("  %s\n", s.c_str());
  return status;
}
