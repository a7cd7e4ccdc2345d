// Corpus, zlib oracle and a bit writer for hand-made DEFLATE streams.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compress/qvInflate.h"

namespace qvtest {

using Bytes = std::vector<std::uint8_t>;

// The code of the EqvZLibError AAction raises (its message the code's
// text), or 0.
inline int ErrorOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const qv::EqvZLibError& e) {
    // Each expected error has its message checked here as well. Other exception types pass
    // through, such as the runtime_error that Inflate throws for a stream that ends early.
    EXPECT_EQ(e.Message(), qv::ZLibErrorText(e.ErrorCode()));
    return e.ErrorCode();
  }
  return 0;
}

enum class Kind { Text, Binary, Random, Repetitive };

// The same arguments give the same bytes, since the generator is seeded on each call. Every inner
// loop also tests the size, so the result is exactly ASize long, even in the middle of a word or
// record.
inline Bytes MakeCorpus(Kind AKind, std::size_t ASize, unsigned ASeed = 1) {
  std::mt19937 rng(ASeed);
  Bytes out;
  out.reserve(ASize);
  static const char* words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog ",
                                "FTP ", "server ", "reply\r\n", "226 ", "Transfer ", "complete. ", "\n"};
  while (out.size() < ASize) {
    switch (AKind) {
      case Kind::Text: {
        // 15 is the number of entries in words; change both together.
        const char* w = words[rng() % 15];
        for (; *w && out.size() < ASize; ++w) out.push_back(static_cast<std::uint8_t>(*w));
        break;
      }
      case Kind::Binary: {  // structured records: counters, small ints, padding
        // A record has 8 bytes but the counter steps every 16, so two records in a row start with
        // the same four bytes.
        const std::uint32_t v = static_cast<std::uint32_t>(out.size() / 16) * 2654435761u;
        for (int i = 0; i < 4 && out.size() < ASize; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        for (int i = 0; i < 4 && out.size() < ASize; ++i) out.push_back(static_cast<std::uint8_t>(rng() % 7));
        break;
      }
      case Kind::Random:
        out.push_back(static_cast<std::uint8_t>(rng()));
        break;
      case Kind::Repetitive:
        // Repeats "abcab" and moves each letter up by one after 100000 bytes: "bcdbc", then
        // "cdecd", then back to the first.
        out.push_back(static_cast<std::uint8_t>("abcab"[out.size() % 5] + (out.size() / 100000) % 3));
        break;
    }
  }
  return out;
}

