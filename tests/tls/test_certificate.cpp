/*
 * Checks how TqvCertificate presents an X.509 certificate and how it is loaded from PEM and
 * PKCS#12 files. The certificates come from a test CA; the fixture's Wrap passes each through DER
 * first, so that the accessors work on decoded data, and unusual ones are shaped by the Tweak
 * callback of the options. The loading tests read files written by the same CA and expect
 * EqvCryptError on failure. Two tests stand apart: one maps chain flags to API bits, the other
 * settles who frees the entries of a certificate list.
 */
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>

#include "tests/tls/tlsTestCa.h"
#include "tls/qvCertificate.h"
#include "tls/qvCertificatePrivate.h"

namespace qv {
namespace {

using test::TqvTestCa;
using test::TqvTestCertFiles;
using test::TqvTestCertOptions;

class CertificateTest : public ::testing::Test {
protected:
  // The certificate as a peer would deliver it: encoded and parsed again.
  std::unique_ptr<TqvCertificate> Wrap(const TqvTestCertOptions& AOptions) {
    X509* made = Ca.Make(AOptions);
    // Null makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free has to release it.
    unsigned char* der = nullptr;
    const int length = i2d_X509(made, &der);
    X509_free(made);
    // d2i_X509 advances the pointer it is given, so it gets a copy and der keeps the start of the
    // buffer for freeing.
    const unsigned char* p = der;
    X509* parsed = d2i_X509(nullptr, &p, length);
    OPENSSL_free(der);
    // An ASSERT would return without a value, which a function with a result does not allow.
    EXPECT_NE(parsed, nullptr);
    auto result = std::make_unique<TqvCertificate>(parsed);
    X509_free(parsed);  // the certificate keeps its own reference
    return result;
  }

