// Faults injected between the client and a real vsftpd by a relay in the
// test process: the control or the data connection cut, reset, stalled or
// trickling at a chosen byte. Every case ends with its error within its time
// bound, leaves exactly the bytes that arrived (a prefix of the original) and
// resumes to an identical file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/qvStreams.h"
#include "ftp/qvFtp.h"
#include "tests/faults/faultRelay.h"
#include "tests/faults/faultSupport.h"

namespace qvtest {
namespace {

using qv::EqvSocketError;
using qv::EqvTcpClientReplyError;
using qv::TqvFileStream;
using qv::TqvFtp;

// Short, so a stall costs little; long enough for a busy machine's loopback.
constexpr int kTimeOutMs = 1500;
constexpr std::int64_t kMiB = 1024 * 1024;

// How a case must end.
enum class Outcome {
  TimeOut,     // one time-out after the last byte moved
  Refused426,  // the server's 426 (it noticed the broken data connection),
               // after at most one wait for a closing reply
  Broken,      // a connection error at once (closed or reset), no time-out
};

// What the file holds afterwards.
enum class Kept {
  Delivered,  // every byte the relay passed on the data connection
  Some,       // a prefix of them: a reset may drop bytes on their way
  Nothing,    // the transfer never began
};

const char* ToString(Outcome AValue) {
  switch (AValue) {
    case Outcome::TimeOut: return "time-out";
    case Outcome::Refused426: return "426";
    case Outcome::Broken: return "broken connection";
  }
  return "?";
}

struct Failure {
  bool Raised = false;
  bool Reply = false;  // EqvTcpClientReplyError
  int Code = 0;
  std::string Message;
  long long MsAfterFault = 0;
};

std::string Describe(const Failure& AFailure) {
  if (!AFailure.Raised) return "no error";
  return std::string(AFailure.Reply ? "reply " : "error ") + std::to_string(AFailure.Code) + " \"" + AFailure.Message +
         "\" " + std::to_string(AFailure.MsAfterFault) + " ms after the fault";
}

testing::AssertionResult EndedAs(const Failure& AFailure, Outcome AOutcome) {
  if (!AFailure.Raised) return testing::AssertionFailure() << "no error, " << ToString(AOutcome) << " expected";
  const bool timeOut = !AFailure.Reply && AFailure.Code == qv::qvTimeoutErrorCode;
  bool ok = false;
  switch (AOutcome) {
    case Outcome::TimeOut:
      // One time-out: not the two or three of a wait for each step.
      ok = timeOut && AFailure.MsAfterFault >= kTimeOutMs * 9 / 10 && AFailure.MsAfterFault < kTimeOutMs * 16 / 10;
      break;
    case Outcome::Refused426:
      ok = AFailure.Reply && AFailure.Code == 426 && AFailure.MsAfterFault < kTimeOutMs * 16 / 10;
      break;
    case Outcome::Broken:
      ok = !AFailure.Reply && !timeOut && AFailure.MsAfterFault < kTimeOutMs;
      break;
  }
  if (ok) return testing::AssertionSuccess();
  return testing::AssertionFailure() << Describe(AFailure) << ", " << ToString(AOutcome) << " expected";
}

void Configure(TqvFtp& AFtp, const TestPeer& APeer, int APort, bool AExtended = false) {
  AFtp.SetServer("127.0.0.1");
  AFtp.SetPort(APort);
  AFtp.SetUserName(APeer.Value("USER"));
  AFtp.SetPassword(APeer.Value("PASS"));
  AFtp.SetPassiveMode(true);
  AFtp.SetExtendedMode(AExtended ? qv::emAlways : qv::emAuto);
  AFtp.SetTimeOut(kTimeOutMs);
  AFtp.SetConnectTimeOut(5000);
}

// Runs ATransfer on a fresh session through the relay; the error it ends with.
template <class F>
Failure RunFaulted(const TestPeer& APeer, const FaultRelay& ARelay, bool AExtended, F ATransfer) {
  Failure failure;
  TqvFtp ftp;
  Configure(ftp, APeer, ARelay.Port(), AExtended);
  try {
    ftp.Open();
    ATransfer(ftp);
  } catch (const EqvTcpClientReplyError& e) {
    failure = {true, true, e.ErrorCode(), e.what()};
  } catch (const EqvSocketError& e) {
    failure = {true, false, e.ErrorCode(), e.what()};
  }
  const auto end = FaultRelay::Clock::now();
  if (ARelay.Fired()) failure.MsAfterFault = MsBetween(ARelay.FiredAt(), end);
  return failure;
}

struct RelayCase {
  const char* Name;
  FaultRule Rule;
  Outcome Expected;
  Kept Keeps;
  bool Extended = false;  // EPSV instead of PASV
};

testing::AssertionResult Holds(const std::string& AData, Kept AKept, std::int64_t ADelivered) {
  const auto size = static_cast<std::int64_t>(AData.size());
  if (AKept == Kept::Delivered && size != ADelivered)
    return testing::AssertionFailure() << size << " bytes kept, " << ADelivered << " arrived";
  if (AKept == Kept::Some && size > ADelivered)
    return testing::AssertionFailure() << size << " bytes kept, only " << ADelivered << " arrived";
  if (AKept == Kept::Nothing && size != 0) return testing::AssertionFailure() << size << " bytes kept, none expected";
  return testing::AssertionSuccess();
}

std::string Title(const RelayCase& ACase) {
  return std::string(ACase.Name) + ": " + ToString(ACase.Rule.Action) + " of the " + ToString(ACase.Rule.Link) +
         " connection " + ToString(ACase.Rule.Direction) + " at byte " + std::to_string(ACase.Rule.AtByte) +
         (ACase.Rule.AfterLine.empty() ? "" : " of the line \"" + ACase.Rule.AfterLine + "...\"");
}

FaultRule Data(FaultDirection ADirection, FaultAction AAction, std::int64_t AAt) {
  FaultRule r;
  r.Link = FaultLink::Data;
  r.Direction = ADirection;
  r.Action = AAction;
  r.AtByte = AAt;
  return r;
}

FaultRule Control(FaultDirection ADirection, FaultAction AAction, const std::string& ALine, std::int64_t AAt) {
  FaultRule r;
  r.Link = FaultLink::Control;
  r.Direction = ADirection;
  r.Action = AAction;
  r.AfterLine = ALine;
  r.AtByte = AAt;
  return r;
}

constexpr auto kToClient = FaultDirection::ToClient;
constexpr auto kToServer = FaultDirection::ToServer;

class FaultRelayTest : public testing::Test {
protected:
  void SetUp() override {
    MakeServedDir(FServed.Path());
    // Well beyond what the server's socket buffer takes (4 MiB at most by
    // default), so a server still writes when a cut at 1 MiB strikes.
    FOriginal = RandomBytes(static_cast<std::size_t>(8 * kMiB + 12345), 14);
    WriteFile(FServed / "fault.bin", FOriginal);
    FPeer.emplace("vsftpd", std::map<std::string, std::string>{}, std::vector<std::string>{"0", FServed.Path()});
  }

