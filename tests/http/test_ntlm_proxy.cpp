// NTLM through the CONNECT tunnel: a scripted proxy that checks the NTLMv2
// response against a known password, real squid (ntlm_fake_auth) with the
// FTP client, and the command-line client's --http-proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ftp/qvFtp.h"
#include "http/qvHttpProxy.h"
#include "tests/cli/cliChildProcess.h"
#include "tests/ftp/ftpTestSupport.h"
#include "tests/http/test_ntlm_server.h"
#include "tls/qvSspi.h"
#include "tests/peers/peerFiles.h"
#include "tests/peers/qvTestPeers.h"
#include "util/qvEncoder.h"

using namespace qv;
using qvtest::ReadFile;
using qvtest::TestPeer;

namespace {

// Milliseconds, handed to SetTimeOut and the FTP client. The scripted proxy gives up waiting after
// the same 10 s.
constexpr int kTimeOut = 10000;
const std::string kPassword = "ntlm-Pass-w0rd";

std::string Base64(const TqvByteArray& ABytes) {
  return TqvEncoder::EncodeText(std::string(ABytes.begin(), ABytes.end()), cmBase64);
}

TqvByteArray FromBase64(const std::string& AText) {
  TqvMemoryStream bytes;
  TqvEncoder().DecodeString(AText, bytes);
  return bytes.Bytes();
}

// The value of AName in a request, empty when absent.
std::string Field(const std::string& ARequest, const std::string& AName) {
  // The leading line break ties the match to the start of a header line, so the name is not found
  // inside another header's value. The comparison is case-sensitive, and the request line itself
  // can't match.
  const std::string key = "\r\n" + AName + ": ";
  const std::size_t at = ARequest.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  // Serve passes the request with its closing blank line, so the search for the line's end
  // succeeds for a header that was found.
  return ARequest.substr(from, ARequest.find("\r\n", from) - from);
}

// What the scripted proxy saw of one request.
struct Leg {
  int Connection = 0;
  std::string Kind;  // "none", "negotiate", "authenticate", "other"
  ntlmtest::Verdict Verdict;
  std::size_t LmSize = 0;
};

// The test cases fill this aggregate by position, so the order of the fields matters: password,
// flags, timestamp, further challenges, keep-alive line. A new field belongs at the end, or those
// initialisers must change with it.
struct ProxyOptions {
  std::string Password = kPassword;
  std::uint32_t Flags = ntlmtest::kServerFlags;
  std::optional<std::uint64_t> Timestamp;
  // Further Proxy-Authenticate lines of the first 407.
  std::vector<std::string> OtherChallenges;
  // How a 407 keeps the connection: squid says so in Connection only.
  std::string KeepAlive = "Connection: keep-alive";
};

// An NTLM proxy on loopback, one thread: a request without credentials gets
// "407 NTLM"; a NEGOTIATE gets a CHALLENGE; an AUTHENTICATE whose NTLMv2
// proof (and MIC, when claimed) matches the password gets 200 and then a
// greeting, and echoes one line through the tunnel; any other gets 407 NTLM.
class NtlmProxy {
public:
  // The port stays zero in the bind, so the system picks a free one and getsockname reads it back.
  // The socket already listens before the constructor returns, so a client may connect at once
  // even if the thread has not yet reached accept.
  explicit NtlmProxy(ProxyOptions AOptions) : FOptions(std::move(AOptions)) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 8);
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // Started in the constructor body, not in the initialiser list, because FStop, FLegs and
    // FEchoed are declared after FThread and must exist before Run touches them.
    FThread = std::thread([this] { Run(); });
  }
  ~NtlmProxy() { Stop(); }
  int Port() const { return FPort; }
  // The legs seen, once the thread has finished.
  std::vector<Leg> Legs() {
    // Joins the thread before reading FLegs, which has no lock. It also ends any exchange still
    // running, so call it after the client is done; the peer can't serve again afterwards.
    Stop();
    return FLegs;
  }
  std::string Echoed() {
    Stop();
    return FEchoed;
  }

