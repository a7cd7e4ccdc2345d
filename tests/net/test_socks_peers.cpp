// The SOCKS streams against real firewalls: dante (SOCKS 4 and 5, with and
// without RFC 1929 user/password), OpenSSH's "ssh -D" (the one SOCKS 4a
// server in Debian, also 4 and 5 by name) and microsocks (SOCKS 5 with a
// password), each tunnelling a TqvTcpClientConnection to a running vsftpd
// whose "220" greeting is read through the tunnel.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/qvConnection.h"
#include "net/qvSocks.h"
#include "tests/peers/qvTestPeers.h"

using namespace qv;
using qvtest::TestPeer;

namespace {

struct Outcome {
  std::string Greeting;  // the first reply line through the tunnel
  bool Raised = false;
  bool Socks = false;
  std::string Message;
  int Code = 0;
};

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

std::string ReadLine(TqvTcpClientConnection& AConnection) {
  TqvMemoryStream got;
  for (int i = 0; i < 50 && AConnection.Active(); ++i) {
    AConnection.ReadData(&got);
    if (got.DataString().find("\r\n") != std::string::npos) break;
  }
  return got.DataString();
}

// Opens a connection to the firewall with AStream installed and reads the
// target's greeting; with AUser set, also logs in to the FTP server through
// the tunnel (USER, PASS: both ways through the firewall).
Outcome Through(const TestPeer& AFirewall, std::unique_ptr<TqvSocksNetworkStream> AStream,
                const std::string& AFtpUser = "", const std::string& AFtpPassword = "") {
  Outcome o;
  TqvTcpClientConnection c;
  c.SetTimeOut(15000);
  c.SetNetworkStream(std::move(AStream));
  try {
    c.Open("127.0.0.1", AFirewall.Port());
    o.Greeting = ReadLine(c);
    if (!AFtpUser.empty()) {
      c.WriteString("USER " + AFtpUser + "\r\n", "");
      const std::string user = ReadLine(c);
      EXPECT_EQ(user.substr(0, 3), "331") << user;
      c.WriteString("PASS " + AFtpPassword + "\r\n", "");
      const std::string pass = ReadLine(c);
      EXPECT_EQ(pass.substr(0, 3), "230") << pass;
      c.WriteString("QUIT\r\n", "");
      const std::string quit = ReadLine(c);
      EXPECT_EQ(quit.substr(0, 3), "221") << quit;
    }
    if (c.Active()) c.Close(true);
  } catch (const EqvSocksFirewallError& e) {
    o.Raised = o.Socks = true;
    o.Message = e.Message();
    o.Code = e.ErrorCode();
  } catch (const EqvSocketError& e) {
    o.Raised = true;
    o.Message = e.Message();
    o.Code = e.ErrorCode();
  }
  return o;
}

#define EXPECT_GREETING(outcome)                                                      \
  do {                                                                                \
    const Outcome& o_ = (outcome);                                                    \
    EXPECT_FALSE(o_.Raised) << o_.Message << " (" << o_.Code << ")";                  \
    EXPECT_EQ(o_.Greeting.substr(0, 4), "220 ") << o_.Greeting;                       \
  } while (0)

}  // namespace

TEST(SocksPeers, DanteWithoutAuthentication) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer dante("dante", {{"AUTH", "none"}});
  QV_REQUIRE_PEER(dante);
  EXPECT_GREETING(Through(dante, NewSocks<TqvSocks4NetworkStream>("127.0.0.1", ftp.Port())));
  EXPECT_GREETING(Through(dante, NewSocks<TqvSocks5NetworkStream>("127.0.0.1", ftp.Port())));
  // The FTP login goes both ways through the tunnel.
  EXPECT_GREETING(Through(dante, NewSocks<TqvSocks5NetworkStream>("127.0.0.1", ftp.Port()), ftp.Value("USER"),
                          ftp.Value("PASS")));
  // dante has no SOCKS 4a: the request reaches 0.0.0.1, which its rules block.
  Outcome a = Through(dante, NewSocks<TqvSocks4aNetworkStream>("localhost", ftp.Port()));
  EXPECT_TRUE(a.Socks);
  EXPECT_EQ(a.Code, 91);
  EXPECT_EQ(a.Message, "SOCKS error: request rejected or failed");
}

