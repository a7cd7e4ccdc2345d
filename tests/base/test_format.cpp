/*
 * Checks a printf-like formatter whose arguments carry their own type, so a mismatch between
 * specifier and argument raises EConvertError instead of being misread. Tables of format,
 * arguments and exact output go through Check into FormatArgs, grouped by kind of argument. The
 * error table looks for fragments of the message, and the last test reaches the same rules through
 * the variadic Format.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/qvException.h"
#include "base/qvFormat.h"

namespace qv {
namespace {

struct TCase {
  const char* Format;
  std::vector<TqvFormatArg> Args;
  std::string Expected;
};

void Check(const std::vector<TCase>& ACases) {
  for (const TCase& c : ACases) {
    SCOPED_TRACE(c.Format);
    EXPECT_EQ(FormatArgs(c.Format, c.Args), c.Expected);
  }
}

TEST(Format, ProtocolLines) {
  // 4660 is split into high and low byte: 18 * 256 + 52. In the escape row, %% yields the percent
  // sign and %2.2X the two hex digits. Surplus arguments are ignored, though missing ones are an
  // error.
  Check({
      {"USER %s", {"anonymous"}, "USER anonymous"},
      {"PORT %s,%d,%d", {"127,0,0,1", 4660 / 256, 4660 % 256}, "PORT 127,0,0,1,18,52"},
      {"%d.%d.%d.%d", {192, 168, 0, 1}, "192.168.0.1"},
      {"REST %d", {std::int64_t(5000000000)}, "REST 5000000000"},
      {"%%%2.2X", {0x2f}, "%2F"},
      {"100%% done", {}, "100% done"},
      {"no specifiers", {}, "no specifiers"},
      {"", {}, ""},
      {"%s%s", {"", ""}, ""},
      {"trailing args ignored %d", {1, 2, 3}, "trailing args ignored 1"},
  });
}

TEST(Format, Integers) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Precision sets the least number of digits and width the least total including the sign, so
  // %5.3d of -7 is first -007, then padded to five. A star takes its number from the argument
  // before the value; a negative width aligns left and a negative precision counts as none. Unlike
  // C, %.0d of 0 still prints 0. Negative values under %u and %X show their 64-bit two's
  // complement form.
  Check({
      {"%d", {0}, "0"},
      {"%d", {-42}, "-42"},
      {"%d", {kMax}, "9223372036854775807"},
      {"%d", {kMin}, "-9223372036854775808"},
      {"%d", {true}, "1"},
      {"%d", {static_cast<unsigned char>(200)}, "200"},
      {"%8d", {1234}, "    1234"},
      {"%-8d|", {1234}, "1234    |"},
      {"%08d", {1234}, "00001234"},
      {"%08d", {-1234}, "-0001234"},
      {"%-08d|", {-12}, "-12     |"},     // left alignment wins over zeros
      {"%5.3d", {-7}, " -007"},
      {"%.3d", {-7}, "-007"},
      {"%08.3d", {7}, "     007"},         // a precision turns the zeros off
      {"%2d", {12345}, "12345"},           // width never cuts
      {"%.0d", {0}, "0"},
      {"%u", {42u}, "42"},
      {"%u", {std::uint64_t(18446744073709551615u)}, "18446744073709551615"},
      {"%u", {std::int64_t(-1)}, "18446744073709551615"},
      {"%x", {255}, "ff"},
      {"%X", {255}, "FF"},
      {"%2.2X", {10}, "0A"},
      {"%2.2X", {0}, "00"},
      {"%2.2x", {0xabc}, "abc"},
      {"%08X", {0xBEEF}, "0000BEEF"},
      {"%-4x|", {0xa}, "a   |"},
      {"%X", {std::int64_t(-1)}, "FFFFFFFFFFFFFFFF"},
      {"%*d", {6, 42}, "    42"},
      {"%*d|", {-6, 42}, "42    |"},
      {"%.*d", {4, 42}, "0042"},
      {"%.*d", {-1, 42}, "42"},
  });
}

TEST(Format, Strings) {
  // Precision cuts a string before width pads it: %5.2s turns abcd into ab, then adds three
  // spaces. A null pointer prints as empty text. The embedded zero byte needs an explicit length
  // on both sides, or the literal would end at it.
  Check({
      {"%s", {"text"}, "text"},
      {"%s", {std::string("std")}, "std"},
      {"%s", {std::string_view("view")}, "view"},
      {"%s", {static_cast<const char*>(nullptr)}, ""},
      {"%3s", {"a"}, "  a"},
      {"%3s", {"abcd"}, "abcd"},
      {"%-3s|", {"a"}, "a  |"},
      {"%03s", {"a"}, "  a"},  // zeros are for numbers
      {"%.2s", {"abcd"}, "ab"},
      {"%.10s", {"abcd"}, "abcd"},
      {"%5.2s|", {"abcd"}, "   ab|"},
      {"%-5.2s|", {"abcd"}, "ab   |"},
      {"%.0s|", {"abcd"}, "|"},
      {"%s", {std::string("a\0b", 3)}, std::string("a\0b", 3)},
      {"%3s%3s%3s   1 %8s %8s     %8d", {"rwx", "r-x", "r-x", "owner", "group", 1024},
       "rwxr-xr-x   1    owner    group         1024"},
  });
}

TEST(Format, FloatingPoint) {
  // 2.25 is exact in binary and lies halfway, so it rounds to the even digit, 2.2; 99.95 is stored
  // slightly above its decimal value and rounds up to 100.0.
  Check({
      {"%f", {1.5}, "1.500000"},
      {"%.2f", {3.14159}, "3.14"},
      {"%8.3f|", {-2.5}, "  -2.500|"},
      {"%-8.1f|", {2.25}, "2.2     |"},
      {"%08.2f", {-1.5}, "-0001.50"},
      {"%e", {12345.678}, "1.234568e+04"},
      {"%.3E", {0.00012}, "1.200E-04"},
      {"%g", {0.0001}, "0.0001"},
      {"%g", {1e20}, "1e+20"},
      {"%.3g", {3.14159}, "3.14"},
      {"%.1f%%", {99.95}, "100.0%"},
  });
}

TEST(Format, ErrorsNameTheFormatAndTheItem) {
  struct Case {
    const char* Format;
    std::vector<TqvFormatArg> Args;
    std::vector<std::string> Parts;  // all of these appear in the message
  };
  // Arguments and positions are counted from 1, so the lone percent sign in the fourth-from-last
  // row is at position 5. The quoted specifier ends where parsing failed: %lld is reported as %l,
  // and a star given a string as %*. A width too large for a 32-bit integer is refused as invalid.
  const Case cases[] = {
      {"SIZE %s", {}, {"\"SIZE %s\"", "no argument", "\"%s\"", "argument 1"}},
      {"PORT %s,%d,%d", {"a", 1}, {"no argument", "\"%d\"", "argument 3", "2 given"}},
      {"%d", {"12"}, {"\"%d\"", "argument 1", "a string", "an integer"}},
      {"%x", {1.5}, {"\"%x\"", "a floating-point number", "an integer"}},
      {"%s", {7}, {"\"%s\"", "an integer", "a string"}},
      {"%5.2s", {7}, {"\"%5.2s\""}},
      {"%f", {1}, {"\"%f\"", "an integer", "a floating-point number"}},
      {"%*d", {"w", 1}, {"\"%*\"", "a string"}},
      {"%q", {1}, {"invalid specifier", "\"%q\"", "position 1"}},
      {"abc %", {1}, {"invalid specifier", "\"%\"", "position 5"}},
      {"%-08", {1}, {"invalid specifier", "\"%-08\""}},
      {"%lld", {1}, {"invalid specifier", "\"%l\""}},
      {"%99999999999d", {1}, {"invalid specifier"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Format);
    try {
      const std::string result = FormatArgs(c.Format, c.Args);
      // Reached only if nothing was thrown; without it, a format that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE() << "formatted: " << result;
    } catch (const EConvertError& e) {
      for (const std::string& part : c.Parts) EXPECT_NE(e.Message().find(part), std::string::npos) << e.Message();
    }
  }
}

TEST(Format, VariadicFrontEnd) {
  const std::string name = "file.txt";
  EXPECT_EQ(Format("RETR %s", name), "RETR file.txt");
  // std::uint8_t is usually a character type, yet it must format as the number 0xAB.
  EXPECT_EQ(Format("%s %d %u %X", "a", -1, 2u, std::uint8_t(0xAB)), "a -1 2 AB");
  EXPECT_EQ(Format("plain"), "plain");
  EXPECT_THROW(Format("%d %d", 1), EConvertError);
}

}  // namespace
}  // namespace qv