  ScratchDir FServed{"portulan-faults-served"};
  ScratchDir FLocal;
  std::string FOriginal;
  std::optional<TestPeer> FPeer;
};

// Downloads through the library: Download into a file, then Download with
// restart (the file's end) on a new session.
TEST_F(FaultRelayTest, DownloadsEndWithTheirErrorAndResume) {
  QV_REQUIRE_PEER(*FPeer);
  const RelayCase cases[] = {
      {"data cut", Data(kToClient, FaultAction::Cut, 1 * kMiB), Outcome::Refused426, Kept::Delivered},
      {"data cut at once", Data(kToClient, FaultAction::Cut, 0), Outcome::Refused426, Kept::Delivered},
      {"data reset", Data(kToClient, FaultAction::Reset, 1 * kMiB + 7), Outcome::Refused426, Kept::Some},
      {"data stall", Data(kToClient, FaultAction::Stall, 2 * kMiB), Outcome::TimeOut, Kept::Delivered},
      {"data cut, EPSV", Data(kToClient, FaultAction::Cut, kMiB / 2), Outcome::Refused426, Kept::Delivered, true},
      {"control cut before the 150", Control(kToClient, FaultAction::Cut, "150 ", 0), Outcome::Broken, Kept::Nothing},
      {"control reset inside the 150", Control(kToClient, FaultAction::Reset, "150 ", 10), Outcome::Broken,
       Kept::Nothing},
      {"control cut inside the 226", Control(kToClient, FaultAction::Cut, "226 ", 2), Outcome::Broken,
       Kept::Delivered},
      {"control stall before the 226", Control(kToClient, FaultAction::Stall, "226 ", 0), Outcome::TimeOut,
       Kept::Delivered},
      {"control cut before RETR", Control(kToServer, FaultAction::Cut, "RETR ", 0), Outcome::Broken, Kept::Nothing},
      {"control stall inside RETR", Control(kToServer, FaultAction::Stall, "RETR ", 4), Outcome::TimeOut,
       Kept::Nothing},
  };
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(Title(c));
    const std::string local = FLocal / "download.bin";
    std::remove(local.c_str());
    std::optional<FaultRelay> relay(std::in_place, FPeer->Port(), c.Rule);
    const Failure failure = RunFaulted(*FPeer, *relay, c.Extended, [&](TqvFtp& AFtp) {
      TqvFileStream file(local, qv::fmCreate);
      AFtp.Download("fault.bin", file);
    });
    EXPECT_TRUE(relay->Fired());
    EXPECT_TRUE(EndedAs(failure, c.Expected));
    const std::string partial = ReadFile(local);
    EXPECT_TRUE(IsPrefix(partial, FOriginal));
    EXPECT_TRUE(Holds(partial, c.Keeps, relay->FirstDataBytes(kToClient)));

    // The link mends: what the fault held open ends.
    relay.reset();
    TqvFtp again;
    Configure(again, *FPeer, FPeer->Port(), c.Extended);
    again.Open();
    TqvFileStream file(local, qv::fmOpenReadWrite);
    file.Seek(0, qv::soEnd);
    again.Download("fault.bin", file);
    EXPECT_EQ(again.RestartPosition(), static_cast<std::int64_t>(FOriginal.size()));
    EXPECT_TRUE(SameBytes(ReadFile(local), FOriginal));
  }
}

// Uploads through the library: Upload, then ResumeUpload on a new session.
TEST_F(FaultRelayTest, UploadsEndWithTheirErrorAndResume) {
  QV_REQUIRE_PEER(*FPeer);
  const std::string source = FLocal / "source.bin";
  WriteFile(source, FOriginal);
  const RelayCase cases[] = {
      {"data cut", Data(kToServer, FaultAction::Cut, 1 * kMiB), Outcome::Broken, Kept::Delivered},
      {"data reset", Data(kToServer, FaultAction::Reset, 1 * kMiB + 3), Outcome::Refused426, Kept::Some},
      {"data stall", Data(kToServer, FaultAction::Stall, 2 * kMiB), Outcome::TimeOut, Kept::Delivered},
      {"control cut before the 150", Control(kToClient, FaultAction::Cut, "150 ", 0), Outcome::Broken, Kept::Nothing},
      {"control stall before the 226", Control(kToClient, FaultAction::Stall, "226 ", 0), Outcome::TimeOut,
       Kept::Delivered},
  };
  int n = 0;
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(Title(c));
    const std::string name = "upload/up" + std::to_string(++n) + ".bin";
    const std::string remote = FServed / name;
    std::optional<FaultRelay> relay(std::in_place, FPeer->Port(), c.Rule);
    const Failure failure = RunFaulted(*FPeer, *relay, c.Extended, [&](TqvFtp& AFtp) {
      TqvFileStream file(source, qv::fmOpenRead);
      AFtp.Upload(file, name);
    });
    EXPECT_TRUE(relay->Fired());
    EXPECT_TRUE(EndedAs(failure, c.Expected));
    // The server keeps what reached it (it may still be writing the last of it).
    const std::int64_t arrived = relay->FirstDataBytes(kToServer);
    if (c.Keeps == Kept::Delivered) {
      EXPECT_TRUE(WaitForFileSize(remote, arrived, 5000)) << arrived;
    }
    const std::string partial = ReadFile(remote);
    EXPECT_TRUE(IsPrefix(partial, FOriginal));
    EXPECT_TRUE(Holds(partial, c.Keeps, arrived));

    // The link mends: the stalled session ends and lets go of the file.
    relay.reset();
    TqvFtp again;
    Configure(again, *FPeer, FPeer->Port(), c.Extended);
    again.Open();
    TqvFileStream file(source, qv::fmOpenRead);
    again.ResumeUpload(file, name);
    EXPECT_TRUE(SameBytes(ReadFile(remote), FOriginal));
  }
}

