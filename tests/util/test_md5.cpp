/*
 * Checks TqvMd5, the hash base class behind it, and the error texts of the cryptographic library.
 * A digest object must be given Init before the first Update; Done then delivers the digest and
 * starts the next one, while a further Init throws away what was added. Failures arrive as
 * EqvCryptError, which CatchCrypt hands back so that a test can look at its text and code.
 */
#include "util/qvCryptHash.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "util/qvCryptUtils.h"
#include "util/qvUtils.h"

using namespace qv;

namespace {

TqvByteArray BytesOf(const std::string& AText) { return TqvByteArray(AText.begin(), AText.end()); }

std::string Hex(const TqvByteArray& ADigest) {
  std::string r = BytesToHexText(ADigest);
  // The cast is needed because tolower is undefined for negative char values. Lowering makes the
  // comparison independent of the letter case that BytesToHexText uses.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

const std::pair<std::string, std::string> Rfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Names an algorithm that the library cannot find, so that Init fails on purpose.
class TqvNoSuchHash : public TqvCryptApiHash {
protected:
  std::string GetAlgorithmName() override { return "NO-SUCH-DIGEST"; }
  std::string GetProviderName() override { return {}; }
};

// Returns a copy of the caught error. If the action does not throw, the test is marked as failed
// but goes on with an empty error of code 0.
template <class F>
EqvCryptError CatchCrypt(F AAction) {
  try {
    AAction();
  } catch (const EqvCryptError& x) {
    return x;
  }
  ADD_FAILURE() << "no EqvCryptError";
  return EqvCryptError("", 0);
}

}  // namespace

TEST(Md5, Rfc1321Suite) {
  TqvMd5 md5;
  md5.Init();
  for (const auto& [text, digest] : Rfc1321Suite) {
    const TqvByteArray bytes = BytesOf(text);
    md5.Update(bytes, 0, static_cast<int>(bytes.size()));
    TqvByteArray out;
    md5.Done(out);  // also starts the next digest
    EXPECT_EQ(Hex(out), digest) << text;
    // The helper returns an empty text for empty input, not the digest of zero bytes.
    EXPECT_EQ(GetMd5HexString(text), text.empty() ? "" : digest) << text;
  }
}

// The pieces of 1, 62, 0 and 17 bytes add up to the 80 bytes between the "xx" and "yy" marks. The
// last one crosses the 64-byte block boundary, and the empty one must change nothing.
TEST(Md5, UpdateInPiecesWithIndex) {
  const TqvByteArray bytes = BytesOf("xx" + Rfc1321Suite[6].first + "yy");
  TqvMd5 md5;
  md5.Init();
  md5.Update(bytes, 2, 1);
  md5.Update(bytes, 3, 62);
  md5.Update(bytes, 65, 0);
  md5.Update(bytes, 65, 17);
  TqvByteArray out;
  md5.Done(out);
  EXPECT_EQ(Hex(out), Rfc1321Suite[6].second);
}

TEST(Md5, LifeCycle) {
  TqvMd5 md5;
  EXPECT_EQ(md5.GetHashSize(), 0);
  const TqvByteArray abc = BytesOf("abc");
  // Before Init the object has no digest to work on; the message names the library call that
  // failed.
  EXPECT_NE(CatchCrypt([&] { md5.Update(abc, 0, 3); }).Message().find("EVP_DigestUpdate"), std::string::npos);
  TqvByteArray out;
  EXPECT_NE(CatchCrypt([&] { md5.Done(out); }).Message().find("EVP_DigestFinal_ex"), std::string::npos);

  md5.Init();
  EXPECT_EQ(md5.GetHashSize(), 16);
  md5.Update(abc, 0, 3);
  md5.Init();  // discards "abc"
  md5.Update(abc, 0, 1);
  md5.Done(out);
  EXPECT_EQ(Hex(out), Rfc1321Suite[1].second);
  md5.Done(out);  // nothing since the last Done
  EXPECT_EQ(Hex(out), Rfc1321Suite[0].second);

  // A range outside the buffer is refused before any byte is read.
  for (const std::pair<int, int>& range : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-1, 1}, std::pair{1, -1},
                                          std::pair{2, 2147483647}}) {
    // The buffer holds three bytes, so start 4 is refused even with a count of zero. For 2 and
    // 2147483647 the sum of start and count does not fit in an int, so the check must not be
    // fooled by overflow.
    CatchCrypt([&] { md5.Update(abc, range.first, range.second); });
  }
  // The refused ranges must have left the running digest untouched.
  md5.Update(abc, 0, 3);
  md5.Done(out);
  EXPECT_EQ(Hex(out), Rfc1321Suite[2].second);
}

TEST(Md5, HexOfTextBytes) {
  // The explicit length keeps the zero byte and the "b" after it.
  EXPECT_EQ(GetMd5HexString(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
  EXPECT_EQ(GetMd5HexString("\xc3\xa9"), "66ddcd97cfdeabb2f6fb8a999b4bc76f");
}

TEST(CryptErrors, TextsAndCodes) {
  TqvNoSuchHash hash;
  const EqvCryptError x = CatchCrypt([&] { hash.Init(); });
  EXPECT_NE(x.ErrorCode(), 0);
  EXPECT_FALSE(x.Message().empty());
  // "error - " belongs to the fallback form for codes without a text, so this failure must carry a
  // real description, without a final period.
  EXPECT_EQ(x.Message().find("error - "), std::string::npos) << x.Message();
  EXPECT_NE(x.Message().back(), '.');
  // The failure was taken off the queue: the next digest works and a
  // later failure reports its own error.
  EXPECT_EQ(GetMd5HexString("abc"), Rfc1321Suite[2].second);

  // The fallback is the function name, "error - " and the code as a signed decimal number.
  EXPECT_EQ(GetCryptErrorText(0, "EVP_DigestUpdate"), "EVP_DigestUpdate error - 0");
  EXPECT_EQ(GetCryptErrorText(0x7fffffff, "X"), "X error - 2147483647");
  EXPECT_EQ(GetCryptErrorText(-1, "X"), "X error - -1");  // top bit set: signed
  EXPECT_EQ(GetCryptErrorText(x.ErrorCode(), "EVP_MD_fetch"), x.Message());
}

TEST(CryptData, SizedBuffer) {
  TqvCryptData data(16);
  EXPECT_EQ(data.DataSize(), 16);
  EXPECT_NE(data.Data(), nullptr);
  // A size of zero is valid and yields a null pointer.
  TqvCryptData none(0);
  EXPECT_EQ(none.DataSize(), 0);
  EXPECT_EQ(none.Data(), nullptr);
}
