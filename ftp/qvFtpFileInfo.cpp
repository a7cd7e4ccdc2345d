#include "ftp/qvFtpFileInfo.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/qvFormat.h"
#include "util/qvUtils.h"

namespace qv {

namespace {

constexpr std::string_view kSpace = " ";

// A number too large for an int saturates, so it stays an invalid date or
// time part instead of wrapping into a valid one.
int ReadInt(std::string_view AText, int ADefault) {
  int value = 0;
  switch (ReadDecimal(AText, value)) {
    case TqvDecimal::dcNumber: return value;
    case TqvDecimal::dcTooLarge: return INT_MAX;
    case TqvDecimal::dcNoNumber: break;
  }
  return ADefault;
}

// Plain decimal digits; anything else, or a value beyond 64 bits, is 0.
std::int64_t ReadInt64(std::string_view AText) {
  std::int64_t value = 0;
  return ParseDecimal(AText, value) ? value : 0;
}

// The first character of a date or time that is not a digit; empty when the
// text is all digits.
std::string_view Separator(std::string_view AText) {
  for (std::size_t i = 0; i < AText.size(); ++i)
    if (!IsDigitAscii(AText[i])) return AText.substr(i, 1);
  return {};
}

std::string Word(int AIndex, std::string_view AText, std::string_view ADelimiters = kSpace) {
  return GetWord(AIndex, AText, ADelimiters);
}

// The line from the start of word AIndex to its end; empty without that word.
std::string_view FromWord(int AIndex, std::string_view ALine) {
  const int start = FindWordStart(AIndex, ALine, kSpace);
  return start > 0 ? ALine.substr(static_cast<std::size_t>(start - 1)) : std::string_view{};
}

std::string TwoDigits(int AValue) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%02d", AValue);
  return buf;
}

void DecodeToday(int& AYear, int& AMonth, int& ADay) { DecodeDate(Date(), AYear, AMonth, ADay); }

// ----- Unix helpers

// "rwx" style piece. Lower-case s and t (set-id, sticky) still mean execute;
// upper-case S and T mean the execute bit is off.
TqvFtpFilePermissions PermissionsFromPiece(std::string_view APiece) {
  TqvFtpFilePermissions r;
  if (APiece.size() < 3) return r;
  if (APiece[0] == 'r' || APiece[0] == 'R') r.Include(fpRead);
  if (APiece[1] == 'w' || APiece[1] == 'W') r.Include(fpWrite);
  if (APiece[2] == 'x' || APiece[2] == 'X' || APiece[2] == 's' || APiece[2] == 't') r.Include(fpExecute);
  return r;
}

std::string PermissionText(TqvFtpFilePermissions AValue) {
  std::string r = "---";
  if (AValue.Contains(fpRead)) r[0] = 'r';
  if (AValue.Contains(fpWrite)) r[1] = 'w';
  if (AValue.Contains(fpExecute)) r[2] = 'x';
  return r;
}

// The number before a CJK marker ("3月", "2日", "2012年", Korean "3월"),
// or the word itself when it carries none.
std::string_view WithoutCjkMarker(std::string_view AWord, std::initializer_list<std::string_view> AMarkers) {
  for (std::string_view marker : AMarkers)
    if (AWord.size() > marker.size() && AWord.ends_with(marker)) return AWord.substr(0, AWord.size() - marker.size());
  return AWord;
}

int MonthFromWord(std::string_view AWord) {
  const int index = TextIndexOf(AWord, std::span<const std::string_view>(EnglishMonths));
  if (index >= 0) return index + 1;
  return ReadInt(WithoutCjkMarker(AWord, {"\xE6\x9C\x88", "\xEC\x9B\x94"}), 0);
}

int DayFromWord(std::string_view AWord, int ADefault) {
  return ReadInt(WithoutCjkMarker(AWord, {"\xE6\x97\xA5", "\xEC\x9D\xBC"}), ADefault);
}

int YearFromWord(std::string_view AWord, int ADefault) {
  return ReadInt(WithoutCjkMarker(AWord, {"\xE5\xB9\xB4", "\xEB\x85\x84"}), ADefault);
}

// A listing shows the time instead of the year for recent files: the year is
// this one, or the last one when that day is still to come.
int GuessYear(int AMonth, int ADay) {
  int year = 0, month = 0, day = 0;
  DecodeToday(year, month, day);
  if (AMonth > month || (AMonth == month && ADay > day)) return year - 1;
  return year;
}

// Exactly ADigits digits.
bool ReadFixedDigits(std::string_view AText, std::size_t ADigits, int& AValue) {
  return AText.size() == ADigits && ParseDecimal(AText, AValue);
}

// "2012-02-07" and "00:31" or "00:31:15" (ls --time-style=long-iso and
// full-iso, whose fraction is dropped).
bool TryReadIsoDate(std::string_view ADate, std::string_view ATime, TqvDateTime& AValue) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (ADate.size() != 10 || ADate[4] != '-' || ADate[7] != '-') return false;
  if (!ReadFixedDigits(ADate.substr(0, 4), 4, year) || !ReadFixedDigits(ADate.substr(5, 2), 2, month) ||
      !ReadFixedDigits(ADate.substr(8, 2), 2, day))
    return false;
  if (ATime.size() < 5 || ATime[2] != ':') return false;
  if (!ReadFixedDigits(ATime.substr(0, 2), 2, hour) || !ReadFixedDigits(ATime.substr(3, 2), 2, minute)) return false;
  if (ATime.size() > 5) {
    if (ATime.size() < 8 || ATime[5] != ':' || !ReadFixedDigits(ATime.substr(6, 2), 2, second)) return false;
    if (ATime.size() > 8 && ATime[8] != '.') return false;
  }
  TqvDateTime date = 0, time = 0;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time)) return false;
  AValue = date + time;
  return true;
}

