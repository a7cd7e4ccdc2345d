// Loopback throughput of a TCP client connection writing to a TCP server
// connection, next to a plain non-blocking poll + send/recv loop moving the
// same amount in the same batch size.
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

// CPUs of the sending and the receiving thread; -1 = the scheduler decides.
int gSenderCpu = -1;
// Both are set in main before the first thread starts and only read by the threads, so they need
// no lock.
int gReceiverCpu = -1;

// Seconds runs from the sender's first write to the receiver seeing the end of the stream; the CPU
// fields are seconds used by each thread. The two threads write different fields, and the caller
// reads them after the joins.
struct TransferResult {
  double Seconds = 0;
  double SenderCpu = 0;
  double ReceiverCpu = 0;
  std::int64_t Bytes = 0;
  bool Corrupt = false;
  std::string Error;
};

// Either side may fail before the port is known; the other must not hang.
void OfferPort(std::promise<int>& APromise, int APort) {
  // set_value throws when the server fails after its port has gone out. The first value then
  // stands, and the client learns of the failure through its connection.
  try {
    APromise.set_value(APort);
  } catch (const std::future_error&) {
  }
}

// Moves ABytes from a client connection to a server connection, each on its own thread. Exceptions
// are kept as text per side and joined into Error, so a failure on either thread reaches the
// caller instead of ending the process.
TransferResult RunOurs(int ABatch, std::int64_t ABytes, bool AVerify) {
  TransferResult r;
  std::promise<int> portPromise;
  std::future<int> portFuture = portPromise.get_future();
  double start = 0, end = 0;
  std::string serverError, clientError;

  // Each connection lives on the thread that made it (per-thread queues).
  std::thread server([&] {
    PinThisThread(gReceiverCpu);
    pthread_setname_np(pthread_self(), "rx");
    try {
      qv::TqvTcpServerConnection s;
      s.SetNetworkStream(std::make_unique<qv::TqvNetworkStream>());
      s.SetBatchSize(ABatch);
      s.SetLocalBinding("127.0.0.1");
      OfferPort(portPromise, s.Listen(0));
      s.AcceptConnection();
      // The end of the stream, not a byte count, ends ReadData; Check compares the received count
      // with the expected one afterwards.
      s.SetReadUntilClose(true);
      s.SetTimeOut(60000);
      // Checking the content costs CPU time in the receiving thread, so main asks for it only in
      // the untimed warm-up.
      CountingSink sink(AVerify);
      const double cpu = ThreadCpuSeconds();
      s.ReadData(&sink);
      end = NowSeconds();
      r.ReceiverCpu = ThreadCpuSeconds() - cpu;
      r.Bytes = sink.Count();
      r.Corrupt = sink.Corrupt();
    } catch (const std::exception& e) {
      serverError = e.what();
      // Releases a client still waiting in portFuture.get(); it sees the negative port and returns
      // without an error of its own, as the server's error already tells the cause.
      OfferPort(portPromise, -1);
    }
  });
  std::thread client([&] {
    PinThisThread(gSenderCpu);
    pthread_setname_np(pthread_self(), "tx");
    try {
      const int port = portFuture.get();
      if (port < 0) return;
      qv::TqvTcpClientConnection c;
      c.SetNetworkStream(std::make_unique<qv::TqvNetworkStream>());
      c.SetBatchSize(ABatch);
      c.Open("127.0.0.1", port);
      PatternStream source(ABytes);
      const double cpu = ThreadCpuSeconds();
      // Taken after Open, so setting up the connection is not part of the measured time.
      start = NowSeconds();
      c.WriteData(&source);
      // The close is what lets the server's ReadData finish. It is counted in the sender's CPU
      // time, as it is in RunPlain.
      c.Close(false);
      r.SenderCpu = ThreadCpuSeconds() - cpu;
    } catch (const std::exception& e) {
      clientError = e.what();
    }
  });
  client.join();
  server.join();
  // Only meaningful when both sides succeeded; after an error either stamp may still be 0. Check
  // therefore has to come before any use of the rate.
  r.Seconds = end - start;
  if (!serverError.empty()) r.Error = "server: " + serverError;
  if (!clientError.empty()) r.Error += (r.Error.empty() ? "client: " : "; client: ") + clientError;
  return r;
}

