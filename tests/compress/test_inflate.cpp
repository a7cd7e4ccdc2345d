// The inflate engine against zlib, fed and drained in slices of every size,
// and its refusals of corrupt data.
#include <gtest/gtest.h>

#include <cstring>

#include "compress/qvChecksum.h"
#include "compress/qvHuffman.h"
#include "compress/qvInflate.h"
#include "tests/compress/compressTestSupport.h"

using namespace qv;
using namespace qvtest;

namespace {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Binary: return "binary";
    case Kind::Random: return "random";
    default: return "repetitive";
  }
}

}  // namespace

TEST(Checksum, KnownValuesAndAgreementWithZlib) {
  const char* check = "123456789";
  TqvCrc32 crc;
  crc.UpdateBuffer(check, 9);
  EXPECT_EQ(crc.Value, 0xCBF43926u);
  TqvAdler32 adler;
  adler.UpdateBuffer(check, 9);
  EXPECT_EQ(adler.Value, 0x091E01DEu);
  crc.Reset();
  adler.Reset();
  EXPECT_EQ(crc.Value, 0u);
  EXPECT_EQ(adler.Value, 1u);

  // All 0xFF bytes push the Adler sums hardest; sizes around the 16-byte
  // blocks and the 5552-byte reduction, split at odd places.
  for (Kind kind : {Kind::Random, Kind::Text}) {
    for (std::size_t size : {0u, 1u, 3u, 15u, 16u, 17u, 5551u, 5552u, 5553u, 11105u, 100000u}) {
      Bytes data = kind == Kind::Text ? Bytes(size, 0xFF) : MakeCorpus(kind, size, static_cast<unsigned>(size));
      TqvCrc32 c;
      TqvAdler32 a, aSplit, aBytes;
      TqvCrc32 cBytes;
      // Split updates must give the whole-buffer result.
      c.UpdateBuffer(data.data(), static_cast<std::int64_t>(size / 3));
      c.UpdateBuffer(data.data() + size / 3, static_cast<std::int64_t>(size - size / 3));
      a.UpdateBuffer(data.data(), static_cast<std::int64_t>(size));
      aSplit.UpdateBuffer(data.data(), static_cast<std::int64_t>(size / 3));
      aSplit.UpdateBuffer(data.data() + size / 3, static_cast<std::int64_t>(size - size / 3));
      for (auto b : data) {
        aBytes.UpdateByte(b);
        cBytes.UpdateByte(b);
      }
      const auto zc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(size)));
      const auto za = static_cast<std::uint32_t>(adler32(1, data.data(), static_cast<uInt>(size)));
      EXPECT_EQ(c.Value, zc) << size;
      EXPECT_EQ(cBytes.Value, zc) << size;
      EXPECT_EQ(a.Value, za) << size;
      EXPECT_EQ(aSplit.Value, za) << size;
      EXPECT_EQ(aBytes.Value, za) << size;
    }
  }
}

TEST(Huffman, BitReverse) {
  EXPECT_EQ(TqvHuffman::BitReverse(0x0001), 0x8000);
  EXPECT_EQ(TqvHuffman::BitReverse(0x1234), 0x2C48);
  EXPECT_EQ(TqvHuffman::BitReverse(0xFFFF), 0xFFFF);
  EXPECT_EQ(TqvHuffman::BitReverse(0x00F0), 0x0F00);
}

// Every kind of data, level and strategy (stored, fixed, dynamic blocks) in
// raw and zlib-wrapped form, fed whole and in slices of several sizes.
// Back-references that overlap their own output: every period below the
// 8-byte copy width and around it, in matches up to the longest (258), also
// where a match wraps around the end of the window.
TEST(Inflate, OverlappingMatchesOfShortPeriods) {
  for (int period = 1; period <= 10; ++period) {
    Bytes data;
    for (std::size_t i = 0; data.size() < 100000; ++i)
      data.push_back(static_cast<std::uint8_t>(i % period == 0 ? (i / 997) % 251 : 'a' + i % period));
    for (int level : {1, 9}) {
      SCOPED_TRACE(testing::Message() << "period " << period << " level " << level);
      ASSERT_EQ(Inflate(ZCompress(data, level, -15), true), data);
      ASSERT_EQ(Inflate(ZCompress(data, level, -15), true, 5, 333), data);
    }
  }
}

