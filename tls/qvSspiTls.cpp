#include "tls/qvSspiTls.h"

#include "tls/qvCertificatePrivate.h"
#include "tls/qvSspiTlsPrivate.h"

#include "base/qvScopeGuard.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace qv {

namespace {

constexpr std::int64_t MaxPlainRecord = 16384;
// The largest record body TLS allows (ciphertext expansion included).
constexpr std::size_t MaxRecordBody = 16384 + 2048;
constexpr std::size_t RecordHeaderSize = 5;

std::string ReasonText(unsigned long ACode) {
  if (const char* reason = ERR_reason_error_string(ACode)) return reason;
  return "error " + std::to_string(ERR_GET_REASON(ACode));
}

// The status a failure of OpenSSL's stands for; 0 when it says nothing
// particular.
std::int32_t StatusOfReason(unsigned long ACode) {
  if (ERR_GET_LIB(ACode) != ERR_LIB_SSL) return 0;
  switch (ERR_GET_REASON(ACode)) {
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
    case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
    case SSL_R_WRONG_SSL_VERSION:
      return SEC_E_ALGORITHM_MISMATCH;
    case SSL_R_DECRYPTION_FAILED:
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
    case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
    case SSL_R_TLSV1_ALERT_DECRYPTION_FAILED:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
      return SEC_E_DECRYPT_FAILURE;
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      return SEC_E_CERT_UNKNOWN;
    default:
      return 0;
  }
}

// Raises EqvSSPIError for the failure on the thread's OpenSSL error queue
// (which it empties), with OpenSSL's reasons as the detail.
[[noreturn]] void RaiseOpenSslError(std::int32_t ADefaultStatus, const char* AContext = nullptr) {
  std::string detail;
  std::int32_t status = 0;
  while (unsigned long code = ERR_get_error()) {
    if (status == 0) status = StatusOfReason(code);
    std::string part = ReasonText(code);
    if (detail.find(part) == std::string::npos) {
      if (!detail.empty()) detail += ", ";
      detail += part;
    }
  }
  if (AContext && *AContext) detail = detail.empty() ? std::string(AContext) : std::string(AContext) + ": " + detail;
  RaiseSspiError(status != 0 ? status : ADefaultStatus, ADefaultStatus, detail);
}

std::string HostOfTarget(const std::string& ATarget) {
  if (ATarget.size() >= 2 && ATarget.front() == '[' && ATarget.back() == ']')
    return ATarget.substr(1, ATarget.size() - 2);
  return ATarget;
}

bool IsIpAddress(const std::string& AHost) {
  // A NUL would cut the text short: "127.0.0.1\0x" is no address.
  if (AHost.find('\0') != std::string::npos) return false;
  unsigned char buffer[16];
  return inet_pton(AF_INET, AHost.c_str(), buffer) == 1 || inet_pton(AF_INET6, AHost.c_str(), buffer) == 1;
}

void SetContent(TqvMemoryStream& AStream, const std::string& AData) {
  // Emptied, not freed: the record buffers are refilled on every read.
  AStream.SetSize(0);
  AStream.SetPosition(0);
  if (!AData.empty()) AStream.WriteBuffer(AData.data(), static_cast<std::int64_t>(AData.size()));
  AStream.SetPosition(0);
}

// The bytes of AStream from its position to its end; the position stays.
std::string RestOf(TqvMemoryStream& AStream) {
  const std::int64_t pos = AStream.Position();
  const std::int64_t size = AStream.Size();
  if (pos >= size || pos < 0) return {};
  return std::string(reinterpret_cast<const char*>(AStream.Memory()) + pos, static_cast<std::size_t>(size - pos));
}

// Server engines share one context, so that a session of one data
// connection can be resumed by the next (internal cache and ticket keys).
SSL_CTX* SharedServerContext() {
  static SSL_CTX* context = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx) {
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
      SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    }
    return ctx;
  }();
  if (!context) RaiseOpenSslError(qvSspiAcquireFailed);
  SSL_CTX_up_ref(context);
  return context;
}

// A file's identity for the cache below: a rewritten file is a new one.
std::string FileKey(const char* APath) {
  if (!APath) return {};
  std::string key = APath;
  struct stat info;
  if (stat(APath, &info) == 0)
    key += ":" + std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
  return key;
}

