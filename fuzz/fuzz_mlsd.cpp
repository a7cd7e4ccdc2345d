// MLSD and MLST facts come straight from a server: whatever bytes arrive,
// parsing must stay inside the line and a record must come out whole or
// cleared.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp/qvFtpMlsd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  qv::TqvFtpMlsdFileInfo info;
  const qv::TqvMlsdLineKind kind = qv::ParseMlsdLine(line, info);
  if (kind != qv::mkEntry && (!info.FileName().empty() || info.Size() != 0)) std::abort();
  if (kind == qv::mkEntry && (info.FileName().empty() || info.Size() < 0)) std::abort();

  qv::TqvDateTime time = 0;
  if (qv::ParseFtpTimeVal(line, time)) {
    // A valid time written back reads again as a valid time.
    qv::TqvDateTime again = 0;
    if (!qv::ParseFtpTimeVal(qv::FormatFtpTimeVal(time), again)) std::abort();
  }
  return 0;
}