private:
  // May run several times: Legs, Echoed and the destructor each call it, and the joinable and
  // descriptor checks make later calls do nothing. The join comes before the close so that the
  // thread never polls a descriptor already closed.
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListen >= 0) ::close(FListen);
    FListen = -1;
  }
  // Readable within 10 s, unless stopped.
  bool WaitReadable(int AFd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls in slices of 10 ms so that a stop request is noticed quickly instead of after the full
    // 10 s. A hang-up also counts as readable; the recv that follows then reports it.
    while (!FStop && std::chrono::steady_clock::now() < end) {
      pollfd p{AFd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }
  // Up to and with AEnd; false when the peer closes first.
  bool ReadUntil(int AFd, std::string& AIn, const std::string& AEnd) {
    // AIn may already hold the terminator from an earlier read, in which case nothing is received.
    // Bytes that arrive behind the terminator stay in AIn for the caller.
    while (AIn.find(AEnd) == std::string::npos) {
      char b[1024];
      if (!WaitReadable(AFd)) return false;
      const ssize_t n = ::recv(AFd, b, sizeof b, 0);
      if (n <= 0) return false;
      AIn.append(b, static_cast<std::size_t>(n));
    }
    return true;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole test process. The result is not looked at, since a lost client shows up at
  // the next read.
  void Send(int AFd, const std::string& AText) { ::send(AFd, AText.data(), AText.size(), MSG_NOSIGNAL); }

  std::string Reply407(const std::vector<std::string>& AChallenges) const {
    std::string r = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    for (const auto& c : AChallenges) r += "Proxy-Authenticate: " + c + "\r\n";
    // The length must equal that of "denied", 6 bytes. On a kept connection the client finds the
    // start of the next reply by it, so a wrong count would break the following leg.
    return r + FOptions.KeepAlive + "\r\nContent-Length: 6\r\n\r\ndenied";
  }

  // Serves one connection at a time. A client that opens a second connection waits in the listen
  // queue until Serve has returned for the first. The loop also ends when no connection arrives
  // within 10 s.
  void Run() {
    int connection = 0;
    while (!FStop && WaitReadable(FListen)) {
      const int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) break;
      ++connection;
      Serve(fd, connection);
      ::close(fd);
    }
  }

  // The handshake state is local to this call, so it belongs to one connection. An AUTHENTICATE
  // sent on a fresh connection finds no challenge and is recorded as "other", which is how a
  // client that fails to keep its connection is caught.
  void Serve(int AFd, int AConnection) {
    std::string in;
    TqvByteArray negotiate, challenge;
    while (ReadUntil(AFd, in, "\r\n\r\n")) {
      const std::size_t end = in.find("\r\n\r\n") + 4;
      const std::string request = in.substr(0, end);
      // Removes just this request, keeping bytes of a following one that came in the same read.
      in.erase(0, end);
      Leg leg;
      leg.Connection = AConnection;
      const std::string auth = Field(request, "Proxy-Authorization");
      if (auth.empty()) {
        leg.Kind = "none";
        std::vector<std::string> challenges = FOptions.OtherChallenges;
        challenges.push_back("NTLM");
        FLegs.push_back(leg);
        Send(AFd, Reply407(challenges));
        continue;
      }
      const TqvByteArray token = auth.rfind("NTLM ", 0) == 0 ? FromBase64(auth.substr(5)) : TqvByteArray();
      // The message type is the little-endian number at bytes 8 to 11, behind the 8-byte
      // signature, hence the minimum of 12 bytes. A shorter token or another scheme gives 0 and
      // ends up as "other".
      const std::uint32_t type = token.size() >= 12 ? ntlmtest::Get32(token, 8) : 0;
      if (type == 1) {
        leg.Kind = "negotiate";
        // Both messages are kept byte for byte, because the MIC is computed over NEGOTIATE,
        // CHALLENGE and AUTHENTICATE together.
        negotiate = token;
        const qv::TqvNtlmNonce serverChallenge = {0x5e, 0x12, 0x77, 0x03, 0x9a, 0x41, 0xc0, 0x2b};
        challenge = ntlmtest::BuildChallenge(FOptions.Flags, serverChallenge, NtlmUnicode("PORTULAN"),
                                             ntlmtest::TargetInfo("PORTULAN", "PROXY", FOptions.Timestamp));
        FLegs.push_back(leg);
        Send(AFd, Reply407({"NTLM " + Base64(challenge)}));
        continue;
      }
      if (type == 3 && !challenge.empty()) {
        leg.Kind = "authenticate";
        // Decides how Verify decodes the user and domain names. They go into the NTLMv2 key, so
        // decoding them in the wrong character set would fail the proof even with the right
        // password.
        const bool unicode = (FOptions.Flags & NTLMSSP_NEGOTIATE_UNICODE) != 0;
        leg.Verdict = ntlmtest::Verify(negotiate, challenge, token, FOptions.Password, unicode);
        if (const auto a = ntlmtest::ParseAuthenticate(token)) leg.LmSize = a->Lm.size();
        FLegs.push_back(leg);
        // One handshake per connection.
        challenge.clear();
        // A matching proof is enough when no MIC is claimed. Once the client claims one, it must
        // match too: proof right, MIC claimed but wrong gives 407.
        if (leg.Verdict.Proof && (!leg.Verdict.MicClaimed || leg.Verdict.Mic)) {
          // The greeting travels in the same send as the 200 reply, so both can reach the client
          // in one read. The client must keep the bytes behind the blank line as tunnel data, or
          // the greeting is lost.
          Send(AFd, "HTTP/1.1 200 Connection established\r\n\r\n220 through the tunnel\r\n");
          std::string line;
          if (ReadUntil(AFd, line, "\r\n")) {
            FEchoed = line;
            Send(AFd, "echo: " + line);
          }
          WaitReadable(AFd);  // until the client closes
          return;
        }
        // The connection stays open after a refusal, but the challenge is gone, so the client has
        // to begin again with a NEGOTIATE.
        Send(AFd, Reply407({"NTLM"}));
        continue;
      }
      leg.Kind = "other";
      FLegs.push_back(leg);
      Send(AFd, Reply407({"NTLM"}));
    }
  }

  ProxyOptions FOptions;
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  // Written by the thread without a lock, as is FEchoed. Reading either is sound just after the
  // join in Stop.
  std::vector<Leg> FLegs;
  std::string FEchoed;
};

struct ScriptedCase {
  const char* Name;
  std::string User;
  std::string Password;
  ProxyOptions Options;
  std::string Domain;
  std::string UserInMessage;
};
// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ScriptedCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class NtlmScriptedProxy : public ::testing::TestWithParam<ScriptedCase> {};

// Reads until a line end has arrived or the connection is no longer active. In the second case the
// text is partial, and the comparison in the test fails instead of the loop hanging on.
std::string ReadLine(TqvTcpClientConnection& AConnection) {
  AConnection.SetReadUntilClose(false);
  TqvMemoryStream data;
  while (data.DataString().find("\r\n") == std::string::npos && AConnection.Active()) AConnection.ReadData(&data);
  return data.DataString();
}

TEST_P(NtlmScriptedProxy, RightPasswordOpensTheTunnel) {
  const ScriptedCase& sc = GetParam();
  NtlmProxy peer(sc.Options);
  TqvHttpProxy proxy;
  proxy.SetServer("127.0.0.1");
  proxy.SetPort(peer.Port());
  proxy.SetTimeOut(kTimeOut);
  proxy.SetUserName(sc.User);
  proxy.SetPassword(sc.Password);
  // The target address is a dummy: the scripted proxy answers CONNECT itself and never dials it,
  // so nothing needs to listen on that port.
  ASSERT_NO_THROW(proxy.OpenTunnel("127.0.0.1", 2121));
  EXPECT_EQ(proxy.StatusCode(), 200);
  // Plain data both ways through the tunnel.
  TqvTcpClientConnection& c = proxy.GetConnection();
  EXPECT_EQ(ReadLine(c), "220 through the tunnel\r\n");
  c.WriteString("hello\r\n", "us-ascii");
  EXPECT_EQ(ReadLine(c), "echo: hello\r\n");
  // Closing first lets the proxy thread, which waits for the client after the echo, leave by
  // itself before Legs stops it.
  proxy.Close();

  const auto legs = peer.Legs();
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_EQ(legs[0].Kind, "none");
  EXPECT_EQ(legs[1].Kind, "negotiate");
  EXPECT_EQ(legs[2].Kind, "authenticate");
  // The opening token on a new connection, the answer on the kept one.
  EXPECT_EQ(legs[0].Connection, 1);
  EXPECT_EQ(legs[1].Connection, 2);
  EXPECT_EQ(legs[2].Connection, 2);
  EXPECT_TRUE(legs[2].Verdict.Proof);
  EXPECT_EQ(legs[2].Verdict.Domain, sc.Domain);
  EXPECT_EQ(legs[2].Verdict.User, sc.UserInMessage);
  // The client is expected to send a MIC exactly when the challenge carried a timestamp, so the
  // case with a timestamp expects true and the others false.
  EXPECT_EQ(legs[2].Verdict.MicClaimed, sc.Options.Timestamp.has_value());
  EXPECT_EQ(legs[2].LmSize, 24u);
}

// The last two fields of a case are the expected domain and user as read from the AUTHENTICATE
// message: "PORTULAN/ftptest" must arrive as "PORTULAN" and "ftptest", without the separator. Case
// names become part of the test name, so they may hold letters, digits and underscores but no
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Proxies, NtlmScriptedProxy,
    ::testing::Values(ScriptedCase{"NoDomain", "ftptest", kPassword, {}, "", "ftptest"},
                      ScriptedCase{"DomainBeforeBackslash", "PORTULAN\\ftptest", kPassword, {}, "PORTULAN", "ftptest"},
                      ScriptedCase{"DomainBeforeSlash", "PORTULAN/ftptest", kPassword, {}, "PORTULAN", "ftptest"},
                      ScriptedCase{"ServerTimestampAndMic", "PORTULAN\\ftptest", kPassword,
                                   ProxyOptions{kPassword, ntlmtest::kServerFlags, 0x01da000011112222ull, {}},
                                   "PORTULAN", "ftptest"},
                      ScriptedCase{"OemServer", "ftptest", kPassword,
                                   ProxyOptions{kPassword,
                                                (ntlmtest::kServerFlags & ~NTLMSSP_NEGOTIATE_UNICODE) |
                                                    NTLMSSP_NEGOTIATE_OEM,
                                                std::nullopt,
                                                {}},
                                   "", "ftptest"},
                      // Offered next to Basic, NTLM answers.
                      ScriptedCase{"NextToBasic", "ftptest", kPassword,
                                   ProxyOptions{kPassword, ntlmtest::kServerFlags, std::nullopt, {"Basic realm=\"r\""}},
                                   "", "ftptest"},
                      ScriptedCase{"KeptByProxyConnection", "ftptest", kPassword,
                                   ProxyOptions{kPassword, ntlmtest::kServerFlags, std::nullopt, {},
                                                "Proxy-Connection: Keep-Alive"},
                                   "", "ftptest"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

#if !QV_HAVE_NEGOTIATE
// A build without GSSAPI answers a proxy that offers Negotiate first with NTLM.
INSTANTIATE_TEST_SUITE_P(
    WithoutGssapi, NtlmScriptedProxy,
    ::testing::Values(ScriptedCase{"NextToNegotiate", "PORTULAN\\ftptest", kPassword,
                                   ProxyOptions{kPassword, ntlmtest::kServerFlags, std::nullopt, {"Negotiate"}},
                                   "PORTULAN", "ftptest"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });
#endif

TEST(NtlmScriptedProxyRefusal, WrongPasswordEndsIn407) {
  NtlmProxy peer({});
  TqvHttpProxy proxy;
  proxy.SetServer("127.0.0.1");
  proxy.SetPort(peer.Port());
  proxy.SetTimeOut(kTimeOut);
  proxy.SetUserName("PORTULAN\\ftptest");
  proxy.SetPassword("wrong-Pass-w0rd");
  try {
    proxy.OpenTunnel("127.0.0.1", 2121);
    FAIL() << "tunnel with a wrong password";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), 407);
    EXPECT_EQ(e.Message(), "HTTP/1.1 407 Proxy Authentication Required");
    EXPECT_EQ(e.Message().find("wrong-Pass"), std::string::npos);
  }
  proxy.Close();
  const auto legs = peer.Legs();
  // Every answer was checked and refused, and the handshake started over
  // each time until the retries ran out.
  int authenticates = 0;
  for (const auto& leg : legs) {
    // "other" would mean a scheme that is not NTLM or an AUTHENTICATE without a challenge on its
    // connection.
    EXPECT_NE(leg.Kind, "other");
    if (leg.Kind == "authenticate") {
      ++authenticates;
      EXPECT_FALSE(leg.Verdict.Proof);
    }
  }
  EXPECT_GE(authenticates, 2);
  // Each request leaves one leg: the first attempt plus one per retry. A NEGOTIATE uses up a retry
  // just as an AUTHENTICATE does, so the two refused answers demanded above already take four legs
  // besides the bare request.
  EXPECT_EQ(legs.size(), static_cast<std::size_t>(proxy.MaxAuthRetries() + 1));
}

TEST(NtlmScriptedProxyRefusal, NoUserIsAClearError) {
  NtlmProxy peer({});
  TqvHttpProxy proxy;
  proxy.SetServer("127.0.0.1");
  proxy.SetPort(peer.Port());
  proxy.SetTimeOut(kTimeOut);
  try {
    proxy.OpenTunnel("127.0.0.1", 2121);
    FAIL() << "tunnel without credentials";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), SEC_E_NO_CREDENTIALS);
    EXPECT_NE(e.Message().find("NTLM needs a user name"), std::string::npos) << e.Message();
  }
  proxy.Close();
  // The single leg is the request without credentials. The error comes from the client itself
  // after that 407, before a NEGOTIATE is sent.
  EXPECT_EQ(peer.Legs().size(), 1u);
}

