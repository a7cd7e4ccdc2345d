#include "compress/qvChecksum.h"

#include <array>

namespace qv {

namespace {

// Slicing-by-4 tables; row 0 is the usual byte-wise table.
using TCrcTables = std::array<std::array<std::uint32_t, 256>, 4>;

TCrcTables MakeCrcTables() {
  TCrcTables t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (std::uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < 4; ++k) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
  return t;
}

const TCrcTables& CrcTables() {
  static const TCrcTables tables = MakeCrcTables();
  return tables;
}

constexpr std::uint32_t kAdlerBase = 65521;
constexpr std::int64_t kAdlerRun = 3800;  // sums stay below 2^32 over such a run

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
  for (; ACount >= 4; ACount -= 4, p += 4) {
    c ^= std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    c = t[3][c & 0xFF] ^ t[2][(c >> 8) & 0xFF] ^ t[1][(c >> 16) & 0xFF] ^ t[0][c >> 24];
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
    std::int64_t run = ACount < kAdlerRun ? ACount : kAdlerRun;
    ACount -= run;
    for (; run > 0; --run) {
      a += *p++;
      b += a;
    }
    a %= kAdlerBase;
    b %= kAdlerBase;
  }
  Value = b << 16 | a;
}

}  // namespace qv
