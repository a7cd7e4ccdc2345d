#include "base/qvStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <typeinfo>
#include <vector>

namespace qv {

namespace {

// Large enough to keep per-call overhead low on gigabyte copies, small enough
// not to matter next to the streams themselves.
constexpr std::int64_t kCopyBufferSize = 1 << 20;

// A single read()/write() moves at most this much on Linux anyway.
constexpr std::int64_t kMaxIoChunk = 0x7ffff000;

// strerror_r comes in a GNU (char*) and an XSI (int) flavour depending on
// feature macros; accept both.
[[maybe_unused]] const char* StrErrorResult(const char* AResult, const char*) { return AResult; }
[[maybe_unused]] const char* StrErrorResult(int AResult, const char* ABuffer) {
  return AResult == 0 ? ABuffer : "Unknown error";
}

std::string ErrnoText(int AErrno) {
  char buf[256] = {};
  return StrErrorResult(strerror_r(AErrno, buf, sizeof(buf)), buf);
}

}  // namespace

// ---------------------------------------------------------------- TqvStream

std::int64_t TqvStream::Size() {
  const std::int64_t pos = Seek(0, soCurrent);
  const std::int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

// Streams that cannot change their size (network, read-only) ignore the
// request, as the run time's base stream does.
void TqvStream::SetSize(std::int64_t) {}

void TqvStream::ReadBuffer(void* ABuffer, std::int64_t ACount) {
  if (ACount < 0) throw Exception("Stream read error (negative count)");
  auto* dest = static_cast<std::uint8_t*>(ABuffer);
  std::int64_t done = 0;
  // Streams over sockets or pipes may hand out less than asked; only an end
  // of data is an error.
  while (done < ACount) {
    const std::int64_t n = Read(dest + done, ACount - done);
    if (n <= 0) break;
    done += n;
  }
  if (done != ACount) throw Exception("Stream read error");
}

void TqvStream::WriteBuffer(const void* ABuffer, std::int64_t ACount) {
  if (ACount < 0) throw Exception("Stream write error (negative count)");
  const auto* src = static_cast<const std::uint8_t*>(ABuffer);
  std::int64_t done = 0;
  while (done < ACount) {
    const std::int64_t n = Write(src + done, ACount - done);
    if (n <= 0) break;
    done += n;
  }
  if (done != ACount) throw Exception("Stream write error");
}

std::int64_t TqvStream::CopyFrom(TqvStream& ASource, std::int64_t ACount) {
  // A negative count is read like 0, as newer run times do.
  if (ACount <= 0) {
    ASource.SetPosition(0);
    ACount = ASource.Size();
  }
  if (ACount == 0) return 0;

  // A memory source is written straight from its block: no bounce buffer on
  // the large in-memory transfers. Not onto itself: the write may move the block.
  if (typeid(ASource) == typeid(TqvMemoryStream) && &ASource != this) {
    auto* mem = static_cast<TqvMemoryStream*>(&ASource);
    const std::int64_t pos = mem->Position();
    if (pos < 0 || mem->Size() - pos < ACount) throw Exception("Stream read error");
    WriteBuffer(mem->Memory() + pos, ACount);
    mem->Seek(ACount, soCurrent);
    return ACount;
  }

  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(ACount, kCopyBufferSize)));
  std::int64_t left = ACount;
  while (left > 0) {
    const std::int64_t n = std::min(left, static_cast<std::int64_t>(buffer.size()));
    ASource.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return ACount;
}

// ---------------------------------------------------------- TqvMemoryStream

TqvMemoryStream::~TqvMemoryStream() { std::free(FMemory); }

std::int64_t TqvMemoryStream::Read(void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const std::int64_t n = std::min(ACount, FSize - FPosition);
  std::memcpy(ABuffer, FMemory + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

std::int64_t TqvMemoryStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0 || FPosition < 0) return 0;
  if (ACount > std::numeric_limits<std::int64_t>::max() - FPosition)
    throw Exception("Memory stream write beyond the addressable size");
  const std::int64_t end = FPosition + ACount;
  if (end > FSize) {
    if (end > FCapacity) {
      // Geometric growth keeps a long series of small writes linear overall.
      Reserve(std::max(end, FCapacity + FCapacity / 2));
    }
    // A write after a seek beyond the end leaves a gap; it reads as zeros.
    if (FPosition > FSize) std::memset(FMemory + FSize, 0, static_cast<std::size_t>(FPosition - FSize));
    FSize = end;
  }
  std::memcpy(FMemory + FPosition, ABuffer, static_cast<std::size_t>(ACount));
  FPosition = end;
  return ACount;
}

// As in the run time, any position may be set; reads and writes at a negative
// one move nothing, and a write beyond the end extends the stream.
std::int64_t TqvMemoryStream::Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) {
  switch (AOrigin) {
    case soBeginning: FPosition = AOffset; break;
    case soCurrent: FPosition += AOffset; break;
    case soEnd: FPosition = FSize + AOffset; break;
  }
  return FPosition;
}