// ---------------------------------------------------------------------------
// Real squid with ntlm_fake_auth (any password passes; its CHALLENGE is
// malformed) in front of vsftpd.

std::string AccessLog(const TestPeer& ASquid) { return ReadFile(ASquid.Value("STATE") + "/logs/access.log"); }

// squid writes a tunnel's access log line when the tunnel closes: waits
// (for at most 5 s) for the log to change until it holds AText.
bool WaitForLog(const TestPeer& ASquid, const std::string& AText) {
  // Non-blocking, because the loop that drains the events below ends when read finds nothing more;
  // a blocking descriptor would hang there.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without inotify there is no waiting, just one look at the log.
  if (fd < 0) return AccessLog(ASquid).find(AText) != std::string::npos;
  // Watches the directory, so a log file created later is noticed as well. The watch is set before
  // the first look at the log: a line written between that look and the poll leaves an event
  // queued and wakes the poll.
  inotify_add_watch(fd, (ASquid.Value("STATE") + "/logs").c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool found = false;
  while (!(found = AccessLog(ASquid).find(AText) != std::string::npos)) {
    // The time left is worked out anew on each round, so unrelated changes in the directory can't
    // stretch the wait beyond 5 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      // Empties the queue; events left in it would make the next poll return at once and turn the
      // wait into a busy loop.
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
  }
  ::close(fd);
  return found;
}

TEST(NtlmSquid, FtpLoginListAndDownloadThroughTheTunnels) {
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer squid("squid", {{"AUTH", "ntlm"}});
  QV_REQUIRE_PEER(squid);

  TqvFtp ftp;
  qvtest::ConfigureThroughHttpProxy(ftp, ftpPeer, squid.Port(), "PORTULAN\\" + squid.Value("USER"), squid.Value("PASS"),
                                    kTimeOut);
  // The first Open creates the internal proxy; the second is watched.
  ASSERT_NO_THROW(ftp.Open());
  ftp.Close();
  auto* proxy = dynamic_cast<TqvHttpProxy*>(ftp.GetProxy());
  ASSERT_NE(proxy, nullptr);
  // Replies are grouped by the port named in CONNECT, which separates the control tunnel from the
  // data tunnels to passive ports.
  std::map<int, std::vector<std::string>> replies;
  std::vector<std::string> authorizations;
  proxy->OnSendRequest = [&](void*, const std::string&, int, TqvStringList& AHeader) {
    // "Proxy-Authorization: " is 21 characters long, so the stored value starts at the scheme
    // name.
    for (int i = 0; i < AHeader.Count(); ++i)
      if (AHeader[i].rfind("Proxy-Authorization: ", 0) == 0) authorizations.push_back(AHeader[i].substr(21));
  };
  proxy->OnReceiveResponse = [&](void*, const std::string&, int APort, TqvStringList& AHeader, TqvStringList&) {
    // Twelve characters cover the version and status code, as in "HTTP/1.1 407", and leave out the
    // reason phrase.
    replies[APort].push_back(AHeader.Count() > 0 ? AHeader[0].substr(0, 12) : "");
  };
  ASSERT_NO_THROW(ftp.Open());
  // Three legs on the control tunnel.
  EXPECT_EQ(replies[ftpPeer.Port()],
            (std::vector<std::string>{"HTTP/1.1 407", "HTTP/1.1 407", "HTTP/1.1 200"}));

  TqvStringList names;
  ASSERT_NO_THROW(ftp.GetListing(names, "", false));
  EXPECT_GE(names.IndexOf("big.bin"), 0);
  TqvMemoryStream data;
  ASSERT_NO_THROW(ftp.Download("big.bin", data));
  const std::string served = ReadFile(ftpPeer.Value("SERVED") + "/big.bin");
  // With an empty reference file, the comparison below could pass without any data having been
  // transferred.
  ASSERT_FALSE(served.empty());
  // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of both files.
  EXPECT_TRUE(data.DataString() == served);
  ftp.Close();

  // Every data tunnel ran its own handshake too (two tunnels may reach the
  // same passive port one after the other).
  int dataTunnels = 0;
  for (const auto& [port, lines] : replies) {
    if (port == ftpPeer.Port()) continue;
    EXPECT_EQ(lines.size() % 3, 0u) << port;
    // Walks the replies in groups of three, one group per tunnel. Six replies on one port count as
    // two tunnels, with the 200 expected at indexes 2 and 5.
    for (std::size_t i = 0; i + 3 <= lines.size(); i += 3, ++dataTunnels)
      EXPECT_EQ(lines[i + 2], "HTTP/1.1 200") << port;
  }
  // The listing and the download each need a data connection of their own.
  EXPECT_GE(dataTunnels, 2);
  // NEGOTIATE and AUTHENTICATE in turn; the password is in none of them.
  ASSERT_FALSE(authorizations.empty());
  for (const auto& value : authorizations) {
    ASSERT_EQ(value.rfind("NTLM ", 0), 0u) << value;
    // The token must be decoded before the search, since a password inside Base64 text would not
    // be recognisable.
    const TqvByteArray token = FromBase64(value.substr(5));
    ASSERT_GE(token.size(), 12u);
    const std::string bytes(token.begin(), token.end());
    EXPECT_EQ(bytes.find(squid.Value("PASS")), std::string::npos);
  }
  // squid logs the domain and user its helper read from our AUTHENTICATE
  // (a backslash doubled).
  EXPECT_TRUE(WaitForLog(squid, "PORTULAN\\\\ftptest")) << AccessLog(squid);
  EXPECT_NE(AccessLog(squid).find("TCP_TUNNEL/200"), std::string::npos) << AccessLog(squid);
}

// ---------------------------------------------------------------------------
// The command-line client: its --http-proxy settings reach the NTLM scheme.

TEST(NtlmSquid, CommandLineClientThroughHttpProxy) {
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer squid("squid", {{"AUTH", "ntlm"}});
  QV_REQUIRE_PEER(squid);
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "portulan-ntlm-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of the string, and
  // dir holds the real name afterwards.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string out = dir + "/big.bin";
  qvtest::ChildOptions options;
  options.TimeOutMs = 120000;
  // Both passwords go through the environment and not the argument list; the command line carries
  // just the user names.
  options.Env["PORTULAN_PASSWORD"] = ftpPeer.Value("PASS");
  options.Env["PORTULAN_HTTP_PROXY_PASSWORD"] = squid.Value("PASS");
  const qvtest::ChildResult r = qvtest::RunChild(
      PORTULAN_FTP_PATH,
      {"--timeout", "10000", "--connect-timeout", "5000", "--verbose", "--http-proxy",
       "127.0.0.1:" + std::to_string(squid.Port()), "--http-proxy-user", "PORTULAN\\" + squid.Value("USER"), "get",
       "ftp://" + ftpPeer.Value("USER") + "@127.0.0.1:" + std::to_string(ftpPeer.Port()) + "/big.bin", "-o", out},
      options);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(ReadFile(out) == ReadFile(ftpPeer.Value("SERVED") + "/big.bin"));
  // 230 is the FTP reply for a completed login, so this shows that the control connection worked
  // through the tunnel.
  EXPECT_NE(r.Err.find("< 230"), std::string::npos) << r.Err;
  // The client runs with --verbose, so this also covers what it logs about the proxy handshake.
  EXPECT_EQ((r.Out + r.Err).find(squid.Value("PASS")), std::string::npos);
  EXPECT_TRUE(WaitForLog(squid, "PORTULAN\\\\ftptest")) << AccessLog(squid);
  std::error_code ec;
  // The overload with an error code does not throw, so a failed clean-up can't fail the test.
  fs::remove_all(dir, ec);
}

}  // namespace
