// Smoke test of the real-peer fixture: every FTP server greets and lets the
// test user in, every SOCKS server tunnels to an FTP server, both FTP proxies
// log in through "USER user@host:port". Plain POSIX sockets only: the client
// library's own tests against these peers live with the client code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/peers/qvTestPeers.h"

namespace {

using qvtest::TestPeer;

constexpr int IoTimeOutMs = 15000;

// A blocking TCP connection to 127.0.0.1 with bounded reads.
class Connection {
public:
  explicit Connection(int APort) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(APort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FFd >= 0 && ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      FError = std::strerror(errno);
      ::close(FFd);
      FFd = -1;
    }
  }
  ~Connection() {
    if (FFd >= 0) ::close(FFd);
  }
  bool Ok() const { return FFd >= 0; }
  const std::string& Error() const { return FError; }

  bool Send(const std::string& AData) {
    size_t done = 0;
    while (done < AData.size()) {
      ssize_t n = ::send(FFd, AData.data() + done, AData.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const std::vector<uint8_t>& AData) {
    return Send(std::string(AData.begin(), AData.end()));
  }

  // Exactly ACount bytes, or fewer on close / time-out.
  std::string Read(size_t ACount) {
    std::string out;
    while (out.size() < ACount) {
      int c = ReadByte();
      if (c < 0) break;
      out.push_back(static_cast<char>(c));
    }
    return out;
  }

  // One FTP reply (all lines of a multi-line one): "220 text" or
  // "220-first\r\n...220 last"; empty on close / time-out.
  std::string ReadReply() {
    std::string first = ReadLine();
    if (first.size() < 4 || first[3] != '-') return first;
    std::string all = first;
    for (;;) {
      std::string line = ReadLine();
      if (line.empty()) return all;
      all += line;
      if (line.size() >= 4 && line.compare(0, 3, first, 0, 3) == 0 && line[3] == ' ') return all;
    }
  }

  // Sends ACommand + CRLF and returns the reply's code (0 when none came).
  int Command(const std::string& ACommand, std::string* AReply = nullptr) {
    if (!Send(ACommand + "\r\n")) return 0;
    std::string reply = ReadReply();
    if (AReply) *AReply = reply;
    return Code(reply);
  }

  static int Code(const std::string& AReply) {
    if (AReply.size() < 3) return 0;
    return std::atoi(AReply.substr(0, 3).c_str());
  }

private:
  int ReadByte() {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, IoTimeOutMs) <= 0) return -1;
    unsigned char c;
    if (::recv(FFd, &c, 1, 0) != 1) return -1;
    return c;
  }
  std::string ReadLine() {
    std::string line;
    for (;;) {
      int c = ReadByte();
      if (c < 0) return line;
      line.push_back(static_cast<char>(c));
      if (c == '\n') return line;
    }
  }

  int FFd = -1;
  std::string FError;
};

// Logs in as the peer's user; returns "" or what went wrong.
std::string Login(Connection& AConn, const std::string& AUser, const std::string& APass) {
  std::string reply;
  int code = AConn.Command("USER " + AUser, &reply);
  if (code == 230) return "";
  if (code != 331) return "USER: " + reply;
  code = AConn.Command("PASS " + APass, &reply);
  if (code != 230) return "PASS: " + reply;
  return "";
}

// --- FTP servers ----------------------------------------------------------------

struct FtpCase {
  const char* Name;
  const char* Peer;
  std::map<std::string, std::string> Env;
};

