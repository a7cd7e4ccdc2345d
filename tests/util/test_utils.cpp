/*
 * Checks the helpers for text search, words, quoting, bytes, dates, error texts, string lists and
 * memory blocks, mostly with tables of cases run in a loop. Text positions count from 1 with 0 for
 * "not found", while list and byte indexes count from 0 with -1. Two tests change state of the
 * whole process, the time zone and the century window for two-digit years, and have to put it back
 * for the tests that run after them.
 */
#include "util/qvUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace qv;

namespace {

std::vector<std::string> Lines(const TqvStringList& AList) { return AList.ToVector(); }

// The tests call this before they set OnChange, so these additions are not counted as
// notifications.
void Fill(TqvStringList& AList, const std::vector<std::string>& ALines) {
  for (const std::string& s : ALines) AList.Add(s);
}

// Sets TZ for one test and restores it afterwards.
class TimeZone {
public:
  explicit TimeZone(const char* AZone) {
    // The old value is copied, because the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* old = std::getenv("TZ")) FOld = old;
    setenv("TZ", AZone, 1);
    // Makes the C library read the changed variable now, so that conversions to local time use the
    // new zone.
    tzset();
  }
  ~TimeZone() {
    if (FOld)
      setenv("TZ", FOld->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty text: the destructor
  // then removes the variable.
  std::optional<std::string> FOld;
};

}  // namespace

// --- text search and words ---------------------------------------------------

TEST(UtilsText, PosFromAndLastTextPos) {
  struct Case {
    const char* Sub;
    const char* Text;
    int Start;
    int Pos;
  };
  // The start counts from 1 and may itself be the match, as with "b" at 4. A start of 0, a start
  // past the end and an empty search text all give 0.
  const Case posFrom[] = {
      {"b", "abcb", 1, 2}, {"b", "abcb", 3, 4}, {"b", "abcb", 4, 4}, {"b", "abcb", 5, 0},
      {"", "abcb", 1, 0},  {"b", "abcb", 0, 0}, {"cb", "abcb", 3, 3}, {"cbx", "abcb", 3, 0},
      {"B", "abcb", 1, 0},  // exact comparison
  };
  for (const Case& c : posFrom) {
    SCOPED_TRACE(testing::Message() << c.Sub << " in " << c.Text << " from " << c.Start);
    EXPECT_EQ(PosFrom(c.Sub, c.Text, c.Start), c.Pos);
  }
  EXPECT_EQ(PosFrom("c", "abcb"), 3);

  // This search ignores case. A start of -1 takes in the whole text, and another start limits how
  // far right a match may lie: the spaces of "a b c" are at 2 and 4, so a limit of 3 finds 2 and a
  // limit of 1 finds nothing.
  const Case lastPos[] = {
      {" ", "a b c", -1, 4}, {" ", "a b c", 3, 2}, {" ", "a b c", 1, 0}, {"B", "abc", -1, 2},
      {"BC", "abc", 10, 2},  {"abcd", "abc", -1, 0}, {"x", "abc", -1, 0}, {"Ab", "abab", -1, 3},
  };
  for (const Case& c : lastPos) {
    SCOPED_TRACE(testing::Message() << c.Sub << " in " << c.Text << " from " << c.Start);
    EXPECT_EQ(LastTextPos(c.Sub, c.Text, c.Start), c.Pos);
  }
}

TEST(UtilsText, Words) {
  const std::string text = " a  b ";
  // A run of delimiters separates just once and delimiters at the ends make no empty words. So " a
  // b " has two words, starting at positions 2 and 5.
  EXPECT_EQ(CountWords(text, " "), 2);
  EXPECT_EQ(GetWord(1, text, " "), "a");
  EXPECT_EQ(GetWord(2, text, " "), "b");
  EXPECT_EQ(FindWordStart(2, text, " "), 5);
  EXPECT_EQ(FindWordStart(1, text, " "), 2);
  // Words are numbered from 1. Number 0 and a number past the last word give empty text and
  // position 0.
  EXPECT_EQ(GetWord(3, text, " "), "");
  EXPECT_EQ(FindWordStart(3, text, " "), 0);
  EXPECT_EQ(FindWordStart(0, text, " "), 0);
  EXPECT_EQ(GetWord(0, text, " "), "");

  // Several delimiter characters; a word at the very start and end.
  const std::string addr = "192.168;;1.20";
  EXPECT_EQ(CountWords(addr, ".;"), 4);
  EXPECT_EQ(GetWord(3, addr, ".;"), "1");
  EXPECT_EQ(GetWord(4, addr, ".;"), "20");
  EXPECT_EQ(FindWordStart(1, addr, ".;"), 1);
  EXPECT_EQ(CountWords("", " "), 0);
  EXPECT_EQ(CountWords("   ", " "), 0);
  // Without delimiters the whole text is one word.
  EXPECT_EQ(CountWords("one", ""), 1);
}

TEST(UtilsText, TextIndexOfAndNames) {
  EXPECT_EQ(TextIndexOf("jan", EnglishMonths), 0);
  EXPECT_EQ(TextIndexOf("SEP", EnglishMonths), 8);
  EXPECT_EQ(TextIndexOf("Dec", EnglishMonths), 11);
  // Case is ignored, but the whole entry must match, so "Sept" does not find "Sep".
  EXPECT_EQ(TextIndexOf("Sept", EnglishMonths), -1);
  EXPECT_EQ(TextIndexOf("sun", EnglishDays), 0);
  EXPECT_EQ(TextIndexOf("Sat", EnglishDays), 6);
  const std::vector<std::string> words = {"alpha", "Beta", "beta"};
  EXPECT_EQ(TextIndexOf("BETA", words), 1);
  EXPECT_EQ(TextIndexOf("", words), -1);
}

TEST(UtilsText, QuoteText) {
  struct Case {
    const char* Text;
    const char* Left;
    const char* Right;
    const char* Quoted;
  };
  // Text that already starts with the left mark or ends with the right one is returned as it is,
  // even if the other mark is absent. Empty text gets both marks.
  const Case cases[] = {
      {"abc", "\"", "\"", "\"abc\""},  {"\"abc", "\"", "\"", "\"abc"}, {"abc\"", "\"", "\"", "abc\""},
      {"", "\"", "\"", "\"\""},         {"a b", "(", ")", "(a b)"},    {"(a", "(", ")", "(a"},
      {"a)", "(", ")", "a)"},           {"", "(", ")", "()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(QuoteText(c.Text, c.Left, c.Right), c.Quoted);
  }
  EXPECT_EQ(QuoteText("my file"), "\"my file\"");
  EXPECT_EQ(QuoteText(""), "\"\"");
}

// --- bytes and numbers ---------------------------------------------------------

TEST(UtilsBytes, HexText) {
  // The separator goes between bytes and not after the last one, so a single byte shows none.
  EXPECT_EQ(BytesToHexText({0x0A, 0xFF}, ":"), "0A:FF");
  EXPECT_EQ(BytesToHexText({0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(BytesToHexText({0x5C}, ", "), "5C");
  EXPECT_EQ(BytesToHexText({}, ":"), "");
  const std::uint8_t raw[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(BufferToHexText(raw, 3), "00AB7F");
  EXPECT_EQ(BufferToHexText(raw, 0), "");
}

TEST(UtilsBytes, AppendWordBigEndian) {
  TqvByteArray bytes(4, 0);
  int index = 1;
  // The high byte goes to the index and the low byte after it, then the index moves on by 2.
  // Starting from 1 this fills elements 1 and 2; the second call writes element 3 and needs a
  // fifth element.
  AppendWordBigEndian(0x1234, bytes, index);
  EXPECT_EQ(bytes, (TqvByteArray{0x00, 0x12, 0x34, 0x00}));
  EXPECT_EQ(index, 3);
  AppendWordBigEndian(0xFFEE, bytes, index);  // grows a short array
  EXPECT_EQ(bytes, (TqvByteArray{0x00, 0x12, 0x34, 0xFF, 0xEE}));
  EXPECT_EQ(index, 5);
}

TEST(UtilsBytes, FindBytePattern) {
  struct Case {
    TqvByteArray Pattern;
    TqvByteArray Data;
    int Start;
    int End;
    int Found;
  };
  const TqvByteArray crlf2 = {0x0D, 0x0A, 0x0D, 0x0A};
  // The extra CR at index 1 starts a match that fails on its second byte. The search has to resume
  // at index 2, inside the bytes already compared, or it would miss the real match there.
  const TqvByteArray reply = {0x78, 0x0D, 0x0D, 0x0A, 0x0D, 0x0A};
  const Case cases[] = {
      {crlf2, reply, 0, 6, 2},
      {{0x61, 0x62}, {0x61, 0x61, 0x62}, 0, 3, 1},
      {crlf2, reply, 0, 5, -1},    // would end beyond AEnd
      {crlf2, reply, 3, 6, -1},    // starts before AStart
      {crlf2, reply, 2, 6, 2},
      {crlf2, reply, 0, 100, 2},   // AEnd beyond the data
      {{0x0D}, reply, 3, 3, -1},   // AEnd - 1 < AStart
      {{0x0D}, reply, 4, 2, -1},
      {{}, reply, 0, 6, -1},
      {{0x0D}, {}, 0, 0, -1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(FindBytePattern(c.Pattern, c.Data, c.Start, c.End), c.Found);
  }
}

TEST(UtilsDates, ExpandTwoDigitYear) {
  // Taken from the clock, so the expected years hold in any century. In 2031, for example, this is
  // 2000.
  const int century = CurrentYear() / 100 * 100;
  // The window is a global variable. Its value is kept here and written back in the last line of
  // the test.
  const int saved = TwoDigitYearCenturyWindow;
  EXPECT_EQ(saved, 50);
  // Years up to the window belong to this century and later ones to the previous: with a century
  // of 2000, 50 gives 2050 and 51 gives 1951.
  const std::pair<int, int> pivot50[] = {
      {99, century - 1}, {51, century - 49}, {50, century + 50}, {7, century + 7}, {0, century}};
  for (auto [year, expanded] : pivot50) EXPECT_EQ(ExpandTwoDigitYear(year), expanded) << year;
  // Numbers with more than two digits count as full years and stay unchanged.
  EXPECT_EQ(ExpandTwoDigitYear(150), 150);
  EXPECT_EQ(ExpandTwoDigitYear(1999), 1999);

  TwoDigitYearCenturyWindow = 0;  // no window: every year in this century
  EXPECT_EQ(ExpandTwoDigitYear(99), century + 99);
  TwoDigitYearCenturyWindow = 80;
  EXPECT_EQ(ExpandTwoDigitYear(80), century + 80);
  EXPECT_EQ(ExpandTwoDigitYear(81), century - 19);
  TwoDigitYearCenturyWindow = saved;
}

TEST(UtilsDates, FileTimeToLocalDateTime) {
  constexpr std::uint64_t UnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100-ns ticks since 1601
  constexpr std::uint64_t TicksPerHour = 36000000000ULL;
  {
    TimeZone utc("UTC0");
    EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(UnixEpoch), UnixDateDelta);
    // Milliseconds kept, finer ticks dropped.
    EXPECT_NEAR(FileTimeToLocalDateTime(UnixEpoch + 12345678), UnixDateDelta + 1234 / MSecsPerDay, 1e-10);
    // Before 1899-12-30 the time of day counts away from zero.
    EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(0), EncodeDate(1601, 1, 1));
    // The date value is negative here: the whole part is the day and the size of the fraction is
    // the time. Noon is therefore half a day below the date, not above it.
    EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(12 * TicksPerHour), EncodeDate(1601, 1, 1) - 0.5);
    // Beyond the last representable day (year 9999).
    EXPECT_EQ(FileTimeToLocalDateTime(UINT64_MAX), 0.0);
  }
  {
    // In this notation the number is what must be added to local time to get UTC. Midnight UTC is
    // thus 19:00 on the day before.
    TimeZone est("EST5");
    EXPECT_NEAR(FileTimeToLocalDateTime(UnixEpoch), EncodeDate(1969, 12, 31) + 19.0 / 24, 1e-10);
  }
}

TEST(UtilsSystem, GetSystemErrorText) {
  EXPECT_EQ(GetSystemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(GetSystemErrorText(ECONNREFUSED), "Connection refused");
  // Numbers without a message of their own give empty text, not a general phrase about an unknown
  // error.
  EXPECT_EQ(GetSystemErrorText(99999), "");
  EXPECT_EQ(GetSystemErrorText(-1), "");
}

// --- string lists --------------------------------------------------------------

TEST(UtilsStrings, LengthAndIndexOf) {
  TqvStringList list;
  Fill(list, {"Alpha", "beta", "GAMMA ray", ""});
  // Each line counts two extra for its CR LF, including the last and the empty one: 18 characters
  // and 4 line ends make 26.
  EXPECT_EQ(StringsTextLength(list), 5 + 2 + 4 + 2 + 9 + 2 + 0 + 2);
  EXPECT_EQ(StringsTextLength(list), static_cast<int>(list.Text().size()));

  struct Case {
    const char* Text;
    bool Exact;
    int Index;
  };
  // Exact means that the whole line must match; case is ignored either way. Otherwise the first
  // line containing the text wins. Empty text finds the empty line at 3 in an exact search and
  // nothing in the other.
  const Case cases[] = {
      {"BETA", true, 1}, {"bet", true, -1},  {"", true, 3},       {"mma R", false, 2},
      {"a", false, 0},   {"", false, -1},    {"zeta", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.Text << "\" exact " << c.Exact);
    EXPECT_EQ(StringsIndexOf(list, c.Text, c.Exact), c.Index);
  }
  TqvStringsUtils utils(list);
  EXPECT_EQ(utils.IndexOf("gamma RAY", true), 2);
  EXPECT_EQ(utils.GetTextLength(), 26);
}

TEST(UtilsStrings, AddText) {
  // Result is 0 when the text is empty or its last line is finished. In the other rows it equals
  // the length of the text, as 4 for "a\r\nb", and tells the caller that the next piece may have
  // to continue the last line.
  struct Case {
    std::vector<std::string> Before;
    std::string Text;
    bool ContinueLast;
    std::vector<std::string> After;
    int Result;
  };
  const Case cases[] = {
      {{}, "a\r\nb", false, {"a", "b"}, 4},
      {{"a", "b"}, "c\r\n", true, {"a", "bc"}, 0},
      {{"a"}, "c\r\n", false, {"a", "c"}, 0},
      {{}, "\r\n", false, {""}, 0},
      {{}, "", false, {}, 0},
      {{}, "a\n\rb\n", false, {"a", "", "b"}, 0},  // LF CR: two line ends
      {{}, "a\rb\rc", false, {"a", "b", "c"}, 5},
      {{}, "a\r", false, {"a"}, 2},                // a lone CR may still get its LF
      {{"ab"}, "\ncd", true, {"ab", "cd"}, 3},     // the LF of a split CR LF
      {{}, std::string("a\0b", 3), false, {"a"}, 3},
      {{}, "a\nb", true, {"a", "b"}, 3},          // nothing to continue: two lines
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    TqvStringList list;
    Fill(list, c.Before);
    int changes = 0;
    list.OnChange = [&](void*) { ++changes; };
    EXPECT_EQ(TqvStringsUtils(list).AddText(c.Text, c.ContinueLast), c.Result);
    EXPECT_EQ(Lines(list), c.After);
    EXPECT_LE(changes, 1);  // one notification for the whole piece
  }
}

TEST(UtilsStrings, AddTextStreamInChunks) {
  TqvMemoryStream stream;
  stream.WriteString("xxab\r\ncde\nfg");
  // Reading starts at the current position. This skips "xx" and leaves 10 bytes, the total that
  // the progress calls report.
  stream.SetPosition(2);
  TqvStringList list;
  TqvStringsUtils utils(list);
  utils.SetBatchSize(3);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  utils.OnProgress = [&](void* ASender, std::int64_t ADone, std::int64_t ATotal) {
    EXPECT_EQ(ASender, &utils);
    progress.emplace_back(ADone, ATotal);
  };
  // Chunks "ab\r", "\ncd", "e\nf", "g": lines continue across chunks.
  EXPECT_EQ(utils.AddTextStream(stream, false), 1);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"ab", "cde", "fg"}));
  // Progress is reported before each read, counted from where reading began. There is no closing
  // call with 10 of 10.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 10}, {3, 10}, {6, 10}, {9, 10}}));

  // A byte limit lowers the last read; the rest stays in the stream.
  list.Clear();
  stream.SetPosition(2);
  // A limit of 5 with batches of 3 gives reads of 3 and 2 bytes, so the stream stops at 2 + 5 = 7.
  // The result 2 is the length of the last piece, "\nc".
  EXPECT_EQ(utils.AddTextStream(stream, false, 5), 2);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"ab", "c"}));
  EXPECT_EQ(stream.Position(), 7);

