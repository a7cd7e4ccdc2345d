// Time-outs and limits that hold: a trickling server ended by the minimum
// speed or the time limit, and a stopped server (SIGSTOP of its session)
// ended within one time-out, each with the step it happened in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ftp/qvFtp.h"
#include "tests/ftp/ftpScriptServer.h"
#include "tests/ftp/ftpTestSupport.h"
#include "tests/peers/peerSessions.h"
#include "tests/peers/qvTestPeers.h"

using namespace qv;
using namespace qvtest;

namespace {

// What a call raised: the wait's error with its step, or nothing.
struct WaitFailure {
  bool Raised = false;
  bool Placed = false;  // an EqvFtpWaitError
  int Code = 0;
  std::string Message;
  TqvFtpStep Step = fsConnect;
  std::string Command;
  int TimeOut = 0;
};

WaitFailure WaitFailureOf(const std::function<void()>& ACall) {
  WaitFailure f;
  try {
    ACall();
  } catch (const EqvFtpWaitError& e) {
    f = {true, true, e.ErrorCode(), e.Message(), e.Step(), e.Command(), e.TimeOut()};
  } catch (const EqvSocketError& e) {
    f.Raised = true;
    f.Code = e.ErrorCode();
    f.Message = e.Message();
  }
  return f;
}

// One byte every 100 ms: never silent for a time-out, far below any speed.
std::vector<FtpAction> Trickle(int ABytes) {
  std::vector<FtpAction> actions;
  for (int i = 0; i < ABytes; ++i) {
    actions.push_back(SendData(std::string(1, static_cast<char>('a' + i % 26))));
    actions.push_back(Pause(100));
  }
  return actions;
}

std::vector<FtpAction> operator+(std::vector<FtpAction> A, const std::vector<FtpAction>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

std::uint64_t Since(std::uint64_t AStart) { return GetTickCount64() - AStart; }

}  // namespace

// ---------------------------------------------------------------------------
// A trickling server: the time-out never fires, the limits do.

TEST(FtpTimeLimits, TricklingDataEndsByTheMinimumSpeedOrTheTimeLimit) {
  struct Case {
    const char* Name;
    int MaxTime, MinBytesPerSec, MinSpeedTime;
    int Code;
    std::string Message;
    std::uint64_t AtLeast, Below;  // ms from the start of the download
  } cases[] = {
      {"minimum speed", 0, 50, 600, qvSpeedLimitErrorCode, "Transfer below 50 bytes/s for 600 ms", 550, 2500},
      {"time limit", 1200, 0, 0, qvTimeLimitErrorCode, "Time limit of 1200 ms exceeded", 1150, 2500},
      {"both, the speed first", 5000, 50, 600, qvSpeedLimitErrorCode, "Transfer below 50 bytes/s for 600 ms", 550,
       2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(LoginSteps() + TransferSteps() +
                           FtpScript{{"PASV", {Pasv()}},
                                     {"RETR f", std::vector<FtpAction>{Say("150 Opening\r\n")} + Trickle(60) +
                                                    std::vector<FtpAction>{CloseData(), Say("226 Done\r\n")}}});
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.SetTimeOut(3000);
    ftp.SetMaxTime(c.MaxTime);
    ftp.SetMinBytesPerSec(c.MinBytesPerSec);
    ftp.SetMinSpeedTime(c.MinSpeedTime);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream data;
    const std::uint64_t start = GetTickCount64();
    const WaitFailure f = WaitFailureOf([&] { ftp.Download("f", data); });
    const std::uint64_t ms = Since(start);
    ASSERT_TRUE(f.Placed) << "raised: " << f.Raised << " " << f.Message;
    EXPECT_EQ(f.Code, c.Code);
    EXPECT_EQ(f.Message, c.Message);
    EXPECT_EQ(f.Step, fsData);
    EXPECT_EQ(f.Command, "RETR f");
    EXPECT_GE(ms, c.AtLeast);
    EXPECT_LT(ms, c.Below);
    // What arrived is kept; the server, still busy, got no QUIT to wait for.
    EXPECT_GT(data.Size(), 0);
    EXPECT_EQ(data.DataString(), std::string("abcdefghijklmnopqrstuvwxyz").substr(0, data.Size()));
    EXPECT_FALSE(ftp.Active());
    for (const std::string& line : server.Lines()) EXPECT_NE(line, "QUIT");
  }
}

// MaxTime holds for any wait of an operation: the greeting of Open, the
// reply of a command; BeginOperation makes several calls one operation.
TEST(FtpTimeLimits, TheTimeLimitCoversOpenCommandsAndBracketedCalls) {
  std::vector<FtpAction> slowGreeting;
  for (int i = 0; i < 40; ++i) {
    slowGreeting.push_back(Say("220-Welcome, line " + std::to_string(i) + "\r\n"));
    slowGreeting.push_back(Pause(90));
  }
  slowGreeting.push_back(Say("220 Ready\r\n"));
  const FtpStep slowNoop = {"NOOP", {Pause(400), Say("200 OK\r\n")}};
  struct Case {
    const char* Name;
    std::vector<FtpAction> Greeting;
    FtpScript Script;
    std::function<void(TqvFtp&)> Run;
    TqvFtpStep Step;
    std::string Command;
  } cases[] = {
      {"a trickled greeting", slowGreeting, {}, [](TqvFtp& AFtp) { AFtp.Open(); }, fsReply, ""},
      {"a trickled reply",
       {Say("220 Ready\r\n")},
       LoginSteps() + FtpScript{{"CWD d", {Say("250-Changing\r\n"), Pause(400), Say("250-still\r\n"), Pause(400),
                                          Say("250-still\r\n"), Pause(400), Say("250 Done\r\n")}}},
       [](TqvFtp& AFtp) {
         AFtp.Open();
         AFtp.ChangeDir("d");
       },
       fsReply, "CWD d"},
      {"a server that never connects back",
       {Say("220 Ready\r\n")},
       LoginSteps() + TransferSteps() +
           FtpScript{{"PORT *", {Active()}}, {"RETR f", {Say("150 Opening\r\n"), Pause(5000)}}},
       [](TqvFtp& AFtp) {
         AFtp.SetPassiveMode(false);
         AFtp.Open();
         TqvMemoryStream data;
         AFtp.Download("f", data);
       },
       fsDataConnection, "RETR f"},
      // Each NOOP alone is within the limit, the three are not.
      {"calls bracketed into one operation",
       {Say("220 Ready\r\n")},
       LoginSteps() + FtpScript{slowNoop, slowNoop, slowNoop},
       [](TqvFtp& AFtp) {
         AFtp.Open();
         AFtp.BeginOperation();
         for (int i = 0; i < 3; ++i) AFtp.Noop();
         AFtp.EndOperation();
       },
       fsReply, "NOOP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(c.Script, c.Greeting);
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.SetMaxTime(1000);
    const std::uint64_t start = GetTickCount64();
    const WaitFailure f = WaitFailureOf([&] { c.Run(ftp); });
    const std::uint64_t ms = Since(start);
    ASSERT_TRUE(f.Placed) << "raised: " << f.Raised << " " << f.Message;
    EXPECT_EQ(f.Code, qvTimeLimitErrorCode);
    EXPECT_EQ(f.Message, "Time limit of 1000 ms exceeded");
    EXPECT_EQ(f.Step, c.Step);
    EXPECT_EQ(f.Command, c.Command);
    EXPECT_LT(ms, 2500u);
  }
  // Unbracketed, each call has the limit to itself.
  FtpScriptServer server(LoginSteps() + FtpScript{slowNoop, slowNoop, slowNoop});
  TqvFtp ftp;
  Configure(ftp, server);
  ftp.SetMaxTime(1000);
  ASSERT_NO_THROW(ftp.Open());
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(ftp.Noop());
  ExpectScriptDone(server);
}

// ---------------------------------------------------------------------------
// A stopped server: SIGSTOP of the processes serving our session (not the
// listener) in the middle of a transfer.

namespace {

struct StallCase {
  const char* Peer;
  bool Upload;
};

void PrintTo(const StallCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Peer << (ACase.Upload ? ", upload" : ", download");
}

class FtpStalledServer : public testing::TestWithParam<StallCase> {};

std::string StallName(const testing::TestParamInfo<StallCase>& AInfo) {
  std::string name = AInfo.param.Peer;
  for (char& c : name)
    if (c == '-') c = '_';
  return name + (AInfo.param.Upload ? "_upload" : "_download");
}

}  // namespace

// The client ends one time-out after the last byte moved: no second one for
// the final reply, no third one for QUIT (the close is part of the bound).
TEST_P(FtpStalledServer, OneTimeOutWithoutProgressEndsTheTransfer) {
  const StallCase& c = GetParam();
  TestPeer peer(c.Peer);
  QV_REQUIRE_PEER(peer);
  constexpr int kTimeOut = 1500;
  const pid_t listener = static_cast<pid_t>(std::atoi(peer.Value("PID").c_str()));
  const std::string remote = "upload/qv-stall-" + std::to_string(getpid()) + ".bin";
  TqvFtp ftp;
  Configure(ftp, peer);
  ftp.SetTimeOut(kTimeOut);
  // Slow enough that the stop lands in the middle of the transfer, early
  // enough that the socket buffers (some MB) cannot hold the rest.
  ftp.SetBitsPerSec(40 * 1000 * 1000);
  ASSERT_NO_THROW(ftp.Open());
  SessionStop stop;
  std::uint64_t lastProgress = 0;
  ftp.OnProgress = [&](void*, std::int64_t ABytes, std::int64_t) {
    lastProgress = GetTickCount64();
    if (!stop.Stopped() && ABytes >= 1048576)
      stop.Stop(SessionProcesses(peer.Port(), ftp.GetConnection().LocalPort(), listener));
  };
  TqvMemoryStream data;
  if (c.Upload) data.WriteString(std::string(64 * 1048576, 'u'));
  const WaitFailure f = WaitFailureOf([&] { c.Upload ? ftp.Upload(data, remote) : ftp.Download("big.bin", data); });
  ftp.OnProgress = nullptr;
  ftp.Close();
  const std::uint64_t ms = Since(lastProgress);
  ASSERT_TRUE(stop.Stopped()) << "no session process found";
  ASSERT_TRUE(f.Placed) << "raised: " << f.Raised << " " << f.Message;
  EXPECT_EQ(f.Code, qvTimeoutErrorCode);
  EXPECT_EQ(f.Message, "Timeout error occured");
  EXPECT_EQ(f.Step, fsData);
  EXPECT_EQ(f.Command, c.Upload ? "STOR " + remote : std::string("RETR big.bin"));
  EXPECT_EQ(f.TimeOut, kTimeOut);
  EXPECT_GE(ms, kTimeOut * 9 / 10u);
  EXPECT_LT(ms, kTimeOut * 5 / 2u) << "waited again after the time-out";
  EXPECT_FALSE(ftp.Active());
}

INSTANTIATE_TEST_SUITE_P(Peers, FtpStalledServer,
                         testing::Values(StallCase{"vsftpd", false}, StallCase{"vsftpd", true},
                                         StallCase{"pure-ftpd", false}, StallCase{"pure-ftpd", true}),
                         StallName);
