#include "client/qvTcpClientTls.h"

namespace qv {

TqvTcpClientTls::TqvTcpClientTls(TqvComponent* AOwner)
    : TqvTcpClient(AOwner), FSessionCache(std::make_shared<TqvTlsSessionCache>()) {}

TqvTcpClientTls::~TqvTcpClientTls() { DestroyClient(); }

// ---------------------------------------------------------------------------
// Properties

void TqvTcpClientTls::DoSetUseTLS(TqvClientTlsMode AValue) {
  if (AValue == FUseTLS) return;
  FUseTLS = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetCertificateFlags(TqvCertificateVerifyFlags AValue) {
  if (AValue == FSettings.CertificateFlags) return;
  FSettings.CertificateFlags = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetCertChainFlags(TqvCertificateChainVerifyFlags AValue) {
  if (AValue == FSettings.CertChainFlags) return;
  FSettings.CertChainFlags = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetCertChainRetrievalTimeout(int AValue) {
  if (AValue == FSettings.CertChainRetrievalTimeout) return;
  FSettings.CertChainRetrievalTimeout = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetTLSFlags(TqvTlsFlags AValue) {
  if (AValue == FSettings.TLSFlags) return;
  FSettings.TLSFlags = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetUseSystemTLSFlags(bool AValue) {
  if (AValue == FSettings.UseSystemTLSFlags) return;
  FSettings.UseSystemTLSFlags = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetSendRootCertificate(bool AValue) {
  if (AValue == FSettings.SendRootCertificate) return;
  FSettings.SendRootCertificate = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetUseStrongCryptoAlgorithms(bool AValue) {
  if (AValue == FSettings.UseStrongCryptoAlgorithms) return;
  FSettings.UseStrongCryptoAlgorithms = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetSecurityPackage(const std::string& AValue) {
  if (AValue == FSettings.SecurityPackage) return;
  FSettings.SecurityPackage = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetTrustedCAFile(const std::string& AValue) {
  if (AValue == FTrustedCAFile) return;
  FTrustedCAFile = AValue;
  DoChanged();
}

// ---------------------------------------------------------------------------
// Events

void TqvTcpClientTls::DoGetCertificate(void*, TqvCertificate*& ACertificate, TqvCertificateList& AExtraCerts,
                                       bool& Handled) {
  if (OnGetCertificate) OnGetCertificate(this, ACertificate, AExtraCerts, Handled);
}

void TqvTcpClientTls::DoVerifyServer(void*, TqvCertificate* ACertificate, const std::string& AStatusText,
                                     int AStatusCode, bool& AVerified) {
  if (OnVerifyServer) OnVerifyServer(this, ACertificate, AStatusText, AStatusCode, AVerified);
}

// ---------------------------------------------------------------------------
// Streams and the upgrade

std::unique_ptr<TqvTlsNetworkStream> TqvTcpClientTls::CreateTlsStream() {
  auto stream = std::make_unique<TqvTlsNetworkStream>();
  stream->SetSettings(FSettings);
  // The name the server's certificate is checked against.
  stream->SetTargetName(Server());
  stream->SetTrustedCAFile(FTrustedCAFile);
  // Every stream of this client resumes the sessions of the others (FTPS
  // data connections the control connection's).
  stream->SetSessionCache(FSessionCache);
  stream->OnGetCertificate = [this](void* ASender, TqvCertificate*& ACertificate, TqvCertificateList& AExtraCerts,
                                    bool& Handled) { DoGetCertificate(ASender, ACertificate, AExtraCerts, Handled); };
  stream->OnVerifyPeer = [this](void* ASender, TqvCertificate* ACertificate, const std::string& AStatusText,
                                int AStatusCode, bool& AVerified) {
    DoVerifyServer(ASender, ACertificate, AStatusText, AStatusCode, AVerified);
  };
  return stream;
}

std::unique_ptr<TqvNetworkStream> TqvTcpClientTls::CreateNetworkStream() {
  if (FUseTLS == TqvClientTlsMode::ctImplicit || (FUseTLS == TqvClientTlsMode::ctAutomatic && Port() != GetDefaultPort()))
    return CreateTlsStream();
  return TqvTcpClient::CreateNetworkStream();
}

bool TqvTcpClientTls::StartExplicitTls() {
  if (FUseTLS == TqvClientTlsMode::ctExplicit || (FUseTLS == TqvClientTlsMode::ctAutomatic && Port() == GetDefaultPort())) {
    StartTls();
    return true;
  }
  return false;
}

void TqvTcpClientTls::StartTls() {
  if (FUseTLS == TqvClientTlsMode::ctNone) SetUseTLS(TqvClientTlsMode::ctExplicit);
  try {
    TqvTcpClientConnection& c = GetConnection();
    // The TLS stream takes over from the plain one; the handshake runs over
    // the open TCP connection.
    c.SetNetworkStream(CreateTlsStream());
    c.OpenSession();
  } catch (...) {
    // Closed without the protocol's goodbye: the server would not read it.
    SetInProgress(true);
    try {
      Close();
    } catch (const EqvSocketError&) {
    }
    SetInProgress(false);
    throw;
  }
}

}  // namespace qv
