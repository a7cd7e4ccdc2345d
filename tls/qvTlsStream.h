// The TLS network stream: TLS between a connection and its socket. The
// connection keeps calling Read, Write, OpenClientSession, OpenServerSession
// and CloseSession as with a plain stream and follows the pending action;
// this stream runs the handshake through the engine, encrypts what is
// written, decrypts what arrives, reports the peer's certificate for
// verification and sends the closing alert.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "../base/qvStreams.h"
#include "../net/qvNetworkStream.h"
#include "qvCertificate.h"
#include "qvSspiTls.h"

namespace qv {

// (Sender, var ACertificate, AExtraCerts, var Handled): supply a local
// certificate (with its private key); the handler keeps ownership.
using TqvGetCertificateEvent =
    std::function<void(void* Sender, TqvCertificate*& ACertificate, TqvCertificateList& AExtraCerts, bool& Handled)>;
// (Sender, ACertificate, AStatusText, AStatusCode, var AVerified): the
// verification result, which the handler may overturn either way.
using TqvVerifyPeerEvent = std::function<void(void* Sender, TqvCertificate* ACertificate, const std::string& AStatusText,
                                              int AStatusCode, bool& AVerified)>;

class TqvTlsNetworkStream : public TqvNetworkStream {
public:
  TqvTlsNetworkStream();
  ~TqvTlsNetworkStream() override;

  // --- Operations of the network stream.
  void Assign(TqvNetworkStream& ASource) override;
  void CloseSession(bool ANotifyPeer) override;
  // Readiness is reported by the handshake when it has finished.
  void StreamReady() override {}
  bool Read(TqvStream* AData) override;
  bool Write(TqvStream* AData) override;
  // Plain bytes go through the records too (never around them).
  bool WriteCount(TqvStream* AData, std::int64_t ACount) override;
  int GetReadBatchSize() override;
  int GetWriteBatchSize() override;
  bool IsLimitReached() override;
  void ResetTransferred() override;
  // Counts the encrypted bytes the socket calls moved; plain bytes reach
  // the connection's progress from Read and Write.
  void UpdateProgress(std::int64_t ABytes) override;
  void OpenClientSession() override;
  void OpenServerSession() override;

  // --- Settings, handed to the engine (at once when one exists).
  const TqvTlsSettings& Settings() const { return FSettings; }
  void SetSettings(const TqvTlsSettings& AValue);
  TqvCertificateVerifyFlags CertificateFlags() const { return FSettings.CertificateFlags; }
  void SetCertificateFlags(TqvCertificateVerifyFlags AValue) { ChangeSetting(&TqvTlsSettings::CertificateFlags, AValue); }
  TqvCertificateChainVerifyFlags CertChainFlags() const { return FSettings.CertChainFlags; }
  void SetCertChainFlags(TqvCertificateChainVerifyFlags AValue) { ChangeSetting(&TqvTlsSettings::CertChainFlags, AValue); }
  int CertChainRetrievalTimeout() const { return FSettings.CertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int AValue) { ChangeSetting(&TqvTlsSettings::CertChainRetrievalTimeout, AValue); }
  TqvTlsFlags TLSFlags() const { return FSettings.TLSFlags; }
  void SetTLSFlags(TqvTlsFlags AValue) { ChangeSetting(&TqvTlsSettings::TLSFlags, AValue); }
  bool UseSystemTLSFlags() const { return FSettings.UseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool AValue) { ChangeSetting(&TqvTlsSettings::UseSystemTLSFlags, AValue); }
  bool SendRootCertificate() const { return FSettings.SendRootCertificate; }
  void SetSendRootCertificate(bool AValue) { ChangeSetting(&TqvTlsSettings::SendRootCertificate, AValue); }
  bool UseStrongCryptoAlgorithms() const { return FSettings.UseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool AValue) { ChangeSetting(&TqvTlsSettings::UseStrongCryptoAlgorithms, AValue); }
  const std::string& SecurityPackage() const { return FSettings.SecurityPackage; }
  void SetSecurityPackage(const std::string& AValue) { ChangeSetting(&TqvTlsSettings::SecurityPackage, AValue); }
  // The server's name (client role): name indication and the name check.
  const std::string& TargetName() const { return FTargetName; }
  void SetTargetName(const std::string& AValue);
  bool RequireClientCertificate() const { return FRequireClientCertificate; }
  void SetRequireClientCertificate(bool AValue) { FRequireClientCertificate = AValue; }
  // A PEM file of certificate authorities trusted besides the system's
  // (client role).
  const std::string& TrustedCAFile() const { return FSettings.TrustedCAFile; }
  void SetTrustedCAFile(const std::string& AValue) { ChangeSetting(&TqvTlsSettings::TrustedCAFile, AValue); }
  // Sessions the client role resumes and keeps; null = no resumption.
  const std::shared_ptr<TqvTlsSessionCache>& SessionCache() const { return FSessionCache; }
  void SetSessionCache(std::shared_ptr<TqvTlsSessionCache> AValue);
  // Accepting a connection starts the client side instead of the server
  // side (a protected FTP data connection in active mode).
  bool ClientRoleOnAccept() const { return FClientRoleOnAccept; }
  void SetClientRoleOnAccept(bool AValue) { FClientRoleOnAccept = AValue; }

