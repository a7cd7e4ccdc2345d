// FTP over TLS against real servers on loopback (tests/peers): explicit and
// implicit TLS, protected and clear data connections, session reuse with
// TLS 1.2 and 1.3, active mode, client certificates, server verification,
// and the TLS connections through SOCKS 5 and HTTP CONNECT tunnels.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ftp/qvFtp.h"
#include "ftp/qvFtpFileInfo.h"
#include "tests/peers/peerFiles.h"
#include "tests/peers/qvTestPeers.h"
#include "tests/tls/tlsTestCa.h"
#include "tls/qvSspi.h"
#include "tls/qvTlsStream.h"

using namespace qv;
using qv::test::TrustedCertFile;
using qvtest::ReadFile;
using qvtest::ServedSha256;
using qvtest::Sha256Hex;
using qvtest::TestPeer;

namespace {

constexpr int kTimeOut = 10000;

// Everything a test may want to know about one session.
struct Observed {
  std::vector<std::string> Commands;
  int Verifications = 0;
  bool WrongSender = false;
  std::vector<std::string> StatusTexts;
  std::vector<int> StatusCodes;
};

void Configure(TqvFtp& AFtp, const TestPeer& APeer, TqvClientTlsMode AMode, Observed& AObserved) {
  AFtp.SetServer("127.0.0.1");
  AFtp.SetPort(APeer.Port());
  AFtp.SetUserName(APeer.Value("USER"));
  AFtp.SetPassword(APeer.Value("PASS"));
  AFtp.SetTimeOut(kTimeOut);
  AFtp.SetUseTLS(AMode);
  AFtp.OnSendCommand = [&AObserved](void*, const std::string& AText) {
    std::string line = AText;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    AObserved.Commands.push_back(line);
  };
  AFtp.OnVerifyServer = [&AObserved, &AFtp](void* ASender, TqvCertificate*, const std::string& AStatusText,
                                            int AStatusCode, bool&) {
    ++AObserved.Verifications;
    AObserved.StatusTexts.push_back(AStatusText);
    AObserved.StatusCodes.push_back(AStatusCode);
    if (ASender != &AFtp) AObserved.WrongSender = true;
  };
}

// A configured client of a peer with the trust it needs (by default the
// peer's own certificate through SSL_CERT_FILE). The client is destroyed
// first: its destructor still sends QUIT, which Seen records.
template <typename TFtp = TqvFtp>
struct FtpsClient {
  FtpsClient(const TestPeer& APeer, TqvClientTlsMode AMode) : FtpsClient(APeer, AMode, APeer.Value("CERT")) {}
  FtpsClient(const TestPeer& APeer, TqvClientTlsMode AMode, const std::string& ATrustedFile) : Trust(ATrustedFile) {
    Configure(Ftp, APeer, AMode, Seen);
  }
  FtpsClient(const FtpsClient&) = delete;
  FtpsClient& operator=(const FtpsClient&) = delete;

