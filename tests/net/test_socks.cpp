// SOCKS 4, 4a and 5 streams against a scripted firewall: what the client
// sends, what the firewall answers, what the caller sees.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/qvMessageQueue.h"
#include "net/qvConnection.h"
#include "net/qvSocks.h"
#include "tests/net/netTestPeer.h"
#include "tests/net/socksTestServer.h"
#include "util/qvUtils.h"

using namespace qv;
using namespace qvtest;

namespace {

// Outcome of a call that may raise, kept as plain values so a test can go on checking after the
// error.
struct Caught {
  bool Raised = false;
  bool Socks = false;  // an EqvSocksFirewallError
  std::string Message;
  // Not enough to detect an error on its own: a refusal can carry code 0, as the "wrong version"
  // row does, so Raised or Socks has to be looked at too.
  int Code = 0;
};

// The SOCKS handler stands first so that such an error is not recorded as a plain socket error.
// Exceptions of other types pass through and fail the test.
template <class F>
Caught CatchOf(F&& AFunction) {
  Caught c;
  try {
    AFunction();
  } catch (const EqvSocksFirewallError& e) {
    c = {true, true, e.Message(), e.ErrorCode()};
  } catch (const EqvSocketError& e) {
    c = {true, false, e.Message(), e.ErrorCode()};
  }
  return c;
}

// Builds a SOCKS stream over a plain inner stream. Oversized or invalid values go through the
// setters without an error, which lets the limit tests build bad streams first and catch the
// refusal later, when a request is built or the connection opened.
template <class TStream>
std::unique_ptr<TStream> NewSocks(const std::string& AHost, int APort, const std::string& AUser = "",
                                  const std::string& APassword = "") {
  auto s = std::make_unique<TStream>(std::make_unique<TqvNetworkStream>());
  s->SetDestinationHost(AHost);
  s->SetDestinationPort(APort);
  s->SetUserName(AUser);
  s->SetPassword(APassword);
  return s;
}

// The connection takes over the stream, so tests reach it afterwards through NetworkStream. The
// time-out is in milliseconds.
std::unique_ptr<TqvTcpClientConnection> NewConnection(std::unique_ptr<TqvNetworkStream> AStream,
                                                      int ATimeOut = 5000) {
  auto c = std::make_unique<TqvTcpClientConnection>();
  c->SetTimeOut(ATimeOut);
  c->SetNetworkStream(std::move(AStream));
  return c;
}

// The cast is to a reference, so a connection with another kind of stream raises std::bad_cast
// instead of yielding a null pointer.
TqvSocksNetworkStream& SocksOf(TqvTcpClientConnection& AConnection) {
  return dynamic_cast<TqvSocksNetworkStream&>(AConnection.NetworkStream());
}

// Reads until at least ACount bytes arrived (or the connection ended).
std::string ReadSome(TqvTcpClientConnection& AConnection, std::size_t ACount) {
  // One ReadData may deliver just part of what is expected, so reads are gathered in one stream.
  // The cap of 100 rounds stops a peer that sends too little, and the result can be longer than
  // ACount.
  TqvMemoryStream got;
  for (int i = 0; i < 100 && static_cast<std::size_t>(got.Size()) < ACount && AConnection.Active(); ++i)
    AConnection.ReadData(&got);
  return got.DataString();
}

// On a stream that has not negotiated yet this is the first request: the complete one for SOCKS 4
// and 4a, but just the greeting for SOCKS 5.
std::string Request(TqvSocksNetworkStream& AStream) {
  TqvByteArray bytes;
  AStream.BuildRequest(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Eight bytes: version 0, code 5A (90, granted), then a port and an address that are left at zero.
const std::string kGranted4 = Hex("00 5A 00 00 00 00 00 00");
const std::string kGranted5 = Hex("05 00 00 01 7F 00 00 01 04 38");
const std::string kGreeting = "220 target ready\r\n";

// A firewall that reads one SOCKS 4 request of ARequestSize bytes, answers
// AReply and then plays the target: sends AData and waits for the close.
ScriptedSocksServer::Script Socks4Script(std::size_t ARequestSize, std::string AReply, std::string AData = kGreeting) {
  // Captured by value because the script runs after this function has returned and its parameters
  // are gone.
  return [=](ScriptedSocksServer& s, int fd) {
    s.Expect(fd, ARequestSize);
    // Reply and target data leave in one send, so the client must stop reading the reply at its
    // exact end.
    s.Send(fd, AReply + AData);
    s.Drain(fd);
  };
}

// SOCKS 5 without authentication: greeting, CONNECT of ARequestSize bytes.
ScriptedSocksServer::Script Socks5Script(std::size_t ARequestSize, std::string AReply, std::string AData = kGreeting) {
  return [=](ScriptedSocksServer& s, int fd) {
    // The greeting is three bytes: version, a count of one, and the single method offered.
    s.Expect(fd, 3);
    s.Send(fd, Hex("05 00"));
    // The CONNECT has four leading bytes, the address and a two-byte port. For the name "srv" that
    // is 4 + 1 + 3 + 2 = 10, the same as 4 + 4 + 2 for an IPv4 address.
    s.Expect(fd, ARequestSize);
    s.Send(fd, AReply + AData);
    s.Drain(fd);
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// Request bytes (no network)

TEST(SocksRequest, AppendHelpers) {
  TqvByteArray b;
  // The write position, which each helper moves past the bytes it added.
  int i = 0;
  TqvSocksNetworkStream::AppendIPv4("10.0.0.5", b, i);
  TqvSocksNetworkStream::AppendIPv4("1.x.300.4", b, i);  // not a number: 0; 300: low 8 bits
  TqvSocksNetworkStream::AppendZString("bob", b, i);
  TqvSocksNetworkStream::AppendPString("srv", b, i);
  AppendWordBigEndian(21, b, i);
  // 300 is 0x12C, so its low byte appears as 2C, and the "x" appears as 00.
  EXPECT_EQ(ToHex(std::string(b.begin(), b.end())), ToHex(Hex("0A 00 00 05 01 00 2C 04 'bob' 00 03 'srv' 00 15")));
  // Four bytes for each address, four for "bob" with its terminator, four for "srv" with its
  // length byte and two for the port: 18.
  EXPECT_EQ(i, 18);
  // A length byte never wraps.
  Caught c = CatchOf([&] { TqvSocksNetworkStream::AppendPString(std::string(256, 'x'), b, i); });
  EXPECT_TRUE(c.Socks);
  // 256 does not fit one length byte and would be written as 00, so the helper raises instead.
  EXPECT_EQ(c.Code, qvSocksFieldTooLongCode);
}

TEST(SocksRequest, TheDocumentedRequests) {
  struct Row {
    const char* Name;
    std::unique_ptr<TqvSocksNetworkStream> Stream;
    const char* Bytes;
  };
  Row rows[] = {
      {"SOCKS 4, bob", NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21, "bob"), "04 01 00 15 0A 00 00 05 'bob' 00"},
      {"SOCKS 4, no user", NewSocks<TqvSocks4NetworkStream>("192.168.1.2", 65535), "04 01 FF FF C0 A8 01 02 00"},
      {"SOCKS 4a, name", NewSocks<TqvSocks4aNetworkStream>("srv", 21), "04 01 00 15 00 00 00 01 00 'srv' 00"},
      {"SOCKS 4a, name and bob", NewSocks<TqvSocks4aNetworkStream>("srv", 21, "bob"),
       "04 01 00 15 00 00 00 01 'bob' 00 'srv' 00"},
      {"SOCKS 4a, address", NewSocks<TqvSocks4aNetworkStream>("10.0.0.5", 21), "04 01 00 15 0A 00 00 05 00"},
      // An IPv6 text cannot go as a SOCKS 4 address: the firewall resolves it.
      {"SOCKS 4a, IPv6 text", NewSocks<TqvSocks4aNetworkStream>("::1", 21), "04 01 00 15 00 00 00 01 00 '::1' 00"},
      // 0.0.0.x would read as the 4a marker followed by a missing name.
      {"SOCKS 4a, 0.0.0.7", NewSocks<TqvSocks4aNetworkStream>("0.0.0.7", 21),
       "04 01 00 15 00 00 00 01 00 '0.0.0.7' 00"},
      {"SOCKS 5 greeting", NewSocks<TqvSocks5NetworkStream>("srv", 21), "05 01 00"},
      {"SOCKS 5 greeting, user", NewSocks<TqvSocks5NetworkStream>("srv", 21, "bob", "pw"), "05 01 02"},
  };
  // The rows own their streams and cannot be copied, hence the reference.
  for (Row& r : rows) EXPECT_EQ(ToHex(Request(*r.Stream)), ToHex(Hex(r.Bytes))) << r.Name;
}

// Target and credentials are copied while the state stays that of a stream about to write its
// first request, so the copy can negotiate from the beginning.
TEST(SocksRequest, AssignCopiesTargetAndCredentials) {
  auto a = NewSocks<TqvSocks5NetworkStream>("srv", 2121, "bob", "pw");
  auto b = NewSocks<TqvSocks5NetworkStream>("", 0);
  b->Assign(*a);
  EXPECT_EQ(b->DestinationHost(), "srv");
  EXPECT_EQ(b->DestinationPort(), 2121);
  EXPECT_EQ(b->UserName(), "bob");
  EXPECT_EQ(b->Password(), "pw");
  EXPECT_EQ(b->NegotiationState(), 0);
  EXPECT_EQ(b->PendingAction(), paWrite);
}

TEST(SocksRequest, ANullInnerStreamIsRefused) {
  // The constructor itself raises, so no stream without an inner one can exist.
  Caught c = CatchOf([] { TqvSocks5NetworkStream s(nullptr); });
  EXPECT_EQ(c.Code, qvNetworkStreamRequiredCode);
}

// Attaching the outer stream to a connection must reach the inner one too, since the inner stream
// does the actual socket traffic.
TEST(SocksRequest, TheInnerStreamSharesTheConnection) {
  auto c = NewConnection(NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21));
  EXPECT_EQ(SocksOf(*c).InnerStream().Connection(), c.get());
  EXPECT_EQ(SocksOf(*c).Connection(), c.get());
}

// ---------------------------------------------------------------------------
// On the wire: the exact requests and the tunnel

TEST(Socks4, RequestReplyAndTheTargetsFirstBytes) {
  // 12 bytes: eight fixed ones, "bob" and its terminator.
  ScriptedSocksServer server(Socks4Script(12, kGranted4));
  auto c = NewConnection(NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21, "bob"));
  std::int64_t progress = 0;
  // Keeps the last reported count. It must still be 0 after Open, or callers would see handshake
  // bytes counted as transferred data.
  c->OnProgress = [&](void*, std::int64_t ABytes, std::int64_t) { progress = ABytes; };
  bool ready = false;
  c->OnReady = [&](void*) { ready = true; };
  c->Open("127.0.0.1", server.Port());
  EXPECT_TRUE(ready);
  EXPECT_EQ(SocksOf(*c).NegotiationState(), qvSocksTunnel);
  EXPECT_EQ(progress, 0) << "the negotiation moved the progress";
  EXPECT_EQ(c->RemotePort(), server.Port());
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
  // Counting starts with the target's first byte; the eight reply bytes are not included.
  EXPECT_EQ(c->ProgressBytes(), static_cast<std::int64_t>(kGreeting.size()));
  // The script's Drain waits for this close, so it has to come before Join, which waits for the
  // script. What the server received is read after Join, when its thread no longer adds to it.
  c->Close(false);
  server.Join();
  // One entry for the single Expect in the script.
  ASSERT_EQ(server.Received().size(), 1u);
  EXPECT_EQ(ToHex(server.Received()[0]), ToHex(Hex("04 01 00 15 0A 00 00 05 'bob' 00")));
}

TEST(Socks4, ANameIsResolvedLocally) {
  // Nine bytes, because an empty user name still sends its terminator.
  ScriptedSocksServer server(Socks4Script(9, kGranted4));
  auto c = NewConnection(NewSocks<TqvSocks4NetworkStream>("localhost", 2121));
  c->SetUseIpV6(true);  // SOCKS 4 carries IPv4 only: the lookup still takes IPv4
  c->Open("127.0.0.1", server.Port());
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
  c->Close(false);
  server.Join();
  // The name never appears in the request: localhost went out as 7F 00 00 01, and port 2121 is 08
  // 49.
  EXPECT_EQ(ToHex(server.Received()[0]), ToHex(Hex("04 01 08 49 7F 00 00 01 00")));
}

TEST(Socks4a, NameGoesToTheFirewall) {
  // 16 bytes: eight fixed ones, "bob" and "srv" with a terminator each.
  ScriptedSocksServer server(Socks4Script(16, kGranted4));
  auto c = NewConnection(NewSocks<TqvSocks4aNetworkStream>("srv", 21, "bob"));
  c->Open("127.0.0.1", server.Port());
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
  c->Close(false);
  server.Join();
  EXPECT_EQ(ToHex(server.Received()[0]), ToHex(Hex("04 01 00 15 00 00 00 01 'bob' 00 'srv' 00")));
}

TEST(Socks5, NoAuthenticationByName) {
  ScriptedSocksServer server(Socks5Script(10, kGranted5));
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21));
  c->Open("127.0.0.1", server.Port());
  auto& s = dynamic_cast<TqvSocks5NetworkStream&>(c->NetworkStream());
  EXPECT_EQ(s.NegotiationState(), qvSocksTunnel);
  // The granted reply with an IPv4 address is 4 + 4 + 2 bytes; a larger number would mean that
  // some of the greeting was swallowed.
  EXPECT_EQ(s.ReplySize(), 10);
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
  c->Close(false);
  server.Join();
  auto got = server.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(ToHex(got[0]), ToHex(Hex("05 01 00")));
  EXPECT_EQ(ToHex(got[1]), ToHex(Hex("05 01 00 03 03 'srv' 00 15")));
}

