// The TLS engine over OpenSSL memory BIOs: one handshake step at a time,
// record encryption and decryption, the closing alert and server
// verification, all over in-memory buffers. It never touches a socket.
//
// Buffer convention of Handshake and Shutdown: on entry ABuffer holds, from
// its position on, the peer's bytes not yet consumed; on return it holds
// what must be sent (from position 0) or, after a completed handshake, the
// bytes that followed it (from its position).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "base/qvStreams.h"
#include "base/qvTypes.h"
#include "tls/qvCertificate.h"
#include "tls/qvSspi.h"

namespace qv {

// Protocols to enable (declaration order = bit order).
enum class TqvTlsFlag { tfUseSSL2, tfUseSSL3, tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13 };
using TqvTlsFlags = TqvSet<TqvTlsFlag>;
inline constexpr TqvTlsFlags DefaultTlsFlags{TqvTlsFlag::tfUseTLS, TqvTlsFlag::tfUseTLS11, TqvTlsFlag::tfUseTLS12};

// The outcome of an engine operation; the TLS stream keeps the last one.
enum class TqvTlsState {
  tsReady,                // handshake complete, or all buffered records decrypted
  tsIdle,                 // the step ended without a token, a request for data or completion
  tsRenegotiate,          // the peer asked for a new handshake
  tsSendToken,            // a handshake token is in the buffer and must be sent
  tsAwaitPeer,            // (stream) a token was sent; the peer's next message is awaited
  tsHandshakeIncomplete,  // the peer's handshake message is incomplete
  tsSendClose,            // the closing alert is in the buffer and must be sent
  tsContinue,             // SEC_I_CONTINUE_NEEDED
  tsClosed,               // the peer's closing alert arrived
  tsRecordIncomplete,     // a record is incomplete and nothing could be decrypted
  tsReadyWithExtra,       // handshake complete; bytes after it wait in the buffer
  tsRecordPartial,        // some records decrypted; an incomplete one remains
  tsNeedCertificate,      // a local certificate is needed and was not supplied
};

// SEC_E_OK -> tsReady, SEC_I_RENEGOTIATE -> tsRenegotiate, SEC_I_COMPLETE_NEEDED
// -> tsSendClose, SEC_I_CONTINUE_NEEDED -> tsContinue, SEC_I_CONTEXT_EXPIRED ->
// tsClosed, SEC_E_INCOMPLETE_MESSAGE -> tsRecordIncomplete; any other status
// raises EqvSSPIError (with AFallbackCode's text when it has none).
TqvTlsState StatusToTlsState(std::int32_t AStatus, std::int32_t AFallbackCode);
TqvTlsState StatusToTlsState(std::int32_t AStatus);

struct TqvStreamSizes {
  std::uint32_t Header = 0;
  std::uint32_t Trailer = 0;
  std::uint32_t MaximumMessage = 0;
  std::uint32_t Buffers = 0;
  std::uint32_t BlockSize = 0;
};

// Sessions a client keeps for resumption, per target name. One cache is
// shared by every TLS stream of one client, so FTPS data connections resume
// the control connection's session (TLS 1.2 and 1.3). Thread-safe.
class TqvTlsSessionCache {
public:
  TqvTlsSessionCache();
  ~TqvTlsSessionCache();
  TqvTlsSessionCache(const TqvTlsSessionCache&) = delete;
  TqvTlsSessionCache& operator=(const TqvTlsSessionCache&) = delete;

  // The newest resumable session for ATarget, with a reference the caller
  // frees (SSL_SESSION_free); null when none.
  SSL_SESSION* Find(const std::string& ATarget);
  // Keeps a reference to ASession as the newest for ATarget.
  void Store(const std::string& ATarget, SSL_SESSION* ASession);
  void Clear();

private:
  struct TqvImpl;
  std::unique_ptr<TqvImpl> FImpl;
};

class TqvTlsSspi : public TqvSspi {
public:
  TqvTlsSspi();
  ~TqvTlsSspi() override;

  virtual TqvTlsState Shutdown(TqvMemoryStream& ABuffer) = 0;
  virtual TqvTlsState Handshake(TqvMemoryStream& ABuffer, TqvCertificateList& ACertificates, bool AWithCertificates) = 0;

  const TqvStreamSizes& GetStreamSizes();
  // Encrypts ACount plain bytes from ASource's position into records written
  // to ATarget; afterwards ASource's and ATarget's positions are where they
  // were (also when it raises), so ATarget reads from the first record.
  TqvTlsState EncryptData(TqvStream& ASource, TqvStream& ATarget, std::int64_t ACount);
  // Decrypts the records in ASource from its position into ATarget; an
  // incomplete record's bytes become AReminder's whole content (ASource and
  // ARemainder may be the same stream).
  TqvTlsState DecryptData(TqvMemoryStream& ASource, TqvStream& ATarget, TqvMemoryStream& ARemainder);