// Month, day and year-or-time from word AIndex on.
bool TryReadMonthDayDate(std::string_view ALine, int AIndex, TqvDateTime& ADate) {
  const int month = MonthFromWord(Word(AIndex, ALine));
  const int day = DayFromWord(Word(AIndex + 1, ALine), 1);
  const std::string yearOrTime = Word(AIndex + 2, ALine);
  int year = 0, hour = 0, minute = 0;
  if (yearOrTime.find(':') == std::string::npos) {
    year = YearFromWord(yearOrTime, CurrentYear());
  } else {
    hour = ReadInt(Word(1, yearOrTime, ":"), 0);
    minute = ReadInt(Word(2, yearOrTime, ":"), 0);
    year = GuessYear(month, day);
  }
  TqvDateTime date = 0, time = 0;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, 0, 0, time)) return false;
  ADate = date + time;
  return true;
}

// The size column at word AIndex: the number of words it takes (devices show
// "major, minor" there and have no size), 0 when it is none.
int TryReadSize(std::string_view ALine, int AIndex, bool ADevice, std::int64_t& ASize) {
  const std::string word = Word(AIndex, ALine);
  // Right of the usual columns a device's lone number is its minor.
  if ((!ADevice || AIndex <= 5) && ParseDecimal(word, ASize)) return 1;
  if (!ADevice) return 0;
  const std::size_t comma = word.find(',');
  int major = 0, minor = 0;
  if (comma == std::string::npos || !ParseDecimal(std::string_view(word).substr(0, comma), major)) return 0;
  ASize = 0;
  if (comma + 1 < word.size()) return ParseDecimal(std::string_view(word).substr(comma + 1), minor) ? 1 : 0;
  return ParseDecimal(Word(AIndex + 1, ALine), minor) ? 2 : 0;
}

// Size and date from word AIndex on; the number of words they take, 0 when
// they are none.
int TryReadSizeAndDate(std::string_view ALine, int AIndex, bool ADevice, std::int64_t& ASize, TqvDateTime& ADate) {
  std::int64_t size = 0;
  const int sizeWords = TryReadSize(ALine, AIndex, ADevice, size);
  if (sizeWords == 0) return 0;
  const int at = AIndex + sizeWords;
  int dateWords = 0;
  if (TryReadMonthDayDate(ALine, at, ADate))
    dateWords = 3;
  else if (TryReadIsoDate(Word(at, ALine), Word(at + 1, ALine), ADate))
    dateWords = 2;
  else
    return 0;
  ASize = size;
  return sizeWords + dateWords;
}