TEST(Socks5, UserNameAndPassword) {
  ScriptedSocksServer server([](ScriptedSocksServer& s, int fd) {
    s.Expect(fd, 3);
    s.Send(fd, Hex("05 02"));
    // 12 bytes: version 1, then a length byte and 3 for "bob", and a length byte and 6 for
    // "secret".
    s.Expect(fd, 12);
    s.Send(fd, Hex("01 00"));
    s.Expect(fd, 10);
    s.Send(fd, kGranted5 + kGreeting);
    s.Drain(fd);
  });
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("10.0.0.5", 21, "bob", "secret"));
  c->Open("127.0.0.1", server.Port());
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
  c->Close(false);
  server.Join();
  auto got = server.Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(ToHex(got[0]), ToHex(Hex("05 01 02")));
  EXPECT_EQ(ToHex(got[1]), ToHex(Hex("01 03 'bob' 06 'secret'")));
  // An IPv4 text goes as address type 1 with four raw bytes, not as a name.
  EXPECT_EQ(ToHex(got[2]), ToHex(Hex("05 01 00 01 0A 00 00 05 00 15")));
}

TEST(Socks5, AnIPv6TargetGoesAsAddressType4) {
  // 22 bytes: four leading ones, 16 of address and two of port. The "::" in the text is expanded
  // to zero bytes, and port 990 is 03 DE.
  ScriptedSocksServer server(Socks5Script(22, kGranted5));
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("2001:db8::7", 990));
  c->Open("127.0.0.1", server.Port());
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
  c->Close(false);
  server.Join();
  EXPECT_EQ(ToHex(server.Received()[1]),
            ToHex(Hex("05 01 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 07 03 DE")));
}

