/*
 * Checks TqvTranslator, which converts text between a local encoding and a named character set,
 * either through 256-entry byte tables or, for UTF-8, by way of UTF-16. Inputs and results are
 * mostly written as hex and turned into bytes by the helpers at the top. Two UTF-8 readings are
 * told apart: the lenient DecodeUtf8, and the platform conversion AnsiToWide, which puts U+FFFD in
 * place of broken sequences. Buffer and stream forms are also checked for limits and positions.
 */
#include "util/qvTranslator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qv;

namespace {

// "C3 A9" -> the two bytes.
std::string Hex(const std::string& AHex) {
  std::string r;
  std::size_t i = 0;
  // Spaces may stand only between pairs, because two characters are taken at once.
  while (i < AHex.size()) {
    if (AHex[i] == ' ') {
      ++i;
      continue;
    }
    r += static_cast<char>(std::stoi(AHex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return r;
}

TqvByteArray HexBytes(const std::string& AHex) {
  const std::string s = Hex(AHex);
  return TqvByteArray(s.begin(), s.end());
}

TqvByteArray ToBytes(const std::string& AText) { return TqvByteArray(AText.begin(), AText.end()); }

// Returns an unsigned value, so that E9 compares equal to the int 0xE9 and not to a negative char.
std::uint8_t EncodeByte(const std::string& ASet, int AByte) {
  return static_cast<std::uint8_t>(TqvTranslator::EncodeText(ASet, std::string(1, static_cast<char>(AByte)))[0]);
}

std::uint8_t DecodeByte(const std::string& ASet, int AByte) {
  return static_cast<std::uint8_t>(TqvTranslator::DecodeText(ASet, std::string(1, static_cast<char>(AByte)))[0]);
}

// Outside the 16-bit range, so it takes four bytes in UTF-8 and the surrogate pair D83D DE00 in
// UTF-16.
const std::string Grin = "\xF0\x9F\x98\x80";  // U+1F600 in UTF-8
const std::u16string GrinWide = u"\U0001F600";

}  // namespace

// --- choice of conversion and the 8-bit tables ------------------------------

TEST(TranslatorCharSet, UnlistedNamesPassBytesUnchanged) {
  for (const char* set : {"", "no-such-set", "ISO-8859-1", "utf8", "Latin1"}) {
    SCOPED_TRACE(set);
    EXPECT_EQ(TqvTranslator::GetBytes("abc", set), HexBytes("61 62 63"));
    EXPECT_EQ(TqvTranslator::GetBytes("\xE9\xFF", set), HexBytes("E9 FF"));
    EXPECT_EQ(TqvTranslator::GetString(HexBytes("E9 FF"), set), Hex("E9 FF"));
  }
  // Without a set name the bytes pass unchanged too.
  EXPECT_EQ(TqvTranslator::GetBytes("\xE9"), HexBytes("E9"));
}

TEST(TranslatorCharSet, NamesIgnoreLetterCaseOnly) {
  // For the Cyrillic sets the local side is Windows-1251: its small a is E0, which KOI8-R stores
  // as C1.
  EXPECT_EQ(TqvTranslator::GetBytes("\xE0", "KOI8-R"), HexBytes("C1"));
  EXPECT_EQ(TqvTranslator::GetString(HexBytes("C1"), "Koi8-R"), "\xE0");
  // "UTF-8" in any case selects UTF-8: a lone Latin-1 byte is not local
  // (UTF-8) text and becomes U+FFFD; "utf8" is an unlisted name.
  EXPECT_EQ(TqvTranslator::GetBytes("\xE9", "UTF-8"), HexBytes("EF BF BD"));
  EXPECT_EQ(TqvTranslator::GetBytes("\xE9", "utf8"), HexBytes("E9"));

  TqvCharSetRecord rec;
  ASSERT_TRUE(TqvTranslator::FindCharSet("x-MAC-CYRILLIC", rec));
  EXPECT_EQ(rec.Name, "x-mac-cyrillic");
  EXPECT_EQ(rec.DecodeTable[0x80], 0xC0);
  EXPECT_EQ(rec.EncodeTable[0xC0], 0x80);
  // UTF-8 is converted by code and has no table to find. The record still held the Mac entry, so
  // the empty name below shows that a failed search clears it.
  EXPECT_FALSE(TqvTranslator::FindCharSet("utf-8", rec));
  EXPECT_EQ(rec.Name, "");
}

TEST(TranslatorCharSet, TablesSpotChecks) {
  struct Case {
    const char* Set;
    int Byte;
    int Encoded;  // EncodeTable[Byte]
    int Decoded;  // DecodeTable[Byte]
  };
  // The two directions are separate tables and need not be inverses of each other. In ibm866 both
  // A8 and B3 encode to F0, so only one of them could come back. In koi8-r the byte C1 encodes to
  // E2 but decodes to E0.
  const Case cases[] = {
      {"ISO-8859-1", 0xE9, 0xE9, 0xE9},     {"Windows-1250", 0x8A, 0x8A, 0x8A},
      {"Windows-1251", 0xC0, 0xC0, 0xC0},   {"Latin1", 0xFF, 0xFF, 0xFF},
      {"ISO-8859-2", 0x8A, 0xA9, 0x8A},     {"ISO-8859-2", 0xA9, 0xA9, 0x8A},
      {"ISO-8859-2", 0xA1, 0xB7, 0xA1},     {"ISO-8859-2", 0xBE, 0xBE, 0x9E},
      {"ibm866", 0x80, 0x80, 0xC0},         {"ibm866", 0xAF, 0xAF, 0xEF},
      {"ibm866", 0xE0, 0xA0, 0xF0},         {"ibm866", 0xF1, 0xE1, 0xA3},
      {"ibm866", 0xB3, 0xF0, 0xB3},         {"ibm866", 0xA8, 0xF0, 0xE8},
      {"ISO-8859-5", 0x90, 0x90, 0xA0},     {"ISO-8859-5", 0xEF, 0xDF, 0xFF},
      {"ISO-8859-5", 0xFF, 0xEF, 0xFF},     {"koi8-r", 0xC1, 0xE2, 0xE0},
      {"koi8-r", 0xE0, 0xC1, 0xDE},         {"koi8-r", 0xFF, 0xD1, 0xDA},
      {"koi8-r", 0xA8, 0xB3, 0xA8},         {"koi8-r", 0xB3, 0xB3, 0xA8},
      {"koi8-u", 0xA4, 0xA4, 0xBA},         {"koi8-u", 0xBA, 0xA4, 0xBA},
      {"koi8-u", 0xB2, 0xB6, 0xB2},         {"koi8-u", 0xC1, 0xE2, 0xE0},
      {"KOI8-WIN", 0x9A, 0x9A, 0xDA},       {"KOI8-WIN", 0xCA, 0xCC, 0xC8},
      {"KOI8-WIN", 0xDA, 0x9A, 0xC3},       {"KOI8-WIN", 0xFF, 0xF3, 0xFF},
      {"WIN-KOI8", 0x95, 0x95, 0xFF},       {"WIN-KOI8", 0xC9, 0xC9, 0xEA},
      {"WIN-KOI8", 0xE7, 0xC3, 0xFF},       {"WIN-KOI8", 0xFF, 0xE7, 0xD1},
      {"x-mac-cyrillic", 0x9F, 0x9F, 0xDF}, {"x-mac-cyrillic", 0xDF, 0x9F, 0xFF},
      {"x-mac-cyrillic", 0xFF, 0xDF, 0xFF}, {"x-mac-cyrillic", 0xA8, 0xDD, 0xA8},
  };
  for (const Case& c : cases) {
    // The byte is shown in hex, like the table above.
    SCOPED_TRACE(testing::Message() << c.Set << " byte " << std::hex << c.Byte);
    EXPECT_EQ(EncodeByte(c.Set, c.Byte), c.Encoded);
    EXPECT_EQ(DecodeByte(c.Set, c.Byte), c.Decoded);
  }
}

TEST(TranslatorCharSet, AsciiStaysAndCyrillicLettersRoundTrip) {
  const char* all[] = {"ISO-8859-1", "ISO-8859-2", "Windows-1250", "ibm866",       "ISO-8859-5",     "koi8-r",
                       "koi8-u",     "KOI8-WIN",   "WIN-KOI8",     "Windows-1251", "x-mac-cyrillic", "Latin1"};
  std::string ascii;
  // Starts with the zero byte, so the translation must go by length and not stop at a terminator.
  for (int b = 0; b < 0x80; ++b) ascii += static_cast<char>(b);
  for (const char* set : all) {
    SCOPED_TRACE(set);
    EXPECT_EQ(TqvTranslator::EncodeText(set, ascii), ascii);
    EXPECT_EQ(TqvTranslator::DecodeText(set, ascii), ascii);
  }
  // The 64 Windows-1251 letters survive encode + decode in the Cyrillic sets
  // (WIN-KOI8 is the odd one out by design: its tables skip two letters).
  std::string letters;
  // The counter is an int because an 8-bit one could never exceed 0xFF and the loop would not end.
  for (int b = 0xC0; b <= 0xFF; ++b) letters += static_cast<char>(b);
  for (const char* set : {"ibm866", "ISO-8859-5", "koi8-r", "koi8-u", "KOI8-WIN", "x-mac-cyrillic"}) {
    SCOPED_TRACE(set);
    const std::string encoded = TqvTranslator::EncodeText(set, letters);
    // An unknown name passes bytes unchanged and would survive the round trip as well; this line
    // makes sure that a table was really used.
    EXPECT_NE(encoded, letters);
    EXPECT_EQ(TqvTranslator::DecodeText(set, encoded), letters);
  }
}

TEST(TranslatorCharSet, StreamsTranslateWholeSourceAndKeepPositions) {
  TqvMemoryStream src, dest;
  src.WriteString("a\xE0\xC1");
  // The whole source is translated wherever its position stands, and the position is kept. E0
  // becomes C1, and C1 becomes E2.
  src.SetPosition(2);
  TqvTranslator::EncodeStream("koi8-r", src, dest);
  EXPECT_EQ(dest.DataString(), "a\xC1\xE2");
  EXPECT_EQ(src.Position(), 2);
  EXPECT_EQ(dest.Position(), 0);

  TqvMemoryStream back;
  TqvTranslator::DecodeStream("koi8-r", dest, back);
  EXPECT_EQ(back.DataString(), "a\xE0\xC1");

  TqvMemoryStream copy;
  // Existing content is replaced, not appended to, but the position stays at 2.
  copy.WriteString("xy");
  TqvTranslator::EncodeStream("unlisted", src, copy);
  EXPECT_EQ(copy.DataString(), "a\xE0\xC1");
  EXPECT_EQ(copy.Position(), 2);
}

// --- UTF-8 validity ----------------------------------------------------------

TEST(TranslatorIsUtf8, Forms) {
  struct Case {
    const char* Bytes;
    bool Expected;
  };
  // True needs at least one multi-byte sequence, since plain ASCII says nothing about the
  // encoding. The byte after the lead decides the edge cases: at least A0 after E0, at least 90
  // after F0 and at most 8F after F4. One stray or missing continuation byte makes the result
  // false.
  const Case cases[] = {
      {"61 62 63", false},     // ASCII only
      {"", false},
      {"C3 A9", true},         {"61 C3 A9 62", true},
      {"C0 80", false},        // overlong
      {"C1 BF", false},        {"E0 9F BF", false},   {"E0 A0 80", true},
      {"ED A0 80", true},      // a surrogate passes this test
      {"EF BF BF", true},      {"F0 8F BF BF", false}, {"F0 90 80 80", true},
      {"F0 9F 98 80", true},   {"F3 BF BF BF", true},  {"F4 8F BF BF", true},
      {"F4 90 80 80", false},  // beyond U+10FFFF
      {"F5 80 80 80", false},  {"C3", false},          {"E2 82", false},
      {"F0 9F 98", false},     {"C3 A9 80", false},    {"C3 41", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(TqvTranslator::IsUtf8(HexBytes(c.Bytes)), c.Expected);
  }
}

TEST(TranslatorIsUtf8, RangeAndStream) {
  const TqvByteArray bytes = HexBytes("41 C3 A9 FF");
  EXPECT_FALSE(TqvTranslator::IsUtf8(bytes));
  // The arguments are start and count, so the bad FF at index 3 is left out here.
  EXPECT_TRUE(TqvTranslator::IsUtf8(bytes, 0, 3));
  EXPECT_TRUE(TqvTranslator::IsUtf8(bytes, 1, 2));
  EXPECT_FALSE(TqvTranslator::IsUtf8(bytes, 2, 1));   // cut sequence
  EXPECT_FALSE(TqvTranslator::IsUtf8(bytes, 0, 0));
  EXPECT_FALSE(TqvTranslator::IsUtf8(bytes, 4, 2));   // nothing there
  EXPECT_FALSE(TqvTranslator::IsUtf8(bytes, 1, 100)); // clipped: C3 A9 FF

  TqvMemoryStream s;
  s.WriteBytes(HexBytes("FF 41 C3 A9"));
  // The stream form tests from the current position to the end and then restores the position.
  // Skipping the FF changes the answer; at the very end nothing remains and the answer is false.
  s.SetPosition(1);
  EXPECT_TRUE(TqvTranslator::IsUtf8(s));
  EXPECT_EQ(s.Position(), 1);
  s.SetPosition(0);
  EXPECT_FALSE(TqvTranslator::IsUtf8(s));
  EXPECT_EQ(s.Position(), 0);
  s.SetPosition(4);
  EXPECT_FALSE(TqvTranslator::IsUtf8(s));
}

// --- UTF-8 encoder and decoder -----------------------------------------------

TEST(TranslatorUtf8, Encode) {
  struct Case {
    std::u16string Wide;
    const char* Bytes;
  };
  // The values sit on both sides of each length change: 07FF and 0800, FFFF and 10000. A pair is
  // joined first: D83D DE00 gives 10000 + F400 + 200 = 1F600 hex. A zero character is encoded like
  // the others and does not end the text.
  const Case cases[] = {
      {u"", ""},
      {u"A", "41"},
      {u"\u00E9", "C3 A9"},
      {u"\u07FF", "DF BF"},
      {u"\u0800", "E0 A0 80"},
      {u"\u20AC", "E2 82 AC"},
      {u"\uFFFF", "EF BF BF"},
      {std::u16string(u"a\0b", 3), "61 00 62"},
      {u"\U00010000", "F0 90 80 80"},
      {GrinWide, "F0 9F 98 80"},
      {u"\U0010FFFF", "F4 8F BF BF"},
      // Unpaired surrogates keep the three-byte form of their unit.
      {std::u16string(1, char16_t(0xD83D)), "ED A0 BD"},
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "ED B8 80 ED A0 BD"},
      {std::u16string{char16_t(0xD83D), u'x'}, "ED A0 BD 78"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(TqvTranslator::EncodeUtf8(c.Wide), Hex(c.Bytes));
  }
}

TEST(TranslatorUtf8, DecodeIsLenient) {
  struct Case {
    const char* Bytes;
    std::u16string Wide;
  };
  // A broken sequence mostly gives U+0080, but C3 20 gives the space itself. By the three-byte
  // rule F4 90 80 yields 4000 + 400 + 0 = 4400 hex, and the 80 left over becomes U+0080. In the
  // same way F0 9F 98 yields 7C0 + 18 = 7D8 hex.
  const Case cases[] = {
      {"", u""},
      {"C3 A9", u"\u00E9"},
      {"C3 41", u"\u0080"},   // the bad continuation is consumed
      {"C3 20", u" "},
      {"C3", u"\u0080"},      // cut off by the end
      {"41 C3", u"A\u0080"},
      {"E2 82 AC", u"\u20AC"},
      {"E2 41 42", u"\u0080B"},
      {"E2 82 41", u"\u0080"},
      {"E2 82", u"\u0080"},
      {"F0 90 80 80", u"\U00010000"},
      {"F0 9F 98 80 21", u"\U0001F600!"},
      {"F4 8F BF BF", u"\U0010FFFF"},
      // Not a well-formed four-byte form: read by the three-byte rule, so
      // never a surrogate pair.
      {"F4 90 80 80", u"\u4400\u0080"},
      {"F0 80 80 80", std::u16string(u"\0\u0080", 2)},
      {"F0 9F 98", u"\u07D8"},
      {"F0 9F 41 42", u"\u0080B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(TqvTranslator::DecodeUtf8(Hex(c.Bytes)), c.Wide);
  }
}

// The limit and the returned count both include the terminating zero, so a result of n means n - 1
// units of text. With a limit of zero nothing is written, not even the terminator.
TEST(TranslatorUtf8, BufferFormsStayWithinTheirLimits) {
  const std::u16string wide = u"a\U0001F600\u00E9\u20AC";
  const std::string full = TqvTranslator::EncodeUtf8(wide);
  ASSERT_EQ(full, "a" + Grin + "\xC3\xA9\xE2\x82\xAC");
  // Runs two past the text length, so the last limits have room for the full text and its
  // terminator.
  for (int limit = 0; limit <= static_cast<int>(full.size()) + 2; ++limit) {
    SCOPED_TRACE(limit);
    // Exact-size heap buffers let the address sanitizer see any overrun.
    std::vector<char> buf(static_cast<std::size_t>(limit), '\xCC');
    const int n = TqvTranslator::WideToUtf8Buffer(buf.data(), limit, wide.data(), static_cast<int>(wide.size()));
    ASSERT_LE(n, limit);
    if (limit == 0) {
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_GE(n, 1);
    EXPECT_EQ(buf[n - 1], '\0');
    // Whatever fits must be an unchanged beginning of the full result.
    EXPECT_EQ(std::string(buf.data(), n - 1), full.substr(0, n - 1));
  }
  // A four-byte sequence that does not fit is not started.
  char four[4] = {'\xCC', '\xCC', '\xCC', '\xCC'};
  // The "a", the four-byte sequence and the terminator would need six bytes. Only "a" and the
  // terminator are written, and the two bytes behind them keep their fill.
  EXPECT_EQ(TqvTranslator::WideToUtf8Buffer(four, 4, wide.data(), 3), 2);
  EXPECT_EQ(std::string(four, 4), std::string("a\0\xCC\xCC", 4));

  const std::string bytes = "a" + Grin + "\xC3\xA9";
  const std::u16string decoded = TqvTranslator::DecodeUtf8(bytes);
  ASSERT_EQ(decoded, u"a\U0001F600\u00E9");
  for (int limit = 0; limit <= static_cast<int>(decoded.size()) + 2; ++limit) {
    SCOPED_TRACE(limit);
    std::vector<char16_t> buf(static_cast<std::size_t>(limit), u'\xCCCC');
    const int n = TqvTranslator::Utf8ToWideBuffer(buf.data(), limit, bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_LE(n, limit);
    if (limit == 0) {
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_GE(n, 1);
    EXPECT_EQ(buf[n - 1], u'\0');
    EXPECT_EQ(std::u16string(buf.data(), n - 1), decoded.substr(0, n - 1));
  }
  // A pair that does not fit is not started.
  char16_t two[2] = {u'\xCCCC', u'\xCCCC'};
  // Two units hold "a" and the terminator; with the pair it would take four.
  EXPECT_EQ(TqvTranslator::Utf8ToWideBuffer(two, 2, bytes.data(), 5), 2);
  EXPECT_EQ(two[0], u'a');
  EXPECT_EQ(two[1], u'\0');
}

// --- platform conversions and the text <-> bytes path -------------------------

TEST(TranslatorAnsi, InvalidBytesAndLoneSurrogates) {
  struct Case {
    const char* Bytes;
    std::u16string Wide;
  };
  // A sequence that started well and then breaks off gives one U+FFFD, while bytes that can never
  // form a character give one each: F0 9F 98 before "A" counts once, C0 80 twice.
  const Case cases[] = {
      {"61 C3 A9", u"a\u00E9"},
      {"F0 9F 98 80", GrinWide},
      {"E9", u"\uFFFD"},
      {"C3 41", u"\uFFFD" u"A"},
      {"F0 9F 98 41", u"\uFFFD" u"A"},       // one substitute per broken sequence
      {"ED A0 80", u"\uFFFD\uFFFD\uFFFD"},   // a surrogate is no character
      {"C0 80", u"\uFFFD\uFFFD"},
      {"F4 90 80 80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"61 00 62", u"a"},                   // stops at the first NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(TqvTranslator::AnsiToWide(Hex(c.Bytes)), c.Wide);
  }
  EXPECT_EQ(TqvTranslator::WideToAnsi(u"a\u00E9\u20AC"), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(TqvTranslator::WideToAnsi(GrinWide), Grin);
  // A surrogate without its partner has no UTF-8 form here and becomes "?", whereas EncodeUtf8
  // writes it as three bytes.
  EXPECT_EQ(TqvTranslator::WideToAnsi(std::u16string{char16_t(0xD83D), u'x', char16_t(0xDE00)}), "?x?");
  // Stops at the zero character, which EncodeUtf8 carries through.
  EXPECT_EQ(TqvTranslator::WideToAnsi(std::u16string(u"a\0b", 3)), "a");
}

TEST(TranslatorText, Utf8TextRoundTripsThroughBytes) {
  // Holds characters of one, two, three and four bytes, ending with the highest code point,
  // U+10FFFF.
  const std::string text = "a\xC3\xA9" + Grin + "\xE2\x82\xAC\xF4\x8F\xBF\xBF";
  const TqvByteArray bytes = TqvTranslator::GetBytes(text, "utf-8");
  EXPECT_EQ(bytes, ToBytes(text));
  EXPECT_EQ(TqvTranslator::GetByteCount(text, "utf-8"), static_cast<int>(text.size()));
  EXPECT_EQ(TqvTranslator::GetString(bytes, "utf-8"), text);

  std::vector<char> buf(4, '\xCC');
  // The limit counts plain bytes: the copy ends after the first byte of the four-byte character,
  // and no terminator is written.
  EXPECT_EQ(TqvTranslator::GetBytesTo(text, buf.data(), "utf-8", 4), 4);
  EXPECT_EQ(std::string(buf.data(), 4), text.substr(0, 4));
  EXPECT_EQ(TqvTranslator::GetBytesTo(text, buf.data(), "utf-8", 0), 0);

  // Lenient decoding: a substitute, and '?' for a lone surrogate.
  EXPECT_EQ(TqvTranslator::GetString(HexBytes("C3 41"), "utf-8"), "\xC2\x80");
  // ED A0 80 is read by the three-byte rule as D800, a lone surrogate, which the conversion back
  // to local text turns into "?".
  EXPECT_EQ(TqvTranslator::GetString(HexBytes("61 ED A0 80"), "utf-8"), "a?");
}

TEST(TranslatorText, GetStringForms) {
  // The result ends at the first zero byte, even though the array is longer.
  EXPECT_EQ(TqvTranslator::GetString(HexBytes("61 00 62"), ""), "a");
  const TqvByteArray abc = ToBytes("abc");
  EXPECT_EQ(TqvTranslator::GetString(abc.data(), 0, ""), "");
  EXPECT_EQ(TqvTranslator::GetString(abc.data(), 2, ""), "ab");
  // Here the second argument is the start index and the last one the count. A count beyond the end
  // is clipped; zero, a negative count or a start at the end gives an empty text.
  EXPECT_EQ(TqvTranslator::GetString(abc, 1, "", 2), "bc");
  EXPECT_EQ(TqvTranslator::GetString(abc, 1, "", 10), "bc");
  EXPECT_EQ(TqvTranslator::GetString(abc, 1, "", 0), "");
  EXPECT_EQ(TqvTranslator::GetString(abc, 1, "", -1), "");
  EXPECT_EQ(TqvTranslator::GetString(abc, 3, "", 1), "");
  // The index is applied before translation: C2 is picked and becomes E1 in the local encoding.
  EXPECT_EQ(TqvTranslator::GetString(HexBytes("C1 C2"), 1, "koi8-r", 1), "\xE1");
}
