// MLSD and MLST facts come straight from a server: whatever bytes arrive,
// parsing must stay inside the line and a record must come out whole or
// cleared. The input is a whole listing, split at its line ends as a
// listing is; an entry's name is exactly what follows the facts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp/qvFtpMlsd.h"

namespace {

void CheckLine(std::string_view ALine) {
  qv::TqvFtpMlsdFileInfo info;
  const qv::TqvMlsdLineKind kind = qv::ParseMlsdLine(ALine, info);
  if (kind != qv::mkEntry && (!info.FileName().empty() || info.Size() != 0 || !info.Unique().empty()))
    std::abort();
  if (kind != qv::mkEntry) return;
  if (info.FileName().empty() || info.Size() < 0) std::abort();
  // The facts end at the first "; " (or the line begins with the space);
  // the name is the rest, spaces and semicolons and all, without the line end.
  std::string_view rest = ALine;
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  const std::size_t facts = rest.starts_with(' ') ? 0 : rest.find("; ") + 1;
  if (info.FileName() != rest.substr(facts + 1)) std::abort();
  // Facts hold no ';' in their values, so neither can a fact the record kept.
  if (info.TypeFact().find(';') != std::string::npos || info.Unique().find(';') != std::string::npos) std::abort();

  qv::TqvFtpMlsdFileInfo copy;
  copy.Assign(&info);
  if (copy.FileName() != info.FileName() || copy.Unique() != info.Unique() || copy.TypeFact() != info.TypeFact() ||
      copy.Size() != info.Size() || copy.IsDirectory() != info.IsDirectory())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckLine(text);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    CheckLine(text.substr(start, end - start));
    start = end + 1;
  }

  qv::TqvDateTime time = 0;
  if (qv::ParseFtpTimeVal(text, time)) {
    // A valid time written back reads again as the same second.
    qv::TqvDateTime again = 0;
    if (!qv::ParseFtpTimeVal(qv::FormatFtpTimeVal(time), again)) std::abort();
    if (qv::FormatFtpTimeVal(again) != qv::FormatFtpTimeVal(time)) std::abort();
  }
  return 0;
}
