// portulan-ftp's time limits: --max-time, --speed-limit and --speed-time as
// curl has them, and the step a time-out or a limit ended in, in the one
// line that reports it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/qvCliCommands.h"
#include "cli/qvCliOptions.h"
#include "tests/ftp/ftpScriptServer.h"
#include "tests/peers/peerSessions.h"
#include "tests/peers/qvTestPeers.h"

using namespace qv;
using namespace qv::cli;

namespace {

// The lookup handed to ParseCommandLine answers nullopt whatever it is asked, so the settings of a
// case come from its argument list and not from the machine the test runs on.
Settings Parse(const std::vector<std::string>& AArgs) {
  return ParseCommandLine(AArgs, [](const char*) -> std::optional<std::string> { return std::nullopt; });
}

std::string Joined(const std::vector<std::string>& AArgs) {
  std::string text;
  for (const std::string& a : AArgs) text += (text.empty() ? "" : " ") + a;
  return text;
}

// What RunCommand wrote to its error output.
struct RunResult {
  // Stays -1 when RunCli could not open its temporary files; RunCommand has not run then.
  int Exit = -1;
  std::string Err;
};

// Runs the command inside the test process, with temporary files standing in for its two output
// streams. Only the error stream is read back; the regular output is dropped with its file.
RunResult RunCli(const Settings& ASettings) {
  RunResult r;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (!out || !err) return r;
  r.Exit = RunCommand(ASettings, out, err);
  // Sized to the most that is read, then cut to the count fread returns. Error output beyond 4096
  // bytes would be lost, which is ample for the one-line reports compared here.
  r.Err.resize(4096);
  // The command leaves the position behind its last write; without the rewind the read would start
  // there and find nothing.
  std::rewind(err);
  r.Err.resize(std::fread(r.Err.data(), 1, r.Err.size(), err));
  std::fclose(out);
  std::fclose(err);
  return r;
}

// Whole milliseconds since the clock's epoch, the rest cut off: 12 s and 345678901 ns give 12345.
// The seconds are widened before the multiplication so that the product is formed in 64 bits.
std::int64_t RealTimeMs(const timespec& ATime) {
  return static_cast<std::int64_t>(ATime.tv_sec) * 1000 + ATime.tv_nsec / 1000000;
}

}  // namespace