  TqvGetCertificateEvent OnGetCertificate;
  TqvVerifyPeerEvent OnVerifyPeer;

  // --- State.
  // The engine of the current TLS connection (null before a session).
  TqvTlsSspi* GetEngine();
  TqvTlsState State() const { return FState; }
  bool Verified() const { return FVerified; }
  bool HandshakePending() const { return FHandshakePending; }
  // Encrypted bytes moved through the socket since the last reset.
  std::int64_t RawCount() const { return FRawCount; }
  // Records of a blocked write still to be sent, and the plain bytes in them.
  std::int64_t UnsentRecordBytes() { return FOutData.Size(); }
  std::int64_t PendingPlainCount() const { return FPendingPlainCount; }
  // Plain bytes decrypted but not yet handed to a caller.
  std::int64_t DecryptedBytes() { return FDecryptedData.Size(); }

private:
  template <class T>
  void ChangeSetting(T TqvTlsSettings::*AField, const T& AValue) {
    FSettings.*AField = AValue;
    if (TqvTlsSspi* engine = GetEngine()) engine->SetSettings(FSettings);
  }
  void FreeEngine();
  void ConfigureEngine(TqvTlsSspi& AEngine);
  // Target receives plain data that follows the handshake (null: the
  // stream's own buffer).
  void HandshakeStep(TqvStream* ATarget);
  void ReportVerification();
  // Decrypts the records in TlsData from its position into ATarget (or
  // DecryptedData); an incomplete record stays in TlsData.
  void DecryptTlsData(TqvStream* ATarget);
  // Encrypts ACount bytes of ASource into OutData when it is empty, then
  // sends OutData.
  bool SendPending(TqvStream* ASource, std::int64_t ACount);
  // Sends the first ACount bytes of TlsData (a handshake flight, the
  // closing alert) after what OutData still holds.
  bool SendFlight(std::int64_t ACount);
  // Drops what waits unread in the socket's receive buffer.
  void DiscardReceived();
  // Sends OutData from its position through the socket; empties it once
  // everything has left.
  bool SendOutData();
  bool WritePlain(TqvStream* AData, std::int64_t ACount);
  int GetRecordOverhead();
  TqvTlsSspi& Engine();

  TqvMemoryStream FDecryptedData;
  TqvMemoryStream FOutData;
  TqvMemoryStream FTlsData;
  std::unique_ptr<TqvTlsSspi> FEngine;
  TqvTlsState FState = TqvTlsState::tsReady;
  int FRecordOverhead = 0;
  bool FHandshakePending = false;
  std::int64_t FPendingPlainCount = 0;
  TqvTlsSettings FSettings;
  std::string FTargetName;
  bool FVerified = false;
  bool FRequireClientCertificate = false;
  std::mutex FEngineLock;
  std::int64_t FRawCount = 0;
  std::shared_ptr<TqvTlsSessionCache> FSessionCache;
  bool FClientRoleOnAccept = false;
  bool FMoreRaw = false;  // the last socket read left bytes in the socket
};

}  // namespace qv
