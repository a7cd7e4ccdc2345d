// list --long and --json: the parsed entries of a listing as columns for
// people and JSON lines for scripts; and the shell patterns of get's names,
// matched against a listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ftp/qvFtpFileInfo.h"

namespace qv::cli {

enum class EntryType { File, Dir, Link };

struct ListEntry {
  std::string Name;
  EntryType Type = EntryType::File;
  std::int64_t Size = 0;
  std::optional<std::int64_t> Modified;  // seconds since 1970, UTC
  std::string Target;                    // of a link, when the listing tells
};

// The entry of a parsed line (LIST's record, or MLSD's with its type fact);
// nothing for a line no parser could read.
std::optional<ListEntry> EntryOf(const TqvFtpFileInfo& AInfo);

// The length of the well-formed UTF-8 sequence at AText[AAt] (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF); 0 when there is none.
std::size_t Utf8SequenceLength(const std::string& AText, std::size_t AAt);

// "2024-05-01T10:00:00Z".
std::string IsoTime(std::int64_t ASeconds);

// {"name":"a b","type":"file","size":12,"modified":"2024-05-01T10:00:00Z"}
// ("modified":null when unknown, "target" for links). Names are JSON
// strings: control characters and the C1 range as \uXXXX, and a byte that
// is no UTF-8 as the \u00XX of its value, so the line is valid UTF-8 and
// safe on a terminal.
std::string JsonLine(const ListEntry& AEntry);

// The columns type, size, date (UTC, to the minute), name (and "-> target"),
// aligned; names as they are (the caller escapes them for a terminal).
std::vector<std::string> LongLines(const std::vector<ListEntry>& AEntries);

// A name with *, ? or [ is a pattern.
bool HasGlob(const std::string& AName);
// Shell matching: * and ? take no leading '.', [...] classes (with ! or ^).
bool GlobMatches(const std::string& APattern, const std::string& AName);

}  // namespace qv::cli
