#include "cli/qvCliTls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "cli/qvCliCommands.h"

namespace qv::cli {

namespace {

// OpenSSL's reason for the last failure, or errno's when it has none.
std::string LastReason(int ASavedErrno) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason) return reason;
  }
  return ASavedErrno ? std::strerror(ASavedErrno) : "unknown error";
}

}  // namespace

CertificateReport ReportOf(const TqvCertificate* ACertificate, const std::string& AReason) {
  CertificateReport r;
  r.Reason = AReason;
  if (ACertificate) {
    r.Subject = ACertificate->SubjectDisplayName();
    r.Issuer = ACertificate->IssuerDisplayName();
    r.Sha1 = GroupedThumbprint(ACertificate->Sha1Thumbprint());
  }
  return r;
}

std::string GroupedThumbprint(const std::string& AHex) {
  std::string out;
  for (std::size_t i = 0; i < AHex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += AHex.substr(i, 2);
  }
  return out;
}

std::string DescribeCertificate(const CertificateReport& AReport) {
  return "subject \"" + AReport.Subject + "\", issuer \"" + AReport.Issuer + "\", SHA-1 " +
         (AReport.Sha1.empty() ? std::string("unknown") : AReport.Sha1);
}

CaFileTrust::CaFileTrust(const std::string& AFile) : FStore(X509_STORE_new()) {
  if (!FStore || X509_STORE_set_default_paths(FStore) != 1)
    throw LocalFileError("Cannot set up the trusted certificates: " + LastReason(0));
  errno = 0;
  BIO* in = BIO_new_file(AFile.c_str(), "r");
  if (!in) {
    const int saved = errno;
    X509_STORE_free(FStore);
    throw LocalFileError("Cannot read the CA file " + AFile + ": " + LastReason(saved));
  }
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(FStore, cert) == 1;
    X509_free(cert);
  }
  ERR_clear_error();  // the read that ended the loop
  BIO_free(in);
  if (added == 0) {
    X509_STORE_free(FStore);
    throw LocalFileError("The CA file " + AFile + " holds no PEM certificate");
  }
}

CaFileTrust::~CaFileTrust() { X509_STORE_free(FStore); }

bool CaFileTrust::Verifies(X509* ACertificate, const std::vector<X509*>& AChain, const std::string& AHost) const {
  if (!ACertificate || AHost.empty()) return false;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  if (untrusted && ctx) {
    for (X509* c : AChain) sk_X509_push(untrusted, c);  // borrowed: the stack is freed without them
    if (X509_STORE_CTX_init(ctx, FStore, ACertificate, untrusted) == 1) {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
      // An address literal is matched against IP entries, a name against DNS ones.
      const bool named = X509_VERIFY_PARAM_set1_ip_asc(param, AHost.c_str()) == 1 ||
                         X509_VERIFY_PARAM_set1_host(param, AHost.c_str(), AHost.size()) == 1;
      ok = named && X509_verify_cert(ctx) == 1;
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  return ok;
}

std::unique_ptr<TqvCertificate> LoadClientCertificate(const TlsOptions& AOptions) {
  std::unique_ptr<TqvCertificate> cert;
  try {
    cert = IsPkcs12FileName(AOptions.CertFile)
               ? TqvCertificate::LoadFromPkcs12File(AOptions.CertFile, AOptions.CertPassword)
               : TqvCertificate::LoadFromPemFile(AOptions.CertFile, AOptions.KeyFile, AOptions.CertPassword);
  } catch (const EqvCryptError& e) {
    throw LocalFileError("Cannot load the client certificate: " + e.Message());
  }
  if (!cert || !cert->PrivateKey())
    throw LocalFileError("The client certificate " + AOptions.CertFile + " comes without its private key");
  return cert;
}

}  // namespace qv::cli
