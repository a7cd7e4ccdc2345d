// The chunked body decoder: whole bodies, bodies split at every position,
// extensions, trailers and sizes up to eight hexadecimal digits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/qvStreams.h"

namespace qv {
namespace {

// One table row: body is the encoded text fed to the decoder, data is what must reach its target,
// and completed tells whether the decoder must have seen the end of the body. Decode() yields a
// Result that the tests compare with the row.
struct BodyCase {
  const char* name;
  std::string body;
  std::string data;
  bool completed;
};

// Has to stay above BodyCases, whose initialiser reads it: objects at namespace scope are built in
// order of definition within a file. Its 26 letters fit the size 1a, 1 * 16 + 10.
const std::string Alphabet26 = "abcdefghijklmnopqrstuvwxyz";

// The whole-body test and the split test both run these rows. The split test tries every pair of
// cuts, so its work grows steeply with the body length; keep bodies here short.
const std::vector<BodyCase> BodyCases = {
    {"two chunks", "4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", "abcdefghi", true},
    {"extension after the size", "1a;name=value\r\n" + Alphabet26 + "\r\n0\r\n\r\n", Alphabet26, true},
    {"extension made of hexadecimal letters", "3;ab=cd\r\nxyz\r\n0;ee\r\n\r\n", "xyz", true},
    {"upper and lower case digits", "A\r\n0123456789\r\nb\r\nABCDEFGHIJK\r\n0\r\n\r\n", "0123456789ABCDEFGHIJK",
     true},
    {"leading zeros are not significant", "0000000003\r\nabc\r\n00\r\n\r\n", "abc", true},
    {"space after the size", "3 \r\nabc\r\n0\r\n\r\n", "abc", true},
    {"trailer fields after the last chunk", "3\r\nabc\r\n0\r\nExpires: 0\r\nX-Sum: 1\r\n\r\n", "abc", true},
    {"line feeds only", "3\nabc\n0\nX: 1\n\n", "abc", true},
    {"data with CR LF inside", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", true},
    {"unfinished data", "4\r\nab", "ab", false},
    {"last chunk without the final empty line", "3\r\nabc\r\n0\r\n", "abc", false},
    {"trailer not finished", "3\r\nabc\r\n0\r\nX: 1\r\n", "abc", false},
    {"size line without digits ends the body", "zz\r\n\r\n", "", true},
    {"more than eight significant digits read as 0", "100000000\r\n\r\n", "", true},
    {"bytes after the end are dropped", "1\r\nx\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "x", true},
};

// written counts the encoded bytes taken in, not the data passed on: for "two chunks" it is 24,
// while data has 9 bytes.
struct Result {
  std::string data;
  bool completed;
  std::int64_t written;
};

// Writes ABody in pieces that end at the given offsets.
Result Decode(const std::string& ABody, std::vector<std::size_t> ACuts) {
  TqvMemoryStream target;
  TqvChunkedStream stream(&target);
  // The end of the body is the last cut, so an empty cut list sends everything in one Write().
  ACuts.push_back(ABody.size());
  std::size_t from = 0;
  for (std::size_t cut : ACuts) {
    // Cuts have to be ascending. One that lies behind from is skipped, because cut - from is
    // unsigned and would wrap; an equal cut passes and makes a write of zero bytes.
    if (cut < from) continue;
    EXPECT_EQ(stream.Write(ABody.data() + from, static_cast<std::int64_t>(cut - from)),
              static_cast<std::int64_t>(cut - from));
    from = cut;
  }
  return {target.DataString(), stream.Completed(), stream.BytesWritten()};
}

TEST(ChunkedStreamTest, DecodesWholeBodies) {
  for (const auto& c : BodyCases) {
    SCOPED_TRACE(c.name);
    const Result r = Decode(c.body, {});
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.completed, c.completed);
    // Holds for bytes after the end as well: they are dropped from the data but still count as
    // written.
    EXPECT_EQ(r.written, static_cast<std::int64_t>(c.body.size()));
  }
}

TEST(ChunkedStreamTest, DecodesBodiesSplitAnywhere) {
  for (const auto& c : BodyCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> everyByte;
    // Cuts at 1 to size - 1 hand over one byte per call; the cut that Decode() adds brings the
    // last one.
    for (std::size_t i = 1; i < c.body.size(); ++i) everyByte.push_back(i);
    const Result bytes = Decode(c.body, everyByte);
    EXPECT_EQ(bytes.data, c.data);
    EXPECT_EQ(bytes.completed, c.completed);
    // Every pair of cut positions: three pieces.
    for (std::size_t i = 0; i <= c.body.size(); ++i)
      for (std::size_t j = i; j <= c.body.size(); ++j) {
        const Result r = Decode(c.body, {i, j});
        ASSERT_EQ(r.data, c.data) << "cuts " << i << ", " << j;
        ASSERT_EQ(r.completed, c.completed) << "cuts " << i << ", " << j;
      }
  }
}

TEST(ChunkedStreamTest, AbsurdlyLongSizeLinesCostNothing) {
  const std::vector<BodyCase> cases = {
      {"long extension", "3;" + std::string(4 << 20, 'a') + "\r\nabc\r\n0\r\n\r\n", "abc", true},
      {"long run of leading zeros", std::string(4 << 20, '0') + "3\r\nabc\r\n0\r\n\r\n", "abc", true},
      {"long run of digits", std::string(4 << 20, 'f') + "\r\n\r\n", "", true},
      {"long trailer line", "1\r\nx\r\n0\r\nX: " + std::string(4 << 20, 'b') + "\r\n\r\n", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> cuts;
    // Pieces of 4093 bytes spread each 4 MiB line over about a thousand calls, so the decoder's
    // state within a line has to survive from one Write() to the next.
    for (std::size_t i = 4093; i < c.body.size(); i += 4093) cuts.push_back(i);
    const Result r = Decode(c.body, cuts);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.completed, c.completed);
  }
}

// Counts what reaches it without keeping it: multi-GiB chunks stay cheap.
class TCountingStream : public TqvStream {
public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
    const auto* bytes = static_cast<const std::uint8_t*>(ABuffer);
    // An empty write has no last byte; without this check bytes[-1] would be read.
    if (ACount > 0) {
      if (Count == 0) First = bytes[0];
      Last = bytes[ACount - 1];
    }
    Count += ACount;
    return ACount;
  }
  std::int64_t Seek(std::int64_t, TqvSeekOrigin) override { return Count; }
  std::int64_t Count = 0;
  std::uint8_t First = 0;
  std::uint8_t Last = 0;
};

TEST(ChunkedStreamTest, EightDigitSizesAreHandledInFull) {
  // The values surround the signed 32-bit limit: 7fffffff is 2147483647, the largest that fits,
  // and 80000000 is one more. 00fffffffF has ten digits but only eight significant ones, so it
  // still counts as 4294967295.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"7fffffff", 0x7fffffffLL},
      {"80000000", 0x80000000LL},
      {"FFFFFFFF", 0xffffffffLL},
      {"00fffffffF", 0xffffffffLL},
  };
  const std::vector<std::uint8_t> block(1 << 20, 'd');
  for (const auto& [digits, size] : cases) {
    SCOPED_TRACE(digits);
    TCountingStream target;
    TqvChunkedStream stream(&target);
    const std::string line = digits + "\r\n";
    stream.Write(line.data(), static_cast<std::int64_t>(line.size()));
    EXPECT_EQ(stream.ChunkSize(), size);
    // The data, then the chunk's line end and the last chunk in one piece.
    std::int64_t left = size;
    while (left > 0) {
      // The last write takes only what is left: FFFFFFFF needs 4096 writes, the last one byte
      // short of a full block.
      const std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size()));
      stream.Write(block.data(), n);
      left -= n;
    }
    EXPECT_EQ(target.Count, size);
    EXPECT_FALSE(stream.Completed());
    const std::string tail = "e\r\n0\r\n\r\n";  // 'e' would be data if the size were short
    stream.Write(tail.data(), static_cast<std::int64_t>(tail.size()));
    EXPECT_TRUE(stream.Completed());
    // The 'e' between the data and the line end must be skipped; passed on, it would raise Count
    // by one and become Last.
    EXPECT_EQ(target.Count, size);
    EXPECT_EQ(target.Last, 'd');
  }
}

