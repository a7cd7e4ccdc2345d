// Listing lines come straight from a server: whatever bytes arrive, parsing
// and writing a record back must stay inside the line and never trap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ftp/qvFtpFileInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  qv::TqvFtpFileInfo info;
  info.Parse(line);

  static const qv::TqvMsDosFileInfoParser msDos;
  static const qv::TqvUnixFileInfoParser unixStyle;
  static const qv::TqvAs400FileInfoParser as400;
  const qv::TqvFtpFileInfoParser* parsers[] = {&msDos, &unixStyle, &as400};
  for (const qv::TqvFtpFileInfoParser* parser : parsers) {
    qv::TqvFtpFileInfo record;
    if (parser->CanParse(line)) {
      parser->Parse(record, line);
      // A line written from a parsed record reads back without trouble too.
      qv::TqvFtpFileInfo again;
      again.Parse(parser->BuildLine(record));
    } else {
      parser->Parse(record, line);
    }
    parser->BuildLine(record);
  }
  return 0;
}
