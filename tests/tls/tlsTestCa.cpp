/*
 * Builds a small certificate authority with OpenSSL and issues certificates, key files, PKCS#12
 * bundles and revocation lists from it. The constructor makes the temporary folder, the CA key and
 * the self-signed CA certificate, and the other methods sign with that key and write below that
 * folder. Make does the certificate work in memory; Issue adds the PEM files, and IssueServer and
 * IssueClient choose options for Issue. WritePkcs12 and WriteCrl read such files back, so the
 * certificates must have been issued first. Failures checked here end in a std::runtime_error,
 * mostly through Fail, which adds OpenSSL's reason.
 */
#include "tests/tls/tlsTestCa.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace qv::test {

namespace {

[[noreturn]] void Fail(const std::string& AWhat) {
  // ERR_get_error takes the oldest entry of the thread's error queue, usually the root cause. The
  // rest is cleared so that a later failure does not report leftovers of this one.
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error("test CA: " + AWhat + " (" + reason + ")");
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) Fail("key");
  return key;
}

void AddExtension(X509* ACert, X509* AIssuer, int ANid, const std::string& AValue) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these certificates: "hash" needs the subject's public key and
  // "keyid" the issuer's key identifier. Both must therefore be set before the extension is added.
  X509V3_set_ctx(&ctx, AIssuer, ACert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, ANid, AValue.c_str());
  // X509_add_ext stores a copy, at the end for position -1, so the extension made here still has
  // to be freed below.
  if (!ext || X509_add_ext(ACert, ext, -1) != 1) Fail("extension " + AValue);
  X509_EXTENSION_free(ext);
}

void SetName(X509_NAME* AName, const char* AField, const std::string& AValue) {
  // An empty option means the attribute is left out of the name, not written with an empty value.
  if (AValue.empty()) return;
  if (X509_NAME_add_entry_by_txt(AName, AField, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(AValue.c_str()),
                                 -1, -1, 0) != 1)
    Fail(std::string("name ") + AField);
}

void WritePem(const std::string& AFile, const std::function<int(FILE*)>& AWrite) {
  FILE* f = std::fopen(AFile.c_str(), "wb");
  if (!f) throw std::runtime_error("test CA: cannot write " + AFile);
  const int ok = AWrite(f);
  // Closed before the result is looked at, so the handle is released even when Fail throws.
  std::fclose(f);
  if (ok != 1) Fail("writing " + AFile);
}

// Reads the first certificate of a PEM file; the caller owns it and frees it with X509_free.
X509* ReadCert(const std::string& AFile) {
  FILE* f = std::fopen(AFile.c_str(), "rb");
  if (!f) throw std::runtime_error("test CA: cannot read " + AFile);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) Fail("reading " + AFile);
  return cert;
}

}  // namespace

