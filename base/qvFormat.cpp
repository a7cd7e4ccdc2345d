/*
 * Expands a printf-style format string against a list of typed arguments. The formatter copies
 * literal text to its result, parses each '%' item into a TSpec, then emits it by its type letter.
 * Parsing and emitting draw from one argument cursor, so a "*" width or precision uses up its
 * argument before the value does. Integers and strings are laid out here, while floating-point
 * values go through snprintf. A malformed item, or an argument that is missing or of the wrong
 * kind, raises EConvertError; surplus arguments are ignored.
 */
#include "base/qvFormat.h"

#include <charconv>
#include <climits>
#include <cstdio>

#include "base/qvException.h"
#include "base/qvText.h"

namespace qv {

namespace {

// One "%[flags][width][.precision]type" item of a format.
struct TSpec {
  bool Left = false;
  bool Zero = false;
  // -1 means no width was given; the emitters treat it like 0.
  int Width = -1;
  // Here -1 and 0 differ: "%s" writes the whole string, "%.0s" nothing.
  int Precision = -1;
  char Type = 0;
  std::size_t Start = 0;  // position of the '%'
  // Set last by Parse, so errors raised during parsing pass their own end position instead.
  std::size_t End = 0;    // one past the type letter
};

const char* KindName(TqvFormatArg::Kind AKind) {
  switch (AKind) {
    case TqvFormatArg::kInt: return "an integer";
    case TqvFormatArg::kString: return "a string";
    case TqvFormatArg::kFloat: return "a floating-point number";
  }
  return "an unknown value";
}

// Good for one Run: the result and the argument cursor are never reset. It holds a view and a
// reference, so the format and the arguments must outlive it.
class TFormatter {
public:
  TFormatter(std::string_view AFormat, const std::vector<TqvFormatArg>& AArgs) : FFormat(AFormat), FArgs(AArgs) {}

  std::string Run() {
    // 16 bytes per argument is only an estimate that saves reallocations; the result may grow past
    // it.
    FResult.reserve(FFormat.size() + 16 * FArgs.size());
    std::size_t pos = 0;
    while (pos < FFormat.size()) {
      const std::size_t percent = FFormat.find('%', pos);
      if (percent == std::string_view::npos) {
        FResult.append(FFormat.substr(pos));
        break;
      }
      FResult.append(FFormat.substr(pos, percent - pos));
      // Handled before Parse, so "%%" takes no argument. Only two adjacent signs count: "%5%"
      // reaches Emit with type '%' and is rejected, as is a lone '%' at the end, by Parse.
      if (percent + 1 < FFormat.size() && FFormat[percent + 1] == '%') {
        FResult += '%';
        pos = percent + 2;
        continue;
      }
      const TSpec spec = Parse(percent);
      Emit(spec);
      pos = spec.End;
    }
    return FResult;
  }

private:
  // Reads flags, width, precision and type in that order: "%-8.3d" gives Left, Width 8, Precision
  // 3 and Type 'd'.
  TSpec Parse(std::size_t AStart) {
    TSpec spec;
    spec.Start = AStart;
    std::size_t pos = AStart + 1;
    // Leading zeros are used up as flags here, so "%08d" means Zero with Width 8.
    for (; pos < FFormat.size(); ++pos) {
      if (FFormat[pos] == '-')
        spec.Left = true;
      else if (FFormat[pos] == '0')
        spec.Zero = true;
      else
        break;
    }
    int value = 0;
    if (ParseNumber(pos, spec, value)) {
      spec.Width = value < 0 ? -value : value;  // "*" with a negative value: left aligned
      if (value < 0) spec.Left = true;
    }
    if (pos < FFormat.size() && FFormat[pos] == '.') {
      ++pos;
      // "." alone means 0 and "*" with a negative value means none, as in printf.
      spec.Precision = ParseNumber(pos, spec, value) ? (value < 0 ? -1 : value) : 0;
    }
    // The format ended before a type letter, as in "%5".
    if (pos >= FFormat.size()) Invalid(spec, FFormat.size());
    // Any character is accepted here; Emit rejects the unknown ones.
    spec.Type = FFormat[pos];
    spec.End = pos + 1;
    return spec;
  }

