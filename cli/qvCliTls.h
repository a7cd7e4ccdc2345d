// TLS for portulan-ftp: the client certificate from its files, the check
// of the extra CA file, the remembered server certificates, and the words a
// user sees about a certificate.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "cli/qvCliCommands.h"
#include "cli/qvCliOptions.h"
#include "tls/qvCertificate.h"
#include "tls/qvTrustedCertificates.h"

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

// Why a server certificate was not accepted, and the exit code it ends with.
struct CertificateRefusal {
  ExitCode Code = ExitCertificate;  // ExitLocalFile: the store cannot be used
  std::string Line;
};

// The decision on server certificates that failed verification, for every
// connection of one session or job (the job's sessions share it from their
// threads). The store of trusted certificates the window keeps is asked
// first: a remembered certificate passes, one that differs from the
// remembered one is refused even with --insecure-accept-certificate (the
// user removes the line to accept a new one), an unknown one passes with
// --insecure-accept-certificate or, remembered, with --trust-on-first-use.
class ServerTrust {
public:
  // AStoreFile empty: the window's default file.
  ServerTrust(const TlsOptions& AOptions, bool AVerbose, bool AHushed, std::FILE* AErr, std::string AStoreFile = {});

  // For OnVerifyServer; AHost and APort name the server in the store.
  void Verify(const std::string& AHost, int APort, TqvCertificate* ACertificate, const std::string& AStatusText,
              bool& AVerified);
  // The first refusal, if any.
  std::optional<CertificateRefusal> Refusal() const;
  const std::string& StoreFile() const { return Store.FileName(); }

private:
  void Refuse(ExitCode ACode, const std::string& ALine);
  void Say(const std::string& AText);

  const TlsOptions& Options;
  bool Verbose, Hushed;
  std::FILE* Err;
  TqvTrustedCertificates Store;
  OutputFilter Filter;
  mutable std::mutex Lock;
  // "host:port fingerprint" accepted already: data connections present the
  // same certificate and need not read the store again.
  std::set<std::string> Accepted;
  std::set<std::string> Warned;
  std::optional<CertificateRefusal> Refused;
};

}  // namespace qv::cli
