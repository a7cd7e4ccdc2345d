// Arbitrary bytes as raw and zlib-wrapped DEFLATE, fed in slices chosen by
// the first byte: the engine ends in data or an EqvZLibError, never out of
// bounds, and valid streams decode as a whole-buffer decode does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compress/qvInflate.h"

namespace {

bool Run(const std::uint8_t* AData, int ASize, bool ARaw, int ASlice, int AChunk, std::vector<std::uint8_t>& AOut) {
  AOut.clear();
  qv::TqvInflater engine(ARaw);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(AChunk));
  int pos = 0;
  try {
    for (int calls = 0; calls < 1000000; ++calls) {
      if (engine.InputExhausted() && pos < ASize) {
        const int n = ASize - pos < ASlice ? ASize - pos : ASlice;
        engine.FeedInput(AData, pos, n);
        pos += n;
      }
      const int got = engine.Decompress(buf.data(), 0, AChunk);
      AOut.insert(AOut.end(), buf.begin(), buf.begin() + got);
      if (engine.IsFinished()) return true;
      // The engine cannot go on without a dictionary; callers stop here.
      if (engine.DictionaryRequired()) return false;
      if (got == 0 && pos == ASize) return false;
      if (got == 0 && !engine.InputExhausted()) std::abort();  // stuck with input: a hang
      if (AOut.size() > (64u << 20)) return false;
    }
    std::abort();  // no progress: a hang
  } catch (const qv::EqvZLibError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const int slice = 1 + data[0] % 17;
  const int chunk = 1 + (data[0] >> 4) * 97;
  const int n = static_cast<int>(size - 1);
  for (bool raw : {true, false}) {
    std::vector<std::uint8_t> whole, sliced;
    const bool okWhole = Run(data + 1, n, raw, n > 0 ? n : 1, 65536, whole);
    const bool okSliced = Run(data + 1, n, raw, slice, chunk, sliced);
    if (okWhole != okSliced || (okWhole && whole != sliced)) std::abort();
  }
  return 0;
}