void TqvMemoryStream::SetSize(std::int64_t ANewSize) {
  if (ANewSize < 0) throw Exception("Invalid memory stream size (" + std::to_string(ANewSize) + ")");
  // An explicit size is taken as the final one: reserve exactly, so a caller
  // that knows the transfer size pays for one allocation.
  if (ANewSize > FCapacity) Reserve(ANewSize);
  if (ANewSize > FSize) std::memset(FMemory + FSize, 0, static_cast<std::size_t>(ANewSize - FSize));
  FSize = ANewSize;
  if (FPosition > FSize) FPosition = FSize;
}

void TqvMemoryStream::Clear() {
  std::free(FMemory);
  FMemory = nullptr;
  FSize = 0;
  FCapacity = 0;
  FPosition = 0;
}

void TqvMemoryStream::LoadFromStream(TqvStream& AStream) {
  AStream.SetPosition(0);
  const std::int64_t count = AStream.Size();
  SetSize(count);
  if (count != 0) AStream.ReadBuffer(FMemory, count);
}

void TqvMemoryStream::SaveToStream(TqvStream& AStream) {
  if (FSize != 0) AStream.WriteBuffer(FMemory, FSize);
}

void TqvMemoryStream::Reserve(std::int64_t ACapacity) {
  if (ACapacity <= FCapacity) return;
  // Small blocks are rounded up so the first few writes do not each realloc.
  const std::int64_t capacity = std::max<std::int64_t>(ACapacity, 256);
  if (static_cast<std::uint64_t>(capacity) > std::numeric_limits<std::size_t>::max())
    throw Exception("Out of memory while expanding memory stream");
  void* block = std::realloc(FMemory, static_cast<std::size_t>(capacity));
  if (!block) throw Exception("Out of memory while expanding memory stream to " + std::to_string(capacity) + " bytes");
  FMemory = static_cast<std::uint8_t*>(block);
  FCapacity = capacity;
}

// ------------------------------------------------------------ TqvFileStream

TqvFileStream::TqvFileStream(const std::string& AFileName, TqvFileMode AMode) : FFileName(AFileName) {
  int flags = O_CLOEXEC;
  switch (AMode) {
    case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case fmOpenRead: flags |= O_RDONLY; break;
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
  }
  do {
    FHandle = ::open(FFileName.c_str(), flags, 0666);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) RaiseError(AMode == fmCreate ? "Cannot create file" : "Cannot open file");
}

TqvFileStream::~TqvFileStream() {
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (FHandle >= 0) ::close(FHandle);
}

std::int64_t TqvFileStream::Read(void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  const auto count = static_cast<std::size_t>(std::min(ACount, kMaxIoChunk));
  ssize_t n;
  do {
    n = ::read(FHandle, ABuffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) RaiseError("Cannot read from file");
  return n;
}

std::int64_t TqvFileStream::Write(const void* ABuffer, std::int64_t ACount) {
  const auto* src = static_cast<const std::uint8_t*>(ABuffer);
  std::int64_t done = 0;
  // A short write is followed by another, which reports the reason (ENOSPC)
  // instead of leaving the caller with a bare "write error".
  while (done < ACount) {
    const auto count = static_cast<std::size_t>(std::min(ACount - done, kMaxIoChunk));
    const ssize_t n = ::write(FHandle, src + done, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseError("Cannot write to file");
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::int64_t TqvFileStream::Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) {
  int whence = SEEK_SET;
  switch (AOrigin) {
    case soBeginning: whence = SEEK_SET; break;
    case soCurrent: whence = SEEK_CUR; break;
    case soEnd: whence = SEEK_END; break;
  }
  const off_t pos = ::lseek(FHandle, static_cast<off_t>(AOffset), whence);
  if (pos < 0) RaiseError("Cannot seek in file");
  return pos;
}

std::int64_t TqvFileStream::Size() {
  struct stat st {};
  if (::fstat(FHandle, &st) != 0) RaiseError("Cannot get the size of file");
  return st.st_size;
}

void TqvFileStream::SetSize(std::int64_t ANewSize) {
  int rc;
  do {
    rc = ::ftruncate(FHandle, static_cast<off_t>(ANewSize));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) RaiseError("Cannot set the size of file");
  // Like the memory stream: a position past the new end moves to the end.
  if (Position() > ANewSize) SetPosition(ANewSize);
}

void TqvFileStream::RaiseError(const char* AWhat) {
  const int code = errno;
  throw EqvFileStreamError(std::string(AWhat) + " \"" + FFileName + "\": " + ErrnoText(code), code);
}

TqvFileStream* TqvFileStream::DirectFile() { return typeid(*this) == typeid(TqvFileStream) ? this : nullptr; }

}  // namespace qv
