// Where a download goes when it is no seekable file of its own: stdout, a
// pipe, a device, or the bytes of a --range. The transfer sees positions
// from the first byte it asked for; what arrives is written in order and
// counted, and the count is what tells whether the data is complete.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/qvStreams.h"

namespace qv::cli {

class SinkStream : public TqvStream {
public:
  // Writes go to AFd (kept open), or to AInner from its start when AFd is
  // -1. AStart is the position the transfer restarts at (REST); ALimit the
  // bytes wanted (-1: all), AOnLimit called once when they are in (the
  // transfer is aborted there); bytes past the limit are dropped.
  SinkStream(int AFd, TqvStream* AInner, std::int64_t AStart, std::int64_t ALimit = -1,
             std::function<void()> AOnLimit = nullptr);

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  // Only the position reached can be asked for or set; any other seek
  // raises EqvFileStreamError (ESPIPE).
  std::int64_t Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) override;
  std::int64_t Size() override { return FStart + FCount; }

  std::int64_t Count() const { return FCount; }
  bool LimitReached() const { return FLimit >= 0 && FCount >= FLimit; }

private:
  int FFd;
  TqvStream* FInner;
  std::int64_t FStart;
  std::int64_t FLimit;
  std::function<void()> FOnLimit;
  std::int64_t FCount = 0;
  bool FTouched = false;
};

// True for a local path that takes a download only as a stream: "-", or
// an existing path that is no regular file and no folder (a pipe, a
// device, /dev/stdout when it is one of those).
bool IsStreamTarget(const std::string& APath);

}  // namespace qv::cli
