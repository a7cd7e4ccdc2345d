// portulan-ftp's TLS pieces on certificates of the tests' own CA: the
// check of the extra CA file, the client certificate files, the words
// about a certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cli/qvCliCommands.h"
#include "cli/qvCliTls.h"
#include "tests/peers/peerFiles.h"
#include "tests/tls/tlsTestCa.h"

using namespace qv;
using namespace qv::cli;
using qv::test::TqvTestCa;
using qv::test::TqvTestCertFiles;
using qvtest::ReadFile;

namespace {

// Replaces the file's whole content. A failed ASSERT_NE leaves only this helper, not the test that
// called it, so the caller carries on with the failure recorded.
void WriteFile(const std::string& APath, const std::string& AData) {
  FILE* f = std::fopen(APath.c_str(), "w");
  ASSERT_NE(f, nullptr) << APath;
  std::fwrite(AData.data(), 1, AData.size(), f);
  std::fclose(f);
}

// The key of AFiles again, encrypted with APassword, in AFile.
void WriteLockedKey(const TqvTestCertFiles& AFiles, const std::string& APassword, const std::string& AFile) {
  // Reads the key into memory and writes it out anew, so the file of AFiles itself stays
  // unencrypted for the other cases.
  FILE* in = std::fopen(AFiles.KeyFile.c_str(), "r");
  ASSERT_NE(in, nullptr) << AFiles.KeyFile;
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_NE(key, nullptr);
  FILE* out = std::fopen(AFile.c_str(), "w");
  ASSERT_NE(out, nullptr) << AFile;
  // With no key string and no callback, OpenSSL takes the last argument as a null-terminated
  // password; its type is a plain void pointer, hence the cast. EXPECT_EQ and not ASSERT_EQ, so
  // that the file and the key are released after a failure too.
  EXPECT_EQ(PEM_write_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                      const_cast<char*>(APassword.c_str())),
            1);
  std::fclose(out);
  EVP_PKEY_free(key);
}

