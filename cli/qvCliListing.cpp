#include "cli/qvCliListing.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/qvDateTime.h"
#include "ftp/qvFtpMlsd.h"

namespace qv::cli {

namespace {

const char* TypeWord(EntryType AType) {
  switch (AType) {
    case EntryType::Dir: return "dir";
    case EntryType::Link: return "link";
    default: return "file";
  }
}

void AppendUnicodeEscape(std::string& AOut, unsigned AValue) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04X", AValue);
  AOut += buf;
}

std::string JsonString(const std::string& AText) {
  std::string out = "\"";
  for (std::size_t i = 0; i < AText.size();) {
    const auto u = static_cast<unsigned char>(AText[i]);
    if (u < 0x80) {
      if (u == '"' || u == '\\') {
        out += '\\';
        out += static_cast<char>(u);
      } else if (u < 0x20 || u == 0x7F) {
        AppendUnicodeEscape(out, u);
      } else {
        out += static_cast<char>(u);
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(AText, i);
    if (length == 0) {
      AppendUnicodeEscape(out, u);  // a byte that is no UTF-8: its value
      ++i;
      continue;
    }
    // U+0080-U+009F are the C1 controls.
    if (u == 0xC2 && static_cast<unsigned char>(AText[i + 1]) <= 0x9F)
      AppendUnicodeEscape(out, static_cast<unsigned char>(AText[i + 1]));
    else
      out.append(AText, i, length);
    i += length;
  }
  return out + "\"";
}

std::string MinuteTime(std::int64_t ASeconds) {
  const std::time_t t = static_cast<std::time_t>(ASeconds);
  std::tm tm{};
  char text[32] = "?";
  if (gmtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

}  // namespace

std::size_t Utf8SequenceLength(const std::string& AText, std::size_t AAt) {
  const auto byte = [&](std::size_t AIndex) {
    return AIndex < AText.size() ? static_cast<unsigned char>(AText[AIndex]) : 0u;
  };
  const unsigned lead = byte(AAt);
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byte(AAt + 1) < low || byte(AAt + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(AAt + i) < 0x80 || byte(AAt + i) > 0xBF) return 0;
  return length;
}

std::optional<ListEntry> EntryOf(const TqvFtpFileInfo& AInfo) {
  if (AInfo.FileName().empty()) return std::nullopt;
  ListEntry e;
  e.Name = AInfo.FileName();
  e.Size = AInfo.Size();
  e.Type = AInfo.IsDirectory() ? EntryType::Dir : EntryType::File;
  if (AInfo.IsLink()) e.Type = EntryType::Link;
  e.Target = AInfo.LinkTarget();
  if (const auto* mlsd = dynamic_cast<const TqvFtpMlsdFileInfo*>(&AInfo)) {
    // os.unix=slink:/target is how servers name a link in MLSD.
    const std::string& fact = mlsd->TypeFact();
    if (const std::size_t at = fact.find("slink"); at != std::string::npos && fact.rfind("os.unix=", 0) == 0) {
      e.Type = EntryType::Link;
      if (const std::size_t colon = fact.find(':', at); colon != std::string::npos && e.Target.empty())
        e.Target = fact.substr(colon + 1);
    }
  }
  if (AInfo.ModifiedDate() != 0)
    e.Modified = static_cast<std::int64_t>(std::floor((AInfo.ModifiedDate() - UnixToDateTime(0)) * 86400.0 + 0.0005));
  return e;
}

std::string IsoTime(std::int64_t ASeconds) {
  const std::time_t t = static_cast<std::time_t>(ASeconds);
  std::tm tm{};
  char text[32] = "?";
  if (gmtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string JsonLine(const ListEntry& AEntry) {
  std::string out = "{\"name\":";
  out += JsonString(AEntry.Name);
  out += ",\"type\":\"";
  out += TypeWord(AEntry.Type);
  out += "\",\"size\":";
  out += std::to_string(AEntry.Size);
  out += ",\"modified\":";
  if (AEntry.Modified) {
    out += '"';
    out += IsoTime(*AEntry.Modified);
    out += '"';
  } else {
    out += "null";
  }
  if (AEntry.Type == EntryType::Link) {
    out += ",\"target\":";
    out += JsonString(AEntry.Target);
  }
  out += '}';
  return out;
}

std::vector<std::string> LongLines(const std::vector<ListEntry>& AEntries) {
  std::size_t sizeWidth = 1;
  for (const ListEntry& e : AEntries) sizeWidth = std::max(sizeWidth, std::to_string(e.Size).size());
  std::vector<std::string> out;
  for (const ListEntry& e : AEntries) {
    std::string type = TypeWord(e.Type);
    type.resize(4, ' ');
    std::string size = std::to_string(e.Size);
    size.insert(0, sizeWidth - size.size(), ' ');
    std::string date = e.Modified ? MinuteTime(*e.Modified) : std::string("-");
    date.resize(16, ' ');
    std::string line = type + "  " + size + "  " + date + "  " + e.Name;
    if (e.Type == EntryType::Link && !e.Target.empty()) line += " -> " + e.Target;
    out.push_back(line);
  }
  return out;
}

bool HasGlob(const std::string& AName) { return AName.find_first_of("*?[") != std::string::npos; }

bool GlobMatches(const std::string& APattern, const std::string& AName) {
  return fnmatch(APattern.c_str(), AName.c_str(), FNM_PERIOD) == 0;
}

}  // namespace qv::cli
