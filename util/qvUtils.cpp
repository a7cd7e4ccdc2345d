#include "util/qvUtils.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "util/qvTranslator.h"

namespace qv {

int TwoDigitYearCenturyWindow = 50;

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer, returns 0 on success); either is served.
[[maybe_unused]] const char* ErrorTextOf(char* AResult, char*) { return AResult; }
[[maybe_unused]] const char* ErrorTextOf(int AResult, char* ABuffer) { return AResult == 0 ? ABuffer : nullptr; }

bool IsDelimiter(char C, std::string_view ADelimiters) { return ADelimiters.find(C) != std::string_view::npos; }

// 0-based start of word AIndex (from 1), npos when there are fewer words.
std::size_t WordStart(int AIndex, std::string_view AText, std::string_view ADelimiters) {
  if (AIndex < 1) return std::string_view::npos;
  int word = 0;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    if (IsDelimiter(AText[i], ADelimiters)) continue;
    if (i == 0 || IsDelimiter(AText[i - 1], ADelimiters)) {
      if (++word == AIndex) return i;
    }
  }
  return std::string_view::npos;
}

char HexDigit(unsigned AValue) { return "0123456789ABCDEF"[AValue & 0x0F]; }

void AppendHex(std::string& AOut, std::uint8_t AByte) {
  AOut += HexDigit(AByte >> 4);
  AOut += HexDigit(AByte);
}

// Keeps a list's change notification to one event for a whole operation.
class TUpdateGuard {
public:
  explicit TUpdateGuard(TqvStringList& AList) : FList(AList) { FList.BeginUpdate(); }
  ~TUpdateGuard() { FList.EndUpdate(); }
  TUpdateGuard(const TUpdateGuard&) = delete;
  TUpdateGuard& operator=(const TUpdateGuard&) = delete;

private:
  TqvStringList& FList;
};

int ToInt(std::int64_t AValue) { return static_cast<int>(std::clamp<std::int64_t>(AValue, INT_MIN, INT_MAX)); }

}  // namespace

// ---------------------------------------------------------------------------

std::string GetSystemErrorText(int ACode) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // Numbers the system does not know only get a made-up "Unknown error N".
  if (!strerrorname_np(ACode)) return {};
#endif
  char buf[256] = {};
  const char* text = ErrorTextOf(strerror_r(ACode, buf, sizeof buf), buf);
  if (!text) return {};
  std::string result = TrimText(text);
  if (result.rfind("Unknown error", 0) == 0) return {};
  return result;
}

// ---------------------------------------------------------------------------