void PrintTo(const FtpCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class PeerFtpServer : public testing::TestWithParam<FtpCase> {};

TEST_P(PeerFtpServer, GreetsAndLogsTheTestUserIn) {
  TestPeer peer(GetParam().Peer, GetParam().Env);
  QV_REQUIRE_PEER(peer);
  EXPECT_EQ(peer.Value("USER"), "ftptest");
  EXPECT_EQ(peer.Value("PASS"), "ftptest-pw1");
  EXPECT_LE(std::stoi(peer.Value("PASV_MIN")), std::stoi(peer.Value("PASV_MAX")));
  struct stat st {};
  ASSERT_EQ(::stat((peer.Value("SERVED") + "/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10 * 1024 * 1024);

  Connection c(peer.Port());
  ASSERT_TRUE(c.Ok()) << c.Error();
  std::string greeting = c.ReadReply();
  EXPECT_EQ(Connection::Code(greeting), 220) << greeting;
  EXPECT_EQ(Login(c, peer.Value("USER"), peer.Value("PASS")), "");
  std::string reply;
  EXPECT_EQ(c.Command("PWD", &reply), 257) << reply;
  EXPECT_EQ(c.Command("QUIT", &reply), 221) << reply;
}

TEST_P(PeerFtpServer, RefusesAWrongPassword) {
  TestPeer peer(GetParam().Peer, GetParam().Env);
  QV_REQUIRE_PEER(peer);
  Connection c(peer.Port());
  ASSERT_TRUE(c.Ok()) << c.Error();
  EXPECT_EQ(Connection::Code(c.ReadReply()), 220);
  std::string reply;
  EXPECT_EQ(c.Command("USER " + peer.Value("USER"), &reply), 331) << reply;
  EXPECT_EQ(c.Command("PASS wrong-password", &reply), 530) << reply;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerFtpServer,
    testing::Values(FtpCase{"vsftpd", "vsftpd", {}},
                    FtpCase{"vsftpd_async_abor", "vsftpd", {{"ASYNC_ABOR", "YES"}}},
                    FtpCase{"proftpd", "proftpd", {}},
                    FtpCase{"pure_ftpd", "pure-ftpd", {}},
                    FtpCase{"pyftpdlib", "pyftpdlib", {}}),
    [](const testing::TestParamInfo<FtpCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST(TestPeerFixture, ServesADirectoryGivenByTheTest) {
  char dir[] = "/tmp/qv-served-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::chmod(dir, 0755);
  {
    TestPeer peer("pyftpdlib", {}, {"0", dir});
    QV_REQUIRE_PEER(peer);
    EXPECT_EQ(peer.Value("SERVED"), dir);
    Connection c(peer.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    EXPECT_EQ(Connection::Code(c.ReadReply()), 220);
    EXPECT_EQ(Login(c, peer.Value("USER"), peer.Value("PASS")), "");
    std::string reply;
    EXPECT_EQ(c.Command("SIZE big.bin", &reply), 550) << reply;  // nothing made in it
  }
  ::rmdir(dir);
}

TEST(TestPeerFixture, StopsThePeer) {
  TestPeer peer("microsocks");
  QV_REQUIRE_PEER(peer);
  const int port = peer.Port();
  const std::string state = peer.Value("STATE");
  {
    Connection c(port);
    EXPECT_TRUE(c.Ok()) << c.Error();
  }
  peer.Stop();
  EXPECT_FALSE(peer.Started());
  struct stat st {};
  EXPECT_NE(::stat(state.c_str(), &st), 0) << state << " still exists";
  Connection c(port);
  EXPECT_FALSE(c.Ok()) << "port " << port << " still accepts connections";
}

TEST(TestPeerFixture, ReportsAnUnknownPeer) {
  TestPeer peer("no-such-peer");
  EXPECT_FALSE(peer.Started());
  EXPECT_FALSE(peer.NotInstalled());
  EXPECT_NE(peer.Error().find("no such peer"), std::string::npos) << peer.Error();
}

TEST(TestPeerFixture, ReportsAFailedStart) {
  TestPeer peer("microsocks", {{"AUTH", "bogus"}});
  EXPECT_FALSE(peer.Started());
  EXPECT_FALSE(peer.NotInstalled());
  EXPECT_NE(peer.Error().find("AUTH must be"), std::string::npos) << peer.Error();
}

// --- SOCKS servers ----------------------------------------------------------------

std::vector<uint8_t> PortBytes(int APort) {
  return {static_cast<uint8_t>(APort >> 8), static_cast<uint8_t>(APort & 0xff)};
}

// SOCKS 5 CONNECT to 127.0.0.1:APort (or AHost:APort by name), RFC 1929
// user/password when AUser is set. Returns "" or what went wrong.
std::string Socks5Connect(Connection& AConn, int APort, const std::string& AUser = "",
                          const std::string& APass = "", const std::string& AHost = "") {
  std::vector<uint8_t> hello = {5, 1, static_cast<uint8_t>(AUser.empty() ? 0 : 2)};
  if (!AConn.Send(hello)) return "send failed";
  std::string choice = AConn.Read(2);
  if (choice.size() != 2 || choice[0] != 5) return "bad method reply";
  if (choice[1] == 2) {
    std::string auth = std::string(1, '\1') + char(AUser.size()) + AUser + char(APass.size()) + APass;
    if (!AConn.Send(auth)) return "send failed";
    std::string status = AConn.Read(2);
    if (status.size() != 2 || status[1] != 0) return "authentication refused";
  } else if (choice[1] != 0) {
    return "no acceptable method";
  }
  std::vector<uint8_t> req = {5, 1, 0};
  if (AHost.empty()) {
    req.insert(req.end(), {1, 127, 0, 0, 1});
  } else {
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(AHost.size()));
    req.insert(req.end(), AHost.begin(), AHost.end());
  }
  auto p = PortBytes(APort);
  req.insert(req.end(), p.begin(), p.end());
  if (!AConn.Send(req)) return "send failed";
  std::string head = AConn.Read(4);
  if (head.size() != 4 || head[0] != 5) return "bad CONNECT reply";
  if (head[1] != 0) return "CONNECT refused, reply " + std::to_string(static_cast<uint8_t>(head[1]));
  size_t rest = head[3] == 1 ? 4 + 2 : head[3] == 4 ? 16 + 2 : 0;
  if (head[3] == 3) {
    std::string len = AConn.Read(1);
    if (len.size() != 1) return "short CONNECT reply";
    rest = static_cast<uint8_t>(len[0]) + 2;
  }
  if (AConn.Read(rest).size() != rest) return "short CONNECT reply";
  return "";
}

// SOCKS 4 CONNECT to 127.0.0.1:APort, or SOCKS 4a to AHost:APort.
std::string Socks4Connect(Connection& AConn, int APort, const std::string& AHost = "") {
  std::vector<uint8_t> req = {4, 1};
  auto p = PortBytes(APort);
  req.insert(req.end(), p.begin(), p.end());
  if (AHost.empty())
    req.insert(req.end(), {127, 0, 0, 1});
  else
    req.insert(req.end(), {0, 0, 0, 1});
  req.insert(req.end(), {'q', 'v', 0});
  if (!AHost.empty()) {
    req.insert(req.end(), AHost.begin(), AHost.end());
    req.push_back(0);
  }
  if (!AConn.Send(req)) return "send failed";
  std::string reply = AConn.Read(8);
  if (reply.size() != 8) return "no reply";
  if (static_cast<uint8_t>(reply[1]) != 90) return "refused, reply " + std::to_string(static_cast<uint8_t>(reply[1]));
  return "";
}

// The FTP server behind every tunnel.
class PeerSocks : public testing::Test {
protected:
  void ExpectGreetingThrough(Connection& AConn) {
    std::string greeting = AConn.ReadReply();
    EXPECT_EQ(Connection::Code(greeting), 220) << greeting;
  }
};

TEST_F(PeerSocks, DanteWithoutAuthentication) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer socks("dante");
  QV_REQUIRE_PEER(socks);
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port()), "");
    ExpectGreetingThrough(c);
  }
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks4Connect(c, ftp.Port()), "");
    ExpectGreetingThrough(c);
  }
}