  // Digits or "*" (taken from the arguments); false when neither is there.
  bool ParseNumber(std::size_t& APos, const TSpec& ASpec, int& AValue) {
    if (APos < FFormat.size() && FFormat[APos] == '*') {
      ++APos;
      // APos is already past the "*", so an error message includes it.
      const std::int64_t value = TakeArg(ASpec, APos, TqvFormatArg::kInt).AsInt();
      // INT_MIN is refused too, which lets Parse negate a negative width without overflow.
      if (value > INT_MAX || value < -INT_MAX) Invalid(ASpec, APos);
      AValue = static_cast<int>(value);
      return true;
    }
    if (APos >= FFormat.size() || !IsDigitAscii(FFormat[APos])) return false;
    // Digit by digit, not ReadDecimal: the error shows the specifier up to
    // the digit that overflows.
    AValue = 0;
    while (APos < FFormat.size() && IsDigitAscii(FFormat[APos])) {
      const int digit = FFormat[APos] - '0';
      // Tests before multiplying, so AValue never overflows: after 214748364 a 7 still fits
      // (2147483647), but an 8 is rejected.
      if (AValue > (INT_MAX - digit) / 10) Invalid(ASpec, APos + 1);
      AValue = AValue * 10 + digit;
      ++APos;
    }
    return true;
  }

  // The type letter decides which kind TakeArg demands; nothing is converted, so an integer passed
  // for "%f" raises.
  void Emit(const TSpec& ASpec) {
    switch (ASpec.Type) {
      case 'd': {
        const std::int64_t value = TakeArg(ASpec, ASpec.End, TqvFormatArg::kInt).AsInt();
        // Negated in unsigned arithmetic so INT64_MIN keeps its digits.
        const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        EmitInteger(ASpec, value < 0 ? "-" : "", magnitude, 10, false);
        break;
      }
      // 64-bit values, as the protocol code passes them; a negative value
      // shows its two's complement.
      case 'u':
        EmitInteger(ASpec, "", static_cast<std::uint64_t>(TakeArg(ASpec, ASpec.End, TqvFormatArg::kInt).AsInt()), 10, false);
        break;
      case 'x':
      case 'X':
        EmitInteger(ASpec, "", static_cast<std::uint64_t>(TakeArg(ASpec, ASpec.End, TqvFormatArg::kInt).AsInt()), 16,
                    ASpec.Type == 'X');
        break;
      case 's': EmitString(ASpec, TakeArg(ASpec, ASpec.End, TqvFormatArg::kString).AsString()); break;
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G': EmitFloat(ASpec, TakeArg(ASpec, ASpec.End, TqvFormatArg::kFloat).AsFloat()); break;
      default: Invalid(ASpec, ASpec.End);
    }
  }

  // Precision is the minimum number of digits ("%2.2X" of 10 is "0A"); the
  // sign goes before zeros that fill the width.
  void EmitInteger(const TSpec& ASpec, const char* ASign, std::uint64_t AValue, int ABase, bool AUpper) {
    // A 64-bit value needs at most 20 digits in base 10, so to_chars cannot run out of room and ec
    // needs no check.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), AValue, ABase);
    std::string body = AUpper ? UpperCaseAscii(std::string_view(digits, end)) : std::string(digits, end);
    if (ASpec.Precision > 0 && body.size() < static_cast<std::size_t>(ASpec.Precision))
      body.insert(0, static_cast<std::size_t>(ASpec.Precision) - body.size(), '0');
    const std::string sign(ASign);
    // The sign counts towards the width but not the precision: "%5.3d" of -7 has body "007",
    // length 4 and one blank, giving " -007".
    const std::size_t length = sign.size() + body.size();
    const std::size_t fill = ASpec.Width > 0 && length < static_cast<std::size_t>(ASpec.Width)
                                 ? static_cast<std::size_t>(ASpec.Width) - length
                                 : 0;
    // Left alignment wins over "0", since zeros after the digits would change the number.
    if (ASpec.Left) {
      FResult += sign;
      FResult += body;
      FResult.append(fill, ' ');
    } else if (ASpec.Zero && ASpec.Precision < 0) {  // as printf: a precision overrides "0"
      FResult += sign;
      FResult.append(fill, '0');
      FResult += body;
    } else {
      FResult.append(fill, ' ');
      FResult += sign;
      FResult += body;
    }
  }

