// X.509 certificates over OpenSSL: the values an application shows or
// checks, read once at construction; lists of certificates; the flag sets
// that tune server verification. OpenSSL's own objects stay behind
// qvCertificatePrivate.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../base/qvDateTime.h"
#include "../base/qvTypes.h"
#include "../util/qvCryptUtils.h"  // EqvCryptError

namespace qv {

// Chain-building options (declaration order = bit order).
enum class TqvCertificateChainVerifyFlag {
  rfCheckEndOnly,
  rfCheckAll,
  rfExcludeRoot,
  rfCacheEndCert,
  rfCheckCacheOnly,
  rfUseCacheOnlyUrlRetrieval,
  rfDisableRootAutoUpdate,
  rfAccumulativeTimeout,
};
using TqvCertificateChainVerifyFlags = TqvSet<TqvCertificateChainVerifyFlag>;

// Server verification checks to ignore.
enum class TqvCertificateVerifyFlag {
  cfIgnoreCommonNameInvalid,
  cfIgnoreDateInvalid,
  cfIgnoreUnknownAuthority,
  cfIgnoreRevocation,
  cfIgnoreWrongUsage,
  cfIgnoreChainPolicyErrors,
};
using TqvCertificateVerifyFlags = TqvSet<TqvCertificateVerifyFlag>;

// The classic chain-building flag values for a set of chain options.
std::uint32_t ChainFlagsToApi(TqvCertificateChainVerifyFlags AFlags);

// A hexadecimal thumbprint in pairs: "AB12CD" -> "AB:12:CD", as certificate
// viewers (and openssl x509 -fingerprint) print it.
std::string GroupedThumbprint(const std::string& AHex);

class TqvCertificate {
public:
  // ACertificate is OpenSSL's X509 and AKey its EVP_PKEY, untyped so that
  // this header needs no OpenSSL. Keeps its own reference to each; the
  // caller keeps its own.
  explicit TqvCertificate(void* ACertificate, void* AKey = nullptr);
  ~TqvCertificate();
  TqvCertificate(const TqvCertificate&) = delete;
  TqvCertificate& operator=(const TqvCertificate&) = delete;

  // A certificate with its private key from PEM files (the key may be in
  // the certificate's file; AKeyFile empty = the same file), or from a
  // PKCS#12 file. Raise EqvCryptError with the file and OpenSSL's reason.
  static std::unique_ptr<TqvCertificate> LoadFromPemFile(const std::string& ACertFile,
                                                         const std::string& AKeyFile = {},
                                                         const std::string& APassword = {});
  static std::unique_ptr<TqvCertificate> LoadFromPkcs12File(const std::string& AFile, const std::string& APassword);

  // The platform certificate, OpenSSL's X509 (never null).
  void* CertHandle() const;
  // OpenSSL's EVP_PKEY of a certificate of our own; null without one.
  void* PrivateKey() const;

  const std::string& SubjectDisplayName() const { return FSubjectDisplayName; }
  const std::string& EmailAddress() const { return FEmailAddress; }
  const std::string& IssuerDisplayName() const { return FIssuerDisplayName; }
  TqvDateTime NotAfterTime() const { return FNotAfterTime; }
  TqvDateTime NotBeforeTime() const { return FNotBeforeTime; }
  const std::string& SerialHex() const { return FSerialHex; }
  const std::string& CertFriendlyName() const { return FCertFriendlyName; }
  int FormatVersion() const { return FFormatVersion; }
  const std::string& KeyContainerName() const { return FKeyContainerName; }
  const std::string& PublicKeyAlgorithmOid() const { return FPublicKeyAlgorithmOid; }
  const std::string& PublicKeyAlgorithmText() const { return FPublicKeyAlgorithmText; }
  const std::string& SignatureAlgorithmOid() const { return FSignatureAlgorithmOid; }
  const std::string& SignatureAlgorithmText() const { return FSignatureAlgorithmText; }
  const std::string& KeyUsageList() const { return FKeyUsageList; }
  const std::string& Sha1Thumbprint() const { return FSha1Thumbprint; }
  const std::string& SubjectKeyId() const { return FSubjectKeyId; }
  int PublicKeyBits() const { return FPublicKeyBits; }

  // The OpenSSL objects, typed, for the library's own use
  // (qvCertificatePrivate.h).
  struct TqvImpl;
  TqvImpl& Impl() const { return *FImpl; }

private:
  std::unique_ptr<TqvImpl> FImpl;
  std::string FSubjectDisplayName;
  std::string FEmailAddress;
  std::string FIssuerDisplayName;
  TqvDateTime FNotAfterTime = 0;
  TqvDateTime FNotBeforeTime = 0;
  std::string FSerialHex;
  std::string FCertFriendlyName;
  int FFormatVersion = 0;
  std::string FKeyContainerName;
  std::string FPublicKeyAlgorithmOid;
  std::string FPublicKeyAlgorithmText;
  std::string FSignatureAlgorithmOid;
  std::string FSignatureAlgorithmText;
  std::string FKeyUsageList;
  std::string FSha1Thumbprint;
  std::string FSubjectKeyId;
  int FPublicKeyBits = 0;
};

class TqvCertificateList {
public:
  explicit TqvCertificateList(bool AOwnsCertificates) : FOwnsCertificates(AOwnsCertificates) {}
  ~TqvCertificateList() { Clear(); }
  TqvCertificateList(const TqvCertificateList&) = delete;
  TqvCertificateList& operator=(const TqvCertificateList&) = delete;

  int Add(TqvCertificate* ACertificate);
  int Count() const { return static_cast<int>(FItems.size()); }
  TqvCertificate* Certificate(int AIndex) const { return FItems.at(static_cast<std::size_t>(AIndex)); }
  void Clear();
  bool OwnsCertificates() const { return FOwnsCertificates; }

private:
  std::vector<TqvCertificate*> FItems;
  bool FOwnsCertificates;
};

}  // namespace qv
