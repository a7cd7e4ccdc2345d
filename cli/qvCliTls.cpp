/*
 * Checks the certificate files a user names and decides whether a server certificate that failed
 * verification may still pass. ServerTrust::Verify asks the certificates accepted earlier in this
 * object, then the store, then the user's switches. An accepted one sets AVerified; a refused one
 * leaves it false and is recorded for Refusal. One mutex guards these decisions, since several
 * sessions may share the object. ServerTrust holds a reference to the TlsOptions, which must
 * outlive it.
 */
#include "cli/qvCliTls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>

#include "cli/qvCliCommands.h"

namespace qv::cli {

namespace {

// OpenSSL's reason for the last failure.
std::string LastReason() {
  const unsigned long code = ERR_peek_last_error();
  // The queue is emptied, so that a later failure is not reported with this one's reason.
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

}  // namespace

// Without a certificate the names and the SHA-1 stay empty, and DescribeCertificate then prints
// "unknown" for the SHA-1.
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

std::string DescribeCertificate(const CertificateReport& AReport) {
  return "subject \"" + AReport.Subject + "\", issuer \"" + AReport.Issuer + "\", SHA-1 " +
         (AReport.Sha1.empty() ? std::string("unknown") : AReport.Sha1);
}

std::string RejectionLine(const CertificateReport& AReport) {
  return "The server certificate failed verification: " + AReport.Reason + " (" + DescribeCertificate(AReport) +
         "); --ca-file FILE trusts its issuer, --trust-on-first-use remembers it, --insecure-accept-certificate "
         "accepts it";
}

void CheckCaFile(const std::string& AFile) {
  // Loaded as the TLS engine loads it when it connects.
  X509_STORE* store = X509_STORE_new();
  if (!store) throw LocalFileError("Cannot set up the trusted certificates: " + LastReason());
  // Both error sources are reset, so that what is read after the load comes from the load.
  errno = 0;
  ERR_clear_error();
  const bool loaded = X509_STORE_load_file(store, AFile.c_str()) == 1;
  // Saved at once, because the calls below may change errno.
  const int saved = errno;
  // OpenSSL reports this reason for a file it could read but that has no PEM certificate or CRL in
  // it. It tells such a file from one that cannot be read.
  const bool empty = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_NO_CERTIFICATE_OR_CRL_FOUND;
  bool certificate = false;
  if (loaded) {
    // The list still belongs to the store and must not be freed here.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
      certificate |= X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
  }
  // The first error is the cause (the later ones only say who passed it on).
  const char* first = ERR_reason_error_string(ERR_peek_error());
  // OpenSSL's own reason comes first, then errno's text. Copied into a string before the queue is
  // cleared.
  const std::string reason = first ? first : saved ? std::strerror(saved) : "unknown error";
  ERR_clear_error();
  // Freed before the throws below, so that no path leaks the store.
  X509_STORE_free(store);
  // A file of CRLs alone trusts nobody.
  if (empty || (loaded && !certificate)) throw LocalFileError("The CA file " + AFile + " holds no PEM certificate");
  if (!loaded) throw LocalFileError("Cannot read the CA file " + AFile + ": " + reason);
}

std::unique_ptr<TqvCertificate> LoadClientCertificate(const TlsOptions& AOptions) {
  std::unique_ptr<TqvCertificate> cert;
  try {
    cert = IsPkcs12FileName(AOptions.CertFile)
               ? TqvCertificate::LoadFromPkcs12File(AOptions.CertFile, AOptions.CertPassword)
               : TqvCertificate::LoadFromPemFile(AOptions.CertFile, AOptions.KeyFile, AOptions.CertPassword);
  } catch (const EqvCryptError& e) {
    // Only EqvCryptError is turned into LocalFileError; other exceptions pass through unchanged.
    throw LocalFileError("Cannot load the client certificate: " + e.Message());
  }
  // A certificate can load without a key, but the client could not prove with it who it is.
  if (!cert || !cert->PrivateKey())
    throw LocalFileError("The client certificate " + AOptions.CertFile + " comes without its private key");
  return cert;
}

}  // namespace qv::cli

namespace qv::cli {

ServerTrust::ServerTrust(const TlsOptions& AOptions, bool AVerbose, bool AHushed, std::FILE* AErr,
                         std::string AStoreFile)
    : Options(AOptions), Verbose(AVerbose), Hushed(AHushed), Err(AErr), Store(std::move(AStoreFile)) {}

void ServerTrust::Verify(const std::string& AHost, int APort, TqvCertificate* ACertificate,
                         const std::string& AStatusText, bool& AVerified) {
  if (AVerified) return;
  const CertificateReport report = ReportOf(ACertificate, AStatusText);
  // Held to the end, store access included: two sessions that meet the same unknown certificate at
  // once add it and announce it once. The mutex is not recursive, so nothing called from here may
  // call Refusal.
  std::lock_guard<std::mutex> lock(Lock);
  const std::string fingerprint = ACertificate ? Sha256Fingerprint(*ACertificate) : std::string();
  // With no fingerprint there is nothing to look up or remember, so this refuses before any switch
  // is considered.
  if (fingerprint.empty()) {
    Refuse(ExitCertificate, RejectionLine(report));
    return;
  }
  const std::string server = TqvTrustedCertificates::Key(AHost, APort);
  // The key includes host and port: the same certificate on another port goes through the store
  // again.
  if (Accepted.count(server + " " + fingerprint)) {
    AVerified = true;
    return;
  }
  const std::string& file = Store.FileName();
  TqvTrustLookup known;
  try {
    known = Store.Lookup(AHost, APort, fingerprint);
  } catch (const EqvTrustStoreError& e) {
    // A store that cannot be read refuses the certificate, even with a switch that accepts any,
    // because a changed certificate could not be noticed.
    Refuse(ExitLocalFile, e.Message() + " (the trusted server certificates)");
    return;
  }
  switch (known.Verdict) {
    case TqvTrustVerdict::tvTrusted:
      if (Verbose)
        Say("the server certificate of " + server + " failed verification (" + report.Reason +
            ") but is the one remembered in " + file + " (SHA-256 " + fingerprint + ")");
      break;
    case TqvTrustVerdict::tvChanged:
      // Possibly someone in between: no switch accepts it, only the user
      // removing the line does.
      Refuse(ExitCertificate, "The server certificate of " + server + " is not the one remembered in " + file +
                                  ": remembered SHA-256 " + known.Remembered + ", presented SHA-256 " + fingerprint +
                                  " (" + DescribeCertificate(report) +
                                  "); if the server's certificate was replaced on purpose, remove its line from " +
                                  file);
      return;
    case TqvTrustVerdict::tvUnknown:
      // Tested before AcceptAnyCertificate: with both switches set the certificate is remembered,
      // not just accepted.
      if (Options.TrustOnFirstUse) {
        try {
          Store.Add(AHost, APort, fingerprint);
        } catch (const EqvTrustStoreError& e) {
          // A certificate that could not be remembered is not accepted either.
          Refuse(ExitLocalFile, e.Message() + " (the trusted server certificates)");
          return;
        }
        if (!Hushed)
          Say("trusting the server certificate of " + server + " on first use: SHA-256 " + fingerprint +
              ", remembered in " + file);
      } else if (Options.AcceptAnyCertificate) {
        // Once per certificate, not once per data connection.
        if (Warned.insert(report.Sha1).second && !Hushed)
          Say("warning: accepting a server certificate that failed verification: " + report.Reason + " (" +
              DescribeCertificate(report) + ")");
      } else {
        Refuse(ExitCertificate, RejectionLine(report));
        return;
      }
      break;
  }
  // Reached only for a remembered certificate or an unknown one that a switch let pass; the other
  // cases have returned.
  Accepted.insert(server + " " + fingerprint);
  AVerified = true;
}

std::optional<CertificateRefusal> ServerTrust::Refusal() const {
  std::lock_guard<std::mutex> lock(Lock);
  return Refused;
}

// Verify calls this with Lock held. Later refusals do not replace the first, so the exit code and
// the line belong to the same failure.
void ServerTrust::Refuse(ExitCode ACode, const std::string& ALine) {
  if (!Refused) Refused = CertificateRefusal{ACode, ALine};
}

// The text can carry names out of the server's certificate, so it goes through Filter.Clean before
// it is printed.
void ServerTrust::Say(const std::string& AText) {
  std::fprintf(Err, "portulan-ftp: %s\n", Filter.Clean(AText).c_str());
}

}  // namespace qv::cli
