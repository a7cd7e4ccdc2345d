#include "compress/qvZLibBuffer.h"

#include <cstdint>
#include <cstring>

#include "compress/qvZLibBase.h"

namespace qv {

void TqvInflateBuffer::SetData(const std::uint8_t* ABuffer, int AOffset, int ACount) {
  if (Start < End) RaiseZLibError(zeOldInput);
  if (AOffset < 0 || ACount < 0 || AOffset > INT32_MAX - ACount) RaiseZLibError(zeArgumentOutOfRange);
  Data = ABuffer;
  Start = AOffset;
  End = AOffset + ACount;
}

int TqvInflateBuffer::PeekBits(int N) {
  // Bits are taken only on demand (a word, or the last odd byte), so the bit
  // buffer never holds more than it can: a caller may feed a new slice each
  // time the old one is used up, however little was decoded meanwhile.
  while (BitCount < N) {
    if (Start == End) return -1;
    if (End - Start >= 2) {
      BitBuffer |= (std::uint64_t(Data[Start]) | std::uint64_t(Data[Start + 1]) << 8) << BitCount;
      Start += 2;
      BitCount += 16;
    } else {
      BitBuffer |= std::uint64_t(Data[Start++]) << BitCount;
      BitCount += 8;
    }
  }
  return static_cast<int>(BitBuffer & ((1u << N) - 1));
}

int TqvInflateBuffer::CopyBytes(std::uint8_t* AOutput, int AOffset, int ACount) {
  if (ACount < 0) RaiseZLibError(zeArgumentOutOfRange);
  if (BitCount & 7) RaiseZLibError(zeNotByteAligned);
  int copied = 0;
  while (BitCount > 0 && copied < ACount) {
    AOutput[AOffset + copied++] = static_cast<std::uint8_t>(BitBuffer);
    DropBits(8);
  }
  int fromData = ACount - copied;
  if (fromData > End - Start) fromData = End - Start;
  if (fromData > 0) {
    std::memcpy(AOutput + AOffset + copied, Data + Start, static_cast<std::size_t>(fromData));
    Start += fromData;
    copied += fromData;
  }
  return copied;
}

void TqvInflateBuffer::Reset() {
  Start = End = 0;
  BitBuffer = 0;
  BitCount = 0;
}

}  // namespace qv
