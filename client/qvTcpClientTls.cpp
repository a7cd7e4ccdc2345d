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
  if (AValue == FCertificateFlags) return;
  FCertificateFlags = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetCertChainFlags(TqvCertificateChainVerifyFlags AValue) {
  if (AValue == FCertChainFlags) return;
  FCertChainFlags = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetCertChainRetrievalTimeout(int AValue) {
  if (AValue == FCertChainRetrievalTimeout) return;
  FCertChainRetrievalTimeout = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetTLSFlags(TqvTlsFlags AValue) {
  if (AValue == FTLSFlags) return;
  FTLSFlags = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetUseSystemTLSFlags(bool AValue) {
  if (AValue == FUseSystemTLSFlags) return;
  FUseSystemTLSFlags = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetSendRootCertificate(bool AValue) {
  if (AValue == FSendRootCertificate) return;
  FSendRootCertificate = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetUseStrongCryptoAlgorithms(bool AValue) {
  if (AValue == FUseStrongCryptoAlgorithms) return;
  FUseStrongCryptoAlgorithms = AValue;
  DoChanged();
}

void TqvTcpClientTls::SetSecurityPackage(const std::string& AValue) {
  if (AValue == FSecurityPackage) return;
  FSecurityPackage = AValue;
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
  stream->SetCertificateFlags(FCertificateFlags);
  stream->SetCertChainFlags(FCertChainFlags);
  stream->SetCertChainRetrievalTimeout(FCertChainRetrievalTimeout);
  stream->SetTLSFlags(FTLSFlags);
  stream->SetUseSystemTLSFlags(FUseSystemTLSFlags);
  stream->SetSendRootCertificate(FSendRootCertificate);
  stream->SetUseStrongCryptoAlgorithms(FUseStrongCryptoAlgorithms);
  // The name the server's certificate is checked against.
  stream->SetTargetName(Server());
  stream->SetSecurityPackage(FSecurityPackage);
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