  // The next call continues the unfinished line "c".
  EXPECT_EQ(utils.AddTextStream(stream, true), 2);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"ab", "cde", "fg"}));

  // Nothing left to read.
  progress.clear();
  EXPECT_EQ(utils.AddTextStream(stream, true), 0);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"ab", "cde", "fg"}));
}

TEST(UtilsStrings, AddTextStreamDecodesAndStopsAtNul) {
  TqvMemoryStream stream;
  stream.WriteString(std::string("a\0b\r\n", 5));
  stream.SetPosition(0);
  TqvStringList list;
  // The piece is cut at the NUL before its lines are added, so the result is the length of "a".
  // AddText itself returned 3 for "a\0b" above.
  EXPECT_EQ(TqvStringsUtils(list).AddTextStream(stream, false), 1);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"a"}));

  TqvMemoryStream koi;
  koi.WriteString("\xC1\xC2\r\n");
  koi.SetPosition(0);
  list.Clear();
  EXPECT_EQ(TqvStringsUtils(list, "koi8-r").AddTextStream(koi, false), 0);
  // The two KOI8-R letters arrive as the Windows-1251 codes of the same letters.
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"\xE0\xE1"}));
}

TEST(UtilsStrings, LoadFromStreamReplacesContent) {
  TqvStringList list;
  Fill(list, {"old"});
  int changes = 0;
  list.OnChange = [&](void*) { ++changes; };

  TqvMemoryStream stream;
  stream.WriteString("skip\r\nx\ry\n\xC1");
  stream.SetPosition(6);
  LoadStringsFromStream(stream, list, "koi8-r");
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"x", "y", "\xE0"}));
  // Clearing the old line and adding three new ones is reported as a single change.
  EXPECT_EQ(changes, 1);

  // At the end of the stream nothing happens.
  LoadStringsFromStream(stream, list);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"x", "y", "\xE0"}));
}

