/*
 * Keeps an index of header fields over a string list that belongs to the caller, and reads and
 * edits those lines through it. Parse walks the block up to its first blank line and records lower
 * case names with their line numbers; lookups go from a name to an index and from there to the
 * lines. Values are cut from the lines on demand, so nothing but the index is cached. Edits that
 * add or remove lines shift the numbers, so the index has to be rebuilt by Parse before it is used
 * again.
 */
#include "http/qvHeaderFieldList.h"

#include <algorithm>

#include "util/qvUtils.h"

namespace qv {

namespace {

bool IsContinuationStarter(char C) { return C == '\t' || C == ' '; }

}  // namespace

TqvHeaderFieldList::TqvHeaderFieldList() : FNames(std::make_unique<TqvStringList>()) {}

TqvHeaderFieldList::~TqvHeaderFieldList() = default;

std::string TqvHeaderFieldList::GetQuoteChars() const { return "\"'"; }
std::string TqvHeaderFieldList::GetParamEndChars() const { return ",;"; }
std::string TqvHeaderFieldList::GetSpaceChars() const { return "\t\n\r "; }

std::string TqvHeaderFieldList::FormatField(const std::string& AName, const std::string& AValue) {
  return AValue.empty() ? AName + ":" : AName + ": " + AValue;
}

// The index may be stale when someone else changed Lines: a field whose line
// is gone counts as absent.
bool TqvHeaderFieldList::ValidIndex(int AIndex) const {
  if (!FLines || AIndex < 0 || AIndex >= FNames->Count()) return false;
  const auto line = FNames->Integers(AIndex);
  return line >= 0 && line < FLines->Count();
}

// A blank line is no continuation, so joining stops at the end of the block. FLines is not tested
// here: callers pass ValidIndex first.
bool TqvHeaderFieldList::IsContinuation(int ALine) const {
  if (ALine < 0 || ALine >= FLines->Count()) return false;
  const std::string& line = FLines->Strings(ALine);
  return !line.empty() && IsContinuationStarter(line[0]);
}

int TqvHeaderFieldList::Parse(int AStartIndex, TqvStringList* ALines) {
  FStartIndex = AStartIndex;
  FNames->Clear();
  FLines = ALines;
  int i = std::max(AStartIndex, 0);
  if (FLines) {
    for (; i < FLines->Count(); ++i) {
      const std::string& line = FLines->Strings(i);
      // The blank line ends the header block, and its index becomes FEndIndex, so new fields land
      // in front of it. Without a blank line FEndIndex is the line count.
      if (line.empty()) break;
      if (IsContinuationStarter(line[0])) continue;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // The name is stored untrimmed up to the colon, so its length is also the colon's position
      // in the line: "Host: a" gives "host" and 4. GetFieldName and GetFieldValueAt rely on this.
      const int index = FNames->Add(LowerCaseAscii(line.substr(0, colon)));
      FNames->SetIntegers(index, i);
    }
  }
  FEndIndex = i;
  return FEndIndex;
}

// Compares in lower case, as Parse stored the names. With duplicate fields the first one is found.
int TqvHeaderFieldList::IndexOfField(const std::string& AName) const {
  const std::string name = LowerCaseAscii(AName);
  for (int i = 0; i < FNames->Count(); ++i)
    if (FNames->Strings(i) == name) return i;
  return -1;
}

int TqvHeaderFieldList::LineOf(int AIndex) const {
  if (AIndex < 0 || AIndex >= FNames->Count()) return -1;
  return static_cast<int>(FNames->Integers(AIndex));
}

int TqvHeaderFieldList::LastLineOf(int AIndex) const {
  if (!ValidIndex(AIndex)) return -1;
  int last = LineOf(AIndex);
  while (IsContinuation(last + 1)) ++last;
  return last;
}

std::string TqvHeaderFieldList::GetFieldName(int AIndex) const {
  if (!ValidIndex(AIndex)) return {};
  // Cut from the line itself, since the index has lost the original upper and lower case.
  return FLines->Strings(LineOf(AIndex)).substr(0, FNames->Strings(AIndex).size());
}

std::string TqvHeaderFieldList::GetFieldValueAt(int AIndex) const {
  if (!ValidIndex(AIndex)) return {};
  const int first = LineOf(AIndex);
  const std::string& line = FLines->Strings(first);
  // The indexed name is the text before the line's first colon.
  std::string value = line.substr(std::min(FNames->Strings(AIndex).size() + 1, line.size()));
  // One blank behind the colon is dropped; further ones belong to the raw value.
  if (!value.empty() && IsContinuationStarter(value[0])) value.erase(0, 1);
  // "A: x" followed by a line of a tab and "y" gives "xy"; with a space in place of the tab it
  // gives "x y".
  for (int i = first + 1; IsContinuation(i); ++i) {
    const std::string& next = FLines->Strings(i);
    // A folding tab is dropped; a folding space stays part of the value.
    value += next[0] == '\t' ? next.substr(1) : next;
  }
  return value;
}

std::string TqvHeaderFieldList::GetFieldValueTrimmed(int AIndex) const { return TrimText(GetFieldValueAt(AIndex)); }

std::string TqvHeaderFieldList::GetFieldValue(const std::string& AName) const {
  // The -1 of an absent field fails ValidIndex further down, so the result is empty.
  return GetFieldValueTrimmed(IndexOfField(AName));
}

int TqvHeaderFieldList::InsertLine(int AIndex, const std::string& ALine) {
  // An empty line would end the block at that point, so it is refused.
  if (!FLines || ALine.empty()) return FEndIndex;
  // The upper bound keeps the line in front of the closing blank line; the line count is included
  // because the owner may have shortened the list since the last Parse.
  const int index = std::clamp(AIndex, 0, std::min(FEndIndex, FLines->Count()));
  FLines->Insert(index, ALine);
  return Parse(FStartIndex, FLines);
}

// Separate from AddField, which ignores empty values.
void TqvHeaderFieldList::AddEmptyField(const std::string& AName) { InsertLine(FEndIndex, AName + ":"); }

void TqvHeaderFieldList::AddField(const std::string& AName, const std::string& AValue) {
  if (AValue.empty()) return;
  InsertLine(FEndIndex, FormatField(AName, AValue));
}

void TqvHeaderFieldList::AddFieldIfAbsent(const std::string& AName, const std::string& AValue) {
  if (IndexOfField(AName) < 0) AddField(AName, AValue);
}

// Leaves the index as it was, so the line numbers of later fields are stale until Parse runs;
// RemoveField does both.
void TqvHeaderFieldList::DeleteFieldAt(int AIndex) {
  if (!ValidIndex(AIndex)) return;
  const int line = LineOf(AIndex);
  // After each deletion the next line moves up to the same number, so the loop tests that number
  // again until no continuation is left there.
  FLines->Delete(line);
  while (IsContinuation(line)) FLines->Delete(line);
}

void TqvHeaderFieldList::RemoveField(const std::string& AName) {
  const int index = IndexOfField(AName);
  if (index < 0) return;
  DeleteFieldAt(index);
  Parse(FStartIndex, FLines);
}

// Appends to the last physical line of the field, so folded values grow at their end. With ';' as
// delimiter, "Cookie: a=1" plus b and 2 becomes "Cookie: a=1; b=2". The line count does not
// change, so no new Parse is needed.
void TqvHeaderFieldList::AddParamAt(int AIndex, const std::string& AParamName, const std::string& AValue) {
  if (!ValidIndex(AIndex)) return;
  std::string item = AParamName;
  if (item.empty() || item.back() != '=') item += '=';
  item += TrimText(AValue);
  const int last = LastLineOf(AIndex);
  std::string line = FLines->Strings(last);
  const std::string trimmed = TrimText(line);
  // No delimiter goes right behind the field's colon or behind one already there.
  if (!trimmed.empty() && trimmed.back() != ':' && trimmed.back() != FItemDelimiter) line += FItemDelimiter;
  line += ' ';
  line += item;
  FLines->SetStrings(last, line);
}

void TqvHeaderFieldList::AddParam(const std::string& AName, const std::string& AParamName, const std::string& AValue) {
  if (TrimText(AValue).empty()) return;
  const int index = IndexOfField(AName);
  if (index >= 0) AddParamAt(index, AParamName, AValue);
}

void TqvHeaderFieldList::AddQuotedParam(const std::string& AName, const std::string& AParamName,
                                        const std::string& AValue) {
  std::string value = AValue;
  // An empty value becomes a pair of quotes and so passes AddParam's test for empty values. A
  // value with a double quote at either end is taken as it is.
  if (value.empty() || (value.front() != '"' && value.back() != '"')) value = '"' + value + '"';
  AddParam(AName, AParamName, value);
}

// A plain substring search: every occurrence of the name is tried, so a
// name right after a partial match of itself ("nnonce=") is still found.
std::size_t TqvHeaderFieldList::FindParamName(const std::string& ASource, const std::string& AName,
                                              std::size_t& AMatchLength) const {
  const std::string spaces = GetSpaceChars();
  for (std::size_t start = ASource.find(AName); start != std::string::npos; start = ASource.find(AName, start + 1)) {
    std::size_t next = start + AName.size();
    while (next < ASource.size() && spaces.find(ASource[next]) != std::string::npos) ++next;
    if (next < ASource.size() && ASource[next] == '=') {
      // For "realm =" this is 5 for the name, 1 for the space and 1 for '=', 7 in all.
      AMatchLength = next + 1 - start;
      return start;
    }
  }
  return std::string::npos;
}

std::string TqvHeaderFieldList::FindParam(const std::string& ASource, const std::string& AParamName, int& APosition,
                                          int& ALength) const {
  std::size_t start = 0;
  std::size_t prefix = 0;
  // An empty name with a non-empty source skips the search, so start and prefix stay 0 and the
  // value is read from the beginning.
  if (!AParamName.empty() || ASource.empty()) {
    start = FindParamName(LowerCaseAscii(ASource), LowerCaseAscii(AParamName), prefix);
    if (AParamName.empty() || start == std::string::npos) {
      APosition = 0;
      ALength = 0;
      return {};
    }
  }
  APosition = static_cast<int>(start) + 1;
  // Holds when neither a closing quote nor an end character follows: the value runs to the end of
  // the source.
  ALength = static_cast<int>(ASource.size() - start);
  std::string value = ASource.substr(start + prefix);

  const std::string quotes = GetQuoteChars();
  const std::string ends = GetParamEndChars();
  // Inside quotes the end characters do not count, and only the same quote character closes. For a
  // in a="x,y", b=1 the prefix is 2 and the closing quote is at i = 4, so the length is 7 and the
  // value keeps its quotes.
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == 0 && quotes.find(c) != std::string::npos) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      value.resize(i + 1);
      ALength = static_cast<int>(prefix + i + 1);
      break;
    } else if (quote == 0 && ends.find(c) != std::string::npos) {
      value.resize(i);
      ALength = static_cast<int>(prefix + i);
      break;
    }
  }
  return value;
}

std::string TqvHeaderFieldList::GetParam(const std::string& ASource, const std::string& AParamName) const {
  int position = 0;
  int length = 0;
  std::string value = TrimText(FindParam(ASource, AParamName, position, length));
  const std::string quotes = GetQuoteChars();
  // A value of a single quote character passes both tests, so the size is checked before cutting
  // and the result is empty.
  if (!value.empty() && quotes.find(value.front()) != std::string::npos &&
      quotes.find(value.back()) != std::string::npos)
    value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
  return value;
}

}  // namespace qv
