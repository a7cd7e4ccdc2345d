/*
 * Reverses 16-bit values by table lookup, one nibble at a time.
 */
#include "compress/qvHuffman.h"

namespace qv {

namespace {
constexpr std::uint8_t kReversedNibble[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
}

std::uint16_t TqvHuffman::BitReverse(std::uint16_t AValue) {
  // The lowest nibble lands highest: 0x0001 looks up 8 and becomes 0x8000.
  return static_cast<std::uint16_t>(kReversedNibble[AValue & 15] << 12 | kReversedNibble[(AValue >> 4) & 15] << 8 |
                                    kReversedNibble[(AValue >> 8) & 15] << 4 | kReversedNibble[AValue >> 12]);
}

}  // namespace qv