// The trusted authorities, loaded once per trust setting (the system's
// files, SSL_CERT_FILE/SSL_CERT_DIR, an extra CA file) and shared by the
// client engines: reading a system bundle for every connection is slow.
X509_STORE* SharedTrustStore(const std::string& ACAFile) {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  const std::string key = FileKey(file ? file : X509_get_default_cert_file()) + "|" +
                          (dir ? dir : X509_get_default_cert_dir()) + "|" +
                          (ACAFile.empty() ? std::string() : FileKey(ACAFile.c_str()));
  static std::mutex lock;
  // Never destroyed: engines may still be freed after static destruction.
  static auto& stores = *new std::map<std::string, X509_STORE*>;
  std::lock_guard<std::mutex> guard(lock);
  auto it = stores.find(key);
  if (it != stores.end()) {
    X509_STORE_up_ref(it->second);
    return it->second;
  }
  X509_STORE* store = X509_STORE_new();
  if (!store) RaiseSspiError(SEC_E_INSUFFICIENT_MEMORY);
  if (X509_STORE_set_default_paths(store) != 1 ||
      (!ACAFile.empty() && X509_STORE_load_file(store, ACAFile.c_str()) != 1)) {
    X509_STORE_free(store);
    RaiseOpenSslError(qvSspiAcquireFailed, ACAFile.c_str());
  }
  ERR_clear_error();  // missing default files are no failure
  if (stores.size() >= 16) {
    for (auto& entry : stores) X509_STORE_free(entry.second);
    stores.clear();
  }
  X509_STORE_up_ref(store);
  stores.emplace(key, store);
  return store;
}

enum class TqvVerifyFault { vfUntrustedRoot, vfChaining, vfRevoked, vfNoRevocationCheck, vfExpired, vfWrongUsage, vfName };

TqvVerifyFault FaultOf(int AError) {
  switch (AError) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return TqvVerifyFault::vfUntrustedRoot;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return TqvVerifyFault::vfExpired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TqvVerifyFault::vfName;
    case X509_V_ERR_INVALID_PURPOSE:
      return TqvVerifyFault::vfWrongUsage;
    case X509_V_ERR_CERT_REVOKED:
      return TqvVerifyFault::vfRevoked;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
      return TqvVerifyFault::vfNoRevocationCheck;
    default:
      return TqvVerifyFault::vfChaining;
  }
}

std::int32_t StatusOfFault(TqvVerifyFault AFault) {
  switch (AFault) {
    case TqvVerifyFault::vfUntrustedRoot: return CERT_E_UNTRUSTEDROOT;
    case TqvVerifyFault::vfChaining: return CERT_E_CHAINING;
    case TqvVerifyFault::vfRevoked: return CRYPT_E_REVOKED;
    case TqvVerifyFault::vfNoRevocationCheck: return CRYPT_E_NO_REVOCATION_CHECK;
    case TqvVerifyFault::vfExpired: return CERT_E_EXPIRED;
    case TqvVerifyFault::vfWrongUsage: return CERT_E_WRONG_USAGE;
    case TqvVerifyFault::vfName: return CERT_E_CN_NO_MATCH;
  }
  return CERT_E_CHAINING;
}

bool FaultIgnored(TqvVerifyFault AFault, TqvCertificateVerifyFlags AFlags) {
  using F = TqvCertificateVerifyFlag;
  if (AFlags.Has(F::cfIgnoreChainPolicyErrors)) return true;
  switch (AFault) {
    case TqvVerifyFault::vfUntrustedRoot: return AFlags.Has(F::cfIgnoreUnknownAuthority);
    case TqvVerifyFault::vfRevoked:
    case TqvVerifyFault::vfNoRevocationCheck: return AFlags.Has(F::cfIgnoreRevocation);
    case TqvVerifyFault::vfExpired: return AFlags.Has(F::cfIgnoreDateInvalid);
    case TqvVerifyFault::vfWrongUsage: return AFlags.Has(F::cfIgnoreWrongUsage);
    case TqvVerifyFault::vfName: return AFlags.Has(F::cfIgnoreCommonNameInvalid);
    case TqvVerifyFault::vfChaining: return false;
  }
  return false;
}

// Every verification error is collected and the verification goes on, so
// that each ignored check leaves the others in force.
int CollectVerifyError(int AOk, X509_STORE_CTX* AContext) {
  if (!AOk) {
    auto* errors = static_cast<std::vector<int>*>(X509_STORE_CTX_get_app_data(AContext));
    if (errors) errors->push_back(X509_STORE_CTX_get_error(AContext));
  }
  return 1;
}

}  // namespace

// The engine's OpenSSL objects.
struct TqvTlsSspi::TqvImpl {
  SSL_CTX* Ctx = nullptr;
  SSL* Ssl = nullptr;
  BIO* NetworkIn = nullptr;   // the peer's bytes, written by the engine into OpenSSL
  BIO* NetworkOut = nullptr;  // bytes OpenSSL produced for the peer
  // The local certificate for the handshake (owned references).
  X509* LocalCert = nullptr;
  EVP_PKEY* LocalKey = nullptr;
  STACK_OF(X509)* LocalChain = nullptr;
};

