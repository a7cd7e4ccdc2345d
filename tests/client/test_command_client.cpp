/*
 * Drives TqvTcpCommandClient against LineServer over loopback and checks how replies are put
 * together from the stream, judged by their codes and turned into errors. LineClient adds what the
 * base class leaves to a protocol: a hook that finds the code in a line, the wait for a greeting
 * and a QUIT at the end. A test starts a server with a greeting and an answer function, then opens
 * the client on its port. Where the server's recorded lines are compared, WaitDone comes first,
 * because the server thread adds to them until the connection ends.
 */
#include <gtest/gtest.h>

#include "base/qvMessageQueue.h"
#include "client/qvTcpCommandClient.h"
#include "tests/client/lineServer.h"

using namespace qv;
using namespace qvtest;

namespace {

// Codes as FTP writes them: three digits and a space end a reply, three
// digits and a hyphen open a multi-line one.
int FtpLikeCode(const std::string& ALine) {
  // The length is tested first so that the four characters exist. "220 last" gives 220, while
  // "220-first" fails at the fourth character and gives 0.
  if (ALine.size() >= 4 && isdigit(ALine[0]) && isdigit(ALine[1]) && isdigit(ALine[2]) && ALine[3] == ' ')
    return std::stoi(ALine.substr(0, 3));
  if (ALine.size() == 3 && isdigit(ALine[0]) && isdigit(ALine[1]) && isdigit(ALine[2])) return std::stoi(ALine);
  // 0 tells the client that the reply goes on after this line.
  return 0;
}

class LineClient : public TqvTcpCommandClient {
public:
  explicit LineClient(int APort) {
    SetServer("127.0.0.1");
    SetPort(APort);
    SetTimeOut(5000);
    // Set before Open, since the greeting is already judged by it. A test that needs other rules
    // replaces it between construction and Open.
    OnGetResponseCode = [](void*, const std::string& ALine, int& ACode) { ACode = FtpLikeCode(ALine); };
  }
  // Done here and not left to the base destructor: once this destructor has finished, virtual
  // calls no longer reach the EndSession of this class.
  ~LineClient() override { DestroyClient(); }
  using TqvTcpCommandClient::WaitForCodes;

protected:
  void StartSession() override { WaitResponse({220}); }
  // The quiet form, so that an answer other than 221 does not throw while the client is closing.
  void EndSession() override { SendCommandQuiet("QUIT", {221}); }
};

std::vector<std::string> Lines(TqvStringList& AList) { return AList.ToVector(); }

using Pieces = std::vector<std::string>;

}  // namespace

TEST(CommandClient, RepliesSplitAnywhereGiveTheSameLines) {
  // The same bytes each time: in one piece, cut inside the code, between CR and LF and inside
  // words, and cut within the last line only.
  const Pieces shapes[] = {
      {"220-first\r\nsecond line\r\n220 last\r\n"},
      {"22", "0-fir", "st\r", "\nsecond ", "line\r\n220", " last\r\n"},
      {"220-first\r\nsecond line\r\n220 la", "st\r\n"},
  };
  for (const Pieces& greeting : shapes) {
    LineServer server(greeting, [](const std::string&) { return Pieces{"221 bye\r\n"}; });
    LineClient client(server.Port());
    client.Open();
    EXPECT_EQ(Lines(client.Response()), (std::vector<std::string>{"220-first", "second line", "220 last"}));
    EXPECT_EQ(client.LastResponseCode(), 220);
  }
}

TEST(CommandClient, CodesAcceptedRefusedAndIgnored) {
  LineServer server({"220 ready\r\n"}, [](const std::string& ALine) -> Pieces {
    if (ALine == "NOPE") return {"550-No such thing\r\n", "550 really\r\n"};
    if (ALine == "ODD") return {"250 odd but fine\r\n"};
    if (ALine == "QUIT") return {"221 bye\r\n"};
    return {"200 ok\r\n"};
  });
  LineClient client(server.Port());
  std::vector<std::string> sent;
  client.OnSendCommand = [&](void*, const std::string& AText) { sent.push_back(AText); };
  client.Open();
  client.SendCommand("NOOP", {200});
  EXPECT_EQ(sent.back(), "NOOP\r\n");
  try {
    client.SendCommand("NOPE", {200, 250});
    FAIL() << "accepted";
  } catch (const EqvTcpClientError& e) {
    EXPECT_EQ(e.ErrorCode(), 550);
    // The lines of the reply are joined with CR LF, with none after the last.
    EXPECT_EQ(e.Message(), "550-No such thing\r\n550 really");
    EXPECT_NE(dynamic_cast<const EqvTcpClientReplyError*>(&e), nullptr);
  }
  EXPECT_EQ(client.LastResponseCode(), 550);
  // A 0 element ends the array: 250 after it is not accepted.
  EXPECT_THROW(client.SendCommand("ODD", {200, 0, 250}), EqvTcpClientError);
  // The quiet form swallows the refusal and keeps its code.
  client.SendCommandQuiet("NOPE", {200});
  EXPECT_EQ(client.LastResponseCode(), 550);
  EXPECT_TRUE(client.Active());
  // 2 to the power of 40 needs more than 32 bits; cut to 32 it would be sent as 0. So %d has to
  // take the argument at its full 64-bit width.
  client.SendCommandFmt("SITE %s %d", {"X", std::int64_t{1} << 40}, {200});
  EXPECT_EQ(sent.back(), "SITE X 1099511627776\r\n");
  client.Close();
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Lines().back(), "QUIT");
}