TEST(Socks5, TheFirewallPicksUserPasswordUnasked) {
  // The system's rule: method 2 is followed even when no user name was offered.
  ScriptedSocksServer server([](ScriptedSocksServer& s, int fd) {
    s.Expect(fd, 3);
    s.Send(fd, Hex("05 02"));
    // Three bytes, since both the user name and the password are sent with length 0.
    s.Expect(fd, 3);
    s.Send(fd, Hex("01 00"));
    s.Expect(fd, 10);
    s.Send(fd, kGranted5 + kGreeting);
    s.Drain(fd);
  });
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21));
  c->Open("127.0.0.1", server.Port());
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
  c->Close(false);
  server.Join();
  EXPECT_EQ(ToHex(server.Received()[1]), ToHex(Hex("01 00 00")));
}

// ---------------------------------------------------------------------------
// Replies in pieces

TEST(SocksSplit, Socks4ReplyInThreeThenFiveBytes) {
  ScriptedSocksServer server([](ScriptedSocksServer& s, int fd) {
    s.Expect(fd, 9);
    s.Send(fd, kGranted4.substr(0, 3));
    // The pause makes it likely that the first three bytes are read alone, so the client must keep
    // them and wait for the other five.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s.Send(fd, kGranted4.substr(3) + kGreeting);
    s.Drain(fd);
  });
  auto c = NewConnection(NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21));
  c->Open("127.0.0.1", server.Port());
  // No explicit close is needed: c is declared after server and is therefore destroyed before it.
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
}