int PosFrom(std::string_view ASubStr, std::string_view AText, int AStartPos) {
  if (AStartPos <= 0 || ASubStr.empty()) return 0;
  const auto start = static_cast<std::size_t>(AStartPos);
  if (start + ASubStr.size() - 1 > AText.size()) return 0;
  const std::size_t p = AText.find(ASubStr, start - 1);
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

int LastTextPos(std::string_view ASubStr, std::string_view AText, int AStartPos) {
  const int sub = static_cast<int>(ASubStr.size());
  const int len = static_cast<int>(AText.size());
  int start = AStartPos == -1 ? len : AStartPos;
  if (start > len - sub + 1) start = len - sub + 1;
  for (int i = start; i >= 1; --i)
    if (SameTextAscii(AText.substr(static_cast<std::size_t>(i - 1), ASubStr.size()), ASubStr)) return i;
  return 0;
}

int CountWords(std::string_view AText, std::string_view ADelimiters) {
  int count = 0;
  for (std::size_t i = 0; i < AText.size(); ++i)
    if (!IsDelimiter(AText[i], ADelimiters) && (i == 0 || IsDelimiter(AText[i - 1], ADelimiters))) ++count;
  return count;
}

int FindWordStart(int AIndex, std::string_view AText, std::string_view ADelimiters) {
  const std::size_t p = WordStart(AIndex, AText, ADelimiters);
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

std::string GetWord(int AIndex, std::string_view AText, std::string_view ADelimiters) {
  const std::size_t p = WordStart(AIndex, AText, ADelimiters);
  if (p == std::string_view::npos) return {};
  std::size_t e = p;
  while (e < AText.size() && !IsDelimiter(AText[e], ADelimiters)) ++e;
  return std::string(AText.substr(p, e - p));
}

int TextIndexOf(std::string_view AText, std::span<const std::string_view> AArray) {
  for (std::size_t i = 0; i < AArray.size(); ++i)
    if (SameTextAscii(AArray[i], AText)) return static_cast<int>(i);
  return -1;
}

int TextIndexOf(std::string_view AText, std::span<const std::string> AArray) {
  for (std::size_t i = 0; i < AArray.size(); ++i)
    if (SameTextAscii(AArray[i], AText)) return static_cast<int>(i);
  return -1;
}

std::string QuoteText(const std::string& AText, std::string_view ALeft, std::string_view ARight) {
  if (!AText.empty() && (AText.starts_with(ALeft) || AText.ends_with(ARight))) return AText;
  std::string r;
  r.reserve(ALeft.size() + AText.size() + ARight.size());
  r.append(ALeft).append(AText).append(ARight);
  return r;
}

// ---------------------------------------------------------------------------

std::string BytesToHexText(const TqvByteArray& ABytes, std::string_view ASeparator) {
  std::string r;
  for (std::size_t i = 0; i < ABytes.size(); ++i) {
    if (i > 0) r.append(ASeparator);
    AppendHex(r, ABytes[i]);
  }
  return r;
}

std::string BufferToHexText(const void* ABuffer, int ACount) {
  std::string r;
  if (!ABuffer || ACount <= 0) return r;
  const auto* p = static_cast<const std::uint8_t*>(ABuffer);
  r.reserve(static_cast<std::size_t>(ACount) * 2);
  for (int i = 0; i < ACount; ++i) AppendHex(r, p[i]);
  return r;
}

void AppendWordBigEndian(std::uint16_t AValue, TqvByteArray& ABytes, int& AIndex) {
  const auto at = static_cast<std::size_t>(std::max(AIndex, 0));
  if (ABytes.size() < at + 2) ABytes.resize(at + 2);
  ABytes[at] = static_cast<std::uint8_t>(AValue >> 8);
  ABytes[at + 1] = static_cast<std::uint8_t>(AValue & 0xFF);
  AIndex = static_cast<int>(at) + 2;
}

int FindBytePattern(const TqvByteArray& APattern, const TqvByteArray& AData, int AStart, int AEnd) {
  if (APattern.empty()) return -1;
  const std::size_t start = static_cast<std::size_t>(std::max(AStart, 0));
  const std::size_t end = std::min(static_cast<std::size_t>(std::max(AEnd, 0)), AData.size());
  if (start >= end || end - start < APattern.size()) return -1;
  const auto first = AData.begin() + static_cast<std::ptrdiff_t>(start);
  const auto last = AData.begin() + static_cast<std::ptrdiff_t>(end);
  const auto it = std::search(first, last, APattern.begin(), APattern.end());
  return it == last ? -1 : static_cast<int>(it - AData.begin());
}

int ExpandTwoDigitYear(int AYear) {
  if (AYear >= 100) return AYear;
  const int pivot = TwoDigitYearCenturyWindow;
  const int century = CurrentYear() / 100 * 100;
  if (pivot > 0 && AYear > pivot) return AYear + century - 100;
  return AYear + century;
}

TqvDateTime FileTimeToLocalDateTime(std::uint64_t AFileTime) {
  constexpr std::uint64_t TicksPerSecond = 10'000'000;
  constexpr std::int64_t SecondsFrom1601To1970 = 11'644'473'600;
  const std::time_t unixTime =
      static_cast<std::time_t>(static_cast<std::int64_t>(AFileTime / TicksPerSecond) - SecondsFrom1601To1970);
  const int msec = static_cast<int>(AFileTime / 10'000 % 1000);
  std::tm tm{};
  if (!localtime_r(&unixTime, &tm)) return 0;
  TqvDateTime date = 0, time = 0;
  // A leap second has no place in the day count; it is shown as :59.
  if (!TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, date) ||
      !TryEncodeTime(tm.tm_hour, tm.tm_min, std::min(tm.tm_sec, 59), msec, time))
    return 0;
  // Before 30 December 1899 the day count is negative and the time of day
  // counts away from zero.
  return date >= 0 ? date + time : date - time;
}

// ---------------------------------------------------------------------------

int StringsTextLength(const TqvStringList& AList) {
  std::int64_t n = 0;
  for (int i = 0; i < AList.Count(); ++i) n += static_cast<std::int64_t>(AList.Strings(i).size()) + 2;
  return ToInt(n);
}

int StringsIndexOf(const TqvStringList& AList, const std::string& AText, bool AExactMatch) {
  if (AExactMatch) {
    for (int i = 0; i < AList.Count(); ++i)
      if (SameTextAscii(AList.Strings(i), AText)) return i;
    return -1;
  }
  if (AText.empty()) return -1;
  const std::string wanted = UpperCaseAscii(AText);
  for (int i = 0; i < AList.Count(); ++i)
    if (UpperCaseAscii(AList.Strings(i)).find(wanted) != std::string::npos) return i;
  return -1;
}

void LoadStringsFromStream(TqvStream& AStream, TqvStringList& AList, const std::string& ACharSet) {
  TqvStringsUtils(AList, ACharSet).LoadFromStream(AStream);
}

// ---------------------------------------------------------------------------

TqvStringsUtils::TqvStringsUtils(TqvStringList& AStrings, std::string ACharSet)
    : FStrings(&AStrings), FCharSet(std::move(ACharSet)) {}

void TqvStringsUtils::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

int TqvStringsUtils::AddText(const std::string& AText, bool AContinueLast) {
  TqvStringList& list = Strings();
  TUpdateGuard guard(list);
  // A NUL ends the text, as it does for the received bytes it came from.
  const std::string_view text(AText.c_str());
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t e = p;
    while (e < text.size() && text[e] != '\r' && text[e] != '\n') ++e;
    const std::string_view line = text.substr(p, e - p);
    // Only the first line can continue the last entry; with an empty list
    // it starts one, and the next line is a line of its own. Appending in
    // place keeps a long line that arrives in pieces linear.
    if (AContinueLast && list.Count() > 0)
      list.AppendToStrings(list.Count() - 1, line);
    else
      list.Add(std::string(line));
    AContinueLast = false;
    p = e;
    if (p < text.size() && text[p] == '\r') ++p;
    if (p < text.size() && text[p] == '\n') ++p;
  }
  if (AText.empty() || AText.back() == '\n') return 0;
  return ToInt(static_cast<std::int64_t>(AText.size()));
}

int TqvStringsUtils::AddTextStream(TqvStream& AStream, bool AContinueLast, std::int64_t AMaxBytes) {
  const std::int64_t total = std::max<std::int64_t>(AStream.Size() - AStream.Position(), 0);
  std::int64_t chunk = total;
  if (FBatchSize > 0 && FBatchSize < total) chunk = FBatchSize;
  std::vector<char> buffer(static_cast<std::size_t>(chunk) + 1);
  std::int64_t done = 0;
  int result = 0;
  std::int64_t n = chunk > 0 ? AStream.Read(buffer.data(), chunk) : 0;
  while (n > 0) {
    DoProgress(done, total);
    // Each chunk is decoded on its own; the text ends at its first 0 byte.
    const std::string text = TqvTranslator::GetString(buffer.data(), ToInt(n), FCharSet);
    result = AddText(text, AContinueLast);
    AContinueLast = result > 0;
    done += n;
    if (AMaxBytes > 0) {
      if (done >= AMaxBytes) break;
      chunk = std::min(chunk, AMaxBytes - done);
    }
    n = AStream.Read(buffer.data(), chunk);
  }
  return result;
}

int TqvStringsUtils::IndexOf(const std::string& AText, bool AExactMatch) const {
  return StringsIndexOf(Strings(), AText, AExactMatch);
}

int TqvStringsUtils::GetTextLength() const { return StringsTextLength(Strings()); }

void TqvStringsUtils::LoadFromStream(TqvStream& AStream) {
  TqvStringList& list = Strings();
  TUpdateGuard guard(list);
  const std::int64_t left = AStream.Size() - AStream.Position();
  if (left <= 0) return;
  std::vector<char> bytes(static_cast<std::size_t>(left));
  const std::int64_t n = AStream.Read(bytes.data(), left);
  if (n <= 0) return;
  list.SetText(TqvTranslator::GetString(bytes.data(), ToInt(n), FCharSet));
}

// ---------------------------------------------------------------------------

TqvBinaryData::TqvBinaryData(int ASize) { Allocate(ASize); }

TqvBinaryData::~TqvBinaryData() { Clear(); }

void TqvBinaryData::Allocate(int ASize) {
  Clear();
  if (ASize <= 0) return;
  AllocateMemory(FData, ASize);
  FDataSize = ASize;
}

void TqvBinaryData::Clear() {
  if (FData) ReleaseMemory(FData);
  FData = nullptr;
  FDataSize = 0;
}

void TqvBinaryData::ReleaseMemory(void*& APointer) {
  ::operator delete(APointer);
  APointer = nullptr;
}

void TqvBinaryData::AllocateMemory(void*& APointer, int ASize) {
  APointer = ::operator new(static_cast<std::size_t>(ASize));
}

std::u16string TqvBinaryData::ToWideString() const {
  if (FDataSize <= 0 || !FData) return {};
  std::u16string r(static_cast<std::size_t>(FDataSize / 2), u'\0');
  std::memcpy(r.data(), FData, r.size() * sizeof(char16_t));
  if (!r.empty() && r.back() == u'\0') r.pop_back();
  return r;
}

}  // namespace qv
