// Streams of the HTTP proxy: the decoder of "chunked" bodies.
#pragma once

#include <cstdint>

#include "../base/qvException.h"
#include "../base/qvStreams.h"

namespace qv {

// Raised for a stream operation the stream cannot carry out.
class EqvStreamError : public Exception {
public:
  using Exception::Exception;
};

// A write-only stream: the bytes of a chunked body go in, split anywhere,
// and only the chunk data reaches Target (not owned). Completed is set once
// the last chunk and the trailer section after it have been read.
class TqvChunkedStream : public TqvStream {
public:
  explicit TqvChunkedStream(TqvStream* ATarget);
  TqvChunkedStream(const TqvChunkedStream&) = delete;
  TqvChunkedStream& operator=(const TqvChunkedStream&) = delete;

  void SetSize(std::int64_t ANewSize) override;
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  // Always takes every byte; bytes after the end of the body are dropped.
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  // Only the current end (BytesWritten) is a valid position.
  std::int64_t Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) override;

  bool Completed() const { return FCompleted; }
  std::int64_t BytesWritten() const { return FBytesWritten; }
  std::int64_t ChunkSize() const { return FChunkSize; }

private:
  bool ReadSizeLine(const std::uint8_t* ABuffer, std::int64_t ACount);
  void AddSizeDigits(const std::uint8_t* ABegin, const std::uint8_t* AEnd);
  std::int64_t TakeChunkSize();
  bool CopyChunkData(const std::uint8_t* ABuffer, std::int64_t ACount);
  bool SkipToLineEnd(const std::uint8_t* ABuffer, std::int64_t ACount);
  bool ReadTrailer(const std::uint8_t* ABuffer, std::int64_t ACount);

  TqvStream* FTarget;
  // The size is accumulated as it arrives, so a size line of any length
  // costs no memory; more than 8 significant digits read as 0.
  std::uint32_t FSizeValue = 0;
  int FSizeDigits = 0;
  bool FSizeTooLong = false;
  bool FSizeDigitsEnded = false;  // a non-digit was met: the rest of the line is ignored
  bool FInChunkData = false;
  bool FInTrailer = false;
  bool FTrailerLineEmpty = true;
  std::int64_t FChunkSize = 0;  // up to 0xFFFFFFFF
  std::int64_t FChunkWritten = 0;
  bool FCompleted = false;
  std::int64_t FBytesWritten = 0;
  std::int64_t FPos = 0;  // next unprocessed byte of the buffer being written
};

}  // namespace qv
