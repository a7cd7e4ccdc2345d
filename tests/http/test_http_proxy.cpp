// The HTTP CONNECT proxy: FTP through real squid and tinyproxy on loopback,
// and the reply handling against a scripted proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/qvMessageQueue.h"
#include "ftp/qvFtp.h"
#include "http/qvHttpProxy.h"
#include "tests/ftp/ftpTestSupport.h"
#include "tests/peers/peerFiles.h"
#include "tests/peers/qvTestPeers.h"

using namespace qv;
using qvtest::ReadFile;
using qvtest::Sha256Hex;
using qvtest::TestPeer;

namespace {

constexpr int kTimeOut = 10000;

// Every reply the FTP client's tunnels got: target port -> status lines.
struct TunnelLog {
  // A tunnel that was challenged first leaves several lines under its port, for example a 407 and
  // then a 200. Data connections that reuse a passive port share one entry.
  std::map<int, std::vector<std::string>> Replies;
  // Counts the requests sent, repeated attempts included. It stays 0 when the client goes around
  // the proxy.
  int Requests = 0;
};

// The password is a separate argument, not read from the proxy peer like the user name, so that a
// test can pass a wrong one.
void Configure(TqvFtp& AFtp, const TestPeer& AFtpPeer, const TestPeer& AProxy, const std::string& APassword) {
  qvtest::ConfigureThroughHttpProxy(AFtp, AFtpPeer, AProxy.Port(), AProxy.Value("USER"), APassword, kTimeOut);
}

// The internal proxy exists from the first connect on; the log is hooked
// in by a first Open.
void Hook(TqvFtp& AFtp, TunnelLog& ALog) {
  auto* proxy = dynamic_cast<TqvHttpProxy*>(AFtp.GetProxy());
  // In a helper function ASSERT_NE returns from the helper alone. The calling test goes on, with
  // an empty log.
  ASSERT_NE(proxy, nullptr);
  // Both handlers keep a reference to ALog, so the log has to exist for as long as the client may
  // open tunnels.
  proxy->OnSendRequest = [&ALog](void*, const std::string&, int, TqvStringList&) { ++ALog.Requests; };
  proxy->OnReceiveResponse = [&ALog](void*, const std::string&, int APort, TqvStringList& AHeader, TqvStringList&) {
    // A reply without header lines is logged as an empty string, so it still counts as a reply and
    // fails EndsWith200.
    ALog.Replies[APort].push_back(AHeader.Count() > 0 ? AHeader[0] : "");
  };
}

// Looks at the last status line alone, so a tunnel that got a 407 and then a 200 passes. A port
// without replies fails.
bool EndsWith200(const std::vector<std::string>& AReplies) {
  return !AReplies.empty() && AReplies.back().find(" 200") != std::string::npos;
}

struct PeerCase {
  const char* Name;
  const char* Proxy;
  std::map<std::string, std::string> Env;
  // The status expected for a wrong password; 0 marks a proxy without authentication, for which
  // that test is skipped.
  int WrongPasswordStatus;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct. It has to stay in the same namespace as PeerCase.
void PrintTo(const PeerCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }


class HttpProxyPeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(HttpProxyPeers, LoginListDownloadAndUploadThroughTunnels) {
  const PeerCase& pc = GetParam();
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer proxyPeer(pc.Proxy, pc.Env);
  QV_REQUIRE_PEER(proxyPeer);

  TqvFtp ftp;
  Configure(ftp, ftpPeer, proxyPeer, proxyPeer.Value("PASS"));
  TunnelLog log;
  // The first Open creates the internal proxy; the hooked second one is measured.
  ASSERT_NO_THROW(ftp.Open());
  ftp.Close();
  Hook(ftp, log);
  ASSERT_NO_THROW(ftp.Open());
  // If no reply was logged for the control port, operator[] creates an empty entry, which
  // EndsWith200 rejects.
  EXPECT_TRUE(EndsWith200(log.Replies[ftpPeer.Port()]));

  TqvStringList names;
  ASSERT_NO_THROW(ftp.GetListing(names, "", false));
  EXPECT_GE(names.IndexOf("big.bin"), 0);

  TqvMemoryStream data;
  ASSERT_NO_THROW(ftp.Download("big.bin", data));
  const std::string served = ReadFile(ftpPeer.Value("SERVED") + "/big.bin");
  // Guards the comparisons below: if the served file could not be read, an empty download would
  // otherwise count as equal.
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(data.Size(), static_cast<std::int64_t>(served.size()));
  // The comparison is done inside EXPECT_TRUE so that a mismatch does not print both binary
  // contents.
  EXPECT_TRUE(data.DataString() == served);

  // The same bytes back up through another tunnel.
  data.SetPosition(0);
  ASSERT_NO_THROW(ftp.Upload(data, "upload/through-proxy.bin"));
  // The file is read from the server's directory as soon as Upload returns, so Upload may return
  // only after the server has stored everything.
  EXPECT_TRUE(ReadFile(ftpPeer.Value("SERVED") + "/upload/through-proxy.bin") == served);

  // Control plus one tunnel per passive data connection, each answered 200.
  const int pasvMin = std::stoi(ftpPeer.Value("PASV_MIN"));
  const int pasvMax = std::stoi(ftpPeer.Value("PASV_MAX"));
  int dataTunnels = 0;
  // The control connection is told apart by its port; every other logged target must lie in the
  // server's passive range, or the client asked for a tunnel to the wrong place.
  for (const auto& [port, replies] : log.Replies) {
    if (port == ftpPeer.Port()) continue;
    EXPECT_TRUE(port >= pasvMin && port <= pasvMax) << port;
    EXPECT_TRUE(EndsWith200(replies)) << port;
    ++dataTunnels;
  }
  // There were three transfers, but the map counts different ports and the server may hand out the
  // same one again. One is therefore all that can be required.
  EXPECT_GE(dataTunnels, 1);
  ftp.Close();
}

TEST_P(HttpProxyPeers, WrongPasswordRaisesTheProxyStatus) {
  const PeerCase& pc = GetParam();
  if (pc.WrongPasswordStatus == 0) GTEST_SKIP() << "no authentication";
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer proxyPeer(pc.Proxy, pc.Env);
  QV_REQUIRE_PEER(proxyPeer);
  TqvFtp ftp;
  Configure(ftp, ftpPeer, proxyPeer, "wrong-pw");
  // A try block instead of EXPECT_THROW, because the members of the exception are checked. FAIL
  // returns from the test, so a connection that succeeds does not reach the checks after it.
  try {
    ftp.Open();
    FAIL() << "connected with a wrong proxy password";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), pc.WrongPasswordStatus);
    // The message has to name the status but must not contain the password that was tried.
    EXPECT_NE(e.Message().find(std::to_string(pc.WrongPasswordStatus)), std::string::npos) << e.Message();
    EXPECT_EQ(e.Message().find("wrong-pw"), std::string::npos);
  }
  EXPECT_FALSE(ftp.Active());
}

