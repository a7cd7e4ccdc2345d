/*
 * Turns an X.509 certificate held by OpenSSL into fields ready for display, and keeps the
 * certificate, its private key and the chain alive through reference counts. The two loaders read
 * PEM or PKCS#12 files, check that key and certificate belong together, and pass both to the
 * constructor, which fills the fields once. The constructor and AddExtraChain take references of
 * their own, so the loaders' scope guards release theirs on success and on an exception alike.
 * Failures are described from OpenSSL's error queue, which is why the code clears or marks that
 * queue around its calls.
 */
#include "tls/qvCertificate.h"

#include "tls/qvCertificatePrivate.h"

#include "base/qvScopeGuard.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

namespace qv {

namespace {

// Writes two digits per byte, the high half first, so 0x0A gives "0A" and the text is always twice
// as long as the data.
std::string HexOf(const unsigned char* AData, std::size_t ALength) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(ALength * 2);
  for (std::size_t i = 0; i < ALength; ++i) {
    text += digits[AData[i] >> 4];
    text += digits[AData[i] & 0x0F];
  }
  return text;
}

std::string Utf8Of(const ASN1_STRING* AValue) {
  if (!AValue) return {};
  unsigned char* text = nullptr;
  // OpenSSL allocates the converted text, so it has to go back through OPENSSL_free. A negative
  // length means failure, with no text to release.
  const int length = ASN1_STRING_to_UTF8(&text, AValue);
  if (length < 0) return {};
  std::string result(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return result;
}

// The value bytes as they are, for attributes that are ASCII by definition.
std::string AsciiOf(const ASN1_STRING* AValue) {
  if (!AValue) return {};
  // The length is passed explicitly, so the copy does not depend on a terminating zero.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(AValue)),
                     static_cast<std::size_t>(ASN1_STRING_length(AValue)));
}

std::string FirstAttribute(const X509_NAME* AName, int ANid) {
  // Starting at -1 makes the search include the first entry, because OpenSSL looks after the given
  // index.
  const int index = X509_NAME_get_index_by_NID(AName, ANid, -1);
  if (index < 0) return {};
  return Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(AName, index)));
}

// The first alternative name of AType (GEN_EMAIL, GEN_DNS) of the subject.
std::string FirstAltName(X509* ACert, int AType) {
  // This call decodes the extension into a new object that must be freed below. It returns null
  // when the extension is absent, undecodable or present twice, and all of these give an empty
  // result.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(ACert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return {};
  std::string result;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == AType) {
      // The ia5 member of the union is valid for text kinds such as GEN_EMAIL and GEN_DNS. AType
      // must not be a kind stored in another member.
      result = AsciiOf(name->d.ia5);
      break;
    }
  }
  GENERAL_NAMES_free(names);
  return result;
}

// A short name to show: the common name, else the organisational unit, the
// organisation, the e-mail attribute, else the first attribute there is.
std::string SimpleDisplayName(const X509_NAME* AName) {
  if (!AName) return {};
  // The order of this list is the order of preference. An attribute that is present but empty does
  // not count, and the next one is tried.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string value = FirstAttribute(AName, nid);
    if (!value.empty()) return value;
  }
  if (X509_NAME_entry_count(AName) > 0) return Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(AName, 0)));
  return {};
}

std::string OidOf(const ASN1_OBJECT* AObject) {
  if (!AObject) return {};
  char buffer[128];
  // The final 1 asks for the dotted number instead of a name. The returned length is that of the
  // full text even when the buffer was too small, so a length of 200 leads to a second call with
  // 201 bytes.
  const int length = OBJ_obj2txt(buffer, sizeof buffer, AObject, 1);
  if (length <= 0) return {};
  if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(length));
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  OBJ_obj2txt(text.data(), length + 1, AObject, 1);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string NameOfOid(const ASN1_OBJECT* AObject, const std::string& AOid) {
  const int nid = OBJ_obj2nid(AObject);
  // An algorithm without a known name is shown by its dotted number.
  if (nid == NID_undef) return AOid;
  const char* name = OBJ_nid2ln(nid);
  return name && *name ? std::string(name) : AOid;
}

TqvDateTime LocalTimeOf(const ASN1_TIME* ATime) {
  std::tm tm{};
  if (!ATime || ASN1_TIME_to_tm(ATime, &tm) != 1) return 0;
  // Certificate times are UTC, and timegm reads them as such, where mktime would apply the local
  // zone. The shift to local time happens once, in the next line. An absent or unreadable time
  // gives 0.
  const std::int64_t unix = static_cast<std::int64_t>(timegm(&tm));
  return UtcToLocal(UnixToDateTime(unix));
}