  TqvTestCa Ca;
};

TEST_F(CertificateTest, EmailAddressFromSubjectElseFirstRfc822AltName) {
  struct Case {
    std::string SubjectEmail;
    std::vector<std::string> Dns, Emails;
    std::string Expected;
  } cases[] = {
      {"", {"host.example"}, {"first@example.org", "second@example.org"}, "first@example.org"},
      {"subject@example.org", {"host.example"}, {"alt@example.org"}, "subject@example.org"},
      {"", {"host.example"}, {}, ""},
  };
  for (const Case& c : cases) {
    TqvTestCertOptions options;
    options.SubjectEmail = c.SubjectEmail;
    options.DnsNames = c.Dns;
    // With the addresses gone, the alternative names are just those of the case.
    options.IpAddresses.clear();
    options.Emails = c.Emails;
    EXPECT_EQ(Wrap(options)->EmailAddress(), c.Expected) << c.SubjectEmail;
  }
}

TEST_F(CertificateTest, SerialIsTheBigEndianInteger) {
  TqvTestCertOptions options;
  options.Serial = 0xAB0001;  // stored least significant first: 01 00 AB
  EXPECT_EQ(Wrap(options)->SerialHex(), "AB0001");
  // Each byte has two digits, so the leading zero stays: 0102, not 102.
  options.Serial = 0x0102;
  EXPECT_EQ(Wrap(options)->SerialHex(), "0102");
}

TEST_F(CertificateTest, ExtendedKeyUsagesJoinedByComma) {
  TqvTestCertOptions options;
  options.ExtendedKeyUsages.clear();
  EXPECT_EQ(Wrap(options)->KeyUsageList(), "");
  // The identifiers come out dotted and in the order given, serverAuth (ending in 3.1) before
  // clientAuth (3.2).
  options.ExtendedKeyUsages = {"serverAuth", "clientAuth"};
  EXPECT_EQ(Wrap(options)->KeyUsageList(), "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2");
}

TEST_F(CertificateTest, AlgorithmsKnownByNameUnknownByIdentifier) {
  auto known = Wrap(TqvTestCertOptions{});
  EXPECT_EQ(known->SignatureAlgorithmOid(), "1.2.840.10045.4.3.2");
  EXPECT_EQ(known->SignatureAlgorithmText(), "ecdsa-with-SHA256");
  EXPECT_EQ(known->PublicKeyAlgorithmOid(), "1.2.840.10045.2.1");
  EXPECT_EQ(known->PublicKeyAlgorithmText(), "id-ecPublicKey");
  EXPECT_EQ(known->PublicKeyBits(), 256);

  TqvTestCertOptions options;
  options.Tweak = [](X509* ACert) {
    // A key of an algorithm nobody knows.
    static const unsigned char bits[] = {1, 2, 3, 4};
    // X509_PUBKEY_set0_param takes ownership of the bits and later frees them, so they must be a
    // heap copy and not the static array.
    unsigned char* copy = static_cast<unsigned char*>(OPENSSL_memdup(bits, sizeof bits));
    // The 1 makes OBJ_txt2obj accept only a dotted identifier and look up no names.
    X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(ACert), OBJ_txt2obj("1.3.6.1.4.1.55555.1.2", 1), V_ASN1_NULL,
                           nullptr, copy, sizeof bits);
  };
  auto unknown = Wrap(options);
  EXPECT_EQ(unknown->PublicKeyAlgorithmOid(), "1.3.6.1.4.1.55555.1.2");
  EXPECT_EQ(unknown->PublicKeyAlgorithmText(), "1.3.6.1.4.1.55555.1.2");
  // A key that cannot be decoded has size 0; asking for it is no error.
  EXPECT_EQ(unknown->PublicKeyBits(), 0);
}

TEST_F(CertificateTest, NamesVersionTimesAndDigests) {
  TqvTestCertOptions options;
  // Without a common name the organisation becomes the display name.
  options.CommonName = "";
  options.Organization = "Only An Organisation";
  options.Tweak = [](X509* ACert) {
    ASN1_TIME_set(X509_getm_notBefore(ACert), 1700000000);
    ASN1_TIME_set(X509_getm_notAfter(ACert), 1800000000);
  };
  auto cert = Wrap(options);
  EXPECT_EQ(cert->SubjectDisplayName(), "Only An Organisation");
  EXPECT_EQ(cert->IssuerDisplayName(), "Portulan Test CA");
  // The version is the encoded number, one less than the usual name: 2 is v3, 0 is v1.
  EXPECT_EQ(cert->FormatVersion(), 2);
  // The accessors give local time, so the expected UTC value is converted too and the test does
  // not depend on the time zone.
  EXPECT_DOUBLE_EQ(cert->NotBeforeTime(), UtcToLocal(UnixToDateTime(1700000000)));
  EXPECT_DOUBLE_EQ(cert->NotAfterTime(), UtcToLocal(UnixToDateTime(1800000000)));
  EXPECT_EQ(cert->SubjectKeyId(), "");  // the test certificates carry none
  EXPECT_EQ(cert->CertFriendlyName(), "");
  EXPECT_EQ(cert->KeyContainerName(), "");
  // 20 bytes of SHA-1 at two digits each; the digits must be upper case.
  ASSERT_EQ(cert->Sha1Thumbprint().size(), 40u);
  EXPECT_EQ(cert->Sha1Thumbprint().find_first_not_of("0123456789ABCDEF"), std::string::npos);

  // The CA has a subject key identifier (SHA-1 of its key: 20 bytes).
  TqvCertificate ca(Ca.CaCertificate());
  EXPECT_EQ(ca.SubjectKeyId().size(), 40u);
  EXPECT_EQ(ca.SubjectDisplayName(), "Portulan Test CA");
  EXPECT_NE(ca.Sha1Thumbprint(), cert->Sha1Thumbprint());

  TqvTestCertOptions v1;
  v1.DnsNames.clear();
  v1.IpAddresses.clear();
  v1.ExtendedKeyUsages.clear();
  // Extensions belong to v3 only, so they all go before the version drops to 0. Index 0 is deleted
  // until none is left, since the others move down, and each removed extension is the caller's to
  // free.
  v1.Tweak = [](X509* ACert) {
    while (X509_get_ext_count(ACert) > 0) X509_EXTENSION_free(X509_delete_ext(ACert, 0));
    X509_set_version(ACert, 0);
  };
  EXPECT_EQ(Wrap(v1)->FormatVersion(), 0);
}

TEST_F(CertificateTest, UndecodableKeyUsageRaisesCryptError) {
  TqvTestCertOptions options;
  // Leaves the malformed extension as the only one of its kind.
  options.ExtendedKeyUsages.clear();
  options.Tweak = [](X509* ACert) {
    // An extended key usage extension whose value is not a sequence of OIDs.
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    static const unsigned char junk[] = {0x04, 0x01, 0x00};
    ASN1_OCTET_STRING_set(value, junk, sizeof junk);
    // OpenSSL copies the value into the extension and the extension into the certificate, so both
    // originals are still freed here. The -1 appends.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_ext_key_usage, 0, value);
    X509_add_ext(ACert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
  };
  // Built straight from the X509 without Wrap, so the exception can only come from the
  // constructor: the usages are decoded there and not at the first KeyUsageList call.
  X509* made = Ca.Make(options);
  EXPECT_THROW(TqvCertificate{made}, EqvCryptError);
  X509_free(made);
}

TEST(ChainFlags, ToApi) {
  using F = TqvCertificateChainVerifyFlag;
  // The revocation scopes do not add up: rfCheckEndOnly wins over rfCheckAll, and that over
  // rfExcludeRoot, so all three together give just 0x10000000. Other flags are combined:
  // 0x80000000, 0x08000000, 0x100 and 0x4 make 0x88000104.
  struct Case {
    TqvCertificateChainVerifyFlags Flags;
    std::uint32_t Expected;
  } cases[] = {
      {{}, 0},
      {{F::rfCheckAll, F::rfExcludeRoot, F::rfCacheEndCert}, 0x20000001},
      {{F::rfCheckEndOnly, F::rfCheckAll, F::rfExcludeRoot}, 0x10000000},
      {{F::rfExcludeRoot}, 0x40000000},
      {{F::rfCheckCacheOnly, F::rfUseCacheOnlyUrlRetrieval, F::rfDisableRootAutoUpdate, F::rfAccumulativeTimeout},
       0x88000104},
  };
  for (const Case& c : cases) EXPECT_EQ(ChainFlagsToApi(c.Flags), c.Expected) << c.Flags.ToBits();
}

TEST_F(CertificateTest, ListOwnershipDecidesWhoFrees) {
  auto kept = Wrap(TqvTestCertOptions{});
  {
    TqvCertificateList list(false);
    // Add returns the index of the new entry; the same certificate may be in the list twice.
    EXPECT_EQ(list.Add(kept.get()), 0);
    EXPECT_EQ(list.Add(kept.get()), 1);
    EXPECT_EQ(list.Count(), 2);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    // One entry remains at the end of the block, so the destructor, and not just Clear, must leave
    // the certificate alone.
    list.Add(kept.get());
  }
  EXPECT_EQ(kept->SubjectDisplayName(), "localhost");  // still alive (ASan watches)
  TqvCertificateList owning(true);
  // release() gives the certificate up; otherwise the unique_ptr and the list would both delete
  // it.
  owning.Add(Wrap(TqvTestCertOptions{}).release());
  EXPECT_EQ(owning.Certificate(0)->SubjectDisplayName(), "localhost");
  // Destroyed with the list; the leak checker would see it otherwise.
}

class LoadTest : public CertificateTest {};

TEST_F(LoadTest, PemWithSeparateCombinedAndEncryptedKeys) {
  TqvTestCertFiles plain = Ca.IssueServer("plain");
  auto separate = TqvCertificate::LoadFromPemFile(plain.CertFile, plain.KeyFile);
  ASSERT_NE(separate->PrivateKey(), nullptr);
  EXPECT_EQ(separate->SubjectDisplayName(), "localhost");
  // The container name is the path of the file that held the key.
  EXPECT_EQ(separate->KeyContainerName(), plain.KeyFile);

  // Key and certificate (and the CA as chain) in one file.
  const std::string combined = Ca.Dir() + "/combined.pem";
  {
    // The end of the block closes the stream, which writes out its buffer before the file is read
    // back.
    std::ofstream out(combined, std::ios::binary);
    for (const std::string& file : {plain.KeyFile, plain.CertFile, Ca.CaFile()}) out << std::ifstream(file).rdbuf();
  }
  // Without a key file the key is looked for in the certificate file. The server certificate
  // stands before the CA's there, so it becomes the certificate and the CA's goes to ExtraChain.
  auto both = TqvCertificate::LoadFromPemFile(combined);
  ASSERT_NE(both->PrivateKey(), nullptr);
  ASSERT_EQ(both->Impl().ExtraChain.size(), 1u);
  EXPECT_EQ(TqvCertificate(both->Impl().ExtraChain[0]).SubjectDisplayName(), "Portulan Test CA");

  TqvTestCertOptions secret;
  secret.KeyPassword = "s3cret pass";
  TqvTestCertFiles encrypted = Ca.Issue("encrypted", secret);
  EXPECT_NE(TqvCertificate::LoadFromPemFile(encrypted.CertFile, encrypted.KeyFile, "s3cret pass")->PrivateKey(),
            nullptr);
}

TEST_F(LoadTest, FailuresNameTheFile) {
  TqvTestCertOptions secret;
  secret.KeyPassword = "right";
  TqvTestCertFiles encrypted = Ca.Issue("encrypted", secret);
  TqvTestCertFiles other = Ca.IssueServer("other");
  const std::string missing = Ca.Dir() + "/missing.pem";
  // FileInMessage is the file at fault: the key file for a bad password or a foreign key, the
  // certificate file if that is missing or holds no certificate.
  struct Case {
    std::string Cert, Key, Password, FileInMessage;
  } cases[] = {
      {encrypted.CertFile, encrypted.KeyFile, "wrong", encrypted.KeyFile},
      {encrypted.CertFile, encrypted.KeyFile, "", encrypted.KeyFile},  // no prompt, a failure
      {encrypted.CertFile, other.KeyFile, "", other.KeyFile},          // not its key
      {missing, other.KeyFile, "", missing},
      {other.KeyFile, other.KeyFile, "", other.KeyFile},  // no certificate in it
  };
  for (const Case& c : cases) {
    try {
      TqvCertificate::LoadFromPemFile(c.Cert, c.Key, c.Password);
      // ADD_FAILURE, unlike FAIL, lets the remaining rows run.
      ADD_FAILURE() << "loaded " << c.Cert << " " << c.Key;
    } catch (const EqvCryptError& e) {
      EXPECT_NE(std::string(e.what()).find(c.FileInMessage), std::string::npos) << e.what();
    }
  }
}

TEST_F(LoadTest, Pkcs12WithPasswordAndFriendlyName) {
  TqvTestCertFiles files = Ca.IssueClient("client");
  const std::string p12 = Ca.WritePkcs12(files, "p12 pass", "My Client");
  auto cert = TqvCertificate::LoadFromPkcs12File(p12, "p12 pass");
  ASSERT_NE(cert->PrivateKey(), nullptr);
  EXPECT_EQ(cert->SubjectDisplayName(), "Portulan Test Client");
  EXPECT_EQ(cert->CertFriendlyName(), "My Client");
  // Here the key came out of the container, so its path is the name.
  EXPECT_EQ(cert->KeyContainerName(), p12);
  EXPECT_EQ(cert->Impl().ExtraChain.size(), 1u);
  EXPECT_THROW(TqvCertificate::LoadFromPkcs12File(p12, "wrong"), EqvCryptError);
  // A PEM file is refused with the same exception type as a wrong password.
  EXPECT_THROW(TqvCertificate::LoadFromPkcs12File(files.CertFile, "p12 pass"), EqvCryptError);
}

}  // namespace
}  // namespace qv