// The command-line client through the relay: its exit code and one line,
// the partial file, and --resume.
TEST_F(FaultRelayTest, CommandLineGetEndsWithItsErrorAndResumes) {
  QV_REQUIRE_PEER(*FPeer);
  struct CliCase {
    const char* Name;
    FaultRule Rule;
    std::vector<std::string> Options;
    int Exit;
    std::string Says;        // in the last line of stderr
    long long MinMs, MaxMs;  // from the fault to the exit
    Kept Keeps;
  };
  FaultRule trickle = Data(kToClient, FaultAction::Trickle, 1 * kMiB);
  trickle.TrickleMs = 100;
  FaultRule trickleReply = Control(kToClient, FaultAction::Trickle, "226 ", 0);
  trickleReply.TrickleMs = 300;
  const CliCase cases[] = {
      {"data stall", Data(kToClient, FaultAction::Stall, 2 * kMiB), {}, 3, "RETR fault.bin", kTimeOutMs * 9 / 10,
       kTimeOutMs * 16 / 10, Kept::Delivered},
      {"data reset", Data(kToClient, FaultAction::Reset, 1 * kMiB), {}, 4, "426", 0, kTimeOutMs * 16 / 10, Kept::Some},
      {"control cut inside the 226", Control(kToClient, FaultAction::Cut, "226 ", 3), {}, 3, "closed", 0, kTimeOutMs,
       Kept::Delivered},
      // A trickle never trips the time-out; the speed limit or the overall
      // limit ends it.
      {"data trickle, minimum speed", trickle, {"--speed-limit", "1000", "--speed-time", "2"}, 3, "", 1800, 5500,
       Kept::Some},
      {"data trickle, overall limit", trickle, {"--max-time", "3"}, 3, "", 2000, 4000, Kept::Some},
      {"final reply trickling, overall limit", trickleReply, {"--max-time", "3"}, 3, "", 2000, 4000, Kept::Delivered},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name));
    const std::string local = FLocal / "cli.bin";
    std::remove(local.c_str());
    std::optional<FaultRelay> relay(std::in_place, FPeer->Port(), c.Rule);
    std::vector<std::string> args{"--timeout", std::to_string(kTimeOutMs), "--connect-timeout", "5000"};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    args.insert(args.end(), {"get", FtpUrl(*FPeer, relay->Port(), "fault.bin"), "-o", local});
    ChildResult r = RunCli(args, 30000);
    const auto end = FaultRelay::Clock::now();
    EXPECT_TRUE(relay->Fired()) << Describe(r);
    if (!relay->Fired()) continue;
    const long long ms = MsBetween(relay->FiredAt(), end);
    EXPECT_EQ(r.ExitCode, c.Exit) << Describe(r);
    EXPECT_GE(ms, c.MinMs) << Describe(r);
    EXPECT_LT(ms, c.MaxMs) << Describe(r);
    std::string last = r.Err;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.find_last_of('\n') == std::string::npos ? 0 : last.find_last_of('\n') + 1);
    EXPECT_EQ(last.rfind("portulan-ftp: ", 0), 0u) << Describe(r);
    EXPECT_NE(last.find(c.Says), std::string::npos) << Describe(r);
    const std::string partial = ReadFile(local);
    EXPECT_TRUE(IsPrefix(partial, FOriginal));
    EXPECT_TRUE(Holds(partial, c.Keeps, relay->FirstDataBytes(kToClient)));

    relay.reset();
    r = RunCli({"--timeout", "10000", "--resume", "get", FtpUrl(*FPeer, FPeer->Port(), "fault.bin"), "-o", local});
    EXPECT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_TRUE(SameBytes(ReadFile(local), FOriginal));
  }
}

}  // namespace
}  // namespace qvtest
