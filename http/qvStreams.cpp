#include "http/qvStreams.h"

#include <algorithm>
#include <cstring>

#include "base/qvText.h"

namespace qv {

namespace {

const char* const SInvalidStreamOperation = "Invalid Stream operation";

}  // namespace

TqvChunkedStream::TqvChunkedStream(TqvStream* ATarget) : FTarget(ATarget) {}

void TqvChunkedStream::SetSize(std::int64_t) {}

std::int64_t TqvChunkedStream::Read(void*, std::int64_t) { return 0; }

std::int64_t TqvChunkedStream::Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) {
  std::int64_t target = 0;
  bool overflow = false;
  switch (AOrigin) {
    case soBeginning:
      target = AOffset;
      break;
    case soCurrent:
    case soEnd:
      overflow = __builtin_add_overflow(AOffset, FBytesWritten, &target);
      break;
    default:
      break;
  }
  if (overflow || target != FBytesWritten) throw EqvStreamError(SInvalidStreamOperation);
  return target;
}

std::int64_t TqvChunkedStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0 || !ABuffer) return 0;
  const auto* buffer = static_cast<const std::uint8_t*>(ABuffer);
  FBytesWritten += ACount;
  if (FCompleted) return ACount;  // the body is over: later bytes are dropped
  FPos = 0;
  do {
    if (FInTrailer) {
      FCompleted = ReadTrailer(buffer, ACount);
    } else {
      if (!FInChunkData) FInChunkData = ReadSizeLine(buffer, ACount);
      if (FInChunkData) FInChunkData = !CopyChunkData(buffer, ACount);
    }
  } while (FPos < ACount && !FCompleted);
  return ACount;
}

// True when a size line of a chunk with data has been read; the last chunk
// (size 0) switches to the trailer section instead.
bool TqvChunkedStream::ReadSizeLine(const std::uint8_t* ABuffer, std::int64_t ACount) {
  const std::uint8_t* first = ABuffer + FPos;
  const std::uint8_t* end = ABuffer + ACount;
  const auto* lf = static_cast<const std::uint8_t*>(std::memchr(first, '\n', static_cast<std::size_t>(end - first)));
  if (!lf) {
    AddSizeDigits(first, end);
    FPos = ACount;
    return false;
  }
  AddSizeDigits(first, lf);
  FPos = lf - ABuffer + 1;
  FChunkSize = TakeChunkSize();
  FChunkWritten = 0;
  if (FChunkSize == 0) {
    FInTrailer = true;
    FTrailerLineEmpty = true;
    return false;
  }
  return true;
}

// Only the leading digits of the line count, also when the line arrives in
// pieces: once anything else (CR, ";ext", junk) is seen the line's digits end.
void TqvChunkedStream::AddSizeDigits(const std::uint8_t* ABegin, const std::uint8_t* AEnd) {
  for (const std::uint8_t* p = ABegin; p != AEnd && !FSizeDigitsEnded; ++p) {
    const int digit = HexDigitValue(static_cast<char>(*p));
    if (digit < 0) {
      FSizeDigitsEnded = true;
    } else if (FSizeDigits == 0 && digit == 0) {
      // leading zeros are not significant
    } else if (FSizeDigits >= 8) {
      FSizeTooLong = true;
    } else {
      FSizeValue = FSizeValue << 4 | static_cast<std::uint32_t>(digit);
      ++FSizeDigits;
    }
  }
}

std::int64_t TqvChunkedStream::TakeChunkSize() {
  const std::int64_t size = FSizeTooLong ? 0 : static_cast<std::int64_t>(FSizeValue);
  FSizeValue = 0;
  FSizeDigits = 0;
  FSizeTooLong = false;
  FSizeDigitsEnded = false;
  return size;
}

// True when the chunk's data and the line break after it are done.
bool TqvChunkedStream::CopyChunkData(const std::uint8_t* ABuffer, std::int64_t ACount) {
  if (FChunkWritten < FChunkSize) {
    const std::int64_t n = std::min(FChunkSize - FChunkWritten, ACount - FPos);
    if (n > 0 && FTarget) FTarget->WriteBuffer(ABuffer + FPos, n);
    FPos += n;
    FChunkWritten += n;
  }
  if (FChunkWritten != FChunkSize) return false;
  return SkipToLineEnd(ABuffer, ACount);
}

bool TqvChunkedStream::SkipToLineEnd(const std::uint8_t* ABuffer, std::int64_t ACount) {
  const std::uint8_t* first = ABuffer + FPos;
  const auto* lf = static_cast<const std::uint8_t*>(std::memchr(first, '\n', static_cast<std::size_t>(ACount - FPos)));
  if (!lf) {
    FPos = ACount;
    return false;
  }
  FPos = lf - ABuffer + 1;
  return true;
}

// The trailer fields after the last chunk end at an empty line; all of it is
// consumed, so no trailer byte is left to be taken for the next reply.
bool TqvChunkedStream::ReadTrailer(const std::uint8_t* ABuffer, std::int64_t ACount) {
  while (FPos < ACount) {
    const std::uint8_t b = ABuffer[FPos++];
    if (b == '\n') {
      if (FTrailerLineEmpty) return true;
      FTrailerLineEmpty = true;
    } else if (b != '\r') {
      FTrailerLineEmpty = false;
    }
  }
  return false;
}

}  // namespace qv
