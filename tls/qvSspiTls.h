// The TLS engine over OpenSSL memory BIOs: one handshake step at a time,
// record encryption and decryption, the closing alert and server
// verification, all over in-memory buffers. It never touches a socket.
//
// Buffer convention of Handshake and Shutdown: on entry ABuffer holds, from
// its position on, the peer's bytes not yet consumed.
// - tsSendToken, tsSendClose: ABuffer holds what must be sent (position 0).
// - tsHandshakeIncomplete: the engine took every byte (the position is at the
//   end); append the peer's next bytes at the end and call again.
// - tsNeedCertificate: nothing to send; call again with a certificate, or
//   (client) with AWithCertificates set to go on without one; a server
//   engine keeps answering tsNeedCertificate until it has its certificate.
// - tsReady, tsReadyWithExtra (both roles): the handshake is complete, but
//   the engine may still have a last flight to send (the client's Finished
//   of TLS 1.3 or of a resumed TLS 1.2 session, the server's Finished or
//   session tickets). For tsReady it is the whole content of ABuffer
//   (position 0; may be empty). For tsReadyWithExtra it is the bytes before
//   the position, and from the position on follow the peer's bytes that came
//   after the handshake (records for DecryptData). Send the flight first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "../base/qvStreams.h"
#include "../base/qvTypes.h"
#include "qvCertificate.h"
#include "qvSspi.h"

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

// The TLS settings a client hands to each of its streams and a stream to
// each of its engines.
struct TqvTlsSettings {
  TqvCertificateVerifyFlags CertificateFlags;  // checks to ignore
  TqvCertificateChainVerifyFlags CertChainFlags;
  int CertChainRetrievalTimeout = 0;
  TqvTlsFlags TLSFlags = DefaultTlsFlags;
  bool UseSystemTLSFlags = true;
  bool SendRootCertificate = false;
  bool UseStrongCryptoAlgorithms = false;
  std::string SecurityPackage;
  // A PEM file of certificate authorities trusted in addition to the
  // system's (client: to verify the server; server: unused).
  std::string TrustedCAFile;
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

  void Clear();

  // OpenSSL's sessions, for the engine and the tests (qvSspiTlsPrivate.h).
  struct TqvImpl;
  TqvImpl& Impl() const { return *FImpl; }

private:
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
  // to ATarget at its position; afterwards ASource's and ATarget's positions
  // are where they were (also when it raises), so ATarget reads from the
  // first record.
  TqvTlsState EncryptData(TqvStream& ASource, TqvMemoryStream& ATarget, std::int64_t ACount);
  // Decrypts the whole records in ASource from its position into ATarget.
  // tsReady: every byte was taken. tsRecordIncomplete: no whole record,
  // nothing taken, ASource unchanged. tsRecordPartial: whole records were
  // taken (their plain bytes may be none, e.g. session tickets) and the
  // incomplete record's bytes became ARemainder's whole content, position 0
  // (ASource and ARemainder may be the same stream). tsClosed: the peer's
  // closing alert; ARemainder is emptied. Protocol answers (key updates)
  // go out in front of the next EncryptData's records.
  TqvTlsState DecryptData(TqvMemoryStream& ASource, TqvStream& ATarget, TqvMemoryStream& ARemainder);

  void DeleteContext();
  void FreeCredentials();
  void FreePeerCertificate();

  std::int32_t Status() const { return FStatus; }
  TqvCertificate* PeerCertificate() const { return FPeerCertificate.get(); }
  bool PeerVerified() const { return FPeerVerified; }

  const TqvTlsSettings& Settings() const { return FSettings; }
  void SetSettings(const TqvTlsSettings& AValue) { FSettings = AValue; }
  TqvCertificateVerifyFlags CertificateFlags() const { return FSettings.CertificateFlags; }
  void SetCertificateFlags(TqvCertificateVerifyFlags AValue) { FSettings.CertificateFlags = AValue; }
  TqvTlsFlags TLSFlags() const { return FSettings.TLSFlags; }
  void SetTLSFlags(TqvTlsFlags AValue) { FSettings.TLSFlags = AValue; }
  bool UseSystemTLSFlags() const { return FSettings.UseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool AValue) { FSettings.UseSystemTLSFlags = AValue; }
  const std::string& SecurityPackage() const { return FSettings.SecurityPackage; }
  void SetSecurityPackage(const std::string& AValue) { FSettings.SecurityPackage = AValue; }
  bool SendRootCertificate() const { return FSettings.SendRootCertificate; }
  void SetSendRootCertificate(bool AValue) { FSettings.SendRootCertificate = AValue; }
  bool UseStrongCryptoAlgorithms() const { return FSettings.UseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool AValue) { FSettings.UseStrongCryptoAlgorithms = AValue; }
  TqvCertificateChainVerifyFlags CertChainFlags() const { return FSettings.CertChainFlags; }
  void SetCertChainFlags(TqvCertificateChainVerifyFlags AValue) { FSettings.CertChainFlags = AValue; }
  int CertChainRetrievalTimeout() const { return FSettings.CertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int AValue) { FSettings.CertChainRetrievalTimeout = AValue; }
  // Sessions to resume and to keep (client role); null = no resumption.
  const std::shared_ptr<TqvTlsSessionCache>& SessionCache() const { return FSessionCache; }
  void SetSessionCache(std::shared_ptr<TqvTlsSessionCache> AValue) { FSessionCache = std::move(AValue); }
  // True once the current context resumed a cached session.
  bool SessionReused() const;
  // The negotiated protocol (OpenSSL's TLS1_2_VERSION, TLS1_3_VERSION...:
  // 0x0303, 0x0304); 0 before.
  int ProtocolVersion() const;
  const std::string& TrustedCAFile() const { return FSettings.TrustedCAFile; }
  void SetTrustedCAFile(const std::string& AValue) { FSettings.TrustedCAFile = AValue; }

protected:
  // Members the roles share.
  std::int32_t FStatus = 0;
  std::unique_ptr<TqvCertificate> FPeerCertificate;
  bool FPeerVerified = false;
  TqvTlsSettings FSettings;
  std::shared_ptr<TqvTlsSessionCache> FSessionCache;
  TqvStreamSizes FStreamSizes;
  // The engine's OpenSSL objects: the context, the connection with its
  // memory BIOs and the local certificate (the implementation file).
  struct TqvImpl;
  std::unique_ptr<TqvImpl> FImpl;
  bool FHandshakeDone = false;
  // The client settles the local certificate when the server asks for one.
  bool FLocalCertSettled = false;
  bool FCertificateRequested = false;  // the server asked and the answer waits

  // Internal steps shared by the roles.
  void CreateContext(bool AServer);
  void SetLocalCertificate(TqvCertificateList& ACertificates);
  void ClearLocalCertificate();
  void ApplyProtocolVersions();
  TqvTlsState RunHandshake(TqvMemoryStream& ABuffer, bool AFeed);
  TqvTlsState FinishShutdown(TqvMemoryStream& ABuffer);
  void TakeOutput(std::string& AData);
  // Writes at ATarget's position and moves the position behind.
  void TakeOutput(TqvMemoryStream& ATarget);

  friend struct TqvTlsCallbacks;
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
