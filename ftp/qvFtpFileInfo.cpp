/*
 * Turns one line of an FTP directory listing into a file record. TqvFtpFileInfo::Parse clears the
 * record and walks the shared registry in order: the first parser whose CanParse accepts the line
 * fills the record with its own Parse, so the order of registration decides between layouts that
 * look alike. CanParse and Parse of a layout share one reader or run the same steps, and a line
 * that nobody accepts leaves the cleared record. Raw listing data goes through
 * SplitFtpListingLines first, then JoinFtpListingLines, because the parsers expect an entry on a
 * single line. BuildLine goes the other way for the MS-DOS and Unix layouts and gives an empty
 * text for the rest.
 */
#include "ftp/qvFtpFileInfo.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/qvFormat.h"
#include "util/qvTranslator.h"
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
  // The result is a view into AText, so it must not outlive that text. For "12/25/05" it is "/",
  // which callers pass on as the delimiter for Word.
  for (std::size_t i = 0; i < AText.size(); ++i)
    if (!IsDigitAscii(AText[i])) return AText.substr(i, 1);
  return {};
}

// Words count from 1. The result is a copy, so a view taken of it, as in TrimView(Word(...)), is
// good until the end of that statement and must be copied to be kept.
std::string Word(int AIndex, std::string_view AText, std::string_view ADelimiters = kSpace) {
  return GetWord(AIndex, AText, ADelimiters);
}

// The line from the start of word AIndex to its end; empty without that word.
std::string_view FromWord(int AIndex, std::string_view ALine) {
  // FindWordStart counts characters from 1, hence the step back by one before substr; a result of
  // 0 or less means there is no such word.
  const int start = FindWordStart(AIndex, ALine, kSpace);
  return start > 0 ? ALine.substr(static_cast<std::size_t>(start - 1)) : std::string_view{};
}

// Pads but does not cut: 7 gives "07" while 2012 stays "2012", so a caller that wants a two-digit
// year has to reduce it first.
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
  // A piece cut short grants nothing at all, rather than the rights its first letters show.
  if (APiece.size() < 3) return r;
  if (APiece[0] == 'r' || APiece[0] == 'R') r.Include(fpRead);
  if (APiece[1] == 'w' || APiece[1] == 'W') r.Include(fpWrite);
  if (APiece[2] == 'x' || APiece[2] == 'X' || APiece[2] == 's' || APiece[2] == 't') r.Include(fpExecute);
  return r;
}

// Reverse of PermissionsFromPiece, except that a set-id or sticky letter was read as plain execute
// and comes back as "x".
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
  // Markers are UTF-8 bytes: "3月" is one digit and a three-byte marker, so one byte remains. A
  // word that is nothing but the marker is left whole, since cutting it would leave no number to
  // read.
  for (std::string_view marker : AMarkers)
    if (AWord.size() > marker.size() && AWord.ends_with(marker)) return AWord.substr(0, AWord.size() - marker.size());
  return AWord;
}

int MonthFromWord(std::string_view AWord) {
  // Month names are tried first. Their index counts from 0, so the first name gives 0 + 1 = 1. A
  // word that is neither name nor number gives 0, which is no month, and the date is refused when
  // it is encoded.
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
  // With today at 10 March 2024, "Mar 10" belongs to 2024, while "Mar 11" and "Dec 24" belong to
  // 2023.
  if (AMonth > month || (AMonth == month && ADay > day)) return year - 1;
  return year;
}

// Exactly ADigits digits.
bool ReadFixedDigits(std::string_view AText, std::size_t ADigits, int& AValue) {
  // The length is checked as well because a number alone cannot tell "7" from "07", and the
  // fixed-width dates and times depend on it.
  return AText.size() == ADigits && ParseDecimal(AText, AValue);
}

// "2012-02-07" and "00:31" or "00:31:15" (ls --time-style=long-iso and
// full-iso, whose fraction is dropped).
bool TryReadIsoDate(std::string_view ADate, std::string_view ATime, TqvDateTime& AValue) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length and both dashes are checked before the pieces are cut out, so the positions used
  // below exist. AValue is written at the very end, and a refused text leaves it as it was.
  if (ADate.size() != 10 || ADate[4] != '-' || ADate[7] != '-') return false;
  if (!ReadFixedDigits(ADate.substr(0, 4), 4, year) || !ReadFixedDigits(ADate.substr(5, 2), 2, month) ||
      !ReadFixedDigits(ADate.substr(8, 2), 2, day))
    return false;
  if (ATime.size() < 5 || ATime[2] != ':') return false;
  if (!ReadFixedDigits(ATime.substr(0, 2), 2, hour) || !ReadFixedDigits(ATime.substr(3, 2), 2, minute)) return false;
  // Past "hh:mm" there must be full seconds: "00:31:15" and "00:31:15.250" pass, "00:31:1" and
  // "00:31Z" do not. What follows the dot is not looked at.
  if (ATime.size() > 5) {
    if (ATime.size() < 8 || ATime[5] != ':' || !ReadFixedDigits(ATime.substr(6, 2), 2, second)) return false;
    if (ATime.size() > 8 && ATime[8] != '.') return false;
  }
  TqvDateTime date = 0, time = 0;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time)) return false;
  AValue = date + time;
  return true;
}

// "+0100" after a full-iso time (one with seconds); the time stays the
// server's own, as the other columns are.
bool IsUtcOffset(std::string_view AWord) {
  // The number is read just to prove that four digits follow the sign; its value is not used.
  int offset = 0;
  return AWord.size() == 5 && (AWord[0] == '+' || AWord[0] == '-') && ReadFixedDigits(AWord.substr(1), 4, offset);
}

