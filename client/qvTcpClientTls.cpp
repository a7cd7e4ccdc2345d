#include "client/qvTcpClientTls.h"

#include "base/qvScopeGuard.h"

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
  auto closeOnFailure = OnScopeError([this] {
    // Closed without the protocol's goodbye: the server would not read it.
    SetInProgress(true);
    IgnoreErrors<EqvSocketError>("a failed close must not hide why the handshake failed", [this] { Close(); });
    SetInProgress(false);
  });
  TqvTcpClientConnection& c = GetConnection();
  // The TLS stream takes over from the plain one; the handshake runs over
  // the open TCP connection.
  c.SetNetworkStream(CreateTlsStream());
  c.OpenSession();
}

}  // namespace qv
