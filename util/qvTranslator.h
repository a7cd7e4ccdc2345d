// Text <-> bytes of a named character set; UTF-8 encoding, decoding and test.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "../base/qvStreams.h"
#include "../base/qvTypes.h"

namespace qv {

// One built-in 8-bit character set.
struct TqvCharSetRecord {
  std::string Name;                          // compared ignoring ASCII case
  std::array<std::uint8_t, 256> DecodeTable;  // byte of the set -> local byte
  std::array<std::uint8_t, 256> EncodeTable;  // local byte -> byte of the set
};

// Program text (std::string) holds local bytes; the local code page is
// UTF-8. "utf-8" selects UTF-8, a built-in name its tables, any other name
// (also "") passes bytes unchanged.
class TqvTranslator {
public:
  TqvTranslator() = delete;

  static int GetByteCount(const std::string& AText, const std::string& ACharSet);
  static TqvByteArray GetBytes(const std::string& AText, const std::string& ACharSet = "");
  // Writes at most ACount bytes of the conversion; returns the number written.
  static int GetBytesTo(const std::string& AText, void* ABuffer, const std::string& ACharSet, int ACount);

  // Text of ACount bytes, cut before the first 0 byte among them.
  static std::string GetString(const void* ABuffer, int ACount, const std::string& ACharSet);
  // ACount bytes from AIndex (clipped to the array); empty when ACount <= 0.
  static std::string GetString(const TqvByteArray& ABytes, int AIndex, const std::string& ACharSet, int ACount);
  static std::string GetString(const TqvByteArray& ABytes, const std::string& ACharSet);

  // True only for well-formed UTF-8 holding at least one byte >= 0x80.
  // The stream form tests position..end and leaves the position unchanged.
  static bool IsUtf8(TqvStream& AStream);
  static bool IsUtf8(const TqvByteArray& ABytes);
  static bool IsUtf8(const TqvByteArray& ABytes, int AIndex, int ACount);

  // Table translation of the whole source (from position 0) into ADest;
  // both positions are restored afterwards.
  static void EncodeStream(const std::string& ACharSet, TqvStream& ASource, TqvStream& ADest);
  static void DecodeStream(const std::string& ACharSet, TqvStream& ASource, TqvStream& ADest);
  static std::string EncodeText(const std::string& ACharSet, const std::string& AText);
  static std::string DecodeText(const std::string& ACharSet, const std::string& AText);

  // Copy of the matching built-in record (true), or a record with an empty
  // name (false).
  static bool FindCharSet(const std::string& ACharSet, TqvCharSetRecord& ARecord);

  // UTF-16 -> UTF-8 bytes and back. A surrogate pair is one four-byte
  // sequence; the decoder is lenient (substitutes, never fails).
  static std::string EncodeUtf8(const std::u16string& AWideText);
  static std::u16string DecodeUtf8(const std::string& AText);
  // Both write a terminating 0 within the limit and return the count
  // including it (0 when the limit is 0 or less).
  static int WideToUtf8Buffer(char* ADest, int AMaxBytes, const char16_t* ASource, int ACount);
  static int Utf8ToWideBuffer(char16_t* ADest, int AMaxChars, const char* ASource, int ACount);

  // The platform conversions between local text and UTF-16; both stop at
  // the first NUL. Invalid bytes become U+FFFD, an unpaired surrogate '?'.
  static std::u16string AnsiToWide(const std::string& AText);
  static std::string WideToAnsi(const std::u16string& AWideText);
};

}  // namespace qv
