// A write-only stream that decodes gzip (RFC 1952) into a destination stream.
#pragma once

#include <cstdint>
#include <memory>

#include "../base/qvStreams.h"
#include "qvChecksum.h"
#include "qvInflate.h"

namespace qv {

class TqvGZipInflateStream : public TqvStream {
public:
  // ADestination is not owned and must outlive the stream.
  explicit TqvGZipInflateStream(TqvStream* ADestination);
  ~TqvGZipInflateStream() override;
  TqvGZipInflateStream(const TqvGZipInflateStream&) = delete;
  TqvGZipInflateStream& operator=(const TqvGZipInflateStream&) = delete;

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  // Takes every byte; raises EqvZLibError on corrupt data or a trailer mismatch.
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  // Only "seeks" to the current position (the bytes written so far).
  std::int64_t Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) override;

private:
  void ResetMember();
  bool ParseHeader(const std::uint8_t*& AData, std::int64_t& ALeft);
  bool FeedCompressed(const std::uint8_t*& AData, std::int64_t& ALeft);
  bool CheckTrailer(const std::uint8_t*& AData, std::int64_t& ALeft);

  std::unique_ptr<TqvInflater> Engine;
  TqvStream* Destination;
  std::unique_ptr<TqvCrc32> Crc;
  std::uint32_t MemberSize = 0;  // ISIZE counts modulo 2^32
  bool HeaderDone = false;
  bool TrailerDue = false;
  std::int64_t BytesWritten = 0;

  // Header parsing state: the header is skipped as it arrives, byte by byte
  // where needed, so a long name or extra field costs linear time.
  int HeaderStage = 0;
  std::uint8_t HeaderFlags = 0;
  std::uint32_t HeaderSkip = 0;
  std::uint8_t Fixed[10] = {};
  int FixedCount = 0;
  std::uint8_t Trailer[8] = {};
  int TrailerCount = 0;
  std::unique_ptr<std::uint8_t[]> Work;
};

}  // namespace qv