// The proxies answer wrong credentials differently: 407 from squid in its three authenticating
// modes, 401 from tinyproxy. The last argument turns Name into the end of the test name, so names
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Proxies, HttpProxyPeers,
                         ::testing::Values(PeerCase{"SquidNone", "squid", {{"AUTH", "none"}}, 0},
                                           PeerCase{"SquidBasic", "squid", {{"AUTH", "basic"}}, 407},
                                           PeerCase{"SquidDigest", "squid", {{"AUTH", "digest"}}, 407},
                                           PeerCase{"SquidBasicDigest", "squid", {{"AUTH", "basic+digest"}}, 407},
                                           PeerCase{"TinyproxyBasic", "tinyproxy", {{"AUTH", "basic"}}, 401}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

struct ForbidCase {
  const char* Name;
  const char* Proxy;
  std::map<std::string, std::string> Env;
  // The environment variable that receives the port list. Its name also decides what the list
  // means to that proxy, as the test shows.
  const char* PortsVariable;
};
void PrintTo(const ForbidCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }


class HttpProxyForbidden : public ::testing::TestWithParam<ForbidCase> {};

TEST_P(HttpProxyForbidden, RefusedConnectRaisesItsStatus) {
  const ForbidCase& fc = GetParam();
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  // Copied because the server's port is known only once the FTP peer runs. For squid that port
  // goes on the forbidden list; for tinyproxy port 1 is the only one allowed, so the FTP port is
  // refused there as well.
  std::map<std::string, std::string> env = fc.Env;
  // squid forbids the listed ports; tinyproxy allows only the listed ones.
  env[fc.PortsVariable] = std::string(fc.PortsVariable) == "FORBID_PORTS" ? ftpPeer.Value("PORT") : "1";
  TestPeer proxyPeer(fc.Proxy, env);
  QV_REQUIRE_PEER(proxyPeer);
  TqvFtp ftp;
  Configure(ftp, ftpPeer, proxyPeer, proxyPeer.Value("PASS"));
  try {
    ftp.Open();
    FAIL() << "tunnel to a forbidden port";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), 403);
  }
  EXPECT_FALSE(ftp.Active());
}