// The text after word AIndex and the one blank that ends it, trailing blanks
// and the line end removed: names may begin with spaces.
std::string_view AfterWord(int AIndex, std::string_view ALine) {
  const int start = FindWordStart(AIndex, ALine, kSpace);
  if (start <= 0) return {};
  std::size_t end = static_cast<std::size_t>(start - 1);
  while (end < ALine.size() && ALine[end] != ' ') ++end;
  if (end < ALine.size()) ++end;
  return TrimRightView(ALine.substr(end));
}

// The last day whose files a listing still shows with a time of day.
TqvDateTime SixMonthsAgo(TqvDateTime AToday) {
  int year = 0, month = 0, day = 0;
  DecodeDate(AToday, year, month, day);
  month -= 6;
  if (month < 1) {
    month += 12;
    --year;
  }
  TqvDateTime r = 0;
  TryEncodeDate(year, month, std::min(day, DaysInMonth(year, month)), r);
  return r;
}

// ----- The registry

struct TParserRegistry {
  std::shared_mutex Lock;
  std::vector<std::unique_ptr<TqvFtpFileInfoParser>> Parsers;

  TParserRegistry() {
    Parsers.push_back(std::make_unique<TqvMsDosFileInfoParser>());
    Parsers.push_back(std::make_unique<TqvUnixFileInfoParser>());
    Parsers.push_back(std::make_unique<TqvAs400FileInfoParser>());
  }
};