// Each row is checked twice, in the parsed settings and in the client after ApplySettings. Seconds
// on the command line become milliseconds in both places, and 0 means that the limit was not asked
// for.
TEST(CliTimeLimits, OptionsInSecondsAndBytesPerSecond) {
  struct Case {
    std::vector<std::string> Args;
    int MaxTime, MinBytesPerSec, MinSpeedTime;
  } cases[] = {
      {{}, 0, 0, 0},
      {{"--max-time", "2.5", "--speed-limit", "100", "--speed-time", "3"}, 2500, 100, 3000},
      {{"--max-time=90"}, 90000, 0, 0},
      {{"--max-time", "0.25"}, 250, 0, 0},
      {{"--max-time", ".5"}, 500, 0, 0},
      // Milliseconds are the finest step.
      {{"--max-time", "1.0009"}, 1000, 0, 0},
      // Either speed option alone: the other's default, as curl has them.
      {{"--speed-limit", "5"}, 0, 5, 30000},
      {{"--speed-time", "7"}, 0, 1, 7000},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"list", "ftp://h/"});
    SCOPED_TRACE(Joined(args));
    Settings s;
    ASSERT_NO_THROW(s = Parse(args));
    EXPECT_EQ(s.MaxTime, c.MaxTime);
    EXPECT_EQ(s.MinBytesPerSec, c.MinBytesPerSec);
    EXPECT_EQ(s.MinSpeedTime, c.MinSpeedTime);
    // And on to the client.
    TqvFtp ftp;
    ApplySettings(s, ftp);
    EXPECT_EQ(ftp.MaxTime(), c.MaxTime);
    EXPECT_EQ(ftp.MinBytesPerSec(), c.MinBytesPerSec);
    EXPECT_EQ(ftp.MinSpeedTime(), c.MinSpeedTime);
  }
  // Values that are malformed, not positive or out of range, and one option without its value.
  // 0.0001 s is less than a millisecond and would be cut to 0, which means no limit; 3000000 s is
  // 3000000000 ms, more than a 32-bit int holds.
  const std::vector<std::string> refused[] = {
      {"--max-time", "0"},      {"--max-time", "0.0001"}, {"--max-time", "-1"},       {"--max-time", "1."},
      {"--max-time", "1,5"},    {"--max-time", "abc"},    {"--max-time", ""},         {"--max-time", "3000000"},
      {"--speed-limit", "0"},   {"--speed-limit", "1.5"}, {"--speed-limit", "-100"},  {"--speed-time", "0"},
      {"--speed-time", "x"},    {"--max-time"},
  };
  for (const std::vector<std::string>& r : refused) {
    // The command and URL come first here, unlike in the accepted cases. Otherwise the lone
    // --max-time at the end of the table would take "list" as its value instead of lacking one.
    std::vector<std::string> args = {"list", "ftp://h/"};
    args.insert(args.end(), r.begin(), r.end());
    SCOPED_TRACE(Joined(args));
    EXPECT_THROW(Parse(args), UsageError);
  }
  const std::string help = UsageText();
  for (const char* option : {"--max-time SECONDS", "--speed-limit BYTES", "--speed-time SECONDS"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

// The library's text stays; the step and the time-out come before it, a
// limit (whose text names it) gets the step after it.
TEST(CliTimeLimits, WaitErrorsNameTheirStep) {
  // Command holds the address for fsConnect and the command text for the other steps; left empty
  // with fsReply it means the greeting.
  struct Case {
    int Code;
    TqvFtpStep Step;
    std::string Command;
    // In milliseconds, and printed in seconds with no needless digits: 60000 becomes "60 s", 1500
    // "1.5 s", 250 "0.25 s". The limit rows carry 60000 as well, but their lines must not show it,
    // since their text already has the limit that ran out.
    int TimeOut;
    std::string Line;
  } cases[] = {
      {qvTimeoutErrorCode, fsData, "RETR big.bin", 60000,
       "no data for 60 s during RETR big.bin: Timeout error occured (code -1)"},
      {qvTimeoutErrorCode, fsConnect, "127.0.0.1:2121", 5000,
       "no connection for 5 s to 127.0.0.1:2121: Timeout error occured (code -1)"},
      {qvTimeoutErrorCode, fsReply, "", 60000, "no greeting for 60 s: Timeout error occured (code -1)"},
      {qvTimeoutErrorCode, fsReply, "PASS ***", 1500,
       "no reply for 1.5 s to PASS ***: Timeout error occured (code -1)"},
      {qvTimeoutErrorCode, fsDataConnection, "LIST", 3000,
       "no data connection for 3 s for LIST: Timeout error occured (code -1)"},
      {qvTimeoutErrorCode, fsFinalReply, "STOR up.bin", 250,
       "no final reply for 0.25 s to STOR up.bin: Timeout error occured (code -1)"},
      {qvTimeLimitErrorCode, fsData, "RETR f", 60000, "Time limit of 5000 ms exceeded during RETR f (code -8)"},
      {qvTimeLimitErrorCode, fsConnect, "h:21", 60000,
       "Time limit of 5000 ms exceeded while connecting to h:21 (code -8)"},
      {qvTimeLimitErrorCode, fsReply, "", 60000,
       "Time limit of 5000 ms exceeded while waiting for the greeting (code -8)"},
      {qvTimeLimitErrorCode, fsReply, "CWD d", 60000,
       "Time limit of 5000 ms exceeded while waiting for the reply to CWD d (code -8)"},
      {qvTimeLimitErrorCode, fsDataConnection, "NLST", 60000,
       "Time limit of 5000 ms exceeded while opening the data connection for NLST (code -8)"},
      {qvTimeLimitErrorCode, fsFinalReply, "RETR f", 60000,
       "Time limit of 5000 ms exceeded while waiting for the final reply to RETR f (code -8)"},
      {qvSpeedLimitErrorCode, fsData, "STOR f", 60000,
       "Transfer below 10 bytes/s for 3000 ms during STOR f (code -9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    // The text the socket error carries by itself. EqvFtpWaitError wraps that error and adds the
    // step, the command and the time-out, from which ClassifyFailure builds the line.
    const std::string text = c.Code == qvTimeoutErrorCode   ? SqvTimeoutError
                             : c.Code == qvTimeLimitErrorCode ? "Time limit of 5000 ms exceeded"
                                                              : "Transfer below 10 bytes/s for 3000 ms";
    const EqvFtpWaitError error(EqvSocketError(text, c.Code), c.Step, c.Command, c.TimeOut);
    std::string line;
    EXPECT_EQ(ClassifyFailure(error, line), ExitTransport);
    EXPECT_EQ(line, c.Line);
  }
}

// The whole way, against a scripted server that stalls or trickles: the
// exit code, the one line, and an end within one time-out or limit (a
// stall used to cost three time-outs: the data, the final reply, QUIT).
TEST(CliTimeLimits, AStalledOrTricklingServerEndsWithTheStepInTheMessage) {
  using namespace qvtest;
  // One byte every 100 ms for 60 rounds, so about 10 bytes/s for 6 s. That is below the limit of
  // 50 bytes/s and goes on past a --max-time of 1.5 s, yet no gap comes near the 5 s time-out, so
  // only the limit under test can end the transfer.
  std::vector<FtpAction> trickle = {Say("150 Opening\r\n")};
  for (int i = 0; i < 60; ++i) {
    trickle.push_back(SendData("t"));
    trickle.push_back(Pause(100));
  }
  // The exchange from login to the passive data connection, shared by the cases that get as far as
  // RETR. Those cases differ only in what the server does once the file is asked for.
  const FtpScript beforeRetr = LoginSteps() + FtpScript{{"TYPE I", {Say("200 OK\r\n")}},
                                                        {"SIZE f", {Say("550 Could not get file size.\r\n")}}} +
                               TransferStepsAfterType() + FtpScript{{"PASV", {Pasv()}}};
  struct Case {
    const char* Name;
    std::vector<std::string> Options;
    std::vector<FtpAction> Greeting;
    FtpScript Script;
    std::string Report;
    // Upper bound for the whole run. With a 1000 ms time-out, 2500 leaves room for one wait and
    // some overhead but not for three in a row (3000). In the trickling cases one further wait of
    // 5000 ms after the limit would break it.
    std::uint64_t Below;  // ms
  } cases[] = {
      {"data stalls",
       {"--timeout", "1000"},
       {Say("220 Ready\r\n")},
       beforeRetr + FtpScript{{"RETR f", {Say("150 Opening\r\n"), SendData(PatternBytes(0, 5000)), Pause(20000)}}},
       "portulan-ftp: no data for 1 s during RETR f: Timeout error occured (code -1)\n", 2500},
      {"no greeting", {"--timeout", "1000"}, {Pause(20000)}, {},
       "portulan-ftp: no greeting for 1 s: Timeout error occured (code -1)\n", 2500},
      {"below the speed limit",
       {"--timeout", "5000", "--speed-limit", "50", "--speed-time", "0.6"},
       {Say("220 Ready\r\n")},
       beforeRetr + FtpScript{{"RETR f", trickle}},
       "portulan-ftp: Transfer below 50 bytes/s for 600 ms during RETR f (code -9)\n", 2500},
      {"past the time limit",
       {"--timeout", "5000", "--max-time", "1.5"},
       {Say("220 Ready\r\n")},
       beforeRetr + FtpScript{{"RETR f", trickle}},
       "portulan-ftp: Time limit of 1500 ms exceeded during RETR f (code -8)\n", 3000},
  };
  const std::string local = ::testing::TempDir() + "/qv_cli_time_limits.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts without a local file, so nothing left by the case before can influence the
    // download.
    std::remove(local.c_str());
    FtpScriptServer server(c.Script, c.Greeting);
    std::vector<std::string> args = c.Options;
    const std::string url = "ftp://bob:pw@127.0.0.1:" + std::to_string(server.Port()) + "/f";
    args.insert(args.end(), {"-q", "get", url, "-o", local});
    // The time covers connecting, the login and the closing steps after the failure too, so an
    // extra wait while the session is being ended also counts.
    const std::uint64_t start = GetTickCount64();
    const RunResult r = RunCli(Parse(args));
    const std::uint64_t ms = GetTickCount64() - start;
    EXPECT_EQ(r.Exit, ExitTransport);
    EXPECT_EQ(r.Err, c.Report);
    EXPECT_LT(ms, c.Below);
    // Whatever the scripted server recorded as an error fails the case as well, under the same
    // trace, which helps to tell a broken exchange from a wrong time limit.
    for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
  }
  std::remove(local.c_str());
}

// vsftpd, its session stopped (SIGSTOP) in the middle of a download: one
// time-out after the last byte written, not three.
TEST(CliTimeLimits, AStoppedServerEndsTheDownloadWithinOneTimeOut) {
  qvtest::TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  // Passed to the client as --timeout and used again for the bounds at the end, so the two must
  // change together. The expected message spells it out as 1.5 s.
  constexpr int kTimeOut = 1500;
  // mkdtemp writes the final name over the XXXXXX in this string. The directory is new and holds
  // nothing but this download, so the events seen in it come from the download.
  std::string dir = ::testing::TempDir() + "/qv-cli-stop-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string local = dir + "/big.bin";
  const pid_t listener = static_cast<pid_t>(std::atoi(peer.Value("PID").c_str()));
  qvtest::SessionStop stop;
  // Lets the watcher leave early when the command returns before the session was stopped.
  std::atomic<bool> finished{false};
  // Stops the session once the file holds 1 MiB: woken by the file's
  // changes, bounded in time.
  std::atomic<std::int64_t> lastWrite{0};
  // Runs beside the command, which blocks the main thread. It shares stop, finished and lastWrite
  // with the test; stop is looked at by the main thread only after the join.
  std::thread watcher([&] {
    // Non-blocking because the read loop below goes on until no event is left; a blocking
    // descriptor would hang there after the last one.
    const int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (events < 0) return;
    // The directory is watched and not the file, which need not exist yet when this thread starts.
    inotify_add_watch(events, dir.c_str(), IN_CREATE | IN_MODIFY);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished && !stop.Stopped() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{events, POLLIN, 0};
      // Waits at most 100 ms, so that finished and the deadline are looked at even when the file
      // no longer changes.
      if (::poll(&p, 1, 100) > 0) {
        char buffer[4096];
        // The events themselves are not needed. They are drained so that the next poll waits for a
        // new change instead of returning at once.
        while (::read(events, buffer, sizeof buffer) > 0) {
        }
        // The file's own time is the server's once the client ends (it
        // dates what it got): the last write is taken from its events.
        timespec now{};
        // The same clock that gives the end time below; the difference of the two would mean
        // nothing with different clocks.
        clock_gettime(CLOCK_REALTIME, &now);
        lastWrite = RealTimeMs(now);
      }
      struct stat st {};
      if (::stat(local.c_str(), &st) == 0 && st.st_size >= 1048576)
        stop.Stop(qvtest::SessionProcesses(peer.Port(), 0, listener));
    }
    ::close(events);
  });
  const std::string url = "ftp://" + peer.Value("USER") + ":" + peer.Value("PASS") +
                          "@127.0.0.1:" + std::to_string(peer.Port()) + "/big.bin";
  // Slow enough that the stop lands in the middle of the file.
  const RunResult r =
      RunCli(Parse({"--timeout", std::to_string(kTimeOut), "--limit-rate", "40M", "-q", "get", url, "-o", local}));
  timespec end{};
  // Taken before the join, which can last as long as the watcher's current poll and would
  // otherwise be added to the measured time.
  clock_gettime(CLOCK_REALTIME, &end);
  // Must come before the join: a watcher that never stopped a session would otherwise run on to
  // its 60 s deadline.
  finished = true;
  watcher.join();
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  const std::int64_t ms = RealTimeMs(end) - lastWrite.load();  // since the last byte arrived
  std::error_code ec;
  // Cleans up before the assertion on the stop, which can leave the test. The error_code form
  // keeps a failed removal from throwing.
  std::filesystem::remove_all(dir, ec);
  ASSERT_TRUE(stop.Stopped()) << "no session process found";
  EXPECT_EQ(r.Exit, ExitTransport);
  EXPECT_EQ(r.Err, "portulan-ftp: no data for 1.5 s during RETR big.bin: Timeout error occured (code -1)\n");
  // With 1500 ms the accepted span is 1350 up to 3750 ms. The lower bound proves that the client
  // really waited and leaves some slack for timing; three time-outs, 4500 ms, would miss the upper
  // one.
  EXPECT_GE(ms, kTimeOut * 9 / 10);
  EXPECT_LT(ms, kTimeOut * 5 / 2) << "waited again after the time-out";
}
