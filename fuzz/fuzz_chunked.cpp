// A chunked body comes straight from a proxy, in reads of any size: whatever
// the bytes and however they are sliced, the decoder stays inside them and
// produces the same data and the same end as for one whole write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/qvStreams.h"

namespace {

struct Decoded {
  std::string data;
  bool completed;
  std::int64_t chunkSize;
};

Decoded DecodeWhole(const uint8_t* data, size_t size) {
  qv::TqvMemoryStream target;
  qv::TqvChunkedStream stream(&target);
  if (stream.Write(data, static_cast<std::int64_t>(size)) != static_cast<std::int64_t>(size) && size > 0)
    std::abort();
  return {target.DataString(), stream.Completed(), stream.ChunkSize()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the slicing, the rest is the body.
  uint32_t seed = data[0] * 2654435761u + 1;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;

  const Decoded whole = DecodeWhole(body, length);
  if (whole.chunkSize < 0 || whole.chunkSize > 0xffffffffLL) std::abort();

  qv::TqvMemoryStream target;
  qv::TqvChunkedStream stream(&target);
  size_t pos = 0;
  while (pos < length) {
    seed = seed * 1103515245u + 12345u;
    size_t slice = 1 + (seed >> 16) % 7;
    if ((seed & 0x300) == 0) slice = 0;  // empty writes too
    if (slice > length - pos) slice = length - pos;
    // Each slice in its own allocation, so ASan sees a read past it.
    const std::string piece(reinterpret_cast<const char*>(body + pos), slice);
    stream.Write(piece.empty() ? nullptr : piece.data(), static_cast<std::int64_t>(slice));
    pos += slice;
  }
  if (target.DataString() != whole.data || stream.Completed() != whole.completed) std::abort();
  if (stream.BytesWritten() != static_cast<std::int64_t>(length) || stream.Position() != stream.BytesWritten())
    std::abort();
  if (whole.data.size() > length) std::abort();
  return 0;
}
