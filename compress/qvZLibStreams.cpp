#include "compress/qvZLibStreams.h"

#include <cstring>

namespace qv {

namespace {

constexpr int kWorkSize = 16384;
constexpr std::int64_t kMaxSlice = 1 << 30;  // the engine counts in 32 bits

enum : std::uint8_t { kFlagHcrc = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 16 };

// Header stages, in the order of RFC 1952 section 2.3.
enum { hsFixed, hsExtraLength, hsExtra, hsName, hsComment, hsHcrc, hsDone };

std::uint32_t LittleEndian32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

TqvGZipInflateStream::TqvGZipInflateStream(TqvStream* ADestination)
    : Engine(std::make_unique<TqvInflater>(true)),
      Destination(ADestination),
      Crc(std::make_unique<TqvCrc32>()),
      Work(std::make_unique<std::uint8_t[]>(kWorkSize)) {
  ResetMember();
}

TqvGZipInflateStream::~TqvGZipInflateStream() = default;

void TqvGZipInflateStream::ResetMember() {
  Crc->Reset();
  MemberSize = 0;
  HeaderDone = TrailerDue = false;
  HeaderStage = hsFixed;
  HeaderFlags = 0;
  HeaderSkip = 0;
  FixedCount = 0;
  TrailerCount = 0;
}

std::int64_t TqvGZipInflateStream::Read(void*, std::int64_t) { return 0; }

std::int64_t TqvGZipInflateStream::Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) {
  std::int64_t target = 0;
  if (AOrigin == soBeginning)
    target = AOffset;
  else if (AOrigin == soCurrent || AOrigin == soEnd)
    target = AOffset + BytesWritten;
  if (target != BytesWritten) RaiseZLibError(zeInvalidStreamOperation);
  return target;
}

std::int64_t TqvGZipInflateStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  BytesWritten += ACount;
  const auto* data = static_cast<const std::uint8_t*>(ABuffer);
  std::int64_t left = ACount;
  while (left > 0) {
    if (!HeaderDone) {
      if (!ParseHeader(data, left)) break;
      HeaderDone = true;
    }
    if (!TrailerDue) {
      TrailerDue = FeedCompressed(data, left);
      if (!TrailerDue) break;
    }
    if (!CheckTrailer(data, left)) break;
    // Concatenated members (RFC 1952 section 2.2): the next one starts here,
    // with an engine of its own.
    ResetMember();
    Engine = std::make_unique<TqvInflater>(true);
  }
  return ACount;
}

bool TqvGZipInflateStream::ParseHeader(const std::uint8_t*& AData, std::int64_t& ALeft) {
  auto skipToZero = [&]() {
    const void* zero = std::memchr(AData, 0, static_cast<std::size_t>(ALeft));
    if (!zero) {
      AData += ALeft;
      ALeft = 0;
      return false;
    }
    const std::int64_t n = static_cast<const std::uint8_t*>(zero) - AData + 1;
    AData += n;
    ALeft -= n;
    return true;
  };
  // Collects bytes into Fixed up to AWant; true when they are all there.
  auto collect = [&](int AWant) {
    while (FixedCount < AWant && ALeft > 0) {
      Fixed[FixedCount++] = *AData++;
      --ALeft;
    }
    return FixedCount == AWant;
  };
  for (;;) {
    switch (HeaderStage) {
      case hsFixed:
        // ID1, ID2, CM, MTIME, XFL and OS are not looked at; FLG is.
        if (!collect(10)) return false;
        HeaderFlags = Fixed[3];
        FixedCount = 0;
        HeaderStage = (HeaderFlags & kFlagExtra) ? hsExtraLength : hsName;
        break;
      case hsExtraLength:
        if (!collect(2)) return false;
        HeaderSkip = std::uint32_t(Fixed[0]) | std::uint32_t(Fixed[1]) << 8;
        FixedCount = 0;
        HeaderStage = hsExtra;
        break;
      case hsExtra: {
        const std::int64_t n = ALeft < HeaderSkip ? ALeft : HeaderSkip;
        AData += n;
        ALeft -= n;
        HeaderSkip -= static_cast<std::uint32_t>(n);
        if (HeaderSkip > 0) return false;
        HeaderStage = hsName;
        break;
      }
      case hsName:
        if ((HeaderFlags & kFlagName) && !skipToZero()) return false;
        HeaderStage = hsComment;
        break;
      case hsComment:
        if ((HeaderFlags & kFlagComment) && !skipToZero()) return false;
        HeaderStage = hsHcrc;
        break;
      case hsHcrc:
        if ((HeaderFlags & kFlagHcrc) && !collect(2)) return false;
        FixedCount = 0;
        HeaderStage = hsDone;
        break;
      default:
        return true;
    }
  }
}

// Inflates what the write brings; true once the engine has finished, with
// AData at the first byte the engine did not consume (the trailer).
bool TqvGZipInflateStream::FeedCompressed(const std::uint8_t*& AData, std::int64_t& ALeft) {
  while (ALeft > 0) {
    const int slice = static_cast<int>(ALeft < kMaxSlice ? ALeft : kMaxSlice);
    Engine->FeedInput(AData, 0, slice);
    bool finished = false;
    for (;;) {
      const int n = Engine->Decompress(Work.get(), 0, kWorkSize);
      if (n > 0) {
        Destination->WriteBuffer(Work.get(), n);
        Crc->UpdateBuffer(Work.get(), n);
        MemberSize += static_cast<std::uint32_t>(n);
      }
      if (Engine->DictionaryRequired()) RaiseZLibError(zeNeedDictionary);
      if (Engine->IsFinished()) {
        finished = true;
        break;
      }
      if (n == 0) break;  // needs more input
    }
    if (finished) {
      // Whole bytes the engine holds unread are the last ones of this
      // slice: bits held from an earlier slice are always used up first.
      int unread = Engine->UnreadInputBytes();
      if (unread > slice) unread = slice;
      AData += slice - unread;
      ALeft -= slice - unread;
      return true;
    }
    AData += slice;
    ALeft -= slice;
  }
  return false;
}

bool TqvGZipInflateStream::CheckTrailer(const std::uint8_t*& AData, std::int64_t& ALeft) {
  while (TrailerCount < 8 && ALeft > 0) {
    Trailer[TrailerCount++] = *AData++;
    --ALeft;
  }
  if (TrailerCount < 8) return false;
  if (LittleEndian32(Trailer) != Crc->Value) RaiseZLibError(zeInvalidCrc);
  if (LittleEndian32(Trailer + 4) != MemberSize) RaiseZLibError(zeInvalidDataSize);
  return true;
}

}  // namespace qv