// Month, day and year-or-time from word AIndex on.
bool TryReadMonthDayDate(std::string_view ALine, int AIndex, TqvDateTime& ADate) {
  const int month = MonthFromWord(Word(AIndex, ALine));
  // A day that cannot be read counts as the 1st, so it is the month that decides whether these
  // words can be a date at all.
  const int day = DayFromWord(Word(AIndex + 1, ALine), 1);
  const std::string yearOrTime = Word(AIndex + 2, ALine);
  int year = 0, hour = 0, minute = 0;
  // The colon makes the choice: "Feb 7 2012" names its year, "Feb 7 00:31" has it guessed from
  // today. A third word that is missing or no number falls back to the current year.
  if (yearOrTime.find(':') == std::string::npos) {
    year = YearFromWord(yearOrTime, CurrentYear());
  } else {
    hour = ReadInt(Word(1, yearOrTime, ":"), 0);
    minute = ReadInt(Word(2, yearOrTime, ":"), 0);
    year = GuessYear(month, day);
  }
  TqvDateTime date = 0, time = 0;
  // ADate changes only when both parts are valid. TryReadSizeAndDate counts on this when it goes
  // on to try the ISO form with the same variable.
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
  // In "8, 0" word AIndex is "8,": nothing follows the comma, so the minor number is the next word
  // and two words are taken. "8,0" holds both numbers and takes one. The numbers are checked and
  // dropped, and the size is 0.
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
  // A local size, copied out at the end, keeps ASize unchanged when the size reads well but the
  // date after it does not.
  std::int64_t size = 0;
  const int sizeWords = TryReadSize(ALine, AIndex, ADevice, size);
  if (sizeWords == 0) return 0;
  const int at = AIndex + sizeWords;
  // "Feb 7 2012" takes three words, "2012-02-07 00:31" two, and "2012-02-07 00:31:15 +0100" three.
  // The offset is looked for only behind a time longer than "hh:mm"; after a short time a word
  // like "+0100" is the start of the file name.
  int dateWords = 0;
  if (TryReadMonthDayDate(ALine, at, ADate))
    dateWords = 3;
  else if (TryReadIsoDate(Word(at, ALine), Word(at + 1, ALine), ADate))
    dateWords = Word(at + 1, ALine).size() > 5 && IsUtcOffset(Word(at + 2, ALine)) ? 3 : 2;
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
  // From the first letter of the word this runs to the blank behind it and steps over that single
  // blank. For word 2 of "a bc  x" the result is " x": the second blank belongs to the name,
  // whereas FromWord would skip it.
  std::size_t end = static_cast<std::size_t>(start - 1);
  while (end < ALine.size() && ALine[end] != ' ') ++end;
  if (end < ALine.size()) ++end;
  return TrimRightView(ALine.substr(end));
}

// The last day whose files a listing still shows with a time of day.
TqvDateTime SixMonthsAgo(TqvDateTime AToday) {
  int year = 0, month = 0, day = 0;
  DecodeDate(AToday, year, month, day);
  // March 2024 becomes month -3, then 9 of 2023.
  month -= 6;
  if (month < 1) {
    month += 12;
    --year;
  }
  TqvDateTime r = 0;
  // The day is held to the length of the target month: six months before 31 August is the last day
  // of February, as the 31st would not encode and the result would stay 0.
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
    Parsers.push_back(std::make_unique<TqvEplfFileInfoParser>());
    Parsers.push_back(std::make_unique<TqvVmsFileInfoParser>());
    Parsers.push_back(std::make_unique<TqvNetWareFileInfoParser>());
    Parsers.push_back(std::make_unique<TqvOs2FileInfoParser>());
    Parsers.push_back(std::make_unique<TqvMvsFileInfoParser>());
    Parsers.push_back(std::make_unique<TqvMvsMemberFileInfoParser>());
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

// Copies field by field, so a field added to the record needs its line here too. A null source
// clears the record.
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
  // Clearing first keeps values of an earlier line out of this one, since parsers set just the
  // fields their layout carries.
  Clear();
  if (ALine.empty()) return;
  TParserRegistry& registry = Registry();
  // The lock is held until the chosen parser is done, so UnregisterFtpFileInfoParser cannot
  // destroy it halfway. Several threads may use the same parser at once, so its methods must not
  // change shared state. A parser must not register or unregister from inside these calls, because
  // the exclusive lock cannot be had while its own thread holds the shared one.
  std::shared_lock lock(registry.Lock);
  for (const auto& parser : registry.Parsers) {
    if (parser->CanParse(ALine)) {
      parser->Parse(*this, ALine);
      return;
    }
  }
}

// The registry takes ownership; the returned pointer is the handle for
// UnregisterFtpFileInfoParser. New parsers go to the end, so they see just the lines that the ones
// before them refused.
TqvFtpFileInfoParser* RegisterFtpFileInfoParser(std::unique_ptr<TqvFtpFileInfoParser> AParser) {
  if (!AParser) return nullptr;
  TParserRegistry& registry = Registry();
  std::unique_lock lock(registry.Lock);
  registry.Parsers.push_back(std::move(AParser));
  // AParser is empty after the move, so the pointer is fetched from the list. It stays valid when
  // the vector grows, since that moves the owning pointers and not the parsers.
  return registry.Parsers.back().get();
}

// Waits for running Parse calls to finish, then destroys the parser, so the pointer is dead once
// this returns true. An unknown or null pointer gives false.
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
  // Cuts off the AM or PM mark, then splits what is left at its own separator, so "03:09PM" and
  // "03.09 pm" both give 15:09. A time that cannot be encoded gives 0, the same value as midnight.
  std::string text = UpperCaseAscii(AText);
  const bool pm = text.find("PM") != std::string::npos;
  const bool am = text.find("AM") != std::string::npos;
  if (pm) text.resize(text.find("PM"));
  // Searched again because cutting at "PM" may already have removed the "AM".
  if (am && text.find("AM") != std::string::npos) text.resize(text.find("AM"));
  const std::string_view rest = TrimView(text);
  const std::string_view delimiter = Separator(rest);
  int hour = ReadInt(Word(1, rest, delimiter), 0);
  const int minute = ReadInt(Word(2, rest, delimiter), 0);
  const int second = CountWords(rest, delimiter) > 2 ? ReadInt(Word(3, rest, delimiter), 0) : 0;
  // Twelve is the special hour: 12:05 PM stays 12 and 12:05 AM becomes 0, while 3 PM becomes 15.
  // An hour already past 12 is left alone, so "15:09PM" is still 15:09.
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
  // Read as month, day, year first: "02-07-12" is 7 February of year 12, which is expanded further
  // down.
  int month = ReadInt(TrimView(Word(1, AText, delimiter)), 0);
  int day = ReadInt(TrimView(Word(2, AText, delimiter)), 0);
  int year = ReadInt(TrimView(Word(3, AText, delimiter)), 0);
  // IIS set to four-digit years writes 2002-09-02.
  if (AText.size() > 4 && AText[4] == delimiter[0] && Separator(AText.substr(0, 4)).empty()) {
    // "2002-09-02" was first read as month 2002, day 9. The exchange moves 2002 into the year and
    // 9 into the month in one step, and the day is then read from the third word.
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
  // The time is added to a valid date only; otherwise a line with a bad date and a good time would
  // get a value above 0 and pass the test in CanParse.
  if (result > 0) result += ParseTime(ATime);
  return result;
}

