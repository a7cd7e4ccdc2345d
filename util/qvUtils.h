// Shared helpers of the protocol code: text search and words, hexadecimal
// text, byte patterns, dates, string lists fed from received bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "../base/qvDateTime.h"
#include "../base/qvStreams.h"
#include "../base/qvStringList.h"
#include "../base/qvText.h"  // ASCII case, TrimText, decimal numbers: the protocol code finds them here
#include "../base/qvTypes.h"

namespace qv {

inline constexpr std::array<std::string_view, 12> EnglishMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr std::array<std::string_view, 7> EnglishDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The pivot of ExpandTwoDigitYear: two-digit years above it belong to the
// previous century; 0 or less keeps every year in the current one.
extern int TwoDigitYearCenturyWindow;

// The system's text for an errno value, trimmed; empty when it has none.
std::string GetSystemErrorText(int ACode);

// --- Text search and words. Positions are 1-based; 0 means "not found".
// ADelimiters lists the delimiter characters.

int PosFrom(std::string_view ASubStr, std::string_view AText, int AStartPos = 1);
// Backwards from AStartPos (-1 = the end), ignoring ASCII letter case.
int LastTextPos(std::string_view ASubStr, std::string_view AText, int AStartPos = -1);
int CountWords(std::string_view AText, std::string_view ADelimiters);
// Start of word number AIndex (from 1).
int FindWordStart(int AIndex, std::string_view AText, std::string_view ADelimiters);
std::string GetWord(int AIndex, std::string_view AText, std::string_view ADelimiters);
// Index (from 0) of the first element equal to AText ignoring ASCII case; -1 when none.
int TextIndexOf(std::string_view AText, std::span<const std::string_view> AArray);
int TextIndexOf(std::string_view AText, std::span<const std::string> AArray);
// ALeft + AText + ARight, unless AText is not empty and already begins with
// ALeft or ends with ARight.
std::string QuoteText(const std::string& AText, std::string_view ALeft = "\"", std::string_view ARight = "\"");

// --- Bytes and numbers.

// Upper-case hexadecimal pairs, ASeparator between bytes.
std::string BytesToHexText(const TqvByteArray& ABytes, std::string_view ASeparator = {});
std::string BufferToHexText(const void* ABuffer, int ACount);
// Writes AValue high byte first at AIndex and advances AIndex by 2; the
// array grows when it is too short.
void AppendWordBigEndian(std::uint16_t AValue, TqvByteArray& ABytes, int& AIndex);
// Index (from 0) of the first APattern lying within AStart <= index < AEnd;
// -1 when none or when APattern is empty.
int FindBytePattern(const TqvByteArray& APattern, const TqvByteArray& AData, int AStart, int AEnd);
// A year below 100 placed in the current century by TwoDigitYearCenturyWindow.
int ExpandTwoDigitYear(int AYear);
// A platform file time (100-ns ticks since 1601-01-01 UTC) as a local
// date-time; 0 when it cannot be represented.
TqvDateTime FileTimeToLocalDateTime(std::uint64_t AFileTime);

// --- String lists.

// Size of the list's text with CR LF line ends.
int StringsTextLength(const TqvStringList& AList);
// AExactMatch: a line equal to AText ignoring ASCII case; else a line that
// contains AText ignoring ASCII case (an empty AText never matches). -1 when none.
int StringsIndexOf(const TqvStringList& AList, const std::string& AText, bool AExactMatch);
void LoadStringsFromStream(TqvStream& AStream, TqvStringList& AList, const std::string& ACharSet = "");

// Turns received bytes into lines of a string list it does not own.
class TqvStringsUtils {
public:
  explicit TqvStringsUtils(TqvStringList& AStrings, std::string ACharSet = "");
  virtual ~TqvStringsUtils() = default;

  // Appends the lines of AText (ends: CR LF, LF or a lone CR); with
  // AContinueLast the first line extends the list's last entry. Returns 0
  // when the last line is complete, else the length of AText.
  int AddText(const std::string& AText, bool AContinueLast);
  // AddText over the bytes from the stream's position to its end, decoded
  // with CharSet per chunk of BatchSize bytes; AMaxBytes > 0 stops after that
  // many bytes. Returns the last AddText result.
  int AddTextStream(TqvStream& AStream, bool AContinueLast, std::int64_t AMaxBytes = 0);
  int IndexOf(const std::string& AText, bool AExactMatch) const;
  int GetTextLength() const;
  // Replaces the list's content with the decoded bytes from the position on.
  void LoadFromStream(TqvStream& AStream);

  TqvStringList& Strings() const { return *FStrings; }
  void SetStrings(TqvStringList& AStrings) { FStrings = &AStrings; }
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }

  TqvProgressEvent OnProgress;

protected:
  virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);

private:
  TqvStringList* FStrings;
  int FBatchSize = 0;
  std::string FCharSet;
};

// A block of memory from the general heap; descendants may take it elsewhere.
// C++ dispatches no virtual call to a descendant from the constructor or the
// destructor: a descendant with its own memory hooks allocates in its own
// constructor and calls Clear in its own destructor.
class TqvBinaryData {
public:
  explicit TqvBinaryData(int ASize = 0);
  virtual ~TqvBinaryData();
  TqvBinaryData(const TqvBinaryData&) = delete;
  TqvBinaryData& operator=(const TqvBinaryData&) = delete;

  // Frees the block, then takes ASize bytes (none when ASize <= 0).
  void Allocate(int ASize);
  void Clear();
  // The first DataSize div 2 UTF-16 units; one final U+0000 is dropped.
  std::u16string ToWideString() const;

  void* Data() const { return FData; }
  int DataSize() const { return FDataSize; }

protected:
  virtual void ReleaseMemory(void*& APointer);
  virtual void AllocateMemory(void*& APointer, int ASize);

private:
  void* FData = nullptr;
  int FDataSize = 0;
};

}  // namespace qv