// The serial number as a big-endian integer (the magnitude).
std::string SerialOf(const ASN1_INTEGER* ASerial) {
  if (!ASerial) return {};
  return HexOf(ASN1_STRING_get0_data(ASerial), static_cast<std::size_t>(ASN1_STRING_length(ASerial)));
}

// Gives OpenSSL the password stored behind AUser, so its own callback, which asks at the terminal,
// is not used. At most ASize bytes are copied, without a terminating zero, because the returned
// length says how many count. 0 means no password.
int PasswordCallback(char* ABuffer, int ASize, int, void* AUser) {
  const auto* password = static_cast<const std::string*>(AUser);
  if (!password || ASize <= 0) return 0;
  const int length = static_cast<int>(std::min<std::size_t>(password->size(), static_cast<std::size_t>(ASize)));
  std::memcpy(ABuffer, password->data(), static_cast<std::size_t>(length));
  return length;
}

[[noreturn]] void RaiseFileError(const std::string& AFile, const std::string& AWhat) {
  // The code must be read before the queue is cleared. When it is 0, OpenSSL recorded no reason
  // and the message ends after AWhat.
  const auto code = static_cast<std::int32_t>(static_cast<std::uint32_t>(ERR_peek_last_error()));
  std::string reason = code != 0 ? GetCryptErrorText(code, AWhat) : std::string();
  ERR_clear_error();
  std::string text = AFile + ": " + AWhat;
  if (!reason.empty()) text += " (" + reason + ")";
  throw EqvCryptError(text, code);
}

BIO* OpenFile(const std::string& AFile) {
  // Errors left by earlier calls are dropped, so that RaiseFileError does not report one of them
  // for this file. The caller has to free the returned BIO.
  ERR_clear_error();
  BIO* bio = BIO_new_file(AFile.c_str(), "rb");
  if (!bio) RaiseFileError(AFile, "cannot open the file");
  return bio;
}

}  // namespace

std::string GroupedThumbprint(const std::string& AHex) {
  std::string out;
  // Takes two digits at a time: "0AFF10" becomes "0A:FF:10". With an odd number of digits the last
  // group has one.
  for (std::size_t i = 0; i < AHex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += AHex.substr(i, 2);
  }
  return out;
}

std::uint32_t ChainFlagsToApi(TqvCertificateChainVerifyFlags AFlags) {
  using F = TqvCertificateChainVerifyFlag;
  std::uint32_t result = 0;
  // These three exclude each other and the first one set wins, while the flags below are added
  // independently. rfCheckAll with rfCacheEndCert gives 0x20000001; adding rfCheckEndOnly turns
  // that into 0x10000001.
  if (AFlags.Has(F::rfCheckEndOnly))
    result |= 0x10000000;
  else if (AFlags.Has(F::rfCheckAll))
    result |= 0x20000000;
  else if (AFlags.Has(F::rfExcludeRoot))
    result |= 0x40000000;
  if (AFlags.Has(F::rfCacheEndCert)) result |= 0x00000001;
  if (AFlags.Has(F::rfCheckCacheOnly)) result |= 0x80000000;
  if (AFlags.Has(F::rfUseCacheOnlyUrlRetrieval)) result |= 0x00000004;
  if (AFlags.Has(F::rfDisableRootAutoUpdate)) result |= 0x00000100;
  if (AFlags.Has(F::rfAccumulativeTimeout)) result |= 0x08000000;
  return result;
}

// Each free gives up one reference. An object that others still hold lives on.
TqvCertificate::TqvImpl::~TqvImpl() {
  for (X509* extra : ExtraChain) X509_free(extra);
  if (Key) EVP_PKEY_free(Key);
  if (Cert) X509_free(Cert);
}

void TqvCertificate::TqvImpl::AddExtraChain(X509* ACertificate) {
  if (!ACertificate) return;
  // The list gets a reference of its own, so the caller still has to release the one it holds.
  X509_up_ref(ACertificate);
  ExtraChain.push_back(ACertificate);
}