// Built on first use; the language makes that first use thread-safe.
TParserRegistry& Registry() {
  static TParserRegistry registry;
  return registry;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvFtpFileInfo

void TqvFtpFileInfo::Clear() { *this = TqvFtpFileInfo(); }

void TqvFtpFileInfo::Assign(const TqvFtpFileInfo* AOther) {
  if (!AOther) {
    Clear();
    return;
  }
  FIsReadOnly = AOther->FIsReadOnly;
  FIsDirectory = AOther->FIsDirectory;
  FSize = AOther->FSize;
  FFileName = AOther->FFileName;
  FModifiedDate = AOther->FModifiedDate;
  FIsLink = AOther->FIsLink;
  FOwnerPermissions = AOther->FOwnerPermissions;
  FOtherPermissions = AOther->FOtherPermissions;
  FGroupPermissions = AOther->FGroupPermissions;
  FLinkTarget = AOther->FLinkTarget;
}

void TqvFtpFileInfo::Parse(std::string_view ALine) {
  Clear();
  if (ALine.empty()) return;
  TParserRegistry& registry = Registry();
  std::shared_lock lock(registry.Lock);
  for (const auto& parser : registry.Parsers) {
    if (parser->CanParse(ALine)) {
      parser->Parse(*this, ALine);
      return;
    }
  }
}

TqvFtpFileInfoParser* RegisterFtpFileInfoParser(std::unique_ptr<TqvFtpFileInfoParser> AParser) {
  if (!AParser) return nullptr;
  TParserRegistry& registry = Registry();
  std::unique_lock lock(registry.Lock);
  registry.Parsers.push_back(std::move(AParser));
  return registry.Parsers.back().get();
}

bool UnregisterFtpFileInfoParser(TqvFtpFileInfoParser* AParser) {
  TParserRegistry& registry = Registry();
  std::unique_lock lock(registry.Lock);
  const auto it = std::find_if(registry.Parsers.begin(), registry.Parsers.end(),
                               [AParser](const auto& p) { return p.get() == AParser; });
  if (it == registry.Parsers.end()) return false;
  registry.Parsers.erase(it);
  return true;
}

// ---------------------------------------------------------------------------
// TqvFtpFileInfoParser

TqvDateTime TqvFtpFileInfoParser::ParseTime(std::string_view AText) {
  std::string text = UpperCaseAscii(AText);
  const bool pm = text.find("PM") != std::string::npos;
  const bool am = text.find("AM") != std::string::npos;
  if (pm) text.resize(text.find("PM"));
  if (am && text.find("AM") != std::string::npos) text.resize(text.find("AM"));
  const std::string_view rest = TrimView(text);
  const std::string_view delimiter = Separator(rest);
  int hour = ReadInt(Word(1, rest, delimiter), 0);
  const int minute = ReadInt(Word(2, rest, delimiter), 0);
  const int second = CountWords(rest, delimiter) > 2 ? ReadInt(Word(3, rest, delimiter), 0) : 0;
  if (pm && hour < 12) hour += 12;
  if (am && hour == 12) hour = 0;
  TqvDateTime time = 0;
  return TryEncodeTime(hour, minute, second, 0, time) ? time : 0;
}

// ---------------------------------------------------------------------------
// MS-DOS

TqvDateTime TqvMsDosFileInfoParser::ParseDate(std::string_view AText) {
  const std::string_view delimiter = Separator(AText);
  if (CountWords(AText, delimiter) < 3) return 0;
  int month = ReadInt(TrimView(Word(1, AText, delimiter)), 0);
  int day = ReadInt(TrimView(Word(2, AText, delimiter)), 0);
  int year = ReadInt(TrimView(Word(3, AText, delimiter)), 0);
  // IIS set to four-digit years writes 2002-09-02.
  if (AText.size() > 4 && AText[4] == delimiter[0] && Separator(AText.substr(0, 4)).empty()) {
    year = std::exchange(month, day);
    day = ReadInt(TrimView(Word(3, AText, delimiter)), 0);
  } else if (month > 0 && day > 0) {
    year = ExpandTwoDigitYear(year);
  }
  TqvDateTime date = 0;
  return TryEncodeDate(year, month, day, date) ? date : 0;
}

TqvDateTime TqvMsDosFileInfoParser::ParseDateTime(std::string_view ADate, std::string_view ATime) {
  TqvDateTime result = ParseDate(ADate);
  if (result > 0) result += ParseTime(ATime);
  return result;
}

namespace {

// "03:09 PM" takes two words: the size column then moves one to the right.
int DosSizeColumn(std::string_view ALine, std::string& ATime) {
  ATime = TrimView(Word(2, ALine));
  const std::string next = Word(3, ALine);
  if (SameTextAscii(next, "AM") || SameTextAscii(next, "PM")) {
    ATime += next;
    return 4;
  }
  return 3;
}

// "1,234,567" (or "1.234.567") as written with thousands separators.
bool ReadGroupedSize(std::string_view AText, std::int64_t& ASize) {
  if (ParseDecimal(AText, ASize)) return true;
  if (AText.empty() || (AText.find(',') == std::string_view::npos && AText.find('.') == std::string_view::npos))
    return false;
  const char separator = AText.find(',') != std::string_view::npos ? ',' : '.';
  std::string digits;
  std::size_t group = 0;
  bool first = true;
  for (char c : AText) {
    if (c == separator) {
      if (group == 0 || group > 3 || (!first && group != 3)) return false;
      first = false;
      group = 0;
    } else if (IsDigitAscii(c)) {
      digits += c;
      ++group;
    } else {
      return false;
    }
  }
  return group == 3 && ParseDecimal(digits, ASize);
}

}  // namespace

bool TqvMsDosFileInfoParser::CanParse(std::string_view ALine) const {
  std::string time;
  const int sizeColumn = DosSizeColumn(ALine, time);
  if (CountWords(ALine, kSpace) <= sizeColumn || ParseDateTime(TrimView(Word(1, ALine)), time) <= 0) return false;
  const std::string sizeOrDir(TrimView(Word(sizeColumn, ALine)));
  std::int64_t size = 0;
  return SameTextAscii(sizeOrDir, "<DIR>") || ReadGroupedSize(sizeOrDir, size);
}

void TqvMsDosFileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  std::string time;
  const int sizeColumn = DosSizeColumn(ALine, time);
  if (CountWords(ALine, kSpace) <= sizeColumn) return;
  AFileInfo.SetModifiedDate(ParseDateTime(TrimView(Word(1, ALine)), time));
  const std::string sizeOrDir(TrimView(Word(sizeColumn, ALine)));
  AFileInfo.SetIsDirectory(SameTextAscii(sizeOrDir, "<DIR>"));
  std::int64_t size = 0;
  if (!AFileInfo.IsDirectory() && ReadGroupedSize(sizeOrDir, size)) AFileInfo.SetSize(size);
  AFileInfo.SetFileName(std::string(TrimView(FromWord(sizeColumn + 1, ALine))));
}

