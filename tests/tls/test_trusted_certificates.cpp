// The trusted-certificate store: the file's format (shared with the
// command-line client), the verdicts, the rewrite and its permissions.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "tests/tls/tlsTestCa.h"
#include "tls/qvCertificate.h"
#include "tls/qvTrustedCertificates.h"

namespace {

namespace fs = std::filesystem;
using qv::TqvTrustedCertificates;
using qv::TqvTrustVerdict;

// Both constants are already in the form the store is expected to return: 32 upper-case
// hexadecimal bytes joined by colons, 95 characters. The tests compare them directly with
// Remembered and with the file's text, so another spelling here would break those expectations.
const std::string A = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
const std::string B = "11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF";

// The fingerprint as lower-case hexadecimal without colons.
std::string Plain(const std::string& AFingerprint) {
  std::string out;
  // The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char
  // other than EOF. The constant A shrinks from 95 to 64 characters here.
  for (char c : AFingerprint)
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Hex(unsigned char AByte) {
  // Two digits and the terminating null fill the three characters exactly.
  char text[3];
  std::snprintf(text, sizeof text, "%02X", AByte);
  return text;
}

// Owns a fresh folder below /tmp and deletes it with its contents when the test ends, also when an
// ASSERT leaves the test early.
class TempDir {
public:
  TempDir() {
    // mkdtemp replaces the six X characters in place and returns a pointer to this local array, so
    // the name has to be a writable array and is copied into FPath before the constructor returns.
    char name[] = "/tmp/qv-trust-XXXXXX";
    FPath = ::mkdtemp(name);
  }
  ~TempDir() {
    // With the error_code overload a failed removal is reported here instead of thrown, which
    // matters because an exception leaving a destructor ends the program.
    std::error_code ignored;
    fs::remove_all(FPath, ignored);
  }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned Mode(const std::string& APath) {
  // Zeroed first, so a failed stat yields mode 0, which equals neither 0600 nor 0700 and fails the
  // caller's comparison.
  struct stat st {};
  ::stat(APath.c_str(), &st);
  // The mask drops the file type but keeps the set-user, set-group and sticky bits besides the
  // permissions, so a comparison with 0600 also proves that none of these is set.
  return st.st_mode & 07777;
}

// Sets (or with nullopt unsets) an environment variable for a scope.
class EnvVar {
public:
  EnvVar(const char* AName, const std::optional<std::string>& AValue) : FName(AName) {
    // The old value is copied before the change, since setenv and unsetenv may invalidate the
    // pointer from getenv. FSaved stays empty for an unset variable, which keeps "unset" apart
    // from "set to an empty text".
    if (const char* old = std::getenv(AName)) FSaved = old;
    if (AValue)
      ::setenv(AName, AValue->c_str(), 1);
    else
      ::unsetenv(AName);
  }
  ~EnvVar() {
    // A variable that was unset before is removed again, not left behind as an empty one.
    if (FSaved)
      ::setenv(FName, FSaved->c_str(), 1);
    else
      ::unsetenv(FName);
  }

private:
  // Just the pointer is kept, so the name must outlive the object; the string literals passed in
  // this file do.
  const char* FName;
  std::optional<std::string> FSaved;
};

TEST(TrustedCertificates, DefaultFileFollowsTheXdgConfigFolder) {
  EnvVar home("HOME", "/home/someone");
  const struct {
    std::optional<std::string> Config;
    std::string File;
  } cases[] = {
      {"/xdg/config", "/xdg/config/portulan/trusted-certificates"},
      {std::nullopt, "/home/someone/.config/portulan/trusted-certificates"},
      {"", "/home/someone/.config/portulan/trusted-certificates"},
      // Relative paths are to be ignored (XDG base directories).
      {"relative/config", "/home/someone/.config/portulan/trusted-certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Config.value_or("(unset)"));
    // Declared inside the loop, so the previous value is back before the next case starts and no
    // case sees the setting of another.
    EnvVar config("XDG_CONFIG_HOME", c.Config);
    EXPECT_EQ(TqvTrustedCertificates::DefaultFileName(), c.File);
    // A store made without a path has to arrive at the same name, so it is constructed while both
    // variables are still overridden.
    EXPECT_EQ(TqvTrustedCertificates().FileName(), c.File);
  }
}

TEST(TrustedCertificates, KeysAndFingerprintsAreNormalized) {
  const struct {
    std::string Host;
    int Port;
    std::string Key;
  } keys[] = {{"ftp.Example.ORG", 21, "ftp.example.org:21"},
              {"127.0.0.1", 2121, "127.0.0.1:2121"},
              {"::1", 990, "[::1]:990"},
              {"[fe80::1]", 21, "[fe80::1]:21"}};
  // The host is lower-cased and an IPv6 address gets brackets, which keeps its colons apart from
  // the one before the port: "::1" with 990 becomes "[::1]:990". An address that comes with
  // brackets does not get a second pair.
  for (const auto& k : keys) EXPECT_EQ(TqvTrustedCertificates::Key(k.Host, k.Port), k.Key) << k.Host;

  const struct {
    std::string Text;
    std::string Normalized;
  } prints[] = {{A, A},
                {Plain(A), A},
                {"ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89", A},
                {A.substr(3), ""},           // 31 bytes
                {A + ":00", ""},             // 33 bytes
                {"XY" + A.substr(2), ""},    // no hexadecimal
                {"", ""}};
  // Malformed input gives an empty string, not an exception. For example A.substr(3) cuts off
  // "AB:" and leaves 31 bytes, one too few.
  for (const auto& p : prints) EXPECT_EQ(TqvTrustedCertificates::NormalizedFingerprint(p.Text), p.Normalized) << p.Text;
}

TEST(TrustedCertificates, LookupAddReplaceAndRemove) {
  TempDir dir;
  TqvTrustedCertificates store(dir.Path() + "/portulan/trusted-certificates");
  // The steps build on each other: each one works on the file the earlier ones left, so their
  // order is part of the test. "In other spellings", for instance, relies on the entry added one
  // step before.
  const struct {
    const char* Name;
    std::function<void()> Change;  // before the lookup; may be empty
    std::string Host;
    int Port;
    std::string Presented;
    TqvTrustVerdict Verdict;
    std::string Remembered;
  } steps[] = {
      {"no file: unknown", nullptr, "127.0.0.1", 21, A, TqvTrustVerdict::tvUnknown, ""},
      {"added: trusted", [&] { store.Add("127.0.0.1", 21, A); }, "127.0.0.1", 21, A, TqvTrustVerdict::tvTrusted, A},
      {"in other spellings", nullptr, "127.0.0.1", 21, Plain(A), TqvTrustVerdict::tvTrusted, A},
      {"another certificate: changed", nullptr, "127.0.0.1", 21, B, TqvTrustVerdict::tvChanged, A},
      {"another port: unknown", nullptr, "127.0.0.1", 2121, A, TqvTrustVerdict::tvUnknown, ""},
      {"another host: unknown", nullptr, "localhost", 21, A, TqvTrustVerdict::tvUnknown, ""},
      {"host case does not matter", [&] { store.Add("FTP.example.org", 990, B); }, "ftp.EXAMPLE.org", 990, B,
       TqvTrustVerdict::tvTrusted, B},
      {"replaced", [&] { store.Add("127.0.0.1", 21, B); }, "127.0.0.1", 21, A, TqvTrustVerdict::tvChanged, B},
      {"removed", [&] { EXPECT_TRUE(store.Remove("127.0.0.1", 21)); }, "127.0.0.1", 21, B,
       TqvTrustVerdict::tvUnknown, ""},
      {"removed twice", [&] { EXPECT_FALSE(store.Remove("127.0.0.1", 21)); }, "127.0.0.1", 21, B,
       TqvTrustVerdict::tvUnknown, ""},
      {"the other server stays", nullptr, "ftp.example.org", 990, B, TqvTrustVerdict::tvTrusted, B},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.Name);
    // Steps that just look something up have an empty function; calling that would throw
    // std::bad_function_call.
    if (s.Change) s.Change();
    const qv::TqvTrustLookup found = store.Lookup(s.Host, s.Port, s.Presented);
    EXPECT_EQ(found.Verdict, s.Verdict);
    // Remembered comes from the store, not from the certificate presented: with A stored and B
    // presented it is A, which lets a caller show both. For an unknown server it is empty.
    EXPECT_EQ(found.Remembered, s.Remembered);
  }
  // One line per server, in the documented format.
  EXPECT_EQ(ReadFile(store.FileName()), "ftp.example.org:990 " + B + "\n");
}

TEST(TrustedCertificates, RewriteIsPrivateAtomicAndKeepsOtherLines) {
  TempDir dir;
  const std::string folder = dir.Path() + "/config/portulan";
  const std::string file = folder + "/trusted-certificates";
  TqvTrustedCertificates store(file);
  // Neither "config" nor "portulan" exists yet, so this first Add has to create both folders as
  // well as the file.
  store.Add("127.0.0.1", 21, A);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(folder), 0700u);
  // The outer folder is checked too, because a private inner folder alone would not show that each
  // newly made level gets mode 0700.
  EXPECT_EQ(Mode(dir.Path() + "/config"), 0700u);

  // A file written by hand (or by another version): comments, blank and
  // unknown lines survive a rewrite; a file readable by others becomes
  // private again.
  const std::string manual = "# servers I trust\n\n127.0.0.1:21 " + A + "\nnot a line of ours\n[::1]:990 " +
                             Plain(B) + "\r\n";
  { std::ofstream(file, std::ios::binary) << manual; }
  ::chmod(file.c_str(), 0644);
  // Reading has to cope with the hand-written line as it stands: a lower-case fingerprint without
  // colons, followed by a carriage return.
  EXPECT_EQ(store.Lookup("::1", 990, B).Verdict, TqvTrustVerdict::tvTrusted);
  store.Add("localhost", 2121, B);
  // The old lines keep their order and spelling, even the plain fingerprint of the [::1] entry;
  // just the carriage return is gone. The new server is appended at the end.
  EXPECT_EQ(ReadFile(file), "# servers I trust\n\n127.0.0.1:21 " + A + "\nnot a line of ours\n[::1]:990 " +
                                Plain(B) + "\nlocalhost:2121 " + B + "\n");
  // The file was opened up to 0644 above, so 0600 here shows that a rewrite sets the mode and does
  // not carry over the old one.
  EXPECT_EQ(Mode(file), 0600u);
  // Only the file itself is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(TrustedCertificates, BadValuesAndUnreadableFilesRaise) {
  TempDir dir;
  TqvTrustedCertificates store(dir.Path() + "/trusted-certificates");
  const struct {
    const char* Name;
    std::string Host;
    int Port;
    std::string Fingerprint;
  } bad[] = {{"no host", "", 21, A},          {"a space", "ftp example", 21, A}, {"a line break", "a\nb", 21, A},
             {"port 0", "localhost", 0, A},  {"port 65536", "localhost", 65536, A},
             {"no fingerprint", "localhost", 21, "SHA1"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.Name);
    // A try block instead of EXPECT_THROW, because the error code is checked as well. ADD_FAILURE
    // does not throw, so after an unexpected success the loop goes on with the next case.
    try {
      store.Add(b.Host, b.Port, b.Fingerprint);
      ADD_FAILURE() << "stored";
    } catch (const qv::EqvTrustStoreError& e) {
      EXPECT_EQ(e.ErrorCode(), EINVAL);
    }
  }
  // Refused values must be caught before anything is written, so not even an empty file may exist
  // now.
  EXPECT_FALSE(fs::exists(store.FileName()));

  // A folder where the file should be (root reads any file, so no mode
  // makes one unreadable here).
  fs::create_directory(store.FileName());
  // A store that cannot be read must not pass for an empty one: a lookup that answered "unknown"
  // would hide the problem from the caller.
  EXPECT_THROW(store.Lookup("localhost", 21, A), qv::EqvTrustStoreError);
  EXPECT_THROW(store.Add("localhost", 21, A), qv::EqvTrustStoreError);
}

TEST(TrustedCertificates, FingerprintIsTheCertificatesSha256) {
  qv::test::TqvTestCa ca;
  for (const char* name : {"one", "two"}) {
    SCOPED_TRACE(name);
    // Default options give a new key and a random serial on each call, so the two rounds check two
    // different certificates; the names merely label the trace.
    X509* x509 = ca.Make({});
    unsigned char digest[32];
    unsigned int length = 0;
    ASSERT_EQ(X509_digest(x509, EVP_sha256(), digest, &length), 1);
    std::string expected;
    // The colon goes before each byte except the first, which yields the same 95-character form as
    // the constants A and B.
    for (unsigned int i = 0; i < length; ++i) expected += (i ? ":" : "") + std::string(Hex(digest[i]));
    qv::TqvCertificate certificate(x509);
    EXPECT_EQ(qv::Sha256Fingerprint(certificate), expected);
    X509_free(x509);
  }
}

}  // namespace