// The reference: what a hand-written non-blocking loop does with the same
// streams, batch and socket defaults.
TransferResult RunPlain(int ABatch, std::int64_t ABytes, bool AVerify) {
  // Same frame as RunOurs: port handed over by promise, one thread per side, the same points for
  // the clocks. A change to what is timed in one has to be made in the other, or the ratio
  // compares different things.
  TransferResult r;
  std::promise<int> portPromise;
  std::future<int> portFuture = portPromise.get_future();
  double start = 0, end = 0;
  std::string serverError, clientError;

  std::thread server([&] {
    PinThisThread(gReceiverCpu);
    pthread_setname_np(pthread_self(), "rx");
    int fd = -1;
    try {
      int port = 0;
      int listener = ListenLoopback(port);
      OfferPort(portPromise, port);
      // Bounded, so a client that failed to connect cannot hang the run.
      pollfd l{listener, POLLIN, 0};
      if (::poll(&l, 1, 5000) == 1) fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(listener);
      // fd is still -1 if no client came within the 5 s or the accept failed; the listener is
      // closed by then in either case.
      if (fd < 0) Fail("accept");
      MakeNonBlocking(fd);
      CountingSink sink(AVerify);
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(ABatch));
      const double cpu = ThreadCpuSeconds();
      // The outer loop sleeps in poll, the inner one empties the socket. Only a recv result of 0,
      // the peer's orderly close, clears open and ends both.
      for (bool open = true; open;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
          if (errno == EINTR) continue;
          Fail("poll");
        }
        // Reading on until EAGAIN saves a poll per batch: 64 KiB waiting in the socket take at
        // least eight recv calls with an 8 KiB buffer, but one poll. It relies on the socket being
        // non-blocking.
        for (;;) {
          ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
          if (n > 0) {
            sink.WriteBuffer(buffer.data(), n);
            continue;
          }
          if (n == 0) open = false;
          else if (errno == EINTR) continue;
          else if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("recv");
          // Leaves the inner loop only: back to poll after EAGAIN, or out of the outer loop after
          // the close.
          break;
        }
      }
      end = NowSeconds();
      r.ReceiverCpu = ThreadCpuSeconds() - cpu;
      r.Bytes = sink.Count();
      r.Corrupt = sink.Corrupt();
    } catch (const std::exception& e) {
      serverError = e.what();
      OfferPort(portPromise, -1);
    }
    // Reached after success and after a caught exception alike, so the descriptor is closed on
    // both paths.
    if (fd >= 0) ::close(fd);
  });
  std::thread client([&] {
    PinThisThread(gSenderCpu);
    pthread_setname_np(pthread_self(), "tx");
    int fd = -1;
    try {
      const int port = portFuture.get();
      if (port < 0) return;
      fd = ConnectLoopback(port);
      MakeNonBlocking(fd);
      PatternStream source(ABytes);
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(ABatch));
      // The bytes from offset up to filled are read from the source but not yet sent. Both start
      // at 0, so the first pass fills the buffer.
      std::int64_t filled = 0, offset = 0;
      const double cpu = ThreadCpuSeconds();
      start = NowSeconds();
      for (;;) {
        // Refill only once the whole batch is out, as reading earlier would overwrite unsent
        // bytes. An exhausted source ends the loop.
        if (offset == filled) {
          filled = source.Read(buffer.data(), ABatch);
          offset = 0;
          if (filled <= 0) break;
        }
        // send may take only part: if 5000 of 8192 bytes go out, the next call offers the other
        // 3192. With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that
        // would kill the process.
        ssize_t n = ::send(fd, buffer.data() + offset, static_cast<std::size_t>(filled - offset), MSG_NOSIGNAL);
        if (n > 0) {
          offset += n;
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("send");
        // Reached only when the socket buffer is full, so the sender polls only when it has to
        // wait. After an interrupted poll the loop simply tries send again.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) Fail("poll");
      }
      ::close(fd);
      // Keeps the close after the catch block from closing the same number twice; by then it could
      // belong to another descriptor.
      fd = -1;
      r.SenderCpu = ThreadCpuSeconds() - cpu;
    } catch (const std::exception& e) {
      clientError = e.what();
    }
    if (fd >= 0) ::close(fd);
  });
  client.join();
  server.join();
  r.Seconds = end - start;
  if (!serverError.empty()) r.Error = "server: " + serverError;
  if (!clientError.empty()) r.Error += (r.Error.empty() ? "client: " : "; client: ") + clientError;
  return r;
}

