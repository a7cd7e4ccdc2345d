// What a server's replies and listings may make the client hold, against a
// scripted server that sends without end: past a limit the exchange fails
// with an error that names it, and the client stops reading. And a server
// that closes in the middle of a reply is reported as doing so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/qvFormat.h"
#include "ftp/qvFtp.h"
#include "ftp/qvFtpFileInfo.h"
#include "net/qvNetworkStream.h"
#include "tests/ftp/ftpScriptServer.h"

using namespace qv;
using namespace qvtest;

namespace {

// What the EqvSocketError AFunction raises tells.
struct Raised {
  bool Any = false;
  int Code = 0;
  std::string Message;
  bool Limit = false;  // an EqvTcpClientLimitError
  bool Ftp = false;    // an EqvFtpError
  bool Reply = false;  // a server's refusal
};
template <class F>
Raised RaisedBy(F&& AFunction) {
  Raised r;
  try {
    AFunction();
  } catch (const EqvSocketError& e) {
    r.Any = true;
    r.Code = e.ErrorCode();
    r.Message = e.Message();
    r.Limit = dynamic_cast<const EqvTcpClientLimitError*>(&e) != nullptr;
    r.Ftp = dynamic_cast<const EqvFtpError*>(&e) != nullptr;
    r.Reply = dynamic_cast<const EqvTcpClientReplyError*>(&e) != nullptr;
  }
  return r;
}

// A bound on a flood no client that keeps to the limits comes near: far
// more than the limits and what the loopback buffers hold, little enough
// for a client that reads it all to end soon.
constexpr std::size_t kFloodBound = std::size_t{24} << 20;

FtpScript LoginOnly() {
  return {{"USER bob", {Say("331 Password required\r\n")}}, {"PASS pw", {Say("230 Logged in\r\n")}}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Replies

TEST(FtpReplyLimits, PastALimitTheExchangeFailsNamingItAndTheClientStopsReading) {
  const std::string line = Format(SqvReplyLineTooLong, "127.0.0.1", qvMaxReplyLineLength);
  const std::string reply = Format(SqvReplyTooLong, "127.0.0.1", qvMaxReplySize);
  struct Case {
    const char* Name;
    std::vector<FtpAction> Greeting;
    FtpScript Script;
    // What runs after a successful Open (nothing: the Open is what fails).
    std::function<void(TqvFtp&)> Then;
    int Code;
    std::string Message;
    int Limit;  // the limit the client read up to
  };
  const Case cases[] = {
      {"an endless 220- greeting", {Flood("220-and more\r\n", kFloodBound)}, {}, nullptr, qvReplyTooLongCode, reply,
       qvMaxReplySize},
      {"a greeting line without an end", {Say("220 "), Flood("x", kFloodBound)}, {}, nullptr, qvReplyLineTooLongCode,
       line, qvMaxReplyLineLength},
      {"a line one byte too long, ended",
       {Say("220 " + std::string(qvMaxReplyLineLength - 3, 'x') + "\r\n")}, {}, nullptr, qvReplyLineTooLongCode,
       line, qvMaxReplyLineLength},
      {"an endless reply to a command",
       {Say("220 ready\r\n")}, {{"USER bob", {Flood("331-more\r\n", kFloodBound)}}}, nullptr, qvReplyTooLongCode,
       reply, qvMaxReplySize},
      // FEAT's refusal is no failure of the login; its flood is.
      {"an endless FEAT reply",
       {Say("220 ready\r\n")}, LoginOnly() + FtpScript{{"FEAT", {Flood("211-FEATURE\r\n", kFloodBound)}}}, nullptr,
       qvReplyTooLongCode, reply, qvMaxReplySize},
      // A quiet command swallows a refusal, not the limit that closed the
      // connection (else the next command would report an inactive one).
      {"an endless reply to a quiet command",
       {Say("220 ready\r\n")}, LoginSteps() + FtpScript{{"MODE S", {Flood("200-fine\r\n", kFloodBound)}}},
       [](TqvFtp& AFtp) {
         TqvStringList list;
         AFtp.GetListing(list, "", true);
       },
       qvReplyTooLongCode, reply, qvMaxReplySize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(c.Script, c.Greeting);
    TqvFtp ftp;
    Configure(ftp, server);
    const Raised r = RaisedBy([&] {
      ftp.Open();
      if (c.Then) c.Then(ftp);
    });
    EXPECT_TRUE(r.Limit);
    EXPECT_FALSE(r.Reply);
    EXPECT_EQ(r.Code, c.Code);
    EXPECT_EQ(r.Message, c.Message);
    EXPECT_FALSE(ftp.Active());
    // The client read at most one read's worth past the limit, and the
    // server's flood ended because the client closed, not at its bound.
    EXPECT_LE(ftp.GetConnection().ProgressBytes(), c.Limit + TqvNetworkStream::YieldBytes + ftp.BatchSize());
    EXPECT_LT(server.FloodedBytes(), kFloodBound);
    // Closed without a goodbye: nothing more goes to such a server.
    const std::vector<std::string> sent = server.Lines();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "QUIT"), 0);
    ExpectScriptDone(server);
  }
}

TEST(FtpReplyLimits, RepliesUpToTheLimitsAreRead) {
  // A multi-line greeting just under the reply limit, of lines just under
  // the line limit; then a line of exactly the line limit.
  const std::string longLine = "220-" + std::string(qvMaxReplyLineLength - 4 - 1, 'y');
  std::string greeting;
  int lines = 0;
  while (greeting.size() + 2 * (longLine.size() + 2) < static_cast<std::size_t>(qvMaxReplySize)) {
    greeting += longLine + "\r\n";
    ++lines;
  }
  const std::string exact = "220-" + std::string(qvMaxReplyLineLength - 4, 'z');
  greeting += exact + "\r\n220 ready\r\n";
  ASSERT_LE(greeting.size(), static_cast<std::size_t>(qvMaxReplySize));
  FtpScriptServer server(LoginSteps(), {Say(greeting)});
  TqvStringList received;
  TqvFtp ftp;
  Configure(ftp, server);
  ftp.OnReceiveResponse = [&](void*, TqvStringList& AList) {
    if (received.Empty()) received.Assign(AList);
  };
  ASSERT_NO_THROW(ftp.Open());
  ASSERT_EQ(received.Count(), lines + 2);
  EXPECT_EQ(received[0], longLine);
  EXPECT_EQ(received[lines], exact);
  EXPECT_EQ(received[lines + 1], "220 ready");
  ExpectScriptDone(server);
}

// ---------------------------------------------------------------------------
// Listings

TEST(FtpListingLimit, TheDefaultHoldsAQuarterGibibyte) {
  TqvFtp ftp;
  EXPECT_EQ(ftp.MaxListingSize(), std::int64_t{256} << 20);
  EXPECT_EQ(ftp.MaxListingSize(), qvDefaultMaxListingSize);
  int changes = 0;
  ftp.OnChanged = [&](void*) { ++changes; };
  ftp.SetMaxListingSize(1 << 20);
  ftp.SetMaxListingSize(1 << 20);
  EXPECT_EQ(ftp.MaxListingSize(), 1 << 20);
  EXPECT_EQ(changes, 1);
}

// A listing past MaxListingSize is aborted where it crosses it: the call
// fails naming the limit, the list stays as it was, the session goes on.
TEST(FtpListingLimit, AListingPastTheLimitIsAbortedAndFails) {
  struct Call {
    const char* Name;
    std::string Command;
    std::function<void(TqvFtp&, TqvStringList&)> List;
  };
  const Call calls[] = {
      {"LIST", "LIST", [](TqvFtp& AFtp, TqvStringList& AList) { AFtp.GetListing(AList, "", true); }},
      {"NLST", "NLST", [](TqvFtp& AFtp, TqvStringList& AList) { AFtp.GetListing(AList, "", false); }},
      {"MLSD", "MLSD", [](TqvFtp& AFtp, TqvStringList& AList) { AFtp.GetMlsdListing(AList, ""); }},
      {"ListDirectory with LIST", "LIST", [](TqvFtp& AFtp, TqvStringList&) { AFtp.ListDirectory(""); }},
      {"ListDirectory with MLSD", "MLSD",
       [](TqvFtp& AFtp, TqvStringList&) {
         AFtp.SetListingCommand(lcMlsd);
         AFtp.ListDirectory("");
       }},
  };
  const std::string listing = "-rw-r--r-- 1 u g 5 Jan 01 2024 a.txt\r\n-rw-r--r-- 1 u g 5 Jan 01 2024 b.txt\r\n";
  const std::int64_t size = static_cast<std::int64_t>(listing.size());
  struct Data {
    const char* Name;
    std::int64_t Limit;
    std::vector<FtpAction> Sent;
    bool Fails;
  };
  const Data datas[] = {
      {"endless data, 1 MiB", 1 << 20, {StreamData()}, true},
      {"one byte past the limit", size - 1, {SendData(listing)}, true},
      {"exactly the limit", size, {SendData(listing)}, false},
      {"no limit", 0, {SendData(listing)}, false},
  };
  for (const Call& call : calls) {
    for (const Data& d : datas) {
      SCOPED_TRACE(std::string(call.Name) + ", " + d.Name);
      std::vector<FtpAction> transfer = {Say("150 Here it comes\r\n")};
      transfer.insert(transfer.end(), d.Sent.begin(), d.Sent.end());
      transfer.push_back(CloseData());
      transfer.push_back(Say("226 Transfer complete\r\n"));
      FtpScript script = LoginSteps() + TransferSteps() + FtpScript{{"PASV", {Pasv()}}, {call.Command, transfer}};
      if (d.Fails) script.push_back({"ABOR", {Say("225 ABOR command successful\r\n")}});
      script.push_back({"NOOP", {Say("200 NOOP ok\r\n")}});
      FtpScriptServer server(script);
      TqvFtp ftp;
      Configure(ftp, server);
      ftp.SetMaxListingSize(d.Limit);
      int reported = 0;
      ftp.OnDirectoryListing = [&](void*, TqvFtpFileInfo&, const std::string&) { ++reported; };
      ASSERT_NO_THROW(ftp.Open());
      TqvStringList list;
      list.Add("as it was");
      const Raised r = RaisedBy([&] { call.List(ftp, list); });
      if (d.Fails) {
        EXPECT_TRUE(r.Ftp);
        EXPECT_EQ(r.Code, qvListingTooLargeCode);
        EXPECT_EQ(r.Message, Format(SqvListingTooLarge, "127.0.0.1", d.Limit));
        EXPECT_EQ(list.ToVector(), std::vector<std::string>{"as it was"});
        EXPECT_EQ(reported, 0);
      } else {
        EXPECT_FALSE(r.Any) << r.Message;
        EXPECT_TRUE(list.Count() == 2 || reported == 2);
      }
      EXPECT_NO_THROW(ftp.Noop());
      EXPECT_TRUE(ftp.Active());
      ExpectScriptDone(server);
    }
  }
}

// ---------------------------------------------------------------------------
// A close in the middle of a reply

TEST(FtpReplyClose, AServerClosingDuringAReplyIsReportedSo) {
  struct Case {
    const char* Name;
    std::vector<FtpAction> Greeting;
    FtpScript Script;
    int Code;
    std::string Message;
  };
  const Case cases[] = {
      {"after a greeting line", {Say("220-Welcome\r\n"), HangUp()}, {}, qvClosedDuringReplyCode,
       SqvClosedDuringReply},
      {"together with a greeting line", {HangUp("220-Welcome\r\n")}, {}, qvClosedDuringReplyCode,
       SqvClosedDuringReply},
      {"inside a line", {HangUp("220 Welc")}, {}, qvClosedDuringReplyCode, SqvClosedDuringReply},
      {"inside a command's reply", {Say("220 ready\r\n")}, {{"USER bob", {Say("331-Password\r\n"), HangUp()}}},
       qvClosedDuringReplyCode, SqvClosedDuringReply},
      // Nothing of the reply arrived: the connection simply is gone.
      {"before any byte of the reply", {Say("220 ready\r\n")}, {{"USER bob", {HangUp()}}},
       qvConnectionNotActiveCode, SqvConnectionNotActive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(c.Script, c.Greeting);
    TqvFtp ftp;
    Configure(ftp, server);
    const Raised r = RaisedBy([&] { ftp.Open(); });
    EXPECT_EQ(r.Code, c.Code);
    EXPECT_EQ(r.Message, c.Message);
    EXPECT_FALSE(r.Reply);
    EXPECT_FALSE(ftp.Active());
    ExpectScriptDone(server);
  }
}