// Both handles stay the caller's: the constructor adds its own references. The key may be null,
// the certificate may not. FImpl exists before the body runs, so its destructor releases what it
// holds if a later step throws.
TqvCertificate::TqvCertificate(void* ACertificate, void* AKey) : FImpl(std::make_unique<TqvImpl>()) {
  if (!ACertificate) throw EqvCryptError("No certificate", 0);
  X509* cert = static_cast<X509*>(ACertificate);
  X509_up_ref(cert);
  FImpl->Cert = cert;
  if (AKey) {
    EVP_PKEY_up_ref(static_cast<EVP_PKEY*>(AKey));
    FImpl->Key = static_cast<EVP_PKEY*>(AKey);
  }

  FSubjectDisplayName = SimpleDisplayName(X509_get_subject_name(cert));
  FIssuerDisplayName = SimpleDisplayName(X509_get_issuer_name(cert));

  const X509_NAME* subject = X509_get_subject_name(cert);
  // The e-mail attribute of the subject comes first. The alternative names are consulted when that
  // attribute is absent, not when it is merely empty.
  const int emailIndex = X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, -1);
  if (emailIndex >= 0)
    FEmailAddress = AsciiOf(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, emailIndex)));
  else
    FEmailAddress = FirstAltName(cert, GEN_EMAIL);

  FSerialHex = SerialOf(X509_get0_serialNumber(cert));
  FNotBeforeTime = LocalTimeOf(X509_get0_notBefore(cert));
  FNotAfterTime = LocalTimeOf(X509_get0_notAfter(cert));

  int aliasLength = 0;
  // PKCS12_parse sets this alias from the friendly name in the file. The pointer belongs to the
  // certificate, and the length is needed because the bytes need not end in zero.
  if (const unsigned char* alias = X509_alias_get0(cert, &aliasLength))
    FCertFriendlyName.assign(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(aliasLength));

  // After a null result this value tells the cases apart: -1 means the extension is absent, which
  // is normal, and another value means it is present but could not be used.
  int critical = -1;
  // The mark allows errors from this lookup to be discarded without touching older ones. On a real
  // failure the mark alone is removed and the errors stay in the queue.
  ERR_set_mark();
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr));
  if (usages) {
    ERR_pop_to_mark();
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
      std::string oid = OidOf(sk_ASN1_OBJECT_value(usages, i));
      if (oid.empty()) continue;
      if (!FKeyUsageList.empty()) FKeyUsageList += ",";
      FKeyUsageList += oid;
    }
    EXTENDED_KEY_USAGE_free(usages);
  } else if (critical != -1) {
    // present but undecodable, or present twice (FImpl lets go of the
    // references)
    ERR_clear_last_mark();
    RaiseCryptError("CertGetEnhancedKeyUsage");
  } else {
    ERR_pop_to_mark();
  }

  const long version = X509_get_version(cert);
  // The stored number is one less than the usual name, so 2 is a version 3 certificate. Other
  // values leave the field as it was.
  if (version >= 0 && version <= 2) FFormatVersion = static_cast<int>(version);

  const X509_ALGOR* signature = nullptr;
  X509_get0_signature(nullptr, &signature, cert);
  if (signature) {
    // The object returned here still belongs to the certificate and must not be freed; the same
    // holds for the one of the public key below.
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, signature);
    FSignatureAlgorithmOid = OidOf(object);
    FSignatureAlgorithmText = NameOfOid(object, FSignatureAlgorithmOid);
  }
  if (X509_PUBKEY* key = X509_get_X509_PUBKEY(cert)) {
    ASN1_OBJECT* object = nullptr;
    if (X509_PUBKEY_get0_param(&object, nullptr, nullptr, nullptr, key) == 1) {
      FPublicKeyAlgorithmOid = OidOf(object);
      FPublicKeyAlgorithmText = NameOfOid(object, FPublicKeyAlgorithmOid);
    }
  }
  // A key of an algorithm OpenSSL does not know has no length here.
  ERR_set_mark();
  // The key is borrowed and is null when OpenSSL cannot decode it. FPublicKeyBits then keeps its
  // initial value, and the pop discards the errors this left.
  if (EVP_PKEY* key = X509_get0_pubkey(cert)) FPublicKeyBits = EVP_PKEY_get_bits(key);
  ERR_pop_to_mark();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // The digest covers the whole encoded certificate, so two certificates for the same key still
  // have different thumbprints.
  if (X509_digest(cert, EVP_sha1(), digest, &digestLength) == 1) FSha1Thumbprint = HexOf(digest, digestLength);

  if (const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(cert))
    FSubjectKeyId = HexOf(ASN1_STRING_get0_data(keyId), static_cast<std::size_t>(ASN1_STRING_length(keyId)));
}

// Defined where TqvImpl is a complete type, because unique_ptr needs that to delete it.
TqvCertificate::~TqvCertificate() = default;

// The handle is lent without an added reference. A caller that keeps it beyond the life of this
// object must take its own; the same holds for PrivateKey, which is null without a key.
void* TqvCertificate::CertHandle() const { return FImpl->Cert; }

