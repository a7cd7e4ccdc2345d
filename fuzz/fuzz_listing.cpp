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
  static const qv::TqvEplfFileInfoParser eplf;
  static const qv::TqvVmsFileInfoParser vms;
  static const qv::TqvNetWareFileInfoParser netWare;
  static const qv::TqvOs2FileInfoParser os2;
  static const qv::TqvMvsFileInfoParser mvs;
  static const qv::TqvMvsMemberFileInfoParser member;
  const qv::TqvFtpFileInfoParser* parsers[] = {&msDos, &unixStyle, &as400, &eplf, &vms, &netWare, &os2, &mvs, &member};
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

  // The line split at its line ends, as a listing whose VMS entries may be
  // joined across lines.
  qv::TqvStringList list;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i)
    if (i == line.size() || line[i] == '\n') {
      list.Add(std::string(line.substr(start, i - start)));
      start = i + 1;
    }
  qv::JoinFtpListingLines(list);
  for (int i = 0; i < list.Count(); ++i) info.Parse(list[i]);
  return 0;
}
