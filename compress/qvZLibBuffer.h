// The input bit reader of the inflate engine: the caller's bytes, not copied.
#pragma once

#include <cstdint>

namespace qv {

class TqvInflateBuffer {
public:
  // Hands over the next slice; the previous one must be used up.
  void SetData(const std::uint8_t* ABuffer, int AOffset, int ACount);
  // The next N (<= 16) bits, or -1 when fewer can be had; consumes nothing.
  int PeekBits(int N);
  void DropBits(int N) {
    BitBuffer >>= N;
    BitCount -= N;
  }
  int AvailableBits() const { return BitCount; }
  int AvailableBytes() const { return End - Start + BitCount / 8; }
  void AlignToByte() { DropBits(BitCount & 7); }
  bool IsEmpty() const { return Start == End; }
  // Copies whole bytes (bit buffer first, then the slice); returns the count.
  int CopyBytes(std::uint8_t* AOutput, int AOffset, int ACount);
  void Reset();

  const std::uint8_t* Data = nullptr;
  int Start = 0;
  int End = 0;
  // 64 bits wide so that the fast decoder can hold a whole length/distance pair.
  std::uint64_t BitBuffer = 0;
  int BitCount = 0;
};

}  // namespace qv
