/*
 * Passes a download on as an in-order stream of bytes, to a descriptor or to another stream. Write
 * counts the bytes it keeps, and the start offset plus that count is the one position Seek
 * accepts, so both depend on the same counter.
 */
#include "cli/qvCliOutput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::cli {

SinkStream::SinkStream(int AFd, TqvStream* AInner, std::int64_t AStart, std::int64_t ALimit,
                       std::function<void()> AOnLimit)
    : FFd(AFd), FInner(AInner), FStart(AStart), FLimit(ALimit), FOnLimit(std::move(AOnLimit)) {}

std::int64_t SinkStream::Read(void*, std::int64_t) { return 0; }

std::int64_t SinkStream::Write(const void* ABuffer, std::int64_t ACount) {
  std::int64_t keep = ACount;
  // With a limit of 100 and 90 bytes counted, a 32-byte write keeps 10; later writes keep 0.
  if (FLimit >= 0) keep = std::clamp<std::int64_t>(FLimit - FCount, 0, ACount);
  const char* data = static_cast<const char*>(ABuffer);
  if (FInner) {
    FInner->WriteBuffer(data, keep);
  } else {
    // write() may take fewer bytes than asked, so the loop resumes at done; EINTR repeats the same
    // piece.
    for (std::int64_t done = 0; done < keep;) {
      const ssize_t n = ::write(FFd, data + done, static_cast<std::size_t>(keep - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        throw EqvFileStreamError(std::string("Cannot write the download: ") + std::strerror(error), error);
      }
      done += n;
    }
  }
  // Read before the count moves, so the callback runs only in the write that crosses the limit.
  const bool below = !LimitReached();
  FCount += keep;
  if (below && LimitReached() && FOnLimit) FOnLimit();
  // Bytes past the limit count as taken: the transfer ends with the abort.
  return ACount;
}

std::int64_t SinkStream::Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) {
  const std::int64_t here = FStart + FCount;
  const std::int64_t target = AOrigin == soCurrent ? here + AOffset : AOrigin == soEnd ? here + AOffset : AOffset;
  if (target != here) throw EqvFileStreamError("Cannot seek in the output: it is a stream", ESPIPE);
  // The first real seek makes a file that waits for the transfer to start.
  if (FInner && !FTouched && !(AOrigin == soCurrent && AOffset == 0)) {
    FTouched = true;
    FInner->Seek(0, soBeginning);
  }
  return here;
}

bool IsStreamTarget(const std::string& APath) {
  if (APath == "-") return true;
  struct stat st {};
  // stat() follows links, so a link is judged by its target; a path that does not exist gives
  // false.
  return stat(APath.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace qv::cli