TEST(ChunkedStreamTest, PositionIsTheNumberOfBytesWritten) {
  TqvMemoryStream target;
  TqvChunkedStream stream(&target);
  EXPECT_EQ(stream.Position(), 0);
  stream.WriteString("4\r\nab");
  // The size line's 3 bytes and 2 data bytes make 5, although only the 2 data bytes belong to the
  // target.
  EXPECT_EQ(stream.Position(), 5);
  EXPECT_EQ(stream.Size(), 5);
  EXPECT_EQ(stream.Seek(5, soBeginning), 5);
  EXPECT_EQ(stream.Seek(0, soCurrent), 5);
  EXPECT_EQ(stream.Seek(0, soEnd), 5);
  stream.SetSize(100);
  EXPECT_EQ(stream.Size(), 5);

  char buffer[4] = {};
  EXPECT_EQ(stream.Read(buffer, 4), 0);

  // Only a target equal to the current position, 5, is accepted. The first four rows aim at 0, 6,
  // 6 and 4; INT64_MAX added to 5 would overflow and has to be refused too.
  const std::vector<std::pair<std::int64_t, TqvSeekOrigin>> invalid = {
      {0, soBeginning},       {6, soBeginning}, {1, soCurrent}, {-1, soEnd},
      {INT64_MAX, soCurrent}, {3, static_cast<TqvSeekOrigin>(3)},
  };
  for (const auto& [offset, origin] : invalid) {
    SCOPED_TRACE(offset);
    try {
      stream.Seek(offset, origin);
      ADD_FAILURE() << "no error";
    } catch (const EqvStreamError& e) {
      EXPECT_EQ(e.Message(), "Invalid Stream operation");
    }
  }
  // An unknown origin (3 is within the enumeration's range) targets 0, valid
  // before anything was written.
  TqvChunkedStream empty(&target);
  EXPECT_EQ(empty.Seek(3, static_cast<TqvSeekOrigin>(3)), 0);
  // A null buffer or a negative count takes nothing and leaves the position at 0.
  EXPECT_EQ(empty.Write(nullptr, 5), 0);
  EXPECT_EQ(empty.Write("x", -1), 0);
  EXPECT_EQ(empty.BytesWritten(), 0);
}

}  // namespace
}  // namespace qv
