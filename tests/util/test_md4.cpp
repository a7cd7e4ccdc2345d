/*
 * Compares TqvMd4 digests with published and independently made values. The data goes in through
 * Update with an index and count, through Add with a span, or through the one-step Digest, and
 * each way must give the same result. Done and Finish deliver the digest, and after Done the same
 * object can start on the next text.
 */
#include "util/qvMd4.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "util/qvCryptUtils.h"

using namespace qv;

namespace {

// The span only borrows the string's memory. A temporary string lasts until the end of the full
// expression, so it may be passed within one call but its span must not be kept.
std::span<const std::uint8_t> BytesOf(const std::string& AText) {
  return {reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size()};
}

std::string Hex(std::span<const std::uint8_t> ADigest) {
  static const char digits[] = "0123456789abcdef";
  std::string r;
  for (const std::uint8_t b : ADigest) {
    // High half first, in lower case like the expected texts.
    r += digits[b >> 4];
    r += digits[b & 15];
  }
  return r;
}

// RFC 1320, appendix A.5.
const std::pair<std::string, std::string> Rfc1320Suite[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"message digest", "d9130a8164549fe818874806e1c7014b"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
};

// Lengths around the padding boundaries (56 and 64 bytes), digests of 'a'
// repeated, made with another MD4 implementation.
const std::pair<int, std::string> BoundaryLengths[] = {
    {55, "c889c81dd86c4d2e025778944ea02881"},  {56, "d5f9a9e9257077a5f08b0b92f348b0ad"},
    {63, "7ea3da77432d44c323671097d1348fc8"},  {64, "52f5076fabd22680234a3fa9f9dc5732"},
    {65, "330e377bf231f3cacfecc2c182fe7e5b"},  {119, "e65dd227ccef97fa1d34d70189120f76"},
    {120, "b03ddbd470b47c013e0c7ab2ddd763db"}, {128, "cb4a20a561558e29460190c91dced59f"},
    {1000, "5f1bf26a8067c9159b91f1440f7c9e8a"},
};

}  // namespace

TEST(Md4, Rfc1320Suite) {
  // One object serves the whole suite, so state left over from one text would spoil the next
  // digest.
  TqvMd4 md4;
  for (const auto& [text, digest] : Rfc1320Suite) {
    md4.Update(BytesOf(text), 0, static_cast<int>(text.size()));
    TqvByteArray out;
    md4.Done(out);  // also starts the next digest
    EXPECT_EQ(Hex(out), digest) << '"' << text << '"';
    EXPECT_EQ(Hex(TqvMd4::Digest(BytesOf(text))), digest) << '"' << text << '"';
  }
}

// MD4 appends one marker byte and eight length bytes. With 55 bytes of text this fills one 64-byte
// block exactly; with 56 it needs a second, and 119 and 120 are the same step one block later.
TEST(Md4, PaddingBoundariesInAnyPieces) {
  for (const auto& [length, digest] : BoundaryLengths) {
    const std::string text(static_cast<std::size_t>(length), 'a');
    EXPECT_EQ(Hex(TqvMd4::Digest(BytesOf(text))), digest) << length;
    // Fed in pieces of every size from 1 to 70 bytes: the block buffer
    // carries across calls.
    for (std::size_t piece = 1; piece <= 70; ++piece) {
      TqvMd4 md4;
      for (std::size_t at = 0; at < text.size(); at += piece)
        md4.Add(BytesOf(text).subspan(at, std::min(piece, text.size() - at)));
      // Fatal, so a broken length reports its first failing piece size and not up to 70 of them.
      ASSERT_EQ(Hex(md4.Finish()), digest) << length << " in pieces of " << piece;
    }
  }
}

TEST(Md4, UpdateRangeOutsideTheBufferRaises) {
  const std::string text = "abcdef";
  // The same object is used after the three refused calls, so the digest at the end also shows
  // that they added nothing.
  TqvMd4 md4;
  EXPECT_THROW(md4.Update(BytesOf(text), 4, 3), EqvCryptError);
  EXPECT_THROW(md4.Update(BytesOf(text), -1, 1), EqvCryptError);
  EXPECT_THROW(md4.Update(BytesOf(text), 0, -1), EqvCryptError);
  // A part of the buffer hashes as that part alone.
  md4.Update(BytesOf("xxabcxx"), 2, 3);
  TqvByteArray out;
  md4.Done(out);
  EXPECT_EQ(Hex(out), "a448017aaf21d8525fc10ae87aa6729d");
}