// OpenSSL's callbacks; a friend, so that they reach the engine's state.
struct TqvTlsCallbacks {
  // Client: the server asked for a certificate. Without a settled answer the
  // handshake pauses (SSL_ERROR_WANT_X509_LOOKUP) until the owner gives one.
  static int ClientCertificate(SSL* ASsl, void*) {
    auto* engine = static_cast<TqvTlsSspi*>(SSL_get_app_data(ASsl));
    if (!engine) return 1;
    if (!engine->FLocalCertSettled) {
      engine->FCertificateRequested = true;
      return -1;
    }
    engine->FCertificateRequested = false;
    if (engine->FImpl->LocalCert &&
        SSL_use_cert_and_key(ASsl, engine->FImpl->LocalCert, engine->FImpl->LocalKey, engine->FImpl->LocalChain, 1) != 1)
      return 0;
    return 1;
  }

  static int NewSession(SSL* ASsl, SSL_SESSION* ASession) {
    auto* engine = dynamic_cast<TqvTlsClientSspi*>(static_cast<TqvTlsSspi*>(SSL_get_app_data(ASsl)));
    if (engine && engine->FSessionCache) engine->FSessionCache->Impl().Store(engine->TargetName(), ASession);
    return 0;  // the cache took its own reference
  }

  // Server: the client's certificate is taken as it comes; the handshake
  // must not end over its chain.
  static int AcceptCertificate(int, X509_STORE_CTX*) { return 1; }
};

TqvTlsState StatusToTlsState(std::int32_t AStatus, std::int32_t AFallbackCode) {
  switch (AStatus) {
    case SEC_E_OK: return TqvTlsState::tsReady;
    case SEC_I_RENEGOTIATE: return TqvTlsState::tsRenegotiate;
    case SEC_I_COMPLETE_NEEDED: return TqvTlsState::tsSendClose;
    case SEC_I_CONTINUE_NEEDED: return TqvTlsState::tsContinue;
    case SEC_I_CONTEXT_EXPIRED: return TqvTlsState::tsClosed;
    case SEC_E_INCOMPLETE_MESSAGE: return TqvTlsState::tsRecordIncomplete;
    default: RaiseSspiError(AStatus, AFallbackCode);
  }
}

TqvTlsState StatusToTlsState(std::int32_t AStatus) { return StatusToTlsState(AStatus, AStatus); }

// ---------------------------------------------------------------------------
// Session cache

TqvTlsSessionCache::TqvImpl::~TqvImpl() { ClearAll(); }

void TqvTlsSessionCache::TqvImpl::ClearAll() {
  for (auto& entry : Sessions) SSL_SESSION_free(entry.second);
  Sessions.clear();
}

SSL_SESSION* TqvTlsSessionCache::TqvImpl::Find(const std::string& ATarget) {
  std::lock_guard<std::mutex> guard(Lock);
  auto it = Sessions.find(ATarget);
  if (it == Sessions.end() || SSL_SESSION_is_resumable(it->second) != 1) return nullptr;
  // A copy: OpenSSL marks a TLS 1.3 session it resumed as used up, and the
  // next FTPS data connection must resume too (servers refuse one that does
  // not). A newer ticket, when the connection brings one, replaces it.
  return SSL_SESSION_dup(it->second);
}

void TqvTlsSessionCache::TqvImpl::Store(const std::string& ATarget, SSL_SESSION* ASession) {
  if (!ASession) return;
  SSL_SESSION_up_ref(ASession);
  std::lock_guard<std::mutex> guard(Lock);
  SSL_SESSION*& slot = Sessions[ATarget];
  if (slot) SSL_SESSION_free(slot);
  slot = ASession;
}

TqvTlsSessionCache::TqvTlsSessionCache() : FImpl(std::make_unique<TqvImpl>()) {}

TqvTlsSessionCache::~TqvTlsSessionCache() = default;

void TqvTlsSessionCache::Clear() {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  FImpl->ClearAll();
}

// ---------------------------------------------------------------------------
// The engine

TqvTlsSspi::TqvTlsSspi() : FImpl(std::make_unique<TqvImpl>()) { LoadSecurityLibrary(); }

TqvTlsSspi::~TqvTlsSspi() {
  FreePeerCertificate();
  DeleteContext();
  FreeCredentials();
}