INSTANTIATE_TEST_SUITE_P(Proxies, HttpProxyForbidden,
                         ::testing::Values(ForbidCase{"Squid", "squid", {{"AUTH", "basic"}}, "FORBID_PORTS"},
                                           ForbidCase{"Tinyproxy", "tinyproxy", {{"AUTH", "basic"}}, "CONNECT_PORTS"}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// A data connection's tunnel is opened with the session's settings: with
// DisableGuiProcessing no message is handled while its CONNECT is answered.
TEST(HttpProxyFtp, DataTunnelsWaitAsTheSessionSays) {
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer proxyPeer("squid", {{"AUTH", "none"}});
  QV_REQUIRE_PEER(proxyPeer);
  TqvFtp ftp;
  Configure(ftp, ftpPeer, proxyPeer, "");
  // Set before Open on the FTP client, not on the proxy, since the test is about the setting being
  // passed on to the tunnels of data connections.
  ftp.SetDisableGuiProcessing(true);
  ASSERT_NO_THROW(ftp.Open());
  int handled = 0;
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { ++handled; });
  // Posted after Open and before the listing, so the message is waiting in the queue while the
  // data tunnel is negotiated. Were messages handled during that wait, the count would already be
  // 1 after GetListing.
  PostMessage(w, WM_USER, 0, 0);
  TqvStringList names;
  EXPECT_NO_THROW(ftp.GetListing(names, "", false));
  EXPECT_EQ(handled, 0);
  ProcessMessages();
  // Shows that the message could be delivered all along, so the 0 above comes from the setting and
  // not from a lost message.
  EXPECT_EQ(handled, 1);
  ReleaseMessageWindow(w);
  ftp.Close();
}

TEST(HttpProxyFtp, ActiveModeFailsBeforeAnyCommandAndNoneConnectsDirectly) {
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer proxyPeer("squid", {{"AUTH", "basic"}});
  QV_REQUIRE_PEER(proxyPeer);
  TqvFtp ftp;
  Configure(ftp, ftpPeer, proxyPeer, proxyPeer.Value("PASS"));
  ftp.SetPassiveMode(false);
  // Active mode does not hinder the login: the control connection is opened by the client and fits
  // through a tunnel. Only the transfer needs passive mode.
  ASSERT_NO_THROW(ftp.Open());
  std::vector<std::string> sent;
  // Attached after the login, so the list holds just what GetListing sends. It must stay empty:
  // the refusal comes before a command such as PORT could reach the server.
  ftp.OnSendCommand = [&sent](void*, const std::string& AText) { sent.push_back(AText); };
  TqvStringList names;
  try {
    ftp.GetListing(names, "", false);
    FAIL() << "active transfer through an HTTP proxy";
  } catch (const EqvFtpError& e) {
    EXPECT_EQ(e.ErrorCode(), qvPassiveModeRequiredCode);
  }
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(sent.empty()) << sent.front();
  ftp.Close();

  // Then ptNone: the second login goes straight to the server.
  TunnelLog log;
  // The hook has to go in before the type changes, because GetProxy returns null once it is
  // ptNone. The log then shows whether the former proxy object was still used.
  Hook(ftp, log);
  ftp.ProxySettings().SetProxyType(ptNone);
  EXPECT_EQ(ftp.GetProxy(), nullptr);
  ftp.SetPassiveMode(true);
  ASSERT_NO_THROW(ftp.Open());
  ASSERT_NO_THROW(ftp.GetListing(names, "", false));
  EXPECT_EQ(log.Requests, 0);
  // The remote port is the server's own; through a proxy it would be the port of the proxy.
  EXPECT_EQ(ftp.GetConnection().RemotePort(), ftpPeer.Port());
  ftp.Close();
}

// ---------------------------------------------------------------------------
// A scripted proxy: one thread, POSIX sockets on loopback. Each accepted
// connection reads requests up to their empty line and answers them from
// the script in turn; a step may close the connection after its answer.

struct Step {
  std::string Reply;
  // Closing is also how a reply without a length marks the end of its body.
  bool CloseAfter = false;
  // When set, makes the reply from the request instead.
  std::function<std::string(const std::string& ARequest)> Answer = nullptr;
};

// The constructor starts one worker thread, which works through the script until it is used up or
// FStop is set. The position in the script runs on across connections. The recorded requests are
// handed out after the thread has been joined, which is why they need no lock.
class ScriptedProxy {
public:
  // Listens on AAddress (host order) and APort (0: any free port).
  explicit ScriptedProxy(std::vector<Step> ASteps, std::uint32_t AAddress = INADDR_LOOPBACK, int APort = 0)
      : FSteps(std::move(ASteps)) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR lets a port be bound again while connections from an earlier test on it are
    // still in TIME_WAIT.
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(AAddress);
    a.sin_port = htons(static_cast<std::uint16_t>(APort));
    // The result is kept instead of checked here; a test that asks for a fixed address and port
    // looks at Bound() and can skip itself.
    FBound = ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::listen(FListen, 8);
    // With port 0 the system chooses the port at bind, so the address is read back to learn which
    // one clients must use.
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // Started last, because Run uses the listening socket at once.
    FThread = std::thread([this] { Run(); });
  }
  ~ScriptedProxy() {
    // The thread is stopped and joined before the socket is closed, so it does not poll a
    // descriptor that is gone. After a call to Requests() there is nothing left to join.
    FStop = true;
    if (FThread.joinable()) FThread.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }
  bool Bound() const { return FBound; }
  // The requests received, after the thread has finished its script.
  std::vector<std::string> Requests() {
    // Setting the flag also ends waits in progress, and steps not yet answered are dropped. Call
    // this once the client is done, usually after its Close.
    FStop = true;
    if (FThread.joinable()) FThread.join();
    return FRequests;
  }
  // Atomic, so it may be read at any time, but the number is final only after Requests() has
  // joined the thread.
  int Connections() const { return FConnections; }

private:
  // Waits for AFd to be readable; false once stopped or after 10 s.
  bool WaitReadable(int AFd) {
    // 1000 rounds of 10 ms make the 10 s, and the short rounds let a stop take effect within about
    // 10 ms.
    for (int i = 0; i < 1000 && !FStop; ++i) {
      pollfd p{AFd, POLLIN, 0};
      // A closed or failed connection counts as readable too; the recv that follows then reports
      // it. A timeout and a poll error both lead to another round.
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }
  void Run() {
    // Kept outside the connection loop: after a step that closes, the next accepted connection
    // continues with the following step instead of starting over.
    std::size_t next = 0;
    while (next < FSteps.size() && WaitReadable(FListen)) {
      const int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) break;
      ++FConnections;
      std::string in;
      bool open = true;
      while (open && next < FSteps.size()) {
        while (in.find("\r\n\r\n") == std::string::npos) {
          char b[512];
          if (!WaitReadable(fd)) {
            open = false;
            break;
          }
          const ssize_t n = ::recv(fd, b, sizeof b, 0);
          // 0 means that the client closed, a negative value that reading failed. Either way this
          // connection ends without using up a step, and the next one gets it.
          if (n <= 0) {
            open = false;
            break;
          }
          in.append(b, static_cast<std::size_t>(n));
        }
        if (!open) break;
        // The 4 takes in the empty line itself. Bytes behind it belong to the next request and
        // stay in the buffer when this one is erased.
        const std::size_t end = in.find("\r\n\r\n") + 4;
        FRequests.push_back(in.substr(0, end));
        in.erase(0, end);
        const Step& s = FSteps[next++];
        // Answer sees the request that was just stored. The send below uses MSG_NOSIGNAL because a
        // client may hang up in the middle of a long reply, and SIGPIPE would end the whole test
        // program.
        const std::string reply = s.Answer ? s.Answer(FRequests.back()) : s.Reply;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (s.CloseAfter) open = false;
      }
      // Keep the last connection until the client is done with it.
      if (open) WaitReadable(fd);
      ::close(fd);
    }
  }

  std::vector<Step> FSteps;
  int FListen = -1;
  int FPort = 0;
  bool FBound = false;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  // Written by the worker thread without a lock; read it only through Requests(), which joins
  // first.
  std::vector<std::string> FRequests;
  std::atomic<int> FConnections{0};
};

// Content-Length 4 covers "deny" exactly, and the keep-alive field lets the client send its next
// attempt on the same connection.
const std::string k407 =
    "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
    "Proxy-Connection: Keep-Alive\r\nContent-Length: 4\r\n\r\ndeny";

void Prepare(TqvHttpProxy& AProxy, int APort) {
  AProxy.SetServer("127.0.0.1");
  AProxy.SetPort(APort);
  AProxy.SetTimeOut(kTimeOut);
}

TEST(HttpProxyScripted, DefaultRequestIsTheSixLines) {
  // One step is one reply. A second request would find the script used up and get no answer.
  ScriptedProxy peer({{"HTTP/1.0 200 Connection established\r\n\r\n"}});
  TqvHttpProxy proxy;
  // Checked before Prepare replaces the default port.
  EXPECT_EQ(proxy.Port(), 8080);
  Prepare(proxy, peer.Port());
  ASSERT_NO_THROW(proxy.OpenTunnel("192.0.2.10", 21));
  EXPECT_EQ(proxy.StatusCode(), 200);
  proxy.Close();
  // Closing the client first ends the peer's wait on the open connection, so its thread can be
  // joined without delay.
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The full text is compared, so order, line ends and the absence of a Proxy-Authorization field
  // are all covered. The empty last line is the sixth.
  EXPECT_EQ(requests[0],
            "CONNECT 192.0.2.10:21 HTTP/1.0\r\nHost: 192.0.2.10:21\r\n"
            "User-Agent: Mozilla/4.0 (compatible; Vendrelix)\r\nProxy-Connection: Keep-Alive\r\n"
            "Connection: Keep-Alive\r\n\r\n");
}

