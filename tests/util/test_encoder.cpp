/*
 * Runs TqvEncoder over in-memory streams and compares the output with literal texts, or decodes
 * its own output again and expects the input back. The helpers Encode and Decode set up a fresh
 * encoder and pass it to Convert, which performs one stream-to-stream call and returns what was
 * written. Tests that need a batch size, an error mode or progress events build the encoder
 * themselves and call Convert directly. Larger inputs come from a repeatable byte generator, so a
 * failure can be reproduced.
 */
#include "util/qvEncoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace qv;

namespace {

// Writing leaves the source position at its end and the encoder reads from the current position,
// hence the rewind before the call. Empty input leaves the source stream unwritten. An exception
// from the encoder passes through to the caller, and the partial output is lost with the local
// stream.
std::string Convert(bool AEncode, TqvEncoder& AEncoder, const std::string& AInput) {
  TqvMemoryStream source, dest;
  if (!AInput.empty()) source.WriteString(AInput);
  source.SetPosition(0);
  if (AEncode)
    AEncoder.Encode(source, dest);
  else
    AEncoder.Decode(source, dest);
  return dest.DataString();
}

// The default arguments equal the encoder's own defaults, so a two-argument call tests the
// standard setup.
std::string Encode(TqvEncodeMethod AMethod, const std::string& AInput, int ACharsPerLine = 76, bool ASuppress = false) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  e.SetCharsPerLine(ACharsPerLine);
  e.SetSuppressCrlf(ASuppress);
  return Convert(true, e, AInput);
}

// Only the method is set. The line length and break suppression used for encoding are not passed
// on, so decoding has to work from the text alone.
std::string Decode(TqvEncodeMethod AMethod, const std::string& AInput) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  return Convert(false, e, AInput);
}

// Deterministic bytes of every value, zero and line breaks included.
std::string Bytes(std::size_t ACount, std::uint32_t ASeed) {
  std::string r(ACount, '\0');
  for (char& c : r) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on every
    // platform. A longer result with the same seed starts with the shorter one, which the line
    // tests rely on.
    ASeed = ASeed * 1103515245u + 12345u;
    // Bits 16 to 23 are used because the low bits of such a generator repeat after very few steps.
    c = static_cast<char>(ASeed >> 16);
  }
  return r;
}

// Splits at the CR LF pair only; a lone CR or LF stays inside its piece. The result has at least
// one element, and a text ending in a break gets an empty last one: "a\r\n" gives "a" and "".
std::vector<std::string> SplitCrLf(const std::string& AText) {
  std::vector<std::string> r;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = AText.find("\r\n", start);
    r.push_back(AText.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return r;
    start = p + 2;
  }
}

using Events = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The handler keeps references to both arguments, so they must be alive during each conversion
// that reports progress. A second call on the same encoder replaces the handler and thereby the
// list.
void Record(TqvEncoder& AEncoder, Events& AEvents) {
  AEncoder.OnProgress = [&AEvents, &AEncoder](void* ASender, std::int64_t ADone, std::int64_t ATotal) {
    EXPECT_EQ(ASender, &AEncoder);
    AEvents.emplace_back(ADone, ATotal);
  };
}

}  // namespace

// Tests that build a bare TqvEncoder depend on these values, for example on Base64 as the method
// and on epStop making a foreign byte raise.
TEST(EncoderDefaults, AsDocumented) {
  TqvEncoder e;
  EXPECT_EQ(e.CharsPerLine(), 76);
  EXPECT_EQ(e.EncodeMethod(), cmBase64);
  EXPECT_FALSE(e.SuppressCrlf());
  EXPECT_EQ(e.BatchSize(), 8192);
  EXPECT_FALSE(e.AllowESC());
  EXPECT_EQ(e.CharSet(), "");
  EXPECT_EQ(e.ErrorProcessing(), epStop);
}