TEST(SocksSplit, Socks4ReplyByteByByte) {
  ScriptedSocksServer server([](ScriptedSocksServer& s, int fd) {
    s.Expect(fd, 9);
    // The reply has to be put together from many reads, with the greeting following only once it
    // is complete.
    s.SendSplit(fd, kGranted4);
    s.Send(fd, kGreeting);
    s.Drain(fd);
  });
  auto c = NewConnection(NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21));
  c->Open("127.0.0.1", server.Port());
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
}

TEST(SocksSplit, Socks5EveryReplyByteByByte) {
  // An IPv6 bound address makes the reply 22 bytes long. The client learns this from the fourth
  // byte, so the expected size has to grow while the reply is still arriving.
  const std::string ipv6Reply = Hex("05 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 04 38");
  // The script captures by reference; ipv6Reply is declared before the server and so outlives it.
  ScriptedSocksServer server([&](ScriptedSocksServer& s, int fd) {
    s.Expect(fd, 3);
    s.SendSplit(fd, Hex("05 02"));
    s.Expect(fd, 12);
    s.SendSplit(fd, Hex("01 00"));
    s.Expect(fd, 10);
    s.SendSplit(fd, ipv6Reply);
    s.SendSplit(fd, kGreeting, 1);
    s.Drain(fd);
  });
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21, "bob", "secret"));
  c->SetBatchSize(1);  // every read a single byte too
  c->Open("127.0.0.1", server.Port());
  EXPECT_EQ(dynamic_cast<TqvSocks5NetworkStream&>(c->NetworkStream()).ReplySize(), 22);
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
}

// ---------------------------------------------------------------------------
// Bound addresses of every type, with the target's data right behind

TEST(Socks5BoundAddress, EveryTypeIsReadWholeAndNothingMore) {
  struct Row {
    const char* Name;
    std::string Reply;
    // Four leading bytes, the address and two for the port. A domain adds its own length byte:
    // "example.com" has 11 characters, so 4 + 1 + 11 + 2 = 18, and an empty domain leaves 7.
    int ReplySize;
  };
  const Row rows[] = {
      {"IPv4", Hex("05 00 00 01 0A 00 00 01 04 38"), 10},
      {"IPv6", Hex("05 00 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 04 38"), 22},
      {"domain", Hex("05 00 00 03 0B 'example.com' 04 38"), 18},
      // Shorter than the 10 bytes of an IPv4 reply: the greeting must not
      // lose its first bytes to the reply.
      {"one-letter domain", Hex("05 00 00 03 01 'x' 04 38"), 8},
      {"empty domain", Hex("05 00 00 03 00 04 38"), 7},
  };
  for (const Row& r : rows) {
    ScriptedSocksServer server(Socks5Script(10, r.Reply));
    auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21));
    c->Open("127.0.0.1", server.Port());
    // Checks the size the client worked out; the greeting read next shows that it consumed no byte
    // beyond it.
    EXPECT_EQ(dynamic_cast<TqvSocks5NetworkStream&>(c->NetworkStream()).ReplySize(), r.ReplySize) << r.Name;
    EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting) << r.Name;
    c->Close(false);
  }
}

TEST(SocksFirstBytes, TheTargetsDataInTheReplySegmentReachesTheFirstRead) {
  // The firewall's reply and the target's greeting leave in one send.
  for (int version : {4, 5}) {
    // The request sizes follow from the streams built below: 9 for an address without a user name,
    // 10 for the name "srv".
    ScriptedSocksServer server(version == 4 ? Socks4Script(9, kGranted4) : Socks5Script(10, kGranted5));
    std::unique_ptr<TqvNetworkStream> s;
    if (version == 4)
      s = NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21);
    else
      s = NewSocks<TqvSocks5NetworkStream>("srv", 21);
    auto c = NewConnection(std::move(s));
    c->Open("127.0.0.1", server.Port());
    TqvMemoryStream got;
    c->ReadData(&got);  // a single read: the bytes are there already
    EXPECT_EQ(got.DataString(), kGreeting) << "SOCKS " << version;
    c->Close(false);
  }
}

TEST(SocksFirstBytes, ATargetThatSpeaksAndClosesAtOnceIsHeard) {
  // An FTP server that says "421 too many users" and hangs up: its words
  // arrive with the firewall's reply and the close.
  const std::string bye = "421 Too many users\r\n";
  for (int version : {4, 5}) {
    // This script does not drain: it returns right after sending, so the close follows the last
    // word immediately.
    ScriptedSocksServer server([&](ScriptedSocksServer& s, int fd) {
      if (version == 4) {
        s.Expect(fd, 9);
        s.Send(fd, kGranted4 + bye);
      } else {
        s.Expect(fd, 3);
        s.Send(fd, Hex("05 00"));
        s.Expect(fd, 10);
        s.Send(fd, kGranted5 + bye);
      }
    });
    std::unique_ptr<TqvNetworkStream> st;
    if (version == 4)
      st = NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21);
    else
      st = NewSocks<TqvSocks5NetworkStream>("srv", 21);
    auto c = NewConnection(std::move(st));
    // The rate limit makes the client pause after each request, so reply,
    // greeting and close are all in the socket when it reads the reply.
    c->SetBitsPerSec(800);
    // 800 bits a second are 100 bytes a second, so the 9-byte SOCKS 4 request takes about 90 ms at
    // this rate, long enough for a local peer to answer and close.
    c->Open("127.0.0.1", server.Port());
    // The limit was needed for the handshake alone; the read below runs unthrottled.
    c->SetBitsPerSec(0);
    // Collects everything up to the close, which must then show up as the end of the data and an
    // inactive connection rather than as an error.
    c->SetReadUntilClose(true);
    TqvMemoryStream got;
    c->ReadData(&got);
    EXPECT_EQ(got.DataString(), bye) << "SOCKS " << version;
    EXPECT_TRUE(c->IsEndOfData());
    EXPECT_FALSE(c->Active());
  }
}

