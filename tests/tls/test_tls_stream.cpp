// The TLS network stream over loopback: a client stream on a real
// connection against OpenSSL itself (which lets the test cut records where
// it likes), and the server role of the stream against its client role.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/qvMessageQueue.h"
#include "net/qvConnection.h"
#include "tests/net/netTestPeer.h"
#include "tests/tls/tlsTestCa.h"
#include "tls/qvSspi.h"
#include "tls/qvTlsStream.h"

using namespace qv;
using qv::test::TqvTestCa;
using qv::test::TqvTestCertFiles;
using qv::test::TrustedCertFile;
using qvtest::RawListener;

namespace {

constexpr int kTimeOut = 5000;

bool WaitFd(int AFd, short AEvents, int AMs = kTimeOut) {
  pollfd p{AFd, AEvents, 0};
  return ::poll(&p, 1, AMs) == 1;
}

std::string RandomBytes(std::size_t ACount) {
  std::mt19937 random(7);
  std::string data(ACount, '\0');
  for (char& c : data) c = static_cast<char>(random() & 0xFF);
  return data;
}

// Reads until AData holds at least ACount bytes (a read may deliver none:
// TLS 1.3 session tickets carry no data) or the connection closed.
void ReadAtLeast(TqvTcpClientConnection& AConnection, TqvMemoryStream& AData, std::int64_t ACount) {
  for (int reads = 0; AConnection.Active() && AData.Size() < ACount && reads < 1000; ++reads) AConnection.ReadData(&AData);
}

// The server side played by OpenSSL over memory BIOs and a blocking socket:
// the test decides which encrypted bytes go out when. It accepts and
// shakes hands on its own thread (while the stream's open runs), then
// belongs to whichever single thread uses it.
class OpenSslServer {
public:
  // AReceiveBuffer: SO_RCVBUF of the accepted socket (0: the system's).
  explicit OpenSslServer(SSL_CTX* AContext, int AReceiveBuffer = 0) : FContext(AContext) {
    if (AReceiveBuffer > 0)
      ::setsockopt(FListener.Fd(), SOL_SOCKET, SO_RCVBUF, &AReceiveBuffer, sizeof AReceiveBuffer);
    FHandshake = std::async(std::launch::async, [this] { return AcceptAndHandshake(); });
  }
  ~OpenSslServer() {
    FListener.Close();
    if (FHandshake.valid()) FHandshake.wait_for(std::chrono::milliseconds(kTimeOut));
    if (FSsl) SSL_free(FSsl);
    if (FFd >= 0) ::close(FFd);
  }

  int Port() const { return FListener.Port(); }
  // True once the handshake has completed (bounded wait).
  bool Established() {
    if (FHandshake.valid() && FHandshake.wait_for(std::chrono::milliseconds(kTimeOut)) == std::future_status::ready)
      FEstablished = FHandshake.get();
    return FEstablished;
  }
  int Version() const { return SSL_version(FSsl); }
  int Fd() const { return FFd; }
  bool SessionReused() const { return SSL_session_reused(FSsl) == 1; }