// Two kinds of refusal are told apart: a file that cannot be opened or decoded, and one that reads
// without trouble but has no certificate in it.
TEST(CliCaFile, OneThatCannotServeIsALocalFileError) {
  TqvTestCa ca;
  TqvTestCa other("Second CA");
  const std::string dir = ca.Dir() + "/";
  WriteFile(dir + "empty.pem", "");
  const std::string junk = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  WriteFile(dir + "junk.pem", junk);
  // A good certificate comes first, so a check that stopped after the first one would accept this
  // file.
  WriteFile(dir + "tail.pem", ReadFile(ca.CaFile()) + junk);
  const std::string crl = ca.WriteCrl({});
  struct Case {
    const char* Name;
    std::string File;
    const char* Says;  // besides the file name
  };
  const Case cases[] = {
      {"missing", dir + "missing.pem", "Cannot read"},
      {"empty", dir + "empty.pem", "holds no PEM certificate"},
      {"not a certificate", dir + "junk.pem", "Cannot read"},
      // The TLS engine would refuse the whole file when it connects.
      {"a certificate and junk", dir + "tail.pem", "Cannot read"},
      {"a CRL alone", crl, "holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Only LocalFileError is caught; an exception of another type leaves the test body and makes
    // GoogleTest fail the test.
    try {
      CheckCaFile(c.File);
      ADD_FAILURE() << "accepted";
    } catch (const LocalFileError& e) {
      EXPECT_NE(e.Message().find(c.File), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(c.Says), std::string::npos) << e.Message();
    }
  }
  // More than one CA in a file is fine as long as each entry can be read.
  WriteFile(dir + "two.pem", ReadFile(ca.CaFile()) + ReadFile(other.CaFile()));
  for (const std::string& file : {ca.CaFile(), dir + "two.pem"}) {
    SCOPED_TRACE(file);
    EXPECT_NO_THROW(CheckCaFile(file));
  }
}

// One client certificate is offered in several forms, and each form that loads must yield the same
// thumbprint together with a private key.
TEST(CliClientCertificate, FromPemOrPkcs12) {
  TqvTestCa ca;
  const TqvTestCertFiles client = ca.IssueClient("client", "portulan client");
  const std::string dir = ca.Dir() + "/";
  WriteFile(dir + "both.pem", ReadFile(client.CertFile) + ReadFile(client.KeyFile));
  WriteLockedKey(client, "key-pw-3", dir + "locked.pem");
  const std::string pfx = ca.WritePkcs12(client, "p12-pw-4", "portulan");
  // Computed from the PEM file by the test helper, so the value does not depend on the loader
  // being tested.
  const std::string hex = qv::test::CertificateSha1(client.CertFile);

  struct Case {
    const char* Name;
    std::string Cert, Key, Password;
    bool Loads;
  };
  const Case cases[] = {
      {"PEM with its key", dir + "both.pem", "", "", true},
      {"PEM and a key file", client.CertFile, client.KeyFile, "", true},
      {"encrypted key", client.CertFile, dir + "locked.pem", "key-pw-3", true},
      {"encrypted key, wrong password", client.CertFile, dir + "locked.pem", "bad-pw-77", false},
      {"PKCS#12 by its extension", pfx, "", "p12-pw-4", true},
      {"PKCS#12, wrong password", pfx, "", "bad-pw-77", false},
      {"PEM without a key", client.CertFile, "", "", false},
      {"missing file", dir + "none.pem", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TlsOptions options;
    options.CertFile = c.Cert;
    options.KeyFile = c.Key;
    options.CertPassword = c.Password;
    try {
      std::unique_ptr<TqvCertificate> cert = LoadClientCertificate(options);
      // Reached only when nothing was thrown, so a case that should be refused fails here; the
      // handler below checks the opposite mistake.
      EXPECT_TRUE(c.Loads);
      ASSERT_NE(cert, nullptr);
      EXPECT_NE(cert->PrivateKey(), nullptr);
      EXPECT_EQ(cert->Sha1Thumbprint(), hex);
    } catch (const LocalFileError& e) {
      // Either file may be named, because the fault can lie in the separate key file. An empty key
      // name must be left out: find reports an empty string as present in any text, and the check
      // would then pass for every message.
      EXPECT_FALSE(c.Loads) << e.Message();
      // Names the file, never the password.
      EXPECT_TRUE(e.Message().find(c.Cert) != std::string::npos ||
                  (!c.Key.empty() && e.Message().find(c.Key) != std::string::npos))
          << e.Message();
      // Without this guard the cases that have no password would fail, as an empty string is found
      // at position 0 of any message.
      if (!c.Password.empty()) {
        EXPECT_EQ(e.Message().find(c.Password), std::string::npos) << e.Message();
      }
    }
  }
}

// Colons go between pairs of digits, none at either end, and an empty thumbprint stays empty.
TEST(CliTlsWords, ThumbprintAndDescription) {
  EXPECT_EQ(GroupedThumbprint("AB12CD"), "AB:12:CD");
  EXPECT_EQ(GroupedThumbprint(""), "");
  // The thumbprint is already grouped in the report and is printed as it stands; the reason is not
  // part of the description.
  CertificateReport r{"untrusted root", "localhost", "Portulan Test CA", "AB:12"};
  EXPECT_EQ(DescribeCertificate(r), "subject \"localhost\", issuer \"Portulan Test CA\", SHA-1 AB:12");
  // No certificate at all still gives a usable report: the reason is kept, the names are empty and
  // the missing thumbprint reads "unknown".
  const CertificateReport none = ReportOf(nullptr, "no certificate");
  EXPECT_EQ(none.Reason, "no certificate");
  EXPECT_EQ(DescribeCertificate(none), "subject \"\", issuer \"\", SHA-1 unknown");
}

}  // namespace
