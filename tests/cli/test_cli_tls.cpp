// portulan-ftp's TLS pieces on certificates made here: the extra CA trust,
// the client certificate files, the words about a certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/qvCliCommands.h"
#include "cli/qvCliTls.h"

using namespace qv;
using namespace qv::cli;

namespace {

namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* AKey) const { EVP_PKEY_free(AKey); }
};
struct CertFree {
  void operator()(X509* ACert) const { X509_free(ACert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

void AddExtension(X509* ACert, X509* AIssuer, int ANid, const char* AValue) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, AIssuer, ACert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, ANid, AValue);
  ASSERT_NE(ext, nullptr) << AValue;
  X509_add_ext(ACert, ext, -1);
  X509_EXTENSION_free(ext);
}

struct CertSpec {
  std::string CommonName;
  std::string AltNames;  // "DNS:localhost,IP:127.0.0.1"; empty: none
  bool IsCa = false;
  long NotBeforeDays = -1;
  long NotAfterDays = 30;
};

// A certificate for AKey, signed by AIssuerKey (as AIssuer; itself when null).
Cert MakeCert(const CertSpec& ASpec, EVP_PKEY* AKey, X509* AIssuer, EVP_PKEY* AIssuerKey) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), ASpec.NotBeforeDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), ASpec.NotAfterDays * 86400);
  X509_set_pubkey(cert.get(), AKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ASpec.CommonName.c_str()),
                             -1, -1, 0);
  X509* issuer = AIssuer ? AIssuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  AddExtension(cert.get(), issuer, NID_basic_constraints, ASpec.IsCa ? "critical,CA:TRUE" : "CA:FALSE");
  if (ASpec.IsCa) AddExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  if (!ASpec.AltNames.empty()) AddExtension(cert.get(), issuer, NID_subject_alt_name, ASpec.AltNames.c_str());
  X509_sign(cert.get(), AIssuerKey ? AIssuerKey : AKey, EVP_sha256());
  return cert;
}

class TempDir {
public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "portulan-cli-tls-XXXXXX").string();
    FPath = mkdtemp(templ.data()) ? templ : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!FPath.empty()) fs::remove_all(FPath, ec);
  }
  std::string operator/(const std::string& AName) const { return FPath + "/" + AName; }

private:
  std::string FPath;
};