// An IPv6 target goes in brackets, or the port would read as part of it.
TEST(HttpProxyScripted, Ipv6TargetInBrackets) {
  ScriptedProxy peer({{"HTTP/1.0 200 Connection established\r\n\r\n"}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  ASSERT_NO_THROW(proxy.OpenTunnel("2001:db8::7", 21));
  proxy.Close();
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 can match at the very start only, which makes it a "starts with" test.
  // The tests below use it in the same way.
  EXPECT_EQ(requests[0].rfind("CONNECT [2001:db8::7]:21 HTTP/1.0\r\nHost: [2001:db8::7]:21\r\n", 0), 0u)
      << requests[0];
}

TEST(HttpProxyScripted, SixthChallengeRaises407) {
  // Six equal challenges: the first meets a request without credentials, the other five meet
  // answers with them. After the sixth the client has to give up instead of asking again.
  ScriptedProxy peer(std::vector<Step>(6, Step{k407}));
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  proxy.SetUserName("u");
  proxy.SetPassword("secret-pw");
  try {
    proxy.OpenTunnel("127.0.0.1", 21);
    FAIL() << "tunnel after six challenges";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), 407);
    EXPECT_EQ(e.Message(), "HTTP/1.0 407 Proxy Authentication Required");
    // The body is handled as a list of lines, so "deny" comes back with a line end that the proxy
    // did not send.
    EXPECT_EQ(e.ResponseText(), "deny\r\n");
  }
  proxy.Close();
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].find("Proxy-Authorization"), std::string::npos);
  // Basic asks for a fresh connection on its first answer only; the
  // later attempts stay on it.
  EXPECT_EQ(peer.Connections(), 2);
  // Starts at 1 because the first request carries no credentials. Basic depends on user name and
  // password alone, so the five answers share one value.
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_NE(requests[i].find("Proxy-Authorization: Basic dTpzZWNyZXQtcHc="), std::string::npos) << i;
}

// A proxy that checks a Digest answer as strict proxies do: the uri must be
// the request line's target and the response must match it.
std::string Md5Hex(const std::string& AText) {
  // The buffer fits the largest digest; size reports the bytes in use. MD5 gives 16 bytes and thus
  // 32 hex digits, two per byte and a terminator in b.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(AText.data(), AText.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// name=value pairs of a Digest field; quoted values unquoted (no escapes
// occur in these tests).
std::map<std::string, std::string> DigestParams(const std::string& AValue) {
  std::map<std::string, std::string> params;
  // Begins at the space that ends the scheme word. For Digest realm="corp", nc=1 the first round
  // skips to realm and takes corp from between the quotes; the second skips the comma and the
  // space, and takes 1 up to the end of the text.
  std::size_t pos = AValue.find(' ');
  while (pos != std::string::npos && pos < AValue.size()) {
    const std::size_t start = AValue.find_first_not_of(", ", pos);
    if (start == std::string::npos) break;
    const std::size_t eq = AValue.find('=', start);
    if (eq == std::string::npos) break;
    std::string value;
    std::size_t end;
    if (AValue[eq + 1] == '"') {
      end = AValue.find('"', eq + 2);
      value = AValue.substr(eq + 2, end - eq - 2);
      // Moves past the closing quote, which would otherwise be read as the start of the next name.
      // Searching for the quote also keeps commas inside a quoted value from splitting it.
      ++end;
    } else {
      end = AValue.find(',', eq + 1);
      // The last unquoted value has no comma after it: end is npos, the rest of the text is taken,
      // and the loop ends because pos becomes npos.
      value = AValue.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    }
    params[AValue.substr(start, eq - start)] = value;
    pos = end;
  }
  return params;
}

// Returns the complete reply, so it can serve as the Answer of a Step. A failed check has its own
// status line that tells which one it was.
std::string CheckDigest(const std::string& ARequest, const std::string& APassword, const std::string& AAlgorithm) {
  const std::string target = ARequest.substr(8, ARequest.find(' ', 8) - 8);
  const std::string field = "\r\nProxy-Authorization: ";
  const std::size_t at = ARequest.find(field);
  if (at == std::string::npos) return "HTTP/1.1 400 No credentials\r\n\r\n";
  // The searched text starts with the line end before the field. Looking from at + 2 skips that
  // one and finds the end of the field's own line.
  const std::string value = ARequest.substr(at + field.size(), ARequest.find("\r\n", at + 2) - at - field.size());
  auto p = DigestParams(value);
  if (p["uri"] != target) return "HTTP/1.1 400 Bad uri " + p["uri"] + "\r\n\r\n";
  // The order matters: count has to come before p["algorithm"], because operator[] inserts a
  // missing name. With no algorithm expected, even an empty one in the answer is refused.
  if (p.count("algorithm") != (AAlgorithm.empty() ? 0u : 1u) || p["algorithm"] != AAlgorithm)
    return "HTTP/1.1 400 Bad algorithm\r\n\r\n";
  // The Digest calculation for MD5: one hash over user, realm and password, one over method and
  // target. With qop the count and the client's nonce enter the response as well; without it only
  // the server's nonce stands between the two.
  const std::string ha1 = Md5Hex(p["username"] + ":" + p["realm"] + ":" + APassword);
  const std::string ha2 = Md5Hex("CONNECT:" + target);
  const std::string expected =
      p.count("qop") ? Md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2)
                     : Md5Hex(ha1 + ":" + p["nonce"] + ":" + ha2);
  if (p["response"] != expected) return "HTTP/1.1 407 Wrong response\r\n\r\n";
  return "HTTP/1.1 200 Connection established\r\n\r\n";
}