TqvTestCa::TqvTestCa(const std::string& ACommonName) {
  // mkdtemp writes the final name into the string itself, hence the mutable copy that FDir takes
  // over afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "qvtlsca.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("test CA: no temporary directory");
  FDir = pattern;
  FCaKey = NewKey();
  FCaCert = X509_new();
  // The version field counts from zero, so 2 stands for X.509 v3, the version that allows
  // extensions.
  X509_set_version(FCaCert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(FCaCert), 1);
  // Valid since one day ago (86400 seconds), so a slightly slow clock does not find the CA not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(FCaCert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(FCaCert), 3650L * 86400);
  X509_NAME* name = X509_get_subject_name(FCaCert);
  SetName(name, "O", "Portulan Tests");
  SetName(name, "CN", ACommonName);
  // Issuer and subject are the same name, which together with signing by its own key makes this a
  // self-signed root.
  X509_set_issuer_name(FCaCert, name);
  X509_set_pubkey(FCaCert, FCaKey);
  AddExtension(FCaCert, FCaCert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(FCaCert, FCaCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Hashes the public key set above, and Make later copies the result into the authority key
  // identifier of issued certificates; without it "keyid" would find nothing to copy.
  AddExtension(FCaCert, FCaCert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the name, key, dates and extensions set so
  // far. X509_sign returns the signature's length, so zero or less is failure.
  if (X509_sign(FCaCert, FCaKey, EVP_sha256()) <= 0) Fail("signing the CA");
  FCaFile = FDir + "/ca.crt";
  WritePem(FCaFile, [this](FILE* f) { return PEM_write_X509(f, FCaCert); });
}

TqvTestCa::~TqvTestCa() {
  X509_free(FCaCert);
  EVP_PKEY_free(FCaKey);
  std::error_code ignored;
  std::filesystem::remove_all(FDir, ignored);
}

X509* TqvTestCa::Make(const TqvTestCertOptions& AOptions, EVP_PKEY** AKey) {
  EVP_PKEY* key = NewKey();
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  if (AOptions.Serial != 0) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), AOptions.Serial);
  } else {
    unsigned char random[8];
    RAND_bytes(random, sizeof random);
    // Clearing the top bit keeps the serial within 63 bits, so its DER encoding needs no leading
    // zero byte and fits in eight bytes.
    random[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(random, sizeof random, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
  }
  // Both limits are offsets in seconds from now; a negative NotAfterOffset therefore gives a
  // certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert), AOptions.NotBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(cert), AOptions.NotAfterOffset);
  X509_NAME* name = X509_get_subject_name(cert);
  SetName(name, "O", AOptions.Organization);
  SetName(name, "CN", AOptions.CommonName);
  SetName(name, "emailAddress", AOptions.SubjectEmail);
  X509_set_issuer_name(cert, X509_get_subject_name(FCaCert));
  X509_set_pubkey(cert, key);
  std::string alt;
  for (const std::string& dns : AOptions.DnsNames) alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : AOptions.IpAddresses) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
  for (const std::string& mail : AOptions.Emails) alt += (alt.empty() ? "email:" : ",email:") + mail;
  // With no names at all the extension is omitted, which is what IssueClient relies on.
  if (!alt.empty()) AddExtension(cert, FCaCert, NID_subject_alt_name, alt);
  AddExtension(cert, FCaCert, NID_basic_constraints, "CA:FALSE");
  std::string usages;
  for (const std::string& usage : AOptions.ExtendedKeyUsages) usages += (usages.empty() ? "" : ",") + usage;
  if (!usages.empty()) AddExtension(cert, FCaCert, NID_ext_key_usage, usages);
  AddExtension(cert, FCaCert, NID_authority_key_identifier, "keyid");
  // Runs after the standard fields and before signing, so it can override them and the signature
  // still matches.
  if (AOptions.Tweak) AOptions.Tweak(cert);
  if (X509_sign(cert, FCaKey, EVP_sha256()) <= 0) Fail("signing");
  // The key goes to the caller who asked for it and is freed otherwise; the certificate keeps its
  // own reference to the public key.
  if (AKey)
    *AKey = key;
  else
    EVP_PKEY_free(key);
  return cert;
}

TqvTestCertFiles TqvTestCa::Issue(const std::string& ABaseName, const TqvTestCertOptions& AOptions) {
  EVP_PKEY* key = nullptr;
  X509* cert = Make(AOptions, &key);
  TqvTestCertFiles files{FDir + "/" + ABaseName + ".crt", FDir + "/" + ABaseName + ".key"};
  WritePem(files.CertFile, [cert](FILE* f) { return PEM_write_X509(f, cert); });
  const std::string& password = AOptions.KeyPassword;
  WritePem(files.KeyFile, [key, &password](FILE* f) {
    // Without a password the key is written in the clear. With one it becomes an encrypted PKCS#8
    // key using AES-256-CBC.
    if (password.empty()) return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    return PEM_write_PKCS8PrivateKey(f, key, EVP_aes_256_cbc(), const_cast<char*>(password.data()),
                                     static_cast<int>(password.size()), nullptr, nullptr);
  });
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

TqvTestCertFiles TqvTestCa::IssueServer(const std::string& ABaseName, const std::string& ACommonName) {
  TqvTestCertOptions options;
  options.CommonName = ACommonName;
  return Issue(ABaseName, options);
}

TqvTestCertFiles TqvTestCa::IssueClient(const std::string& ABaseName, const std::string& ACommonName) {
  TqvTestCertOptions options;
  options.CommonName = ACommonName;
  // The defaults describe a server, so the names and the key usage have to be replaced for a
  // client.
  options.DnsNames.clear();
  options.IpAddresses.clear();
  options.ExtendedKeyUsages = {"clientAuth"};
  return Issue(ABaseName, options);
}

std::string TqvTestCa::WritePkcs12(const TqvTestCertFiles& AFiles, const std::string& APassword,
                                   const std::string& AFriendlyName, const std::string& AKeyPassword) {
  X509* cert = ReadCert(AFiles.CertFile);
  FILE* f = std::fopen(AFiles.KeyFile.c_str(), "rb");
  if (!f) throw std::runtime_error("test CA: cannot read " + AFiles.KeyFile);
  // With no callback OpenSSL takes the last argument as a null-terminated passphrase; it goes
  // unused when the key file is not encrypted.
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>(AKeyPassword.c_str()));
  std::fclose(f);
  if (!key) Fail("reading " + AFiles.KeyFile);
  STACK_OF(X509)* ca = sk_X509_new_null();
  // sk_X509_pop_free below drops one reference of each certificate in the stack. The extra one
  // taken here keeps FCaCert alive for later calls and for the destructor.
  X509_up_ref(FCaCert);
  sk_X509_push(ca, FCaCert);
  // The zeros leave the algorithms, iteration counts and key type to the library's defaults.
  PKCS12* p12 = PKCS12_create(APassword.c_str(), AFriendlyName.empty() ? nullptr : AFriendlyName.c_str(), key, cert,
                              ca, 0, 0, 0, 0, 0);
  sk_X509_pop_free(ca, X509_free);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!p12) Fail("PKCS#12");
  const std::string path = AFiles.CertFile + ".p12";
  WritePem(path, [p12](FILE* out) { return i2d_PKCS12_fp(out, p12); });
  PKCS12_free(p12);
  return path;
}

