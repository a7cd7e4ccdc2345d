// The FTP client against real servers, SOCKS firewalls and FTP proxies on
// loopback (tests/peers).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ftp/qvFtp.h"
#include "ftp/qvFtpFileInfo.h"
#include "tests/ftp/ftpTestSupport.h"
#include "net/qvSocks.h"
#include "tests/peers/peerFiles.h"
#include "tests/peers/qvTestPeers.h"

using namespace qv;
using qvtest::ReadFile;
using qvtest::ServedSha256;
using qvtest::Sha256Hex;
using qvtest::AbortFromWindow;
using qvtest::Configure;
using qvtest::Download;
using qvtest::TestPeer;

namespace {

// The literal is split after \x9F because a hex escape takes all hex digits that follow. The "e"
// would otherwise become part of the escape, and the value would not fit in a char.
const std::string kUtf8Name = "Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt";  // Grüße-日本語.txt

// ---------------------------------------------------------------------------
// FTP servers

struct ServerCase {
  // Passed to TestPeer to start the server, and also the source of the test's name.
  const char* Peer;
  bool Anonymous;  // pure-ftpd has anonymous login off
};

// GoogleTest finds this overload through the argument's type and uses it when it shows the
// parameter. Without it the struct would be printed as raw bytes.
void PrintTo(const ServerCase& ACase, std::ostream* AOut) { *AOut << ACase.Peer; }

class FtpServer : public testing::TestWithParam<ServerCase> {};

// GoogleTest accepts only letters, digits and underscores in parameter names, so "pure-ftpd"
// becomes "pure_ftpd".
std::string ServerName(const testing::TestParamInfo<ServerCase>& AInfo) {
  std::string name = AInfo.param.Peer;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

TEST_P(FtpServer, LogsInWithTheUserAndAnonymously) {
  TestPeer peer(GetParam().Peer);
  QV_REQUIRE_PEER(peer);
  struct Login {
    std::string User, Password;
  };
  // The peer's own account is tried on every server, the anonymous login just where the case
  // allows it. Each login gets a new client, so no state carries over from one to the next.
  std::vector<Login> logins = {{peer.Value("USER"), peer.Value("PASS")}};
  if (GetParam().Anonymous) logins.push_back({"anonymous", "qv@example.test"});
  for (const Login& l : logins) {
    SCOPED_TRACE(l.User);
    TqvFtp ftp;
    Configure(ftp, peer);
    ftp.SetUserName(l.User);
    ftp.SetPassword(l.Password);
    ASSERT_NO_THROW(ftp.Open());
    EXPECT_TRUE(ftp.Active());
    EXPECT_EQ(ftp.GetCurrentDir(), "/");
    // Both logins start in the served directory, so a bare name must give the same bytes as the
    // file read straight from disk.
    EXPECT_EQ(Download(ftp, "small.txt"), ReadFile(peer.Value("SERVED") + "/small.txt"));
    ftp.Close();
    EXPECT_FALSE(ftp.Active());
  }
}

TEST_P(FtpServer, FeaturesDirectoriesAndRefusals) {
  TestPeer peer(GetParam().Peer);
  QV_REQUIRE_PEER(peer);
  TqvFtp ftp;
  Configure(ftp, peer);
  ASSERT_NO_THROW(ftp.Open());
  // All four announce UTF8 after login (vsftpd with utf8_filesystem); the
  // UTF-8 name then reaches the server intact.
  EXPECT_GE(ftp.Features().IndexOf("SIZE"), 0);
  EXPECT_GE(ftp.Features().IndexOf("UTF8"), 0);
  EXPECT_TRUE(ftp.Utf8Enabled());
  // The size can come back only if the server found the file, so a name damaged on the way would
  // show as a refusal here.
  EXPECT_EQ(ftp.GetFileSize(kUtf8Name), 11);
  EXPECT_EQ(ftp.GetFileSize("big.bin"), 10485760);

  ASSERT_NO_THROW(ftp.ChangeDir("subdir"));
  EXPECT_EQ(ftp.GetCurrentDir(), "/subdir");
  ASSERT_NO_THROW(ftp.ChangeDir("deeper"));
  EXPECT_EQ(ftp.GetCurrentDir(), "/subdir/deeper");
  ASSERT_NO_THROW(ftp.GoToParentDir());
  ASSERT_NO_THROW(ftp.GoToParentDir());
  EXPECT_EQ(ftp.GetCurrentDir(), "/");

  // Refusals carry the server's code and text; the session goes on.
  for (auto refused : {std::function<void()>([&] { ftp.ChangeDir("no-such-dir"); }),
                       std::function<void()>([&] { ftp.GetFileSize("no-such-file"); })}) {
    try {
      refused();
      ADD_FAILURE() << "not refused";
    } catch (const EqvTcpClientError& e) {
      EXPECT_EQ(e.ErrorCode(), 550);
      EXPECT_EQ(e.Message().substr(0, 4), "550 ");
      EXPECT_EQ(ftp.LastResponseCode(), 550);
    }
  }
  EXPECT_NO_THROW(ftp.Noop());
}

TEST_P(FtpServer, ListingParsedLineByLineAndNames) {
  TestPeer peer(GetParam().Peer);
  QV_REQUIRE_PEER(peer);
  std::map<std::string, TqvFtpFileInfo> entries;
  int lines = 0;
  TqvFtp ftp;
  Configure(ftp, peer);
  // A line that yields no entry arrives with an empty name but still with its source text. It is
  // counted in lines and kept out of the map, so both numbers can be checked apart.
  ftp.OnDirectoryListing = [&](void*, TqvFtpFileInfo& AInfo, const std::string& ASource) {
    ++lines;
    EXPECT_FALSE(ASource.empty());
    if (!AInfo.FileName().empty()) entries[AInfo.FileName()] = AInfo;
  };
  ASSERT_NO_THROW(ftp.Open());
  ASSERT_NO_THROW(ftp.ListDirectory(""));
  // A lower bound, so a server may send additional lines without failing the test.
  EXPECT_GE(lines, 11);
  // The presence check comes before the lookups because operator[] on a map inserts an empty entry
  // for a missing name, and the later checks would then look at that one.
  ASSERT_TRUE(entries.count("big.bin"));
  EXPECT_EQ(entries["big.bin"].Size(), 10485760);
  EXPECT_FALSE(entries["big.bin"].IsDirectory());
  EXPECT_GT(entries["big.bin"].ModifiedDate(), 0);
  ASSERT_TRUE(entries.count("subdir"));
  EXPECT_TRUE(entries["subdir"].IsDirectory());
  ASSERT_TRUE(entries.count("link-to-small.txt"));
  EXPECT_TRUE(entries["link-to-small.txt"].IsLink());
  EXPECT_TRUE(entries.count("file with space.txt"));
  EXPECT_TRUE(entries.count(kUtf8Name));
  ASSERT_TRUE(entries.count("old-2001.txt"));
  // In a Unix-style listing an old file shows its year in place of the time of day. Checking the
  // year proves that it was read from the line and not filled in from the current date.
  int year = 0, month = 0, day = 0;
  DecodeDate(entries["old-2001.txt"].ModifiedDate(), year, month, day);
  EXPECT_EQ(year, 2001);

  TqvStringList names;
  ASSERT_NO_THROW(ftp.GetListing(names, "", false));
  for (const char* name : {"big.bin", "small.txt", "subdir", "upload", "file with space.txt"})
    EXPECT_GE(names.IndexOf(name), 0) << name;
  EXPECT_GE(names.IndexOf(kUtf8Name), 0);
  ASSERT_NO_THROW(ftp.GetListing(names, "subdir", false));
  // Some servers name the entries of another directory with its path.
  EXPECT_TRUE(names.IndexOf("nested.txt") >= 0 || names.IndexOf("subdir/nested.txt") >= 0);
}

TEST_P(FtpServer, BigFileArrivesIntactInBothModes) {
  TestPeer peer(GetParam().Peer);
  QV_REQUIRE_PEER(peer);
  const std::string expected = ServedSha256(peer);
  // A SHA-256 in hex has 64 digits. This stops the test early when no proper checksum was
  // supplied, before two large downloads are compared with it.
  ASSERT_EQ(expected.size(), 64u);
  // In passive mode the client opens the data connection, in active mode the server does. The two
  // take different paths through the client, so the whole transfer is run for each.
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TqvFtp ftp;
    Configure(ftp, peer);
    ftp.SetPassiveMode(passive);
    std::int64_t lastBytes = 0, lastTotal = 0;
    // Each report overwrites the one before, so after the download the two variables hold the
    // final report. It must show all bytes done, with the total known.
    ftp.OnProgress = [&](void*, std::int64_t ABytes, std::int64_t ATotal) {
      lastBytes = ABytes;
      lastTotal = ATotal;
    };
    ASSERT_NO_THROW(ftp.Open());
    std::string data;
    // The assignment stands inside the macro, which has a block of its own, so the variable has to
    // be declared outside to be readable afterwards.
    ASSERT_NO_THROW(data = Download(ftp, "big.bin"));
    EXPECT_EQ(data.size(), 10485760u);
    EXPECT_EQ(Sha256Hex(data), expected);
    EXPECT_EQ(lastBytes, 10485760);
    EXPECT_EQ(lastTotal, 10485760);
    EXPECT_NO_THROW(ftp.Noop());
  }
}

TEST_P(FtpServer, RestartedDownloadCompletesTheFile) {
  TestPeer peer(GetParam().Peer);
  QV_REQUIRE_PEER(peer);
  const std::string file = ReadFile(peer.Value("SERVED") + "/big.bin");
  ASSERT_EQ(file.size(), 10485760u);
  TqvFtp ftp;
  Configure(ftp, peer);
  ASSERT_NO_THROW(ftp.Open());
  TqvMemoryStream data;
  // The stream already holds the first 7 * 1048576 + 1 = 7340033 bytes, so Download has to ask for
  // the remaining 3145727 and append them.
  data.WriteString(file.substr(0, 7340033));  // an odd offset, not a batch boundary
  ASSERT_NO_THROW(ftp.Download("big.bin", data));
  EXPECT_EQ(ftp.RestartPosition(), 10485760);
  // A restart one byte too early or too late would repeat or lose a byte, and comparing the whole
  // content shows either.
  EXPECT_TRUE(data.DataString() == file);
}

TEST_P(FtpServer, UploadReadsBackEqual) {
  TestPeer peer(GetParam().Peer);
  QV_REQUIRE_PEER(peer);
  std::string payload(3 * 1048576 + 17, '\0');
  // The first term steps through all 256 byte values, and the second shifts the pattern by one
  // every 4099 bytes. Byte 4099 is therefore 206 where the first term alone gives 205. A block
  // that is lost, doubled or out of place changes the content even if its length is a multiple of
  // 256.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919 + i / 4099) & 0xFF);
  // The process id keeps test runs that share a server from writing to the same file at the same
  // time.
  const std::string name = "upload/qv-" + std::to_string(getpid()) + ".bin";
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TqvFtp ftp;
    Configure(ftp, peer);
    ftp.SetPassiveMode(passive);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream source;
    source.WriteString(payload);
    ASSERT_NO_THROW(ftp.Upload(source, name));
    EXPECT_EQ(ftp.GetFileSize(name), static_cast<std::int64_t>(payload.size()));
    EXPECT_TRUE(Download(ftp, name) == payload);
    // Reading the file from disk as well catches an error that upload and download make in the
    // same way and that would cancel out in the check above.
    EXPECT_TRUE(ReadFile(peer.Value("SERVED") + "/" + name) == payload);
  }
}

