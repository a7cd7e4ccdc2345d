/*
 * Drives client and server TLS engines against each other in memory, without sockets. What one
 * TqvSide returns goes into the other's Receive until both are Done; from then on Receive
 * decrypts, and the text gathers in Plain. The shared TqvPki makes the authorities and
 * certificates and sets the trust environment, which must happen before the first TLS context
 * exists. On this base the tests cover records, closing, verification, client certificates,
 * protocol versions and session reuse.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/tls/tlsTestCa.h"
#include "tls/qvSspiTls.h"
#include "tls/qvSspiTlsPrivate.h"

namespace qv {
namespace {

using test::TqvTestCa;
using test::TqvTestCertFiles;
using test::TqvTestCertOptions;
using S = TqvTlsState;
using V = TqvCertificateVerifyFlag;

// One CA for the whole program, trusted through SSL_CERT_FILE before any
// TLS context exists; a second one nobody trusts.
struct TqvPki {
  TqvTestCa Ca{"Portulan Test CA"};
  TqvTestCa Stranger{"Unknown CA"};
  TqvTestCertFiles Server, Expired, NotYetValid, WrongName, ClientOnly, Untrusted, Revoked, Client;
  std::unique_ptr<TqvCertificate> ServerCert, ClientCert;
  std::string Crl;

  TqvPki() {
    // The 1 replaces a value inherited from the shell, so the result does not depend on the
    // machine's settings.
    setenv("SSL_CERT_FILE", Ca.CaFile().c_str(), 1);
    setenv("SSL_CERT_DIR", Ca.Dir().c_str(), 1);  // no system authorities
    Server = Ca.IssueServer("server");
    TqvTestCertOptions expired;
    // Offsets in seconds, 86400 to the day: valid from ten days ago until yesterday.
    expired.NotBeforeOffset = -10 * 86400;
    expired.NotAfterOffset = -86400;
    Expired = Ca.Issue("expired", expired);
    TqvTestCertOptions early;
    // Becomes valid only tomorrow.
    early.NotBeforeOffset = 86400;
    NotYetValid = Ca.Issue("early", early);
    TqvTestCertOptions wrongName;
    // Common name, DNS names and addresses are all replaced, so none of them can match
    // "localhost".
    wrongName.CommonName = "elsewhere.example";
    wrongName.DnsNames = {"elsewhere.example"};
    wrongName.IpAddresses = {"192.0.2.7"};
    WrongName = Ca.Issue("wrongname", wrongName);
    TqvTestCertOptions clientOnly;
    clientOnly.ExtendedKeyUsages = {"clientAuth"};
    ClientOnly = Ca.Issue("clientonly", clientOnly);
    // Issued like Server but by the other authority, so the issuer is the only reason for it to
    // fail.
    Untrusted = Stranger.IssueServer("untrusted");
    Revoked = Ca.IssueServer("revoked");
    // Revoked must have been issued by now, since its certificate file goes into the list.
    Crl = Ca.WriteCrl({Revoked.CertFile});
    Client = Ca.IssueClient("client");
    // These two are lent to the tests as plain pointers; the static Pki object outlives every
    // engine made in a test.
    ServerCert = TqvCertificate::LoadFromPemFile(Server.CertFile, Server.KeyFile);
    ClientCert = TqvCertificate::LoadFromPemFile(Client.CertFile, Client.KeyFile);
  }
};

// A local static is built on the first call, so it is ready even when used during static
// initialisation.
TqvPki& Pki() {
  static TqvPki pki;
  return pki;
}

// Made before the first test, so the trust settings precede every context.
const bool PkiReady = (Pki(), true);

std::string Content(TqvMemoryStream& AStream) { return AStream.DataString(); }

// The engine reads from the stream's position, so it has to go back to the start after writing.
void SetContent(TqvMemoryStream& AStream, const std::string& AData) {
  AStream.Clear();
  AStream.WriteString(AData);
  AStream.SetPosition(0);
}

// One side of a connection, fed as the TLS stream feeds its engine.
struct TqvSide {
  explicit TqvSide(TqvTlsSspi& AEngine) : Engine(AEngine) {}

  TqvTlsSspi& Engine;
  TqvMemoryStream Buffer;   // the engine's handshake buffer
  TqvMemoryStream Pending;  // received records not yet decrypted
  S State = S::tsIdle;
  // Result of the latest DecryptData; it means nothing before the first data arrives.
  S LastDecrypt = S::tsReady;
  bool Done = false;
  std::string Plain;
  // Does not own its entries: whoever adds a certificate must keep it alive while the side is
  // used.
  TqvCertificateList Certs{false};
  // Tells the engine that the question for a certificate has been answered. A client then goes on
  // even if Certs is empty; a server still cannot.
  bool WithCertificates = false;

  // Takes the peer's bytes; returns what goes back.
  std::string Receive(const std::string& AData) {
    if (Done) {
      Decrypt(AData);
      return {};
    }
    // The buffer holds the start of an unfinished message, so new bytes go behind it and the
    // position is put back. In the other states the new bytes replace the content; doing that here
    // would lose the start of the message.
    if (State == S::tsHandshakeIncomplete) {
      const std::int64_t pos = Buffer.Position();
      Buffer.Seek(0, soEnd);
      Buffer.WriteString(AData);
      Buffer.SetPosition(pos);
    } else {
      SetContent(Buffer, AData);
    }
    return Step();
  }

  // Makes one engine call and sorts out its result. The engine uses Buffer for input and output
  // alike, so whatever is to be sent must be taken out and the buffer emptied before the next
  // call.
  std::string Step() {
    State = Engine.Handshake(Buffer, Certs, WithCertificates);
    std::string out;
    switch (State) {
      case S::tsSendToken:
        out = Content(Buffer);
        Buffer.Clear();
        break;
      // Done does not mean silent: a TLS 1.3 client finishes with its last flight still to be
      // sent.
      case S::tsReady:
        out = Content(Buffer);
        Buffer.Clear();
        Done = true;
        break;
      // Bytes before the position go to the peer; those behind it are received records that
      // already carry data. With 100 bytes and position 40, 40 are returned and 60 decrypted.
      // Buffer is cleared only after both parts are cut from the copy.
      case S::tsReadyWithExtra: {
        const std::string all = Content(Buffer);
        const auto pos = static_cast<std::size_t>(Buffer.Position());
        out = all.substr(0, pos);
        Buffer.Clear();
        Done = true;
        Decrypt(all.substr(pos));
        break;
      }
      // Nothing to send. The buffer is left alone, because an incomplete message is continued in
      // it.
      default:
        break;
    }
    return out;
  }

  // Puts the new bytes behind those left over and decrypts every whole record. Pending is source
  // and remainder at once, so afterwards it holds what could not be decrypted yet.
  void Decrypt(const std::string& AData) {
    Pending.Seek(0, soEnd);
    Pending.WriteString(AData);
    Pending.SetPosition(0);
    TqvMemoryStream plain;
    LastDecrypt = Engine.DecryptData(Pending, plain, Pending);
    Plain += plain.DataString();
    // After tsReady nothing is left over, and used records must not stand in front of the next
    // ones. In the partial states Pending holds the beginning of a record and must be kept.
    if (LastDecrypt == S::tsReady) Pending.Clear();
  }

  std::string Encrypt(const std::string& AText) {
    // Fresh streams on each call, so the result contains only the new records.
    TqvMemoryStream source, target;
    source.WriteString(AText);
    source.SetPosition(0);
    EXPECT_EQ(Engine.EncryptData(source, target, static_cast<std::int64_t>(AText.size())), S::tsReady);
    return target.DataString();
  }
};

void UseVersions(TqvTlsSspi& AEngine, TqvTlsFlags AFlags) {
  // Switches the system defaults off, so that AFlags alone decides which versions are offered.
  AEngine.SetUseSystemTLSFlags(false);
  AEngine.SetTLSFlags(AFlags);
}

// Runs the handshake on from AToServer (the client hello) until both sides
// are done, or with AClientOnly until the client is (when only its verdict
// counts); returns what the client still has for the server.
std::string Handshake(TqvSide& AClient, TqvSide& AServer, std::string AToServer, bool AClientOnly = false) {
  std::string toClient;
  // The limit of ten rounds ends the loop if the sides never finish; the caller then finds Done
  // unset. In TLS 1.3 the client is done in the first round while its Finished still waits in
  // AToServer: a second round delivers it, or with AClientOnly it is returned.
  for (int round = 0; round < 10 && !(AClient.Done && (AClientOnly || AServer.Done)); ++round) {
    // std::exchange empties the variable while handing over its bytes, so no flight is delivered
    // twice.
    toClient += AServer.Receive(std::exchange(AToServer, {}));
    AToServer += AClient.Receive(std::exchange(toClient, {}));
  }
  return AToServer;
}

std::string Handshake(TqvSide& AClient, TqvSide& AServer, bool AClientOnly = false) {
  return Handshake(AClient, AServer, AClient.Step(), AClientOnly);
}

// A client engine aimed at ATarget and a server engine with ACertificate,
// each with its side; settings go on the engines before the first step.
struct TqvEnginePair {
  // ACertificate is only lent to the server's list and must outlive the pair.
  explicit TqvEnginePair(TqvCertificate* ACertificate = Pki().ServerCert.get(),
                         const std::string& ATarget = "localhost") {
    Client.SetTargetName(ATarget);
    ServerSide.Certs.Add(ACertificate);
  }
  // The sides hold references to the engines, so the sides of a copy would still work on the
  // engines of the original.
  TqvEnginePair(const TqvEnginePair&) = delete;
  TqvEnginePair& operator=(const TqvEnginePair&) = delete;

  // The tests unpack these four members by position as client, server, clientSide and serverSide,
  // so their order must not change.
  TqvTlsClientSspi Client;
  TqvTlsServerSspi Server;
  TqvSide ClientSide{Client};
  TqvSide ServerSide{Server};
};

// A client and a server engine over memory.
class EngineTest : public ::testing::Test {
protected:
  EngineTest() {
    Client.SetTargetName("localhost");
    ServerSide.Certs.Add(Pki().ServerCert.get());
  }

  void UseServerCertificate(const TqvTestCertFiles& AFiles) {
    ServerCertOwned = TqvCertificate::LoadFromPemFile(AFiles.CertFile, AFiles.KeyFile);
    ServerSide.Certs.Clear();
    ServerSide.Certs.Add(ServerCertOwned.get());
  }

  // Exchanges flights until both are done or neither has anything to say.
  void Exchange(std::string AToServer) {
    std::string toClient;
    // Unlike Handshake this goes on until both directions are silent, so it also delivers what a
    // side sends after it is done. The twenty rounds only bound the loop.
    for (int round = 0; round < 20 && (!AToServer.empty() || !toClient.empty()); ++round) {
      if (!AToServer.empty()) toClient += ServerSide.Receive(std::exchange(AToServer, {}));
      if (!toClient.empty()) AToServer += ClientSide.Receive(std::exchange(toClient, {}));
    }
  }

  void Connect() {
    Exchange(ClientSide.Step());
    ASSERT_TRUE(ClientSide.Done) << static_cast<int>(ClientSide.State);
    ASSERT_TRUE(ServerSide.Done) << static_cast<int>(ServerSide.State);
  }

  TqvTlsClientSspi Client;
  TqvTlsServerSspi Server;
  TqvSide ClientSide{Client};
  TqvSide ServerSide{Server};
  std::unique_ptr<TqvCertificate> ServerCertOwned;
};

struct TqvVersionCase {
  const char* Name;
  TqvTlsFlags Flags;
  // The value ProtocolVersion must report, an OpenSSL constant.
  int Version;
};
// Used by a loop in one test and as the parameters of two suites.
const TqvVersionCase BothVersions[] = {
    {"TLS 1.2", {TqvTlsFlag::tfUseTLS12}, TLS1_2_VERSION},
    {"TLS 1.3", {TqvTlsFlag::tfUseTLS13}, TLS1_3_VERSION},
};

TEST_F(EngineTest, HandshakeCompletesAndVerifiesForEachVersion) {
  for (const TqvVersionCase& c : BothVersions) {
    SCOPED_TRACE(c.Name);
    // A new pair for each version, since an engine keeps its context once connected.
    TqvEnginePair pair;
    auto& [client, server, clientSide, serverSide] = pair;
    // Only the client is restricted; the server stays at its defaults and accepts either version.
    UseVersions(client, c.Flags);
    std::string toServer = clientSide.Step();
    ASSERT_EQ(clientSide.State, S::tsSendToken);
    ASSERT_EQ(toServer[0], 0x16);  // a handshake record: the client hello
    Handshake(clientSide, serverSide, toServer);
    ASSERT_TRUE(clientSide.Done);
    ASSERT_TRUE(serverSide.Done);
    EXPECT_EQ(client.ProtocolVersion(), c.Version);
    EXPECT_EQ(server.ProtocolVersion(), c.Version);
    EXPECT_TRUE(client.PeerVerified());
    EXPECT_EQ(client.Status(), SEC_E_OK);
    ASSERT_NE(client.PeerCertificate(), nullptr);
    EXPECT_EQ(client.PeerCertificate()->SubjectDisplayName(), "localhost");
    EXPECT_EQ(server.PeerCertificate(), nullptr);  // none asked for

    // Data both ways.
    serverSide.Receive(clientSide.Encrypt("USER anonymous\r\n"));
    // Both sides are Done, so Receive goes straight to decryption here.
    clientSide.Receive(serverSide.Encrypt("331 Password required\r\n"));
    EXPECT_EQ(serverSide.Plain, "USER anonymous\r\n");
    EXPECT_EQ(clientSide.Plain, "331 Password required\r\n");
  }
}

// TLS 1.3: the client speaks at once after its Finished; the server's last
// step finds the data behind the handshake and keeps it.
TEST_F(EngineTest, ServerKeepsDataThatFollowsTheHandshake) {
  UseVersions(Client, {TqvTlsFlag::tfUseTLS13});
  std::string toClient = ServerSide.Receive(ClientSide.Step());
  std::string toServer = ClientSide.Receive(toClient);
  ASSERT_EQ(ClientSide.State, S::tsReady);
  ASSERT_FALSE(toServer.empty());  // the client's Finished is the last flight
  // Joins the data to the Finished, so the server gets both in one read. Step then divides them at
  // the buffer position, and the text ends up in Plain without another Receive.
  toServer += ClientSide.Encrypt("STOR file\r\n");
  ServerSide.Receive(toServer);
  EXPECT_EQ(ServerSide.State, S::tsReadyWithExtra);
  EXPECT_EQ(ServerSide.Plain, "STOR file\r\n");
}

TEST_F(EngineTest, HandshakeMessageSplitOverManyReads) {
  UseVersions(Client, {TqvTlsFlag::tfUseTLS12});
  const std::string hello = ClientSide.Step();
  // The server gets the client hello a few bytes at a time.
  std::string toClient;
  // With seven bytes a piece, the first already contains the whole five-byte record header, but
  // the message is complete only with the last. Every piece before that must therefore report an
  // incomplete handshake.
  for (std::size_t i = 0; i < hello.size(); i += 7) {
    toClient += ServerSide.Receive(hello.substr(i, 7));
    if (i + 7 < hello.size()) {
      EXPECT_EQ(ServerSide.State, S::tsHandshakeIncomplete) << i;
    }
  }
  ASSERT_EQ(ServerSide.State, S::tsSendToken);
  std::string toServer;
  // In TLS 1.2 the client answers only after the last message of the server's flight, so the
  // earlier pieces add nothing to toServer.
  for (std::size_t i = 0; i < toClient.size(); i += 100) toServer += ClientSide.Receive(toClient.substr(i, 100));
  ASSERT_EQ(ClientSide.State, S::tsSendToken);
  Exchange(toServer);
  EXPECT_TRUE(ClientSide.Done);
  EXPECT_TRUE(ServerSide.Done);
  EXPECT_TRUE(Client.PeerVerified());
}

TEST_F(EngineTest, GarbageInsteadOfAServerHelloRaises) {
  // The hello has to be out first, so that the client is waiting for a server's answer when the
  // text arrives.
  ClientSide.Step();
  try {
    ClientSide.Receive("HTTP/1.1 400 Bad Request\r\n\r\n");
    FAIL() << "no error";
  } catch (const EqvSSPIError& e) {
    // Failure statuses have the top bit set, which makes them negative as signed 32-bit numbers.
    EXPECT_LT(e.ErrorCode(), 0);
    EXPECT_NE(std::string(e.what()).find('('), std::string::npos) << e.what();  // OpenSSL's reason
  }
}

TEST_F(EngineTest, EncryptionProducesRecordsAndRestoresPositions) {
  Connect();
  const TqvStreamSizes& sizes = Client.GetStreamSizes();
  // A record header has one byte of type, two of version and two of length; the limit below is 2
  // to the 14th bytes of plain text.
  EXPECT_EQ(sizes.Header, 5u);
  EXPECT_EQ(sizes.MaximumMessage, 16384u);

  // Longer than two full records: 40000 - 2 * 16384 leaves 7232 bytes for a third.
  std::string text(40000, '\0');
  // Since 7 and 256 share no factor, the text runs through every byte value, NUL included.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  TqvMemoryStream source, target;
  // Source and target both begin with bytes in front of the position, which must be neither
  // encrypted nor overwritten.
  source.WriteString("prefix");
  source.WriteString(text);
  source.SetPosition(6);
  target.WriteString("old");
  ASSERT_EQ(Client.EncryptData(source, target, 40000), S::tsReady);
  // Both positions return to where they were: the source to the start of the text, the target to
  // the first new record.
  EXPECT_EQ(source.Position(), 6);
  EXPECT_EQ(target.Position(), 3);

  // Three records, each within the announced sizes.
  const std::string records = target.DataString().substr(3);
  std::vector<std::size_t> lengths;
  // Steps from header to header by the big-endian length in bytes 3 and 4: 0x40 0x18 is 16408. The
  // casts keep a byte of 0x80 or more from being extended with its sign.
  for (std::size_t at = 0; at + 5 <= records.size();) {
    const std::size_t length = (static_cast<unsigned char>(records[at + 3]) << 8) | static_cast<unsigned char>(records[at + 4]);
    // Application data, the record type in both TLS 1.2 and 1.3.
    EXPECT_EQ(records[at], 0x17);
    lengths.push_back(length);
    at += 5 + length;
  }
  ASSERT_EQ(lengths.size(), 3u);
  const std::size_t plains[] = {16384, 16384, 40000 - 2 * 16384};
  // Trailer is an upper bound for what encryption adds, hence no exact comparison.
  for (int i = 0; i < 3; ++i) EXPECT_LE(lengths[i], plains[i] + sizes.Trailer) << i;

  ServerSide.Receive(records);
  EXPECT_EQ(ServerSide.LastDecrypt, S::tsReady);
  EXPECT_EQ(ServerSide.Plain, text);
}

TEST_F(EngineTest, DecryptionOfSplitAndSeveralRecords) {
  Connect();
  std::vector<std::string> records;
  // The order matters: a record's number enters its encryption, so the client can decrypt these
  // only in the order they were made.
  for (const char* text : {"first record", "second record", "third record", "fourth record", "fifth record", "sixth"})
    records.push_back(ServerSide.Encrypt(text));
  TqvMemoryStream plain, stream;

  // Five bytes: nothing to decrypt, nothing taken.
  SetContent(stream, records[0].substr(0, 5));
  EXPECT_EQ(Client.DecryptData(stream, plain, stream), S::tsRecordIncomplete);
  EXPECT_EQ(stream.Size(), 5);
  EXPECT_EQ(stream.Position(), 0);

  // The rest of the record arrives, appended behind the position.
  auto append = [&stream](const std::string& AData) {
    stream.Seek(0, soEnd);
    stream.WriteString(AData);
    stream.SetPosition(0);
  };
  // Now eight bytes, so the header and its length are known, but the body is still short and
  // nothing may be consumed.
  append(records[0].substr(5, 3));
  EXPECT_EQ(Client.DecryptData(stream, plain, stream), S::tsRecordIncomplete);
  append(records[0].substr(8));
  EXPECT_EQ(Client.DecryptData(stream, plain, stream), S::tsReady);
  EXPECT_EQ(plain.DataString(), "first record");

  // Two whole records and half a third: both plain texts, the half as the
  // whole remainder.
  plain.Clear();
  const std::string half = records[3].substr(0, records[3].size() / 2);
  SetContent(stream, records[1] + records[2] + half);
  EXPECT_EQ(Client.DecryptData(stream, plain, stream), S::tsRecordPartial);
  EXPECT_EQ(plain.DataString(), "second recordthird record");
  // Stream served as source and remainder, so the used records have disappeared and only the
  // undecrypted half is left, with the position at its start.
  EXPECT_EQ(stream.DataString(), half);
  EXPECT_EQ(stream.Position(), 0);
  append(records[3].substr(half.size()));
  EXPECT_EQ(Client.DecryptData(stream, plain, stream), S::tsReady);
  // DecryptData appends to the plain text, so the two earlier records are still in front.
  EXPECT_EQ(plain.DataString(), "second recordthird recordfourth record");

  // Source and remainder apart, the source read from its position.
  TqvMemoryStream source, remainder;
  source.WriteString("xx" + records[4] + records[5].substr(0, 9));
  source.SetPosition(2);
  plain.Clear();
  EXPECT_EQ(Client.DecryptData(source, plain, remainder), S::tsRecordPartial);
  EXPECT_EQ(plain.DataString(), "fifth record");
  EXPECT_EQ(remainder.DataString(), records[5].substr(0, 9));
}

TEST_F(EngineTest, ATamperedRecordRaisesADecryptFailure) {
  Connect();
  std::string record = ServerSide.Encrypt("payload");
  // Changes a byte near the end and leaves the header intact: the record is still read as a whole
  // and fails only when its authentication is checked.
  record[record.size() - 3] ^= 0x55;
  TqvMemoryStream stream, plain;
  SetContent(stream, record);
  try {
    Client.DecryptData(stream, plain, stream);
    FAIL() << "no error";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), SEC_E_DECRYPT_FAILURE) << e.what();
  }
  // The context is broken: no closing alert can follow the fatal one.
  TqvMemoryStream alert;
  EXPECT_EQ(Client.Shutdown(alert), S::tsReady);
}

TEST_F(EngineTest, ClosingAlertInBothDirections) {
  for (bool clientCloses : {true, false}) {
    SCOPED_TRACE(clientCloses ? "client closes" : "server closes");
    TqvEnginePair pair;
    auto& [client, server, clientSide, serverSide] = pair;
    // Anything still due to the server must be delivered before later records, which it could not
    // decrypt out of sequence.
    if (const std::string rest = Handshake(clientSide, serverSide); !rest.empty()) serverSide.Receive(rest);
    TqvSide& closer = clientCloses ? clientSide : serverSide;
    TqvSide& peer = clientCloses ? serverSide : clientSide;
    // Encrypted before Shutdown, because the closer has no context afterwards.
    const std::string last = closer.Encrypt("last words");
    TqvMemoryStream alert;
    ASSERT_EQ(closer.Engine.Shutdown(alert), S::tsSendClose);
    // Ready to be sent from the start, and longer than a bare five-byte header.
    EXPECT_EQ(alert.Position(), 0);
    EXPECT_GT(alert.Size(), 5);
    // The data sent before the alert still arrives.
    peer.Receive(last + alert.DataString());
    EXPECT_EQ(peer.LastDecrypt, S::tsClosed);
    EXPECT_EQ(peer.Plain, "last words");
    // The closer's context is gone; a second shutdown has nothing to send.
    TqvMemoryStream none;
    EXPECT_EQ(closer.Engine.Shutdown(none), S::tsReady);
    // Being told of the close does not end the peer's own context, so it can still answer with an
    // alert.
    EXPECT_EQ(peer.Engine.Shutdown(none), S::tsSendClose);
  }
}

// A context comes into being with the first handshake step, and none is made here. Data calls then
// raise, while Shutdown simply has nothing to send.
TEST_F(EngineTest, OperationsWithoutAContextRaise) {
  TqvMemoryStream source, target;
  source.WriteString("some bytes to decrypt");
  source.SetPosition(0);
  EXPECT_THROW(Client.EncryptData(source, target, 4), EqvSSPIError);
  EXPECT_THROW(Client.DecryptData(source, target, target), EqvSSPIError);
  EXPECT_THROW(Client.GetStreamSizes(), EqvSSPIError);
  EXPECT_EQ(Client.Shutdown(target), S::tsReady);
}

// ---------------------------------------------------------------------------
// Verification

struct TqvVerifyCase {
  const char* Name;
  const TqvTestCertFiles* Cert;
  // A std::string because some rows contain a NUL, at which a C string would end.
  std::string Target;
  // If any flag is set, the client is also given the CRL.
  TqvCertificateChainVerifyFlags Chain;
  std::int32_t Status;                 // SEC_E_OK: verified
  TqvCertificateVerifyFlags Ignoring;  // the flag that lets it pass
};

TEST(Verification, EachFailureHasItsCodeAndItsFlag) {
  TqvPki& pki = Pki();
  // Asks about the server's certificate only. The "not revoked" row uses it too, which shows that
  // checking alone does not make a good certificate fail.
  const TqvCertificateChainVerifyFlags crl{TqvCertificateChainVerifyFlag::rfCheckEndOnly};
  const TqvVerifyCase cases[] = {
      {"trusted", &pki.Server, "localhost", {}, SEC_E_OK, {}},
      {"by IP address", &pki.Server, "127.0.0.1", {}, SEC_E_OK, {}},
      {"other IP address", &pki.Server, "127.0.0.2", {}, CERT_E_CN_NO_MATCH, {V::cfIgnoreCommonNameInvalid}},
      {"no target name", &pki.Server, "", {}, CERT_E_CN_NO_MATCH, {V::cfIgnoreCommonNameInvalid}},
      // Cut at the NUL the names would match; whole they match nothing.
      {"NUL in the name", &pki.Server, std::string("localhost\0x", 11), {}, CERT_E_CN_NO_MATCH,
       {V::cfIgnoreCommonNameInvalid}},
      {"NUL behind an IP address", &pki.Server, std::string("127.0.0.1\0x", 11), {}, CERT_E_CN_NO_MATCH,
       {V::cfIgnoreCommonNameInvalid}},
      {"expired", &pki.Expired, "localhost", {}, CERT_E_EXPIRED, {V::cfIgnoreDateInvalid}},
      {"not yet valid", &pki.NotYetValid, "localhost", {}, CERT_E_EXPIRED, {V::cfIgnoreDateInvalid}},
      {"wrong name", &pki.WrongName, "localhost", {}, CERT_E_CN_NO_MATCH, {V::cfIgnoreCommonNameInvalid}},
      {"wrong usage", &pki.ClientOnly, "localhost", {}, CERT_E_WRONG_USAGE, {V::cfIgnoreWrongUsage}},
      {"unknown authority", &pki.Untrusted, "localhost", {}, CERT_E_UNTRUSTEDROOT, {V::cfIgnoreUnknownAuthority}},
      {"revoked", &pki.Revoked, "localhost", crl, CRYPT_E_REVOKED, {V::cfIgnoreRevocation}},
      {"not revoked", &pki.Server, "localhost", crl, SEC_E_OK, {}},
  };
  // Leaves out cfIgnoreChainPolicyErrors: it lets every failure in the table pass and would spoil
  // the run with all the other flags.
  const TqvCertificateVerifyFlags all{V::cfIgnoreCommonNameInvalid, V::cfIgnoreDateInvalid, V::cfIgnoreUnknownAuthority,
                                      V::cfIgnoreRevocation, V::cfIgnoreWrongUsage};
  for (const TqvVerifyCase& c : cases) {
    // Without flags, with only its own flag, with all the others, with the
    // policy flag.
    std::vector<std::pair<TqvCertificateVerifyFlags, bool>> runs{{{}, c.Status == SEC_E_OK}};
    // A failing row runs four times. The expired certificate fails without flags, passes with
    // cfIgnoreDateInvalid, fails with the four other flags together, and passes with the policy
    // flag. The third run shows that no other flag covers for the right one.
    if (c.Status != SEC_E_OK) {
      runs.push_back({c.Ignoring, true});
      runs.push_back({all - c.Ignoring, false});
      runs.push_back({{V::cfIgnoreChainPolicyErrors}, true});
    }
    for (const auto& [flags, passes] : runs) {
      SCOPED_TRACE(std::string(c.Name) + " flags " + std::to_string(flags.ToBits()));
      // Declared before the pair, which only borrows it, and therefore destroyed after it.
      auto cert = TqvCertificate::LoadFromPemFile(c.Cert->CertFile, c.Cert->KeyFile);
      TqvEnginePair pair(cert.get(), c.Target);
      auto& [client, server, clientSide, serverSide] = pair;
      client.SetCertificateFlags(flags);
      client.SetCertChainFlags(c.Chain);
      // The setting for extra authorities accepts a CRL file as well.
      if (!c.Chain.Empty()) client.SetTrustedCAFile(pki.Crl);  // the CRL
      Handshake(clientSide, serverSide, true);
      ASSERT_TRUE(clientSide.Done);  // a failed check never stops the handshake
      EXPECT_EQ(client.PeerVerified(), passes);
      // An ignored failure leaves SEC_E_OK, not the code of what was ignored.
      EXPECT_EQ(client.Status(), passes ? SEC_E_OK : c.Status);
      ASSERT_NE(client.PeerCertificate(), nullptr);
      EXPECT_EQ(client.PeerCertificate()->Sha1Thumbprint(), cert->Sha1Thumbprint());
    }
  }
}

// The client's verdict on a server with AFiles' certificate.
std::int32_t VerifyStatus(const TqvTestCertFiles& AFiles, const std::string& ATrustedCAFile = {}) {
  auto cert = TqvCertificate::LoadFromPemFile(AFiles.CertFile, AFiles.KeyFile);
  TqvEnginePair pair(cert.get());
  auto& [client, server, clientSide, serverSide] = pair;
  // An empty name adds no authorities to the system's.
  client.SetTrustedCAFile(ATrustedCAFile);
  Handshake(clientSide, serverSide, true);
  EXPECT_TRUE(clientSide.Done);
  // The flag and the status are two views of one verdict and must agree.
  EXPECT_EQ(client.PeerVerified(), client.Status() == SEC_E_OK);
  return client.Status();
}

// The trusted authorities are loaded once per setting; a changed setting
// must be seen by the next engine.
TEST(Verification, TrustFollowsTheEnvironmentAndTheExtraCaFile) {
  TqvPki& pki = Pki();
  // The same certificates are judged under changing settings within one process, so a store kept
  // from an earlier setting would show up as a wrong verdict.
  EXPECT_EQ(VerifyStatus(pki.Untrusted), CERT_E_UNTRUSTEDROOT);
  EXPECT_EQ(VerifyStatus(pki.Untrusted, pki.Stranger.CaFile()), SEC_E_OK);
  EXPECT_EQ(VerifyStatus(pki.Server, pki.Stranger.CaFile()), SEC_E_OK);  // in addition to the system's
  {
    // Every authority of a file of several.
    TqvTestCa third{"Third CA"};
    const TqvTestCertFiles thirdServer = third.IssueServer("third");
    const std::string both = third.Dir() + "/both.pem";
    {
      // The block closes the file, so it is complete before an engine reads it.
      std::ofstream out(both, std::ios::binary);
      for (const std::string& file : {pki.Stranger.CaFile(), third.CaFile()})
        out << std::ifstream(file, std::ios::binary).rdbuf();
    }
    EXPECT_EQ(VerifyStatus(pki.Untrusted, both), SEC_E_OK);
    EXPECT_EQ(VerifyStatus(thirdServer, both), SEC_E_OK);
    // The third authority was trusted a moment ago through the other file; it must not stay
    // trusted once the setting names a file without it.
    EXPECT_EQ(VerifyStatus(thirdServer, pki.Stranger.CaFile()), CERT_E_UNTRUSTEDROOT);
  }
  // The environment replaces the system's authorities where the extra file only adds to them, so
  // the two verdicts change places.
  setenv("SSL_CERT_FILE", pki.Stranger.CaFile().c_str(), 1);
  EXPECT_EQ(VerifyStatus(pki.Untrusted), SEC_E_OK);
  EXPECT_EQ(VerifyStatus(pki.Server), CERT_E_UNTRUSTEDROOT);
  // Has to be put back, since the other tests rely on the trust set up by Pki. The checks after it
  // also show that returning to an earlier setting is noticed.
  setenv("SSL_CERT_FILE", pki.Ca.CaFile().c_str(), 1);
  EXPECT_EQ(VerifyStatus(pki.Untrusted), CERT_E_UNTRUSTEDROOT);
  EXPECT_EQ(VerifyStatus(pki.Server), SEC_E_OK);
  // An extra CA file that cannot be read raises an error naming it; it is not treated as if no
  // file had been set.
  try {
    VerifyStatus(pki.Server, pki.Ca.Dir() + "/no-such-file.pem");
    ADD_FAILURE() << "a missing CA file went unnoticed";
  } catch (const EqvSSPIError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-file.pem"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// Certificates asked for

TEST_F(EngineTest, ServerWithoutCertificateAsksForOne) {
  // Kept because several calls, on two server engines, are given the same hello.
  const std::string hello = ClientSide.Step();
  ServerSide.Certs.Clear();
  EXPECT_EQ(ServerSide.Receive(hello), "");
  EXPECT_EQ(ServerSide.State, S::tsNeedCertificate);
  ServerSide.WithCertificates = true;  // and still none: it cannot go on
  EXPECT_EQ(ServerSide.Receive(hello), "");
  EXPECT_EQ(ServerSide.State, S::tsNeedCertificate);
  // The owner supplies it.
  TqvTlsServerSspi server;
  TqvSide serverSide{server};
  EXPECT_EQ(serverSide.Receive(hello), "");
  serverSide.Certs.Add(Pki().ServerCert.get());
  // The hello is presented again after the question, and this time the server's first flight comes
  // back.
  EXPECT_NE(serverSide.Receive(hello), "");
  EXPECT_EQ(serverSide.State, S::tsSendToken);
}

// Adds the version as a parameter to the engines and helpers of EngineTest.
class ClientCertificateTest : public EngineTest, public ::testing::WithParamInterface<TqvVersionCase> {};

TEST_P(ClientCertificateTest, RequestedCertificateSuppliedOnTheSecondCall) {
  UseVersions(Client, GetParam().Flags);
  Server.SetRequireClientCertificate(true);
  std::string toClient = ServerSide.Receive(ClientSide.Step());
  ASSERT_EQ(ServerSide.State, S::tsSendToken);
  // The client holds its flight back until it knows whether there is a certificate, so nothing is
  // sent.
  EXPECT_EQ(ClientSide.Receive(toClient), "");
  ASSERT_EQ(ClientSide.State, S::tsNeedCertificate);
  // Asked again without an answer: still waiting.
  EXPECT_EQ(ClientSide.Receive(""), "");
  EXPECT_EQ(ClientSide.State, S::tsNeedCertificate);
  ClientSide.Certs.Add(Pki().ClientCert.get());
  // With the answer given, the next call resumes the paused handshake without any new bytes from
  // the server.
  ClientSide.WithCertificates = true;
  Exchange(ClientSide.Receive(""));
  ASSERT_TRUE(ClientSide.Done);
  ASSERT_TRUE(ServerSide.Done);
  ASSERT_NE(Server.PeerCertificate(), nullptr);
  EXPECT_EQ(Server.PeerCertificate()->SubjectDisplayName(), "Portulan Test Client");
  EXPECT_TRUE(Server.PeerVerified());
}

TEST_P(ClientCertificateTest, WithoutCertificateTheRequiringServerRefuses) {
  UseVersions(Client, GetParam().Flags);
  Server.SetRequireClientCertificate(true);
  std::string toClient = ServerSide.Receive(ClientSide.Step());
  EXPECT_EQ(ClientSide.Receive(toClient), "");
  ASSERT_EQ(ClientSide.State, S::tsNeedCertificate);
  ClientSide.WithCertificates = true;  // go on without one
  const std::string flight = ClientSide.Receive("");
  // The client itself does not fail: it answers with an empty certificate list, and the refusal is
  // left to the server.
  ASSERT_FALSE(flight.empty());
  try {
    ServerSide.Receive(flight);
    FAIL() << "the server accepted no certificate";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), SEC_E_CERT_UNKNOWN) << e.what();
  }
}

TEST_P(ClientCertificateTest, CertificateGivenUpFrontIsUsedWhenAsked) {
  UseVersions(Client, GetParam().Flags);
  Server.SetRequireClientCertificate(true);
  // WithCertificates stays false: a certificate already in the list is used without stopping at
  // tsNeedCertificate.
  ClientSide.Certs.Add(Pki().ClientCert.get());
  Connect();
  ASSERT_NE(Server.PeerCertificate(), nullptr);
  EXPECT_EQ(Server.PeerCertificate()->Sha1Thumbprint(), Pki().ClientCert->Sha1Thumbprint());
}

// The names are built here because gtest allows no blanks or dots in them, and the table has "TLS
// 1.2".
INSTANTIATE_TEST_SUITE_P(Versions, ClientCertificateTest, ::testing::ValuesIn(BothVersions),
                         [](const auto& AInfo) { return std::string(AInfo.param.Flags.Has(TqvTlsFlag::tfUseTLS13) ? "Tls13" : "Tls12"); });

// ---------------------------------------------------------------------------
// Versions

TEST(Versions, FlagsChooseTheProtocol) {
  using F = TqvTlsFlag;
  // An empty Server set leaves the server at its defaults. The highest common version wins: a
  // client with 1.2 and 1.3 meets a 1.2 server at 1.2, while one with 1.3 alone shares nothing
  // with it and is refused. SSL2 never counts, so on its own it leaves the client without any
  // version.
  struct Case {
    const char* Name;
    bool System;
    TqvTlsFlags Client, Server;
    int Version;  // 0: refused
  } cases[] = {
      {"system defaults", true, {}, {}, TLS1_3_VERSION},
      {"defaults without system flags stop at 1.2", false, DefaultTlsFlags, {}, TLS1_2_VERSION},
      {"SSL2 ignored beside TLS 1.2", false, {F::tfUseSSL2, F::tfUseTLS12}, {}, TLS1_2_VERSION},
      {"1.3 only", false, {F::tfUseTLS13}, {}, TLS1_3_VERSION},
      {"1.2 and 1.3", false, {F::tfUseTLS12, F::tfUseTLS13}, {F::tfUseTLS12}, TLS1_2_VERSION},
      {"1.3 against a 1.2 server", false, {F::tfUseTLS13}, {F::tfUseTLS12}, 0},
      {"SSL2 alone is nothing", false, {F::tfUseSSL2}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvEnginePair pair;
    auto& [client, server, clientSide, serverSide] = pair;
    client.SetUseSystemTLSFlags(c.System);
    client.SetTLSFlags(c.Client);
    if (!c.Server.Empty()) UseVersions(server, c.Server);
    // A refusal comes as an exception out of one of the handshake steps, whichever engine raises
    // it.
    try {
      Handshake(clientSide, serverSide);
      // Reached only if nothing was thrown, so a row that expects a refusal fails here.
      ASSERT_NE(c.Version, 0) << "connected";
      EXPECT_EQ(client.ProtocolVersion(), c.Version);
    } catch (const EqvSSPIError& e) {
      EXPECT_EQ(c.Version, 0) << e.what();
      // Having no version to offer and having none in common end in the same code.
      EXPECT_EQ(e.ErrorCode(), SEC_E_ALGORITHM_MISMATCH) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// Session reuse

class SessionReuseTest : public ::testing::TestWithParam<TqvVersionCase> {};

TEST_P(SessionReuseTest, SecondClientResumesTheFirstOnesSession) {
  // Shared between the clients of successive connections, which are otherwise entirely new.
  auto cache = std::make_shared<TqvTlsSessionCache>();
  std::string lastThumbprint;
  // Connection 0 finds an empty cache and fills it; 1 and 2 must resume. The last one shows that
  // there is still a usable session after a resumption.
  for (int connection = 0; connection < 3; ++connection) {
    SCOPED_TRACE(connection);
    // The server is new each time as well, so it must accept a session that an earlier server
    // engine issued.
    TqvEnginePair pair;
    auto& [client, server, clientSide, serverSide] = pair;
    UseVersions(client, GetParam().Flags);
    client.SetSessionCache(cache);
    Handshake(clientSide, serverSide);
    ASSERT_TRUE(clientSide.Done && serverSide.Done);
    // Tickets of TLS 1.3 come after the handshake, before the first data.
    clientSide.Receive(serverSide.Encrypt("220 ready\r\n"));
    EXPECT_EQ(clientSide.Plain, "220 ready\r\n");
    EXPECT_EQ(client.ProtocolVersion(), GetParam().Version);
    EXPECT_EQ(client.SessionReused(), connection > 0);
    EXPECT_EQ(server.SessionReused(), connection > 0);
    // A resumed session is verified like a new one.
    EXPECT_TRUE(client.PeerVerified());
    ASSERT_NE(client.PeerCertificate(), nullptr);
    EXPECT_EQ(client.PeerCertificate()->Sha1Thumbprint(), Pki().ServerCert->Sha1Thumbprint());
    // Sessions are found by target name. Find returns a reference of its own, which has to be
    // freed here.
    SSL_SESSION* stored = cache->Impl().Find("localhost");
    ASSERT_NE(stored, nullptr);
    SSL_SESSION_free(stored);
  }
  EXPECT_EQ(cache->Impl().Find("otherhost"), nullptr);
  cache->Clear();
  EXPECT_EQ(cache->Impl().Find("localhost"), nullptr);
}

TEST_P(SessionReuseTest, ResumedSessionOfAFailedVerificationFailsAgain) {
  auto cache = std::make_shared<TqvTlsSessionCache>();
  auto untrusted = TqvCertificate::LoadFromPemFile(Pki().Untrusted.CertFile, Pki().Untrusted.KeyFile);
  // The second connection resumes the session of the first, and that must not turn an untrusted
  // peer into a verified one: the status is the same both times.
  for (int connection = 0; connection < 2; ++connection) {
    TqvEnginePair pair(untrusted.get());
    auto& [client, server, clientSide, serverSide] = pair;
    UseVersions(client, GetParam().Flags);
    client.SetSessionCache(cache);
    Handshake(clientSide, serverSide);
    // Reading this data makes a TLS 1.3 client take in the session tickets sent before it; without
    // them the second connection would have nothing to resume.
    clientSide.Receive(serverSide.Encrypt("x"));
    EXPECT_EQ(client.SessionReused(), connection > 0);
    EXPECT_FALSE(client.PeerVerified());
    EXPECT_EQ(client.Status(), CERT_E_UNTRUSTEDROOT);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SessionReuseTest, ::testing::ValuesIn(BothVersions),
                         [](const auto& AInfo) { return std::string(AInfo.param.Flags.Has(TqvTlsFlag::tfUseTLS13) ? "Tls13" : "Tls12"); });

// Statuses that call for a next step become states, and an unknown failure is thrown.
// SEC_E_INCOMPLETE_MESSAGE is an error code, yet maps to a state because more bytes can complete
// the record.
TEST(StatusMapping, ToStates) {
  EXPECT_EQ(StatusToTlsState(SEC_E_OK), S::tsReady);
  EXPECT_EQ(StatusToTlsState(SEC_I_RENEGOTIATE), S::tsRenegotiate);
  EXPECT_EQ(StatusToTlsState(SEC_I_COMPLETE_NEEDED), S::tsSendClose);
  EXPECT_EQ(StatusToTlsState(SEC_I_CONTINUE_NEEDED), S::tsContinue);
  EXPECT_EQ(StatusToTlsState(SEC_I_CONTEXT_EXPIRED), S::tsClosed);
  EXPECT_EQ(StatusToTlsState(SEC_E_INCOMPLETE_MESSAGE), S::tsRecordIncomplete);
  try {
    // The exception keeps the unknown code but takes its text from the fallback given as second
    // argument.
    StatusToTlsState(SecStatus(0x80091234), qvSspiAcquireFailed);
    FAIL();
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), SecStatus(0x80091234));
    EXPECT_STREQ(e.what(), "AcquireCredentials failed");
  }
}

}  // namespace
}  // namespace qv