// --- memory block ----------------------------------------------------------------

TEST(UtilsBinaryData, ToWideString) {
  struct Case {
    std::vector<std::uint8_t> Bytes;
    std::u16string Wide;
  };
  // Bytes are read as little-endian 16-bit units. One zero unit at the end counts as terminator
  // and is dropped, so "A" with two zero units keeps the first of them. 3D D8 00 DE is a surrogate
  // pair.
  const Case cases[] = {
      {{0x41, 0x00, 0x42, 0x00, 0x00, 0x00}, u"AB"},
      {{0x41, 0x00, 0x42, 0x00}, u"AB"},
      {{0x41, 0x00, 0x42}, u"A"},  // an odd last byte is no unit
      {{0x41, 0x00, 0x00, 0x00, 0x00, 0x00}, std::u16string(u"A\0", 2)},
      {{0x3D, 0xD8, 0x00, 0xDE}, u"\U0001F600"},
      {{}, u""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    TqvBinaryData data(static_cast<int>(cases[i].Bytes.size()));
    // memcpy must not get a null pointer even for zero bytes, and an empty vector may return one.
    if (!cases[i].Bytes.empty()) std::memcpy(data.Data(), cases[i].Bytes.data(), cases[i].Bytes.size());
    EXPECT_EQ(data.ToWideString(), cases[i].Wide);
  }
}

TEST(UtilsBinaryData, AllocateAndClearUseTheMemoryHooks) {
  struct Counting : TqvBinaryData {
    int Allocs = 0, Releases = 0;
    // Clear must run here: once this destructor has ended, virtual calls no longer reach the
    // counting ReleaseMemory.
    ~Counting() override { Clear(); }
    void AllocateMemory(void*& APointer, int ASize) override {
      ++Allocs;
      TqvBinaryData::AllocateMemory(APointer, ASize);
    }
    void ReleaseMemory(void*& APointer) override {
      ++Releases;
      TqvBinaryData::ReleaseMemory(APointer);
    }
  };
  Counting data;
  EXPECT_EQ(data.Data(), nullptr);
  EXPECT_EQ(data.DataSize(), 0);
  data.Allocate(8);
  EXPECT_NE(data.Data(), nullptr);
  EXPECT_EQ(data.DataSize(), 8);
  // Releases the 8 bytes and allocates nothing, so the counts below come from the blocks of 8 and
  // 3 bytes.
  data.Allocate(0);
  EXPECT_EQ(data.Data(), nullptr);
  EXPECT_EQ(data.DataSize(), 0);
  data.Allocate(3);
  data.Clear();
  data.Clear();  // nothing left to release
  EXPECT_EQ(data.Allocs, 2);
  EXPECT_EQ(data.Releases, 2);
}
