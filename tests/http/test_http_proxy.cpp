// The HTTP CONNECT proxy: FTP through real squid and tinyproxy on loopback,
// and the reply handling against a scripted proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ftp/qvFtp.h"
#include "http/qvHttpProxy.h"
#include "tests/peers/qvTestPeers.h"

using namespace qv;
using qvtest::TestPeer;

namespace {

constexpr int kTimeOut = 10000;

std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every reply the FTP client's tunnels got: target port -> status lines.
struct TunnelLog {
  std::map<int, std::vector<std::string>> Replies;
  int Requests = 0;
};

void Configure(TqvFtp& AFtp, const TestPeer& AFtpPeer, const TestPeer& AProxy, const std::string& APassword) {
  AFtp.SetServer("127.0.0.1");
  AFtp.SetPort(AFtpPeer.Port());
  AFtp.SetUserName(AFtpPeer.Value("USER"));
  AFtp.SetPassword(AFtpPeer.Value("PASS"));
  AFtp.SetPassiveMode(true);
  AFtp.SetTimeOut(kTimeOut);
  AFtp.ProxySettings().SetProxyType(ptHttpConnect);
  AFtp.ProxySettings().SetServer("127.0.0.1");
  AFtp.ProxySettings().SetPort(AProxy.Port());
  AFtp.ProxySettings().SetUserName(AProxy.Value("USER"));
  AFtp.ProxySettings().SetPassword(APassword);
}

// The internal proxy exists from the first connect on; the log is hooked
// in by a first Open.
void Hook(TqvFtp& AFtp, TunnelLog& ALog) {
  auto* proxy = dynamic_cast<TqvHttpProxy*>(AFtp.GetProxy());
  ASSERT_NE(proxy, nullptr);
  proxy->OnSendRequest = [&ALog](void*, const std::string&, int, TqvStringList&) { ++ALog.Requests; };
  proxy->OnReceiveResponse = [&ALog](void*, const std::string&, int APort, TqvStringList& AHeader, TqvStringList&) {
    ALog.Replies[APort].push_back(AHeader.Count() > 0 ? AHeader[0] : "");
  };
}

bool EndsWith200(const std::vector<std::string>& AReplies) {
  return !AReplies.empty() && AReplies.back().find(" 200") != std::string::npos;
}

struct PeerCase {
  const char* Name;
  const char* Proxy;
  std::map<std::string, std::string> Env;
  int WrongPasswordStatus;
};
void PrintTo(const PeerCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }


class HttpProxyPeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(HttpProxyPeers, LoginListAndDownloadThroughTunnels) {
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
  EXPECT_TRUE(EndsWith200(log.Replies[ftpPeer.Port()]));

  TqvStringList names;
  ASSERT_NO_THROW(ftp.GetListing(names, "", false));
  EXPECT_GE(names.IndexOf("big.bin"), 0);

  TqvMemoryStream data;
  ASSERT_NO_THROW(ftp.Download("big.bin", data));
  const std::string served = ReadFile(ftpPeer.Value("SERVED") + "/big.bin");
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(data.Size(), static_cast<std::int64_t>(served.size()));
  EXPECT_TRUE(data.DataString() == served);

  // Control plus one tunnel per passive data connection, each answered 200.
  const int pasvMin = std::stoi(ftpPeer.Value("PASV_MIN"));
  const int pasvMax = std::stoi(ftpPeer.Value("PASV_MAX"));
  int dataTunnels = 0;
  for (const auto& [port, replies] : log.Replies) {
    if (port == ftpPeer.Port()) continue;
    EXPECT_TRUE(port >= pasvMin && port <= pasvMax) << port;
    EXPECT_TRUE(EndsWith200(replies)) << port;
    ++dataTunnels;
  }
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
  try {
    ftp.Open();
    FAIL() << "connected with a wrong proxy password";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), pc.WrongPasswordStatus);
    EXPECT_NE(e.Message().find(std::to_string(pc.WrongPasswordStatus)), std::string::npos) << e.Message();
    EXPECT_EQ(e.Message().find("wrong-pw"), std::string::npos);
  }
  EXPECT_FALSE(ftp.Active());
}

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
  const char* PortsVariable;
};
void PrintTo(const ForbidCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }


class HttpProxyForbidden : public ::testing::TestWithParam<ForbidCase> {};