// windowBits: -15 raw, 15 zlib, 31 gzip.
inline Bytes ZCompress(const Bytes& AData, int ALevel, int AWindowBits, int AStrategy = Z_DEFAULT_STRATEGY,
                       gz_header* AHeader = nullptr) {
  z_stream z{};
  if (deflateInit2(&z, ALevel, Z_DEFLATED, AWindowBits, 8, AStrategy) != Z_OK) throw std::runtime_error("deflateInit2");
  if (AHeader) deflateSetHeader(&z, AHeader);
  // Must hold the whole result, because deflate is called once and anything but Z_STREAM_END
  // throws.
  Bytes out(deflateBound(&z, AData.size()) + 64);
  z.next_in = const_cast<Bytef*>(AData.data());
  z.avail_in = static_cast<uInt>(AData.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib's own decoding; false when zlib refuses the data.
inline bool ZInflate(const Bytes& AData, int AWindowBits, Bytes& AOut) {
  z_stream z{};
  if (inflateInit2(&z, AWindowBits) != Z_OK) return false;
  AOut.clear();
  std::uint8_t buf[65536];
  z.next_in = const_cast<Bytef*>(AData.data());
  z.avail_in = static_cast<uInt>(AData.size());
  int rc;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    AOut.insert(AOut.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  inflateEnd(&z);
  // A truncated stream leaves the loop with another code once its input is used up, so it counts
  // as refused.
  return rc == Z_STREAM_END;
}

// Slice sizes: 0 = all at once, > 0 fixed, < 0 random sizes up to -n.
inline Bytes Inflate(const Bytes& AData, bool ARaw, int ASlice = 0, int AOutChunk = 65536, unsigned ASeed = 7) {
  qv::TqvInflater engine(ARaw);
  std::mt19937 rng(ASeed);
  Bytes out;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(AOutChunk));
  std::size_t pos = 0;
  for (;;) {
    // Feeds only when the engine has used up its input, because FeedInput raises zeOldInput
    // otherwise.
    if (engine.InputExhausted() && pos < AData.size()) {
      // With ASlice -300 this is 1 + rng() % 300, so 1 to 300 bytes; the next line cuts it to what
      // is left.
      std::size_t n = ASlice == 0 ? AData.size() : ASlice > 0 ? static_cast<std::size_t>(ASlice) : 1 + rng() % static_cast<unsigned>(-ASlice);
      if (n > AData.size() - pos) n = AData.size() - pos;
      engine.FeedInput(AData.data(), static_cast<int>(pos), static_cast<int>(n));
      pos += n;
    }
    const int got = engine.Decompress(buf.data(), 0, AOutChunk);
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    // Tested before the stall check below, as the call that finishes the stream may deliver no
    // bytes.
    if (engine.IsFinished()) break;
    if (engine.DictionaryRequired()) throw std::runtime_error("dictionary required");
    // No output is normal while input remains, for instance after a one-byte slice; with nothing
    // left to feed the loop would never end.
    if (got == 0 && pos == AData.size()) throw std::runtime_error("stream ended early");
  }
  return out;
}

// LSB-first bit writer (RFC 1951 section 3.1.1).
class BitWriter {
public:
  void Put(std::uint32_t AValue, int ABits) {
    for (int i = 0; i < ABits; ++i) PutBit((AValue >> i) & 1);
  }
  // Huffman codes go most significant bit first.
  void PutCode(std::uint32_t ACode, int ALength) {
    // PutCode(1, 7) writes six zeros and then a one, where Put(1, 7) would write the one first.
    for (int i = ALength - 1; i >= 0; --i) PutBit((ACode >> i) & 1);
  }
  void AlignToByte() {
    while (FBits) PutBit(0);
  }
  // Works on a copy, padding the last byte with zero bits, so the writer can go on afterwards.
  Bytes Data() const {
    Bytes d = FData;
    if (FBits) d.push_back(FCur);
    return d;
  }

private:
  void PutBit(std::uint32_t B) {
    FCur |= static_cast<std::uint8_t>(B << FBits);
    if (++FBits == 8) {
      FData.push_back(FCur);
      FCur = 0;
      FBits = 0;
    }
  }
  Bytes FData;
  std::uint8_t FCur = 0;
  int FBits = 0;
};

// Canonical codes of RFC 1951 section 3.2.2.
inline std::vector<std::uint32_t> CanonicalCodes(const Bytes& ALengths) {
  std::uint32_t count[16] = {}, next[16] = {};
  for (auto l : ALengths) ++count[l];
  // Symbols of length 0 have no code and must not shift the first code of length 1.
  count[0] = 0;
  // Finds the first code of each length. Lengths {2, 1, 3, 3} give 0, 2 and 6 as first codes, so
  // the symbols get 10, 0, 110 and 111 in binary. Too many codes are not refused here, which the
  // tests of illegal sets rely on.
  for (std::uint32_t code = 0, bits = 1; bits < 16; ++bits) next[bits] = code = (code + count[bits - 1]) << 1;
  std::vector<std::uint32_t> codes(ALengths.size());
  for (std::size_t i = 0; i < ALengths.size(); ++i)
    if (ALengths[i]) codes[i] = next[ALengths[i]]++;
  return codes;
}

// The start of a dynamic block header: the block type, ALitCount literal
// and ADistCount distance lengths to follow, and all 19 code-length code
// lengths (given in symbol order).
inline void PutCodeLengthCode(BitWriter& W, bool AFinal, std::size_t ALitCount, std::size_t ADistCount,
                              const Bytes& ACodeLengthLengths) {
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  W.Put(AFinal ? 1 : 0, 1);
  W.Put(2, 2);
  // Stored less 257, so 263 symbols are written as 6; a smaller count than 257 cannot be
  // expressed.
  W.Put(static_cast<std::uint32_t>(ALitCount - 257), 5);
  W.Put(static_cast<std::uint32_t>(ADistCount - 1), 5);
  // Stored less 4: 15 announces all 19 lengths, so none may be left out below.
  W.Put(15, 4);
  for (int i = 0; i < 19; ++i) W.Put(ACodeLengthLengths[order[i]], 3);
}

// A dynamic block header whose code-length code gives lengths 0..15 four bits
// each (complete); ACodeLengthLengths overrides it (19 values in symbol order).
inline void PutDynamicHeader(BitWriter& W, const Bytes& ALit, const Bytes& ADist, bool AFinal,
                             Bytes ACodeLengthLengths = {}) {
  // Sixteen codes of 4 bits fill the code space exactly; the repeat symbols 16 to 18 get none, so
  // every length is written out.
  if (ACodeLengthLengths.empty()) {
    ACodeLengthLengths.assign(19, 4);
    ACodeLengthLengths[16] = ACodeLengthLengths[17] = ACodeLengthLengths[18] = 0;
  }
  PutCodeLengthCode(W, AFinal, ALit.size(), ADist.size(), ACodeLengthLengths);
  const auto clCodes = CanonicalCodes(ACodeLengthLengths);
  // A length that an override gives no code writes no bits at all, so a valid header needs an
  // override that covers every length used.
  for (auto l : ALit) W.PutCode(clCodes[l], ACodeLengthLengths[l]);
  for (auto l : ADist) W.PutCode(clCodes[l], ACodeLengthLengths[l]);
}

}  // namespace qvtest
