// The FTP client against real servers listening on ::1 only: EPSV and EPRT
// carry the data connections, directly and through SOCKS 5 and HTTP CONNECT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ftp/qvFtp.h"
#include "tests/ftp/ftpTestSupport.h"
#include "tests/peers/peerFiles.h"
#include "tests/peers/qvTestPeers.h"

using namespace qv;
using qvtest::ReadFile;
using qvtest::ServedSha256;
using qvtest::Sha256Hex;
using qvtest::Configure;
using qvtest::Download;
using qvtest::TestPeer;

namespace {

// Only the HTTP CONNECT session is handed this value; the sessions prepared by Configure take
// their time-out from there.
constexpr int kTimeOut = 5000;
const std::map<std::string, std::string> kIPv6Only = {{"LISTEN", "ipv6"}};

// The data commands a session sent ("EPSV", "PASV", "EPRT", "PORT").
class DataCommandLog {
public:
  // The handler keeps this pointer, so the log has to stay where it was built for as long as the
  // client sends data commands.
  explicit DataCommandLog(TqvFtp& AFtp) {
    AFtp.OnSendCommand = [this](void*, const std::string& AText) {
      // rfind with position 0 is a prefix test. Just the verb is stored, so the address and port
      // that follow EPRT or PORT do not disturb the comparisons in the tests.
      for (const char* verb : {"EPSV", "PASV", "EPRT", "PORT"})
        if (AText.rfind(verb, 0) == 0) Sent.push_back(verb);
    };
  }
  std::vector<std::string> Sent;
};

// Records the peer port of each passive data connection.
class ObservedFtp : public TqvFtp {
public:
  // One entry for each passive data connection, in the order they became ready. Through a proxy
  // this is the proxy's port, not the one EPSV announced.
  std::vector<int> RemotePorts;

protected:
  using TqvFtp::PrepareDataConnection;
  // The base prepares the connection first, so nothing it sets can replace the handler installed
  // after it.
  void PrepareDataConnection(TqvTcpClientConnection& AConnection, const std::string& AHost, int APort,
                             std::int64_t ATotalBytes) override {
    TqvFtp::PrepareDataConnection(AConnection, AHost, APort, ATotalBytes);
    // The port is read when the connection reports ready, because at this point it is still being
    // prepared.
    AConnection.OnReady = [this, &AConnection](void*) { RemotePorts.push_back(AConnection.RemotePort()); };
  }
};

class FtpServerIPv6 : public testing::TestWithParam<const char*> {};

TEST_P(FtpServerIPv6, BigFileArrivesIntactInBothModes) {
  TestPeer peer(GetParam(), kIPv6Only);
  QV_REQUIRE_PEER(peer);
  // Guards the point of the test: with an IPv4 host the session would never need EPSV or EPRT.
  ASSERT_EQ(peer.Value("HOST"), "::1");
  const std::string expected = ServedSha256(peer);
  // A SHA-256 in hexadecimal has 64 digits, so an empty or cut hash stops here instead of being
  // compared.
  ASSERT_EQ(expected.size(), 64u);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TqvFtp ftp;
    Configure(ftp, peer, "::1");
    ftp.SetPassiveMode(passive);
    DataCommandLog log(ftp);
    ASSERT_NO_THROW(ftp.Open());
    std::string data;
    ASSERT_NO_THROW(data = Download(ftp, "big.bin"));
    EXPECT_EQ(data.size(), 10485760u);
    EXPECT_EQ(Sha256Hex(data), expected);
    // The whole list is compared: one data command, with no PASV or PORT tried before or after it.
    EXPECT_EQ(log.Sent, std::vector<std::string>{passive ? "EPSV" : "EPRT"});
    EXPECT_NO_THROW(ftp.Noop());
  }
}

TEST_P(FtpServerIPv6, UploadReadsBackEqual) {
  TestPeer peer(GetParam(), kIPv6Only);
  QV_REQUIRE_PEER(peer);
  std::string payload(1048576 + 31, '\0');
  // i * 7919 alone repeats every 256 bytes; i / 4099 moves the pattern on by one every 4099 bytes,
  // so a lost or doubled block changes the data.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919 + i / 4099) & 0xFF);
  const std::string name = "upload/qv6-" + std::to_string(getpid()) + ".bin";
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TqvFtp ftp;
    Configure(ftp, peer, "::1");
    ftp.SetPassiveMode(passive);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream source;
    source.WriteString(payload);
    ASSERT_NO_THROW(ftp.Upload(source, name));
    EXPECT_TRUE(Download(ftp, name) == payload);
    // Reading the file from the server's directory as well catches a change that upload and
    // download would cancel out between them.
    EXPECT_TRUE(ReadFile(peer.Value("SERVED") + "/" + name) == payload);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, FtpServerIPv6, testing::Values("vsftpd", "proftpd"));

