// The gzip decoding stream: headers with every flag, writes split anywhere,
// trailer checks.
#include <gtest/gtest.h>

#include "base/qvStreams.h"
#include "compress/qvZLibStreams.h"
#include "tests/compress/compressTestSupport.h"

using namespace qv;
using namespace qvtest;

namespace {

// Writes AData in pieces: the sizes in ASizes in turn (repeated), 0 = whole.
Bytes Decode(const Bytes& AData, const std::vector<std::size_t>& ASizes = {0}) {
  TqvMemoryStream dest;
  TqvGZipInflateStream gz(&dest);
  std::size_t pos = 0, i = 0;
  while (pos < AData.size()) {
    std::size_t n = ASizes[i++ % ASizes.size()];
    if (n == 0 || n > AData.size() - pos) n = AData.size() - pos;
    EXPECT_EQ(gz.Write(AData.data() + pos, static_cast<std::int64_t>(n)), static_cast<std::int64_t>(n));
    pos += n;
  }
  return dest.Bytes();
}

struct HeaderFields {
  bool Text = false, Extra = false, Name = false, Comment = false, Hcrc = false;
};

Bytes GZip(const Bytes& AData, const HeaderFields& AFields, int ALevel = 6) {
  static Bytes extra = {'A', 'P', 4, 0, 1, 2, 3, 4};
  static char name[] = "listing.txt";
  static char comment[] = "made by the test";
  gz_header h{};
  h.text = AFields.Text;
  h.os = 3;
  if (AFields.Extra) {
    h.extra = extra.data();
    h.extra_len = static_cast<uInt>(extra.size());
  }
  if (AFields.Name) h.name = reinterpret_cast<Bytef*>(name);
  if (AFields.Comment) h.comment = reinterpret_cast<Bytef*>(comment);
  h.hcrc = AFields.Hcrc;
  return ZCompress(AData, ALevel, 31, Z_DEFAULT_STRATEGY, &h);
}

}  // namespace

// Each flag alone and all together; every split point of the whole member
// into two writes (inside each header field, the body and the trailer), and
// writes of 1, 2, 3 and odd sizes.
TEST(GZipStream, HeaderFlagsAndSplits) {
  const Bytes data = MakeCorpus(Kind::Text, 3000);
  const HeaderFields variants[] = {
      {}, {true}, {false, true}, {false, false, true}, {false, false, false, true},
      {false, false, false, false, true}, {true, true, true, true, true},
  };
  for (const auto& fields : variants) {
    const Bytes gz = GZip(data, fields);
    SCOPED_TRACE(testing::Message() << "flags " << int(gz[3]));
    EXPECT_EQ(Decode(gz), data);
    for (std::size_t split = 1; split < gz.size(); ++split) ASSERT_EQ(Decode(gz, {split, 0}), data) << split;
    for (std::vector<std::size_t> sizes : {std::vector<std::size_t>{1}, {2}, {3}, {1, 2}, {5, 1, 1}, {13}})
      EXPECT_EQ(Decode(gz, sizes), data) << sizes[0];
  }
}

// The trailer begins right after the engine's last byte wherever the
// compressed data ends: in a held-back byte, a one-byte write, a bit buffer.
TEST(GZipStream, TrailerAfterEveryEndOfData) {
  for (std::size_t size : {0u, 1u, 2u, 5u, 100u, 70000u}) {
    for (int level : {0, 1, 9}) {
      const Bytes data = MakeCorpus(Kind::Binary, size, static_cast<unsigned>(size));
      const Bytes gz = GZip(data, {}, level);
      SCOPED_TRACE(testing::Message() << "size " << size << " level " << level);
      // Three writes with the two cuts around the end of the compressed data.
      for (std::size_t a = gz.size() > 24 ? gz.size() - 24 : 1; a < gz.size(); ++a)
        for (std::size_t b = a + 1; b <= gz.size(); ++b) ASSERT_EQ(Decode(gz, {a, b - a, 0}), data) << a << " " << b;
      EXPECT_EQ(Decode(gz, {1}), data);
    }
  }
}

TEST(GZipStream, LargeBodyAndConcatenatedMembers) {
  const Bytes data = MakeCorpus(Kind::Text, 3u << 20);
  Bytes gz = GZip(data, {true, true, true, true, true});
  EXPECT_TRUE(Decode(gz, {65536, 1, 4095}) == data);

  const Bytes second = MakeCorpus(Kind::Random, 1000);
  const Bytes gz2 = GZip(second, {});
  Bytes both = GZip(data, {});
  both.insert(both.end(), gz2.begin(), gz2.end());
  Bytes expected = data;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_TRUE(Decode(both) == expected);
  EXPECT_TRUE(Decode(both, {7}) == expected);
}

TEST(GZipStream, TrailerMismatches) {
  const Bytes data = MakeCorpus(Kind::Text, 50000);
  const Bytes gz = GZip(data, {});
  struct Case {
    std::size_t FromEnd;
    int Error;
  };
  for (const Case c : {Case{8, zeInvalidCrc}, Case{5, zeInvalidCrc}, Case{4, zeInvalidDataSize}, Case{1, zeInvalidDataSize}}) {
    Bytes bad = gz;
    bad[bad.size() - c.FromEnd] ^= 0x40;
    for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
      TqvMemoryStream dest;
      TqvGZipInflateStream stream(&dest);
      EXPECT_EQ(ErrorOf([&] {
                  for (std::size_t pos = 0; pos < bad.size();) {
                    const std::size_t n = piece == 0 ? bad.size() : std::min(piece, bad.size() - pos);
                    stream.Write(bad.data() + pos, static_cast<std::int64_t>(n));
                    pos += n;
                  }
                }),
                c.Error)
          << c.FromEnd << " " << piece;
      // Everything decoded reached the destination before the check.
      EXPECT_TRUE(dest.Bytes() == data);
    }
  }
}

TEST(GZipStream, CorruptBodyEndsInAnError) {
  const Bytes data = MakeCorpus(Kind::Text, 20000);
  const Bytes gz = GZip(data, {});
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    Bytes bad = gz;
    bad[10 + rng() % (bad.size() - 18)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    TqvMemoryStream dest;
    TqvGZipInflateStream stream(&dest);
    try {
      stream.Write(bad.data(), static_cast<std::int64_t>(bad.size()));
      // Accepted only when the damage left the data intact.
      EXPECT_TRUE(dest.Bytes() == data);
    } catch (const EqvZLibError&) {
    }
  }
}

TEST(GZipStream, SeekAndRead) {
  const Bytes gz = GZip(MakeCorpus(Kind::Text, 100), {});
  TqvMemoryStream dest;
  TqvGZipInflateStream stream(&dest);
  stream.Write(gz.data(), 20);
  std::uint8_t buf[4];
  EXPECT_EQ(stream.Read(buf, 4), 0);
  EXPECT_EQ(stream.Seek(0, soCurrent), 20);
  EXPECT_EQ(stream.Seek(0, soEnd), 20);
  EXPECT_EQ(stream.Seek(20, soBeginning), 20);
  EXPECT_EQ(stream.Position(), 20);
  EXPECT_EQ(stream.Size(), 20);
  EXPECT_EQ(ErrorOf([&] { stream.Seek(0, soBeginning); }), zeInvalidStreamOperation);
  EXPECT_EQ(ErrorOf([&] { stream.Seek(-1, soCurrent); }), zeInvalidStreamOperation);
}
