// Bit reversal for the canonical Huffman codes of DEFLATE.
#pragma once

#include <cstdint>

namespace qv {

class TqvHuffman {
public:
  // The 16-bit value with its bits in reverse order.
  static std::uint16_t BitReverse(std::uint16_t AValue);
};

}  // namespace qv