  // Precision is the maximum number of characters (bytes) taken.
  void EmitString(const TSpec& ASpec, const std::string& AValue) {
    std::string_view text(AValue);
    if (ASpec.Precision >= 0 && text.size() > static_cast<std::size_t>(ASpec.Precision))
      text = text.substr(0, static_cast<std::size_t>(ASpec.Precision));
    // The width counts bytes as well, and strings are padded with blanks even when "0" is given.
    const std::size_t fill = ASpec.Width > 0 && text.size() < static_cast<std::size_t>(ASpec.Width)
                                 ? static_cast<std::size_t>(ASpec.Width) - text.size()
                                 : 0;
    if (!ASpec.Left) FResult.append(fill, ' ');
    FResult.append(text);
    if (ASpec.Left) FResult.append(fill, ' ');
  }

  // Rebuilds the item as a format for snprintf, with width and precision passed through "*.*".
  // Emit lets only f, e, E, g and G through, so the type letter always matches the double
  // argument.
  void EmitFloat(const TSpec& ASpec, double AValue) {
    std::string format = "%";
    if (ASpec.Left) format += '-';
    if (ASpec.Zero) format += '0';
    format += "*.*";
    format += ASpec.Type;
    // snprintf would read a width of -1 as left alignment in 1 column, so a missing width becomes
    // 0.
    const int width = ASpec.Width < 0 ? 0 : ASpec.Width;
    const int precision = ASpec.Precision;  // negative: printf's default
    // The first call only measures; the second writes into a buffer with one extra byte for the
    // terminator, which the resize then drops.
    const int length = std::snprintf(nullptr, 0, format.c_str(), width, precision, AValue);
    if (length < 0) Invalid(ASpec, ASpec.End);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format.c_str(), width, precision, AValue);
    text.resize(static_cast<std::size_t>(length));
    FResult += text;
  }

  // Checks the next argument and moves the cursor past it. ASpecEnd only sets how much of the item
  // the error messages quote.
  const TqvFormatArg& TakeArg(const TSpec& ASpec, std::size_t ASpecEnd, TqvFormatArg::Kind AKind) {
    const std::string item(FFormat.substr(ASpec.Start, ASpecEnd - ASpec.Start));
    if (FNextArg >= FArgs.size())
      throw EConvertError("Format \"" + std::string(FFormat) + "\": no argument for \"" + item + "\" (argument " +
                          std::to_string(FNextArg + 1) + ", " + std::to_string(FArgs.size()) + " given)");
    const TqvFormatArg& arg = FArgs[FNextArg];
    if (arg.GetKind() != AKind)
      throw EConvertError("Format \"" + std::string(FFormat) + "\": argument " + std::to_string(FNextArg + 1) +
                          " for \"" + item + "\" is " + KindName(arg.GetKind()) + ", not " + KindName(AKind));
    ++FNextArg;
    return arg;
  }

  // AEnd is where the quoted text stops, and the position counts from 1: "ab%q" reports "%q" at
  // position 3.
  [[noreturn]] void Invalid(const TSpec& ASpec, std::size_t AEnd) {
    throw EConvertError("Format \"" + std::string(FFormat) + "\": invalid specifier \"" +
                        std::string(FFormat.substr(ASpec.Start, AEnd - ASpec.Start)) + "\" at position " +
                        std::to_string(ASpec.Start + 1));
  }

  std::string_view FFormat;
  const std::vector<TqvFormatArg>& FArgs;
  std::size_t FNextArg = 0;
  std::string FResult;
};

}  // namespace

// Each call gets its own formatter, so no cursor or text carries over.
std::string FormatArgs(std::string_view AFormat, const std::vector<TqvFormatArg>& AArgs) {
  return TFormatter(AFormat, AArgs).Run();
}

}  // namespace qv