TEST(Inflate, MatchesZlibOnCorpus) {
  struct Strategy {
    int Value;
    const char* Name;
  };
  const Strategy strategies[] = {{Z_DEFAULT_STRATEGY, "default"}, {Z_FIXED, "fixed"}, {Z_HUFFMAN_ONLY, "huffman"},
                                 {Z_RLE, "rle"}};
  const std::size_t sizes[] = {0, 1, 257, 40000, 300000};
  const int slices[] = {0, 1, 2, 3, 7, 4097, -300};
  for (Kind kind : {Kind::Text, Kind::Binary, Kind::Random, Kind::Repetitive}) {
    for (std::size_t size : sizes) {
      const Bytes data = MakeCorpus(kind, size);
      for (int level = 0; level <= 9; ++level) {
        for (const auto& strategy : strategies) {
          if (level == 0 && strategy.Value != Z_DEFAULT_STRATEGY) continue;
          for (bool raw : {true, false}) {
            const Bytes packed = ZCompress(data, level, raw ? -15 : 15, strategy.Value);
            for (int slice : slices) {
              // Byte-sized slices on the big cases would only repeat the small ones, slowly.
              if (size > 40000 && slice > 0 && slice < 7) continue;
              if ((level % 3 != 0 || strategy.Value != Z_DEFAULT_STRATEGY) && slice != 0 && slice != -300) continue;
              const int outChunk = slice == 1 ? 1 : slice == 3 ? 777 : 65536;
              SCOPED_TRACE(testing::Message() << KindName(kind) << " size " << size << " level " << level << " "
                                              << strategy.Name << (raw ? " raw" : " zlib") << " slice " << slice);
              ASSERT_EQ(Inflate(packed, raw, slice, outChunk), data);
            }
          }
        }
      }
    }
  }
}

TEST(Inflate, LargeStreamWholeAndInRandomSlices) {
  Bytes data = MakeCorpus(Kind::Text, 12u << 20);
  const Bytes tail = MakeCorpus(Kind::Random, 8u << 20, 3);
  data.insert(data.end(), tail.begin(), tail.end());
  const Bytes packed = ZCompress(data, 6, -15);
  EXPECT_TRUE(Inflate(packed, true, 0, 1 << 20) == data);
  EXPECT_TRUE(Inflate(packed, true, -100000, 50000) == data);
}

TEST(Inflate, ZlibWrapper) {
  const Bytes data = MakeCorpus(Kind::Text, 100000);
  Bytes packed = ZCompress(data, 6, 15);
  for (int slice : {0, 1, 5}) {
    SCOPED_TRACE(slice);
    EXPECT_EQ(Inflate(packed, false, slice, 1000), data);
  }

  // A wrong Adler-32 is reported after every byte has been delivered.
  packed.back() ^= 1;
  TqvInflater engine(false);
  engine.FeedInput(packed.data(), 0, static_cast<int>(packed.size()));
  Bytes out(data.size() + 10);
  int got = 0;
  EXPECT_EQ(ErrorOf([&] {
              for (;;) {
                const int n = engine.Decompress(out.data(), got, 4096);
                got += n;
                if (n == 0) break;
              }
            }),
            zeAdlerMismatch);
  EXPECT_EQ(got, static_cast<int>(data.size()));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
}

TEST(Inflate, WrapperHeaderErrorsAndDictionary) {
  struct Case {
    Bytes Input;
    int Error;
  };
  const Case cases[] = {
      {{0x78, 0x9D}, zeHeaderChecksum},    // not a multiple of 31
      {{0x79, 0x18}, zeCompressionMethod},  // method 9 with a valid check
  };
  for (const auto& c : cases) {
    ASSERT_EQ((c.Input[0] * 256 + c.Input[1]) % 31 == 0, c.Error != zeHeaderChecksum);
    TqvInflater engine(false);
    engine.FeedInput(c.Input.data(), 0, 2);
    std::uint8_t out[16];
    EXPECT_EQ(ErrorOf([&] { engine.Decompress(out, 0, 16); }), c.Error);
  }

  // FDICT: the identifier is read, then the engine waits for a dictionary.
  const Bytes withDict = {0x78, 0xBB, 0x12, 0x34, 0x56, 0x78, 0x4B, 0x04, 0x00};
  ASSERT_EQ((0x78 * 256 + 0xBB) % 31, 0);
  TqvInflater engine(false);
  engine.FeedInput(withDict.data(), 0, static_cast<int>(withDict.size()));
  std::uint8_t out[16];
  EXPECT_EQ(engine.Decompress(out, 0, 16), 0);
  EXPECT_TRUE(engine.DictionaryRequired());
  EXPECT_EQ(engine.ReadChecksum, 0x12345678u);
  EXPECT_FALSE(engine.IsFinished());
}