void TqvTlsSspi::DeleteContext() {
  if (FImpl->Ssl) {
    // A connection that ends without the closing alert (an aborted data
    // connection) keeps its session resumable; OpenSSL would drop it.
    // Fatal errors have dropped it already.
    if (FHandshakeDone) SSL_set_shutdown(FImpl->Ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(FImpl->Ssl);  // frees both memory BIOs
  }
  FImpl->Ssl = nullptr;
  FImpl->NetworkIn = nullptr;
  FImpl->NetworkOut = nullptr;
  FHandshakeDone = false;
  FStreamSizes = TqvStreamSizes{};
}

void TqvTlsSspi::FreeCredentials() {
  if (FImpl->Ctx) SSL_CTX_free(FImpl->Ctx);
  FImpl->Ctx = nullptr;
  ClearLocalCertificate();
}

void TqvTlsSspi::FreePeerCertificate() { FPeerCertificate.reset(); }

bool TqvTlsSspi::SessionReused() const { return FImpl->Ssl && SSL_session_reused(FImpl->Ssl) == 1; }

int TqvTlsSspi::ProtocolVersion() const { return FImpl->Ssl && FHandshakeDone ? SSL_version(FImpl->Ssl) : 0; }

void TqvTlsSspi::ClearLocalCertificate() {
  if (FImpl->LocalCert) X509_free(FImpl->LocalCert);
  if (FImpl->LocalKey) EVP_PKEY_free(FImpl->LocalKey);
  if (FImpl->LocalChain) sk_X509_pop_free(FImpl->LocalChain, X509_free);
  FImpl->LocalCert = nullptr;
  FImpl->LocalKey = nullptr;
  FImpl->LocalChain = nullptr;
  FLocalCertSettled = false;
}

// The first certificate of the list that has its private key is the local
// one; the others and its own intermediates go along as its chain.
void TqvTlsSspi::SetLocalCertificate(TqvCertificateList& ACertificates) {
  ClearLocalCertificate();
  TqvCertificate* own = nullptr;
  for (int i = 0; i < ACertificates.Count() && !own; ++i)
    if (ACertificates.Certificate(i) && ACertificates.Certificate(i)->PrivateKey()) own = ACertificates.Certificate(i);
  if (!own) RaiseSspiError(qvSspiLocalCertificateError, qvSspiLocalCertificateError, "no certificate with its private key");
  const TqvCertificate::TqvImpl& objects = own->Impl();
  if (X509_check_private_key(objects.Cert, objects.Key) != 1)
    RaiseOpenSslError(qvSspiLocalCertificateError, "the private key does not match the certificate");
  X509_up_ref(objects.Cert);
  FImpl->LocalCert = objects.Cert;
  EVP_PKEY_up_ref(objects.Key);
  FImpl->LocalKey = objects.Key;
  FImpl->LocalChain = sk_X509_new_null();
  auto addChain = [this](X509* ACert) {
    if (!ACert || ACert == FImpl->LocalCert) return;
    X509_up_ref(ACert);
    if (!sk_X509_push(FImpl->LocalChain, ACert)) X509_free(ACert);
  };
  for (X509* extra : objects.ExtraChain) addChain(extra);
  for (int i = 0; i < ACertificates.Count(); ++i)
    if (ACertificates.Certificate(i) && ACertificates.Certificate(i) != own) addChain(ACertificates.Certificate(i)->Impl().Cert);
  FLocalCertSettled = true;
}

void TqvTlsSspi::ApplyProtocolVersions() {
  if (FSettings.UseSystemTLSFlags) return;
  // SSL 2 is not in OpenSSL at all; SSL 3 only where the build has it.
  struct TqvVersion {
    TqvTlsFlag Flag;
    int Version;
    long Exclude;
  };
  static constexpr TqvVersion versions[] = {
      {TqvTlsFlag::tfUseSSL3, SSL3_VERSION, SSL_OP_NO_SSLv3},
      {TqvTlsFlag::tfUseTLS, TLS1_VERSION, SSL_OP_NO_TLSv1},
      {TqvTlsFlag::tfUseTLS11, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
      {TqvTlsFlag::tfUseTLS12, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
      {TqvTlsFlag::tfUseTLS13, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3},
  };
  int lowest = -1, highest = -1;
  for (int i = 0; i < 5; ++i)
    if (FSettings.TLSFlags.Has(versions[i].Flag)) {
      if (lowest < 0) lowest = i;
      highest = i;
    }
  if (lowest < 0) RaiseSspiError(SEC_E_ALGORITHM_MISMATCH, SEC_E_ALGORITHM_MISMATCH, "no protocol version enabled");
  SSL_set_min_proto_version(FImpl->Ssl, versions[lowest].Version);
  SSL_set_max_proto_version(FImpl->Ssl, versions[highest].Version);
  for (int i = lowest + 1; i < highest; ++i)
    if (!FSettings.TLSFlags.Has(versions[i].Flag)) SSL_set_options(FImpl->Ssl, versions[i].Exclude);
}

void TqvTlsSspi::CreateContext(bool AServer) {
  DeleteContext();
  if (FImpl->Ctx) SSL_CTX_free(FImpl->Ctx);
  FImpl->Ctx = nullptr;
  ERR_clear_error();
  if (AServer) {
    FImpl->Ctx = SharedServerContext();
  } else {
    FImpl->Ctx = SSL_CTX_new(TLS_client_method());
    if (!FImpl->Ctx) RaiseOpenSslError(qvSspiAcquireFailed);
    SSL_CTX_set_options(FImpl->Ctx, SSL_OP_NO_RENEGOTIATION);
    X509_STORE* store = SharedTrustStore(FSettings.TrustedCAFile);
    SSL_CTX_set1_cert_store(FImpl->Ctx, store);
    X509_STORE_free(store);
    // The chain is checked after the handshake (VerifyServer), so that the
    // owner hears of a failure and may accept the certificate anyway.
    SSL_CTX_set_verify(FImpl->Ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_cert_cb(FImpl->Ctx, &TqvTlsCallbacks::ClientCertificate, nullptr);
    if (FSessionCache) {
      // Every new session (TLS 1.3 tickets arrive after the handshake) goes
      // to the shared cache only.
      SSL_CTX_set_session_cache_mode(FImpl->Ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(FImpl->Ctx, &TqvTlsCallbacks::NewSession);
    } else {
      SSL_CTX_set_session_cache_mode(FImpl->Ctx, SSL_SESS_CACHE_OFF);
    }
  }
  FImpl->Ssl = SSL_new(FImpl->Ctx);
  if (!FImpl->Ssl) RaiseOpenSslError(qvSspiAcquireFailed);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    RaiseSspiError(SEC_E_INSUFFICIENT_MEMORY);
  }
  // An empty buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(FImpl->Ssl, in, out);
  FImpl->NetworkIn = in;
  FImpl->NetworkOut = out;
  SSL_set_app_data(FImpl->Ssl, this);
  ApplyProtocolVersions();
}

// Records are read from the BIO straight into the target's memory (a
// batch may be a megabyte of them).
void TqvTlsSspi::TakeOutput(TqvMemoryStream& ATarget) {
  const std::size_t pending = FImpl->NetworkOut ? BIO_ctrl_pending(FImpl->NetworkOut) : 0;
  if (pending == 0) return;
  const std::int64_t at = ATarget.Position();
  const std::int64_t end = at + static_cast<std::int64_t>(pending);
  if (ATarget.Size() < end) ATarget.SetSize(end);
  if (BIO_read(FImpl->NetworkOut, ATarget.Memory() + at, static_cast<int>(pending)) != static_cast<int>(pending))
    RaiseSspiError(SEC_E_ENCRYPT_FAILURE, SEC_E_ENCRYPT_FAILURE, "the records could not be taken");
  ATarget.SetPosition(end);
}

void TqvTlsSspi::TakeOutput(std::string& AData) {
  if (!FImpl->NetworkOut) return;
  const std::size_t pending = BIO_ctrl_pending(FImpl->NetworkOut);
  if (pending == 0) return;
  const std::size_t old = AData.size();
  AData.resize(old + pending);
  const int got = BIO_read(FImpl->NetworkOut, AData.data() + old, static_cast<int>(pending));
  AData.resize(old + static_cast<std::size_t>(std::max(got, 0)));
}

TqvTlsState TqvTlsSspi::RunHandshake(TqvMemoryStream& ABuffer, bool AFeed) {
  if (AFeed) {
    const std::string input = RestOf(ABuffer);
    if (!input.empty() && BIO_write(FImpl->NetworkIn, input.data(), static_cast<int>(input.size())) != static_cast<int>(input.size()))
      RaiseSspiError(SEC_E_INSUFFICIENT_MEMORY);
    ABuffer.Seek(0, soEnd);
  }
  ERR_clear_error();
  const int result = SSL_do_handshake(FImpl->Ssl);
  if (result == 1) {
    FHandshakeDone = true;
    FStatus = SEC_E_OK;
    std::string flight;
    TakeOutput(flight);
    std::string extra;
    if (const std::size_t pending = BIO_ctrl_pending(FImpl->NetworkIn)) {
      extra.resize(pending);
      const int got = BIO_read(FImpl->NetworkIn, extra.data(), static_cast<int>(pending));
      extra.resize(static_cast<std::size_t>(std::max(got, 0)));
    }
    SetContent(ABuffer, flight + extra);
    if (extra.empty()) return TqvTlsState::tsReady;
    ABuffer.SetPosition(static_cast<std::int64_t>(flight.size()));
    return TqvTlsState::tsReadyWithExtra;
  }
  switch (SSL_get_error(FImpl->Ssl, result)) {
    case SSL_ERROR_WANT_READ: {
      FStatus = SEC_I_CONTINUE_NEEDED;
      std::string token;
      TakeOutput(token);
      if (token.empty()) return TqvTlsState::tsHandshakeIncomplete;
      SetContent(ABuffer, token);
      return TqvTlsState::tsSendToken;
    }
    case SSL_ERROR_WANT_X509_LOOKUP:
      // Whatever was written so far stays queued for the next step.
      FStatus = SEC_I_INCOMPLETE_CREDENTIALS;
      return TqvTlsState::tsNeedCertificate;
    case SSL_ERROR_SSL:
      RaiseOpenSslError(SEC_E_ILLEGAL_MESSAGE);
    default:
      RaiseOpenSslError(SEC_E_INTERNAL_ERROR, "the handshake failed");
  }
}

const TqvStreamSizes& TqvTlsSspi::GetStreamSizes() {
  if (FStreamSizes.Header != 0) return FStreamSizes;
  if (!FImpl->Ssl || !FHandshakeDone) RaiseSspiError(SEC_E_INVALID_HANDLE, qvSspiQueryPackageFailed);
  TqvStreamSizes sizes;
  sizes.Header = static_cast<std::uint32_t>(RecordHeaderSize);
  sizes.MaximumMessage = static_cast<std::uint32_t>(MaxPlainRecord);
  sizes.Buffers = 4;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(FImpl->Ssl);
  if (SSL_version(FImpl->Ssl) >= TLS1_3_VERSION) {
    sizes.Trailer = 16 + 1;  // tag and the inner content type
    sizes.BlockSize = 1;
  } else if (cipher && SSL_CIPHER_is_aead(cipher)) {
    sizes.Trailer = 8 + 16;  // explicit nonce and tag
    sizes.BlockSize = 1;
  } else {
    int mac = 64;
    int block = 16;
    if (cipher) {
      if (const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher))) mac = EVP_MD_get_size(md);
      if (const EVP_CIPHER* c = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher)))
        block = std::max(1, EVP_CIPHER_get_block_size(c));
    }
    // explicit IV, MAC and at most one block of padding
    sizes.Trailer = static_cast<std::uint32_t>((SSL_version(FImpl->Ssl) >= TLS1_1_VERSION ? block : 0) + mac + block);
    sizes.BlockSize = static_cast<std::uint32_t>(block);
  }
  FStreamSizes = sizes;
  return FStreamSizes;
}

