/*
 * Hashes a message that may arrive in pieces. Add collects bytes in FBuffer and runs Transform on
 * full 64-byte blocks; Finish sends the padding through Add too, reads the digest from FState and
 * calls Init, which leaves the object ready for a new message. Update and Done wrap these two for
 * the TqvHash interface. FLength counts the message and, modulo 64, tells how full FBuffer is.
 */
#include "util/qvMd4.h"

#include <openssl/crypto.h>

#include <cstring>

#include "util/qvCryptUtils.h"

namespace qv {

namespace {

constexpr std::uint32_t Rotl(std::uint32_t AValue, int AShift) {
  return (AValue << AShift) | (AValue >> (32 - AShift));
}

constexpr std::uint32_t F(std::uint32_t X, std::uint32_t Y, std::uint32_t Z) { return (X & Y) | (~X & Z); }
constexpr std::uint32_t G(std::uint32_t X, std::uint32_t Y, std::uint32_t Z) { return (X & Y) | (X & Z) | (Y & Z); }
constexpr std::uint32_t H(std::uint32_t X, std::uint32_t Y, std::uint32_t Z) { return X ^ Y ^ Z; }

}  // namespace

TqvMd4::~TqvMd4() {
  // The input is often a password.
  OPENSSL_cleanse(FBuffer, sizeof FBuffer);
}

void TqvMd4::Init() {
  FState[0] = 0x67452301;
  FState[1] = 0xefcdab89;
  FState[2] = 0x98badcfe;
  FState[3] = 0x10325476;
  FLength = 0;
  OPENSSL_cleanse(FBuffer, sizeof FBuffer);
}

void TqvMd4::Transform(const std::uint8_t* ABlock) {
  std::uint32_t x[16];
  // Words are put together low byte first, whatever the byte order of the host: bytes 01 02 03 04
  // give 0x04030201.
  for (int i = 0; i < 16; ++i)
    x[i] = std::uint32_t(ABlock[4 * i]) | std::uint32_t(ABlock[4 * i + 1]) << 8 |
           std::uint32_t(ABlock[4 * i + 2]) << 16 | std::uint32_t(ABlock[4 * i + 3]) << 24;
  std::uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];

  // Round 1: words in order, shifts 3 7 11 19.
  for (int i = 0; i < 16; i += 4) {
    a = Rotl(a + F(b, c, d) + x[i], 3);
    d = Rotl(d + F(a, b, c) + x[i + 1], 7);
    c = Rotl(c + F(d, a, b) + x[i + 2], 11);
    b = Rotl(b + F(c, d, a) + x[i + 3], 19);
  }
  // Round 2: words by columns, shifts 3 5 9 13.
  for (int i = 0; i < 4; ++i) {
    a = Rotl(a + G(b, c, d) + x[i] + 0x5a827999, 3);
    d = Rotl(d + G(a, b, c) + x[i + 4] + 0x5a827999, 5);
    c = Rotl(c + G(d, a, b) + x[i + 8] + 0x5a827999, 9);
    b = Rotl(b + G(c, d, a) + x[i + 12] + 0x5a827999, 13);
  }
  // Round 3: words in bit-reversed order, shifts 3 9 11 15.
  static constexpr int order[4] = {0, 2, 1, 3};
  // With the offsets 0, 8, 4, 12 below, the words are taken as 0 8 4 12, 2 10 6 14, 1 9 5 13, 3 11
  // 7 15.
  for (const int i : order) {
    a = Rotl(a + H(b, c, d) + x[i] + 0x6ed9eba1, 3);
    d = Rotl(d + H(a, b, c) + x[i + 8] + 0x6ed9eba1, 9);
    c = Rotl(c + H(d, a, b) + x[i + 4] + 0x6ed9eba1, 11);
    b = Rotl(b + H(c, d, a) + x[i + 12] + 0x6ed9eba1, 15);
  }
  FState[0] += a;
  FState[1] += b;
  FState[2] += c;
  FState[3] += d;
  OPENSSL_cleanse(x, sizeof x);
}

void TqvMd4::Add(std::span<const std::uint8_t> ABytes) {
  std::size_t used = static_cast<std::size_t>(FLength % 64);
  FLength += ABytes.size();
  std::size_t at = 0;
  // A partly filled buffer must be completed first. With 60 bytes held and 10 added, 4 complete
  // the block and the other 6 start the next one.
  if (used > 0) {
    const std::size_t n = std::min(ABytes.size(), 64 - used);
    std::memcpy(FBuffer + used, ABytes.data(), n);
    at = n;
    used += n;
    if (used < 64) return;
    Transform(FBuffer);
  }
  for (; ABytes.size() - at >= 64; at += 64) Transform(ABytes.data() + at);
  if (at < ABytes.size()) std::memcpy(FBuffer, ABytes.data() + at, ABytes.size() - at);
}

TqvMd4Digest TqvMd4::Finish() {
  // Taken before the padding goes in, because Add raises FLength.
  const std::uint64_t bits = FLength * 8;
  std::uint8_t pad[72] = {0x80};
  const std::size_t used = static_cast<std::size_t>(FLength % 64);
  // Pads by 1 to 64 bytes up to 56 modulo 64, so that the 8 length bytes end a block exactly: 55
  // bytes held need 1, 56 need 64. Nothing is then left in the buffer, and FState is final.
  const std::size_t padLength = used < 56 ? 56 - used : 120 - used;
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  Add(std::span(pad, padLength));
  Add(std::span(length, 8));
  TqvMd4Digest digest;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(FState[i] >> (8 * j));
  Init();
  return digest;
}

void TqvMd4::Update(std::span<const std::uint8_t> ABuffer, int AIndex, int ACount) {
  Add(CheckedRange(ABuffer, AIndex, ACount, "MD4"));
}

void TqvMd4::Done(TqvByteArray& ADigest) {
  const TqvMd4Digest digest = Finish();
  ADigest.assign(digest.begin(), digest.end());
}

TqvMd4Digest TqvMd4::Digest(std::span<const std::uint8_t> ABytes) {
  TqvMd4 md4;
  md4.Add(ABytes);
  return md4.Finish();
}

}  // namespace qv
