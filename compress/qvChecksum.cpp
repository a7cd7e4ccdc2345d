#include "compress/qvChecksum.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {

namespace {

// Slicing-by-8 tables; row 0 is the usual byte-wise table.
using TCrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

TCrcTables MakeCrcTables() {
  TCrcTables t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (std::uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < 8; ++k) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
  return t;
}

const TCrcTables& CrcTables() {
  static const TCrcTables tables = MakeCrcTables();
  return tables;
}

inline std::uint32_t Load32LE(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

constexpr std::uint32_t kAdlerBase = 65521;
// The most bytes after which the sums still fit 32 bits (RFC 1950's NMAX),
// a multiple of the 16-byte blocks.
constexpr std::int64_t kAdlerRun = 5552;

#if defined(__SSE2__)
// One run of whole 16-byte blocks: the sum of the bytes, and the sum that
// each byte adds to B (its weight is the count of bytes from it to the end).
void AdlerBlocks(const std::uint8_t* p, std::int64_t ABlocks, std::uint32_t& a, std::uint32_t& b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weightsHigh = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weightsLow = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  __m128i sumA = zero;       // byte sums (two 64-bit lanes)
  __m128i sumAPrev = zero;   // sumA before each block, summed (times 16 later)
  __m128i sumB = zero;       // weighted sums (four 32-bit lanes)
  b += a * static_cast<std::uint32_t>(ABlocks * 16);
  for (std::int64_t i = 0; i < ABlocks; ++i, p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    sumAPrev = _mm_add_epi32(sumAPrev, sumA);
    sumA = _mm_add_epi64(sumA, _mm_sad_epu8(v, zero));
    sumB = _mm_add_epi32(sumB, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsHigh));
    sumB = _mm_add_epi32(sumB, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsLow));
  }
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sumA);
  const std::uint32_t bytes = lanes[0] + lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sumAPrev);
  const std::uint32_t prev = lanes[0] + lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sumB);
  b += 16 * prev + lanes[0] + lanes[1] + lanes[2] + lanes[3];
  a += bytes;
}
#else
void AdlerBlocks(const std::uint8_t* p, std::int64_t ABlocks, std::uint32_t& a, std::uint32_t& b) {
  for (std::int64_t n = ABlocks * 16; n > 0; --n) {
    a += *p++;
    b += a;
  }
}
#endif

}  // namespace

void TqvCrc32::UpdateByte(std::uint8_t B) {
  const auto& t = CrcTables()[0];
  std::uint32_t c = ~Value;
  c = t[(c ^ B) & 0xFF] ^ (c >> 8);
  Value = ~c;
}

void TqvCrc32::UpdateBuffer(const void* ABuffer, std::int64_t ACount) {
  const auto& t = CrcTables();
  const auto* p = static_cast<const std::uint8_t*>(ABuffer);
  std::uint32_t c = ~Value;
  for (; ACount >= 8; ACount -= 8, p += 8) {
    c ^= Load32LE(p);
    const std::uint32_t high = Load32LE(p + 4);
    c = t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^ t[3][high & 0xFF] ^
        t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
  }
  for (; ACount > 0; --ACount) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  Value = ~c;
}

void TqvAdler32::UpdateByte(std::uint8_t B) {
  std::uint32_t a = Value & 0xFFFF, b = Value >> 16;
  a = (a + B) % kAdlerBase;
  b = (b + a) % kAdlerBase;
  Value = b << 16 | a;
}

void TqvAdler32::UpdateBuffer(const void* ABuffer, std::int64_t ACount) {
  const auto* p = static_cast<const std::uint8_t*>(ABuffer);
  std::uint32_t a = Value & 0xFFFF, b = Value >> 16;
  while (ACount > 0) {
    const std::int64_t run = ACount < kAdlerRun ? ACount : kAdlerRun;
    ACount -= run;
    const std::int64_t blocks = run / 16;
    AdlerBlocks(p, blocks, a, b);
    p += blocks * 16;
    for (std::int64_t n = run - blocks * 16; n > 0; --n) {
      a += *p++;
      b += a;
    }
    a %= kAdlerBase;
    b %= kAdlerBase;
  }
  Value = b << 16 | a;
}

}  // namespace qv