void* TqvCertificate::PrivateKey() const { return FImpl->Key; }

std::unique_ptr<TqvCertificate> TqvCertificate::LoadFromPemFile(const std::string& ACertFile,
                                                                 const std::string& AKeyFile,
                                                                 const std::string& APassword) {
  // An empty key file name means that the key stands in the certificate file, which is then opened
  // a second time and searched from its start.
  const std::string keyFile = AKeyFile.empty() ? ACertFile : AKeyFile;
  std::string password = APassword;
  BIO* bio = OpenFile(ACertFile);
  X509* cert = PEM_read_bio_X509(bio, nullptr, &PasswordCallback, &password);
  if (!cert) {
    // RaiseFileError does not return and no guard covers the BIO yet, so it has to be freed first.
    BIO_free(bio);
    RaiseFileError(ACertFile, "no certificate in the file");
  }
  // Further certificates of the file are the chain sent along.
  std::vector<X509*> chain;
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, &PasswordCallback, &password)) chain.push_back(extra);
  ERR_clear_error();  // the end of the file
  BIO_free(bio);
  auto freeCertificates = OnScopeExit([&] {
    X509_free(cert);
    for (X509* extra : chain) X509_free(extra);
  });

  BIO* keyBio = OpenFile(keyFile);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, &PasswordCallback, &password);
  BIO_free(keyBio);
  // The key was the last thing to need the password. The local copy is overwritten before the
  // check below can throw; the caller's string is not touched.
  OPENSSL_cleanse(password.data(), password.size());
  if (!key) RaiseFileError(keyFile, "no private key could be read (a wrong password?)");
  auto freeKey = OnScopeExit([&] { EVP_PKEY_free(key); });
  // Refuses a pair that does not match here, with the file name in the message.
  if (X509_check_private_key(cert, key) != 1)
    RaiseFileError(keyFile, "the private key does not belong to the certificate");
  // The certificate takes references of its own.
  auto result = std::make_unique<TqvCertificate>(cert, key);
  for (X509* extra : chain) result->FImpl->AddExtraChain(extra);
  result->FKeyContainerName = keyFile;
  return result;
}

std::unique_ptr<TqvCertificate> TqvCertificate::LoadFromPkcs12File(const std::string& AFile,
                                                                   const std::string& APassword) {
  BIO* bio = OpenFile(AFile);
  PKCS12* p12 = d2i_PKCS12_bio(bio, nullptr);
  BIO_free(bio);
  if (!p12) RaiseFileError(AFile, "not a PKCS#12 file");
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  // The three results are independent of p12, which can be freed at once. The guard tests each for
  // null, since a failed call or a file without one of them leaves it unset.
  const int parsed = PKCS12_parse(p12, APassword.c_str(), &key, &cert, &ca);
  PKCS12_free(p12);
  auto freeParsed = OnScopeExit([&] {
    if (key) EVP_PKEY_free(key);
    if (cert) X509_free(cert);
    if (ca) sk_X509_pop_free(ca, X509_free);
  });
  if (parsed != 1) RaiseFileError(AFile, "the file could not be read (a wrong password?)");
  // Parsing also succeeds for a file that has just a certificate or just a key, so both are
  // checked separately.
  if (!cert || !key) RaiseFileError(AFile, "the file holds no certificate with its private key");
  if (X509_check_private_key(cert, key) != 1)
    RaiseFileError(AFile, "the private key does not belong to the certificate");
  // The certificate takes references of its own.
  auto result = std::make_unique<TqvCertificate>(cert, key);
  // ca is null when the file has no further certificates. Each one gets an added reference,
  // because the guard frees the stack together with its members.
  for (int i = 0; ca && i < sk_X509_num(ca); ++i) result->FImpl->AddExtraChain(sk_X509_value(ca, i));
  result->FKeyContainerName = AFile;
  return result;
}

// Stores the pointer as it is and returns its index, counted from 0. When the list owns its
// certificates, a pointer must not be added twice, because Clear deletes every entry.
int TqvCertificateList::Add(TqvCertificate* ACertificate) {
  FItems.push_back(ACertificate);
  return static_cast<int>(FItems.size()) - 1;
}

void TqvCertificateList::Clear() {
  // Without ownership the certificates stay alive and the list just forgets them. With it,
  // pointers obtained from the list are invalid afterwards.
  if (FOwnsCertificates)
    for (TqvCertificate* item : FItems) delete item;
  FItems.clear();
}

}  // namespace qv
