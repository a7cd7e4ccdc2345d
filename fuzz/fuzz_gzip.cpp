// Arbitrary bytes written into the gzip stream in pieces chosen by the first
// byte: an EqvZLibError or data, never out of bounds or a hang, and the
// destination does not depend on how the writes were cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/qvStreams.h"
#include "compress/qvZLibStreams.h"

namespace {

std::string Run(const std::uint8_t* AData, std::size_t ASize, std::size_t APiece, int& AError) {
  qv::TqvMemoryStream dest;
  AError = 0;
  try {
    qv::TqvGZipInflateStream gz(&dest);
    for (std::size_t pos = 0; pos < ASize;) {
      const std::size_t n = ASize - pos < APiece ? ASize - pos : APiece;
      gz.Write(AData + pos, static_cast<std::int64_t>(n));
      pos += n;
    }
  } catch (const qv::EqvZLibError& e) {
    AError = e.ErrorCode();
  }
  return dest.DataString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const std::size_t piece = 1 + data[0] % 13;
  int errorWhole = 0, errorSliced = 0;
  const std::string whole = Run(data + 1, size - 1, size, errorWhole);
  const std::string sliced = Run(data + 1, size - 1, piece, errorSliced);
  if (errorWhole != errorSliced) std::abort();
  // Output already written before an error may differ by how much was decoded.
  if (errorWhole == 0 && whole != sliced) std::abort();
  return 0;
}
