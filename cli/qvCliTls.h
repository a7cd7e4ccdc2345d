// TLS for portulan-ftp: the client certificate from its files, a second
// look at a rejected server certificate with extra trusted CAs, and the
// words a user sees about a certificate.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/qvCliOptions.h"
#include "tls/qvCertificate.h"

namespace qv::cli {

// What a user needs to judge a server certificate.
struct CertificateReport {
  std::string Reason;  // the verification's status text
  std::string Subject;
  std::string Issuer;
  std::string Sha1;  // AB:CD:..., as openssl x509 -fingerprint prints it
};

CertificateReport ReportOf(const TqvCertificate* ACertificate, const std::string& AReason);
// "AB12CD" -> "AB:12:CD".
std::string GroupedThumbprint(const std::string& AHex);
// subject "...", issuer "...", SHA-1 AB:CD:...
std::string DescribeCertificate(const CertificateReport& AReport);

// The system's trusted CAs and those of a PEM file, for server certificates
// the TLS engine rejected only because it does not know their CA.
class CaFileTrust {
public:
  // Raises LocalFileError when the file cannot be read or holds no
  // certificate.
  explicit CaFileTrust(const std::string& AFile);
  ~CaFileTrust();
  CaFileTrust(const CaFileTrust&) = delete;
  CaFileTrust& operator=(const CaFileTrust&) = delete;

  // A chain from ACertificate (with the intermediates AChain) to a trusted
  // CA, valid now, for a TLS server, issued to AHost (a name or an address
  // literal).
  bool Verifies(X509* ACertificate, const std::vector<X509*>& AChain, const std::string& AHost) const;

private:
  X509_STORE* FStore = nullptr;
};

// The client certificate with its key: PKCS#12 for .p12/.pfx, PEM
// otherwise. Raises LocalFileError naming the file and the reason.
std::unique_ptr<TqvCertificate> LoadClientCertificate(const TlsOptions& AOptions);

}  // namespace qv::cli
