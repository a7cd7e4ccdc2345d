// The TLS-enabled TCP client: the mode table, the streams it makes, its
// settings and events, and the upgrade of an open connection against a
// loopback server that switches to TLS when asked (OpenSSL on its socket).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "client/qvTcpClientTls.h"
#include "client/qvTcpCommandClient.h"
#include "tests/net/netTestPeer.h"
#include "tests/tls/tlsTestCa.h"
#include "tls/qvSspi.h"
#include "tls/qvTlsStream.h"

using namespace qv;
using qv::test::TqvTestCa;
using qv::test::TqvTestCertFiles;
using qv::test::TrustedCertFile;

namespace {

// Milliseconds. Run also divides it by 1000 for a timeval in whole seconds, so keep it a multiple
// of 1000.
constexpr int kTimeOut = 5000;
constexpr int kDefaultPort = 7021;

// A client with a default port of its own and its protected steps in reach.
class ProbeClient : public TqvTcpClientTls {
public:
  // No test connects to this name; it is what the TLS streams must report as their target name.
  ProbeClient() { SetServer("server.example"); }
  ~ProbeClient() override { DestroyClient(); }
  int GetDefaultPort() const override { return kDefaultPort; }
  using TqvTcpClientTls::CreateNetworkStream;

  // Counts each call and by default stops there, so the mode table can be checked on a client that
  // was never opened. With RealStartTls the inherited upgrade runs, and on a closed client that
  // throws.
  void StartTls() override {
    ++StartTlsCalls;
    if (RealStartTls) TqvTcpClientTls::StartTls();
  }
  int StartTlsCalls = 0;
  bool RealStartTls = false;
};

// A null stream also gives false, since dynamic_cast of a null pointer is null.
bool IsTls(const std::unique_ptr<TqvNetworkStream>& AStream) {
  return dynamic_cast<TqvTlsNetworkStream*>(AStream.get()) != nullptr;
}

TEST(TcpClientTls, DefaultsAndTheChangeRule) {
  ProbeClient client;
  EXPECT_EQ(client.UseTLS(), TqvClientTlsMode::ctNone);
  // 28 is 4 + 8 + 16: three flags are on by default.
  EXPECT_EQ(client.TLSFlags().ToBits(), 28u);
  EXPECT_TRUE(client.UseSystemTLSFlags());
  EXPECT_FALSE(client.SendRootCertificate());
  EXPECT_FALSE(client.UseStrongCryptoAlgorithms());
  EXPECT_TRUE(client.CertificateFlags().Empty());
  EXPECT_TRUE(client.CertChainFlags().Empty());
  EXPECT_EQ(client.CertChainRetrievalTimeout(), 0);
  EXPECT_EQ(client.SecurityPackage(), "");
  EXPECT_EQ(client.TrustedCAFile(), "");

  int changes = 0;
  client.OnChanged = [&](void*) { ++changes; };
  // Each value must differ from the default checked above (SetUseSystemTLSFlags passes false
  // because the default is true), or the first call in the loop would raise no change.
  const std::vector<std::function<void()>> setters = {
      [&] { client.SetUseTLS(TqvClientTlsMode::ctImplicit); },
      [&] { client.SetCertificateFlags({TqvCertificateVerifyFlag::cfIgnoreRevocation}); },
      [&] { client.SetCertChainFlags({TqvCertificateChainVerifyFlag::rfCheckAll}); },
      [&] { client.SetCertChainRetrievalTimeout(1500); },
      [&] { client.SetTLSFlags({TqvTlsFlag::tfUseTLS13}); },
      [&] { client.SetUseSystemTLSFlags(false); },
      [&] { client.SetSendRootCertificate(true); },
      [&] { client.SetUseStrongCryptoAlgorithms(true); },
      [&] { client.SetSecurityPackage("pkg"); },
      [&] { client.SetTrustedCAFile("/etc/portulan/ca.pem"); },
  };
  for (const auto& set : setters) {
    // Taken anew for each setter, so one wrong count does not spoil the checks of the setters
    // after it.
    const int before = changes;
    set();
    EXPECT_EQ(changes, before + 1);
    set();  // the same value again: nothing
    EXPECT_EQ(changes, before + 1);
  }
}

// One row of the table: Mode and DefaultPort are the input, TlsAtConnect and ExplicitUpgrade the
// expected outcome.
struct ModeCase {
  TqvClientTlsMode Mode;
  bool DefaultPort;
  bool TlsAtConnect;
  bool ExplicitUpgrade;
};

class TcpClientTlsModes : public testing::TestWithParam<ModeCase> {};

TEST_P(TcpClientTlsModes, StreamAtConnectAndUpgradeFollowTheTable) {
  const ModeCase& m = GetParam();
  ProbeClient client;
  client.SetUseTLS(m.Mode);
  // Here 990 only has to differ from kDefaultPort. The port matters to ctAutomatic alone: on 7021
  // it starts in clear text and upgrades, on 990 it makes a TLS stream at once.
  client.SetPort(m.DefaultPort ? kDefaultPort : 990);
  EXPECT_EQ(IsTls(client.CreateNetworkStream()), m.TlsAtConnect);
  // The result and the counter are checked together: true has to mean that StartTls was really
  // called, and false that it was not.
  EXPECT_EQ(client.StartExplicitTls(), m.ExplicitUpgrade);
  EXPECT_EQ(client.StartTlsCalls, m.ExplicitUpgrade ? 1 : 0);
}

// Four modes with two ports each make the eight rows; a new mode needs a row for the default port
// and one for another port.
INSTANTIATE_TEST_SUITE_P(Table, TcpClientTlsModes,
                         testing::Values(ModeCase{TqvClientTlsMode::ctNone, true, false, false},
                                         ModeCase{TqvClientTlsMode::ctNone, false, false, false},
                                         ModeCase{TqvClientTlsMode::ctAutomatic, true, false, true},
                                         ModeCase{TqvClientTlsMode::ctAutomatic, false, true, false},
                                         ModeCase{TqvClientTlsMode::ctImplicit, true, true, false},
                                         ModeCase{TqvClientTlsMode::ctImplicit, false, true, false},
                                         ModeCase{TqvClientTlsMode::ctExplicit, true, false, true},
                                         ModeCase{TqvClientTlsMode::ctExplicit, false, false, true}));

TEST(TcpClientTls, TlsStreamsCarryTheSettingsAndRaiseTheEventsOnTheClient) {
  ProbeClient client;
  client.SetCertificateFlags({TqvCertificateVerifyFlag::cfIgnoreDateInvalid});
  client.SetCertChainFlags({TqvCertificateChainVerifyFlag::rfExcludeRoot});
  client.SetCertChainRetrievalTimeout(700);
  client.SetTLSFlags({TqvTlsFlag::tfUseTLS12, TqvTlsFlag::tfUseTLS13});
  client.SetUseSystemTLSFlags(false);
  client.SetSendRootCertificate(true);
  client.SetUseStrongCryptoAlgorithms(true);
  client.SetSecurityPackage("pkg");
  client.SetTrustedCAFile("/etc/portulan/ca.pem");
  std::vector<void*> senders;
  client.OnGetCertificate = [&](void* ASender, TqvCertificate*&, TqvCertificateList&, bool& AHandled) {
    senders.push_back(ASender);
    AHandled = true;
  };
  client.OnVerifyServer = [&](void* ASender, TqvCertificate*, const std::string& AText, int ACode, bool& AVerified) {
    senders.push_back(ASender);
    EXPECT_EQ(AText, "text");
    EXPECT_EQ(ACode, 42);
    // Flips the value instead of setting it: true goes in below and false comes out, which shows
    // that the argument travels both ways.
    AVerified = !AVerified;
  };

  // Two streams, so that sharing the cache and the handlers is tested and not just the first
  // creation.
  std::unique_ptr<TqvTlsNetworkStream> a = client.CreateTlsStream();
  std::unique_ptr<TqvTlsNetworkStream> b = client.CreateTlsStream();
  EXPECT_EQ(a->TargetName(), "server.example");
  EXPECT_EQ(a->CertificateFlags(), client.CertificateFlags());
  EXPECT_EQ(a->CertChainFlags(), client.CertChainFlags());
  EXPECT_EQ(a->CertChainRetrievalTimeout(), 700);
  EXPECT_EQ(a->TLSFlags(), client.TLSFlags());
  EXPECT_FALSE(a->UseSystemTLSFlags());
  EXPECT_TRUE(a->SendRootCertificate());
  EXPECT_TRUE(a->UseStrongCryptoAlgorithms());
  EXPECT_EQ(a->SecurityPackage(), "pkg");
  EXPECT_EQ(a->TrustedCAFile(), "/etc/portulan/ca.pem");
  EXPECT_EQ(b->TrustedCAFile(), "/etc/portulan/ca.pem");
  // One cache for every stream of the client: data connections resume.
  ASSERT_NE(client.SessionCache(), nullptr);
  EXPECT_EQ(a->SessionCache(), client.SessionCache());
  EXPECT_EQ(b->SessionCache(), client.SessionCache());

  // What a stream asks is answered by the client's handlers, as the client.
  TqvCertificate* certificate = nullptr;
  TqvCertificateList extras(false);
  bool handled = false;
  // The stream's event is called directly, without a handshake. The sender passed in is the
  // stream, but the client's handler must see the client, as the list of senders checks at the
  // end.
  a->OnGetCertificate(a.get(), certificate, extras, handled);
  EXPECT_TRUE(handled);
  bool verified = true;
  b->OnVerifyPeer(b.get(), nullptr, "text", 42, verified);
  EXPECT_FALSE(verified);
  EXPECT_EQ(senders, (std::vector<void*>{&client, &client}));
}

TEST(TcpClientTls, StartTlsOnAPlainClientSwitchesToExplicit) {
  ProbeClient client;
  client.RealStartTls = true;
  // Not open: the upgrade fails, but the mode is switched first.
  EXPECT_THROW(client.StartTls(), EqvSocketError);
  EXPECT_EQ(client.UseTLS(), TqvClientTlsMode::ctExplicit);
  EXPECT_FALSE(client.Active());
}

// ---------------------------------------------------------------------------
// The upgrade against a server

// Greets in clear text, answers "STARTTLS" with "220 go ahead" and then
// speaks TLS (OpenSSL on the socket): each line gets "200 <line>". Records
// every line it read, clear or protected.
class StartTlsServer {
public:
  explicit StartTlsServer(const TqvTestCertFiles& AFiles) {
    // OpenSSL writes to the socket with send() without MSG_NOSIGNAL: its
    // tickets to a client that already went away must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    FContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(FContext, AFiles.CertFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(FContext, AFiles.KeyFile.c_str(), SSL_FILETYPE_PEM);
    // Started last, because Run uses the listener and the context with its certificate and key
    // from another thread.
    FRun = std::async(std::launch::async, [this] { Run(); });
  }
  // The order matters: shutdown wakes a read that blocks in Run, the wait lets the thread finish,
  // and only then are the descriptor and the context released. Closing the descriptor first could
  // let its number be reused while the thread still reads from it.
  ~StartTlsServer() {
    FListener.Close();
    if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
    if (FRun.valid()) FRun.wait_for(std::chrono::milliseconds(kTimeOut));
    if (FFd >= 0) ::close(FFd);
    SSL_CTX_free(FContext);
  }
  int Port() const { return FListener.Port(); }
  // The lines read, once the client has gone (bounded wait).
  std::vector<std::string> Lines() {
    // FLines has no lock; the finished future is what orders the thread's writes before this read.
    // Close the client first, or the wait lasts until the server's read times out.
    if (FRun.valid()) FRun.wait_for(std::chrono::milliseconds(kTimeOut));
    return FLines;
  }

private:
  // Serves a single connection on the background thread: greeting, clear lines, then TLS until the
  // client leaves. Every early return just ends the thread, and the test sees it as missing lines.
  void Run() {
    pollfd p{FListener.Fd(), POLLIN, 0};
    // Bounds the accept: if no client connects within 5 seconds the thread ends instead of
    // blocking the destructor.
    if (::poll(&p, 1, kTimeOut) != 1) return;
    FFd = FListener.Accept();
    if (FFd < 0) return;
    // 5000 / 1000 gives a limit of 5 seconds for each receive, which also ends an SSL_read on a
    // silent client.
    timeval limit{kTimeOut / 1000, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    qvtest::SendAll(FFd, "220 clear\r\n");
    std::string line;
    while (ReadClearLine(line)) {
      FLines.push_back(line);
      // Any other clear line is recorded but gets no reply.
      if (line != "STARTTLS") continue;
      // Still in clear text: the client starts its handshake only after reading this reply, and
      // SSL_accept then finds the handshake's first byte on the socket.
      qvtest::SendAll(FFd, "220 go ahead\r\n");
      SSL* ssl = SSL_new(FContext);
      SSL_set_fd(ssl, FFd);
      if (SSL_accept(ssl) == 1) ServeProtected(ssl);
      // SSL_set_fd does not hand over the descriptor, so FFd stays open here and is closed by the
      // destructor.
      SSL_free(ssl);
      return;
    }
  }
  bool ReadClearLine(std::string& ALine) {
    ALine.clear();
    char c;
    // One byte at a time on purpose: a larger read could swallow bytes after the line end that
    // belong to the TLS handshake, and SSL_accept would never see them.
    while (::recv(FFd, &c, 1, 0) == 1) {
      if (c == '\n') return true;
      if (c != '\r') ALine += c;
    }
    // The peer closed, an error occurred or the time limit passed; an unfinished line is dropped.
    return false;
  }
  void ServeProtected(SSL* ASsl) {
    // Holds text across reads, because one SSL_read may return half a line or several lines.
    std::string pending;
    char buffer[4096];
    int n;
    while ((n = SSL_read(ASsl, buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t eol;
      while ((eol = pending.find("\r\n")) != std::string::npos) {
        const std::string line = pending.substr(0, eol);
        // Skips the line and its two end bytes: with "PING\r\nBYE\r\n" eol is 4, six bytes go and
        // "BYE\r\n" remains.
        pending.erase(0, eol + 2);
        // The prefix lets a test tell protected lines from clear ones in the same list.
        FLines.push_back("tls:" + line);
        const std::string reply = "200 " + line + "\r\n";
        SSL_write(ASsl, reply.data(), static_cast<int>(reply.size()));
      }
    }
  }

  SSL_CTX* FContext = nullptr;
  qvtest::RawListener FListener;
  int FFd = -1;
  std::vector<std::string> FLines;
  // Declared last and so destroyed first: the destructor of a future from std::async waits for the
  // thread, which still uses the members above.
  std::future<void> FRun;
};

// "220 clear" gives 220; "220-more", "22" or plain text gives 0. The length is tested first so
// that the indexing stays in range.
int ThreeDigits(const std::string& ALine) {
  if (ALine.size() >= 4 && isdigit(ALine[0]) && isdigit(ALine[1]) && isdigit(ALine[2]) && ALine[3] == ' ')
    return std::stoi(ALine.substr(0, 3));
  return 0;
}

// A command client whose upgrade command is STARTTLS and whose goodbye is BYE.
class UpgradingClient : public TqvTcpCommandClient {
public:
  explicit UpgradingClient(int APort) {
    SetServer("localhost");
    SetPort(APort);
    SetTimeOut(kTimeOut);
    OnGetResponseCode = [](void*, const std::string& ALine, int& ACode) { ACode = ThreeDigits(ALine); };
    // Keeps the text before the line end; without a '\r' find returns npos and the whole text is
    // kept.
    OnSendCommand = [this](void*, const std::string& AText) { Sent.push_back(AText.substr(0, AText.find('\r'))); };
  }
  ~UpgradingClient() override { DestroyClient(); }
  // The command and its 220 must be exchanged in clear text before the inherited handshake starts,
  // since the server switches to TLS right after that reply.
  void StartTls() override {
    SendCommand("STARTTLS", {220});
    TqvTcpCommandClient::StartTls();
  }
  std::vector<std::string> Sent;

protected:
  // The greeting has to be consumed first, or it would be taken for the reply to STARTTLS. With
  // ctNone StartExplicitTls does nothing, so the same class also opens a plain session.
  void StartSession() override {
    WaitResponse({220});
    StartExplicitTls();
  }
  void EndSession() override { SendCommandQuiet("BYE", {200}); }
};

class TcpClientTlsUpgrade : public testing::Test {
protected:
  TcpClientTlsUpgrade() : FTrust(FCa.CaFile()), FServerFiles(FCa.IssueServer("server")) {}

  // Must stay first: members are built in declaration order, and the two below are made from this
  // authority.
  TqvTestCa FCa;
  TrustedCertFile FTrust;
  TqvTestCertFiles FServerFiles;
};

TEST_F(TcpClientTlsUpgrade, ExplicitUpgradeAtTheProtocolsPoint) {
  StartTlsServer server(FServerFiles);
  UpgradingClient client(server.Port());
  client.SetUseTLS(TqvClientTlsMode::ctExplicit);
  int verifications = 0;
  client.OnVerifyServer = [&](void* ASender, TqvCertificate*, const std::string&, int ACode, bool& AVerified) {
    EXPECT_EQ(ASender, &client);
    EXPECT_EQ(ACode, 0);
    // The handler is asked even when the check succeeded: code 0 and a true verdict come in,
    // because the fixture trusts the issuing authority.
    EXPECT_TRUE(AVerified);
    ++verifications;
  };
  ASSERT_NO_THROW(client.Open());
  EXPECT_EQ(verifications, 1);
  EXPECT_TRUE(dynamic_cast<TqvTlsNetworkStream*>(client.GetConnection().NetworkStreamOrNull()));
  ASSERT_NO_THROW(client.SendCommand("PING", {200}));
  client.Close();
  // Only STARTTLS travelled in clear text; the command and the goodbye both went through TLS.
  EXPECT_EQ(server.Lines(), (std::vector<std::string>{"STARTTLS", "tls:PING", "tls:BYE"}));
}

// A failed upgrade closes the client (OnClose), without the goodbye, and
// raises the handshake's error.
TEST_F(TcpClientTlsUpgrade, FailedUpgradeClosesWithoutTheSessionEnd) {
  StartTlsServer server(FServerFiles);
  UpgradingClient client(server.Port());
  // Not started from the session: on the open client, by hand.
  ASSERT_NO_THROW(client.Open());
  // Set after Open, which made no handshake in the default ctNone mode, so the refusal hits the
  // upgrade alone.
  client.OnVerifyServer = [](void*, TqvCertificate*, const std::string&, int, bool& AVerified) { AVerified = false; };
  int closes = 0;
  client.OnClose = [&](void*) { ++closes; };
  try {
    client.StartTls();
    ADD_FAILURE() << "the upgrade did not fail";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 0);  // the verdict of the handler, on a trusted certificate
  }
  // The switch of mode outlasts the failure.
  EXPECT_EQ(client.UseTLS(), TqvClientTlsMode::ctExplicit);
  EXPECT_FALSE(client.Active());
  EXPECT_FALSE(client.InProgress());
  EXPECT_EQ(closes, 1);
  // No BYE was sent, although the client was closed.
  EXPECT_EQ(client.Sent, (std::vector<std::string>{"STARTTLS"}));
}

TEST_F(TcpClientTlsUpgrade, ImplicitTlsFailsTheOpenAndLeavesTheClientClosed) {
  // The server speaks clear text first: a handshake cannot succeed.
  StartTlsServer server(FServerFiles);
  UpgradingClient client(server.Port());
  client.SetUseTLS(TqvClientTlsMode::ctImplicit);
  EXPECT_ANY_THROW(client.Open());
  EXPECT_FALSE(client.Active());
  // The open failed before StartSession could send STARTTLS, and no goodbye was tried.
  EXPECT_TRUE(client.Sent.empty());
}

}  // namespace