TEST(CommandClient, ALineBreakInACommandIsRefusedBeforeAnythingIsSent) {
  LineServer server({"220 ready\r\n"}, [](const std::string&) { return Pieces{"200 ok\r\n"}; });
  LineClient client(server.Port());
  client.Open();
  // The length 7 is needed for the last string: built from the pointer alone it would end before
  // the NUL, as a harmless "CWD a".
  for (const std::string& bad : {std::string("CWD a\r\nDELE b"), std::string("CWD a\nb"), std::string("CWD a\0b", 7)}) {
    try {
      client.SendCommand(bad, {200});
      ADD_FAILURE() << "sent";
    } catch (const EqvTcpClientError& e) {
      EXPECT_EQ(e.ErrorCode(), qvUnsafeCommandCode);
      // The refusal comes from the client itself, so it must not look like a reply of the server.
      EXPECT_EQ(dynamic_cast<const EqvTcpClientReplyError*>(&e), nullptr);
    }
  }
  client.SendCommand("NOOP", {200});  // still usable
  client.Close();
  ASSERT_TRUE(server.WaitDone());
  auto lines = server.Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"NOOP", "QUIT"}));
}

TEST(CommandClient, CloseDuringAnExchangeSendsNoSessionEnd) {
  LineServer server({"220 ready\r\n"}, [](const std::string&) { return Pieces{}; });  // never answers
  LineClient client(server.Port());
  client.Open();
  // The handler runs only when messages are dispatched. Posted before SendCommand, the message is
  // handled during that command's wait, so Close is called from within the exchange.
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { client.Close(); });
  PostMessage(w, WM_USER, 0, 0);
  // The close aborts the wait; the exchange then fails on the closed connection.
  EXPECT_THROW(client.SendCommand("WAIT", {200}), EqvSocketError);
  EXPECT_FALSE(client.Active());
  EXPECT_FALSE(client.InProgress());
  ReleaseMessageWindow(w);
  ASSERT_TRUE(server.WaitDone());
  // No QUIT: the connection was still waiting for the reply to WAIT when it was closed.
  EXPECT_EQ(server.Lines(), (std::vector<std::string>{"WAIT"}));
}

TEST(CommandClient, AServerThatClosesWithoutAReplyGivesAClearError) {
  LineServer server({"220 ready\r\n"}, [](const std::string&) -> Pieces {
    return {LineServer::HangUp};
  });
  LineClient client(server.Port());
  client.Open();
  EXPECT_EQ(ErrorCodeOf([&] { client.SendCommand("USER x", {331}); }), qvConnectionNotActiveCode);
  EXPECT_FALSE(client.Active());
}

TEST(CommandClient, ReadUntilOneAcceptsNothingAndRefusesNothing) {
  LineServer server({"220 ready\r\n"}, [](const std::string&) {
    return Pieces{"150 here it comes\r\n", "line one\r\n..dotted\r\n", "550 not an error here\r\n.\r\n"};
  });
  LineClient client(server.Port());
  // A lone dot gets a code of its own, 1, and so ends the listing; other lines are read as before.
  client.OnGetResponseCode = [](void*, const std::string& ALine, int& ACode) {
    ACode = ALine == "." ? 1 : FtpLikeCode(ALine);
  };
  client.Open();
  // Only sends; the two waits below then take the opening reply and the listing separately.
  client.SendCommandLine("LIST");
  client.Response().Clear();
  client.WaitForCodes(0, {150});
  client.WaitMultiLineResponse(0);
  // The doubled dot at the start of a line is reduced to one, the closing dot is left out, and the
  // line starting with 550 is kept as plain data.
  EXPECT_EQ(Lines(client.Response()), (std::vector<std::string>{"line one", ".dotted", "550 not an error here"}));
}

TEST(CommandClient, AReplyThatArrivesInManyReadsIsScannedOnce) {
  // 2000 continuation lines in 100 segments: each read looks at the lines it
  // added, not again at all before them (that grew with the square of the
  // reply: a 1 MiB greeting of short lines took seconds).
  constexpr int kPieces = 100, kLinesPerPiece = 20;
  Pieces greeting;
  for (int p = 0; p < kPieces; ++p) {
    std::string piece;
    for (int l = 0; l < kLinesPerPiece; ++l) piece += "220-welcome line\r\n";
    greeting.push_back(piece);
  }
  greeting.push_back("220 ready\r\n");
  LineServer server(greeting, [](const std::string&) { return Pieces{"221 bye\r\n"}; });
  LineClient client(server.Port());
  int looks = 0;
  client.OnGetResponseCode = [&](void*, const std::string& ALine, int& ACode) {
    ++looks;
    ACode = FtpLikeCode(ALine);
  };
  client.Open();
  constexpr int kLines = kPieces * kLinesPerPiece + 1;
  EXPECT_EQ(client.Response().Count(), kLines);
  EXPECT_EQ(client.LastResponseCode(), 220);
  // There are 2001 lines, so fewer than 4002 looks are allowed. Starting over at each of the 100
  // segments would take about 20 * (1 + 2 + ... + 100) = 101000.
  EXPECT_LT(looks, 2 * kLines);
}
