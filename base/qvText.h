// Text helpers of the protocol code that never depend on the locale: ASCII
// letter case, trimming, decimal numbers, hexadecimal digits. Protocol words
// and numbers are ASCII; other bytes (UTF-8 names) pass through unchanged.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace qv {

constexpr bool IsDigitAscii(char C) { return C >= '0' && C <= '9'; }
constexpr char UpperAscii(char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - ('a' - 'A')) : C; }
constexpr char LowerAscii(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C + ('a' - 'A')) : C; }
// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}
// Every byte up to the space: blanks, line ends and other control bytes.
// Bytes above 0x7F (UTF-8) are never blanks.
constexpr bool IsBlankOrControl(char C) { return static_cast<unsigned char>(C) <= ' '; }

// Letter case of ASCII letters only; other bytes stay as they are.
bool SameTextAscii(std::string_view A, std::string_view B);
std::string UpperCaseAscii(std::string_view AText);
std::string LowerCaseAscii(std::string_view AText);

// AText without leading and trailing blanks and control characters.
std::string_view TrimView(std::string_view AText);
std::string_view TrimRightView(std::string_view AText);
std::string TrimText(std::string_view AText);
// AText without the leading and trailing bytes that AChars lists.
std::string_view TrimChars(std::string_view AText, std::string_view AChars);

// What ReadDecimal found.
enum class TqvDecimal : std::uint8_t {
  dcNumber,    // a number that fits
  dcNoNumber,  // empty, or anything but the digits 0-9
  dcTooLarge,  // digits only, but too large for the type
};

// AText as a decimal number: the digits 0-9 only, at least one; no sign,
// blank or prefix. AValue is set for dcNumber only.
template <std::integral T>
TqvDecimal ReadDecimal(std::string_view AText, T& AValue) {
  if (AText.empty()) return TqvDecimal::dcNoNumber;
  for (char c : AText)
    if (!IsDigitAscii(c)) return TqvDecimal::dcNoNumber;
  T value{};
  // Digits only: from_chars either takes them all or finds them too large.
  if (std::from_chars(AText.data(), AText.data() + AText.size(), value).ec != std::errc())
    return TqvDecimal::dcTooLarge;
  AValue = value;
  return TqvDecimal::dcNumber;
}

// True when AText is a decimal number that fits T (ReadDecimal's dcNumber).
template <std::integral T>
bool ParseDecimal(std::string_view AText, T& AValue) {
  return ReadDecimal(AText, AValue) == TqvDecimal::dcNumber;
}

}  // namespace qv
