// printf-style formatting as the protocol code uses it: %s, %d and %u with
// 64-bit values, %x and %X, width, precision ("%2.2X", "%3s", "%8d"), "-"
// for left alignment, "%%". A value of the wrong kind raises EConvertError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qv {

class TqvFormatArg {
public:
  enum Kind { kInt, kString, kFloat };

  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  TqvFormatArg(T AValue) : FKind(kInt), FInt(static_cast<std::int64_t>(AValue)) {}
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  TqvFormatArg(T AValue) : FKind(kInt), FInt(static_cast<std::int64_t>(AValue)) {}
  TqvFormatArg(bool AValue) : FKind(kInt), FInt(AValue ? 1 : 0) {}
  TqvFormatArg(double AValue) : FKind(kFloat), FFloat(AValue) {}
  TqvFormatArg(const char* AValue) : FKind(kString), FString(AValue ? AValue : "") {}
  TqvFormatArg(std::string_view AValue) : FKind(kString), FString(AValue) {}
  TqvFormatArg(const std::string& AValue) : FKind(kString), FString(AValue) {}

  Kind GetKind() const { return FKind; }
  std::int64_t AsInt() const { return FInt; }
  double AsFloat() const { return FFloat; }
  const std::string& AsString() const { return FString; }

private:
  Kind FKind;
  std::int64_t FInt = 0;
  double FFloat = 0;
  std::string FString;
};

std::string FormatArgs(std::string_view AFormat, const std::vector<TqvFormatArg>& AArgs);

template <class... TArgs>
std::string Format(std::string_view AFormat, const TArgs&... AArgs) {
  return FormatArgs(AFormat, std::vector<TqvFormatArg>{TqvFormatArg(AArgs)...});
}

}  // namespace qv