// On IPv4 the default stays PASV; asked for, EPSV and EPRT work there too.
TEST(FtpServerExtendedOnIPv4, ExtendedAlwaysUsesEpsvAndEprt) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  const std::string small = ReadFile(peer.Value("SERVED") + "/small.txt");
  struct Case {
    // emAuto keeps PASV and PORT on IPv4; emAlways turns the same two modes into EPSV and EPRT.
    TqvFtpExtendedMode Mode;
    bool Passive;
    const char* Sent;
  } cases[] = {{emAuto, true, "PASV"}, {emAuto, false, "PORT"}, {emAlways, true, "EPSV"}, {emAlways, false, "EPRT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sent);
    TqvFtp ftp;
    Configure(ftp, peer);  // on 127.0.0.1
    ftp.SetPassiveMode(c.Passive);
    ftp.SetExtendedMode(c.Mode);
    DataCommandLog log(ftp);
    ASSERT_NO_THROW(ftp.Open());
    EXPECT_EQ(Download(ftp, "small.txt"), small);
    EXPECT_EQ(log.Sent, std::vector<std::string>{c.Sent});
  }
}

// Through a proxy the data connection takes the control connection's way,
// to the IPv6 server the proxy reached.
TEST(FtpServerIPv6ThroughProxies, DataGoesThroughTheSameProxy) {
  TestPeer ftpPeer("vsftpd", kIPv6Only);
  QV_REQUIRE_PEER(ftpPeer);
  const std::string small = ReadFile(ftpPeer.Value("SERVED") + "/small.txt");
  {
    SCOPED_TRACE("SOCKS 5");
    TestPeer socks("microsocks", {{"OUTGOING", "::1"}});
    QV_REQUIRE_PEER(socks);
    for (bool needResolveIP : {true, false}) {
      SCOPED_TRACE(needResolveIP ? "the firewall resolves" : "the client resolves");
      ObservedFtp ftp;
      Configure(ftp, ftpPeer, "::1");
      ftp.SetPassiveMode(true);
      ftp.FirewallSettings().SetServer("127.0.0.1");
      ftp.FirewallSettings().SetPort(socks.Port());
      ftp.FirewallSettings().SetFirewallType(ftSocks5);
      ftp.FirewallSettings().SetNeedResolveIP(needResolveIP);
      DataCommandLog log(ftp);
      ASSERT_NO_THROW(ftp.Open());
      // The control connection ends at the proxy, so its remote port is the proxy's.
      EXPECT_EQ(ftp.GetConnection().RemotePort(), socks.Port());
      EXPECT_EQ(Download(ftp, "small.txt"), small);
      EXPECT_EQ(log.Sent, std::vector<std::string>{"EPSV"});
      // Exactly one data connection, again to the proxy. A direct one would show the port the
      // server opened for EPSV.
      EXPECT_EQ(ftp.RemotePorts, std::vector<int>{socks.Port()});
    }
  }
  {
    SCOPED_TRACE("HTTP CONNECT");
    TestPeer proxy("tinyproxy", {{"AUTH", "none"}});
    QV_REQUIRE_PEER(proxy);
    ObservedFtp ftp;
    qvtest::ConfigureThroughHttpProxy(ftp, ftpPeer, proxy.Port(), "", "", kTimeOut);
    // Set after the helper, so this IPv6 target is the one in force.
    ftp.SetServer("::1");
    DataCommandLog log(ftp);
    ASSERT_NO_THROW(ftp.Open());
    EXPECT_EQ(ftp.GetConnection().RemotePort(), proxy.Port());
    EXPECT_EQ(Download(ftp, "small.txt"), small);
    EXPECT_EQ(log.Sent, std::vector<std::string>{"EPSV"});
    EXPECT_EQ(ftp.RemotePorts, std::vector<int>{proxy.Port()});
  }
}

}  // namespace