TEST(EncoderLineLength, PerMethod) {
  struct Case {
    TqvEncodeMethod Method;
    int CharsPerLine;
    // 64 bits wide because rounding the largest int up to a multiple of four gives 2147483648, one
    // more than int can hold.
    std::int64_t Expected;
  };
  // The positive Base64 values fit (n + 1) / 4 rounded half to even, times 4: 77 gives 19.5, then
  // 20, so 80; 81 gives 20.5, also 20, so 80 again; 82 gives 20.75, then 21, so 84. Zero becomes
  // 64. Quoted-printable is held within 4 to 132 and uuencode within 3 to 132, while the
  // pass-through methods replace zero and negative values by 76.
  const Case cases[] = {
      {cmBase64, 76, 76},         {cmBase64, 77, 80},         {cmBase64, 81, 80},
      {cmBase64, 82, 84},         {cmBase64, 63, 64},         {cmBase64, 0, 64},
      {cmBase64, 2147483647, 2147483648LL},
      {cmQuotedPrintable, 0, 4},  {cmQuotedPrintable, -9, 4}, {cmQuotedPrintable, 50, 50},
      {cmQuotedPrintable, 500, 132},
      {cmUUEncode, 1, 3},         {cmUUEncode, 60, 60},       {cmUUEncode, 500, 132},
      {cmNone, 0, 76},            {cm8Bit, -3, 76},           {cmNone, 10, 10},
  };
  for (const Case& c : cases) {
    TqvEncoder e;
    e.SetEncodeMethod(c.Method);
    e.SetCharsPerLine(c.CharsPerLine);
    EXPECT_EQ(e.EffectiveLineLength(), c.Expected) << c.Method << " " << c.CharsPerLine;
  }
}

TEST(EncoderErrors, UnsupportedMethodAndEmptySource) {
  TqvEncoder e;
  // The setter accepts the unknown value; the error comes from the conversion.
  e.SetEncodeMethod(static_cast<TqvEncodeMethod>(42));
  for (const bool encode : {true, false}) {
    try {
      Convert(encode, e, "abc");
      // A non-fatal failure, so the loop still checks the other direction and the empty source.
      ADD_FAILURE() << "no error";
    } catch (const EqvEncoderError& x) {
      EXPECT_EQ(x.ErrorCode(), -1);
      EXPECT_EQ(x.Message(), "Unsupported format.");
    }
    // Nothing left in the source: nothing happens, not even the check.
    Events events;
    Record(e, events);
    EXPECT_EQ(Convert(encode, e, ""), "");
    EXPECT_TRUE(events.empty());
  }
}

TEST(EncoderPassThrough, CopiesBytesWithTwoEvents) {
  const std::string data = Bytes(1000, 7);
  for (const TqvEncodeMethod m : {cmNone, cm8Bit}) {
    TqvEncoder e;
    e.SetEncodeMethod(m);
    for (const bool encode : {true, false}) {
      Events events;
      // Registered anew in each round, because the handler refers to the list declared in this
      // round.
      Record(e, events);
      EXPECT_EQ(Convert(encode, e, data), data);
      EXPECT_EQ(events, (Events{{0, 1000}, {1000, 1000}}));
    }
  }
}

// Only the bytes from position 3 on are encoded, so "xxx" leaves no trace. The first call also
// moves the source to its end, which is why the second one returns an empty text.
TEST(EncoderStreams, WorkFromTheSourcePosition) {
  TqvEncoder e;
  TqvMemoryStream source, dest;
  source.WriteString("xxxfoobar");
  source.SetPosition(3);
  e.Encode(source, dest);
  EXPECT_EQ(dest.DataString(), "Zm9vYmFy");
  EXPECT_EQ(e.EncodeStreamToString(source), "");  // at the end now
}

// --- Base64

TEST(Base64, Rfc4648Vectors) {
  // The last case reaches both ends of the alphabet: 00 FF FE splits into the six-bit values 0,
  // 15, 63 and 62, which are A, P, / and +. Its explicit length is needed because the text starts
  // with a zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(TqvEncoder::EncodeText(plain, cmBase64), encoded);
    EXPECT_EQ(Decode(cmBase64, encoded), plain);
  }
}