std::string TqvMsDosFileInfoParser::BuildLine(const TqvFtpFileInfo& AFileInfo) const {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(AFileInfo.ModifiedDate(), year, month, day);
  DecodeTime(AFileInfo.ModifiedDate(), hour, minute, second, msec);
  const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  std::string line = TwoDigits(month) + "-" + TwoDigits(day) + "-" + TwoDigits(((year % 100) + 100) % 100) + "  " +
                     TwoDigits(hour12) + ":" + TwoDigits(minute) + (hour < 12 ? "AM" : "PM");
  line += AFileInfo.IsDirectory() ? std::string("       <DIR>         ") : Format("%21d", AFileInfo.Size());
  line += " ";
  line += AFileInfo.FileName();
  return line;
}

// ---------------------------------------------------------------------------
// Unix

bool TqvUnixFileInfoParser::CanParse(std::string_view ALine) const {
  if (ALine.empty()) return false;
  const char type = UpperAscii(ALine[0]);
  if (type != '-' && type != 'B' && type != 'C' && type != 'D' && type != 'L') return false;
  // NetWare's "d [RWCEAFMS] owner ..." has the same columns after the rights.
  if (Word(2, ALine).starts_with('[')) return false;
  TqvFtpFileInfo trial;
  Parse(trial, ALine);
  return !trial.FileName().empty() && trial.ModifiedDate() > 0;
}

void TqvUnixFileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  const int words = CountWords(ALine, kSpace);
  if (words <= 5) return;

  const std::string rawMode(TrimView(Word(1, ALine)));
  const std::string mode = UpperCaseAscii(rawMode);
  AFileInfo.SetIsDirectory(mode.starts_with('D'));
  AFileInfo.SetIsLink(mode.starts_with('L'));
  AFileInfo.SetIsReadOnly(mode.find('W') == std::string::npos);
  if (mode.size() >= 9) {
    const std::string_view m(rawMode);
    AFileInfo.SetOwnerPermissions(PermissionsFromPiece(m.substr(1, 3)));
    AFileInfo.SetGroupPermissions(PermissionsFromPiece(m.substr(4, 3)));
    AFileInfo.SetOtherPermissions(PermissionsFromPiece(m.substr(7, 3)));
  }
  const bool device = mode.starts_with('B') || mode.starts_with('C');

  // Without a group column (or with fewer columns) the size moves left;
  // owner or group names with spaces ("Domain Users") move it right.
  std::int64_t size = 0;
  TqvDateTime date = 0;
  int taken = 0;
  int n = 5;
  while (n > 1 && (taken = TryReadSizeAndDate(ALine, n, device, size, date)) == 0) --n;
  if (taken == 0)
    for (n = 6; n < words && (taken = TryReadSizeAndDate(ALine, n, device, size, date)) == 0;) ++n;
  if (taken == 0) return;

  AFileInfo.SetSize(size);
  AFileInfo.SetModifiedDate(date);

  std::string_view name = AfterWord(n + taken - 1, ALine);
  if (TrimView(name).empty()) return;
  // "name -> target": the client lists, retrieves and changes into the
  // link's own name.
  if (AFileInfo.IsLink()) {
    std::size_t arrow = name.find(" -> ");
    std::size_t skip = 4;
    if (arrow == std::string_view::npos) {
      arrow = name.find("->");
      skip = 2;
    }
    if (arrow != std::string_view::npos) {
      AFileInfo.SetLinkTarget(std::string(TrimView(name.substr(arrow + skip))));
      name = TrimRightView(name.substr(0, arrow));
    }
  }
  AFileInfo.SetFileName(std::string(name));
}