TqvTlsState TqvTlsSspi::EncryptData(TqvStream& ASource, TqvMemoryStream& ATarget, std::int64_t ACount) {
  if (!FImpl->Ssl || !FHandshakeDone) RaiseSspiError(SEC_E_INVALID_HANDLE);
  const std::int64_t sourcePos = ASource.Position();
  const std::int64_t targetPos = ATarget.Position();
  // Both streams stay where the caller had them, however this ends.
  auto restore = OnScopeExit([&] {
    ASource.SetPosition(sourcePos);
    ATarget.SetPosition(targetPos);
  });

  TakeOutput(ATarget);  // protocol answers queued by DecryptData go first
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::clamp<std::int64_t>(ACount, 0, MaxPlainRecord)));
  std::int64_t done = 0;
  while (done < ACount) {
    const std::int64_t size = std::min(ACount - done, MaxPlainRecord);
    if (ASource.Read(chunk.data(), size) != size)
      RaiseSspiError(SEC_E_ENCRYPT_FAILURE, SEC_E_ENCRYPT_FAILURE, "fewer plain bytes than announced");
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(FImpl->Ssl, chunk.data(), static_cast<std::size_t>(size), &written) != 1 ||
        written != static_cast<std::size_t>(size))
      RaiseOpenSslError(SEC_E_ENCRYPT_FAILURE);
    TakeOutput(ATarget);
    done += size;
  }
  return TqvTlsState::tsReady;
}