TEST_F(PeerSocks, DanteWithUsername) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer socks("dante", {{"AUTH", "username"}});
  QV_REQUIRE_PEER(socks);
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port(), socks.Value("USER"), socks.Value("PASS")), "");
    ExpectGreetingThrough(c);
  }
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    EXPECT_EQ(Socks5Connect(c, ftp.Port(), socks.Value("USER"), "wrong"), "authentication refused");
  }
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    EXPECT_EQ(Socks4Connect(c, ftp.Port()), "refused, reply 91");
  }
}

TEST_F(PeerSocks, SshDynamicForwarding) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer socks("ssh-socks");
  QV_REQUIRE_PEER(socks);
  EXPECT_FALSE(socks.Value("SSHD_PID").empty());
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port()), "");
    ExpectGreetingThrough(c);
  }
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port(), "", "", "localhost"), "");
    ExpectGreetingThrough(c);
  }
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks4Connect(c, ftp.Port()), "");
    ExpectGreetingThrough(c);
  }
  {
    Connection c(socks.Port());  // SOCKS 4a: only ssh -D has it
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks4Connect(c, ftp.Port(), "localhost"), "");
    ExpectGreetingThrough(c);
  }
}

TEST_F(PeerSocks, MicrosocksWithoutAndWithUsername) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer open("microsocks");
  QV_REQUIRE_PEER(open);
  {
    Connection c(open.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port()), "");
    ExpectGreetingThrough(c);
  }
  TestPeer authed("microsocks", {{"AUTH", "username"}});
  QV_REQUIRE_PEER(authed);
  {
    Connection c(authed.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port(), authed.Value("USER"), authed.Value("PASS")), "");
    ExpectGreetingThrough(c);
  }
}

// --- FTP proxies ------------------------------------------------------------------

void LoginThroughProxy(const TestPeer& AFtp, const TestPeer& AProxy) {
  Connection c(AProxy.Port());
  ASSERT_TRUE(c.Ok()) << c.Error();
  std::string greeting = c.ReadReply();
  EXPECT_EQ(Connection::Code(greeting), 220) << greeting;
  EXPECT_EQ(Login(c, AFtp.Value("USER") + "@127.0.0.1:" + AFtp.Value("PORT"), AFtp.Value("PASS")), "");
  std::string reply;
  EXPECT_EQ(c.Command("PWD", &reply), 257) << reply;
  EXPECT_EQ(c.Command("QUIT", &reply), 221) << reply;
}

TEST(PeerFtpProxy, FtpProxyUserAtHost) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer proxy("ftp-proxy", {}, {"0", ftp.Value("PORT")});
  QV_REQUIRE_PEER(proxy);
  LoginThroughProxy(ftp, proxy);
}

TEST(PeerFtpProxy, ProftpdModProxyUserAtHost) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer proxy("proftpd-proxy", {{"METHOD", "user@host"}});
  QV_REQUIRE_PEER(proxy);
  LoginThroughProxy(ftp, proxy);
}

}  // namespace
