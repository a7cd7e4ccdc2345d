// TLS for portulan-ftp: the client certificate from its files, the check
// of the extra CA file, and the words a user sees about a certificate.
#pragma once

#include <memory>
#include <string>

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
// subject "...", issuer "...", SHA-1 AB:CD:...
std::string DescribeCertificate(const CertificateReport& AReport);
// The failure's line: the reason, the certificate, and the ways to go on.
std::string RejectionLine(const CertificateReport& AReport);

// Raises LocalFileError when AFile (for --ca-file) cannot be read or holds
// no certificate, so that a bad file fails before any connection.
void CheckCaFile(const std::string& AFile);

// The client certificate with its key: PKCS#12 for .p12/.pfx, PEM
// otherwise. Raises LocalFileError naming the file and the reason.
std::unique_ptr<TqvCertificate> LoadClientCertificate(const TlsOptions& AOptions);

}  // namespace qv::cli