std::string TqvUnixFileInfoParser::BuildLine(const TqvFtpFileInfo& AFileInfo) const {
  std::string type = "-";
  std::int64_t size = AFileInfo.Size();
  if (AFileInfo.IsDirectory()) {
    type = "d";
    size = 0;
  } else if (AFileInfo.IsLink()) {
    type = "l";
    size = 0;
  }

  std::string owner, group, other;
  if (!AFileInfo.OwnerPermissions().Empty() || !AFileInfo.GroupPermissions().Empty() ||
      !AFileInfo.OtherPermissions().Empty()) {
    owner = PermissionText(AFileInfo.OwnerPermissions());
    group = PermissionText(AFileInfo.GroupPermissions());
    other = PermissionText(AFileInfo.OtherPermissions());
  } else {
    owner = group = other = AFileInfo.IsReadOnly() ? "r-x" : "rwx";
  }

  std::string line = type + Format("%3s%3s%3s   1 %8s %8s     %8d", owner, group, other, "owner   ", "group   ", size);

  const TqvDateTime modified = AFileInfo.ModifiedDate();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(modified, year, month, day);
  DecodeTime(modified, hour, minute, second, msec);
  line += " ";
  line += (month >= 1 && month <= 12) ? std::string(EnglishMonths[static_cast<std::size_t>(month - 1)]) : "Jan";
  line += ' ';
  line += TwoDigits(day);
  // A time stands for a day of the last twelve months, so a later date keeps
  // its year, or reading the line back would move it a year back.
  const TqvDateTime today = Date();
  if (modified >= SixMonthsAgo(today) && modified < today + 1)
    line += ' ' + TwoDigits(hour) + ':' + TwoDigits(minute);
  else
    line += ' ' + std::to_string(year);
  line += " ";
  line += AFileInfo.FileName();
  if (AFileInfo.IsLink() && !AFileInfo.LinkTarget().empty()) line += " -> " + AFileInfo.LinkTarget();
  return line;
}

// ---------------------------------------------------------------------------
// AS/400

namespace {

constexpr std::size_t kMaxAs400NameLength = 10000;

bool IsAs400Type(std::string_view AWord) { return AWord.starts_with('*') || AWord == "DIR"; }

// *FILE holds members and *DIR is an IFS directory: both are entered, not
// retrieved.
bool IsAs400Directory(std::string_view AWord) { return AWord == "*FILE" || AWord == "*DIR" || AWord == "DIR"; }

// IFS directories are listed as "QOpenSys/"; the slash is no part of the name.
std::string As400Name(std::string_view ALine, int AIndex, bool ADirectory) {
  std::string_view name = FromWord(AIndex, ALine).substr(0, kMaxAs400NameLength);
  if (ADirectory && name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

TqvDateTime TqvAs400FileInfoParser::ParseDate(std::string_view AText) {
  const std::string_view delimiter = Separator(AText);
  int d = ReadInt(TrimView(Word(1, AText, delimiter)), 0);
  int m = ReadInt(TrimView(Word(2, AText, delimiter)), 0);
  int y = ReadInt(TrimView(Word(3, AText, delimiter)), 0);
  if (m > 12) std::swap(d, m);
  if (d >= 32) std::swap(y, d);
  // Expanded after the swaps: in 2023/12/25 the 25 is the day, not a year.
  y = ExpandTwoDigitYear(y);
  TqvDateTime date = 0;
  return TryEncodeDate(y, m, d, date) ? date : 0;
}

bool TqvAs400FileInfoParser::CanParse(std::string_view ALine) const {
  const int words = CountWords(ALine, kSpace);
  if (words >= 6) return IsAs400Type(TrimView(Word(5, ALine)));
  if (words >= 3) return IsAs400Type(TrimView(Word(2, ALine)));
  return false;
}

void TqvAs400FileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  const int words = CountWords(ALine, kSpace);
  if (words > 5) {
    AFileInfo.SetSize(ReadInt64(Word(2, ALine)));
    // A time without a valid date is no date: 0 stays "none given".
    const TqvDateTime date = ParseDate(Word(3, ALine));
    AFileInfo.SetModifiedDate(date > 0 ? date + ParseTime(Word(4, ALine)) : 0);
    AFileInfo.SetIsDirectory(IsAs400Directory(Word(5, ALine)));
    AFileInfo.SetFileName(As400Name(ALine, 6, AFileInfo.IsDirectory()));
  } else if (words > 2) {
    AFileInfo.SetIsDirectory(IsAs400Directory(Word(2, ALine)));
    AFileInfo.SetFileName(As400Name(ALine, 3, AFileInfo.IsDirectory()));
  }
}

std::string TqvAs400FileInfoParser::BuildLine(const TqvFtpFileInfo&) const { return {}; }

}  // namespace qv