  TrustedCertFile Trust;
  Observed Seen;
  TFtp Ftp;
};

int CountCommand(const Observed& AObserved, const std::string& ACommand) {
  int n = 0;
  for (const std::string& c : AObserved.Commands)
    if (c == ACommand) ++n;
  return n;
}

// The TLS version the control connection negotiated.
int ControlProtocolVersion(TqvFtp& AFtp) {
  auto* tls = dynamic_cast<TqvTlsNetworkStream*>(AFtp.GetConnection().NetworkStreamOrNull());
  if (!tls || !tls->GetEngine()) return 0;
  return tls->GetEngine()->ProtocolVersion();
}

// Listing, 10 MiB down and the same bytes up again, compared by SHA-256.
void ListDownloadUpload(TqvFtp& AFtp, const TestPeer& APeer, const std::string& AUploadName) {
  TqvStringList names;
  ASSERT_NO_THROW(AFtp.GetListing(names, "", false));
  EXPECT_GE(names.IndexOf("big.bin"), 0);
  TqvMemoryStream data;
  ASSERT_NO_THROW(AFtp.Download("big.bin", data));
  EXPECT_EQ(data.Size(), 10485760);
  EXPECT_EQ(Sha256Hex(data.DataString()), ServedSha256(APeer));
  data.SetPosition(0);
  ASSERT_NO_THROW(AFtp.Upload(data, "upload/" + AUploadName));
  EXPECT_EQ(Sha256Hex(ReadFile(APeer.Value("SERVED") + "/upload/" + AUploadName)), ServedSha256(APeer));
}

// small.txt downloaded and compared with what the peer serves.
void DownloadSmall(TqvFtp& AFtp, const TestPeer& APeer) {
  TqvMemoryStream data;
  ASSERT_NO_THROW(AFtp.Download("small.txt", data));
  EXPECT_EQ(data.DataString(), ReadFile(APeer.Value("SERVED") + "/small.txt"));
}

// ---------------------------------------------------------------------------
// Servers and modes

struct ServerCase {
  const char* Name;
  const char* Peer;
  std::map<std::string, std::string> Env;
  TqvClientTlsMode Mode;
  std::vector<bool> Protections;  // DataProtection values to run
};

void PrintTo(const ServerCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class FtpsServer : public testing::TestWithParam<ServerCase> {};

TEST_P(FtpsServer, LoginListDownloadAndUploadWithTheProtectionLevels) {
  const ServerCase& c = GetParam();
  TestPeer peer(c.Peer, c.Env);
  QV_REQUIRE_PEER(peer);
  for (bool protection : c.Protections) {
    SCOPED_TRACE(protection ? "PROT P" : "PROT C");
    FtpsClient client(peer, c.Mode);
    TqvFtp& ftp = client.Ftp;
    // Switching TLS on also switched these on.
    EXPECT_TRUE(ftp.PassiveMode());
    EXPECT_TRUE(ftp.DataProtection());
    ftp.SetDataProtection(protection);
    ASSERT_NO_THROW(ftp.Open());
    EXPECT_EQ(CountCommand(client.Seen, "AUTH TLS"), c.Mode == TqvClientTlsMode::ctExplicit ? 1 : 0);
    ListDownloadUpload(ftp, peer, protection ? "prot-p.bin" : "prot-c.bin");
    // The protection level is the session's (RFC 4217): asked once, before
    // the first transfer (the listing), and it held for the other two.
    EXPECT_EQ(CountCommand(client.Seen, "PBSZ 0"), 1);
    EXPECT_EQ(CountCommand(client.Seen, protection ? "PROT P" : "PROT C"), 1);
    // The control connection was verified, and each protected data
    // connection, always with the FTP client as Sender.
    EXPECT_EQ(client.Seen.Verifications, protection ? 4 : 1);
    EXPECT_FALSE(client.Seen.WrongSender);
    ftp.Close();
    EXPECT_EQ(client.Seen.Commands.back(), "QUIT");
  }
}

std::string ServerCaseName(const testing::TestParamInfo<ServerCase>& AInfo) { return AInfo.param.Name; }

// vsftpd and proftpd refuse data connections that do not resume the
// control connection's session; pure-ftpd has no implicit TLS. Clear data
// only where the server allows it.
INSTANTIATE_TEST_SUITE_P(
    Peers, FtpsServer,
    testing::Values(
        ServerCase{"vsftpd_explicit_reuse", "vsftpd", {{"TLS", "explicit"}}, TqvClientTlsMode::ctExplicit, {true}},
        ServerCase{"vsftpd_explicit_optional",
                   "vsftpd",
                   {{"TLS", "explicit"}, {"FORCE_SSL", "NO"}},
                   TqvClientTlsMode::ctExplicit,
                   {false}},
        ServerCase{"vsftpd_implicit_reuse", "vsftpd", {{"TLS", "implicit"}}, TqvClientTlsMode::ctImplicit, {true}},
        ServerCase{"proftpd_explicit_reuse", "proftpd", {{"TLS", "explicit"}}, TqvClientTlsMode::ctExplicit, {true}},
        ServerCase{"proftpd_explicit_optional",
                   "proftpd",
                   {{"TLS", "explicit"}, {"TLS_REQUIRED", "off"}},
                   TqvClientTlsMode::ctExplicit,
                   {false}},
        ServerCase{"proftpd_implicit_reuse", "proftpd", {{"TLS", "implicit"}}, TqvClientTlsMode::ctImplicit, {true}},
        ServerCase{"pure_ftpd_tls1", "pure-ftpd", {{"TLS", "1"}}, TqvClientTlsMode::ctExplicit, {true, false}},
        ServerCase{"pure_ftpd_tls3", "pure-ftpd", {{"TLS", "3"}}, TqvClientTlsMode::ctExplicit, {true}},
        ServerCase{"pyftpdlib_explicit", "pyftpdlib", {{"TLS", "explicit"}}, TqvClientTlsMode::ctExplicit,
                   {true, false}},
        ServerCase{"pyftpdlib_implicit", "pyftpdlib", {{"TLS", "implicit"}}, TqvClientTlsMode::ctImplicit, {true}}),
    ServerCaseName);

// ---------------------------------------------------------------------------
// TLS versions with session reuse

struct VersionCase {
  const char* Name;
  const char* Peer;
  TqvTlsFlag Flag;
  int Version;
};

void PrintTo(const VersionCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class FtpsVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(FtpsVersion, DataConnectionsResumeTheControlSession) {
  const VersionCase& c = GetParam();
  TestPeer peer(c.Peer, {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(peer);
  FtpsClient client(peer, TqvClientTlsMode::ctExplicit);
  TqvFtp& ftp = client.Ftp;
  ftp.SetUseSystemTLSFlags(false);
  ftp.SetTLSFlags(TqvTlsFlags{c.Flag});
  ASSERT_NO_THROW(ftp.Open());
  EXPECT_EQ(ControlProtocolVersion(ftp), c.Version);
  // Both servers refuse a data connection that does not resume (vsftpd
  // even drops the control connection), so each transfer proves it.
  for (int i = 0; i < 2; ++i) {
    TqvStringList names;
    ASSERT_NO_THROW(ftp.GetListing(names, "", false));
    EXPECT_GE(names.IndexOf("small.txt"), 0);
    DownloadSmall(ftp, peer);
  }
  EXPECT_TRUE(ftp.Active());
  EXPECT_EQ(client.Seen.Verifications, 5);
}

TEST_P(FtpsVersion, TheTransfersAfterAnUploadResumeToo) {
  // An upload's data connection is only written to; its TLS 1.3 ticket must
  // still reach the cache, since vsftpd takes each ticket once.
  const VersionCase& c = GetParam();
  TestPeer peer(c.Peer, {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(peer);
  FtpsClient client(peer, TqvClientTlsMode::ctExplicit);
  TqvFtp& ftp = client.Ftp;
  ftp.SetUseSystemTLSFlags(false);
  ftp.SetTLSFlags(TqvTlsFlags{c.Flag});
  ASSERT_NO_THROW(ftp.Open());
  const std::string served = ReadFile(peer.Value("SERVED") + "/small.txt");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const std::string name = "upload/after-" + std::to_string(i) + ".txt";
    auto upload = [&] {
      TqvMemoryStream data;
      data.WriteString(served);
      data.SetPosition(0);
      ftp.Upload(data, name);
    };
    ASSERT_NO_THROW(upload());
    ASSERT_NO_THROW(upload());  // two in a row
    DownloadSmall(ftp, peer);
    ASSERT_NO_THROW(upload());
    TqvStringList names;
    ASSERT_NO_THROW(ftp.GetListing(names, "upload", false));
    EXPECT_EQ(ReadFile(peer.Value("SERVED") + "/" + name), served);
  }
  EXPECT_TRUE(ftp.Active());
}

INSTANTIATE_TEST_SUITE_P(Peers, FtpsVersion,
                         testing::Values(VersionCase{"vsftpd_tls12", "vsftpd", TqvTlsFlag::tfUseTLS12, TLS1_2_VERSION},
                                         VersionCase{"vsftpd_tls13", "vsftpd", TqvTlsFlag::tfUseTLS13, TLS1_3_VERSION},
                                         VersionCase{"proftpd_tls12", "proftpd", TqvTlsFlag::tfUseTLS12,
                                                     TLS1_2_VERSION},
                                         VersionCase{"proftpd_tls13", "proftpd", TqvTlsFlag::tfUseTLS13,
                                                     TLS1_3_VERSION}),
                         [](const testing::TestParamInfo<VersionCase>& AInfo) { return std::string(AInfo.param.Name); });

// ---------------------------------------------------------------------------
// Active mode: the accepted data connection runs the TLS client side

struct ActiveCase {
  const char* Peer;
  int CertificateRequests;  // vsftpd asks on the control connection (ssl_request_cert)
};

void PrintTo(const ActiveCase& ACase, std::ostream* AOut) { *AOut << ACase.Peer; }

class FtpsActive : public testing::TestWithParam<ActiveCase> {};

TEST_P(FtpsActive, ProtectedDataConnectionsTheServerOpens) {
  TestPeer peer(GetParam().Peer, {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(peer);
  FtpsClient client(peer, TqvClientTlsMode::ctExplicit);
  TqvFtp& ftp = client.Ftp;
  ftp.SetPassiveMode(false);
  int certificateRequests = 0;
  ftp.OnGetCertificate = [&](void*, TqvCertificate*&, TqvCertificateList&, bool&) { ++certificateRequests; };
  ASSERT_NO_THROW(ftp.Open());
  ListDownloadUpload(ftp, peer, "active.bin");
  EXPECT_EQ(CountCommand(client.Seen, "PASV"), 0);
  EXPECT_EQ(CountCommand(client.Seen, "PROT P"), 1);  // once a session
  // We are the TLS client of every data connection: resumed sessions ask
  // for no certificate, and we verified the server's on each of them.
  EXPECT_EQ(certificateRequests, GetParam().CertificateRequests);
  EXPECT_EQ(client.Seen.Verifications, 4);
  EXPECT_FALSE(client.Seen.WrongSender);
}

INSTANTIATE_TEST_SUITE_P(Peers, FtpsActive, testing::Values(ActiveCase{"vsftpd", 1}, ActiveCase{"proftpd", 0}),
                         [](const testing::TestParamInfo<ActiveCase>& AInfo) { return std::string(AInfo.param.Peer); });

// ---------------------------------------------------------------------------
// A server that demands a client certificate (vsftpd require_cert)

struct CertificateCase {
  const char* Peer;
  // After a data connection's handshake failed: vsftpd ends the session,
  // proftpd answers 425 and goes on.
  bool ControlSurvives;
};

void PrintTo(const CertificateCase& ACase, std::ostream* AOut) { *AOut << ACase.Peer; }

class FtpsClientCertificate : public testing::TestWithParam<CertificateCase> {
protected:
  void SetUp() override {
    FClient = FCa.IssueClient("client");
    FClientCert = TqvCertificate::LoadFromPemFile(FClient.CertFile, FClient.KeyFile);
  }

  qv::test::TqvTestCa FCa;
  qv::test::TqvTestCertFiles FClient;
  std::unique_ptr<TqvCertificate> FClientCert;
};

TEST_P(FtpsClientCertificate, SuppliedThroughOnGetCertificateForEveryConnection) {
  // No reuse required: with the session cache cleared the data connection
  // runs a full handshake and is asked for a certificate again.
  TestPeer peer(GetParam().Peer, {{"TLS", "explicit"}, {"SSL_REUSE", "NO"}, {"CLIENT_CA", FCa.CaFile()}});
  QV_REQUIRE_PEER(peer);
  for (bool dataCertificate : {true, false}) {
    SCOPED_TRACE(dataCertificate ? "a certificate for every connection" : "one for the control connection only");
    FtpsClient client(peer, TqvClientTlsMode::ctExplicit);
    TqvFtp& ftp = client.Ftp;
    int requests = 0;
    bool wrongSender = false;
    ftp.OnGetCertificate = [&](void* ASender, TqvCertificate*& ACertificate, TqvCertificateList&, bool& AHandled) {
      if (ASender != &ftp) wrongSender = true;
      if (requests++ == 0 || dataCertificate) {
        ACertificate = FClientCert.get();
        AHandled = true;
      }
    };
    ASSERT_NO_THROW(ftp.Open());
    EXPECT_EQ(requests, 1);
    // A resumed session would carry the certificate along.
    ftp.SessionCache()->Clear();
    if (dataCertificate) {
      DownloadSmall(ftp, peer);
    } else {
      // The server ends the data connection's handshake.
      TqvMemoryStream data;
      EXPECT_THROW(ftp.Download("small.txt", data), Exception);
      if (GetParam().ControlSurvives) {
        EXPECT_TRUE(ftp.Active());
        EXPECT_NO_THROW(ftp.Noop());
      }
    }
    EXPECT_EQ(requests, 2);
    EXPECT_FALSE(wrongSender);
  }
}

TEST_P(FtpsClientCertificate, WithoutOneTheUpgradeFailsAndClosesWithoutQuit) {
  TestPeer peer(GetParam().Peer, {{"TLS", "explicit"}, {"CLIENT_CA", FCa.CaFile()}});
  QV_REQUIRE_PEER(peer);
  FtpsClient client(peer, TqvClientTlsMode::ctExplicit);
  TqvFtp& ftp = client.Ftp;
  // With TLS 1.2 the server judges the certificate inside the handshake
  // (with 1.3 only after the client's last flight, when USER is on its way).
  ftp.SetUseSystemTLSFlags(false);
  ftp.SetTLSFlags(TqvTlsFlags{TqvTlsFlag::tfUseTLS12});
  int closes = 0;
  ftp.OnClose = [&](void*) { ++closes; };
  EXPECT_THROW(ftp.Open(), Exception);
  EXPECT_FALSE(ftp.Active());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(CountCommand(client.Seen, "QUIT"), 0);
  EXPECT_EQ(CountCommand(client.Seen, "USER " + peer.Value("USER")), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, FtpsClientCertificate,
                         testing::Values(CertificateCase{"vsftpd", false}, CertificateCase{"proftpd", true}),
                         [](const testing::TestParamInfo<CertificateCase>& AInfo) {
                           return std::string(AInfo.param.Peer);
                         });

// ---------------------------------------------------------------------------
// Automatic TLS: the default port upgrades, another port speaks TLS at once

// A client whose default port may be the peer's, so that "the default
// port" can be tested without binding port 21.
class DefaultPortFtp : public TqvFtp {
public:
  int GetDefaultPort() const override { return DefaultPort; }
  int DefaultPort = 21;
};

TEST(FtpsAutomatic, UpgradesOnTheDefaultPortAndSpeaksTlsAtOnceElsewhere) {
  TestPeer explicitPeer("vsftpd", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(explicitPeer);
  TestPeer implicitPeer("vsftpd", {{"TLS", "implicit"}});
  QV_REQUIRE_PEER(implicitPeer);
  struct Case {
    const char* Name;
    const TestPeer& Peer;
    int DefaultPort;
    int AuthTls;
  };
  const Case cases[] = {
      {"on the default port", explicitPeer, explicitPeer.Port(), 1},
      {"on another port (the default is 21)", implicitPeer, 21, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpsClient<DefaultPortFtp> client(c.Peer, TqvClientTlsMode::ctAutomatic);
    client.Ftp.DefaultPort = c.DefaultPort;
    ASSERT_NO_THROW(client.Ftp.Open());
    EXPECT_EQ(CountCommand(client.Seen, "AUTH TLS"), c.AuthTls);
    DownloadSmall(client.Ftp, c.Peer);
    EXPECT_EQ(client.Seen.Verifications, 2);
  }
}

// ---------------------------------------------------------------------------
// Upgrading a plain session, and a server without TLS

TEST(FtpsUpgrade, StartTlsOnAPlainSessionSwitchesTlsAndProtectionOn) {
  // pyftpdlib takes AUTH TLS after the login too (vsftpd only before it).
  TestPeer peer("pyftpdlib", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(peer);
  FtpsClient client(peer, TqvClientTlsMode::ctNone);
  TqvFtp& ftp = client.Ftp;
  ftp.SetPassiveMode(false);
  ASSERT_NO_THROW(ftp.Open());
  EXPECT_EQ(client.Seen.Verifications, 0);
  ASSERT_NO_THROW(ftp.StartTls());
  EXPECT_EQ(ftp.UseTLS(), TqvClientTlsMode::ctExplicit);
  EXPECT_TRUE(ftp.PassiveMode());
  EXPECT_TRUE(ftp.DataProtection());
  DownloadSmall(ftp, peer);
  EXPECT_EQ(CountCommand(client.Seen, "PROT P"), 1);
  EXPECT_EQ(client.Seen.Verifications, 2);
}

TEST(FtpsUpgrade, AuthTlsRefusedFailsTheOpen) {
  TestPeer peer("vsftpd");  // no TLS at all
  QV_REQUIRE_PEER(peer);
  Observed seen;
  TqvFtp ftp;
  Configure(ftp, peer, TqvClientTlsMode::ctExplicit, seen);
  try {
    ftp.Open();
    ADD_FAILURE() << "AUTH TLS was not refused";
  } catch (const EqvTcpClientError& e) {
    EXPECT_GE(e.ErrorCode(), 500);
    EXPECT_EQ(e.Message().substr(0, 3), std::to_string(e.ErrorCode()));
  }
  EXPECT_FALSE(ftp.Active());
  EXPECT_EQ(CountCommand(seen, "QUIT"), 0);
}

// ---------------------------------------------------------------------------
// Server verification

TEST(FtpsVerification, TrustDecidesAndTheHandlerMayOverturnEitherWay) {
  TestPeer peer("vsftpd", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(peer);
  qv::test::TqvTestCa otherCa;
  bool ok;
  const std::string successText = GetSspiErrorText(SEC_E_OK, ok);

  {
    SCOPED_TRACE("untrusted: fails with the reason");
    FtpsClient client(peer, TqvClientTlsMode::ctExplicit, otherCa.CaFile());
    try {
      client.Ftp.Open();
      ADD_FAILURE() << "an untrusted certificate passed";
    } catch (const EqvSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), CERT_E_UNTRUSTEDROOT);
      EXPECT_NE(e.Message(), successText);
      EXPECT_FALSE(e.Message().empty());
      ASSERT_EQ(client.Seen.StatusTexts.size(), 1u);
      EXPECT_EQ(client.Seen.StatusTexts[0], e.Message());
    }
    EXPECT_FALSE(client.Ftp.Active());
  }
  {
    SCOPED_TRACE("untrusted, accepted by the handler");
    FtpsClient client(peer, TqvClientTlsMode::ctExplicit, otherCa.CaFile());
    TqvFtp& ftp = client.Ftp;
    std::vector<int> codes;
    std::vector<std::string> subjects;
    ftp.OnVerifyServer = [&](void* ASender, TqvCertificate* ACertificate, const std::string&, int ACode,
                             bool& AVerified) {
      EXPECT_EQ(ASender, &ftp);
      codes.push_back(ACode);
      subjects.push_back(ACertificate ? ACertificate->SubjectDisplayName() : "");
      AVerified = true;
    };
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream data;
    ASSERT_NO_THROW(ftp.Download("small.txt", data));
    // The control and the data connection, both with the failure's code.
    EXPECT_EQ(codes, std::vector<int>(2, CERT_E_UNTRUSTEDROOT));
    EXPECT_EQ(subjects, std::vector<std::string>(2, "localhost"));
  }
  {
    SCOPED_TRACE("trusted, rejected by the handler");
    FtpsClient client(peer, TqvClientTlsMode::ctExplicit);
    TqvFtp& ftp = client.Ftp;
    ftp.OnVerifyServer = [](void*, TqvCertificate*, const std::string&, int, bool& AVerified) { AVerified = false; };
    int closes = 0;
    ftp.OnClose = [&](void*) { ++closes; };
    try {
      ftp.Open();
      ADD_FAILURE() << "the rejection did not fail the open";
    } catch (const EqvSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), 0);
      EXPECT_EQ(e.Message(), successText);
    }
    EXPECT_FALSE(ftp.Active());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(CountCommand(client.Seen, "QUIT"), 0);
  }
}

// The client's CA file, without SSL_CERT_FILE, verifies the control
// connection and every data connection (passive and accepted ones).
TEST(FtpsVerification, TheClientsTrustedCaFileServesEveryConnection) {
  TestPeer peer("vsftpd", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(peer);
  struct Case {
    const char* Name;
    std::string CaFile;
    bool Passive;
  };
  const Case cases[] = {
      {"passive", peer.Value("CERT"), true},
      {"active", peer.Value("CERT"), false},
      {"without the file", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpsClient client(peer, TqvClientTlsMode::ctExplicit, "");
    TqvFtp& ftp = client.Ftp;
    ftp.SetTrustedCAFile(c.CaFile);
    ftp.SetPassiveMode(c.Passive);
    if (c.CaFile.empty()) {
      try {
        ftp.Open();
        ADD_FAILURE() << "verified without the CA file";
      } catch (const EqvSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), CERT_E_UNTRUSTEDROOT) << e.Message();
      }
      EXPECT_FALSE(ftp.Active());
      EXPECT_EQ(client.Seen.StatusCodes, std::vector<int>{CERT_E_UNTRUSTEDROOT});
      EXPECT_EQ(CountCommand(client.Seen, "USER " + peer.Value("USER")), 0);
      continue;
    }
    ASSERT_NO_THROW(ftp.Open());
    TqvStringList names;
    ASSERT_NO_THROW(ftp.GetListing(names, "", false));
    EXPECT_GE(names.IndexOf("small.txt"), 0);
    DownloadSmall(ftp, peer);
    EXPECT_EQ(CountCommand(client.Seen, "PASV"), c.Passive ? 2 : 0);
    // Control, listing and download, each verified on its own.
    EXPECT_EQ(client.Seen.StatusCodes, std::vector<int>(3, SEC_E_OK));
    EXPECT_FALSE(client.Seen.WrongSender);
  }
}

// ---------------------------------------------------------------------------
// Through SOCKS 5 and HTTP CONNECT

struct TunnelCase {
  const char* Name;
  const char* Ftp;
  std::map<std::string, std::string> FtpEnv;
  TqvClientTlsMode Mode;
  const char* Tunnel;  // "dante" or "squid"
};

void PrintTo(const TunnelCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class FtpsTunnel : public testing::TestWithParam<TunnelCase> {};

TEST_P(FtpsTunnel, ControlAndDataConnectionsThroughTheTunnel) {
  const TunnelCase& c = GetParam();
  TestPeer ftpPeer(c.Ftp, c.FtpEnv);
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer tunnel(c.Tunnel);
  QV_REQUIRE_PEER(tunnel);
  FtpsClient client(ftpPeer, c.Mode);
  TqvFtp& ftp = client.Ftp;
  const bool socks = std::string(c.Tunnel) == "dante";
  if (socks) {
    ftp.FirewallSettings().SetServer("127.0.0.1");
    ftp.FirewallSettings().SetPort(tunnel.Port());
    ftp.FirewallSettings().SetFirewallType(ftSocks5);
  } else {
    ftp.ProxySettings().SetProxyType(ptHttpConnect);
    ftp.ProxySettings().SetServer("127.0.0.1");
    ftp.ProxySettings().SetPort(tunnel.Port());
  }
  ASSERT_NO_THROW(ftp.Open());
  // The control connection reached the tunnel, not the server.
  EXPECT_EQ(ftp.GetConnection().RemotePort(), tunnel.Port());
  EXPECT_EQ(CountCommand(client.Seen, "AUTH TLS"), c.Mode == TqvClientTlsMode::ctExplicit ? 1 : 0);
  ListDownloadUpload(ftp, ftpPeer, std::string(c.Name) + ".bin");
  EXPECT_EQ(client.Seen.Verifications, 4);
  EXPECT_FALSE(client.Seen.WrongSender);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, FtpsTunnel,
    testing::Values(TunnelCase{"socks5_explicit", "vsftpd", {{"TLS", "explicit"}}, TqvClientTlsMode::ctExplicit, "dante"},
                    TunnelCase{"socks5_implicit", "vsftpd", {{"TLS", "implicit"}}, TqvClientTlsMode::ctImplicit, "dante"},
                    TunnelCase{"http_connect_explicit", "vsftpd", {{"TLS", "explicit"}}, TqvClientTlsMode::ctExplicit,
                               "squid"},
                    TunnelCase{"http_connect_implicit", "vsftpd", {{"TLS", "implicit"}}, TqvClientTlsMode::ctImplicit,
                               "squid"}),
    [](const testing::TestParamInfo<TunnelCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