TEST(HttpProxyScripted, DigestAnswerNamesTheRequestTarget) {
  struct Case {
    const char* Name;
    std::string Challenge;
    std::string Algorithm;  // what the answer must name; empty: left out
    std::string Host;
  };
  const Case cases[] = {
      {"qopWithoutAlgorithm", "Digest realm=\"corp\", nonce=\"n1\", qop=\"auth\"", "", "127.0.0.1"},
      {"namedMd5", "Digest realm=\"corp\", nonce=\"n2\", qop=\"auth\", algorithm=MD5", "MD5", "127.0.0.1"},
      {"withoutQop", "Digest realm=\"corp\", nonce=\"n3\"", "", "127.0.0.1"},
      {"ipv6Target", "Digest realm=\"corp\", nonce=\"n4\", qop=\"auth\"", "", "2001:db8::7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Content-Length 0 tells the client that the challenge has no body, so it need not wait for
    // the connection to close.
    const std::string challenge = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + c.Challenge +
                                  "\r\nContent-Length: 0\r\n\r\n";
    // The answer function refers to the current case. That holds because the peer is a local of
    // the loop body and its thread is joined before the next round.
    ScriptedProxy peer({{challenge}, {"", false, [&](const std::string& ARequest) {
                                        return CheckDigest(ARequest, "s3cret", c.Algorithm);
                                      }}});
    TqvHttpProxy proxy;
    Prepare(proxy, peer.Port());
    proxy.SetRequestVersion(hvHttp1_1);
    proxy.SetUserName("alice");
    proxy.SetPassword("s3cret");
    // The base class is caught and reported with ADD_FAILURE, which does not return, so the
    // remaining cases still run and the message shows the check that failed.
    try {
      proxy.OpenTunnel(c.Host, 2121);
    } catch (const Exception& e) {
      ADD_FAILURE() << e.Message();
    }
    EXPECT_EQ(proxy.StatusCode(), 200);
    proxy.Close();
    // One request without credentials and one with the answer. More would mean that the first
    // answer was not accepted.
    EXPECT_EQ(peer.Requests().size(), 2u);
  }
}

TEST(HttpProxyScripted, ChallengeThenCloseReconnects) {
  // The challenge has no Content-Length, so its body ends when the proxy closes. The client has to
  // read up to there, connect anew and send its answer on the new connection.
  ScriptedProxy peer({{"HTTP/1.0 407 No\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\nbody until close", true},
                      {"HTTP/1.0 200 OK\r\n\r\n"}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  proxy.SetUserName("u");
  proxy.SetPassword("p");
  ASSERT_NO_THROW(proxy.OpenTunnel("127.0.0.1", 21));
  EXPECT_TRUE(proxy.Active());
  proxy.Close();
  // Called for its side effect of joining the thread, after which the connection count is final.
  peer.Requests();
  EXPECT_EQ(peer.Connections(), 2);
}

// The first bytes of the target arrive with the 200 in one segment.
struct TargetBytesCase {
  const char* Name;
  std::string Reply;
  int Status;
};
void PrintTo(const TargetBytesCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }


class HttpProxyReplies : public ::testing::TestWithParam<TargetBytesCase> {};

TEST_P(HttpProxyReplies, TargetBytesStayForTheClient) {
  const auto& tc = GetParam();
  // Reply and greeting go out in a single send, so reading the header is likely to pull in bytes
  // that belong to the target. They have to be handed on instead of dropped.
  ScriptedProxy peer({{tc.Reply + "220 ftp greeting\r\n"}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  TqvStringList header;
  // The lines are copied, since the handler only gets a reference to the client's list.
  proxy.OnReceiveResponse = [&header](void*, const std::string&, int, TqvStringList& AHeader, TqvStringList&) {
    header.Assign(AHeader);
  };
  ASSERT_NO_THROW(proxy.OpenTunnel("127.0.0.1", 21));
  EXPECT_EQ(proxy.StatusCode(), tc.Status);
  ASSERT_GT(header.Count(), 0);
  // The handler must see the final reply without greeting bytes in front. In the InterimFirst case
  // this is the header of the 200, not that of the 100.
  EXPECT_EQ(header[0].rfind("HTTP/1.", 0), 0u) << header[0];
  EXPECT_NE(header[0].find(std::to_string(tc.Status)), std::string::npos);
  TqvTcpClientConnection& c = proxy.GetConnection();
  // The peer keeps the connection open after its reply, so a read has to return with what has
  // arrived instead of waiting for the end.
  c.SetReadUntilClose(false);
  TqvMemoryStream rest;
  while (rest.DataString().find("\r\n") == std::string::npos && c.Active()) c.ReadData(&rest);
  // Equality and not a search: a byte swallowed with the header, or header text left in the
  // stream, would both fail here.
  EXPECT_EQ(rest.DataString(), "220 ftp greeting\r\n");
  proxy.Close();
}

// InterimFirst requires the client to pass over the 100 and read on to the real answer.
// BareLineFeeds ends the header with two plain line feeds, which must be recognized without
// waiting for CRLF.
INSTANTIATE_TEST_SUITE_P(
    Replies, HttpProxyReplies,
    ::testing::Values(TargetBytesCase{"Plain", "HTTP/1.0 200 Connection established\r\n\r\n", 200},
                      TargetBytesCase{"InterimFirst", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200},
                      TargetBytesCase{"BareLineFeeds", "HTTP/1.0 200 OK\nVia: x\n\n", 200},
                      // A tunnel's 200 has no body, whatever its fields say.
                      TargetBytesCase{"ChunkedFieldOn200", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

struct IncompleteCase {
  const char* Name;
  std::string Reply;
};
void PrintTo(const IncompleteCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }


class HttpProxyIncomplete : public ::testing::TestWithParam<IncompleteCase> {};

TEST_P(HttpProxyIncomplete, NeverAnEstablishedTunnel) {
  // The true closes the connection right after the reply, so the client sees the end of the stream
  // and not a timeout.
  ScriptedProxy peer({{GetParam().Reply, true}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  try {
    proxy.OpenTunnel("127.0.0.1", 21);
    FAIL() << "tunnel on an incomplete reply";
  } catch (const EqvHttpProxyError& e) {
    // The code is 0 even though two of the cases had already sent "200": a status counts only once
    // the empty line after the header has arrived.
    EXPECT_EQ(e.ErrorCode(), 0);
    EXPECT_EQ(e.Message(), SqvHttpProxyIncompleteReply);
  }
  EXPECT_FALSE(proxy.Active());
}

// ClosedAtOnce accepts the request and hangs up without a byte. EndlessHeader sends 3000
// characters of one field with neither a line end nor an empty line.
INSTANTIATE_TEST_SUITE_P(Replies, HttpProxyIncomplete,
                         ::testing::Values(IncompleteCase{"ClosedAtOnce", ""},
                                           IncompleteCase{"ClosedInHeader", "HTTP/1.0 200 Connection est"},
                                           IncompleteCase{"EndlessHeader", "HTTP/1.0 200 OK\r\nX: " +
                                                                               std::string(3000, 'a')}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

struct UnsafeCase {
  const char* Name;
  std::string Host, User, Password;
};
void PrintTo(const UnsafeCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }


class HttpProxyUnsafe : public ::testing::TestWithParam<UnsafeCase> {};

TEST_P(HttpProxyUnsafe, RefusedBeforeAnythingIsSent) {
  const auto& uc = GetParam();
  ScriptedProxy peer({{"HTTP/1.0 200 OK\r\n\r\n"}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  // Choosing Basic up front makes the credentials part of the very first request. Otherwise they
  // would be needed only after a challenge, and the user and password cases would not be refused
  // here.
  proxy.SetAuthorizationType(atBasic);
  proxy.SetUserName(uc.User);
  proxy.SetPassword(uc.Password);
  try {
    proxy.OpenTunnel(uc.Host, 21);
    FAIL() << "unsafe request sent";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), qvHttpProxyUnsafeTextCode);
    // The two password cases begin with "secret", so this shows that the error text does not quote
    // the rejected value.
    EXPECT_EQ(e.Message().find("secret"), std::string::npos);
  }
  EXPECT_FALSE(proxy.Active());
  EXPECT_TRUE(peer.Requests().empty());
  // The check comes before the connect: the proxy sees no connection at all, not merely no
  // request.
  EXPECT_EQ(peer.Connections(), 0);
}

// The NUL case needs the explicit length 8. Built from the literal alone, the string would stop at
// the NUL after 6 characters and be an ordinary password.
INSTANTIATE_TEST_SUITE_P(
    Texts, HttpProxyUnsafe,
    ::testing::Values(UnsafeCase{"HostCrLf", "127.0.0.1\r\nX-Injected: 1", "u", "p"},
                      UnsafeCase{"HostSpace", "127.0.0.1 HTTP/1.0", "u", "p"},
                      UnsafeCase{"HostEmpty", "", "u", "p"},
                      UnsafeCase{"UserLf", "127.0.0.1", "u\nX: 1", "p"},
                      UnsafeCase{"PasswordCr", "127.0.0.1", "u", "secret\rX"},
                      UnsafeCase{"PasswordNul", "127.0.0.1", "u", std::string("secret\0x", 8)}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// ---------------------------------------------------------------------------
// Two challenges, then a 200: whether each 407 keeps its connection. Basic
// asks for a fresh connection on its first answer, so a kept connection
// shows as two connections in all, a dropped one as three.
struct ReconnectCase {
  const char* Name;
  TqvHttpVersion Version;
  std::string Challenge;
  // True makes the peer hang up after each challenge, which the replies without Content-Length
  // need to end their body.
  bool ProxyCloses;
  int Connections;
  // The body lines expected for both challenges; the 200 has to report none.
  std::vector<std::string> Body;
};
void PrintTo(const ReconnectCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class HttpProxyReconnect : public ::testing::TestWithParam<ReconnectCase> {};

TEST_P(HttpProxyReconnect, ConnectionOfTheNextAttempt) {
  const auto& rc = GetParam();
  const std::string ok = rc.Version == hvHttp1_1 ? "HTTP/1.1 200 OK\r\n\r\n" : "HTTP/1.0 200 OK\r\n\r\n";
  // The third step answers with the protocol version of the request. Each case thus sends three
  // requests, and only the number of connections differs.
  ScriptedProxy peer({{rc.Challenge, rc.ProxyCloses}, {rc.Challenge, rc.ProxyCloses}, {ok}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  proxy.SetRequestVersion(rc.Version);
  proxy.SetUserName("u");
  proxy.SetPassword("p");
  std::vector<std::vector<std::string>> bodies;
  proxy.OnReceiveResponse = [&bodies](void*, const std::string&, int, TqvStringList&, TqvStringList& ABody) {
    std::vector<std::string> lines;
    for (int i = 0; i < ABody.Count(); ++i) lines.push_back(ABody[i]);
    bodies.push_back(lines);
  };
  ASSERT_NO_THROW(proxy.OpenTunnel("127.0.0.1", 21));
  EXPECT_EQ(proxy.StatusCode(), 200);
  EXPECT_TRUE(proxy.Active());
  proxy.Close();
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(peer.Connections(), rc.Connections);
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_NE(requests[i].find("Proxy-Authorization: Basic dTpw"), std::string::npos) << i;
  // The handler runs once per reply, for the challenges as well as for the final 200.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], rc.Body);
  EXPECT_EQ(bodies[1], rc.Body);
  EXPECT_TRUE(bodies[2].empty());
}

// Brings its own line end, so it can be placed between a status line and further fields.
const std::string kBasicChallenge = "Proxy-Authenticate: Basic realm=\"r\"\r\n";

// In these replies Proxy-Connection decides, in upper or lower case, while a plain Connection:
// close on a 1.1 reply does not drop the connection. A body without a length overrides even
// Proxy-Connection: Keep-Alive, because it ends only when the proxy closes: hence 3 connections in
// the last case.
INSTANTIATE_TEST_SUITE_P(
    Replies, HttpProxyReconnect,
    ::testing::Values(
        ReconnectCase{"ProxyConnectionClose11", hvHttp1_1,
                      "HTTP/1.1 407 No\r\n" + kBasicChallenge + "Proxy-Connection: close\r\nContent-Length: 4\r\n\r\ndeny",
                      false, 3, {"deny"}},
        ReconnectCase{"ProxyConnectionCloseUpper10", hvHttp1_0,
                      "HTTP/1.0 407 No\r\n" + kBasicChallenge + "Proxy-Connection: CLOSE\r\nContent-Length: 4\r\n\r\ndeny",
                      false, 3, {"deny"}},
        ReconnectCase{"Http11KeptDespiteConnectionClose", hvHttp1_1,
                      "HTTP/1.1 407 No\r\n" + kBasicChallenge + "Connection: close\r\nContent-Length: 4\r\n\r\ndeny",
                      false, 2, {"deny"}},
        ReconnectCase{"Http10KeepAlive", hvHttp1_0,
                      "HTTP/1.0 407 No\r\n" + kBasicChallenge + "Proxy-Connection: keep-alive\r\nContent-Length: 4\r\n\r\ndeny",
                      false, 2, {"deny"}},
        ReconnectCase{"Http10BodyUntilClose", hvHttp1_0,
                      "HTTP/1.0 407 No\r\n" + kBasicChallenge + "\r\nfirst line\r\nsecond line", true, 3,
                      {"first line", "second line"}},
        ReconnectCase{"Http11ReplyTo10BodyUntilClose", hvHttp1_0,
                      "HTTP/1.1 407 No\r\n" + kBasicChallenge + "Proxy-Connection: Keep-Alive\r\n\r\nuntil close", true, 3,
                      {"until close"}}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// How the status of a single reply is classified.
struct StatusCase {
  const char* Name;
  std::string Reply;
  int Status;
  // True when OpenTunnel has to succeed; the two texts below are then not looked at.
  bool Established;
  // The status line becomes the message of the exception, unchanged.
  std::string StatusLine;
  std::string ResponseText;
};
void PrintTo(const StatusCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class HttpProxyStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpProxyStatus, SuccessOrProxyError) {
  const auto& sc = GetParam();
  ScriptedProxy peer({{sc.Reply}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  // Credentials at hand: a 401 must still not be answered.
  proxy.SetUserName("u");
  proxy.SetPassword("p");
  if (sc.Established) {
    ASSERT_NO_THROW(proxy.OpenTunnel("127.0.0.1", 21));
    EXPECT_EQ(proxy.StatusCode(), sc.Status);
    EXPECT_TRUE(proxy.Active());
  } else {
    try {
      proxy.OpenTunnel("127.0.0.1", 21);
      ADD_FAILURE() << "tunnel on " << sc.Status;
    } catch (const EqvHttpProxyError& e) {
      EXPECT_EQ(e.ErrorCode(), sc.Status);
      EXPECT_EQ(e.Message(), sc.StatusLine);
      EXPECT_EQ(e.ResponseText(), sc.ResponseText);
    }
  }
  proxy.Close();
  // One request on one connection: none of these replies may lead to a retry, to a followed
  // redirect or to an answer with the credentials.
  EXPECT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Connections(), 1);
}

// 304 and 305 count as an open tunnel, just as 202 does, while 300, 302 and 307 raise. The bodies
// show the line end rule: "moved" gains a CRLF, but "r" with its own CRLF gets no second one. In
// the 401 case 3 + 2 + 4 characters make the length 9.
INSTANTIATE_TEST_SUITE_P(
    Replies, HttpProxyStatus,
    ::testing::Values(
        StatusCase{"NotModified304", "HTTP/1.0 304 Not Modified\r\n\r\n", 304, true, "", ""},
        StatusCase{"UseProxy305", "HTTP/1.0 305 Use Proxy\r\nContent-Length: 0\r\n\r\n", 305, true, "", ""},
        StatusCase{"Accepted202", "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", 202, true, "", ""},
        StatusCase{"Found302", "HTTP/1.0 302 Found\r\nLocation: http://x/\r\nContent-Length: 5\r\n\r\nmoved", 302,
                   false, "HTTP/1.0 302 Found", "moved\r\n"},
        StatusCase{"MultipleChoices300", "HTTP/1.1 300 Multiple Choices\r\nContent-Length: 0\r\n\r\n", 300, false,
                   "HTTP/1.1 300 Multiple Choices", ""},
        StatusCase{"Redirect307", "HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 3\r\n\r\nr\r\n", 307, false,
                   "HTTP/1.1 307 Temporary Redirect", "r\r\n"},
        StatusCase{"Unauthorized401",
                   "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n" + kBasicChallenge +
                       "Content-Length: 9\r\n\r\nwho\r\nare?",
                   401, false, "HTTP/1.0 401 Unauthorized", "who\r\nare?\r\n"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// A second tunnel from the same object: the open connection is reused only
// while the proxy server stays the same.
struct ServerChangeCase {
  const char* Name;
  bool ChangeServer;
};
void PrintTo(const ServerChangeCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class HttpProxyServerChange : public ::testing::TestWithParam<ServerChangeCase> {};

TEST_P(HttpProxyServerChange, KeptConnectionOnlyForTheSameServer) {
  const auto& cc = GetParam();
  const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
  ScriptedProxy first({{ok}, {ok}});
  // The same port on another loopback address.
  ScriptedProxy second({{ok}}, INADDR_LOOPBACK + 1, first.Port());
  if (!second.Bound()) GTEST_SKIP() << "127.0.0.2 not usable";
  TqvHttpProxy proxy;
  Prepare(proxy, first.Port());
  ASSERT_NO_THROW(proxy.OpenTunnel("127.0.0.1", 21));
  ASSERT_TRUE(proxy.Active());
  // The port stays the same, so the client has to notice the change from the server name alone.
  if (cc.ChangeServer) proxy.SetServer("127.0.0.2");
  // Another target port than before, so that the second request can be told from the first.
  ASSERT_NO_THROW(proxy.OpenTunnel("127.0.0.1", 22));
  EXPECT_TRUE(proxy.Active());
  // Both proxies share this port, so it does not show which one was used; the recorded requests
  // below do.
  EXPECT_EQ(proxy.GetConnection().RemotePort(), first.Port());
  proxy.Close();
  const auto firstRequests = first.Requests();
  const auto secondRequests = second.Requests();
  // In the SameServer case both requests arrived on this one connection. In the other case it
  // carried the first request only.
  EXPECT_EQ(first.Connections(), 1);
  if (cc.ChangeServer) {
    ASSERT_EQ(firstRequests.size(), 1u);
    ASSERT_EQ(secondRequests.size(), 1u);
    // The space at the end of the prefix makes sure that the port is 22 and not a longer number
    // starting with 22.
    EXPECT_EQ(secondRequests[0].rfind("CONNECT 127.0.0.1:22 ", 0), 0u) << secondRequests[0];
  } else {
    ASSERT_EQ(firstRequests.size(), 2u);
    EXPECT_TRUE(secondRequests.empty());
    EXPECT_EQ(firstRequests[1].rfind("CONNECT 127.0.0.1:22 ", 0), 0u) << firstRequests[1];
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, HttpProxyServerChange,
                         ::testing::Values(ServerChangeCase{"SameServer", false},
                                           ServerChangeCase{"OtherServer", true}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// gzip bytes of AText, made by zlib.
std::string GzipOf(const std::string& AText) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Room for the worst case plus some spare, so that a single deflate call with Z_FINISH can
  // complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(AText.size())) + 32, '\0');
  // The cast is needed because next_in is not const by default; deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AText.data()));
  z.avail_in = static_cast<uInt>(AText.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Anything but a finished stream gives an empty string, never a truncated one.
  return rc == Z_STREAM_END ? out : std::string();
}

// ABody cut into chunks of at most ASize bytes.
std::string Chunked(const std::string& ABody, std::size_t ASize) {
  std::string out;
  // ASize must be above 0, or the loop would not advance. The 338 characters of kDeniedText cut at
  // 50 give six chunks headed 32 and a last one headed 26, since sizes are written in hex. The 0
  // chunk and an empty line close the body, and an empty text gives just those.
  for (std::size_t i = 0; i < ABody.size(); i += ASize) {
    const std::string part = ABody.substr(i, ASize);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Three lines, the last without a line end, so the expected response text has one CRLF more than
// this.
const std::string kDeniedText = "access denied\r\nby the scripted proxy\r\n" + std::string(300, 'z');

// A 407 the proxy cannot be answered (no credentials), its body encoded.
struct EncodedBodyCase {
  const char* Name;
  // Each field has to end with its own CRLF, because the test adds only the empty line that closes
  // the header.
  std::string Fields;
  std::string Body;
};
void PrintTo(const EncodedBodyCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class HttpProxyEncodedBody : public ::testing::TestWithParam<EncodedBodyCase> {};

TEST_P(HttpProxyEncodedBody, DecodedInResponseText) {
  const auto& ec = GetParam();
  // GzipOf returns an empty string on failure. Without this check GzipWithLength would then run
  // with no body at all.
  ASSERT_FALSE(ec.Body.empty());
  ScriptedProxy peer({{"HTTP/1.1 407 Denied\r\n" + kBasicChallenge + ec.Fields + "\r\n" + ec.Body}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  proxy.SetRequestVersion(hvHttp1_1);
  TqvStringList body;
  proxy.OnReceiveResponse = [&body](void*, const std::string&, int, TqvStringList&, TqvStringList& ABody) {
    // Copied because the checks run after the exchange is over.
    body.Assign(ABody);
  };
  const std::string expected = "access denied\r\nby the scripted proxy\r\n" + std::string(300, 'z') + "\r\n";
  try {
    proxy.OpenTunnel("127.0.0.1", 21);
    ADD_FAILURE() << "tunnel without credentials";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), 407);
    EXPECT_EQ(e.Message(), "HTTP/1.1 407 Denied");
    EXPECT_EQ(e.ResponseText(), expected);
  }
  // The handler gets the decoded lines as well, not just the exception. The third, the long run of
  // z, is covered by the ResponseText comparison.
  ASSERT_EQ(body.Count(), 3);
  EXPECT_EQ(body[0], "access denied");
  EXPECT_EQ(body[1], "by the scripted proxy");
  proxy.Close();
}

// Chunks of 7 bytes cut through the 10-byte gzip header, so decoding has to carry its state from
// one chunk to the next. The one-chunk case also checks that "Chunked" matches in any case and
// that x-gzip means the same as gzip.
INSTANTIATE_TEST_SUITE_P(
    Replies, HttpProxyEncodedBody,
    ::testing::Values(EncodedBodyCase{"ChunkedGzip", "Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n",
                                      Chunked(GzipOf(kDeniedText), 7)},
                      EncodedBodyCase{"ChunkedGzipOneChunk",
                                      "Transfer-Encoding: Chunked\r\nContent-Encoding: x-gzip\r\n",
                                      Chunked(GzipOf(kDeniedText), 4096)},
                      EncodedBodyCase{"ChunkedPlain", "Transfer-Encoding: chunked\r\n", Chunked(kDeniedText, 50)},
                      EncodedBodyCase{"GzipWithLength",
                                      "Content-Encoding: gzip\r\nContent-Length: " +
                                          std::to_string(GzipOf(kDeniedText).size()) + "\r\n",
                                      GzipOf(kDeniedText)}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// A refusal's page is kept up to a limit, also when it only grows that
// large once inflated; past it the exchange ends and the connection goes.
TEST(HttpProxyScripted, ReplyBodyPastTheLimitEndsTheExchange) {
  // One byte over the limit, the smallest body that has to be refused: 1048577 bytes.
  const std::string big(TqvHttpProxy::MaxBodySize + 1, 'x');
  // 8388608 equal characters compress to far less than the limit, so the announced length is
  // harmless and only counting the inflated bytes can stop this one.
  const std::string bomb = GzipOf(std::string(8 * TqvHttpProxy::MaxBodySize, 'y'));
  struct Case {
    const char* Name;
    std::string Reply;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 407 Denied\r\n" + kBasicChallenge + "Content-Length: " + std::to_string(big.size()) +
                     "\r\n\r\n" + big},
      {"untilClose", "HTTP/1.0 407 Denied\r\n" + kBasicChallenge + "\r\n" + big},
      {"inflated", "HTTP/1.1 407 Denied\r\n" + kBasicChallenge + "Content-Encoding: gzip\r\nContent-Length: " +
                       std::to_string(bomb.size()) + "\r\n\r\n" + bomb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The peer closes after sending, which the untilClose case needs as the end of its body.
    ScriptedProxy peer({{c.Reply, true}});
    TqvHttpProxy proxy;
    Prepare(proxy, peer.Port());
    proxy.SetRequestVersion(hvHttp1_1);
    try {
      proxy.OpenTunnel("127.0.0.1", 21);
      ADD_FAILURE() << "tunnel";
    } catch (const EqvHttpProxyError& e) {
      // The limit takes precedence over the status: the error carries its own code and not the 407
      // of the reply.
      EXPECT_EQ(e.ErrorCode(), qvHttpProxyBodyTooLongCode) << e.Message();
      EXPECT_EQ(e.Message(), "The proxy's reply body exceeds the limit of 1048576 bytes");
    }
    // The rest of the body may still be on its way, so the connection cannot serve another
    // request.
    EXPECT_FALSE(proxy.Active());
  }
}

// A plain TCP client whose Proxy is the HTTP proxy: its connection runs
// through the tunnel from the first byte of the target on.
TEST(HttpProxyScripted, TcpClientOpensThroughTheTunnel) {
  // The second step plays the target: after the tunnel is open, the same connection carries
  // whatever the client writes, and the script answers it like another request.
  ScriptedProxy peer({{"HTTP/1.0 200 Connection established\r\n\r\n220 target greeting\r\n"}, {"221 bye\r\n"}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  // Declared after the proxy and therefore destroyed before it, since the client is given a
  // pointer to it.
  TqvTcpClient client;
  client.SetServer("192.0.2.10");
  client.SetPort(2121);
  client.SetTimeOut(kTimeOut);
  client.SetProxy(&proxy);
  ASSERT_NO_THROW(client.Open());
  ASSERT_TRUE(client.Active());
  EXPECT_EQ(proxy.StatusCode(), 200);
  TqvTcpClientConnection& c = client.GetConnection();
  // As the far end stays open, reads have to return with the data at hand. The loops collect until
  // a full line is there.
  c.SetReadUntilClose(false);
  TqvMemoryStream greeting;
  while (greeting.DataString().find("\r\n") == std::string::npos && c.Active()) c.ReadData(&greeting);
  EXPECT_EQ(greeting.DataString(), "220 target greeting\r\n");
  // And the other way: bytes the client writes reach the far end.
  c.WriteString("QUIT\r\n\r\n", "us-ascii");
  TqvMemoryStream bye;
  while (bye.DataString().find("\r\n") == std::string::npos && c.Active()) c.ReadData(&bye);
  EXPECT_EQ(bye.DataString(), "221 bye\r\n");
  client.Close();
  const auto requests = peer.Requests();
  // The CONNECT and the client's own text. QUIT is sent with an extra empty line because the
  // scripted peer takes that as the end of a request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("CONNECT 192.0.2.10:2121 HTTP/1.0\r\n", 0), 0u) << requests[0];
  EXPECT_EQ(requests[1], "QUIT\r\n\r\n");
  // The client has no connection to the target itself; its traffic ran over the one to the proxy.
  EXPECT_EQ(peer.Connections(), 1);
  // Separates the two objects before either is destroyed.
  client.SetProxy(nullptr);
}

}  // namespace