// 1 GiB in 0.5 s gives 2048. Call it only for a result that passed Check, since a failed one may
// hold a zero or negative time.
double MiBPerSec(const TransferResult& R) { return static_cast<double>(R.Bytes) / (1 << 20) / R.Seconds; }

// Looks at Error first because the byte count of a failed run says nothing. Prints the reason
// itself, so callers only need the result.
bool Check(const char* AName, const TransferResult& R, std::int64_t AExpected) {
  if (!R.Error.empty()) {
    std::printf("  %s FAILED: %s\n", AName, R.Error.c_str());
    return false;
  }
  if (R.Bytes != AExpected || R.Corrupt) {
    std::printf("  %s FAILED: received %lld of %lld bytes%s\n", AName, static_cast<long long>(R.Bytes),
                static_cast<long long>(AExpected), R.Corrupt ? ", content differs from the pattern" : "");
    return false;
  }
  return true;
}

void PrintStats(const char* AName, const std::vector<double>& AValues, const char* AUnit) {
  Stats s = Summarize(AValues);
  std::printf("  %-22s min %9.1f  median %9.1f  max %9.1f %s\n", AName, s.Min, s.Median, s.Max, AUnit);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = static_cast<int>(ArgLong(argc, argv, "runs", 3));
  // The argument counts MiB; the shift turns the default 1024 into 1073741824 bytes.
  const std::int64_t bytes = ArgLong(argc, argv, "mib", 1024) << 20;
  // At most 64 MiB, and never more than a timed run: with --mib=16 the warm-up moves 16 MiB.
  const std::int64_t warmBytes = std::min<std::int64_t>(bytes, 64 << 20);
  const int batches[] = {8 << 10, 64 << 10};
  constexpr double kTarget = 0.9;
  // With --no-pin both numbers stay -1, and --tx-cpu and --rx-cpu are not looked at.
  if (!ArgFlag(argc, argv, "no-pin")) {
    auto [tx, rx] = PickCpuPair();
    gSenderCpu = static_cast<int>(ArgLong(argc, argv, "tx-cpu", tx));
    gReceiverCpu = static_cast<int>(ArgLong(argc, argv, "rx-cpu", rx));
  }

  // One path alone, for profilers: --only=ours|plain [--batch=N].
  const std::string only = ArgString(argc, argv, "only", "");
  // Skips the warm-up, the content check and the summary, so a profile shows one path only. Any
  // value other than plain runs our connections.
  if (!only.empty()) {
    const int batch = static_cast<int>(ArgLong(argc, argv, "batch", 8 << 10));
    for (int i = 0; i < runs; ++i) {
      TransferResult t = only == "plain" ? RunPlain(batch, bytes, false) : RunOurs(batch, bytes, false);
      if (!Check(only.c_str(), t, bytes)) return 1;
      std::printf("%s batch %d: %.1f MiB/s, cpu tx %.3f s rx %.3f s\n", only.c_str(), batch, MiBPerSec(t),
                  t.SenderCpu, t.ReceiverCpu);
    }
    return 0;
  }

  std::printf("bench_transfer: %lld MiB over loopback per run, %d runs per variant\n",
              static_cast<long long>(bytes >> 20), runs);
  if (gSenderCpu >= 0)
    std::printf("sender pinned to cpu %d, receiver to cpu %d (--no-pin to let the scheduler decide)\n", gSenderCpu,
                gReceiverCpu);
  else
    std::printf("threads not pinned\n");
  std::vector<std::string> summary;
  bool allOk = true;
  for (int batch : batches) {
    std::printf("\nbatch %d KiB\n", batch >> 10);
    // Untimed warm-up with the content checked, on both paths.
    bool ok = Check("warm-up ours", RunOurs(batch, warmBytes, true), warmBytes) &&
              Check("warm-up plain", RunPlain(batch, warmBytes, true), warmBytes);
    // A failed warm-up leaves ok false, which skips the timed loop below and records this batch
    // size as failed; the next size still runs.
    if (ok) std::printf("  warm-up: %lld MiB checked against the pattern on both paths\n",
                        static_cast<long long>(warmBytes >> 20));
    std::vector<double> ours, plain, ratios, oursTx, oursRx, plainTx, plainRx;
    std::printf("  %-4s %14s %14s %8s %22s %22s\n", "run", "ours MiB/s", "plain MiB/s", "ratio",
                "ours cpu tx/rx s/GiB", "plain cpu tx/rx s/GiB");
    // Interleaved, so drift of the machine hits both alike.
    for (int i = 0; i < runs && ok; ++i) {
      TransferResult a = RunOurs(batch, bytes, false);
      TransferResult b = RunPlain(batch, bytes, false);
      // Both results are checked before anything is stored, so the vectors keep the same length
      // and each ratio pairs two good runs.
      if (!Check("ours", a, bytes) || !Check("plain", b, bytes)) {
        ok = false;
        break;
      }
      // Makes CPU figures comparable between sizes: with --mib=512 this is 0.5, and 0.1 s of CPU
      // time is shown as 0.2 s/GiB.
      const double gib = static_cast<double>(bytes) / (1 << 30);
      ours.push_back(MiBPerSec(a));
      plain.push_back(MiBPerSec(b));
      ratios.push_back(ours.back() / plain.back());
      oursTx.push_back(a.SenderCpu / gib);
      oursRx.push_back(a.ReceiverCpu / gib);
      plainTx.push_back(b.SenderCpu / gib);
      plainRx.push_back(b.ReceiverCpu / gib);
      std::printf("  %-4d %14.1f %14.1f %8.3f %11.3f /%9.3f %11.3f /%9.3f\n", i + 1, ours.back(), plain.back(),
                  ratios.back(), oursTx.back(), oursRx.back(), plainTx.back(), plainRx.back());
    }
    if (!ok) {
      allOk = false;
      summary.push_back("transfer " + std::to_string(batch >> 10) + " KiB: FAILED (see above)");
      continue;
    }
    PrintStats("ours MiB/s", ours, "");
    PrintStats("plain MiB/s", plain, "");
    // The median of the per-run ratios, not the ratio of the medians. Ours at 100, 200, 300 and
    // plain at 100, 100, 400 give ratios 1, 2 and 0.75, so a median of 1, where the medians alone
    // would give 2.
    Stats r = Summarize(ratios);
    std::printf("  %-22s min %9.3f  median %9.3f  max %9.3f\n", "ratio ours/plain", r.Min, r.Median, r.Max);
    Stats ot = Summarize(oursTx), orx = Summarize(oursRx), pt = Summarize(plainTx), prx = Summarize(plainRx);
    std::printf("  cpu s/GiB (median)     ours tx %.3f rx %.3f   plain tx %.3f rx %.3f\n", ot.Median, orx.Median,
                pt.Median, prx.Median);
    Stats o = Summarize(ours), p = Summarize(plain);
    char line[256];
    std::snprintf(line, sizeof line,
                  "transfer %2d KiB: ours %.0f MiB/s, plain %.0f MiB/s (medians), ratio median %.3f [%.3f..%.3f] "
                  "(target >= %.2f: %s)",
                  batch >> 10, o.Median, p.Median, r.Median, r.Min, r.Max, kTarget,
                  r.Median >= kTarget ? "met" : "NOT met");
    summary.push_back(line);
  }
  std::printf("\nSUMMARY\n");
  for (const std::string& s : summary) std::printf("  %s\n", s.c_str());
  // Only failed, short or corrupt transfers lead to 1; a ratio below kTarget is reported as NOT
  // met and leaves the status at 0.
  return allOk ? 0 : 1;
}