TEST_P(HttpProxyForbidden, RefusedConnectRaisesItsStatus) {
  const ForbidCase& fc = GetParam();
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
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

TEST(HttpProxyFtp, ActiveModeFailsBeforeAnyCommandAndNoneConnectsDirectly) {
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer proxyPeer("squid", {{"AUTH", "basic"}});
  QV_REQUIRE_PEER(proxyPeer);
  TqvFtp ftp;
  Configure(ftp, ftpPeer, proxyPeer, proxyPeer.Value("PASS"));
  ftp.SetPassiveMode(false);
  ASSERT_NO_THROW(ftp.Open());
  std::vector<std::string> sent;
  ftp.OnSendCommand = [&sent](void*, const std::string& AText) { sent.push_back(AText); };
  TqvStringList names;
  try {
    ftp.GetListing(names, "", false);
    FAIL() << "active transfer through an HTTP proxy";
  } catch (const EqvFtpError& e) {
    EXPECT_EQ(e.ErrorCode(), qvPassiveModeRequiredCode);
  }
  EXPECT_TRUE(sent.empty()) << sent.front();
  ftp.Close();

  // Then ptNone: the second login goes straight to the server.
  TunnelLog log;
  Hook(ftp, log);
  ftp.ProxySettings().SetProxyType(ptNone);
  EXPECT_EQ(ftp.GetProxy(), nullptr);
  ftp.SetPassiveMode(true);
  ASSERT_NO_THROW(ftp.Open());
  ASSERT_NO_THROW(ftp.GetListing(names, "", false));
  EXPECT_EQ(log.Requests, 0);
  EXPECT_EQ(ftp.GetConnection().RemotePort(), ftpPeer.Port());
  ftp.Close();
}

// ---------------------------------------------------------------------------
// A scripted proxy: one thread, POSIX sockets on loopback. Each accepted
// connection reads requests up to their empty line and answers them from
// the script in turn; a step may close the connection after its answer.

struct Step {
  std::string Reply;
  bool CloseAfter = false;
};

class ScriptedProxy {
public:
  explicit ScriptedProxy(std::vector<Step> ASteps) : FSteps(std::move(ASteps)) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 8);
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~ScriptedProxy() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }
  // The requests received, after the thread has finished its script.
  std::vector<std::string> Requests() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    return FRequests;
  }
  int Connections() const { return FConnections; }

private:
  // Waits for AFd to be readable; false once stopped or after 10 s.
  bool WaitReadable(int AFd) {
    for (int i = 0; i < 1000 && !FStop; ++i) {
      pollfd p{AFd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }
  void Run() {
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
          if (n <= 0) {
            open = false;
            break;
          }
          in.append(b, static_cast<std::size_t>(n));
        }
        if (!open) break;
        const std::size_t end = in.find("\r\n\r\n") + 4;
        FRequests.push_back(in.substr(0, end));
        in.erase(0, end);
        const Step& s = FSteps[next++];
        ::send(fd, s.Reply.data(), s.Reply.size(), MSG_NOSIGNAL);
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
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::vector<std::string> FRequests;
  std::atomic<int> FConnections{0};
};

const std::string k407 =
    "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
    "Proxy-Connection: Keep-Alive\r\nContent-Length: 4\r\n\r\ndeny";

void Prepare(TqvHttpProxy& AProxy, int APort) {
  AProxy.SetServer("127.0.0.1");
  AProxy.SetPort(APort);
  AProxy.SetTimeOut(kTimeOut);
}

TEST(HttpProxyScripted, DefaultRequestIsTheSixLines) {
  ScriptedProxy peer({{"HTTP/1.0 200 Connection established\r\n\r\n"}});
  TqvHttpProxy proxy;
  EXPECT_EQ(proxy.Port(), 8080);
  Prepare(proxy, peer.Port());
  ASSERT_NO_THROW(proxy.OpenTunnel("192.0.2.10", 21));
  EXPECT_EQ(proxy.StatusCode(), 200);
  proxy.Close();
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            "CONNECT 192.0.2.10:21 HTTP/1.0\r\nHost: 192.0.2.10:21\r\n"
            "User-Agent: Mozilla/4.0 (compatible; Vendrelix)\r\nProxy-Connection: Keep-Alive\r\n"
            "Connection: Keep-Alive\r\n\r\n");
}