// ---------------------------------------------------------------------------
// Refusals

TEST(SocksRefusal, Socks4ReplyCodes) {
  struct Row {
    std::string Reply;
    const char* Message;
    // Byte 1 of the reply in decimal: 5B is 91, 5F is 95.
    int Code;
  };
  const Row rows[] = {
      {Hex("00 5B 00 00 00 00 00 00"), "SOCKS error: request rejected or failed", 91},
      {Hex("00 5C 00 00 00 00 00 00"),
       "SOCKS error: request rejected becasue SOCKS server cannot connect to identd on the client", 92},
      {Hex("00 5D 00 00 00 00 00 00"),
       "SOCKS error: request rejected because the client program and identd report different user-ids", 93},
      {Hex("00 5F 00 00 00 00 00 00"), "Unknown SOCKS error occured", 95},
      // A wrong version byte refuses with the text of byte 1.
      {Hex("04 5A 00 00 00 00 00 00"), "Request granted", 90},
  };
  for (const Row& r : rows) {
    // No target data after the reply, as a refused request never becomes a tunnel.
    ScriptedSocksServer server(Socks4Script(9, r.Reply, ""));
    auto c = NewConnection(NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21));
    Caught e = CatchOf([&] { c->Open("127.0.0.1", server.Port()); });
    EXPECT_TRUE(e.Socks) << r.Code;
    EXPECT_EQ(e.Message, r.Message);
    EXPECT_EQ(e.Code, r.Code);
    c->Close(false);
  }
}

TEST(SocksRefusal, Socks5ConnectReplyCodes) {
  // Indexed by the status byte. Entry 0 is null because 0 means granted and is not tested here; 9
  // is the first code without a text of its own.
  const char* texts[] = {nullptr,
                         "General SOCKS server failure",
                         "SOCKS error: connection not allowed by ruleset",
                         "SOCKS error: Network unreachable",
                         "SOCKS error: Host unreachable",
                         "SOCKS error: Connection refused",
                         "SOCKS error: TTL expired",
                         "SOCKS error: Command not supported",
                         "SOCKS error: Address type not supported",
                         "Unknown SOCKS error occured"};
  for (int code = 1; code <= 9; ++code) {
    std::string reply = Hex("05 00 00 01 00 00 00 00 00 00");
    // Patches the status byte alone, leaving a complete 10-byte reply.
    reply[1] = static_cast<char>(code);
    ScriptedSocksServer server(Socks5Script(10, reply, ""));
    auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21));
    Caught e = CatchOf([&] { c->Open("127.0.0.1", server.Port()); });
    EXPECT_TRUE(e.Socks) << code;
    EXPECT_EQ(e.Message, texts[code]);
    EXPECT_EQ(e.Code, code);
    c->Close(false);
  }
}

TEST(SocksRefusal, Socks5RefusalWithoutTheRestOfTheReply) {
  // A firewall that answers only "05 05" and hangs up: the code is known.
  ScriptedSocksServer server(Socks5Script(10, Hex("05 05"), ""));
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21));
  Caught e = CatchOf([&] { c->Open("127.0.0.1", server.Port()); });
  // The script sends two of the ten bytes and then just drains, so Open must raise on the status
  // byte. Waiting for the other eight would end in a time-out and lose the reason.
  EXPECT_EQ(e.Message, "SOCKS error: Connection refused");
  EXPECT_EQ(e.Code, 5);
}

TEST(SocksRefusal, Socks5GreetingAuthAndAddressType) {
  struct Row {
    const char* Name;
    ScriptedSocksServer::Script Script;
    const char* User;
    const char* Message;
    // The byte that led to the refusal, not a common list of codes: the method FF is 255, a wrong
    // version reports the method byte 0, a failed login its status 1, and an unknown address type
    // the type itself, 5.
    int Code;
  };
  const Row rows[] = {
      {"method FF",
       [](ScriptedSocksServer& s, int fd) {
         s.Expect(fd, 3);
         s.Send(fd, Hex("05 FF"));
         s.Drain(fd);
       },
       "", "SOCKS error: No acceptable authentication methods", 255},
      {"wrong version",
       [](ScriptedSocksServer& s, int fd) {
         s.Expect(fd, 3);
         s.Send(fd, Hex("04 00"));
         s.Drain(fd);
       },
       "", "SOCKS error: No acceptable authentication methods", 0},
      {"auth failure",
       [](ScriptedSocksServer& s, int fd) {
         s.Expect(fd, 3);
         s.Send(fd, Hex("05 02"));
         // Eight bytes: version 1, a length byte and 3 for "bob", a length byte and 2 for "pw".
         s.Expect(fd, 8);
         s.Send(fd, Hex("01 01"));
         s.Drain(fd);
       },
       "bob", "SOCKS error: authentication failed", 1},
      {"address type 5",
       [](ScriptedSocksServer& s, int fd) {
         s.Expect(fd, 3);
         s.Send(fd, Hex("05 00"));
         s.Expect(fd, 10);
         s.Send(fd, Hex("05 00 00 05 00 00 00 00 00 00"));
         s.Drain(fd);
       },
       "", "SOCKS error: Address type not supported", 5},
  };
  for (const Row& r : rows) {
    ScriptedSocksServer server(r.Script);
    // A row with a user name also gets the password "pw"; the others have neither and offer method
    // 00.
    auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21, r.User, r.User[0] ? "pw" : ""));
    Caught e = CatchOf([&] { c->Open("127.0.0.1", server.Port()); });
    EXPECT_TRUE(e.Socks) << r.Name;
    EXPECT_EQ(e.Message, r.Message) << r.Name;
    EXPECT_EQ(e.Code, r.Code) << r.Name;
    c->Close(false);
  }
}