TEST_P(FtpServer, AbortDuringDownloadLeavesTheSessionUsable) {
  TestPeer peer(GetParam().Peer);
  QV_REQUIRE_PEER(peer);
  const std::string file = ReadFile(peer.Value("SERVED") + "/big.bin");
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TqvFtp ftp;
    Configure(ftp, peer);
    ftp.SetPassiveMode(passive);
    // Slow enough that the Abort lands in the middle of the file.
    ftp.SetBitsPerSec(40 * 1000 * 1000);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream data;
    {
      // The helper lives in a block of its own, so it is gone before the commands and the second
      // download that follow.
      AbortFromWindow abort(ftp, 262144);
      // An aborted download returns normally. That the abort really took place is checked by
      // Posted() and by the size below.
      ASSERT_NO_THROW(ftp.Download("big.bin", data));
      EXPECT_TRUE(abort.Posted());
    }
    EXPECT_GE(data.Size(), 262144);
    EXPECT_LT(data.Size(), 10485760);
    // What arrived before the abort must be an unbroken beginning of the file, with no gap and
    // nothing from later in it.
    EXPECT_TRUE(data.DataString() == file.substr(0, static_cast<std::size_t>(data.Size())));
    // The conversation is in step: the next commands get their own replies.
    EXPECT_EQ(ftp.GetCurrentDir(), "/");
    EXPECT_EQ(ftp.GetFileSize("big.bin"), 10485760);
    ftp.SetBitsPerSec(0);
    EXPECT_EQ(Download(ftp, "small.txt"), ReadFile(peer.Value("SERVED") + "/small.txt"));
  }
}

