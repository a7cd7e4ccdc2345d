// Percent-encoding of text through a character set.
#pragma once

#include <cstdint>
#include <string>

#include "../base/qvTypes.h"

namespace qv {

class TqvPercentEncoder {
public:
  TqvPercentEncoder() = default;
  virtual ~TqvPercentEncoder() = default;

  // False for every byte while UnsafeChars is empty; else true for the
  // unsafe bytes, the control bytes and 127 and above.
  virtual bool NeedsEncoding(std::uint8_t AByte);
  virtual std::uint8_t DecodeChar(std::uint8_t AByte);
  virtual std::uint8_t EncodeChar(std::uint8_t AByte);
  // Stops at a zero character; a malformed escape is copied, one cut off
  // by the end of the text gives nothing.
  virtual TqvByteArray DecodeToBytes(const std::string& AText);
  virtual std::string EncodeBytes(const TqvByteArray& ABytes);
  virtual std::string Encode(const std::string& AText, const std::string& ACharSet);
  virtual std::string Decode(const std::string& AText, const std::string& ACharSet);

  bool KeepEscapes() const { return FKeepEscapes; }
  void SetKeepEscapes(bool AValue) { FKeepEscapes = AValue; }
  const std::string& UnsafeChars() const { return FUnsafeChars; }
  void SetUnsafeChars(const std::string& AValue);

private:
  const TqvByteArray& UnsafeBytes();

  bool FKeepEscapes = false;
  std::string FUnsafeChars;
  TqvByteArray FUnsafeBytes;
  bool FUnsafeBytesMade = false;
};

}  // namespace qv