void WritePem(const std::string& APath, const std::vector<X509*>& ACerts, EVP_PKEY* AKey = nullptr,
              const std::string& APassword = {}) {
  FILE* f = std::fopen(APath.c_str(), "w");
  ASSERT_NE(f, nullptr) << APath;
  for (X509* c : ACerts) PEM_write_X509(f, c);
  if (AKey) {
    if (APassword.empty()) {
      PEM_write_PrivateKey(f, AKey, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_PKCS8PrivateKey(f, AKey, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                const_cast<char*>(APassword.c_str()));
    }
  }
  std::fclose(f);
}

void WriteFile(const std::string& APath, const std::string& AData) {
  FILE* f = std::fopen(APath.c_str(), "w");
  ASSERT_NE(f, nullptr) << APath;
  std::fwrite(AData.data(), 1, AData.size(), f);
  std::fclose(f);
}

// A CA, an intermediate under it, and leaves under each.
class CertWorld : public ::testing::Test {
protected:
  void SetUp() override {
    CaKey = NewKey();
    Ca = MakeCert({"Portulan Test CA", "", true}, CaKey.get(), nullptr, nullptr);
    InterKey = NewKey();
    Inter = MakeCert({"Portulan Test Intermediate", "", true}, InterKey.get(), Ca.get(), CaKey.get());
    LeafKey = NewKey();
    WritePem(Dir / "ca.pem", {Ca.get()});
  }
  Cert Leaf(const CertSpec& ASpec, X509* AIssuer, EVP_PKEY* AIssuerKey) {
    return MakeCert(ASpec, LeafKey.get(), AIssuer, AIssuerKey);
  }

  TempDir Dir;
  Key CaKey, InterKey, LeafKey;
  Cert Ca, Inter;
};

TEST_F(CertWorld, CaFileTrustVerifiesChainNameAndDates) {
  const CaFileTrust trust(Dir / "ca.pem");
  Key otherKey = NewKey();
  Cert otherCa = MakeCert({"Someone Else", "", true}, otherKey.get(), nullptr, nullptr);
  const CertSpec localhost{"localhost", "DNS:localhost,IP:127.0.0.1"};
  struct Case {
    const char* Name;
    Cert Certificate;
    std::vector<X509*> Chain;
    std::string Host;
    bool Trusted;
  };
  Case cases[] = {
      {"by the CA, its name", Leaf(localhost, Ca.get(), CaKey.get()), {}, "localhost", true},
      {"by the CA, its address", Leaf(localhost, Ca.get(), CaKey.get()), {}, "127.0.0.1", true},
      {"by the CA, another name", Leaf(localhost, Ca.get(), CaKey.get()), {}, "ftp.example.org", false},
      {"by the CA, another address", Leaf(localhost, Ca.get(), CaKey.get()), {}, "::1", false},
      {"by the CA, no host to check", Leaf(localhost, Ca.get(), CaKey.get()), {}, "", false},
      {"self-signed, not in the file", MakeCert(localhost, LeafKey.get(), nullptr, nullptr), {}, "localhost", false},
      {"by an unknown CA", Leaf(localhost, otherCa.get(), otherKey.get()), {}, "localhost", false},
      {"expired", Leaf({"localhost", "DNS:localhost", false, -60, -1}, Ca.get(), CaKey.get()), {}, "localhost",
       false},
      {"not yet valid", Leaf({"localhost", "DNS:localhost", false, 1, 30}, Ca.get(), CaKey.get()), {}, "localhost",
       false},
      {"through the intermediate", Leaf(localhost, Inter.get(), InterKey.get()), {Inter.get()}, "localhost", true},
      {"intermediate not sent", Leaf(localhost, Inter.get(), InterKey.get()), {}, "localhost", false},
      // The CA itself is no server certificate for a host it does not name.
      {"the CA", nullptr, {}, "localhost", false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    X509* cert = c.Certificate ? c.Certificate.get() : Ca.get();
    EXPECT_EQ(trust.Verifies(cert, c.Chain, c.Host), c.Trusted);
  }
  EXPECT_FALSE(trust.Verifies(nullptr, {}, "localhost"));
}

TEST_F(CertWorld, CaFileThatCannotServeIsALocalFileError) {
  WriteFile(Dir / "empty.pem", "");
  WriteFile(Dir / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  for (const std::string& file : {Dir / "missing.pem", Dir / "empty.pem", Dir / "junk.pem"}) {
    SCOPED_TRACE(file);
    try {
      CaFileTrust trust(file);
      ADD_FAILURE() << "accepted";
    } catch (const LocalFileError& e) {
      EXPECT_NE(e.Message().find(file), std::string::npos) << e.Message();
    }
  }
  // Several CAs in one file: each is trusted.
  Key otherKey = NewKey();
  Cert otherCa = MakeCert({"Second CA", "", true}, otherKey.get(), nullptr, nullptr);
  WritePem(Dir / "two.pem", {Ca.get(), otherCa.get()});
  const CaFileTrust two(Dir / "two.pem");
  const CertSpec localhost{"localhost", "DNS:localhost"};
  EXPECT_TRUE(two.Verifies(Leaf(localhost, Ca.get(), CaKey.get()).get(), {}, "localhost"));
  EXPECT_TRUE(two.Verifies(Leaf(localhost, otherCa.get(), otherKey.get()).get(), {}, "localhost"));
}

TEST_F(CertWorld, ClientCertificateFromPemOrPkcs12) {
  Cert leaf = Leaf({"portulan client", ""}, Ca.get(), CaKey.get());
  WritePem(Dir / "both.pem", {leaf.get()}, LeafKey.get());
  WritePem(Dir / "cert.pem", {leaf.get()});
  WritePem(Dir / "key.pem", {}, LeafKey.get());
  WritePem(Dir / "locked.pem", {}, LeafKey.get(), "key-pw-3");
  {
    PKCS12* p12 = PKCS12_create("p12-pw-4", "portulan", LeafKey.get(), leaf.get(), nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(p12, nullptr);
    FILE* f = std::fopen((Dir / "me.pfx").c_str(), "wb");
    i2d_PKCS12_fp(f, p12);
    std::fclose(f);
    PKCS12_free(p12);
  }
  unsigned char digest[20];
  unsigned int length = 0;
  X509_digest(leaf.get(), EVP_sha1(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", digest[i]);
    hex += b;
  }

  struct Case {
    const char* Name;
    std::string Cert, Key, Password;
    bool Loads;
  };
  const Case cases[] = {
      {"PEM with its key", Dir / "both.pem", "", "", true},
      {"PEM and a key file", Dir / "cert.pem", Dir / "key.pem", "", true},
      {"encrypted key", Dir / "cert.pem", Dir / "locked.pem", "key-pw-3", true},
      {"encrypted key, wrong password", Dir / "cert.pem", Dir / "locked.pem", "bad-pw-77", false},
      {"PKCS#12 by its extension", Dir / "me.pfx", "", "p12-pw-4", true},
      {"PKCS#12, wrong password", Dir / "me.pfx", "", "bad-pw-77", false},
      {"PEM without a key", Dir / "cert.pem", "", "", false},
      {"missing file", Dir / "none.pem", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TlsOptions options;
    options.CertFile = c.Cert;
    options.KeyFile = c.Key;
    options.CertPassword = c.Password;
    try {
      std::unique_ptr<TqvCertificate> cert = LoadClientCertificate(options);
      EXPECT_TRUE(c.Loads);
      ASSERT_NE(cert, nullptr);
      EXPECT_NE(cert->PrivateKey(), nullptr);
      EXPECT_EQ(cert->Sha1Thumbprint(), hex);
    } catch (const LocalFileError& e) {
      EXPECT_FALSE(c.Loads) << e.Message();
      // Names the file, never the password.
      EXPECT_TRUE(e.Message().find(c.Cert) != std::string::npos ||
                  (!c.Key.empty() && e.Message().find(c.Key) != std::string::npos))
          << e.Message();
      if (!c.Password.empty()) {
        EXPECT_EQ(e.Message().find(c.Password), std::string::npos) << e.Message();
      }
    }
  }
}

TEST(CliTlsWords, ThumbprintAndDescription) {
  EXPECT_EQ(GroupedThumbprint("AB12CD"), "AB:12:CD");
  EXPECT_EQ(GroupedThumbprint(""), "");
  CertificateReport r{"untrusted root", "localhost", "Portulan Test CA", "AB:12"};
  EXPECT_EQ(DescribeCertificate(r), "subject \"localhost\", issuer \"Portulan Test CA\", SHA-1 AB:12");
  const CertificateReport none = ReportOf(nullptr, "no certificate");
  EXPECT_EQ(none.Reason, "no certificate");
  EXPECT_EQ(DescribeCertificate(none), "subject \"\", issuer \"\", SHA-1 unknown");
}

}  // namespace