TEST(SocksRefusal, TheFirewallHangsUpInTheMiddleOfTheReply) {
  for (int version : {4, 5}) {
    // Part of the reply, then the close.
    ScriptedSocksServer server([version](ScriptedSocksServer& s, int fd) {
      if (version == 5) {
        s.Expect(fd, 3);
        s.Send(fd, Hex("05 00"));
      }
      s.Expect(fd, version == 4 ? 9 : 10);
      // Both fragments already say "granted" in byte 1, so there is no refusal to report. The
      // missing bytes alone make it an error, and the script returns at once, which closes the
      // connection.
      s.Send(fd, Hex(version == 4 ? "00 5A 00" : "05 00 00"));
    });
    std::unique_ptr<TqvNetworkStream> s;
    if (version == 4)
      s = NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21);
    else
      s = NewSocks<TqvSocks5NetworkStream>("srv", 21);
    auto c = NewConnection(std::move(s));
    Caught e = CatchOf([&] { c->Open("127.0.0.1", server.Port()); });
    EXPECT_TRUE(e.Socks) << version;
    // The close is reported as a SOCKS error with its own code, so a caller can tell a broken
    // handshake from a refusal.
    EXPECT_EQ(e.Code, qvSocksConnectionClosedCode) << e.Message;
    EXPECT_FALSE(c->Active());
  }
}

TEST(SocksRefusal, ASilentFirewallTimesOut) {
  // The script accepts and reads whatever arrives but never answers.
  ScriptedSocksServer server([](ScriptedSocksServer& s, int fd) { s.Drain(fd); });
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21), 300);
  Caught e = CatchOf([&] { c->Open("127.0.0.1", server.Port()); });
  // A silent peer gives the general time-out code and text, not one of the SOCKS refusals.
  EXPECT_EQ(e.Code, qvTimeoutErrorCode);
  EXPECT_EQ(e.Message, SqvTimeoutError);
  c->Close(false);
}

TEST(SocksRefusal, AbortWhileTheFirewallThinksEndsTheOpenQuietly) {
  // The handler captures this variable by reference before the connection exists. It is filled in
  // before Open, and the message is posted only after the greeting has arrived, so the handler
  // does not see the null.
  TqvTcpClientConnection* client = nullptr;
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { client->Abort(); });
  ScriptedSocksServer server([&](ScriptedSocksServer& s, int fd) {
    s.Expect(fd, 3);
    // Posted from the server's thread, handled on the client's: the wait inside Open dispatches
    // it, so Abort runs in the middle of the negotiation.
    PostMessage(w, WM_USER, 0, 0);  // the user presses Abort while we wait for the reply
    s.Drain(fd);
  });
  // The time-out of 20 seconds is far above the 5 seconds allowed below, so a quick return can
  // only come from the abort.
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21), 20000);
  client = c.get();
  const auto start = std::chrono::steady_clock::now();
  Caught e = CatchOf([&] { c->Open("127.0.0.1", server.Port()); });
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // An abort is the user's own wish, so Open returns normally; callers must look at Aborted or
  // Active to know that there is no tunnel.
  EXPECT_FALSE(e.Raised) << e.Message;
  EXPECT_LT(ms, 5000) << "the abort waited for the time-out";
  EXPECT_FALSE(c->Active());
  EXPECT_TRUE(c->Aborted());
  ReleaseMessageWindow(w);
}

// ---------------------------------------------------------------------------
// Requests refused before anything is sent