namespace {

// "03:09 PM" takes two words: the size column then moves one to the right.
int DosSizeColumn(std::string_view ALine, std::string& ATime) {
  // Fills ATime and returns the column of the size, counted from 1. "02-07-12 03:09PM 1234 a.txt"
  // gives 3, "02-07-12 03:09 PM 1234 a.txt" gives 4.
  ATime = TrimView(Word(2, ALine));
  const std::string next = Word(3, ALine);
  if (SameTextAscii(next, "AM") || SameTextAscii(next, "PM")) {
    // Joined without a blank, so ParseTime gets "03:09PM" in both cases.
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
  // When both characters occur the comma is the separator, and the dot then fails as a character
  // that is neither digit nor separator.
  const char separator = AText.find(',') != std::string_view::npos ? ',' : '.';
  std::string digits;
  std::size_t group = 0;
  bool first = true;
  for (char c : AText) {
    if (c == separator) {
      // The first group has one to three digits, later ones exactly three. "1,234,567" passes with
      // groups of 1, 3 and 3; "1234,567" fails at its comma with a group of 4.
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
  // No separator closes the last group, so it is checked here: "12,34" ends with a group of 2 and
  // is refused. The joined digits may still be too large, which ParseDecimal reports.
  return group == 3 && ParseDecimal(digits, ASize);
}

}  // namespace

bool TqvMsDosFileInfoParser::CanParse(std::string_view ALine) const {
  std::string time;
  const int sizeColumn = DosSizeColumn(ALine, time);
  // There must be a word after the size column, the name, so the count has to be larger than that
  // column. A date of 0 means ParseDate could not read it.
  if (CountWords(ALine, kSpace) <= sizeColumn || ParseDateTime(TrimView(Word(1, ALine)), time) <= 0) return false;
  const std::string sizeOrDir(TrimView(Word(sizeColumn, ALine)));
  std::int64_t size = 0;
  return SameTextAscii(sizeOrDir, "<DIR>") || ReadGroupedSize(sizeOrDir, size);
}

void TqvMsDosFileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  std::string time;
  const int sizeColumn = DosSizeColumn(ALine, time);
  // Tested again because Parse may be called without CanParse; the record then stays as it was.
  if (CountWords(ALine, kSpace) <= sizeColumn) return;
  AFileInfo.SetModifiedDate(ParseDateTime(TrimView(Word(1, ALine)), time));
  const std::string sizeOrDir(TrimView(Word(sizeColumn, ALine)));
  AFileInfo.SetIsDirectory(SameTextAscii(sizeOrDir, "<DIR>"));
  std::int64_t size = 0;
  // A directory has no size in this layout, so the field keeps its earlier value.
  if (!AFileInfo.IsDirectory() && ReadGroupedSize(sizeOrDir, size)) AFileInfo.SetSize(size);
  // Takes the rest of the line rather than one word, so blanks inside a name survive.
  AFileInfo.SetFileName(std::string(TrimView(FromWord(sizeColumn + 1, ALine))));
}

std::string TqvMsDosFileInfoParser::BuildLine(const TqvFtpFileInfo& AFileInfo) const {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(AFileInfo.ModifiedDate(), year, month, day);
  DecodeTime(AFileInfo.ModifiedDate(), hour, minute, second, msec);
  // The twelve-hour clock has no 0: hour 0 is written as 12 AM, 12 as 12 PM and 15 as 03 PM.
  const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  // The remainder of a negative number is negative in C++, so 100 is added and the remainder taken
  // again: 2012 gives 12 either way, and -5 would give 95. TwoDigits thus gets a value from 0 to
  // 99.
  std::string line = TwoDigits(month) + "-" + TwoDigits(day) + "-" + TwoDigits(((year % 100) + 100) % 100) + "  " +
                     TwoDigits(hour12) + ":" + TwoDigits(minute) + (hour < 12 ? "AM" : "PM");
  // Both forms are 21 characters wide, which keeps the names in one column.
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
  // The first letter tells the entry type: plain file, block or character device, directory or
  // link. Lines with another first letter, such as a "total 12" heading, are refused before the
  // costlier trial below.
  if (type != '-' && type != 'B' && type != 'C' && type != 'D' && type != 'L') return false;
  // NetWare's "d [RWCEAFMS] owner ..." has the same columns after the rights.
  if (Word(2, ALine).starts_with('[')) return false;
  // Parse reports no failure, so it runs on a scratch record: a line it gives up on leaves the
  // file name empty. An accepted line is therefore parsed twice, here and for the real record.
  TqvFtpFileInfo trial;
  Parse(trial, ALine);
  return !trial.FileName().empty() && trial.ModifiedDate() > 0;
}

void TqvUnixFileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  const int words = CountWords(ALine, kSpace);
  // The mode, a size, a three-word date and a name already make six words.
  if (words <= 5) return;

  // Two forms of the mode are kept. Type letters and the write test ignore case, but the
  // permissions need the original, where "s" means execute and "S" does not.
  const std::string rawMode(TrimView(Word(1, ALine)));
  const std::string mode = UpperCaseAscii(rawMode);
  AFileInfo.SetIsDirectory(mode.starts_with('D'));
  AFileInfo.SetIsLink(mode.starts_with('L'));
  // One "w" for the owner, the group or the others is enough to make the entry writable.
  AFileInfo.SetIsReadOnly(mode.find('W') == std::string::npos);
  if (mode.size() >= 9) {
    // After the type letter come three pieces of three: "drwxr-x---" gives "rwx", "r-x" and "---".
    // A mode of nine characters leaves two for the last piece, which PermissionsFromPiece turns
    // into no rights.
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
  // The size is word 5 in "-rw-r--r-- 1 owner group 1234 Feb 7 00:31 a.txt". Without the group it
  // is found at 4, and with the group "Domain Users" at 6. The search goes left first and stops
  // before word 1, the mode. A column counts only if a date follows the number, so a link count is
  // not mistaken for a size.
  int n = 5;
  while (n > 1 && (taken = TryReadSizeAndDate(ALine, n, device, size, date)) == 0) --n;
  // A few names' worth of words at most, so long lines stay cheap.
  const int lastSizeColumn = std::min(words - 1, 16);
  if (taken == 0)
    for (n = 6; n <= lastSizeColumn && (taken = TryReadSizeAndDate(ALine, n, device, size, date)) == 0;) ++n;
  // No size with a date was found. The record keeps its type and rights but has no name, which is
  // how CanParse sees the failure.
  if (taken == 0) return;

  AFileInfo.SetSize(size);
  AFileInfo.SetModifiedDate(date);

  // n + taken - 1 is the last word of the date: with the size at 5 and four words taken that is
  // word 8, and the name starts one blank after it.
  std::string_view name = AfterWord(n + taken - 1, ALine);
  // Trimming serves this test alone; a name that begins with blanks is stored with them.
  if (TrimView(name).empty()) return;
  // "name -> target": the client lists, retrieves and changes into the
  // link's own name.
  if (AFileInfo.IsLink()) {
    // The first arrow divides the two, with skip as its length: "lib -> usr/lib" gives the name
    // "lib" and the target "usr/lib". The form with blanks is tried first, so a bare "->" inside a
    // name does not split it while a proper arrow follows.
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
  // No right set at all is taken as "none known", as for a record read from an MS-DOS line. The
  // read-only flag then supplies the same text for owner, group and others.
  if (!AFileInfo.OwnerPermissions().Empty() || !AFileInfo.GroupPermissions().Empty() ||
      !AFileInfo.OtherPermissions().Empty()) {
    owner = PermissionText(AFileInfo.OwnerPermissions());
    group = PermissionText(AFileInfo.GroupPermissions());
    other = PermissionText(AFileInfo.OtherPermissions());
  } else {
    owner = group = other = AFileInfo.IsReadOnly() ? "r-x" : "rwx";
  }

  // Link count, owner and group are fixed fillers. They are needed so that the size lands at word
  // 5, where Parse looks first.
  std::string line = type + Format("%3s%3s%3s   1 %8s %8s     %8d", owner, group, other, "owner   ", "group   ", size);

  const TqvDateTime modified = AFileInfo.ModifiedDate();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(modified, year, month, day);
  DecodeTime(modified, hour, minute, second, msec);
  line += " ";
  // The month is checked before it is used as an index, so a value outside 1 to 12 cannot read
  // beyond the table.
  line += (month >= 1 && month <= 12) ? std::string(EnglishMonths[static_cast<std::size_t>(month - 1)]) : "Jan";
  line += ' ';
  line += TwoDigits(day);
  // A time stands for a day of the last twelve months, so a later date keeps
  // its year, or reading the line back would move it a year back.
  const TqvDateTime today = Date();
  // One day is 1 in a TqvDateTime, so today + 1 is the coming midnight and times later today still
  // count. With today at 10 March 2024, files from 10 September 2023 on get a time and those of 9
  // September get their year.
  if (modified >= SixMonthsAgo(today) && modified < today + 1)
    line += ' ' + TwoDigits(hour) + ':' + TwoDigits(minute);
  else
    line += ' ' + std::to_string(year);
  line += " ";
  line += AFileInfo.FileName();
  // Written with the blanks around the arrow, the form Parse looks for first.
  if (AFileInfo.IsLink() && !AFileInfo.LinkTarget().empty()) line += " -> " + AFileInfo.LinkTarget();
  return line;
}

// ---------------------------------------------------------------------------
// AS/400

namespace {

// Names are cut at this many bytes when they are read.
constexpr std::size_t kMaxAs400NameLength = 10000;

bool IsAs400Type(std::string_view AWord) { return AWord.starts_with('*') || AWord == "DIR"; }

// *FILE holds members and *DIR is an IFS directory: both are entered, not
// retrieved.
bool IsAs400Directory(std::string_view AWord) { return AWord == "*FILE" || AWord == "*DIR" || AWord == "DIR"; }

// IFS directories are listed as "QOpenSys/"; the slash is no part of the name.
std::string As400Name(std::string_view ALine, int AIndex, bool ADirectory) {
  std::string_view name = FromWord(AIndex, ALine).substr(0, kMaxAs400NameLength);
  // A name that is just "/" is kept, since removing the slash would leave it empty.
  if (ADirectory && name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

TqvDateTime TqvAs400FileInfoParser::ParseDate(std::string_view AText) {
  const std::string_view delimiter = Separator(AText);
  int d = ReadInt(TrimView(Word(1, AText, delimiter)), 0);
  int m = ReadInt(TrimView(Word(2, AText, delimiter)), 0);
  int y = ReadInt(TrimView(Word(3, AText, delimiter)), 0);
  // Day, month, year is assumed, and the swaps correct what cannot be. "25.12.23" stays;
  // "12/25/23" has month 25, so day and month change places; "2023/12/25" has day 2023, so day and
  // year do. "03/04/23" fits as it stands and is 3 April.
  if (m > 12) std::swap(d, m);
  if (d >= 32) std::swap(y, d);
  // Expanded after the swaps: in 2023/12/25 the 25 is the day, not a year.
  y = ExpandTwoDigitYear(y);
  TqvDateTime date = 0;
  return TryEncodeDate(y, m, d, date) ? date : 0;
}

bool TqvAs400FileInfoParser::CanParse(std::string_view ALine) const {
  // The owner is a user profile, which never starts with a digit; OS/2's
  // "0  DIR  12-23-05 ..." does.
  const std::string_view first = TrimView(ALine);
  if (!first.empty() && IsDigitAscii(first.front())) return false;
  const int words = CountWords(ALine, kSpace);
  // Two forms exist: "owner size date time type name" has its type at word 5, and the short "owner
  // type name" has it at word 2. The word count picks the form here, and Parse uses the same
  // limits, so both have to change together.
  if (words >= 6) return IsAs400Type(TrimView(Word(5, ALine)));
  if (words >= 3) return IsAs400Type(TrimView(Word(2, ALine)));
  return false;
}

void TqvAs400FileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  const int words = CountWords(ALine, kSpace);
  if (words > 5) {
    // A size that is no plain number becomes 0, and the rest of the line is still used.
    AFileInfo.SetSize(ReadInt64(Word(2, ALine)));
    // A time without a valid date is no date: 0 stays "none given".
    const TqvDateTime date = ParseDate(Word(3, ALine));
    AFileInfo.SetModifiedDate(date > 0 ? date + ParseTime(Word(4, ALine)) : 0);
    AFileInfo.SetIsDirectory(IsAs400Directory(Word(5, ALine)));
    AFileInfo.SetFileName(As400Name(ALine, 6, AFileInfo.IsDirectory()));
  } else if (words > 2) {
    // The short form has neither size nor date, so those fields are left alone.
    AFileInfo.SetIsDirectory(IsAs400Directory(Word(2, ALine)));
    AFileInfo.SetFileName(As400Name(ALine, 3, AFileInfo.IsDirectory()));
  }
}

// This layout is read but not written; the empty text says so.
std::string TqvAs400FileInfoParser::BuildLine(const TqvFtpFileInfo&) const { return {}; }

// ---------------------------------------------------------------------------
// Helpers of the layouts beyond MS-DOS, Unix and AS/400

namespace {

// "hh:mm", "hh:mm:ss" or "hh:mm:ss.ff" (the fraction is dropped); false for
// anything else or an impossible time.
bool TryReadClock(std::string_view AText, TqvDateTime& ATime) {
  const std::size_t dot = AText.find('.');
  if (dot != std::string_view::npos) {
    int fraction = 0;
    // The fraction is dropped, but it has to be a number, so "10:15.x" is no clock time.
    if (!ParseDecimal(AText.substr(dot + 1), fraction)) return false;
    AText = AText.substr(0, dot);
  }
  const int parts = CountWords(AText, ":");
  // The number of parts is tested first: it rules out an empty text, on which front and back must
  // not be called.
  if (parts < 2 || parts > 3 || AText.front() == ':' || AText.back() == ':' || AText.find("::") != std::string_view::npos)
    return false;
  int hour = 0, minute = 0, second = 0;
  if (!ParseDecimal(Word(1, AText, ":"), hour) || !ParseDecimal(Word(2, AText, ":"), minute)) return false;
  if (parts == 3 && !ParseDecimal(Word(3, AText, ":"), second)) return false;
  // Minutes need two digits, while the hour may have one: "9:05" is a time and "9:5" is not.
  if (Word(2, AText, ":").size() != 2) return false;
  return TryEncodeTime(hour, minute, second, 0, ATime);
}

// Three numbers joined by single ASeparator characters.
bool SplitDate(std::string_view AText, char ASeparator, int& AFirst, int& ASecond, int& AThird) {
  const std::string separator(1, ASeparator);
  // Empty pieces are refused here, so "12--05" cannot pass as a shorter date. On failure the three
  // numbers may be partly filled, and callers must not use them.
  if (AText.empty() || AText.front() == ASeparator || AText.back() == ASeparator ||
      AText.find(separator + separator) != std::string_view::npos || CountWords(AText, separator) != 3)
    return false;
  return ParseDecimal(Word(1, AText, separator), AFirst) && ParseDecimal(Word(2, AText, separator), ASecond) &&
         ParseDecimal(Word(3, AText, separator), AThird);
}

// "2009/08/24".
bool TryReadSlashedIsoDate(std::string_view AText, TqvDateTime& ADate) {
  int year = 0, month = 0, day = 0;
  // Ten characters rule out a two-digit year such as "09/08/24", whose order would be open to
  // doubt.
  return AText.size() == 10 && SplitDate(AText, '/', year, month, day) && TryEncodeDate(year, month, day, ADate);
}

}  // namespace

// ---------------------------------------------------------------------------
// EPLF

namespace {

// The Has flags tell a stated 0 from a fact that was not given, so Parse sets just what the line
// carried. Name points into the listing line and must not outlive it.
struct TEplfEntry {
  bool Directory = false;
  bool HasSize = false;
  std::int64_t Size = 0;
  bool HasTime = false;
  std::int64_t Time = 0;
  bool HasMode = false;
  unsigned Mode = 0;
  std::string_view Name;
};

// Facts up to the tab, each ended by a comma; false when a fact is malformed.
bool ReadEplf(std::string_view ALine, TEplfEntry& AEntry) {
  if (ALine.size() < 3 || ALine.front() != '+') return false;
  // In "+s1024,m86400,up644," followed by a tab and "notes.txt", the tab ends the facts: size
  // 1024, time 86400 seconds, mode 644 octal. Everything after the tab is the name, so commas and
  // blanks in it do no harm.
  const std::size_t tab = ALine.find('\t');
  if (tab == std::string_view::npos) return false;
  AEntry.Name = TrimRightView(ALine.substr(tab + 1));
  if (AEntry.Name.empty()) return false;
  std::string_view facts = ALine.substr(1, tab - 1);
  while (!facts.empty()) {
    const std::size_t comma = facts.find(',');
    // The last fact needs its comma as well; without it the line is not taken for this layout.
    if (comma == std::string_view::npos) return false;
    const std::string_view fact = facts.substr(0, comma);
    facts.remove_prefix(comma + 1);
    if (fact.empty()) continue;
    switch (fact.front()) {
      case '/': AEntry.Directory = true; break;
      case 's':
        if (!ParseDecimal(fact.substr(1), AEntry.Size)) return false;
        AEntry.HasSize = true;
        break;
      case 'm':
        if (!ParseDecimal(fact.substr(1), AEntry.Time)) return false;
        AEntry.HasTime = true;
        break;
      case 'u':
        if (fact.size() > 2 && fact[1] == 'p') {
          unsigned mode = 0;
          for (char c : fact.substr(2)) {
            // The limit is tested before the next digit is added, so mode reaches at most 4095 * 8
            // + 7 = 32767 and cannot overflow however long the digits run. An 8 or 9 is no octal
            // digit and refuses the whole line.
            if (c < '0' || c > '7' || mode > 07777) return false;
            mode = mode * 8 + static_cast<unsigned>(c - '0');
          }
          AEntry.Mode = mode;
          AEntry.HasMode = true;
        }
        break;
      default: break;  // r, i and facts to come carry nothing the record holds
    }
  }
  return true;
}

// Seconds since 1970 UTC in local time; 0 beyond what a date can hold.
TqvDateTime UnixSecondsToLocal(std::int64_t ASeconds) {
  constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31 23:59:59
  constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ULL;
  // The check comes before the arithmetic: a negative value would turn huge as an unsigned number,
  // and the upper limit keeps the product within 64 bits.
  if (ASeconds < 0 || ASeconds > kMaxSeconds) return 0;
  // A file time counts steps of 100 nanoseconds since 1601, ten million to the second. Second 0
  // becomes 11644473600 * 10000000.
  return FileTimeToLocalDateTime((static_cast<std::uint64_t>(ASeconds) + kSecondsFrom1601To1970) * 10000000ULL);
}

}  // namespace

bool TqvEplfFileInfoParser::CanParse(std::string_view ALine) const {
  TEplfEntry entry;
  return ReadEplf(ALine, entry);
}

void TqvEplfFileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  TEplfEntry entry;
  if (!ReadEplf(ALine, entry)) return;
  AFileInfo.SetIsDirectory(entry.Directory);
  if (entry.HasSize) AFileInfo.SetSize(entry.Size);
  if (entry.HasTime) AFileInfo.SetModifiedDate(UnixSecondsToLocal(entry.Time));
  if (entry.HasMode) {
    // Three bits each, from the top: mode 754 octal gives 7 for the owner, 5 for the group and 4
    // for the others. Higher bits are masked off.
    AFileInfo.SetOwnerPermissions(TqvFtpFilePermissions::FromBits(entry.Mode >> 6 & 7u));
    AFileInfo.SetGroupPermissions(TqvFtpFilePermissions::FromBits(entry.Mode >> 3 & 7u));
    AFileInfo.SetOtherPermissions(TqvFtpFilePermissions::FromBits(entry.Mode & 7u));
  }
  AFileInfo.SetFileName(std::string(entry.Name));
}

std::string TqvEplfFileInfoParser::BuildLine(const TqvFtpFileInfo&) const { return {}; }

// ---------------------------------------------------------------------------
// VMS

namespace {

// Name and Protection are views into the line given to ReadVms, so an entry must be used up while
// that line lives.
struct TVmsEntry {
  std::string_view Name;  // with its version
  std::int64_t Blocks = 0;
  TqvDateTime Modified = 0;
  std::string_view Protection;  // "RWED,RWED,RE," without the parentheses
};

// "NAME.EXT;12": a name, then ";" and the version number.
bool IsVmsName(std::string_view AWord) {
  // The last semicolon counts, with something before it and a number after it: "A.TXT;3" passes,
  // ";3" and "A.TXT;" do not. A word with a "[", as in "[DATA]A.TXT;1", is refused too.
  const std::size_t semicolon = AWord.rfind(';');
  int version = 0;
  return semicolon != std::string_view::npos && semicolon > 0 && ParseDecimal(AWord.substr(semicolon + 1), version) &&
         AWord.find('[') == std::string_view::npos;
}

// "29-JAN-1996".
bool TryReadVmsDate(std::string_view AText, TqvDateTime& ADate) {
  if (CountWords(AText, "-") != 3 || AText.front() == '-' || AText.back() == '-' ||
      AText.find("--") != std::string_view::npos)
    return false;
  int day = 0, year = 0;
  // TextIndexOf gives -1 for an unknown month, so adding 1 yields 0 for "not found" and 1 to 12
  // for the months.
  const int month = TextIndexOf(Word(2, AText, "-"), std::span<const std::string_view>(EnglishMonths)) + 1;
  if (month == 0 || !ParseDecimal(Word(1, AText, "-"), day) || !ParseDecimal(Word(3, AText, "-"), year)) return false;
  return Word(3, AText, "-").size() == 4 && TryEncodeDate(year, month, day, ADate);
}

bool ReadVms(std::string_view ALine, TVmsEntry& AEntry) {
  const int words = CountWords(ALine, kSpace);
  // Name, size, date and time are required; owner and protection make up to six words, as in
  // "A.TXT;3 4/6 29-JAN-1996 10:15 [GRP,OWN] (RWED,RWED,RE,)".
  if (words < 4 || words > 6) return false;
  const int nameStart = FindWordStart(1, ALine, kSpace);
  const std::string name = Word(1, ALine);
  if (!IsVmsName(name)) return false;
  // The view is taken from ALine and not from the local copy, which is gone when this method
  // returns.
  AEntry.Name = ALine.substr(static_cast<std::size_t>(nameStart - 1), name.size());

  // "used/allocated" blocks, or the used blocks alone
  const std::string size = Word(2, ALine);
  const std::size_t slash = size.find('/');
  std::int64_t allocated = 0;
  // Without a slash the position is npos and substr takes the whole word, so "4" and "4/6" both
  // give 4 blocks. The allocated number is checked for its form and dropped.
  if (!ParseDecimal(std::string_view(size).substr(0, slash), AEntry.Blocks)) return false;
  if (slash != std::string::npos && !ParseDecimal(std::string_view(size).substr(slash + 1), allocated)) return false;
  // Parse multiplies the blocks by 512, and this limit keeps the product within 64 bits.
  if (AEntry.Blocks > INT64_MAX / 512) return false;

  TqvDateTime date = 0, time = 0;
  if (!TryReadVmsDate(Word(3, ALine), date) || !TryReadClock(Word(4, ALine), time)) return false;
  AEntry.Modified = date + time;

  // The owner "[GROUP,OWNER]" and the protection "(S,O,G,W)", either optional.
  for (int i = 5; i <= words; ++i) {
    const std::string word = Word(i, ALine);
    // The owner is accepted at word 5 alone and the protection as the last word alone, so the two
    // cannot come in the wrong order or twice.
    if (word.size() >= 2 && word.front() == '[' && word.back() == ']' && i == 5) continue;
    if (word.size() >= 2 && word.front() == '(' && word.back() == ')' && i == words) {
      const int start = FindWordStart(i, ALine, kSpace);
      // FindWordStart counts from 1, so its result used as an offset from 0 is already the
      // character after the "(". Two characters less in length drop both parentheses.
      AEntry.Protection = ALine.substr(static_cast<std::size_t>(start), word.size() - 2);
      continue;
    }
    return false;
  }
  return true;
}

TqvFtpFilePermissions VmsPermissions(std::string_view APiece) {
  TqvFtpFilePermissions r;
  // Other letters, such as the "D" in "RWED", have no counterpart in the record and are passed
  // over.
  for (char c : APiece) {
    if (c == 'R') r.Include(fpRead);
    if (c == 'W') r.Include(fpWrite);
    if (c == 'E') r.Include(fpExecute);
  }
  return r;
}

}  // namespace

bool TqvVmsFileInfoParser::CanParse(std::string_view ALine) const {
  TVmsEntry entry;
  return ReadVms(ALine, entry);
}

void TqvVmsFileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  TVmsEntry entry;
  if (!ReadVms(ALine, entry)) return;
  std::string_view name = entry.Name;
  // ReadVms has accepted the name, so a semicolon is there to be found.
  const std::string_view plain = name.substr(0, name.rfind(';'));
  const bool directory = plain.size() > 4 && SameTextAscii(plain.substr(plain.size() - 4), ".DIR");
  // A directory loses both extension and version, "DATA.DIR;1" becoming "DATA", while a file keeps
  // its version as in "A.TXT;3".
  if (directory) name = plain.substr(0, plain.size() - 4);
  AFileInfo.SetIsDirectory(directory);
  AFileInfo.SetFileName(std::string(name));
  // Sizes come in blocks of 512 bytes, so 4 blocks are shown as 2048 bytes; the exact length
  // within the last block is not in the line.
  AFileInfo.SetSize(entry.Blocks * 512);
  AFileInfo.SetModifiedDate(entry.Modified);
  if (!entry.Protection.empty()) {
    // system, owner, group, world
    const std::string_view p = entry.Protection;
    // Empty pieces ("RE,,") stand for no rights, so split at each comma.
    std::size_t first = p.find(',');
    // In "RWED,RWED,RE," the commas are at 4, 9 and 12: the owner gets "RWED", the group "RE" and
    // the others nothing. The system piece before the first comma is not used. Once a comma is
    // missing, npos is handed on and the later pieces come out empty.
    std::size_t second = first == std::string_view::npos ? first : p.find(',', first + 1);
    std::size_t third = second == std::string_view::npos ? second : p.find(',', second + 1);
    const auto piece = [&](std::size_t AFrom, std::size_t ATo) {
      if (AFrom == std::string_view::npos) return std::string_view{};
      return p.substr(AFrom + 1, ATo == std::string_view::npos ? std::string_view::npos : ATo - AFrom - 1);
    };
    AFileInfo.SetOwnerPermissions(VmsPermissions(piece(first, second)));
    AFileInfo.SetGroupPermissions(VmsPermissions(piece(second, third)));
    AFileInfo.SetOtherPermissions(VmsPermissions(piece(third, std::string_view::npos)));
    // Set inside this block because a line without protection says nothing about writing, and the
    // flag then keeps its earlier value.
    AFileInfo.SetIsReadOnly(!AFileInfo.OwnerPermissions().Contains(fpWrite));
  }
}

std::string TqvVmsFileInfoParser::BuildLine(const TqvFtpFileInfo&) const { return {}; }

// Cuts the raw bytes into lines and converts them from ACharSet one by one. Lines with a zero byte
// go unconverted to ASkipped. Both lists are added to, not cleared. The last line needs no line
// end, and a line end at the very end adds no empty line.
void SplitFtpListingLines(std::string_view AData, const std::string& ACharSet, TqvStringList& ALines,
                          TqvStringList& ASkipped) {
  std::size_t start = 0;
  while (start < AData.size()) {
    std::size_t end = AData.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? AData.size() : end + 1;
    if (end == std::string_view::npos) end = AData.size();
    // One carriage return is dropped, and the test against start keeps the look back inside the
    // current line when that line is empty.
    if (end > start && AData[end - 1] == '\r') --end;
    const std::string_view line = AData.substr(start, end - start);
    // GetString takes its length as an int, so a longer line is limited to INT_MAX instead of
    // turning into a negative number.
    const int length = static_cast<int>(std::min<std::size_t>(line.size(), INT_MAX));
    if (line.find('\0') != std::string_view::npos)
      ASkipped.Add(std::string(line));
    else
      ALines.Add(TqvTranslator::GetString(line.data(), length, ACharSet));
    start = next;
  }
}

// Puts entries back together whose long name was sent on a line of its own. Run it before the
// lines are parsed: neither half alone is a complete VMS entry.
void JoinFtpListingLines(TqvStringList& AList) {
  const TqvVmsFileInfoParser vms;
  // Count is asked again in each round because joining makes the list shorter.
  for (int i = 0; i + 1 < AList.Count(); ++i) {
    const std::string_view line = TrimView(AList[i]);
    // The rest of the entry follows indented.
    const std::string& next = AList[i + 1];
    if (CountWords(line, kSpace) != 1 || !IsVmsName(line) || next.empty() || next[0] != ' ') continue;
    const std::string joined = std::string(line) + " " + std::string(TrimView(next));
    // The two lines are merged only if the result reads as a full VMS entry. A file that just
    // happens to be named like "A;1" in another layout thus keeps its line.
    if (!vms.CanParse(joined)) continue;
    AList.SetStrings(i, joined);
    // The second half has moved into entry i, and without this it would be parsed again as an
    // entry of its own.
    AList.Delete(i + 1);
  }
}

// ---------------------------------------------------------------------------
// NetWare

namespace {

// "[RWCEAFMS]" or with dashes for rights not granted.
bool IsNetWareRights(std::string_view AWord) {
  // At least one character is needed between the brackets, so "[]" is refused.
  if (AWord.size() < 3 || AWord.front() != '[' || AWord.back() != ']') return false;
  for (char c : AWord.substr(1, AWord.size() - 2))
    if (std::string_view("RWCEAFMS-").find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace

bool TqvNetWareFileInfoParser::CanParse(std::string_view ALine) const {
  const std::string type = Word(1, ALine);
  // The type must be exactly "d" or "-", in lower case. The rights in word 2 are what separates
  // this layout from Unix, whose CanParse turns a "[" there away.
  if ((type != "d" && type != "-") || !IsNetWareRights(Word(2, ALine))) return false;
  TqvFtpFileInfo trial;
  Parse(trial, ALine);
  return !trial.FileName().empty();
}

void TqvNetWareFileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  // Eight words at least, as in "d [RWCEAFMS] ADMIN 512 Feb 07 00:31 DATA": type, rights, owner,
  // size, three for the date and the name.
  if (CountWords(ALine, kSpace) < 8) return;
  const std::string rights = Word(2, ALine);
  if (!IsNetWareRights(rights)) return;
  std::int64_t size = 0;
  TqvDateTime date = 0;
  // Everything that can fail is read before the first field is set, so a refused line leaves the
  // record as it was. CanParse relies on this when it looks for an empty name.
  if (!ParseDecimal(Word(4, ALine), size) || !TryReadMonthDayDate(ALine, 5, date)) return;
  const std::string_view name = AfterWord(7, ALine);
  if (TrimView(name).empty()) return;
  AFileInfo.SetIsDirectory(Word(1, ALine) == "d");
  AFileInfo.SetSize(size);
  AFileInfo.SetModifiedDate(date);
  TqvFtpFilePermissions owner;
  // The rights listed are put down as the owner's. Only R and W are carried over; group and others
  // are not set.
  if (rights.find('R') != std::string::npos) owner.Include(fpRead);
  if (rights.find('W') != std::string::npos) owner.Include(fpWrite);
  AFileInfo.SetOwnerPermissions(owner);
  AFileInfo.SetIsReadOnly(!owner.Contains(fpWrite));
  AFileInfo.SetFileName(std::string(name));
}

std::string TqvNetWareFileInfoParser::BuildLine(const TqvFtpFileInfo&) const { return {}; }

// ---------------------------------------------------------------------------
// OS/2

namespace {

bool IsOs2Attribute(std::string_view AWord) {
  if (AWord == "DIR") return true;
  if (AWord.empty() || AWord.size() > 4) return false;
  for (char c : AWord)
    if (std::string_view("ARHS").find(c) == std::string_view::npos) return false;
  return true;
}

// "12-23-05" (month, day, two-digit year) or with a four-digit year.
bool TryReadOs2Date(std::string_view AText, TqvDateTime& ADate) {
  int month = 0, day = 0, year = 0;
  if (!SplitDate(AText, '-', month, day, year)) return false;
  // Eight characters mean a two-digit year and ten a four-digit one; other lengths, such as that
  // of "1-2-05", are refused.
  if (AText.size() != 8 && AText.size() != 10) return false;
  if (AText.size() == 8) year = ExpandTwoDigitYear(year);
  return TryEncodeDate(year, month, day, ADate);
}

struct TOs2Entry {
  std::int64_t Size = 0;
  bool Directory = false;
  bool ReadOnly = false;
  TqvDateTime Modified = 0;
  std::string_view Name;
};

bool ReadOs2(std::string_view ALine, TOs2Entry& AEntry) {
  if (!ParseDecimal(Word(1, ALine), AEntry.Size)) return false;
  const int words = CountWords(ALine, kSpace);
  int i = 2;
  // Up to three attribute words may stand between size and date. The loop leaves i at the first
  // word that is none, which must be the date: word 3 in "0 DIR 12-23-05 10:25  OS2", word 2 for a
  // file without attributes.
  for (; i <= words && i <= 4 && IsOs2Attribute(Word(i, ALine)); ++i) {
    const std::string attribute = Word(i, ALine);
    if (attribute == "DIR") AEntry.Directory = true;
    else if (attribute.find('R') != std::string::npos) AEntry.ReadOnly = true;
  }
  TqvDateTime date = 0, time = 0;
  if (!TryReadOs2Date(Word(i, ALine), date) || !TryReadClock(Word(i + 1, ALine), time)) return false;
  AEntry.Modified = date + time;
  AEntry.Name = AfterWord(i + 1, ALine);
  // Two blanks stand between the time and the name.
  if (AEntry.Name.starts_with(' ')) AEntry.Name.remove_prefix(1);
  // Further blanks stay part of the name, but a name of nothing but blanks is refused.
  return !TrimView(AEntry.Name).empty();
}

}  // namespace

bool TqvOs2FileInfoParser::CanParse(std::string_view ALine) const {
  TOs2Entry entry;
  return ReadOs2(ALine, entry);
}

void TqvOs2FileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  TOs2Entry entry;
  if (!ReadOs2(ALine, entry)) return;
  AFileInfo.SetIsDirectory(entry.Directory);
  AFileInfo.SetIsReadOnly(entry.ReadOnly);
  // The number in front of a directory is not taken as its size.
  if (!entry.Directory) AFileInfo.SetSize(entry.Size);
  AFileInfo.SetModifiedDate(entry.Modified);
  AFileInfo.SetFileName(std::string(entry.Name));
}

std::string TqvOs2FileInfoParser::BuildLine(const TqvFtpFileInfo&) const { return {}; }

// ---------------------------------------------------------------------------
// MVS

namespace {

// Qualifiers of up to 8 letters, digits, national characters (@ # $) or
// hyphens, joined by dots; at most 44 characters.
bool IsDatasetName(std::string_view AName) {
  if (AName.empty() || AName.size() > 44 || AName.front() == '.' || AName.back() == '.') return false;
  std::size_t qualifier = 0;
  for (char c : AName) {
    if (c == '.') {
      // A count of 0 at a dot means two dots in a row. In "SYS1.PROCLIB" the count reaches 4,
      // restarts at the dot and ends at 7.
      if (qualifier == 0) return false;
      qualifier = 0;
      continue;
    }
    if (!IsDigitAscii(c) && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && c != '@' && c != '#' && c != '$' &&
        c != '-')
      return false;
    if (++qualifier > 8) return false;
  }
  return true;
}

bool IsDsorg(std::string_view AWord) {
  // Whole words are compared, in upper case. This closed list helps ReadMvs tell a data set line
  // from other lines with as many columns.
  static constexpr std::string_view kDsorgs[] = {"PS", "PO", "PO-E", "DA", "IS", "VS", "PS-E", "PSU", "POU"};
  return std::find(std::begin(kDsorgs), std::end(kDsorgs), AWord) != std::end(kDsorgs);
}

// Referred stays 0 when the line gives no date. Name is a copy, so unlike the views in the other
// entry types it does not depend on the line.
struct TMvsEntry {
  bool Directory = false;
  TqvDateTime Referred = 0;
  std::string Name;
};

bool ReadMvs(std::string_view ALine, TMvsEntry& AEntry) {
  const int words = CountWords(ALine, kSpace);
  // Migrated data sets show nothing but the word and the name.
  if (words == 2 && Word(1, ALine) == "Migrated") {
    AEntry.Name = Word(2, ALine);
    return IsDatasetName(AEntry.Name);
  }
  // Nine words without Recfm, ten with it, as in "VOL001 3390 2009/08/24 1 15 FB 80 27920 PS
  // USER.DATA". Columns before the gap are counted from the front and those behind it from the
  // end, so one set of rules serves both.
  if (words < 9 || words > 10) return false;
  AEntry.Name = Word(words, ALine);
  const std::string dsorg = Word(words - 1, ALine);
  int unit = 0;
  if (!IsDatasetName(AEntry.Name) || !IsDsorg(dsorg) || !ParseDecimal(Word(2, ALine), unit)) return false;
  const std::string referred = Word(3, ALine);
  // "**NONE**" is a valid entry without a date; any other text must be one.
  if (referred != "**NONE**" && !TryReadSlashedIsoDate(referred, AEntry.Referred)) return false;
  // Extents and tracks used, then (Recfm missing for some) Lrecl and BlkSz.
  int number = 0;
  for (int i = 4; i <= 5; ++i)
    if (!ParseDecimal(Word(i, ALine), number)) return false;
  // These are the two numbers before the dsorg: words 6 and 7 of nine, or 7 and 8 of ten. Like the
  // ones above, they are read to recognise the layout and their values are dropped.
  for (int i = words - 3; i <= words - 2; ++i)
    if (!ParseDecimal(Word(i, ALine), number)) return false;
  // PO, PO-E and POU hold members, so they are shown as directories that can be entered.
  AEntry.Directory = dsorg.starts_with("PO");
  return true;
}

// "01.03": version and modification level.
bool IsVersionLevel(std::string_view AWord) {
  int version = 0, level = 0;
  // The length and the dot are tested first, so both pieces are two characters long. The dot also
  // keeps member lines apart from data set lines, where word 2 is a plain number.
  return AWord.size() == 5 && AWord[2] == '.' && ParseDecimal(AWord.substr(0, 2), version) &&
         ParseDecimal(AWord.substr(3, 2), level);
}

bool ReadMvsMember(std::string_view ALine, std::string& AName, TqvDateTime& AChanged) {
  const int words = CountWords(ALine, kSpace);
  // Exactly nine words, as in "PROG1 01.03 2009/08/20 2009/08/24 10:15 120 100 0 USER1". The last
  // word is not checked.
  if (words != 9) return false;
  // AName is filled before the line is proven, so it counts only when the result is true.
  AName = Word(1, ALine);
  TqvDateTime created = 0, changed = 0, time = 0;
  if (AName.size() > 8 || !IsDatasetName(AName) || !IsVersionLevel(Word(2, ALine)) ||
      !TryReadSlashedIsoDate(Word(3, ALine), created) || !TryReadSlashedIsoDate(Word(4, ALine), changed) ||
      !TryReadClock(Word(5, ALine), time))
    return false;
  int number = 0;
  for (int i = 6; i <= 8; ++i)
    if (!ParseDecimal(Word(i, ALine), number)) return false;
  // The date of creation is checked to recognise the layout; the record gets the date of the last
  // change together with its time.
  AChanged = changed + time;
  return true;
}

}  // namespace

bool TqvMvsFileInfoParser::CanParse(std::string_view ALine) const {
  TMvsEntry entry;
  return ReadMvs(ALine, entry);
}

void TqvMvsFileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  TMvsEntry entry;
  if (!ReadMvs(ALine, entry)) return;
  AFileInfo.SetIsDirectory(entry.Directory);
  // The date of last reference is the one date such a line has, so it stands for the modified
  // date; 0 means there is none. No size is set.
  AFileInfo.SetModifiedDate(entry.Referred);
  AFileInfo.SetFileName(entry.Name);
}

std::string TqvMvsFileInfoParser::BuildLine(const TqvFtpFileInfo&) const { return {}; }

bool TqvMvsMemberFileInfoParser::CanParse(std::string_view ALine) const {
  std::string name;
  TqvDateTime changed = 0;
  return ReadMvsMember(ALine, name, changed);
}

void TqvMvsMemberFileInfoParser::Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const {
  std::string name;
  TqvDateTime changed = 0;
  if (!ReadMvsMember(ALine, name, changed)) return;
  // Sizes in these lines are not carried over, and the size field is left alone.
  AFileInfo.SetModifiedDate(changed);
  AFileInfo.SetFileName(name);
}

std::string TqvMvsMemberFileInfoParser::BuildLine(const TqvFtpFileInfo&) const { return {}; }

}  // namespace qv