TEST(Inflate, EngineEdgeCases) {
  std::uint8_t out[1024];
  {  // stored block of length 0, then a final fixed block with "a"
    BitWriter w;
    w.Put(0, 1);
    w.Put(0, 2);
    w.AlignToByte();
    w.Put(0, 16);
    w.Put(0xFFFF, 16);
    w.Put(1, 1);
    w.Put(1, 2);
    w.PutCode(0x30 + 'a', 8);
    w.PutCode(0, 7);  // 256
    const Bytes d = w.Data();
    EXPECT_EQ(Inflate(d, true, 1), Bytes{'a'});
  }
  {  // stored block of odd length fed in odd slices, after an odd prefix
    const Bytes payload = MakeCorpus(Kind::Random, 4001);
    BitWriter w;
    w.Put(1, 1);
    w.Put(0, 2);
    w.AlignToByte();
    w.Put(4001, 16);
    w.Put(4001 ^ 0xFFFF, 16);
    Bytes d = w.Data();
    d.insert(d.end(), payload.begin(), payload.end());
    for (int slice : {1, 3, 5, 333})
      for (int chunk : {1, 7, 4096}) EXPECT_EQ(Inflate(d, true, slice, chunk), payload) << slice << " " << chunk;
  }
  {  // length 258 at distance 1
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    w.PutCode(0x30 + 'z', 8);
    w.PutCode(0xC5, 8);  // symbol 285: length 258
    w.PutCode(0, 5);     // distance 1
    w.PutCode(0, 7);
    const Bytes d = w.Data();
    EXPECT_EQ(Inflate(d, true), Bytes(259, 'z'));
  }
  {  // a match reaching back to the first byte, in the fast and the slow decoder
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    w.PutCode(0x30 + 'x', 8);
    w.PutCode(0x30 + 'y', 8);
    w.PutCode(1, 7);  // symbol 257: length 3
    w.PutCode(1, 5);  // distance 2
    w.PutCode(0, 7);
    for (int i = 0; i < 4; ++i) w.Put(0, 32);
    const Bytes d = w.Data();
    for (int slice : {0, 1}) EXPECT_EQ(Inflate(d, true, slice), (Bytes{'x', 'y', 'x', 'y', 'x'})) << slice;
  }
  {  // IsFinished waits for the last byte to be copied out; Count 0 steps once
    const Bytes data = MakeCorpus(Kind::Text, 5000);
    const Bytes packed = ZCompress(data, 9, -15);
    TqvInflater engine(true);
    engine.FeedInput(packed.data(), 0, static_cast<int>(packed.size()));
    EXPECT_EQ(engine.Decompress(out, 0, 0), 0);
    EXPECT_NE(engine.Mode, imBlockHeader);
    Bytes got;
    while (got.size() < data.size()) {
      EXPECT_FALSE(engine.IsFinished());
      const int n = engine.Decompress(out, 0, 1000);
      ASSERT_GT(n, 0);
      got.insert(got.end(), out, out + n);
    }
    EXPECT_EQ(engine.Decompress(out, 0, 1000), 0);
    EXPECT_TRUE(engine.IsFinished());
    EXPECT_EQ(got, data);
    EXPECT_EQ(engine.TotalOut, 5000);
  }
  {  // argument and feeding errors
    const Bytes d(10, 0);
    TqvInflater engine(true);
    engine.FeedInput(d.data(), 0, 10);
    EXPECT_EQ(ErrorOf([&] { engine.FeedInput(d.data(), 0, 2); }), zeOldInput);
    EXPECT_EQ(ErrorOf([&] { engine.Decompress(out, 0, -1); }), zeArgumentOutOfRange);
    TqvInflater other(true);
    EXPECT_EQ(ErrorOf([&] { other.FeedInput(d.data(), -1, 2); }), zeArgumentOutOfRange);
  }
}