TEST(SocksLimits, FieldsTooLongOrUnsafeAreRefusedBeforeConnecting) {
  // 255 is the largest value of a length byte; 256 is the first length that has to be refused.
  const std::string s255(255, 'a'), s256(256, 'a');
  struct Row {
    const char* Name;
    std::unique_ptr<TqvSocksNetworkStream> Stream;
    int Code;
  };
  // Strings with a NUL are built with an explicit length, since the literal would otherwise end at
  // the NUL. In a zero-terminated field, "evil" would arrive as the whole host name. Port 65557 is
  // 65536 + 21 and would wrap to 21 if cut to 16 bits. A long password is refused even when no
  // user name is set.
  Row rows[] = {
      {"SOCKS 5 host 256", NewSocks<TqvSocks5NetworkStream>(s256, 21), qvSocksFieldTooLongCode},
      {"SOCKS 5 user 256", NewSocks<TqvSocks5NetworkStream>("srv", 21, s256, "pw"), qvSocksFieldTooLongCode},
      {"SOCKS 5 password 256", NewSocks<TqvSocks5NetworkStream>("srv", 21, "bob", s256), qvSocksFieldTooLongCode},
      {"SOCKS 5 password 256, no user", NewSocks<TqvSocks5NetworkStream>("srv", 21, "", s256),
       qvSocksFieldTooLongCode},
      {"SOCKS 4a host 256", NewSocks<TqvSocks4aNetworkStream>(s256, 21), qvSocksFieldTooLongCode},
      {"SOCKS 4 user 256", NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21, s256), qvSocksFieldTooLongCode},
      {"SOCKS 4 NUL in user", NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21, std::string("b\0b", 3)),
       qvSocksInvalidFieldCode},
      {"SOCKS 4a NUL in user", NewSocks<TqvSocks4aNetworkStream>("srv", 21, std::string("b\0b", 3)),
       qvSocksInvalidFieldCode},
      {"SOCKS 4a NUL in host", NewSocks<TqvSocks4aNetworkStream>(std::string("evil\0.good", 10), 21),
       qvSocksInvalidFieldCode},
      {"SOCKS 5 NUL in host", NewSocks<TqvSocks5NetworkStream>(std::string("evil\0.good", 10), 21),
       qvSocksInvalidFieldCode},
      {"SOCKS 5 empty host", NewSocks<TqvSocks5NetworkStream>("", 21), qvSocksInvalidFieldCode},
      {"SOCKS 4 IPv6 target", NewSocks<TqvSocks4NetworkStream>("::1", 21), qvSocksAddressFamilyCode},
      {"SOCKS 4 0.0.0.7", NewSocks<TqvSocks4NetworkStream>("0.0.0.7", 21), qvSocksInvalidFieldCode},
      {"port 0", NewSocks<TqvSocks5NetworkStream>("srv", 0), qvInvalidPortNumberCode},
      {"port 65557", NewSocks<TqvSocks4aNetworkStream>("srv", 65557), qvInvalidPortNumberCode},
  };
  for (Row& r : rows) {
    ScriptedSocksServer server([](ScriptedSocksServer& s, int fd) { s.Drain(fd); });
    auto c = NewConnection(std::move(r.Stream));
    Caught e = CatchOf([&] { c->Open("127.0.0.1", server.Port()); });
    // Port and address family errors are raised as SOCKS errors as well.
    EXPECT_TRUE(e.Socks) << r.Name;
    EXPECT_EQ(e.Code, r.Code) << r.Name << ": " << e.Message;
    EXPECT_FALSE(e.Message.empty());
    EXPECT_FALSE(c->Active()) << r.Name;
    // No socket was created, so the check ran before connecting and not merely before sending.
    EXPECT_EQ(c->Socket().Handle(), INVALID_SOCKET) << r.Name;
    // No client ever connects, so the server is stopped instead of waiting for its script to
    // finish.
    server.StopAndJoin();
    EXPECT_EQ(server.AllReceived(), "") << r.Name;
  }
}

TEST(SocksLimits, TheMessagesSayWhatIsWrong) {
  // The refusal comes while the greeting is built, two requests before the password would be sent.
  auto s = NewSocks<TqvSocks5NetworkStream>("srv", 21, "bob", std::string(300, 'p'));
  Caught e = CatchOf([&] { Request(*s); });
  EXPECT_EQ(e.Message, "SOCKS error: the password is too long (300 bytes; at most 255 fit the request)");
  // The password itself is never part of a message.
  EXPECT_EQ(e.Message.find("ppp"), std::string::npos);
}

TEST(SocksLimits, TheLongestFieldsGoThroughWhole) {
  const std::string host(255, 'h'), user(255, 'u'), pass(255, 'p');
  ScriptedSocksServer server([&](ScriptedSocksServer& s, int fd) {
    s.Expect(fd, 3);
    s.Send(fd, Hex("05 02"));
    // 513 bytes: version, then two length bytes of 255, each followed by its field.
    s.Expect(fd, 1 + 1 + 255 + 1 + 255);
    s.Send(fd, Hex("01 00"));
    // 262 bytes: four leading ones and the length byte, the host name and the port.
    s.Expect(fd, 5 + 255 + 2);
    s.Send(fd, kGranted5 + kGreeting);
    s.Drain(fd);
  });
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>(host, 21, user, pass));
  c->Open("127.0.0.1", server.Port());
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
  c->Close(false);
  server.Join();
  auto got = server.Received();
  ASSERT_EQ(got.size(), 3u);
  // FF is 255, the full range of the length byte; whole fields behind it show that nothing was
  // cut.
  EXPECT_EQ(got[1], Hex("01 FF") + user + Hex("FF") + pass);
  EXPECT_EQ(got[2], Hex("05 01 00 03 FF") + host + Hex("00 15"));
}

TEST(SocksLimits, RefusedOverAnEstablishedConnectionSendsNothing) {
  // SOCKS over a connection that is already open (OpenSession, as after a
  // proxy tunnel): the refusal comes before the greeting.
  ScriptedSocksServer server([](ScriptedSocksServer& s, int fd) { s.Drain(fd); });
  // Opens with a plain stream first, so the connection is already up when the SOCKS stream
  // replaces it.
  auto c = NewConnection(std::make_unique<TqvNetworkStream>());
  c->Open("127.0.0.1", server.Port());
  c->SetNetworkStream(NewSocks<TqvSocks5NetworkStream>(std::string(256, 'a'), 21));
  // OpenSession negotiates over the existing connection, so here the field check cannot rely on
  // running before the connect.
  Caught e = CatchOf([&] { c->OpenSession(); });
  EXPECT_EQ(e.Code, qvSocksFieldTooLongCode);
  c->Close(false);
  server.Join();
  // Drained bytes are included in AllReceived, so a stray greeting would show up here.
  EXPECT_EQ(server.AllReceived(), "");
}