  void DeleteContext();
  void FreeCredentials();
  void FreePeerCertificate();

  std::int32_t Status() const { return FStatus; }
  TqvCertificate* PeerCertificate() const { return FPeerCertificate.get(); }
  bool PeerVerified() const { return FPeerVerified; }

  TqvCertificateVerifyFlags CertificateFlags() const { return FCertificateFlags; }
  void SetCertificateFlags(TqvCertificateVerifyFlags AValue) { FCertificateFlags = AValue; }
  TqvTlsFlags TLSFlags() const { return FTLSFlags; }
  void SetTLSFlags(TqvTlsFlags AValue) { FTLSFlags = AValue; }
  bool UseSystemTLSFlags() const { return FUseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool AValue) { FUseSystemTLSFlags = AValue; }
  const std::string& SecurityPackage() const { return FSecurityPackage; }
  void SetSecurityPackage(const std::string& AValue) { FSecurityPackage = AValue; }
  bool SendRootCertificate() const { return FSendRootCertificate; }
  void SetSendRootCertificate(bool AValue) { FSendRootCertificate = AValue; }
  bool UseStrongCryptoAlgorithms() const { return FUseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool AValue) { FUseStrongCryptoAlgorithms = AValue; }
  TqvCertificateChainVerifyFlags CertChainFlags() const { return FCertChainFlags; }
  void SetCertChainFlags(TqvCertificateChainVerifyFlags AValue) { FCertChainFlags = AValue; }
  int CertChainRetrievalTimeout() const { return FCertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int AValue) { FCertChainRetrievalTimeout = AValue; }
  // Sessions to resume and to keep (client role); null = no resumption.
  const std::shared_ptr<TqvTlsSessionCache>& SessionCache() const { return FSessionCache; }
  void SetSessionCache(std::shared_ptr<TqvTlsSessionCache> AValue) { FSessionCache = std::move(AValue); }
  // True once the current context resumed a cached session.
  bool SessionReused() const;

protected:
  // Members the roles share; the engine's own OpenSSL objects live in the
  // implementation file.
  std::int32_t FStatus = 0;
  std::unique_ptr<TqvCertificate> FPeerCertificate;
  bool FPeerVerified = false;
  TqvCertificateVerifyFlags FCertificateFlags;
  TqvTlsFlags FTLSFlags = DefaultTlsFlags;
  bool FUseSystemTLSFlags = true;
  std::string FSecurityPackage;
  bool FSendRootCertificate = false;
  bool FUseStrongCryptoAlgorithms = false;
  TqvCertificateChainVerifyFlags FCertChainFlags;
  int FCertChainRetrievalTimeout = 0;
  std::shared_ptr<TqvTlsSessionCache> FSessionCache;
  TqvStreamSizes FStreamSizes;
  SSL_CTX* FCtx = nullptr;
  SSL* FSsl = nullptr;
  BIO* FNetworkIn = nullptr;   // the peer's bytes, written by the engine into OpenSSL
  BIO* FNetworkOut = nullptr;  // bytes OpenSSL produced for the peer
};

class TqvTlsClientSspi : public TqvTlsSspi {
public:
  TqvTlsClientSspi();
  TqvTlsState Shutdown(TqvMemoryStream& ABuffer) override;
  TqvTlsState Handshake(TqvMemoryStream& ABuffer, TqvCertificateList& ACertificates, bool AWithCertificates) override;
  // Checks the server's chain and name; False leaves the failure's status
  // (CERT_E_*) in Status().
  bool VerifyServer();

  // The server's name: sent for server name indication and checked
  // against the certificate.
  const std::string& TargetName() const { return FTargetName; }
  void SetTargetName(const std::string& AValue) { FTargetName = AValue; }

private:
  std::string FTargetName;
  bool FFirstStep = true;
};

class TqvTlsServerSspi : public TqvTlsSspi {
public:
  TqvTlsServerSspi();
  TqvTlsState Shutdown(TqvMemoryStream& ABuffer) override;
  TqvTlsState Handshake(TqvMemoryStream& ABuffer, TqvCertificateList& ACertificates, bool AWithCertificates) override;

  bool RequireClientCertificate() const { return FRequireClientCertificate; }
  void SetRequireClientCertificate(bool AValue) { FRequireClientCertificate = AValue; }

private:
  bool FFirstStep = true;
  bool FRequireClientCertificate = false;
};

}  // namespace qv