namespace {

// The bits of a final dynamic block; ABody writes the coded symbols.
Bytes DynamicBlock(const Bytes& ALit, const Bytes& ADist,
                   const std::function<void(BitWriter&, const std::vector<std::uint32_t>&,
                                            const std::vector<std::uint32_t>&)>& ABody,
                   const Bytes& ACodeLengthLengths = {}) {
  BitWriter w;
  PutDynamicHeader(w, ALit, ADist, true, ACodeLengthLengths);
  ABody(w, CanonicalCodes(ALit), CanonicalCodes(ADist));
  return w.Data();
}

// Lengths for 263 literal/length symbols: 256 codes of 15 bits (many
// second-level entries), the end code of 1 bit and symbols 257..262 of 2..7.
Bytes LongCodes() {
  Bytes lit(263, 15);
  lit[256] = 1;
  for (int i = 257; i < 263; ++i) lit[i] = static_cast<std::uint8_t>(i - 255);
  return lit;
}

}  // namespace

// Hand-made code sets: the legal extremes decode as zlib decodes them, the
// illegal ones end in EqvZLibError (zlib refuses them too).
TEST(Inflate, CodeSets) {
  const Bytes lit = LongCodes();
  const Bytes oneDistance = {1};  // a lone distance code: incomplete but legal
  auto body = [&](BitWriter& w, const std::vector<std::uint32_t>& lc, const std::vector<std::uint32_t>& dc) {
    for (int s : {int('x'), int('y'), 0, 255}) w.PutCode(lc[s], lit[s]);
    w.PutCode(lc[257], lit[257]);  // length 3
    w.PutCode(dc[0], 1);           // distance 1
    w.PutCode(lc[256], 1);
  };
  const Bytes good = DynamicBlock(lit, oneDistance, body);
  Bytes expected;
  ASSERT_TRUE(ZInflate(good, -15, expected));
  EXPECT_EQ(expected, (Bytes{'x', 'y', 0, 255, 255, 255, 255}));
  for (int slice : {0, 1, 2, 3}) EXPECT_EQ(Inflate(good, true, slice), expected) << slice;
  EXPECT_GT(TqvInflaterHuffmanTree(lit).Table.size(), 512u + 255u);

  struct Case {
    const char* Name;
    Bytes Stream;
  };
  Bytes overLit(257, 8);  // 257 codes of 8 bits
  Bytes overLong = LongCodes();
  overLong[0] = 14;  // one more unit than the space holds
  overLong[1] = 14;
  Bytes incompleteLit(257, 0);
  incompleteLit[256] = 2;
  incompleteLit['a'] = 2;
  Bytes clIncomplete(19, 0);  // code-length code with two codes of 2 bits
  clIncomplete[0] = 2;
  clIncomplete[4] = 2;
  Bytes clOver(19, 1);
  auto endOnly = [](BitWriter& w, const std::vector<std::uint32_t>&, const std::vector<std::uint32_t>&) {
    w.Put(0, 16);
  };
  const Case cases[] = {
      {"over-subscribed literal code", DynamicBlock(overLit, oneDistance, endOnly)},
      {"over-subscribed long codes", DynamicBlock(overLong, oneDistance, endOnly)},
      {"incomplete literal code", DynamicBlock(incompleteLit, oneDistance, endOnly)},
      {"incomplete code-length code", DynamicBlock(lit, oneDistance, endOnly, clIncomplete)},
      {"over-subscribed code-length code", DynamicBlock(lit, oneDistance, endOnly, clOver)},
      // The lone distance code is 0; the pattern 1 has no code.
      {"unreachable distance pattern",
       DynamicBlock(lit, oneDistance,
                    [&](BitWriter& w, const std::vector<std::uint32_t>& lc, const std::vector<std::uint32_t>&) {
                      w.PutCode(lc['x'], 15);
                      w.PutCode(lc[257], lit[257]);
                      w.Put(1, 1);
                      w.Put(0, 16);
                    })},
      // No code at all for distances: any match is corrupt.
      {"match without distance codes",
       DynamicBlock(lit, Bytes{0},
                    [&](BitWriter& w, const std::vector<std::uint32_t>& lc, const std::vector<std::uint32_t>&) {
                      w.PutCode(lc['x'], 15);
                      w.PutCode(lc[257], lit[257]);
                      w.Put(0, 24);
                    })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes ignored;
    EXPECT_FALSE(ZInflate(c.Stream, -15, ignored));
    for (int slice : {0, 1, 3}) EXPECT_EQ(ErrorOf([&] { Inflate(c.Stream, true, slice); }), zeUnknown) << slice;
  }
}

TEST(Inflate, CorruptStreamsRaiseTheirErrors) {
  struct Case {
    const char* Name;
    std::function<void(BitWriter&)> Write;
    int Error;
  };
  const Case cases[] = {
      {"block type 3", [](BitWriter& w) { w.Put(1 | 3 << 1, 3); }, zeUnknownBlockType},
      {"stored complement",
       [](BitWriter& w) {
         w.Put(1, 3);
         w.AlignToByte();
         w.Put(5, 16);
         w.Put(5, 16);
       },
       zeBrokenStoredBlock},
      {"length symbol 286",
       [](BitWriter& w) {
         w.Put(1 | 1 << 1, 3);
         w.PutCode(0xC6, 8);
       },
       zeRepLengthCode},
      {"distance symbol 30",
       [](BitWriter& w) {
         w.Put(1 | 1 << 1, 3);
         w.PutCode(0x30, 8);  // a literal first, so a distance could refer to it
         w.PutCode(1, 7);     // symbol 257
         w.PutCode(30, 5);
       },
       zeRepDistanceCode},
      // One byte decoded, then a match two bytes back; padded so that the
      // whole-stream feed reaches it in the fast decoder.
      {"distance before the start",
       [](BitWriter& w) {
         w.Put(1 | 1 << 1, 3);
         w.PutCode(0x30 + 'x', 8);
         w.PutCode(1, 7);  // symbol 257: length 3
         w.PutCode(1, 5);  // distance 2
         for (int i = 0; i < 4; ++i) w.Put(0, 32);
       },
       zeRepDistanceCode},
      {"repeat before any length",
       [](BitWriter& w) {
         Bytes cl(19, 0);
         cl[16] = 1;
         cl[0] = 1;
         PutCodeLengthCode(w, true, 257, 1, cl);
         w.PutCode(1, 1);  // symbol 16
         w.Put(0, 2);
       },
       zeUnknown},
      {"repeat past the total",
       [](BitWriter& w) {
         Bytes cl(19, 0);
         cl[18] = 1;
         cl[8] = 1;
         PutCodeLengthCode(w, true, 257, 1, cl);
         for (int i = 0; i < 3; ++i) {
           w.PutCode(1, 1);  // symbol 18, 138 zeros each: 414 > 258
           w.Put(127, 7);
         }
       },
       zeUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    BitWriter w;
    c.Write(w);
    w.Put(0, 32);
    const Bytes d = w.Data();
    for (int slice : {0, 1, 2}) EXPECT_EQ(ErrorOf([&] { Inflate(d, true, slice); }), c.Error) << slice;
  }
}

// Damaged real streams: every outcome is data or an EqvZLibError, never a
// crash (the sanitizer build checks the bounds) and never a hang.
TEST(Inflate, DamagedStreamsEndInAnErrorOrData) {
  std::mt19937 rng(11);
  for (Kind kind : {Kind::Text, Kind::Binary, Kind::Repetitive}) {
    const Bytes data = MakeCorpus(kind, 20000);
    for (int level : {1, 6, 9}) {
      const Bytes packed = ZCompress(data, level, -15);
      for (int round = 0; round < 60; ++round) {
        Bytes bad = packed;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        if (round % 5 == 0) bad.resize(rng() % bad.size());
        TqvInflater engine(true);
        engine.FeedInput(bad.data(), 0, static_cast<int>(bad.size()));
        std::uint8_t out[4096];
        try {
          // Bounded: every call either delivers bytes or ends.
          for (int calls = 0; calls < 100000; ++calls)
            if (engine.Decompress(out, 0, sizeof out) == 0) break;
        } catch (const EqvZLibError&) {
        }
      }
    }
  }
}
