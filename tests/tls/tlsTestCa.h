// A certificate authority made in-process for tests: a CA certificate and
// certificates it issues (servers, clients, expired, wrong names...),
// written as PEM files into a temporary directory that lives as long as
// the object.
//
//   TqvTestCa ca;                               // CA in a new temp dir
//   TrustedCertFile trust(ca.CaFile());         // trust it (SSL_CERT_FILE)
//   TqvTestCertFiles server = ca.IssueServer("server");  // localhost, 127.0.0.1
//   TqvTestCertFiles client = ca.IssueClient("client");
//   ... server.CertFile, server.KeyFile
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace qv::test {

struct TqvTestCertFiles {
  std::string CertFile;  // PEM certificate
  std::string KeyFile;   // PEM private key (encrypted when a password was given)
};

struct TqvTestCertOptions {
  std::string CommonName = "localhost";
  std::string Organization;
  std::vector<std::string> DnsNames{"localhost"};
  std::vector<std::string> IpAddresses{"127.0.0.1"};
  std::vector<std::string> Emails;  // RFC 822 alternative names, after the DNS names
  std::string SubjectEmail;         // the subject's e-mail attribute
  long NotBeforeOffset = -3600;     // seconds from now
  long NotAfterOffset = 30L * 86400;
  // Extended key usage OIDs; empty = no extension.
  std::vector<std::string> ExtendedKeyUsages{"serverAuth"};
  long Serial = 0;  // 0 = a random serial
  std::string KeyPassword;  // encrypts the key file when set
  // Last changes before signing (unusual fields in field tests).
  std::function<void(X509*)> Tweak;
};

class TqvTestCa {
public:
  explicit TqvTestCa(const std::string& ACommonName = "Portulan Test CA");
  ~TqvTestCa();
  TqvTestCa(const TqvTestCa&) = delete;
  TqvTestCa& operator=(const TqvTestCa&) = delete;

  const std::string& Dir() const { return FDir; }
  // The CA certificate (PEM): the file for SSL_CERT_FILE or a CA option.
  const std::string& CaFile() const { return FCaFile; }
  X509* CaCertificate() const { return FCaCert; }

  // A certificate signed by this CA with a new key (EC P-256), in memory;
  // the caller frees both (X509_free, EVP_PKEY_free). AKey may be null.
  X509* Make(const TqvTestCertOptions& AOptions, EVP_PKEY** AKey = nullptr);
  // The same, written to <Dir>/<ABaseName>.crt and .key.
  TqvTestCertFiles Issue(const std::string& ABaseName, const TqvTestCertOptions& AOptions);
  // A server certificate for localhost and 127.0.0.1.
  TqvTestCertFiles IssueServer(const std::string& ABaseName, const std::string& ACommonName = "localhost");
  // A client certificate (clientAuth), no alternative names.
  TqvTestCertFiles IssueClient(const std::string& ABaseName, const std::string& ACommonName = "Portulan Test Client");
  // A PKCS#12 file of a certificate and its key (AKeyPassword for the key
  // file, if any); returns its path.
  std::string WritePkcs12(const TqvTestCertFiles& AFiles, const std::string& APassword,
                          const std::string& AFriendlyName, const std::string& AKeyPassword = {});
  // A CRL of this CA revoking the certificates in the files; returns its path.
  std::string WriteCrl(const std::vector<std::string>& ARevokedCertFiles);

private:
  std::string FDir;
  std::string FCaFile;
  X509* FCaCert = nullptr;
  EVP_PKEY* FCaKey = nullptr;
};

// SHA-1 of the first certificate of a PEM file in upper-case hex, the bytes
// joined by ASeparator (":" gives AB:CD:..., as openssl x509 -fingerprint
// prints it); a text naming the problem when there is none.
std::string CertificateSha1(const std::string& APemFile, const std::string& ASeparator = "");

// SSL_CERT_FILE (the trust store OpenSSL adds to the system's) names AFile
// for as long as the object lives (an empty AFile: unset, only the
// system's store); each engine reads it when it is made.
class TrustedCertFile {
public:
  explicit TrustedCertFile(const std::string& AFile);
  ~TrustedCertFile();
  TrustedCertFile(const TrustedCertFile&) = delete;
  TrustedCertFile& operator=(const TrustedCertFile&) = delete;

private:
  std::optional<std::string> FSaved;
};

}  // namespace qv::test
