// Status lines from received bytes and edits of header line lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/qvHttpUtils.h"
#include "tests/http/httpTestSupport.h"

namespace qv {
namespace {

using qvtest::Lines;
using qvtest::MakeList;

// Copies by iterator range, so an embedded NUL is kept and no terminator is added.
TqvByteArray Bytes(const std::string& AText) { return TqvByteArray(AText.begin(), AText.end()); }

// One row of the status line table. Rows are filled by position, so the order of these fields must
// match the initialisers.
struct StatusCase {
  const char* name;
  std::string bytes;
  // Index where parsing begins; 25 in the interim row, because the first reply and its blank line
  // take 25 bytes.
  int start;
  TqvHttpVersion version;
  int code;
  std::string text;
  // This is the index of the line feed itself, not the byte after it: in "http/1.1 200 OK\n" the
  // text starts at 13 and the feed is at 15. Without a feed it is the array's length.
  int end;  // APos after the reason phrase
};

// The tunnel's sequence: version, step over the space, code, step, text.
TEST(HttpUtilsTest, ParsesStatusLines) {
  const std::vector<StatusCase> cases = {
      {"HTTP/1.1", "HTTP/1.1 200 Connection established\r\n\r\n", 0, hvHttp1_1, 200, "Connection established", 36},
      {"HTTP/1.0", "HTTP/1.0 407 Proxy Authentication Required\r\n", 0, hvHttp1_0, 407,
       "Proxy Authentication Required", 43},
      {"version compared ignoring case", "http/1.1 200 OK\n", 0, hvHttp1_1, 200, "OK", 15},
      {"unknown version gives the default", "HTTP/2 200 OK\r\n", 0, hvHttp1_0, 200, "OK", 14},
      {"reply after an interim one", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 25, hvHttp1_1, 200, "OK",
       41},
      {"no reason phrase: the code runs into the next line", "HTTP/1.1 200\r\nServer: a b\r\n", 0, hvHttp1_1, 0,
       "a b", 26},
      {"code too large for an int", "HTTP/1.1 99999999999 Big\r\n", 0, hvHttp1_1, 0, "Big", 25},
      {"code that is no number", "HTTP/1.1 2x0 Odd\r\n", 0, hvHttp1_1, 0, "Odd", 17},
      {"negative code is a number", "HTTP/1.1 -5 Odd\r\n", 0, hvHttp1_1, -5, "Odd", 16},
      {"no line feed: the text runs to the end", "HTTP/1.1 200 OK", 0, hvHttp1_1, 200, "OK", 15},
      {"NUL ends the text", std::string("HTTP/1.1 200 O\0K\r\n", 18), 0, hvHttp1_1, 200, "O", 17},
      {"no space at all", "HTTP/1.1", 0, hvHttp1_0, 0, "TP/1.1", 8},
      {"empty", "", 0, hvHttp1_0, 0, "", 2},
      {"start past the end", "HTTP/1.1 200 OK\r\n", 40, hvHttp1_0, 0, "", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TqvByteArray bytes = Bytes(c.bytes);
    int pos = c.start;
    // The last argument is the fallback, returned for "HTTP/2" and for input with no version that
    // can be read.
    EXPECT_EQ(TqvHttpUtils::ParseHttpVersion(bytes, pos, hvHttp1_0), c.version);
    // The step is taken even when no space was found. For "HTTP/1.1" alone the position stays at
    // 0, the two steps bring it to 2, and the text is therefore "TP/1.1".
    ++pos;
    EXPECT_EQ(TqvHttpUtils::ParseStatusCode(bytes, pos), c.code);
    ++pos;
    // A NUL cuts the returned text but not the scan: "O\0K" gives "O", yet the position still
    // moves on to the line feed at 17.
    EXPECT_EQ(TqvHttpUtils::ParseStatusText(bytes, pos), c.text);
    EXPECT_EQ(pos, c.end);
  }
}

TEST(HttpUtilsTest, StatusParsersStayInsideTheBytes) {
  // Each byte array is exactly as long as its text, so ASan sees any read past it.
  for (const std::string text : {"", " ", "\n", "HTTP/1.1 ", "HTTP/1.1 200 ", "HTTP/1.1 200 \n", "\n\n\n"}) {
    const TqvByteArray bytes = Bytes(text);
    // Starts cover negative indexes, both sides of the end and a huge value.
    for (int start : {-3, -1, 0, 1, static_cast<int>(text.size()), static_cast<int>(text.size()) + 1, 1 << 30}) {
      SCOPED_TRACE("'" + text + "' from " + std::to_string(start));
      int pos = start;
      TqvHttpUtils::ParseHttpVersion(bytes, pos, hvHttp1_1);
      // Each parser may move the position, so it is reset to give all three the same start.
      pos = start;
      TqvHttpUtils::ParseStatusCode(bytes, pos);
      pos = start;
      const std::string reason = TqvHttpUtils::ParseStatusText(bytes, pos);
      EXPECT_LE(reason.size(), text.size());
    }
  }
}

TEST(HttpUtilsTest, RemoveRequestLine) {
  const std::vector<std::pair<Lines, Lines>> cases = {
      {{"CONNECT 192.0.2.10:21 HTTP/1.0", "Host: h"}, {"Host: h"}},
      {{"HTTP/1.0 200 OK", "A: 1"}, {"A: 1"}},
      {{"Proxy-Authorization: Basic x"}, {"Proxy-Authorization: Basic x"}},
      {{"NoSpace:x"}, {"NoSpace:x"}},
      {{"nospace"}, {"nospace"}},
      {{}, {}},
  };
  for (const auto& [before, after] : cases) {
    TqvStringList lines = MakeList(before);
    TqvHttpUtils::RemoveRequestLine(lines);
    EXPECT_EQ(lines.ToVector(), after);
  }
}

TEST(HttpUtilsTest, RemoveTrailingEmptyLinesAndSetHeaderField) {
  // The blank between the two fields must survive, since only the run at the end is removed.
  TqvStringList lines = MakeList({"A: 1", "", "B: 2", "", ""});
  TqvHttpUtils::RemoveTrailingEmptyLines(lines);
  EXPECT_EQ(lines.ToVector(), Lines({"A: 1", "", "B: 2"}));
  TqvStringList blank = MakeList({"", ""});
  TqvHttpUtils::RemoveTrailingEmptyLines(blank);
  EXPECT_TRUE(blank.Empty());

  TqvStringList request = MakeList({"CONNECT h:21 HTTP/1.0", "Proxy-Authorization: Basic old", "\tfolded",
                                    "Host: h:21", "Proxy-Authorization: second", "", ""});
  TqvHttpUtils::SetHeaderField("proxy-authorization", "Basic new", request);
  // The name matches in any case, and only the first match goes, along with its tab-folded
  // continuation. The trailing blanks are dropped too, so the new field, spelt as the caller gave
  // it, ends the header.
  EXPECT_EQ(request.ToVector(), Lines({"CONNECT h:21 HTTP/1.0", "Host: h:21", "Proxy-Authorization: second",
                                       "proxy-authorization: Basic new"}));
}

TEST(HttpUtilsTest, StreamsToBytesAndLines) {
  TqvMemoryStream stream;
  stream.WriteString("HTTP/1.1 200 OK\r\nA: 1\nB: 2\r\n\r\nbody");
  stream.SetPosition(5);
  EXPECT_EQ(TqvHttpUtils::StreamToBytes(stream), Bytes("HTTP/1.1 200 OK\r\nA: 1\nB: 2\r\n\r\nbody"));
  // The whole stream is copied whatever the position, which is then put back.
  EXPECT_EQ(stream.Position(), 5);

  TqvStringList lines;
  stream.SetPosition(0);
  // The header is 17 + 5 + 6 + 2 = 30 bytes. CRLF and a bare line feed both end a line, and the
  // closing blank line is kept as one empty entry.
  TqvHttpUtils::ReadHeaderLines(stream, 30, lines);
  EXPECT_EQ(lines.ToVector(), Lines({"HTTP/1.1 200 OK", "A: 1", "B: 2", ""}));
  EXPECT_EQ(stream.Position(), 30);

  // A count beyond the end reads what is there.
  stream.SetPosition(30);
  TqvHttpUtils::ReadHeaderLines(stream, 1 << 30, lines);
  // The four earlier lines are gone: each call replaces the list's contents instead of appending.
  EXPECT_EQ(lines.ToVector(), Lines({"body"}));
  // A negative count still clears the list, so "body" must not remain.
  TqvHttpUtils::ReadHeaderLines(stream, -1, lines);
  EXPECT_TRUE(lines.Empty());
}

TEST(HttpUtilsTest, VersionTable) {
  EXPECT_EQ(HttpVersionText[hvHttp1_0], "HTTP/1.0");
  EXPECT_EQ(HttpVersionText[hvHttp1_1], "HTTP/1.1");
  // Pins the numeric values, so reordering these enumerators fails here.
  EXPECT_EQ(atBasic, 0);
  EXPECT_EQ(atAutoDetect, 1);
}

}  // namespace
}  // namespace qv