  // The records of APlain (one per SSL_write), not yet sent.
  std::string Seal(const std::string& APlain) {
    SSL_write(FSsl, APlain.data(), static_cast<int>(APlain.size()));
    return Pending();
  }
  void SendRaw(const std::string& ABytes) { qvtest::SendAll(FFd, ABytes); }
  // A further TLS 1.3 session ticket, not yet sent.
  std::string NewSessionTicket() {
    if (SSL_new_session_ticket(FSsl) != 1 || SSL_do_handshake(FSsl) != 1) return {};
    return Pending();
  }
  // The closing alert, sent; the socket stays open.
  void SendCloseNotify() {
    SSL_shutdown(FSsl);
    SendRaw(Pending());
  }
  // Plain bytes until ACount arrived, the peer closed or the time is up.
  std::string ReadPlain(std::size_t ACount) {
    std::string plain;
    char buffer[16384];
    while (plain.size() < ACount) {
      int n = SSL_read(FSsl, buffer, sizeof buffer);
      if (n > 0) {
        plain.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (SSL_get_error(FSsl, n) != SSL_ERROR_WANT_READ || !Receive()) break;
    }
    return plain;
  }
  // Reads to the end: true when the closing alert came before the end of
  // the connection. The plain bytes before it go to APlain, if given.
  bool ReadsCloseNotify(std::string* APlain = nullptr) {
    char buffer[16384];
    for (;;) {
      int n = SSL_read(FSsl, buffer, sizeof buffer);
      if (n > 0) {
        if (APlain) APlain->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      int e = SSL_get_error(FSsl, n);
      if (e == SSL_ERROR_ZERO_RETURN) return true;
      if (e != SSL_ERROR_WANT_READ || !Receive()) return false;
    }
  }

private:
  bool AcceptAndHandshake() {
    if (!WaitFd(FListener.Fd(), POLLIN)) return false;
    FFd = FListener.Accept();
    if (FFd < 0) return false;
    FSsl = SSL_new(FContext);
    SSL_set_bio(FSsl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(FSsl);
    for (;;) {
      int r = SSL_do_handshake(FSsl);
      SendRaw(Pending());
      if (r == 1) return true;
      if (SSL_get_error(FSsl, r) != SSL_ERROR_WANT_READ || !Receive()) return false;
    }
  }
  // One receive into OpenSSL; false at the end or on time-out.
  bool Receive() {
    if (!WaitFd(FFd, POLLIN)) return false;
    char buffer[65536];
    ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    BIO_write(SSL_get_rbio(FSsl), buffer, static_cast<int>(n));
    return true;
  }
  std::string Pending() {
    std::string bytes;
    char buffer[16384];
    int n;
    while ((n = BIO_read(SSL_get_wbio(FSsl), buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
    return bytes;
  }

  SSL_CTX* FContext;
  RawListener FListener;
  int FFd = -1;
  SSL* FSsl = nullptr;
  std::future<bool> FHandshake;
  bool FEstablished = false;
};

class TlsStreamTest : public testing::Test {
protected:
  TlsStreamTest() : FTrust(FCa.CaFile()) {
    FServerFiles = FCa.IssueServer("server");
    FContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(FContext, FServerFiles.CertFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(FContext, FServerFiles.KeyFile.c_str(), SSL_FILETYPE_PEM);
  }
  ~TlsStreamTest() override { SSL_CTX_free(FContext); }

  // A client connection with a TLS stream aimed at APort (not opened).
  TqvTlsNetworkStream& Prepare(TqvTcpClientConnection& AConnection) {
    auto stream = std::make_unique<TqvTlsNetworkStream>();
    TqvTlsNetworkStream& s = *stream;
    s.SetTargetName("localhost");
    AConnection.SetNetworkStream(std::move(stream));
    AConnection.SetTimeOut(kTimeOut);
    return s;
  }

  // Opens AConnection to AServer and exchanges one record, so that what the
  // server sent after its handshake (TLS 1.3 tickets) has been read.
  void OpenAndSettle(TqvTcpClientConnection& AConnection, OpenSslServer& AServer) {
    AConnection.Open("127.0.0.1", AServer.Port());
    ASSERT_TRUE(AServer.Established());
    AServer.SendRaw(AServer.Seal("settled"));
    TqvMemoryStream data;
    ReadAtLeast(AConnection, data, 7);
    ASSERT_EQ(data.DataString(), "settled");
  }

  TqvTestCa FCa;
  TrustedCertFile FTrust;
  TqvTestCertFiles FServerFiles;
  SSL_CTX* FContext = nullptr;
};

// ---------------------------------------------------------------------------
// Opening

TEST_F(TlsStreamTest, HandshakeInsideTheOpenReadyOnlyAfterVerification) {
  OpenSslServer server(FContext);
  TqvTcpClientConnection c;
  TqvTlsNetworkStream& s = Prepare(c);
  std::vector<std::string> events;
  s.OnVerifyPeer = [&](void* ASender, TqvCertificate* ACertificate, const std::string& AText, int ACode,
                       bool& AVerified) {
    EXPECT_EQ(ASender, &s);
    ASSERT_NE(ACertificate, nullptr);
    EXPECT_EQ(ACertificate->SubjectDisplayName(), "localhost");
    bool found;
    EXPECT_EQ(AText, GetSspiErrorText(0, found));
    EXPECT_EQ(ACode, 0);
    EXPECT_TRUE(AVerified);
    events.push_back("verified");
  };
  c.OnReady = [&](void*) { events.push_back(s.State() == TqvTlsState::tsReady ? "ready" : "ready too early"); };
  ASSERT_NO_THROW(c.Open("127.0.0.1", server.Port()));
  ASSERT_TRUE(server.Established());
  // Once each, in this order, and all inside Open.
  EXPECT_EQ(events, (std::vector<std::string>{"verified", "ready"}));
  EXPECT_TRUE(s.Verified());
  EXPECT_EQ(s.PendingAction(), paNone);

  c.WriteString("ping", "");
  EXPECT_EQ(server.ReadPlain(4), "ping");
  server.SendRaw(server.Seal("pong"));
  TqvMemoryStream data;
  ReadAtLeast(c, data, 4);
  EXPECT_EQ(data.DataString(), "pong");
  // The plain bytes reached the connection's progress; the encrypted ones
  // are counted apart.
  EXPECT_GT(s.RawCount(), 4);
}

struct VersionCase {
  TqvTlsFlag Flag;
  int Version;
};

class TlsStreamVersion : public TlsStreamTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(TlsStreamVersion, ExactlyTheVersionsOfTheFlagsAndResumptionWithTheSharedCache) {
  auto cache = std::make_shared<TqvTlsSessionCache>();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "full handshake" : "resumed");
    OpenSslServer server(FContext);
    TqvTcpClientConnection c;
    TqvTlsNetworkStream& s = Prepare(c);
    s.SetUseSystemTLSFlags(false);
    s.SetTLSFlags(TqvTlsFlags{GetParam().Flag});
    s.SetSessionCache(cache);
    ASSERT_NO_THROW(c.Open("127.0.0.1", server.Port()));
    ASSERT_TRUE(server.Established());
    EXPECT_EQ(server.Version(), GetParam().Version);
    EXPECT_EQ(server.SessionReused(), round == 1);
    EXPECT_EQ(s.GetEngine()->SessionReused(), round == 1);
    // A data exchange: with TLS 1.3 the tickets come after the handshake.
    server.SendRaw(server.Seal("x"));
    TqvMemoryStream data;
    ReadAtLeast(c, data, 1);
    EXPECT_EQ(data.DataString(), "x");
    c.Close(true);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsStreamVersion,
                         testing::Values(VersionCase{TqvTlsFlag::tfUseTLS12, TLS1_2_VERSION},
                                         VersionCase{TqvTlsFlag::tfUseTLS13, TLS1_3_VERSION}),
                         [](const testing::TestParamInfo<VersionCase>& AInfo) {
                           return AInfo.param.Version == TLS1_2_VERSION ? std::string("tls12") : std::string("tls13");
                         });

// The verification decides the open; the handler may overturn it.
struct VerificationCase {
  const char* Name;
  bool Trusted;                       // through SSL_CERT_FILE
  bool CaFile;                        // through the stream's TrustedCAFile
  std::optional<bool> HandlerAnswer;  // none: no handler
  bool Opens;
  int Code;  // of the failure
};

class TlsStreamVerification : public TlsStreamTest, public testing::WithParamInterface<VerificationCase> {};

TEST_P(TlsStreamVerification, OpenFollowsTheVerdict) {
  const VerificationCase& v = GetParam();
  TqvTestCa otherCa;
  std::optional<TrustedCertFile> untrusted;
  if (!v.Trusted) untrusted.emplace(otherCa.CaFile());
  OpenSslServer server(FContext);
  TqvTcpClientConnection c;
  TqvTlsNetworkStream& s = Prepare(c);
  if (v.CaFile) s.SetTrustedCAFile(FCa.CaFile());
  std::string handlerText;
  if (v.HandlerAnswer)
    s.OnVerifyPeer = [&](void*, TqvCertificate*, const std::string& AText, int, bool& AVerified) {
      handlerText = AText;
      AVerified = *v.HandlerAnswer;
    };
  int ready = 0;
  c.OnReady = [&](void*) { ++ready; };
  try {
    c.Open("127.0.0.1", server.Port());
    EXPECT_TRUE(v.Opens);
    EXPECT_EQ(ready, 1);
  } catch (const EqvSocketError& e) {
    EXPECT_FALSE(v.Opens) << e.Message();
    EXPECT_EQ(e.ErrorCode(), v.Code);
    bool found;
    EXPECT_EQ(e.Message(), GetSspiErrorText(v.Code, found));
    if (v.HandlerAnswer) {
      EXPECT_EQ(handlerText, e.Message());
    }
    EXPECT_EQ(ready, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, TlsStreamVerification,
    testing::Values(VerificationCase{"trusted", true, false, std::nullopt, true, 0},
                    VerificationCase{"untrusted", false, false, std::nullopt, false, CERT_E_UNTRUSTEDROOT},
                    VerificationCase{"trusted_by_the_ca_file", false, true, std::nullopt, true, 0},
                    VerificationCase{"untrusted_accepted", false, false, true, true, 0},
                    VerificationCase{"trusted_rejected", true, false, false, false, 0}),
    [](const testing::TestParamInfo<VerificationCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(TlsStreamTest, TheCaFileReachesTheEngineAndAStreamThatTakesOver) {
  OpenSslServer server(FContext);
  TqvTcpClientConnection c;
  TqvTlsNetworkStream& s = Prepare(c);
  s.SetTrustedCAFile(FCa.CaFile());
  ASSERT_NO_THROW(c.Open("127.0.0.1", server.Port()));
  ASSERT_NE(s.GetEngine(), nullptr);
  EXPECT_EQ(s.GetEngine()->TrustedCAFile(), FCa.CaFile());
  // Changed on the open stream: its engine at once.
  s.SetTrustedCAFile(FServerFiles.CertFile);
  EXPECT_EQ(s.GetEngine()->TrustedCAFile(), FServerFiles.CertFile);
  // A stream installed on the connection takes it over.
  auto next = std::make_unique<TqvTlsNetworkStream>();
  TqvTlsNetworkStream& n = *next;
  c.SetNetworkStream(std::move(next));
  EXPECT_EQ(n.TrustedCAFile(), FServerFiles.CertFile);
}

// A handshake that fails inside a bare connection's open (the peer's
// certificate, or no common version) leaves no connection behind: the
// socket is closed with an orderly end, nothing sent after the failure.
TEST_F(TlsStreamTest, AFailedHandshakeClosesTheSocketOfTheOpen) {
  TqvTestCa otherCa;
  for (bool verification : {true, false}) {
    SCOPED_TRACE(verification ? "verification fails" : "no common version");
    std::optional<TrustedCertFile> untrusted;
    if (verification) untrusted.emplace(otherCa.CaFile());
    SSL_CTX_set_max_proto_version(FContext, verification ? 0 : TLS1_2_VERSION);
    OpenSslServer server(FContext);
    TqvTcpClientConnection c;
    TqvTlsNetworkStream& s = Prepare(c);
    if (!verification) {
      s.SetUseSystemTLSFlags(false);
      s.SetTLSFlags(TqvTlsFlags{TqvTlsFlag::tfUseTLS13});
    }
    int fd = -1;
    struct stat opened {};
    s.OnVerifyPeer = [&](void*, TqvCertificate*, const std::string&, int, bool&) {
      fd = c.Socket().Handle();
      ::fstat(fd, &opened);
    };
    try {
      c.Open("127.0.0.1", server.Port());
      ADD_FAILURE() << "opened";
    } catch (const Exception& e) {
      if (verification) {
        const auto* error = dynamic_cast<const EqvSocketError*>(&e);
        ASSERT_NE(error, nullptr) << e.Message();
        EXPECT_EQ(error->ErrorCode(), CERT_E_UNTRUSTEDROOT);
      } else {
        const auto* error = dynamic_cast<const EqvSSPIError*>(&e);
        ASSERT_NE(error, nullptr) << e.Message();
        EXPECT_EQ(error->ErrorCode(), SEC_E_ALGORITHM_MISMATCH) << e.Message();
      }
    }
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(c.Socket().Handle(), INVALID_SOCKET);
    if (verification) {
      ASSERT_GE(fd, 0);
      // Closed: the number is free, or another thread already reuses it
      // for something else.
      struct stat now {};
      if (::fstat(fd, &now) == 0)
        EXPECT_FALSE(now.st_dev == opened.st_dev && now.st_ino == opened.st_ino) << "the socket is still open";
      else
        EXPECT_EQ(errno, EBADF);
    }
    // The server sees the end of the connection (no reset).
    EXPECT_FALSE(server.Established());
    ASSERT_TRUE(WaitFd(server.Fd(), POLLIN | POLLRDHUP));
    char byte;
    EXPECT_EQ(::recv(server.Fd(), &byte, 1, MSG_DONTWAIT), 0) << std::strerror(errno);
  }
}

// An Abort while the handshake inside the open waits for the server ends
// the open quietly, with no connection left that looks established.
TEST_F(TlsStreamTest, AbortDuringTheHandshakeLeavesNoConnection) {
  qvtest::RawListener silent;
  TqvTcpClientConnection c;
  Prepare(c);
  c.SetTimeOut(60000);
  bool verified = false;
  static_cast<TqvTlsNetworkStream&>(c.NetworkStream()).OnVerifyPeer =
      [&](void*, TqvCertificate*, const std::string&, int, bool&) { verified = true; };
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { c.Abort(); });
  // The server takes the client's hello, never answers it, and has the
  // client aborted while it waits for the answer.
  std::future<void> server = std::async(std::launch::async, [&] {
    pollfd p{silent.Fd(), POLLIN, 0};
    if (::poll(&p, 1, kTimeOut) != 1) return;
    const int fd = silent.Accept();
    char hello[512];
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, kTimeOut) == 1 && ::recv(fd, hello, sizeof hello, 0) > 0) PostMessage(w, WM_USER, 0, 0);
    pollfd r{fd, POLLIN | POLLRDHUP, 0};
    ::poll(&r, 1, kTimeOut);  // until the client lets go
    ::close(fd);
  });
  EXPECT_NO_THROW(c.Open("127.0.0.1", silent.Port()));
  server.wait();
  ReleaseMessageWindow(w);
  EXPECT_TRUE(c.Aborted());
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(c.Socket().Handle(), INVALID_SOCKET);
  EXPECT_FALSE(verified);
}

// ---------------------------------------------------------------------------
// Receiving

// A client stream opened to its OpenSSL server, with what the server sent
// after the handshake read.
class SettledTlsStreamTest : public TlsStreamTest {
protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(OpenAndSettle(FConnection, FServer)); }

  OpenSslServer FServer{FContext};
  TqvTcpClientConnection FConnection;
  TqvTlsNetworkStream& FStream = Prepare(FConnection);
};

class TlsStreamRecordSplit : public SettledTlsStreamTest, public testing::WithParamInterface<int> {};

TEST_P(TlsStreamRecordSplit, FirstReadDeliversNothingAndAsksForMore) {
  const std::string plain = "a record cut in two pieces";
  const std::string record = FServer.Seal(plain);
  const std::size_t cut = GetParam() >= 0 ? static_cast<std::size_t>(GetParam()) : record.size() + GetParam();

  FServer.SendRaw(record.substr(0, cut));
  ASSERT_TRUE(WaitFd(FConnection.Socket().Handle(), POLLIN));
  TqvMemoryStream data;
  EXPECT_TRUE(FStream.Read(&data));
  EXPECT_EQ(data.Size(), 0);
  EXPECT_EQ(FStream.PendingAction(), paRead);

  FServer.SendRaw(record.substr(cut));
  ASSERT_TRUE(WaitFd(FConnection.Socket().Handle(), POLLIN));
  EXPECT_TRUE(FStream.Read(&data));
  EXPECT_EQ(data.DataString(), plain);
  EXPECT_EQ(FStream.PendingAction(), paNone);
}

// Sending does not disturb a record half received.
TEST_F(SettledTlsStreamTest, AWriteBetweenThePiecesOfARecordKeepsTheFirstPiece) {
  const std::string record = FServer.Seal("the reply");
  FServer.SendRaw(record.substr(0, 10));
  ASSERT_TRUE(WaitFd(FConnection.Socket().Handle(), POLLIN));
  TqvMemoryStream data;
  FStream.Read(&data);
  ASSERT_EQ(data.Size(), 0);
  FConnection.WriteString("the next command", "");
  EXPECT_EQ(FServer.ReadPlain(16), "the next command");
  FServer.SendRaw(record.substr(10));
  ReadAtLeast(FConnection, data, 9);
  EXPECT_EQ(data.DataString(), "the reply");
}

// Inside the header, right after it, in the middle, one byte short.
INSTANTIATE_TEST_SUITE_P(Cuts, TlsStreamRecordSplit, testing::Values(3, 5, 20, -1));

TEST_F(SettledTlsStreamTest, SeveralRecordsInOneReadAndAPartialOneKept) {
  // Sealed in order: the records carry sequence numbers.
  const std::string first = FServer.Seal("first ");
  const std::string second = FServer.Seal("second ");
  const std::string third = FServer.Seal("third");
  FServer.SendRaw(first + second + third.substr(0, third.size() / 2));
  ASSERT_TRUE(WaitFd(FConnection.Socket().Handle(), POLLIN));
  TqvMemoryStream data;
  FStream.Read(&data);
  EXPECT_EQ(data.DataString(), "first second ");
  EXPECT_EQ(FStream.PendingAction(), paRead);
  // The connection follows the request for the rest.
  FServer.SendRaw(third.substr(third.size() / 2));
  FConnection.ReadData(&data);
  EXPECT_EQ(FStream.PendingAction(), paNone);
  EXPECT_EQ(data.DataString(), "first second third");
}

TEST_F(SettledTlsStreamTest, DataDecryptedWithoutATargetIsHandedToTheNextRead) {
  FServer.SendRaw(FServer.Seal("kept"));
  ASSERT_TRUE(WaitFd(FConnection.Socket().Handle(), POLLIN));
  FStream.Read(nullptr);  // as a negotiation's read does
  EXPECT_TRUE(FStream.DataPending());
  TqvMemoryStream data;
  FConnection.ReadData(&data);
  EXPECT_EQ(data.DataString(), "kept");
  EXPECT_FALSE(FStream.DataPending());
}

TEST_F(TlsStreamTest, ThePeersCloseAlertClosesTheConnection) {
  OpenSslServer server(FContext);
  TqvTcpClientConnection c;
  Prepare(c);
  ASSERT_NO_THROW(c.Open("127.0.0.1", server.Port()));
  ASSERT_TRUE(server.Established());
  server.SendRaw(server.Seal("last words"));
  server.SendCloseNotify();  // the TCP connection itself stays open
  TqvMemoryStream data;
  while (c.Active() && data.Size() < 10) c.ReadData(&data);
  EXPECT_EQ(data.DataString(), "last words");
  if (c.Active()) c.ReadData(&data);
  EXPECT_FALSE(c.Active());
}

// A read yields after YieldBytes even when the peer's close has been
// reported already: what still waits in the socket must not be dropped,
// also when the yield falls between two records (no partial record asks
// for another read).
TEST_F(TlsStreamTest, ReadUntilCloseTakesEverythingBehindAReportedClose) {
  struct RestoreYield {
    std::int64_t Saved = TqvNetworkStream::YieldBytes;
    ~RestoreYield() { TqvNetworkStream::YieldBytes = Saved; }
  } restore;
  OpenSslServer server(FContext);
  TqvTcpClientConnection c;
  TqvTlsNetworkStream& s = Prepare(c);
  s.SetUseSystemTLSFlags(false);
  s.SetTLSFlags(TqvTlsFlags{TqvTlsFlag::tfUseTLS13});
  ASSERT_NO_FATAL_FAILURE(OpenAndSettle(c, server));
  // TLS 1.3 records of 100 plain bytes take 122; each socket read takes
  // exactly ten of them and then yields.
  const TqvStreamSizes& sizes = s.GetEngine()->GetStreamSizes();
  c.SetBatchSize(10 * 122 - static_cast<int>(sizes.Header + sizes.Trailer));
  TqvNetworkStream::YieldBytes = 1;
  std::string plain, records;
  for (int i = 0; i < 100; ++i) {
    const std::string piece = RandomBytes(100);
    plain += piece;
    records += server.Seal(piece);
  }
  ASSERT_EQ(records.size(), 100u * 122u);
  server.SendRaw(records);
  server.SendCloseNotify();
  ::shutdown(server.Fd(), SHUT_WR);
  // Everything is in our socket once its end is.
  ASSERT_TRUE(WaitFd(c.Socket().Handle(), POLLRDHUP));
  c.SetReadUntilClose(true);
  c.SetKeepOnPeerClose(true);
  TqvMemoryStream data;
  c.ReadData(&data);
  EXPECT_EQ(data.Size(), static_cast<std::int64_t>(plain.size()));
  EXPECT_TRUE(data.DataString() == plain);
  EXPECT_TRUE(s.PeerClosed());
}

// ---------------------------------------------------------------------------
// Sending and closing

TEST_F(TlsStreamTest, BlockedWriteResumesWithTheSameRecords) {
  OpenSslServer server(FContext, 65536);
  TqvTcpClientConnection c;
  TqvTlsNetworkStream& s = Prepare(c);
  ASSERT_NO_THROW(c.Open("127.0.0.1", server.Port()));
  ASSERT_TRUE(server.Established());
  int small = 16384;
  ::setsockopt(c.Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::int64_t progress = 0;
  c.OnProgress = [&](void*, std::int64_t ABytes, std::int64_t) { progress = ABytes; };

  const std::string plain = RandomBytes(2 * 1024 * 1024);
  TqvMemoryStream data;
  data.WriteString(plain);
  data.SetPosition(0);
  // Nobody reads: the socket fills up and the write stops half-way.
  bool done = s.Write(&data);
  ASSERT_FALSE(done);
  ASSERT_GT(s.UnsentRecordBytes(), 0);
  ASSERT_GT(s.PendingPlainCount(), 0);
  // Only plain bytes whose records are out count as written.
  EXPECT_LT(data.Position(), static_cast<std::int64_t>(plain.size()));
  EXPECT_EQ(progress, data.Position());

  auto received = std::async(std::launch::async, [&] { return server.ReadPlain(plain.size()); });
  for (int rounds = 0; !done && rounds < 100000; ++rounds) {
    ASSERT_TRUE(WaitFd(c.Socket().Handle(), POLLOUT));
    const std::int64_t before = data.Position();
    done = s.Write(&data);
    EXPECT_GE(data.Position(), before);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(data.Position(), static_cast<std::int64_t>(plain.size()));
  EXPECT_EQ(progress, static_cast<std::int64_t>(plain.size()));
  ASSERT_EQ(received.wait_for(std::chrono::milliseconds(kTimeOut)), std::future_status::ready);
  // Re-encrypted or lost records would show here (or fail OpenSSL's checks).
  EXPECT_TRUE(received.get() == plain);
}

// The closing alert goes out behind the records a blocked write left, and
// the peer gets all of them before it.
TEST_F(TlsStreamTest, AnOrderlyCloseAfterABlockedWriteSendsTheAlertLast) {
  OpenSslServer server(FContext, 65536);
  TqvTcpClientConnection c;
  TqvTlsNetworkStream& s = Prepare(c);
  ASSERT_NO_THROW(c.Open("127.0.0.1", server.Port()));
  ASSERT_TRUE(server.Established());
  int small = 16384;
  ::setsockopt(c.Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string plain = RandomBytes(2 * 1024 * 1024);
  TqvMemoryStream data;
  data.WriteString(plain);
  data.SetPosition(0);
  ASSERT_FALSE(s.Write(&data));
  ASSERT_GT(s.UnsentRecordBytes(), 0);
  // What left and what waits in the records.
  const std::size_t encrypted = static_cast<std::size_t>(data.Position() + s.PendingPlainCount());

  std::string received;
  auto alert = std::async(std::launch::async, [&] { return server.ReadsCloseNotify(&received); });
  c.Close(true);
  EXPECT_FALSE(c.Active());
  ASSERT_EQ(alert.wait_for(std::chrono::milliseconds(2 * kTimeOut)), std::future_status::ready);
  EXPECT_TRUE(alert.get());
  EXPECT_EQ(received.size(), encrypted);
  EXPECT_TRUE(received == plain.substr(0, encrypted));
}

// What the server sends after our closing alert (a TLS 1.3 session ticket
// it was late with, a record) must not meet a closed socket: the reset that
// earns throws away whatever of ours the server has not read yet. With
// DrainOnClose the close takes it and waits for the server's end.
struct LateBytesCase {
  const char* Name;
  bool Ticket;  // else a record of application data
};

class TlsStreamLateBytes : public TlsStreamTest, public testing::WithParamInterface<LateBytesCase> {};

TEST_P(TlsStreamLateBytes, AnOrderlyCloseTakesThemAndTheServerGetsEverythingAndACleanEnd) {
  OpenSslServer server(FContext);
  TqvTcpClientConnection c;
  TqvTlsNetworkStream& s = Prepare(c);
  s.SetUseSystemTLSFlags(false);
  s.SetTLSFlags(TqvTlsFlags{TqvTlsFlag::tfUseTLS13});
  c.SetDrainOnClose(true);
  ASSERT_NO_FATAL_FAILURE(OpenAndSettle(c, server));
  const std::string late = GetParam().Ticket ? server.NewSessionTicket() : server.Seal(RandomBytes(5000));
  ASSERT_FALSE(late.empty());
  struct End {
    std::string Plain;
    bool CloseNotify = false;
    int Error = 0;
  };
  auto peer = std::async(std::launch::async, [&] {
    End end;
    end.CloseNotify = server.ReadsCloseNotify(&end.Plain);
    end.Error = qvtest::SendLateAndEnd(server.Fd(), late, kTimeOut);
    return end;
  });
  const std::string plain = RandomBytes(300000);
  TqvMemoryStream data;
  data.WriteString(plain);
  data.SetPosition(0);
  c.WriteData(&data);
  EXPECT_NO_THROW(c.Close(true));
  EXPECT_FALSE(c.Active());
  ASSERT_EQ(peer.wait_for(std::chrono::milliseconds(2 * kTimeOut)), std::future_status::ready);
  const End end = peer.get();
  EXPECT_TRUE(end.CloseNotify);
  EXPECT_TRUE(end.Plain == plain);
  EXPECT_EQ(end.Error, 0) << std::strerror(end.Error);
}

INSTANTIATE_TEST_SUITE_P(Late, TlsStreamLateBytes,
                         testing::Values(LateBytesCase{"session_ticket", true}, LateBytesCase{"record", false}),
                         [](const testing::TestParamInfo<LateBytesCase>& AInfo) { return std::string(AInfo.param.Name); });

// OpenSSL marks a TLS 1.3 session it resumed as used up. A connection that
// brings no new ticket (an FTPS upload's: nothing is read from it) must not
// leave the next one without a session to resume: FTPS servers refuse a data
// connection that does not resume (vsftpd 522, proftpd 425).
TEST_F(TlsStreamTest, AResumptionWithoutANewTicketLeavesTheSessionForTheNextConnection) {
  auto cache = std::make_shared<TqvTlsSessionCache>();
  for (int connection = 0; connection < 3; ++connection) {
    SCOPED_TRACE(connection);
    // After the first connection's tickets the server sends no more.
    if (connection == 1) SSL_CTX_set_num_tickets(FContext, 0);
    OpenSslServer server(FContext);
    TqvTcpClientConnection c;
    TqvTlsNetworkStream& s = Prepare(c);
    s.SetUseSystemTLSFlags(false);
    s.SetTLSFlags(TqvTlsFlags{TqvTlsFlag::tfUseTLS13});
    s.SetSessionCache(cache);
    ASSERT_NO_FATAL_FAILURE(OpenAndSettle(c, server));
    EXPECT_EQ(server.SessionReused(), connection > 0);
    EXPECT_EQ(s.GetEngine()->SessionReused(), connection > 0);
    c.Close(true);
  }
}

class TlsStreamClose : public TlsStreamTest, public testing::WithParamInterface<bool> {};

TEST_P(TlsStreamClose, CloseAlertOnlyWhenThePeerIsNotified) {
  OpenSslServer server(FContext);
  TqvTcpClientConnection c;
  Prepare(c);
  ASSERT_NO_THROW(c.Open("127.0.0.1", server.Port()));
  ASSERT_TRUE(server.Established());
  c.WriteString("data", "");
  EXPECT_EQ(server.ReadPlain(4), "data");
  c.Close(GetParam());
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(server.ReadsCloseNotify(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Notify, TlsStreamClose, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& AInfo) {
                           return AInfo.param ? std::string("orderly") : std::string("abort");
                         });

// An Abort ends a long write after the batch it came in, over TLS as over
// a plain stream; plain bytes count only once their records have left.
struct WriteAbortCase {
  const char* Name;
  bool Tls;
  // The Abort is a posted message the rate limiter serves between the
  // socket calls of one batch; otherwise OnProgress aborts at once.
  bool InsideABatch;
};

class TlsStreamWriteAbort : public TlsStreamTest, public testing::WithParamInterface<WriteAbortCase> {};

TEST_P(TlsStreamWriteAbort, StopsAfterAboutOneBatch) {
  const WriteAbortCase& w = GetParam();
  constexpr std::int64_t total = 8 << 20;
  // The peer drains everything, so that only the Abort stops the write.
  std::optional<OpenSslServer> server;
  std::optional<RawListener> listener;
  std::future<std::size_t> received;  // plain bytes the peer got
  TqvTcpClientConnection c;
  if (w.Tls) {
    server.emplace(FContext);
    Prepare(c);
    ASSERT_NO_THROW(c.Open("127.0.0.1", server->Port()));
    ASSERT_TRUE(server->Established());
    received = std::async(std::launch::async, [&] { return server->ReadPlain(total).size(); });
  } else {
    listener.emplace();
    received = std::async(std::launch::async, [&]() -> std::size_t {
      if (!WaitFd(listener->Fd(), POLLIN)) return 0;
      const int fd = listener->Accept();
      const std::size_t size = qvtest::ReadAll(fd).size();
      ::close(fd);
      return size;
    });
    c.SetNetworkStream(std::make_unique<TqvNetworkStream>());
    c.SetTimeOut(kTimeOut);
    ASSERT_NO_THROW(c.Open("127.0.0.1", listener->Port()));
  }
  TqvMessageWindow window = AllocateMessageWindow([&](TqvMessage&) { c.Abort(); });
  if (w.InsideABatch) {
    // A batch's records take more than one socket call.
    c.SetBatchSize(100000);
    c.SetBitsPerSec(40 * 1000 * 1000);
    PostMessage(window, WM_USER, 0, 0);
  } else {
    c.OnProgress = [&](void*, std::int64_t, std::int64_t) { c.Abort(); };
  }
  TqvMemoryStream data;
  data.SetSize(total);
  data.SetPosition(0);
  EXPECT_NO_THROW(c.WriteData(&data));
  ReleaseMessageWindow(window);
  EXPECT_TRUE(c.Aborted());
  const std::int64_t batch = c.BatchSize();
  EXPECT_EQ(data.Position(), c.ProgressBytes());
  if (w.InsideABatch)
    EXPECT_LE(data.Position(), batch);
  else
    EXPECT_EQ(data.Position(), batch);
  c.Close(false);
  ASSERT_EQ(received.wait_for(std::chrono::milliseconds(2 * kTimeOut)), std::future_status::ready);
  const auto got = static_cast<std::int64_t>(received.get());
  // Nothing counted that did not arrive, and not much more went out.
  EXPECT_LE(data.Position(), got);
  EXPECT_LE(got, 2 * batch);
}

INSTANTIATE_TEST_SUITE_P(Streams, TlsStreamWriteAbort,
                         testing::Values(WriteAbortCase{"plain_on_progress", false, false},
                                         WriteAbortCase{"tls_on_progress", true, false},
                                         WriteAbortCase{"plain_inside_a_batch", false, true},
                                         WriteAbortCase{"tls_inside_a_batch", true, true}),
                         [](const testing::TestParamInfo<WriteAbortCase>& AInfo) { return std::string(AInfo.param.Name); });

// ---------------------------------------------------------------------------
// The server role, against the client role

struct ServerCase {
  const char* Name;
  bool Require;          // the server demands a client certificate
  bool ClientOffersOne;  // the client's OnGetCertificate supplies one
  bool Succeeds;
};

class TlsStreamServerRole : public TlsStreamTest, public testing::WithParamInterface<ServerCase> {};

TEST_P(TlsStreamServerRole, AcceptedConnectionsRunTheServerSide) {
  const ServerCase& sc = GetParam();
  TqvTestCertFiles clientFiles = FCa.IssueClient("client");
  auto serverCert = TqvCertificate::LoadFromPemFile(FServerFiles.CertFile, FServerFiles.KeyFile);
  auto clientCert = TqvCertificate::LoadFromPemFile(clientFiles.CertFile, clientFiles.KeyFile);

  std::promise<int> port;
  struct ServerView {
    bool Accepted = false;
    std::string Error;
    std::string PeerSubject = "none";
    std::string Received;
    bool ActiveAfterError = false;
  };
  auto server = std::async(std::launch::async, [&] {
    ServerView view;
    TqvTcpServerConnection srv;
    auto stream = std::make_unique<TqvTlsNetworkStream>();
    stream->SetRequireClientCertificate(sc.Require);
    stream->OnGetCertificate = [&](void*, TqvCertificate*& ACertificate, TqvCertificateList&, bool&) {
      ACertificate = serverCert.get();
    };
    stream->OnVerifyPeer = [&](void*, TqvCertificate* ACertificate, const std::string&, int, bool&) {
      view.PeerSubject = ACertificate ? ACertificate->SubjectDisplayName() : "none";
    };
    srv.SetNetworkStream(std::move(stream));
    srv.SetTimeOut(kTimeOut);
    try {
      port.set_value(srv.Listen(0));
      srv.AcceptConnection();
      view.Accepted = srv.Active();
      TqvMemoryStream data;
      while (srv.Active() && data.Size() < 4) srv.ReadData(&data);
      view.Received = data.DataString();
      srv.WriteString("pong", "");
      srv.Close(true);
    } catch (const Exception& e) {
      view.Error = e.Message();
      view.ActiveAfterError = srv.Active() || srv.Socket().Handle() != INVALID_SOCKET;
    }
    return view;
  });
  std::future<int> portFuture = port.get_future();
  ASSERT_EQ(portFuture.wait_for(std::chrono::milliseconds(kTimeOut)), std::future_status::ready);

  TqvTcpClientConnection c;
  TqvTlsNetworkStream& s = Prepare(c);
  int requests = 0;
  s.OnGetCertificate = [&](void* ASender, TqvCertificate*& ACertificate, TqvCertificateList&, bool&) {
    EXPECT_EQ(ASender, &s);
    ++requests;
    if (sc.ClientOffersOne) ACertificate = clientCert.get();
  };
  std::string reply, clientError;
  try {
    c.Open("127.0.0.1", portFuture.get());
    c.WriteString("ping", "");
    TqvMemoryStream data;
    while (c.Active() && data.Size() < 4) c.ReadData(&data);
    reply = data.DataString();
  } catch (const Exception& e) {
    clientError = e.Message();
  }
  ASSERT_EQ(server.wait_for(std::chrono::milliseconds(2 * kTimeOut)), std::future_status::ready);
  const ServerView view = server.get();
  // The client is asked only when the server wants a certificate; without
  // one its handshake goes on and the server refuses it.
  EXPECT_EQ(requests, sc.Require ? 1 : 0);
  if (sc.Succeeds) {
    EXPECT_EQ(view.Error, "");
    EXPECT_TRUE(view.Accepted);
    EXPECT_EQ(view.Received, "ping");
    EXPECT_EQ(reply, "pong");
    EXPECT_EQ(clientError, "");
    EXPECT_EQ(view.PeerSubject, sc.ClientOffersOne ? "Portulan Test Client" : "none");
  } else {
    EXPECT_NE(view.Error, "");
    EXPECT_FALSE(view.Accepted);
    EXPECT_FALSE(view.ActiveAfterError) << "a failed accept left its socket open";
    EXPECT_NE(reply, "pong");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsStreamServerRole,
    testing::Values(ServerCase{"no_client_certificate", false, false, true},
                    ServerCase{"required_and_supplied", true, true, true},
                    ServerCase{"required_and_missing", true, false, false}),
    [](const testing::TestParamInfo<ServerCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(TlsStreamTest, AServerWithoutACertificateFailsWithTheLocalCertificateError) {
  std::promise<int> port;
  auto server = std::async(std::launch::async, [&]() -> int {
    TqvTcpServerConnection srv;
    srv.SetNetworkStream(std::make_unique<TqvTlsNetworkStream>());  // nobody supplies a certificate
    srv.SetTimeOut(kTimeOut);
    port.set_value(srv.Listen(0));
    try {
      srv.AcceptConnection();
    } catch (const EqvSocketError& e) {
      return e.ErrorCode();
    } catch (const EqvSSPIError& e) {
      return e.ErrorCode();
    }
    return 1;
  });
  std::future<int> portFuture = port.get_future();
  ASSERT_EQ(portFuture.wait_for(std::chrono::milliseconds(kTimeOut)), std::future_status::ready);
  TqvTcpClientConnection c;
  Prepare(c);
  EXPECT_ANY_THROW(c.Open("127.0.0.1", portFuture.get()));
  ASSERT_EQ(server.wait_for(std::chrono::milliseconds(2 * kTimeOut)), std::future_status::ready);
  // The stream's own error, or the engine's when it refuses to go on
  // without credentials.
  const int code = server.get();
  EXPECT_TRUE(code == qvSspiLocalCertificateError || code == SEC_E_NO_CREDENTIALS) << code;
}

}  // namespace