TqvTlsState TqvTlsSspi::DecryptData(TqvMemoryStream& ASource, TqvStream& ATarget, TqvMemoryStream& ARemainder) {
  // Read in place (a batch may hold a megabyte of records); only the
  // incomplete record at the end is copied, before anything is written.
  const std::int64_t position = ASource.Position();
  const std::size_t size = position >= 0 && position < ASource.Size()
                               ? static_cast<std::size_t>(ASource.Size() - position) : 0;
  const std::uint8_t* input = size > 0 ? ASource.Memory() + position : nullptr;
  if (size < RecordHeaderSize + 1) return TqvTlsState::tsRecordIncomplete;
  if (!FImpl->Ssl || !FHandshakeDone) RaiseSspiError(SEC_E_INVALID_HANDLE);

  // Only whole records go to OpenSSL, so that an incomplete one can be
  // handed back; a length no record may have goes in at once and fails.
  std::size_t whole = 0;
  while (size - whole >= RecordHeaderSize) {
    const std::uint8_t* header = input + whole;
    const std::size_t length = (static_cast<std::size_t>(header[3]) << 8) | header[4];
    if (length > MaxRecordBody) {
      whole = size;
      break;
    }
    if (size - whole < RecordHeaderSize + length) break;
    whole += RecordHeaderSize + length;
  }
  if (whole == 0) return TqvTlsState::tsRecordIncomplete;
  const std::string partial(reinterpret_cast<const char*>(input) + whole, size - whole);
  if (BIO_write(FImpl->NetworkIn, input, static_cast<int>(whole)) != static_cast<int>(whole))
    RaiseSspiError(SEC_E_INSUFFICIENT_MEMORY);

  std::vector<std::uint8_t> plain(static_cast<std::size_t>(MaxPlainRecord));
  bool closed = false;
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    if (SSL_read_ex(FImpl->Ssl, plain.data(), plain.size(), &got) == 1) {
      ATarget.WriteBuffer(plain.data(), static_cast<std::int64_t>(got));
      continue;
    }
    const int error = SSL_get_error(FImpl->Ssl, 0);
    if (error == SSL_ERROR_WANT_READ) break;
    if (error == SSL_ERROR_ZERO_RETURN) {
      closed = true;
      break;
    }
    if (error == SSL_ERROR_SSL) RaiseOpenSslError(SEC_E_DECRYPT_FAILURE);
    RaiseOpenSslError(SEC_E_INTERNAL_ERROR, "the record could not be read");
  }
  // Bytes after the closing alert are never read; none stay for later.
  // (A reset also zero-fills the whole buffer: only when there are any.)
  if (BIO_ctrl_pending(FImpl->NetworkIn) > 0) (void)BIO_reset(FImpl->NetworkIn);
  if (closed) {
    ARemainder.Clear();
    FStatus = SEC_I_CONTEXT_EXPIRED;
    return TqvTlsState::tsClosed;
  }
  if (partial.empty()) return TqvTlsState::tsReady;
  SetContent(ARemainder, partial);
  return TqvTlsState::tsRecordPartial;
}