// 57 bytes are 19 groups of three, exactly 76 characters, so a full last line must not be followed
// by a break. The 58th byte opens a second line with one padded group of four characters.
TEST(Base64, LinesOf76WithoutTrailingBreak) {
  const std::string one = Encode(cmBase64, Bytes(57, 1));
  EXPECT_EQ(one.size(), 76u);
  EXPECT_EQ(one.find('\r'), std::string::npos);

  const std::vector<std::string> two = SplitCrLf(Encode(cmBase64, Bytes(58, 1)));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], one);
  EXPECT_EQ(two[1].size(), 4u);

  // 77 characters per line are rounded to 80 (60 bytes a line).
  const std::vector<std::string> wide = SplitCrLf(Encode(cmBase64, Bytes(121, 2), 77));
  // 121 bytes are two lines of 60 bytes and one byte over.
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[0].size(), 80u);
  EXPECT_EQ(wide[1].size(), 80u);
  EXPECT_EQ(wide[2].size(), 4u);

  EXPECT_EQ(Encode(cmBase64, Bytes(1000, 3), 76, true).find('\r'), std::string::npos);
}

TEST(Base64, DecodeSkipsBreaksSpacesAndPadsAnywhere) {
  // A pad inside a group is skipped like a space and does not end the data. Bits that do not fill
  // a byte are dropped: the fifth symbol of "Zm9vY" carries only six bits, so "foo" is the whole
  // result, and a single "Z" gives nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\r\nYmFy", "foobar"}, {" Zm 9v Ym Fy ", "foobar"}, {"Zm=9vY=mFy==", "foobar"},
      {"Zm9v\nYg\r==", "foob"},   {"Zm9vY", "foo"},            {"Z", ""},
      {"====\r\n", ""},
  };
  for (const auto& [encoded, plain] : cases) EXPECT_EQ(Decode(cmBase64, encoded), plain) << encoded;
}

TEST(Base64, GroupsSplitAcrossBatches) {
  const std::string data = Bytes(500, 11);
  const std::string encoded = Encode(cmBase64, data);
  // Sizes that are not multiples of four cut the groups of four symbols at changing places, so
  // leftover bits must carry over to the next batch. Zero and negative sizes have to give the same
  // result as well.
  for (const int batch : {1, 2, 3, 5, 7, 77, 8192, 0, -4}) {
    TqvEncoder e;
    e.SetBatchSize(batch);
    EXPECT_EQ(Convert(false, e, encoded), data) << batch;
  }
}

TEST(Base64, ForeignByteStopsOrEndsQuietly) {
  TqvEncoder e;
  try {
    Convert(false, e, "Zm9v*Zm9v");
    ADD_FAILURE() << "no error";
  } catch (const EqvEncoderError& x) {
    EXPECT_EQ(x.ErrorCode(), -2);
    EXPECT_EQ(x.Message(), "Wrong symbols in source stream.");
  }
  // With epContinue the foreign byte ends the decoding without an error: what came before it is
  // kept and the valid "Zm9v" after it is not read. A tab counts as foreign, although spaces and
  // line breaks are skipped.
  e.SetErrorProcessing(epContinue);
  EXPECT_EQ(Convert(false, e, "Zm9vYmFy*Zm9v"), "foobar");
  EXPECT_EQ(Convert(false, e, "\tZm9v"), "");
  // Batches written before the foreign byte stay written.
  e.SetBatchSize(3);
  // The third batch is "Fy*", so the symbols standing before the foreign byte in the same batch
  // still have to be decoded to complete "bar".
  EXPECT_EQ(Convert(false, e, "Zm9vYmFy*Zm9v"), "foobar");
}

TEST(Base64, ProgressRisesToTheTotal) {
  TqvEncoder e;
  Events events;
  Record(e, events);
  Convert(true, e, Bytes(100000, 5));
  // Fatal on failure, because front and back below need a non-empty list.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (std::pair<std::int64_t, std::int64_t>(0, 100000)));
  EXPECT_EQ(events.back(), (std::pair<std::int64_t, std::int64_t>(100000, 100000)));
  // For 100000 bytes this allows about one event per 100 bytes, so reporting cannot happen for
  // each group.
  EXPECT_LE(events.size(), 1002u);
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_LE(events[i - 1].first, events[i].first);
    EXPECT_LE(events[i].first, 100000);
  }
}