TEST(SocksPeers, DanteWithUserNameAndPassword) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer dante("dante", {{"AUTH", "username"}});
  QV_REQUIRE_PEER(dante);
  const std::string user = dante.Value("USER"), pass = dante.Value("PASS");
  ASSERT_FALSE(user.empty());
  EXPECT_GREETING(Through(dante, NewSocks<TqvSocks5NetworkStream>("127.0.0.1", ftp.Port(), user, pass),
                          ftp.Value("USER"), ftp.Value("PASS")));
  Outcome wrong = Through(dante, NewSocks<TqvSocks5NetworkStream>("127.0.0.1", ftp.Port(), user, "wrong"));
  EXPECT_TRUE(wrong.Socks);
  EXPECT_EQ(wrong.Message, "SOCKS error: authentication failed");
  EXPECT_EQ(wrong.Code, 1);
  // Without credentials dante accepts no method.
  Outcome none = Through(dante, NewSocks<TqvSocks5NetworkStream>("127.0.0.1", ftp.Port()));
  EXPECT_TRUE(none.Socks);
  EXPECT_EQ(none.Message, "SOCKS error: No acceptable authentication methods");
  EXPECT_EQ(none.Code, 255);
  // SOCKS 4 carries no password: refused.
  Outcome v4 = Through(dante, NewSocks<TqvSocks4NetworkStream>("127.0.0.1", ftp.Port(), user));
  EXPECT_EQ(v4.Code, 91) << v4.Message;
}

TEST(SocksPeers, DanteWithBothMethods) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer dante("dante", {{"AUTH", "both"}});
  QV_REQUIRE_PEER(dante);
  EXPECT_GREETING(Through(dante, NewSocks<TqvSocks5NetworkStream>("127.0.0.1", ftp.Port(), dante.Value("USER"),
                                                                  dante.Value("PASS"))));
  EXPECT_GREETING(Through(dante, NewSocks<TqvSocks5NetworkStream>("127.0.0.1", ftp.Port())));
  EXPECT_GREETING(Through(dante, NewSocks<TqvSocks4NetworkStream>("127.0.0.1", ftp.Port())));
}

TEST(SocksPeers, SshDynamicForwardingSocks4aAnd5ByName) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer ssh("ssh-socks");
  QV_REQUIRE_PEER(ssh);
  // SOCKS 4a and SOCKS 5 by name: the firewall resolves "localhost".
  EXPECT_GREETING(Through(ssh, NewSocks<TqvSocks4aNetworkStream>("localhost", ftp.Port()), ftp.Value("USER"),
                          ftp.Value("PASS")));
  EXPECT_GREETING(Through(ssh, NewSocks<TqvSocks5NetworkStream>("localhost", ftp.Port())));
  EXPECT_GREETING(Through(ssh, NewSocks<TqvSocks4NetworkStream>("127.0.0.1", ftp.Port())));
  EXPECT_GREETING(Through(ssh, NewSocks<TqvSocks4aNetworkStream>("127.0.0.1", ftp.Port())));
  EXPECT_GREETING(Through(ssh, NewSocks<TqvSocks5NetworkStream>("127.0.0.1", ftp.Port())));
}

TEST(SocksPeers, MicrosocksWithAndWithoutPassword) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer authed("microsocks", {{"AUTH", "username"}});
  QV_REQUIRE_PEER(authed);
  const std::string user = authed.Value("USER"), pass = authed.Value("PASS");
  ASSERT_FALSE(user.empty());
  EXPECT_GREETING(Through(authed, NewSocks<TqvSocks5NetworkStream>("127.0.0.1", ftp.Port(), user, pass),
                          ftp.Value("USER"), ftp.Value("PASS")));
  EXPECT_GREETING(Through(authed, NewSocks<TqvSocks5NetworkStream>("localhost", ftp.Port(), user, pass)));
  Outcome wrong = Through(authed, NewSocks<TqvSocks5NetworkStream>("127.0.0.1", ftp.Port(), user, "wrong"));
  EXPECT_TRUE(wrong.Socks);
  EXPECT_EQ(wrong.Message, "SOCKS error: authentication failed");
  EXPECT_NE(wrong.Code, 0);

  TestPeer open("microsocks", {{"AUTH", "none"}});
  QV_REQUIRE_PEER(open);
  EXPECT_GREETING(Through(open, NewSocks<TqvSocks5NetworkStream>("127.0.0.1", ftp.Port())));
  // microsocks speaks SOCKS 5 only and just closes on a SOCKS 4 request.
  Outcome v4 = Through(open, NewSocks<TqvSocks4NetworkStream>("127.0.0.1", ftp.Port()));
  EXPECT_TRUE(v4.Socks);
  EXPECT_EQ(v4.Code, qvSocksConnectionClosedCode) << v4.Message;
}