TqvTlsState TqvTlsSspi::FinishShutdown(TqvMemoryStream& ABuffer) {
  struct TqvRelease {
    TqvTlsSspi* Engine;
    ~TqvRelease() {
      Engine->DeleteContext();
      Engine->FreeCredentials();
    }
  } release{this};
  // No closing alert before the handshake ended, nor after a fatal one.
  if (!FImpl->Ssl || !FHandshakeDone || SSL_in_init(FImpl->Ssl)) return TqvTlsState::tsReady;
  ERR_clear_error();
  if (SSL_shutdown(FImpl->Ssl) < 0) RaiseOpenSslError(SEC_E_INTERNAL_ERROR, "the closing alert could not be made");
  std::string alert;
  TakeOutput(alert);
  FStatus = SEC_E_OK;
  if (alert.empty()) return TqvTlsState::tsReady;
  SetContent(ABuffer, alert);
  return TqvTlsState::tsSendClose;
}

// ---------------------------------------------------------------------------
// Client

TqvTlsClientSspi::TqvTlsClientSspi() = default;

TqvTlsState TqvTlsClientSspi::Shutdown(TqvMemoryStream& ABuffer) { return FinishShutdown(ABuffer); }

TqvTlsState TqvTlsClientSspi::Handshake(TqvMemoryStream& ABuffer, TqvCertificateList& ACertificates,
                                        bool AWithCertificates) {
  TqvTlsState result;
  if (FFirstStep) {
    FFirstStep = false;
    FPeerVerified = false;
    FreeCredentials();
    CreateContext(false);
    const std::string host = HostOfTarget(FTargetName);
    if (!host.empty() && !IsIpAddress(host)) SSL_set_tlsext_host_name(FImpl->Ssl, host.c_str());
    if (FSessionCache)
      if (SSL_SESSION* session = FSessionCache->Impl().Find(FTargetName)) {
        SSL_set_session(FImpl->Ssl, session);
        SSL_SESSION_free(session);
      }
    if (ACertificates.Count() > 0) SetLocalCertificate(ACertificates);
    SSL_set_connect_state(FImpl->Ssl);
    FStatus = SEC_I_CONTINUE_NEEDED;
    result = RunHandshake(ABuffer, false);
  } else {
    if (!FImpl->Ssl) RaiseSspiError(SEC_E_INVALID_HANDLE);
    if (FHandshakeDone)
      return ABuffer.Position() < ABuffer.Size() ? TqvTlsState::tsReadyWithExtra : TqvTlsState::tsReady;
    if (FCertificateRequested) {
      if (ACertificates.Count() > 0) {
        SetLocalCertificate(ACertificates);
      } else if (AWithCertificates) {
        ClearLocalCertificate();
        FLocalCertSettled = true;  // go on without one
      } else {
        return TqvTlsState::tsNeedCertificate;
      }
    }
    result = RunHandshake(ABuffer, true);
  }
  if (!FPeerVerified && (result == TqvTlsState::tsReady || result == TqvTlsState::tsReadyWithExtra))
    FPeerVerified = VerifyServer();
  return result;
}

