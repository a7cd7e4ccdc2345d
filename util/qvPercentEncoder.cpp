/*
 * Percent-encodes text after turning it into the bytes of a character set, and reverses both
 * steps. Encode runs TqvTranslator::GetBytes, then EncodeBytes; Decode runs DecodeToBytes, then
 * TqvTranslator::GetString. EncodeBytes asks NeedsEncoding about a byte and passes the ones left
 * plain through EncodeChar. These steps are virtual, so a subclass can replace one and keep the
 * others.
 */
#include "util/qvPercentEncoder.h"

#include <algorithm>

#include "base/qvText.h"
#include "util/qvTranslator.h"

namespace qv {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

int HexValue(std::uint8_t C) { return HexDigitValue(static_cast<char>(C)); }
bool IsHexDigit(std::uint8_t C) { return HexValue(C) >= 0; }

}  // namespace

void TqvPercentEncoder::SetUnsafeChars(const std::string& AValue) {
  if (AValue == FUnsafeChars) return;
  FUnsafeChars = AValue;
  FUnsafeBytes.clear();
  // The flag, not an empty array, marks the bytes as stale, so an empty set is converted just
  // once.
  FUnsafeBytesMade = false;
}

const TqvByteArray& TqvPercentEncoder::UnsafeBytes() {
  if (!FUnsafeBytesMade) {
    FUnsafeBytes = TqvTranslator::GetBytes(FUnsafeChars, "us-ascii");
    FUnsafeBytesMade = true;
  }
  return FUnsafeBytes;
}

bool TqvPercentEncoder::NeedsEncoding(std::uint8_t AByte) {
  const TqvByteArray& unsafe = UnsafeBytes();
  if (unsafe.empty()) return false;
  // '%' is escaped only if UnsafeChars contains it, since it lies in the printable range.
  return AByte < 32 || AByte >= 127 || std::find(unsafe.begin(), unsafe.end(), AByte) != unsafe.end();
}

std::uint8_t TqvPercentEncoder::DecodeChar(std::uint8_t AByte) { return AByte; }

std::uint8_t TqvPercentEncoder::EncodeChar(std::uint8_t AByte) { return AByte; }

TqvByteArray TqvPercentEncoder::DecodeToBytes(const std::string& AText) {
  TqvByteArray r;
  bool inEscape = false;
  int pendingDigit = -1;
  for (const char ch : AText) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c == 0) break;
    if (!inEscape) {
      if (c == '%')
        inEscape = true;
      else
        r.push_back(DecodeChar(c));
    } else if (IsHexDigit(c) && pendingDigit < 0) {
      // Holds the character, not its value, so that a broken escape can be put back as it came:
      // "%4G" gives '%', '4', 'G'.
      pendingDigit = c;
    } else if (IsHexDigit(c)) {
      r.push_back(static_cast<std::uint8_t>(HexValue(static_cast<std::uint8_t>(pendingDigit)) << 4 | HexValue(c)));
      inEscape = false;
      pendingDigit = -1;
    } else {
      // Not an escape after all: what was read of it stays as it came.
      r.push_back('%');
      if (pendingDigit >= 0) r.push_back(static_cast<std::uint8_t>(pendingDigit));
      r.push_back(c);
      inEscape = false;
      pendingDigit = -1;
    }
  }
  return r;
}

std::string TqvPercentEncoder::EncodeBytes(const TqvByteArray& ABytes) {
  std::string r;
  r.reserve(ABytes.size());
  for (std::size_t i = 0; i < ABytes.size(); ++i) {
    const std::uint8_t b = ABytes[i];
    // An escape already present, such as "%2f", is copied with the case of its digits. A '%'
    // without two hex digits after it is treated like other bytes.
    if (FKeepEscapes && b == '%' && i + 2 < ABytes.size() && IsHexDigit(ABytes[i + 1]) && IsHexDigit(ABytes[i + 2])) {
      r.append(reinterpret_cast<const char*>(&ABytes[i]), 3);
      i += 2;
    } else if (NeedsEncoding(b)) {
      r += '%';
      // High half first: 0xE9 becomes "%E9".
      r += HexDigits[b >> 4];
      r += HexDigits[b & 15];
    } else {
      r += static_cast<char>(EncodeChar(b));
    }
  }
  return r;
}

std::string TqvPercentEncoder::Encode(const std::string& AText, const std::string& ACharSet) {
  const TqvByteArray bytes = TqvTranslator::GetBytes(AText, ACharSet);
  if (bytes.empty()) return {};
  return EncodeBytes(bytes);
}

std::string TqvPercentEncoder::Decode(const std::string& AText, const std::string& ACharSet) {
  const TqvByteArray bytes = DecodeToBytes(AText);
  if (bytes.empty()) return {};
  return TqvTranslator::GetString(bytes, ACharSet);
}

}  // namespace qv