TEST(HttpProxyScripted, SixthChallengeRaises407) {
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
    EXPECT_EQ(e.ResponseText(), "deny\r\n");
  }
  proxy.Close();
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].find("Proxy-Authorization"), std::string::npos);
  // Basic asks for a fresh connection on its first answer only; the
  // later attempts stay on it.
  EXPECT_EQ(peer.Connections(), 2);
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_NE(requests[i].find("Proxy-Authorization: Basic dTpzZWNyZXQtcHc="), std::string::npos) << i;
}

TEST(HttpProxyScripted, ChallengeThenCloseReconnects) {
  ScriptedProxy peer({{"HTTP/1.0 407 No\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\nbody until close", true},
                      {"HTTP/1.0 200 OK\r\n\r\n"}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  proxy.SetUserName("u");
  proxy.SetPassword("p");
  ASSERT_NO_THROW(proxy.OpenTunnel("127.0.0.1", 21));
  EXPECT_TRUE(proxy.Active());
  proxy.Close();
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
  ScriptedProxy peer({{tc.Reply + "220 ftp greeting\r\n"}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  TqvStringList header;
  proxy.OnReceiveResponse = [&header](void*, const std::string&, int, TqvStringList& AHeader, TqvStringList&) {
    header.Assign(AHeader);
  };
  ASSERT_NO_THROW(proxy.OpenTunnel("127.0.0.1", 21));
  EXPECT_EQ(proxy.StatusCode(), tc.Status);
  ASSERT_GT(header.Count(), 0);
  EXPECT_EQ(header[0].rfind("HTTP/1.", 0), 0u) << header[0];
  EXPECT_NE(header[0].find(std::to_string(tc.Status)), std::string::npos);
  TqvTcpClientConnection& c = proxy.GetConnection();
  c.SetReadUntilClose(false);
  TqvMemoryStream rest;
  while (rest.DataString().find("\r\n") == std::string::npos && c.Active()) c.ReadData(&rest);
  EXPECT_EQ(rest.DataString(), "220 ftp greeting\r\n");
  proxy.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HttpProxyReplies,
    ::testing::Values(TargetBytesCase{"Plain", "HTTP/1.0 200 Connection established\r\n\r\n", 200},
                      TargetBytesCase{"InterimFirst", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200},
                      TargetBytesCase{"BareLineFeeds", "HTTP/1.0 200 OK\nVia: x\n\n", 200}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

struct IncompleteCase {
  const char* Name;
  std::string Reply;
};
void PrintTo(const IncompleteCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }


class HttpProxyIncomplete : public ::testing::TestWithParam<IncompleteCase> {};

TEST_P(HttpProxyIncomplete, NeverAnEstablishedTunnel) {
  ScriptedProxy peer({{GetParam().Reply, true}});
  TqvHttpProxy proxy;
  Prepare(proxy, peer.Port());
  try {
    proxy.OpenTunnel("127.0.0.1", 21);
    FAIL() << "tunnel on an incomplete reply";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), 0);
    EXPECT_EQ(e.Message(), SqvHttpProxyIncompleteReply);
  }
  EXPECT_FALSE(proxy.Active());
}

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
  proxy.SetAuthorizationType(atBasic);
  proxy.SetUserName(uc.User);
  proxy.SetPassword(uc.Password);
  try {
    proxy.OpenTunnel(uc.Host, 21);
    FAIL() << "unsafe request sent";
  } catch (const EqvHttpProxyError& e) {
    EXPECT_EQ(e.ErrorCode(), qvHttpProxyUnsafeTextCode);
    EXPECT_EQ(e.Message().find("secret"), std::string::npos);
  }
  EXPECT_FALSE(proxy.Active());
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_EQ(peer.Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HttpProxyUnsafe,
    ::testing::Values(UnsafeCase{"HostCrLf", "127.0.0.1\r\nX-Injected: 1", "u", "p"},
                      UnsafeCase{"HostSpace", "127.0.0.1 HTTP/1.0", "u", "p"},
                      UnsafeCase{"HostEmpty", "", "u", "p"},
                      UnsafeCase{"UserLf", "127.0.0.1", "u\nX: 1", "p"},
                      UnsafeCase{"PasswordCr", "127.0.0.1", "u", "secret\rX"},
                      UnsafeCase{"PasswordNul", "127.0.0.1", "u", std::string("secret\0x", 8)}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