bool TqvTlsClientSspi::VerifyServer() {
  FreePeerCertificate();
  if (!FImpl->Ssl || !FHandshakeDone) RaiseSspiError(SEC_E_INVALID_HANDLE, qvSspiServerCredentialsError);
  X509* peer = SSL_get0_peer_certificate(FImpl->Ssl);
  if (!peer) RaiseSspiError(SEC_E_CERT_UNKNOWN, qvSspiServerCredentialsError, "the server sent no certificate");
  FPeerCertificate = std::make_unique<TqvCertificate>(peer);

  // Verified here, for a full and a resumed handshake alike (a resumed
  // session carries the chain it was made with).
  std::vector<int> errors;
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  if (!context) RaiseSspiError(SEC_E_INSUFFICIENT_MEMORY);
  struct TqvFree {
    X509_STORE_CTX* Context;
    ~TqvFree() { X509_STORE_CTX_free(Context); }
  } release{context};
  ERR_clear_error();
  if (X509_STORE_CTX_init(context, SSL_CTX_get_cert_store(FImpl->Ctx), peer, SSL_get_peer_cert_chain(FImpl->Ssl)) != 1 ||
      X509_STORE_CTX_set_default(context, "ssl_server") != 1)
    RaiseOpenSslError(qvSspiServerCredentialsError);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  const std::string host = HostOfTarget(FTargetName);
  int named = 0;  // nothing to match is no match
  if (!host.empty())
    named = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  // Nor is a name OpenSSL refuses (one with a NUL in it): with no name set
  // the check would be skipped.
  if (named != 1) {
    errors.push_back(X509_V_ERR_HOSTNAME_MISMATCH);
    ERR_clear_error();
  }
  using R = TqvCertificateChainVerifyFlag;
  if (FSettings.CertChainFlags.Has(R::rfCheckEndOnly))
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK);
  else if (FSettings.CertChainFlags.Has(R::rfCheckAll) || FSettings.CertChainFlags.Has(R::rfExcludeRoot))
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  X509_STORE_CTX_set_app_data(context, &errors);
  X509_STORE_CTX_set_verify_cb(context, &CollectVerifyError);
  if (X509_verify_cert(context) < 0) RaiseOpenSslError(qvSspiServerCredentialsError);

  // The first fault in this order that is not ignored decides.
  static constexpr TqvVerifyFault order[] = {
      TqvVerifyFault::vfUntrustedRoot, TqvVerifyFault::vfChaining, TqvVerifyFault::vfRevoked,
      TqvVerifyFault::vfNoRevocationCheck, TqvVerifyFault::vfExpired, TqvVerifyFault::vfWrongUsage,
      TqvVerifyFault::vfName,
  };
  for (TqvVerifyFault fault : order) {
    if (FaultIgnored(fault, FSettings.CertificateFlags)) continue;
    for (int error : errors)
      if (FaultOf(error) == fault) {
        FStatus = StatusOfFault(fault);
        return false;
      }
  }
  FStatus = SEC_E_OK;
  return true;
}

// ---------------------------------------------------------------------------
// Server

TqvTlsServerSspi::TqvTlsServerSspi() = default;

TqvTlsState TqvTlsServerSspi::Shutdown(TqvMemoryStream& ABuffer) { return FinishShutdown(ABuffer); }

TqvTlsState TqvTlsServerSspi::Handshake(TqvMemoryStream& ABuffer, TqvCertificateList& ACertificates,
                                        bool AWithCertificates) {
  if (FFirstStep) {
    // A server cannot go on without its certificate: it keeps asking.
    (void)AWithCertificates;
    if (ACertificates.Count() == 0) return TqvTlsState::tsNeedCertificate;
    FreeCredentials();
    CreateContext(true);
    SetLocalCertificate(ACertificates);
    ERR_clear_error();
    if (SSL_use_cert_and_key(FImpl->Ssl, FImpl->LocalCert, FImpl->LocalKey, FImpl->LocalChain, 1) != 1)
      RaiseOpenSslError(SEC_E_UNKNOWN_CREDENTIALS);
    // Sessions resume only with the certificate they were made with.
    unsigned char id[EVP_MAX_MD_SIZE];
    unsigned int idLength = 0;
    if (X509_digest(FImpl->LocalCert, EVP_sha1(), id, &idLength) != 1 ||
        SSL_set_session_id_context(FImpl->Ssl, id, idLength) != 1)
      RaiseOpenSslError(qvSspiServerCredentialsError);
    if (FRequireClientCertificate)
      SSL_set_verify(FImpl->Ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &TqvTlsCallbacks::AcceptCertificate);
    else
      SSL_set_verify(FImpl->Ssl, SSL_VERIFY_NONE, nullptr);
    SSL_set_accept_state(FImpl->Ssl);
    FFirstStep = false;
  }
  if (!FImpl->Ssl) RaiseSspiError(SEC_E_INVALID_HANDLE);
  if (FHandshakeDone)
    return ABuffer.Position() < ABuffer.Size() ? TqvTlsState::tsReadyWithExtra : TqvTlsState::tsReady;
  FStatus = SEC_I_CONTINUE_NEEDED;
  const TqvTlsState result = RunHandshake(ABuffer, true);
  if (result == TqvTlsState::tsReady || result == TqvTlsState::tsReadyWithExtra) {
    if (FRequireClientCertificate && !FPeerVerified)
      if (X509* peer = SSL_get0_peer_certificate(FImpl->Ssl)) FPeerCertificate = std::make_unique<TqvCertificate>(peer);
    FPeerVerified = true;
  }
  return result;
}

}  // namespace qv