// --- Quoted-printable

TEST(QuotedPrintable, EncodeBytes) {
  // What happens to a CR depends on what follows: before LF the pair is a line break and stays,
  // before another byte it becomes =0D, and as the last byte it is dropped. A lone LF becomes =0A.
  // A space before a line break is written as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"a=b", "a=3Db"},         {"a\tb", "a=09b"},          {"a\r\nb", "a\r\nb"},
      {"\rx", "=0Dx"},          {"ab\r", "ab"},             {"a\nb", "a=0Ab"},
      {"caf\xe9", "caf=E9"},    {"~ !<>", "~ !<>"},         {std::string("\x7f\0", 2), "=7F=00"},
      {"a \r\n", "a \r\n"},     {"\r\r\n", "=0D\r\n"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(Encode(cmQuotedPrintable, plain), encoded) << encoded;
}

TEST(QuotedPrintable, SoftBreaksKeepLinesShort) {
  const std::string text(200, 'a');
  const std::string encoded = Encode(cmQuotedPrintable, text);
  const std::vector<std::string> lines = SplitCrLf(encoded);
  ASSERT_GT(lines.size(), 2u);
  // The last line is left out, since it ends the text and has no soft break. The "=" of a soft
  // break counts towards the 76 characters.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 76u);
    EXPECT_EQ(lines[i].back(), '=');
  }
  EXPECT_EQ(Decode(cmQuotedPrintable, encoded), text);

  // CharsPerLine 0 means 4: every byte ends its line.
  EXPECT_EQ(Encode(cmQuotedPrintable, "ab", 0), "a=\r\nb=\r\n");
  EXPECT_EQ(Encode(cmQuotedPrintable, text, 76, true), text);
}

TEST(QuotedPrintable, Decode) {
  // A lone CR or LF comes out as CR LF, so LF CR counts as two breaks. An escape with a wrong
  // character stays in the text, but one cut off by the end of the input is dropped: "=4Gx" is
  // kept, while "ab=4" gives "ab". Hex digits are read in either case.
  const std::pair<std::string, std::string> cases[] = {
      {"a=3Db", "a=b"},
      {"ab=\r\ncd", "abcd"},
      {"ab=\r\n\r\ncd", "ab\r\ncd"},
      {"Now's the time =\r\nfor all folk to come=\r\n to the aid of their country.",
       "Now's the time for all folk to come to the aid of their country."},
      {"caf=e9 caf=E9", "caf\xe9 caf\xe9"},
      {"=G1x", "=G1x"},
      {"=4Gx", "=4Gx"},        // the digit read before the foreign character stays
      {"a=4\r\nb", "a=4\r\nb"},  // no soft break: "=4" and the line break stay
      {"abc\r\n", "abc\r\n"},
      {"a\nb\rc", "a\r\nb\r\nc"},
      {"a\n\rb", "a\r\n\r\nb"},
      {"\r\n\r\nx", "\r\n\r\nx"},
      {"ab=", "ab"},
      {"ab=4", "ab"},
  };
  for (const auto& [encoded, plain] : cases) EXPECT_EQ(Decode(cmQuotedPrintable, encoded), plain) << encoded;
}

// --- uuencode