// Every TEST_P of FtpServer runs once per server listed here. A new server needs just another
// ServerCase, provided TestPeer knows its name.
INSTANTIATE_TEST_SUITE_P(Peers, FtpServer,
                         testing::Values(ServerCase{"vsftpd", true}, ServerCase{"proftpd", true},
                                         ServerCase{"pure-ftpd", false}, ServerCase{"pyftpdlib", true}),
                         ServerName);

// ---------------------------------------------------------------------------
// SOCKS firewalls: the control and the passive data connections go through.

struct SocksCase {
  // Used unchanged as the last part of the test's name, hence underscores and no hyphens.
  const char* Name;
  const char* Peer;
  // Environment for starting the peer. The cases that set AUTH to "username" are the ones with
  // WithPassword true; the two have to agree, or the client's login does not fit what the firewall
  // asks for.
  std::map<std::string, std::string> Env;
  TqvFirewallType Type;
  bool WithPassword;
  const char* Host;  // the FTP server as the client names it
};

void PrintTo(const SocksCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class FtpThroughSocks : public testing::TestWithParam<SocksCase> {};

// Records where each passive data connection went.
class ObservedFtp : public TqvFtp {
public:
  // One entry for each data connection that uses a SOCKS stream. A connection that bypassed the
  // firewall would add nothing here, and the count in the test would be short.
  std::vector<std::string> SocksTargets;
  std::vector<int> RemotePorts;

protected:
  using TqvFtp::PrepareDataConnection;
  void PrepareDataConnection(TqvTcpClientConnection& AConnection, const std::string& AHost, int APort,
                             std::int64_t ATotalBytes) override {
    // The base class has to run first, since it prepares the connection whose network stream is
    // examined next.
    TqvFtp::PrepareDataConnection(AConnection, AHost, APort, ATotalBytes);
    if (auto* socks = dynamic_cast<TqvSocksNetworkStream*>(AConnection.NetworkStreamOrNull()))
      SocksTargets.push_back(socks->DestinationHost());
    // The remote port is read when the connection reports ready, because during preparation there
    // is no connected peer to ask yet.
    AConnection.OnReady = [this, &AConnection](void*) { RemotePorts.push_back(AConnection.RemotePort()); };
  }
};

TEST_P(FtpThroughSocks, ControlAndPassiveDataConnections) {
  const SocksCase& c = GetParam();
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer socks(c.Peer, c.Env);
  QV_REQUIRE_PEER(socks);
  const std::string small = ReadFile(ftpPeer.Value("SERVED") + "/small.txt");
  for (bool needResolveIP : {true, false}) {
    SCOPED_TRACE(needResolveIP ? "the firewall resolves" : "the client resolves");
    ObservedFtp ftp;
    Configure(ftp, ftpPeer);
    // Replaces the server name set by Configure, so it has to come after it. The port from
    // Configure stays in use.
    ftp.SetServer(c.Host);
    TqvFirewallSettings& firewall = ftp.FirewallSettings();
    firewall.SetServer("127.0.0.1");
    firewall.SetPort(socks.Port());
    firewall.SetFirewallType(c.Type);
    firewall.SetNeedResolveIP(needResolveIP);
    if (c.WithPassword) {
      // The firewall is given the same account as the FTP server.
      firewall.SetUserName(ftpPeer.Value("USER"));
      firewall.SetPassword(ftpPeer.Value("PASS"));
    }
    ASSERT_NO_THROW(ftp.Open());
    // The control connection reached the firewall, not the server.
    EXPECT_EQ(ftp.GetConnection().RemotePort(), socks.Port());
    int lines = 0;
    ftp.OnDirectoryListing = [&](void*, TqvFtpFileInfo&, const std::string&) { ++lines; };
    ASSERT_NO_THROW(ftp.ListDirectory(""));
    EXPECT_GE(lines, 11);
    EXPECT_EQ(Download(ftp, "small.txt"), small);
    // Both data connections went through the firewall, to the server the
    // control connection reached.
    const std::string target = needResolveIP ? c.Host : "127.0.0.1";
    // Two entries, one for the listing and one for the download. A missing or additional data
    // connection fails as well as a wrong target.
    EXPECT_EQ(ftp.SocksTargets, std::vector<std::string>(2, target));
    EXPECT_EQ(ftp.RemotePorts, std::vector<int>(2, socks.Port()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, FtpThroughSocks,
    testing::Values(SocksCase{"dante_socks4", "dante", {}, ftSocks4, false, "127.0.0.1"},
                    SocksCase{"dante_socks5", "dante", {}, ftSocks5, false, "127.0.0.1"},
                    SocksCase{"dante_socks5_password", "dante", {{"AUTH", "username"}}, ftSocks5, true, "127.0.0.1"},
                    SocksCase{"ssh_socks4a", "ssh-socks", {}, ftSocks4a, false, "localhost"},
                    SocksCase{"microsocks_socks5_password", "microsocks", {{"AUTH", "username"}}, ftSocks5, true,
                              "127.0.0.1"}),
    [](const testing::TestParamInfo<SocksCase>& AInfo) { return std::string(AInfo.param.Name); });

// ---------------------------------------------------------------------------
// FTP proxies with the USER user@host:port convention.

class FtpThroughFtpProxy : public testing::TestWithParam<const char*> {};

TEST_P(FtpThroughFtpProxy, UserAtSiteLogin) {
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  const std::string name = GetParam();
  // The two proxies are set up differently: ftp-proxy is told the FTP server's port on its command
  // line, while proftpd-proxy gets the login convention through its environment. The pointer lets
  // either be chosen at run time.
  std::unique_ptr<TestPeer> proxy =
      name == "ftp-proxy" ? std::make_unique<TestPeer>("ftp-proxy", std::map<std::string, std::string>{},
                                                       std::vector<std::string>{"0", ftpPeer.Value("PORT")})
                          : std::make_unique<TestPeer>("proftpd-proxy",
                                                       std::map<std::string, std::string>{{"METHOD", "user@host"}});
  QV_REQUIRE_PEER(*proxy);
  const std::string small = ReadFile(ftpPeer.Value("SERVED") + "/small.txt");
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    // Declared before the client, so it is destroyed after it and the handler cannot write to a
    // list that is gone.
    std::vector<std::string> sent;
    TqvFtp ftp;
    Configure(ftp, ftpPeer);
    ftp.SetPassiveMode(passive);
    ftp.ProxySettings().SetProxyType(ptUserSite);
    ftp.ProxySettings().SetServer("127.0.0.1");
    ftp.ProxySettings().SetPort(proxy->Port());
    // Set before Open so that the very first command is recorded, which is the one that matters
    // here.
    ftp.OnSendCommand = [&](void*, const std::string& AText) { sent.push_back(AText); };
    ASSERT_NO_THROW(ftp.Open());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "USER " + ftpPeer.Value("USER") + "@127.0.0.1:" + ftpPeer.Value("PORT") + "\r\n");
    EXPECT_EQ(ftp.GetConnection().RemotePort(), proxy->Port());
    EXPECT_EQ(ftp.GetCurrentDir(), "/");
    TqvStringList names;
    ASSERT_NO_THROW(ftp.GetListing(names, "", false));
    EXPECT_GE(names.IndexOf("big.bin"), 0);
    EXPECT_EQ(Download(ftp, "small.txt"), small);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, FtpThroughFtpProxy, testing::Values("ftp-proxy", "proftpd-proxy"),
                         [](const testing::TestParamInfo<const char*>& AInfo) {
                           // The parameter is a plain const char*, so the name is copied into a
                           // string before its hyphens are replaced; "ftp-proxy" becomes
                           // "ftp_proxy".
                           std::string n = AInfo.param;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