// ---------------------------------------------------------------------------
// The tunnel after the negotiation

TEST(SocksTunnel, DataBothWaysReadUntilCloseAndEndOfData) {
  std::string data(200000, '\0');
  // The pattern repeats every 23 bytes, which does not divide the usual buffer sizes, so a lost or
  // swapped block changes the text.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  ScriptedSocksServer server([&](ScriptedSocksServer& s, int fd) {
    // Ten bytes: eight fixed ones, "x" and its terminator.
    s.Expect(fd, 10);
    s.Send(fd, kGranted4);
    std::string got = s.Expect(fd, data.size());
    // Sending the data back reversed requires all of it to have arrived first, and an echo of the
    // wrong direction could not pass. The script then ends, and that close finishes the client's
    // read.
    s.Send(fd, std::string(got.rbegin(), got.rend()));
  });
  auto c = NewConnection(NewSocks<TqvSocks4NetworkStream>("10.0.0.5", 21, "x"));
  c->Open("127.0.0.1", server.Port());
  TqvMemoryStream out;
  out.WriteString(data);
  // Writing left the position at the end; without the rewind there would be nothing to send.
  out.SetPosition(0);
  // Starts the count at zero, so ProgressBytes afterwards equals the 200000 bytes written.
  c->InitProgress(0, 0);
  c->WriteData(&out);
  EXPECT_EQ(c->ProgressBytes(), static_cast<std::int64_t>(data.size()));
  c->SetReadUntilClose(true);
  TqvMemoryStream in;
  c->ReadData(&in);
  EXPECT_EQ(in.DataString(), std::string(data.rbegin(), data.rend()));
  EXPECT_TRUE(c->IsEndOfData());
  EXPECT_FALSE(c->Active()) << "the connection closes when the target does";
  server.Join();
  // Entry 0 is the SOCKS request, entry 1 the data.
  EXPECT_EQ(server.Received()[1], data);
}

TEST(SocksTunnel, TheByteLimitHoldsInTheTunnelAndSurvivesTheNegotiation) {
  // 16 bytes wait behind the reply, while the limits let 10 and then 6 through.
  ScriptedSocksServer server(Socks5Script(10, kGranted5, "0123456789abcdef"));
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21));
  c->SetBytesToProceed(10);  // set before opening: the negotiation keeps it
  c->Open("127.0.0.1", server.Port());
  // The negotiation reads and writes more than 10 bytes, yet the limit is neither used up nor
  // changed by it.
  EXPECT_EQ(c->BytesToProceed(), 10);
  c->InitProgress(0, 10);
  c->SetReadUntilClose(true);
  TqvMemoryStream got;
  c->ReadData(&got);
  // The read ends at the limit even though it was asked to go on until the close; the six bytes
  // left over are not lost but stay for the next read.
  EXPECT_EQ(got.DataString(), "0123456789");
  // A new transfer with a fresh count: the limit counts from InitProgress.
  c->InitProgress(0, 6);
  c->SetBytesToProceed(6);
  TqvMemoryStream rest;
  c->ReadData(&rest);
  EXPECT_EQ(rest.DataString(), "abcdef");
  c->Close(false);
}

TEST(SocksTunnel, ACallersTinyLimitCutsNoRequest) {
  // BytesToProceed 2 from an earlier transfer: the 12-byte user/password
  // request and the 10-byte CONNECT still leave whole.
  ScriptedSocksServer server([](ScriptedSocksServer& s, int fd) {
    s.Expect(fd, 3);
    s.Send(fd, Hex("05 02"));
    s.Expect(fd, 12);
    s.Send(fd, Hex("01 00"));
    s.Expect(fd, 10);
    s.Send(fd, kGranted5 + kGreeting);
    s.Drain(fd);
  });
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21, "bob", "secret"));
  // Smaller than any request of this negotiation, so a limit applied to one of them would cut it.
  c->SetBytesToProceed(2);
  c->Open("127.0.0.1", server.Port());
  // The caller's value is back after the negotiation.
  EXPECT_EQ(c->BytesToProceed(), 2);
  // Minus one lifts the limit, so that the whole greeting can be read.
  c->SetBytesToProceed(-1);
  EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting);
  c->Close(false);
  server.Join();
  auto got = server.Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(ToHex(got[1]), ToHex(Hex("01 03 'bob' 06 'secret'")));
  EXPECT_EQ(ToHex(got[2]), ToHex(Hex("05 01 00 03 03 'srv' 00 15")));
}

TEST(SocksTunnel, TheSameConnectionOpensTwice) {
  auto c = NewConnection(NewSocks<TqvSocks5NetworkStream>("srv", 21, "bob", "pw"));
  // Each round has a new server on its own port, while the connection and its stream are reused.
  for (int round = 0; round < 2; ++round) {
    ScriptedSocksServer server([](ScriptedSocksServer& s, int fd) {
      s.Expect(fd, 3);
      s.Send(fd, Hex("05 02"));
      s.Expect(fd, 8);
      s.Send(fd, Hex("01 00"));
      s.Expect(fd, 10);
      s.Send(fd, kGranted5 + kGreeting);
      s.Drain(fd);
    });
    c->Open("127.0.0.1", server.Port());
    EXPECT_EQ(ReadSome(*c, kGreeting.size()), kGreeting) << round;
    c->Close(false);
    server.Join();
    // Three requests in the second round as well show that the stream started again from its
    // greeting; one still in the tunnel state would have sent none.
    EXPECT_EQ(server.Received().size(), 3u);
    EXPECT_EQ(ToHex(server.Received()[2]), ToHex(Hex("05 01 00 03 03 'srv' 00 15")));
  }
}
