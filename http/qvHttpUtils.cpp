/*
 * Turns received HTTP bytes into a version, a status code and a status text, and edits header line
 * lists in place. The parsers share a position owned by the caller: each stops on its delimiter,
 * so the caller steps over a space before the next parser runs. No state is kept between calls,
 * and a malformed status line gives a default, 0 or empty text.
 */
#include "http/qvHttpUtils.h"

#include <algorithm>
#include <charconv>

#include "http/qvHeaderFieldList.h"
#include "util/qvTranslator.h"
#include "util/qvUtils.h"

namespace qv {

namespace {

const char* const SAsciiCharSet = "us-ascii";

// Index of the first AByte at or after APos, -1 when none (or APos is
// outside the bytes).
int FindByte(const TqvByteArray& ABytes, int APos, std::uint8_t AByte) {
  return FindBytePattern(TqvByteArray{AByte}, ABytes, APos, static_cast<int>(ABytes.size()));
}

std::string DecodeRange(const TqvByteArray& ABytes, int AFrom, int ATo) {
  return TqvTranslator::GetString(ABytes, AFrom, SAsciiCharSet, ATo - AFrom);
}

}  // namespace

// For "HTTP/1.1 200 OK" from 0 the space is at 8, and APos becomes 8. Another call from 8 would
// find that same space and see empty text. An unknown version still moves APos.
TqvHttpVersion TqvHttpUtils::ParseHttpVersion(const TqvByteArray& ABytes, int& APos, TqvHttpVersion ADefault) {
  const int space = FindByte(ABytes, APos, ' ');
  if (space < 0) return ADefault;
  const std::string text = UpperCaseAscii(TrimText(DecodeRange(ABytes, APos, space)));
  APos = space;
  for (std::size_t i = 0; i < HttpVersionText.size(); ++i)
    if (text == HttpVersionText[i]) return static_cast<TqvHttpVersion>(i);
  return ADefault;
}

int TqvHttpUtils::ParseStatusCode(const TqvByteArray& ABytes, int& APos) {
  const int space = FindByte(ABytes, APos, ' ');
  if (space < 0) return 0;
  const std::string text = DecodeRange(ABytes, APos, space);
  APos = space;
  int code = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts no plus sign, so one is skipped first.
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, code);
  // "200" gives 200; "200x" stops before last and a number too large for an int sets error, so
  // both give 0.
  return (error == std::errc() && end == last) ? code : 0;
}

std::string TqvHttpUtils::ParseStatusText(const TqvByteArray& ABytes, int& APos) {
  int end = FindByte(ABytes, APos, '\n');
  if (end <= 0) end = static_cast<int>(ABytes.size());
  // A position past the end reads nothing and is left where it was.
  if (APos < 0 || APos >= end) return {};
  const std::string text = TrimText(DecodeRange(ABytes, APos, end));
  APos = end;
  return text;
}

TqvByteArray TqvHttpUtils::StreamToBytes(TqvStream& AStream) {
  const std::int64_t position = AStream.Position();
  AStream.SetPosition(0);
  TqvByteArray bytes(static_cast<std::size_t>(std::max<std::int64_t>(AStream.Size(), 0)));
  const std::int64_t got = AStream.Read(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
  AStream.SetPosition(position);
  return bytes;
}

void TqvHttpUtils::ReadHeaderLines(TqvStream& AStream, int ACount, TqvStringList& ALines) {
  const std::int64_t available = std::max<std::int64_t>(AStream.Size() - AStream.Position(), 0);
  // Clamped before the allocation: a negative count reads nothing, and a huge one reserves no more
  // than the stream still holds.
  TqvByteArray bytes(static_cast<std::size_t>(std::clamp<std::int64_t>(ACount, 0, available)));
  const std::int64_t got = AStream.Read(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
  ALines.SetText(TqvTranslator::GetString(bytes, SAsciiCharSet));
}

void TqvHttpUtils::RemoveTrailingEmptyLines(TqvStringList& ALines) {
  while (!ALines.Empty() && ALines.Strings(ALines.Count() - 1).empty()) ALines.Delete(ALines.Count() - 1);
}

void TqvHttpUtils::RemoveRequestLine(TqvStringList& ALines) {
  if (ALines.Empty()) return;
  const std::string& line = ALines.Strings(0);
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return;
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || space < colon) ALines.Delete(0);
}

void TqvHttpUtils::SetHeaderField(const std::string& AName, const std::string& AValue, TqvStringList& ALines) {
  // Blank lines at the end go first, or the new field would land behind them. The edits reach
  // ALines through the pointer given to Parse.
  RemoveTrailingEmptyLines(ALines);
  TqvHeaderFieldList fields;
  fields.Parse(0, &ALines);
  fields.RemoveField(AName);
  fields.AddField(AName, AValue);
}

}  // namespace qv