TEST(UUEncode, Examples) {
  // Each line starts with its byte count plus 32, so three bytes give "#". "Cat" splits into 16,
  // 54, 5 and 52, and adding 32 gives "0V%T"; a zero is written as a backquote instead of a space.
  // A short last group is not padded: "C" needs only "0P".
  const std::pair<std::string, std::string> cases[] = {
      {"Cat", "#0V%T\r\n`\r\n"},
      {"C", "!0P\r\n`\r\n"},
      {"Ca", "\"0V$\r\n`\r\n"},
      {std::string(3, '\0'), "#````\r\n`\r\n"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(Encode(cmUUEncode, plain), encoded);

  // A full line is followed by an empty line and the end line.
  const std::string full = Encode(cmUUEncode, Bytes(57, 9));
  // Length character, 76 data characters and CR LF, then two lines of a backquote and CR LF each.
  EXPECT_EQ(full.size(), 1 + 76 + 2 + 3 + 3u);
  EXPECT_EQ(full[0], 'Y');  // 57 + 32
  EXPECT_EQ(full.substr(79), "`\r\n`\r\n");

  // EncodeText writes no line breaks, so the backquote of the end line directly follows the data.
  EXPECT_EQ(TqvEncoder::EncodeText("Cat", cmUUEncode), "#0V%T`");
}

TEST(UUEncode, Decode) {
  // The length character decides how many bytes a line yields, so the fill in "!0P``" is ignored.
  // In "#0V" the values 16 and 54 give 43 and then 60 hex, a backquote, and the missing bits make
  // the third byte zero. A line of length zero ends the data, even when more lines follow.
  const std::pair<std::string, std::string> cases[] = {
      {"begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n", "Cat"},
      {"#0V%T\n \n#0V%T\n", "Cat"},  // a space line ends the data
      {"!0P``\r\n`\r\n", "C"},       // padded groups of other encoders
      {"$0V%T<P\r\n`\r\n", "Cats"},
      {"#0V%T`", "Cat"},
      {"#0V", std::string("C`\0", 3)},  // a short line is filled with zero bits
      {"\r\n\r\n", ""},
      {"`\r\n#0V%T\r\n", ""},
  };
  for (const auto& [encoded, plain] : cases) EXPECT_EQ(Decode(cmUUEncode, encoded), plain) << encoded;
}

TEST(Encoders, RoundTrips) {
  struct Setting {
    TqvEncodeMethod Method;
    int CharsPerLine;
    bool Suppress;
  };
  const Setting settings[] = {
      {cmBase64, 76, false},          {cmBase64, 76, true},           {cmBase64, 200, false},
      {cmQuotedPrintable, 76, false}, {cmQuotedPrintable, 76, true},  {cmQuotedPrintable, 0, false},
      {cmUUEncode, 76, false},        {cmUUEncode, 76, true},         {cmUUEncode, 132, false},
      {cmUUEncode, 3, false},
  };
  for (const Setting& s : settings) {
    // 56 to 58 surround the 57 bytes of a 76-character line, and 99 and 100 the 99 bytes of a
    // 132-character one.
    for (const std::size_t size : {1u, 2u, 3u, 4u, 56u, 57u, 58u, 63u, 64u, 99u, 100u, 1000u}) {
      std::string data = Bytes(size, static_cast<std::uint32_t>(size));
      if (s.Method == cmQuotedPrintable) {
        // A lone CR at the end is dropped and a lone LF comes back as
        // CR LF, by the rules of the method; round trips use CR LF text.
        for (char& c : data)
          if (c == '\r' || c == '\n') c = 'x';
        // Puts one real line break into the text without changing its length.
        if (size > 10) data.replace(5, 2, "\r\n");
      }
      const std::string encoded = Encode(s.Method, data, s.CharsPerLine, s.Suppress);
      EXPECT_EQ(Decode(s.Method, encoded), data) << s.Method << " " << s.CharsPerLine << " " << s.Suppress << " " << size;
    }
  }
}

TEST(EncoderStrings, Conveniences) {
  TqvEncoder e;
  EXPECT_EQ(e.EncodeString("foobar"), "Zm9vYmFy");
  EXPECT_EQ(e.EncodeString(""), "");
  TqvMemoryStream dest;
  e.DecodeString("Zm9v YmFy", dest);
  EXPECT_EQ(dest.DataString(), "foobar");
  TqvMemoryStream source;
  source.WriteString("foo");
  source.SetPosition(0);
  EXPECT_EQ(e.EncodeStreamToString(source), "Zm9v");
  EXPECT_EQ(TqvEncoder::EncodeText("user:pass", cmBase64), "dXNlcjpwYXNz");
  // 100 bytes make 136 characters, which would need a break at the default 76.
  EXPECT_EQ(TqvEncoder::EncodeText(std::string(100, 'x'), cmBase64).find('\r'), std::string::npos);
  EXPECT_EQ(TqvEncoder::EncodeText("a=b", cmQuotedPrintable), "a=3Db");
}
