// A TCP client with TLS: implicit (from the connect on) or explicit (an
// upgrade the protocol asks for), the TLS settings every TLS stream of the
// client gets, and the certificate events.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qvTcpClient.h"
#include "../tls/qvCertificate.h"
#include "../tls/qvSspiTls.h"
#include "../tls/qvTlsStream.h"

namespace qv {

enum class TqvClientTlsMode { ctNone, ctAutomatic, ctImplicit, ctExplicit };

// TqvGetCertificateEvent and TqvVerifyPeerEvent: tls/qvTlsStream.h.

class TqvTcpClientTls : public TqvTcpClient {
public:
  explicit TqvTcpClientTls(TqvComponent* AOwner = nullptr);
  ~TqvTcpClientTls() override;

  TqvClientTlsMode UseTLS() const { return FUseTLS; }
  void SetUseTLS(TqvClientTlsMode AValue) { DoSetUseTLS(AValue); }
  // The settings every TLS stream of this client gets.
  const TqvTlsSettings& Settings() const { return FSettings; }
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
  // A PEM file of certificate authorities that every TLS stream of the
  // client trusts besides the system's.
  const std::string& TrustedCAFile() const { return FSettings.TrustedCAFile; }
  void SetTrustedCAFile(const std::string& AValue) { ChangeSetting(&TqvTlsSettings::TrustedCAFile, AValue); }

  TqvGetCertificateEvent OnGetCertificate;
  TqvVerifyPeerEvent OnVerifyServer;

  // A TLS stream configured from this client (target name = Server, the
  // certificate events raised on this client, the client's session cache).
  std::unique_ptr<TqvTlsNetworkStream> CreateTlsStream();
  // The sessions this client's TLS streams resume and keep.
  const std::shared_ptr<TqvTlsSessionCache>& SessionCache() const { return FSessionCache; }

  // Calls StartTls when UseTLS is ctExplicit, or ctAutomatic on the default
  // port; returns whether it did.
  bool StartExplicitTls();
  // Upgrades the open connection (a failure closes the client and re-raises).
  virtual void StartTls();

protected:
  virtual void DoSetUseTLS(TqvClientTlsMode AValue);
  std::unique_ptr<TqvNetworkStream> CreateNetworkStream() override;
  virtual void DoGetCertificate(void* Sender, TqvCertificate*& ACertificate, TqvCertificateList& AExtraCerts,
                                bool& Handled);
  virtual void DoVerifyServer(void* Sender, TqvCertificate* ACertificate, const std::string& AStatusText,
                              int AStatusCode, bool& AVerified);

  TqvClientTlsMode FUseTLS = TqvClientTlsMode::ctNone;

private:
  template <class T>
  void ChangeSetting(T TqvTlsSettings::*AField, const T& AValue) {
    if (FSettings.*AField == AValue) return;
    FSettings.*AField = AValue;
    DoChanged();
  }

  TqvTlsSettings FSettings;
  std::shared_ptr<TqvTlsSessionCache> FSessionCache;
};

}  // namespace qv
