// The locale-free text helpers: decimal numbers, hexadecimal digits, ASCII
// case, trimming.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/qvText.h"

using namespace qv;

namespace {

struct DecimalCase {
  std::string Text;
  TqvDecimal Result;
  std::int64_t Value;  // with dcNumber
};

template <class T>
void ExpectDecimals(std::initializer_list<DecimalCase> ACases) {
  for (const DecimalCase& c : ACases) {
    SCOPED_TRACE("\"" + c.Text + "\"");
    T value = 42;  // left alone unless a number is read
    EXPECT_EQ(ReadDecimal(c.Text, value), c.Result);
    EXPECT_EQ(static_cast<std::int64_t>(value), c.Result == TqvDecimal::dcNumber ? c.Value : 42);
    T parsed = 42;
    EXPECT_EQ(ParseDecimal(c.Text, parsed), c.Result == TqvDecimal::dcNumber);
  }
}

}  // namespace

TEST(Decimal, DigitsOnlyAndOverflowByType) {
  constexpr auto number = TqvDecimal::dcNumber;
  constexpr auto none = TqvDecimal::dcNoNumber;
  constexpr auto large = TqvDecimal::dcTooLarge;
  ExpectDecimals<int>({
      {"0", number, 0},
      {"7", number, 7},
      {"007", number, 7},
      {"2147483647", number, 2147483647},
      {"00000000000000000000002147483647", number, 2147483647},
      {"2147483648", large, 0},
      {"99999999999999999999999999", large, 0},
      // Nothing but digits: no sign, blank, prefix, fraction or exponent.
      {"", none, 0},
      {"-1", none, 0},
      {"+1", none, 0},
      {"-2147483649", none, 0},
      {" 1", none, 0},
      {"1 ", none, 0},
      {"\t5", none, 0},
      {"1a", none, 0},
      {"0x1F", none, 0},
      {"1.0", none, 0},
      {"1e3", none, 0},
      {std::string("1\0", 2), none, 0},
      {"\xD9\xA1", none, 0},  // ARABIC-INDIC DIGIT ONE
      {"12345678901234567890x", none, 0},
  });
  ExpectDecimals<std::int64_t>({
      {"9223372036854775807", number, INT64_MAX},
      {"9223372036854775808", large, 0},
      {"2147483648", number, 2147483648},
  });
  ExpectDecimals<std::uint16_t>({
      {"65535", number, 65535},
      {"65536", large, 0},
      {"-0", none, 0},
  });
}

TEST(HexDigit, BothCasesAndNothingElse) {
  const struct {
    char Byte;
    int Value;
  } cases[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},  {'A', 10},   {'F', 15},  {'c', 12},  {'D', 13},
      // Neighbours of the ranges, and bytes whose low bits look like digits.
      {'/', -1},  {':', -1},  {'@', -1},  {'G', -1},  {'`', -1},   {'g', -1},  {' ', -1},  {'\0', -1},
      {'\xB0', -1}, {'\xC1', -1}, {'\xE1', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.Byte)));
    EXPECT_EQ(HexDigitValue(c.Byte), c.Value);
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  const struct {
    std::string Text, Upper, Lower;
  } cases[] = {
      {"Feat utf8", "FEAT UTF8", "feat utf8"},
      {"az@[`{AZ", "AZ@[`{AZ", "az@[`{az"},
      // UTF-8 and Latin-1 bytes stay as they are, whatever the locale says.
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xE9t\xC9", "\xE9T\xC9", "\xE9t\xC9"},
      {std::string("a\0B", 3), std::string("A\0B", 3), std::string("a\0b", 3)},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(UpperCaseAscii(c.Text), c.Upper);
    EXPECT_EQ(LowerCaseAscii(c.Text), c.Lower);
    EXPECT_TRUE(SameTextAscii(c.Upper, c.Text));
    EXPECT_TRUE(SameTextAscii(c.Text, c.Lower));
  }
  EXPECT_FALSE(SameTextAscii("\xC3\xA9", "\xC3\x89"));  // é and É are different bytes
  EXPECT_FALSE(SameTextAscii("abc", "abcd"));
  EXPECT_FALSE(SameTextAscii("[", "{"));  // 0x5B and 0x7B differ by the case bit, but are no letters
  EXPECT_FALSE(SameTextAscii("@", "`"));
}

TEST(Trim, BlanksAndControlBytesOrAGivenSet) {
  const struct {
    std::string Text, Both, Right;
  } cases[] = {
      {"  a b  ", "a b", "  a b"},
      {"\t\r\n\v\f\x01name\x1F\r\n", "name", "\t\r\n\v\f\x01name"},
      {std::string("\0x\0", 3), "x", std::string("\0x", 2)},
      // DEL and bytes above 0x7F (UTF-8, a Latin-1 no-break space) stay.
      {"\x7F" "a\x7F", "\x7F" "a\x7F", "\x7F" "a\x7F"},
      {"\xA0x\xC3\xA9 ", "\xA0x\xC3\xA9", "\xA0x\xC3\xA9"},
      {" \t ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(TrimView(c.Text), c.Both);
    EXPECT_EQ(TrimText(c.Text), c.Both);
    EXPECT_EQ(TrimRightView(c.Text), c.Right);
  }
  const struct {
    std::string Text, Chars, Trimmed;
  } sets[] = {
      {" \t(1,2)\r\n", " \t\r\n", "(1,2)"},
      {"\v 7 \v", " \t\r\n", "\v 7 \v"},
      {"xxaxx", "x", "a"},
      {"xxx", "x", ""},
      {"abc", "", "abc"},
  };
  for (const auto& c : sets) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(TrimChars(c.Text, c.Chars), c.Trimmed);
  }
}