std::string TqvTestCa::WriteCrl(const std::vector<std::string>& ARevokedCertFiles) {
  X509_CRL* crl = X509_CRL_new();
  // Counted from zero like the certificate version: 1 stands for a v2 list.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(FCaCert));
  // Issued a minute ago and due again in seven days, so the list is current as soon as it is
  // written.
  ASN1_TIME* now = X509_gmtime_adj(nullptr, -60);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 7L * 86400);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  for (const std::string& file : ARevokedCertFiles) {
    X509* cert = ReadCert(file);
    X509_REVOKED* revoked = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(revoked, X509_get_serialNumber(cert));
    X509_REVOKED_set_revocationDate(revoked, now);
    // The add0 call hands the entry over to the list, so it is not freed here. The serial was
    // copied into it, so the certificate can go right away.
    X509_CRL_add0_revoked(crl, revoked);
    X509_free(cert);
  }
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_sort(crl);
  if (X509_CRL_sign(crl, FCaKey, EVP_sha256()) <= 0) Fail("signing the CRL");
  // The name is fixed, so a second call replaces the list written by the first.
  const std::string path = FDir + "/ca.crl";
  WritePem(path, [crl](FILE* f) { return PEM_write_X509_CRL(f, crl); });
  X509_CRL_free(crl);
  return path;
}

std::string CertificateSha1(const std::string& APemFile, const std::string& ASeparator) {
  FILE* f = std::fopen(APemFile.c_str(), "rb");
  // Problems come back as text instead of an exception, so a comparison in a test fails with a
  // message that names the file.
  if (!f) return "no certificate at " + APemFile;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "no certificate in " + APemFile;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha1(), digest, &length);
  X509_free(cert);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", digest[i]);
    out += (i ? ASeparator : std::string()) + pair;
  }
  return out;
}

TrustedCertFile::TrustedCertFile(const std::string& AFile) {
  // Saved before the change, and left empty when the variable was unset, so that the destructor
  // can tell the two cases apart. Nested objects restore correctly when they end in reverse order.
  if (const char* old = std::getenv("SSL_CERT_FILE")) FSaved = old;
  if (AFile.empty())
    ::unsetenv("SSL_CERT_FILE");
  else
    ::setenv("SSL_CERT_FILE", AFile.c_str(), 1);
}

TrustedCertFile::~TrustedCertFile() {
  if (FSaved)
    ::setenv("SSL_CERT_FILE", FSaved->c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace qv::test
