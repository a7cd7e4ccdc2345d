// Arbitrary bytes as the server's answer to a client hello, in pieces as
// the network might cut them; then, on a context that completed a real
// handshake, as records. Nothing may crash; EqvSSPIError is the expected
// way to fail.
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tls/qvSspiTls.h"

namespace {

using namespace qv;

// A self-signed server certificate made once, for the in-memory server.
TqvCertificate& ServerCertificate() {
  // Built on the first call and kept for the process's life, so later runs skip the key
  // generation.
  static TqvCertificate* certificate = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. The name is copied, so the subject has to be
    // filled in first.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(cert, key, EVP_sha256());
    auto* result = new TqvCertificate(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return result;
  }();
  return *certificate;
}

// Clears before writing, so AData must not point into AStream itself; the rewind lets the next
// reader start at the first byte.
void SetContent(TqvMemoryStream& AStream, const std::uint8_t* AData, std::size_t ASize) {
  AStream.Clear();
  if (ASize) AStream.WriteBuffer(AData, static_cast<std::int64_t>(ASize));
  AStream.SetPosition(0);
}

void FuzzHandshake(const std::uint8_t* AData, std::size_t ASize) {
  TqvTlsClientSspi client;
  client.SetTargetName("localhost");
  TqvCertificateList none(false);
  TqvMemoryStream buffer;
  // This opening call leaves the client hello in buffer; with any other state there is nothing to
  // answer.
  if (client.Handshake(buffer, none, false) != TqvTlsState::tsSendToken) return;
  // The first byte cuts the input into pieces of its size.
  const std::size_t piece = ASize ? (AData[0] % 64) + 1 : 1;
  TqvTlsState state = TqvTlsState::tsAwaitPeer;
  // Byte 0 only sets the piece size: with value 2 and 8 bytes in all, pieces of 3, 3 and 1 start
  // at offsets 1, 4 and 7. Empty input never enters the loop.
  for (std::size_t at = ASize ? 1 : 0; at < ASize; at += piece) {
    const std::size_t size = std::min(piece, ASize - at);
    if (state == TqvTlsState::tsHandshakeIncomplete) {
      // The client wants more of the same message, so the piece goes at the end and the read
      // position is put back, keeping what is already buffered.
      const std::int64_t pos = buffer.Position();
      buffer.Seek(0, soEnd);
      buffer.WriteBuffer(AData + at, static_cast<std::int64_t>(size));
      buffer.SetPosition(pos);
    } else {
      // Otherwise the old content, at first the client's own hello, is dropped so that it isn't
      // read as server data.
      SetContent(buffer, AData + at, size);
    }
    state = client.Handshake(buffer, none, true);
    if (state == TqvTlsState::tsReady || state == TqvTlsState::tsReadyWithExtra) break;
  }
}

void FuzzRecords(const std::uint8_t* AData, std::size_t ASize) {
  TqvTlsClientSspi client;
  TqvTlsServerSspi server;
  client.SetTargetName("localhost");
  // The self-signed certificate chains to no trusted root.
  client.SetCertificateFlags({TqvCertificateVerifyFlag::cfIgnoreChainPolicyErrors});
  TqvCertificateList none(false), own(false);
  own.Add(&ServerCertificate());
  TqvMemoryStream toServer, toClient;
  TqvTlsState clientState = client.Handshake(toServer, none, false);
  TqvTlsState serverState = TqvTlsState::tsIdle;
  for (int round = 0; round < 10; ++round) {
    toServer.SetPosition(0);
    serverState = server.Handshake(toServer, own, true);
    std::string flight = toServer.DataString();
    // Only the bytes before the stream position go to the client; the extra ones behind it are cut
    // off.
    if (serverState == TqvTlsState::tsReadyWithExtra) flight.resize(static_cast<std::size_t>(toServer.Position()));
    SetContent(toClient, reinterpret_cast<const std::uint8_t*>(flight.data()), flight.size());
    // Tested after the server's step, so the client's last flight still reaches the server.
    if (clientState == TqvTlsState::tsReady || clientState == TqvTlsState::tsReadyWithExtra) break;
    clientState = client.Handshake(toClient, none, true);
    std::string back = toClient.DataString();
    SetContent(toServer, reinterpret_cast<const std::uint8_t*>(back.data()), back.size());
  }
  // Ten rounds without a ready client end the run here, as records need finished keys.
  if (clientState != TqvTlsState::tsReady && clientState != TqvTlsState::tsReadyWithExtra) return;
  TqvMemoryStream source, plain;
  SetContent(source, AData, ASize);
  client.DecryptData(source, plain, source);
  TqvMemoryStream alert;
  client.Shutdown(alert);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  try {
    FuzzHandshake(AData, ASize);
  } catch (const qv::EqvSSPIError&) {
  }
  // A separate try, so a rejected handshake doesn't skip the record run; other exception types
  // escape and count as findings.
  try {
    FuzzRecords(AData, ASize);
  } catch (const qv::EqvSSPIError&) {
  }
  return 0;
}
