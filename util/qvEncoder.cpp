/*
 * Encodes and decodes streams as quoted-printable, Base64 or uuencode, or copies them unchanged.
 * Encode and Decode measure what is left from the source's current position, check the method and
 * hand over to the routine for it. DecodeBase64 works batch by batch; the other routines first
 * read the rest of the source into memory. EffectiveLineLength turns the configured line length
 * into one that the chosen format can use, and progress is reported against the source's byte
 * count. The string methods put memory streams around the same two entry points.
 */
#include "util/qvEncoder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/qvText.h"
#include "util/qvTranslator.h"

namespace qv {

const char* const SqvUnsupportedFormat = "Unsupported format.";
const char* const SqvWrongSymbols = "Wrong symbols in source stream.";

namespace {

const std::string Base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char Base64Pad = '=';
constexpr std::uint8_t CR = 13;
constexpr std::uint8_t LF = 10;
constexpr char HexDigits[] = "0123456789ABCDEF";
// A uuencode length character holds 6 bits.
constexpr std::int64_t UUMaxLineBytes = 63;

// -1 for bytes outside the alphabet.
const std::array<std::int8_t, 256>& Base64Values() {
  // Built once, on the first call, by inverting the alphabet: 'A' gives 0, '/' gives 63, and '='
  // stays at -1.
  static const std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < Base64Alphabet.size(); ++i)
      t[static_cast<std::uint8_t>(Base64Alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  return table;
}

bool IsLineBreak(std::uint8_t C) { return C == CR || C == LF; }

// Counts from the current position, so a partly read source is processed from there; a position
// past the end gives 0.
std::int64_t BytesLeft(TqvStream& AStream) { return std::max<std::int64_t>(0, AStream.Size() - AStream.Position()); }

TqvByteArray ReadAll(TqvStream& ASource, std::int64_t ATotal) {
  TqvByteArray r(static_cast<std::size_t>(ATotal));
  std::size_t got = 0;
  // Read may return less than asked, so it is repeated until the buffer is full. If the source
  // ends early, the array shrinks to what arrived.
  while (got < r.size()) {
    const std::int64_t n = ASource.Read(r.data() + got, static_cast<std::int64_t>(r.size() - got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  r.resize(got);
  return r;
}

void WriteText(TqvStream& ADest, const std::string& AText) {
  if (!AText.empty()) ADest.WriteString(AText);
}

// Zero becomes a grave accent instead of a space; DecodeUU reads both as 0, since (96 - 32) & 63
// is 0. The mask lets callers pass values with higher bits still set.
char UUChar(unsigned AValue) {
  const unsigned v = AValue & 63;
  return v == 0 ? '`' : static_cast<char>(v + 32);
}

}  // namespace

TqvEncoder::TqvEncoder(TqvComponent* AOwner) : TqvComponent(AOwner) {}

void TqvEncoder::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

std::int64_t TqvEncoder::EffectiveLineLength() const {
  switch (FEncodeMethod) {
    case cmQuotedPrintable:
      // Four characters are the least that hold one =XX and the = of a soft break.
      return std::clamp(FCharsPerLine, 4, 132);
    case cmBase64:
      // The result is a multiple of 4, so lines hold whole groups: 76 stays 76, 77 gives 4 *
      // nearbyint(19.5) = 80, and 81 gives 4 * nearbyint(20.5) = 80 as well.
      if (FCharsPerLine < 64) return 64;
      // nearbyint rounds halves to the even neighbour.
      return 4 * static_cast<std::int64_t>(std::nearbyint(FCharsPerLine / 4.0 + 0.25));
    case cmUUEncode:
      // Even the minimum of 3 gives EncodeUU 3 * 3 / 4 = 2 bytes a line, so its line size does not
      // drop to 0.
      return std::clamp(FCharsPerLine, 3, 132);
    default:
      return FCharsPerLine < 1 ? 76 : FCharsPerLine;
  }
}

void TqvEncoder::CheckMethod() const {
  // A value outside the enumeration leaves the switch and raises, so the default branches in
  // Encode and Decode stand for cmNone and cm8Bit.
  switch (FEncodeMethod) {
    case cmNone:
    case cmQuotedPrintable:
    case cmBase64:
    case cmUUEncode:
    case cm8Bit:
      return;
  }
  throw EqvEncoderError(SqvUnsupportedFormat, -1);
}

void TqvEncoder::Encode(TqvStream& ASource, TqvStream& ADest) {
  const std::int64_t total = BytesLeft(ASource);
  // An empty source writes nothing, reports no progress and returns before the method is checked.
  if (total == 0) return;
  CheckMethod();
  switch (FEncodeMethod) {
    case cmQuotedPrintable: EncodeQuotedPrintable(ASource, ADest, total); break;
    case cmBase64: EncodeBase64(ASource, ADest, total); break;
    case cmUUEncode: EncodeUU(ASource, ADest, total); break;
    default: CopyUnchanged(ASource, ADest, total); break;
  }
}

void TqvEncoder::Decode(TqvStream& ASource, TqvStream& ADest) {
  const std::int64_t total = BytesLeft(ASource);
  if (total == 0) return;
  CheckMethod();
  switch (FEncodeMethod) {
    case cmQuotedPrintable: DecodeQuotedPrintable(ASource, ADest, total); break;
    case cmBase64: DecodeBase64(ASource, ADest, total); break;
    case cmUUEncode: DecodeUU(ASource, ADest, total); break;
    default: CopyUnchanged(ASource, ADest, total); break;
  }
}

void TqvEncoder::CopyUnchanged(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal) {
  DoProgress(0, ATotal);
  const TqvByteArray data = ReadAll(ASource, ATotal);
  if (!data.empty()) ADest.WriteBytes(data);
  DoProgress(ATotal, ATotal);
}

// --- Base64

void TqvEncoder::EncodeBase64(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal) {
  DoProgress(0, ATotal);
  const TqvByteArray in = ReadAll(ASource, ATotal);
  const std::size_t n = in.size();
  // A line of 76 characters takes 57 bytes. The line length is a multiple of 4, so this is a
  // multiple of 3 and padding can occur only at the end of the text.
  const std::size_t lineBytes =
      FSuppressCrlf ? n : static_cast<std::size_t>(EffectiveLineLength() * 3 / 4);
  std::string out;
  out.reserve((n + 2) / 3 * 4 + (n / lineBytes + 1) * 2);
  for (std::size_t start = 0; start < n; start += lineBytes) {
    if (start > 0) out += "\r\n";
    const std::size_t end = std::min(n, start + lineBytes);
    std::size_t i = start;
    for (; i + 3 <= end; i += 3) {
      // Three bytes become four 6-bit values: "Man" is 0x4D616E, which splits into 19, 22, 5 and
      // 46 and gives "TWFu".
      const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
      out += Base64Alphabet[v >> 18];
      out += Base64Alphabet[(v >> 12) & 63];
      out += Base64Alphabet[(v >> 6) & 63];
      out += Base64Alphabet[v & 63];
    }
    // One byte left over needs two characters and two pads ("M" gives "TQ=="); two bytes need
    // three and one ("Ma" gives "TWE=").
    if (end - i == 1) {
      const unsigned v = unsigned(in[i]) << 16;
      out += Base64Alphabet[v >> 18];
      out += Base64Alphabet[(v >> 12) & 63];
      out += Base64Pad;
      out += Base64Pad;
    } else if (end - i == 2) {
      const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8;
      out += Base64Alphabet[v >> 18];
      out += Base64Alphabet[(v >> 12) & 63];
      out += Base64Alphabet[(v >> 6) & 63];
      out += Base64Pad;
    }
  }
  // Up to 1000 steps from half of the total towards the total, as the
  // output is produced.
  const std::int64_t size = static_cast<std::int64_t>(out.size());
  // Zero for fewer than 1000 characters of output, which then gets no intermediate reports.
  const std::int64_t step = size / 1000;
  const std::int64_t half = ATotal / 2;
  for (std::int64_t c = 0; step > 0 && c * step + 1 < size; ++c) {
    // Dividing half in two parts avoids the large product c * half: with half = 10500 and c = 500
    // it adds 5000 + 250. As step is rounded down, c can pass 1000; the test below drops those
    // values.
    const std::int64_t value = half + c * (half / 1000) + c * (half % 1000) / 1000 + 1;
    if (value < ATotal) DoProgress(value, ATotal);
  }
  WriteText(ADest, out);
  DoProgress(ATotal, ATotal);
}

void TqvEncoder::DecodeBase64(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal) {
  DoProgress(0, ATotal);
  // A batch of no bytes would end decoding before it started.
  const std::int64_t batch = std::min<std::int64_t>(FBatchSize > 0 ? FBatchSize : 8192, ATotal);
  FStopDecoding = false;
  const auto& values = Base64Values();
  TqvByteArray buffer(static_cast<std::size_t>(batch));
  TqvByteArray out;
  out.reserve(buffer.size() / 4 * 3 + 3);
  // Kept outside the read loop, as are the partial bits, so a group split between two batches
  // still decodes.
  int state = 0;          // which of the four positions comes next
  unsigned partial = 0;   // bits of the byte under construction
  std::int64_t consumed = 0;
  std::int64_t got = ASource.Read(buffer.data(), batch);
  while (got > 0) {
    out.clear();
    for (std::int64_t i = 0; i < got; ++i) {
      const std::uint8_t c = buffer[static_cast<std::size_t>(i)];
      // Padding is skipped like line breaks and spaces; bits left in partial when the input ends
      // are not written. A tab is not in this list and counts as a wrong symbol.
      if (c == CR || c == LF || c == ' ' || c == Base64Pad) continue;
      const int v = values[c];
      if (v < 0) {
        // With epStop the output of the current batch is lost, though earlier batches are already
        // in ADest. Otherwise the bytes decoded before the wrong symbol are still written and
        // decoding ends quietly.
        if (FErrorProcessing == epStop) throw EqvEncoderError(SqvWrongSymbols, -2);
        FStopDecoding = true;
        break;
      }
      // "TWFu" (19, 22, 5, 46) runs like this: partial 76; 76 | 1 = 77 with partial 96; 96 | 1 =
      // 97 with partial 64; 64 | 46 = 110, which is "Man".
      switch (state) {
        case 0: partial = unsigned(v) << 2; break;
        case 1: out.push_back(static_cast<std::uint8_t>(partial | (unsigned(v) >> 4))); partial = (unsigned(v) & 15) << 4; break;
        case 2: out.push_back(static_cast<std::uint8_t>(partial | (unsigned(v) >> 2))); partial = (unsigned(v) & 3) << 6; break;
        default: out.push_back(static_cast<std::uint8_t>(partial | unsigned(v))); break;
      }
      state = (state + 1) & 3;
    }
    if (!out.empty()) ADest.WriteBytes(out);
    consumed += got;
    DoProgress(consumed, ATotal);
    if (FStopDecoding) break;
    got = ASource.Read(buffer.data(), batch);
  }
}

// --- Quoted-printable

void TqvEncoder::EncodeQuotedPrintable(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal) {
  DoProgress(0, ATotal);
  const TqvByteArray in = ReadAll(ASource, ATotal);
  const std::size_t n = in.size();
  // A line breaks once count exceeds this, and the last step adds up to 3. For a length of 76 the
  // limit is 70, so a line reaches at most 73 characters plus the = of the soft break.
  const std::int64_t limit = EffectiveLineLength() - 6;
  std::size_t pos = 0;
  std::string line;
  bool finished = false;
  while (!finished) {
    line.clear();
    std::int64_t count = 0;
    bool softBreak = true;
    for (;;) {
      if (pos >= n) {
        softBreak = false;
        finished = true;
        break;
      }
      const std::uint8_t b = in[pos++];
      if (b == CR) {
        if (pos >= n) continue;  // a CR as the last byte is dropped
        // Only a CR LF pair passes as a line break. A lone CR becomes =0D, and a lone LF goes
        // through the escape branch as =0A.
        if (in[pos] == LF) {
          ++pos;
          line += "\r\n";
          softBreak = false;
          break;
        }
        line += "=0D";
        count += 3;
      } else if ((b >= 32 && b <= 126) && b != '=') {
        line += static_cast<char>(b);
        count += 1;
      } else {
        line += '=';
        line += HexDigits[b >> 4];
        line += HexDigits[b & 15];
        count += 3;
      }
      // FSuppressCrlf turns off the soft breaks only; line breaks of the source itself still end a
      // line.
      if (!FSuppressCrlf && count > limit) break;
    }
    if (softBreak) line += "=\r\n";
    WriteText(ADest, line);
    DoProgress(static_cast<std::int64_t>(pos), ATotal);
  }
}

void TqvEncoder::DecodeQuotedPrintable(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal) {
  DoProgress(0, ATotal);
  const TqvByteArray in = ReadAll(ASource, ATotal);
  const std::size_t n = in.size();
  bool inEscape = false;
  int pendingDigit = -1;  // the first digit's character, -1 while none
  unsigned accumulator = 0;
  std::size_t pos = 0;
  std::string out;
  for (;;) {
    out.clear();
    int breaks = 0;
    // Counts line ends of any form: CR LF, a lone CR and a lone LF are one each, and the LF of a
    // pair is not counted again. Each is written as CR LF.
    for (; pos < n && IsLineBreak(in[pos]); ++pos)
      if (in[pos] == CR || pos == 0 || in[pos - 1] != CR) ++breaks;
    const std::size_t lineStart = pos;
    while (pos < n && !IsLineBreak(in[pos])) ++pos;
    // An = that ended the previous line is settled here, once the breaks behind it are known:
    // "ab=", CR LF, "cd" uses up the one break and gives "abcd".
    if (inEscape) {
      if (pendingDigit >= 0) {
        // "=4" before a line end is no soft break: its bytes are kept.
        out += '=';
        out += static_cast<char>(pendingDigit);
      } else if (breaks > 0) {
        --breaks;  // the soft line break
      }
      inEscape = false;
      pendingDigit = -1;
    }
    for (int i = 0; i < breaks; ++i) out += "\r\n";
    for (std::size_t i = lineStart; i < pos; ++i) {
      const std::uint8_t c = in[i];
      if (!inEscape) {
        if (c == '=') {
          inEscape = true;
          accumulator = 0;
        } else {
          out += static_cast<char>(c);
        }
        continue;
      }
      const int digit = HexDigitValue(static_cast<char>(c));
      if (digit >= 0 && pendingDigit < 0) {
        accumulator = unsigned(digit) << 4;
        // The character is kept beside its value so that a failed escape can be put back: "=4G"
        // comes out as "=4G", while "=C3" gives 192 | 3 = 195.
        pendingDigit = c;
      } else if (digit >= 0) {
        out += static_cast<char>(accumulator | unsigned(digit));
        inEscape = false;
        pendingDigit = -1;
      } else {
        // Not an escape after all: its characters stay as they came.
        out += '=';
        if (pendingDigit >= 0) out += static_cast<char>(pendingDigit);
        out += static_cast<char>(c);
        inEscape = false;
        pendingDigit = -1;
      }
    }
    WriteText(ADest, out);
    DoProgress(static_cast<std::int64_t>(pos), ATotal);
    if (pos >= n) break;
  }
}

// --- uuencode

void TqvEncoder::EncodeUU(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal) {
  DoProgress(0, ATotal);
  const TqvByteArray in = ReadAll(ASource, ATotal);
  const std::int64_t n = static_cast<std::int64_t>(in.size());
  // With FSuppressCrlf set, lineBytes would be 0 here and the division below would fail.
  if (n == 0) return;
  // A line says its length in 6 bits, so longer lines would not decode.
  const bool oneLine = FSuppressCrlf && n <= UUMaxLineBytes;
  const std::int64_t lineBytes =
      std::min(FSuppressCrlf ? n : EffectiveLineLength() * 3 / 4, UUMaxLineBytes);
  // The extra pass writes the remainder, n modulo lineBytes. When nothing remains it adds only a
  // zero length character, which DecodeUU takes as the end, or ignores as surplus when it follows
  // the data on a single line.
  const std::int64_t lines = n / lineBytes + 1;
  std::string out;
  std::int64_t pos = 0;
  std::int64_t last = 0;
  for (std::int64_t l = 0; l < lines; ++l) {
    const std::int64_t count = std::min(lineBytes, n - pos);
    last = count;
    out += UUChar(static_cast<unsigned>(count));
    const std::uint8_t* p = in.data() + pos;
    std::int64_t i = 0;
    for (; i + 3 <= count; i += 3) {
      out += UUChar(p[i] >> 2);
      out += UUChar((p[i] & 3u) << 4 | p[i + 1] >> 4);
      out += UUChar((p[i + 1] & 15u) << 2 | p[i + 2] >> 6);
      out += UUChar(p[i + 2]);
    }
    // Leftover bytes get only the characters they need, three for two bytes and two for one, the
    // same count that DecodeUU expects.
    if (count - i == 2) {
      out += UUChar(p[i] >> 2);
      out += UUChar((p[i] & 3u) << 4 | p[i + 1] >> 4);
      out += UUChar((p[i + 1] & 15u) << 2);
    } else if (count - i == 1) {
      out += UUChar(p[i] >> 2);
      out += UUChar((p[i] & 3u) << 4);
    }
    if (!oneLine && count == lineBytes) out += "\r\n";
    pos += count;
    DoProgress(pos, ATotal);
  }
  // Several lines are closed with the end line of length 0. A single line has neither a break nor
  // an end line: "Cat" gives "#0V%T" and the grave accent of the extra pass.
  if (!oneLine) {
    if (last < lineBytes) out += "\r\n";
    out += "`\r\n";
  }
  WriteText(ADest, out);
}

void TqvEncoder::DecodeUU(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal) {
  DoProgress(0, ATotal);
  const TqvByteArray in = ReadAll(ASource, ATotal);
  const std::size_t n = in.size();
  TqvByteArray out;
  std::size_t pos = 0;
  bool firstLine = true;
  while (pos < n) {
    while (pos < n && IsLineBreak(in[pos])) ++pos;
    if (pos >= n) break;
    const std::size_t lineStart = pos;
    std::size_t lineEnd = pos;
    while (lineEnd < n && !IsLineBreak(in[lineEnd])) ++lineEnd;
    static constexpr std::uint8_t Begin[] = {'b', 'e', 'g', 'i', 'n'};
    // Only the first line that is not blank can be a header. As data its 'b' would read as length
    // (98 - 32) & 63 = 2; EncodeUU does not start a line with 'b', so no line of its own is taken
    // for one.
    if (firstLine && lineEnd - lineStart >= 5 && std::equal(Begin, Begin + 5, in.begin() + lineStart)) {
      firstLine = false;
      pos = lineEnd;
      continue;
    }
    firstLine = false;
    const unsigned count = (in[lineStart] - 32u) & 63;
    if (count == 0) break;  // the end line; whatever follows is ignored
    // Characters a line of count bytes needs, the last group cut short.
    const std::size_t expected = (count * 4 + 2) / 3;
    std::array<std::uint8_t, 88> values{};  // 63 bytes need 84 values; missing ones stay 0
    std::size_t taken = 0;
    // Characters beyond expected are dropped. Three bytes need (3 * 4 + 2) / 3 = 4 characters and
    // four bytes need 18 / 3 = 6. In a short line the missing values stay 0, as stripped trailing
    // spaces would have been.
    for (pos = lineStart + 1; pos < lineEnd; ++pos) {
      if (taken < expected) values[taken++] = static_cast<std::uint8_t>((in[pos] - 32u) & 63);
      DoProgress(static_cast<std::int64_t>(pos), ATotal);
    }
    // Byte j comes from group j / 3, four values each, so the length character alone decides how
    // many bytes are written.
    for (unsigned j = 0; j < count; ++j) {
      const std::uint8_t* v = values.data() + j / 3 * 4;
      switch (j % 3) {
        case 0: out.push_back(static_cast<std::uint8_t>(v[0] << 2 | v[1] >> 4)); break;
        case 1: out.push_back(static_cast<std::uint8_t>((v[1] & 15) << 4 | v[2] >> 2)); break;
        default: out.push_back(static_cast<std::uint8_t>((v[2] & 3) << 6 | v[3])); break;
      }
    }
    DoProgress(static_cast<std::int64_t>(pos), ATotal);
  }
  if (!out.empty()) ADest.WriteBytes(out);
}

// --- Strings

std::string TqvEncoder::EncodeString(const std::string& AText) {
  TqvMemoryStream source;
  source.WriteBytes(TqvTranslator::GetBytes(AText, FCharSet));
  // Encode starts at the current position, so the stream must go back to its beginning after the
  // write.
  source.SetPosition(0);
  return EncodeStreamToString(source);
}

std::string TqvEncoder::EncodeStreamToString(TqvStream& ASource) {
  TqvMemoryStream dest;
  Encode(ASource, dest);
  if (dest.Size() == 0) return {};
  // The encoded bytes are read in the same character set that EncodeString used for the text.
  return TqvTranslator::GetString(dest.Bytes(), FCharSet);
}

void TqvEncoder::DecodeString(const std::string& AText, TqvStream& ADest) {
  TqvMemoryStream source;
  source.WriteBytes(TqvTranslator::GetBytes(AText, FCharSet));
  source.SetPosition(0);
  Decode(source, ADest);
}

std::string TqvEncoder::EncodeText(const std::string& AText, TqvEncodeMethod AMethod) {
  TqvEncoder encoder;
  // A separate encoder keeps the settings of other encoders out of this call. Base64 comes out as
  // one line, but uuencode beyond 63 bytes still has line breaks.
  encoder.SetEncodeMethod(AMethod);
  encoder.SetSuppressCrlf(true);
  return encoder.EncodeString(AText);
}

}  // namespace qv
