/*
 * Converts text to and from named character sets, and between UTF-8 and UTF-16. A set in CharSets
 * maps byte for byte through a pair of 256-entry tables, while "utf-8" goes through UTF-16 and an
 * unknown name leaves the bytes as they are. ToCharSetBytes makes this choice on the way out and
 * GetString on the way in. The two buffer routines write a terminating zero and count it in their
 * result; EncodeUtf8 and DecodeUtf8 allocate for it and cut it off again.
 */
#include "util/qvTranslator.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "util/qvUtils.h"

namespace qv {

namespace {

// ---------------------------------------------------------------------------
// Built-in 8-bit tables. Each table is the identity except for the entries of
// its list: "A3>B8" maps one byte, "C1-C2+1F" adds (or "-" subtracts) a value
// modulo 256 over a range. The Cyrillic sets assume Windows-1251 as the local
// code page, the Central European one Windows-1250.

constexpr int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  // CharSets is constexpr, so the lists are parsed while compiling: a throw reached here or in
  // ApplyList stops the build instead of raising at run time. Lower-case digits count as bad.
  throw std::logic_error("bad hex digit in a character-set table");
}

constexpr int HexByte(std::string_view S, std::size_t P) { return HexDigit(S[P]) * 16 + HexDigit(S[P + 1]); }

using TByteTable = std::array<std::uint8_t, 256>;

// Entries are told apart by the character after the first byte: '>' means a 5-character entry, '-'
// an 8-character range. The length tests come first, so a list cut short ends in the throw rather
// than in a read past its end.
constexpr void ApplyList(TByteTable& T, std::string_view AList) {
  std::size_t p = 0;
  while (p < AList.size()) {
    if (AList[p] == ' ') {
      ++p;
      continue;
    }
    if (p + 5 <= AList.size() && AList[p + 2] == '>') {
      T[HexByte(AList, p)] = static_cast<std::uint8_t>(HexByte(AList, p + 3));
      p += 5;
    } else if (p + 8 <= AList.size() && AList[p + 2] == '-' && (AList[p + 5] == '+' || AList[p + 5] == '-')) {
      const int from = HexByte(AList, p), to = HexByte(AList, p + 3), delta = HexByte(AList, p + 6);
      const int sign = AList[p + 5] == '+' ? 1 : -1;
      if (to < from) throw std::logic_error("bad range in a character-set table");
      // Computed from b, not from T[b], so entries do not build on each other and a later one for
      // the same byte wins. Adding 256 keeps a subtraction from going negative before the modulo.
      // "E9-F0-21" sends E9 to C8 and F0 to CF.
      for (int b = from; b <= to; ++b) T[b] = static_cast<std::uint8_t>((b + sign * delta + 256) % 256);
      p += 8;
    } else {
      throw std::logic_error("bad entry in a character-set table");
    }
  }
}

// AMore: the letter entries koi8-r and koi8-u share.
constexpr TByteTable BuildTable(std::string_view AList, std::string_view AMore = {}) {
  TByteTable T{};
  for (int i = 0; i < 256; ++i) T[i] = static_cast<std::uint8_t>(i);
  ApplyList(T, AList);
  ApplyList(T, AMore);
  return T;
}

// Decode leads from the named set to the local code page, Encode from the local code page to the
// set.
struct TCharSetDef {
  std::string_view Name;
  TByteTable Decode;
  TByteTable Encode;
};

// For example C1 falls in "C1-C2+1F" and becomes E0, the Windows-1251 code of the same letter; in
// the list below, "E0-E1-1F" takes it back to C1.
constexpr std::string_view Koi8Decode =
    "C0>FE C1-C2+1F C3>F6 C4-C5+20 C6>F4 C7>E3 C8>F5 C9-D0+1F D1>FF D2-D5+1E D6>E6 D7>E2 D8>FC D9>FB DA>E7 DB>F8 "
    "DC>FD DD>F9 DE>F7 DF>FA E0>DE E1-E2-21 E3>D6 E4-E5-20 E6>D4 E7>C3 E8>D5 E9-F0-21 F1>DF F2-F5-22 F6>C6 F7>C2 "
    "F8>DC F9>DB FA>C7 FB>D8 FC>DD FD>D9 FE>D7 FF>DA";
constexpr std::string_view Koi8Encode =
    "C0-C1+21 C2>F7 C3>E7 C4-C5+20 C6>F6 C7>FA C8-CF+21 D0-D3+22 D4>E6 D5>E8 D6>E3 D7>FE D8>FB D9>FD DA>FF DB>F9 "
    "DC>F8 DD>FC DE>E0 DF>F1 E0-E1-1F E2>D7 E3>C7 E4-E5-20 E6>D6 E7>DA E8-EF-1F F0-F3-1E F4>C6 F5>C8 F6>C3 F7>DE "
    "F8>DB F9>DD FA>DF FB>D9 FC>D8 FD>DC FE>C0 FF>D1";

// A set with empty lists keeps its bytes, yet it must stand here to count as known to FindCharSet.
// The two tables of a set need not be exact inverses: for ibm866 both A8 and B3 encode to F0,
// which decodes to A8. A change to one table therefore calls for a look at the other.
constexpr std::array<TCharSetDef, 12> CharSets{{
    {"ISO-8859-1", BuildTable(""), BuildTable("")},
    {"ISO-8859-2", BuildTable("A6>8C A9>8A AC>8F AE>8E B6>9C B7>A1 B9>9A BC>9F BE>9E"),
     BuildTable("8A>A9 8C>A6 8E>AE 8F>AC 9A>B9 9C>B6 9E>BE 9F>BC A1>B7")},
    {"Windows-1250", BuildTable(""), BuildTable("")},
    {"ibm866", BuildTable("80-AF+40 E0-EF+10 F0>A8 F1>A3"), BuildTable("A3>F1 A8>F0 B3>F0 C0-EF-40 F0-FF-10")},
    {"ISO-8859-5", BuildTable("90-EF+10"), BuildTable("A0-FF-10")},
    {"koi8-r", BuildTable("A3>B8 B3>A8 B8>A3", Koi8Decode), BuildTable("A3>B8 A8>B3 B8>A3", Koi8Encode)},
    {"koi8-u", BuildTable("A3>B8 A4>BA A6>B3 A7>BF AD>B4 B3>A8 B4>AA B6>B2 B7>AF BD>A5", Koi8Decode),
     BuildTable("A5>BD A8>B3 AA>B4 AF>B7 B2>B6 B3>A6 B4>AD B8>A3 BA>A4 BF>A7", Koi8Encode)},
    {"KOI8-WIN",
     BuildTable("9A>DA A1>E7 C0>D7 C1>DE C2>C0 C3>C6 C6>D2 C7>D6 C8>D3 C9>D5 CA-D0-02 D2>CF D3>DF D4-D5-04 D6>D4 "
                "D7>C1 D8>DD D9>D8 DA>C3 DB>DC DC>D9 DD>DB DE>C2 DF>C7 E0>F7 E1>FE E2>E0 E3>E6 E6>F2 E7>F6 E8>F3 "
                "E9>F5 EA-F0-02 F1>FA F2>EF F3>FF F4-F5-04 F6>F4 F7>E1 F8>FD F9>F8 FA>E3 FB>FC FC>F9 FD>FB FE>E2"),
     BuildTable("C0>C2 C1>D7 C2>DE C3>DA C6>C3 C7>DF C8-CE+02 CF>D2 D0-D1+04 D2>C6 D3>C8 D4>D6 D5>C9 D6>C7 D7>C0 "
                "D8>D9 D9>DC DA>9A DB>DD DC>DB DD>D8 DE>C1 DF>D3 E0>E2 E1>F7 E2>FE E3>FA E6>E3 E7>A1 E8-EE+02 "
                "EF>F2 F0-F1+04 F2>E6 F3>E8 F4>F6 F5>E9 F6>E7 F7>E0 F8>F9 F9>FC FA>F1 FB>FD FC>FB FD>F8 FE>E1 "
                "FF>F3")},
    {"WIN-KOI8",
     BuildTable("95>FF C0-C1+21 C2>F7 C3>E7 C4-C5+20 C6>F6 C7>FA C9-CF+21 D0-D3+22 D4>E6 D5>E8 D6>E3 D7>FE D8>FB "
                "D9>FD DB>F9 DC>F8 DD>FC DE>E0 DF>F1 E0-E1-1F E2>D7 E3>C7 E4-E5-20 E6>D6 E7>FF E9-EF-1F F0-F3-1E "
                "F4>C6 F5>C8 F6>C3 F7>DE F8>DB F9>DD FA>DF FB>D9 FC>D8 FD>DC FE>C0 FF>D1"),
     BuildTable("C0>FE C1-C2+1F C3>F6 C4-C5+20 C6>F4 C7>E3 C8>F5 CA-D0+1F D1>FF D2-D5+1E D6>E6 D7>E2 D8>FC D9>FB "
                "DB>F8 DC>FD DD>F9 DE>F7 DF>FA E0>DE E1-E2-21 E3>D6 E4-E5-20 E6>D4 E7>C3 E8>D5 EA-F0-21 F1>DF "
                "F2-F5-22 F6>C6 F7>C2 F8>DC F9>DB FA>C7 FB>D8 FC>DD FD>D9 FE>D7 FF>E7")},
    {"Windows-1251", BuildTable(""), BuildTable("")},
    {"x-mac-cyrillic", BuildTable("80-9F+40 DD>A8 DE>B8 DF>FF"), BuildTable("A8>DD B8>DE C0-DF-40 FF>DF")},
    {"Latin1", BuildTable(""), BuildTable("")},
}};

// The result points into the static table, so it stays valid and is not to be freed. "utf-8" has
// no entry and gives nullptr like an unknown name; callers that support it must test IsUtf8CharSet
// first.
const TCharSetDef* FindDef(const std::string& ACharSet) {
  for (const TCharSetDef& d : CharSets)
    if (SameTextAscii(d.Name, ACharSet)) return &d;
  return nullptr;
}

bool IsUtf8CharSet(const std::string& ACharSet) { return SameTextAscii(ACharSet, "utf-8"); }

std::string Translate(const std::string& AText, const TByteTable& ATable) {
  std::string r(AText.size(), '\0');
  for (std::size_t i = 0; i < AText.size(); ++i)
    r[i] = static_cast<char>(ATable[static_cast<std::uint8_t>(AText[i])]);
  return r;
}

// Handles the whole source, not just the part after its position, and writes from the start of the
// destination. Both positions are put back at the end, so a caller that wants to read the result
// must move there itself. A null table means a plain copy.
void TranslateStream(const TByteTable* ATable, TqvStream& ASource, TqvStream& ADest) {
  const std::int64_t srcPos = ASource.Position(), destPos = ADest.Position();
  ASource.SetPosition(0);
  ADest.SetPosition(0);
  if (ATable) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::int64_t left = ASource.Size();
    while (left > 0) {
      const std::int64_t n = ASource.Read(buf.data(), std::min<std::int64_t>(left, buf.size()));
      // A read that yields nothing ends the loop even if Size promised more; otherwise it would
      // never finish.
      if (n <= 0) break;
      for (std::int64_t i = 0; i < n; ++i) buf[i] = (*ATable)[buf[i]];
      ADest.WriteBuffer(buf.data(), n);
      left -= n;
    }
  } else {
    ADest.CopyFrom(ASource, 0);
  }
  ASource.SetPosition(srcPos);
  ADest.SetPosition(destPos);
}

// ---------------------------------------------------------------------------
// UTF-8 forms.

bool IsCont(std::uint8_t B) { return (B & 0xC0) == 0x80; }

// Rules of a lead byte of well-formed UTF-8: the number of continuation
// bytes and the range of the first one. False for a byte that cannot lead.
// The validity test lets surrogates (ED A0..BF) pass; a decoder does not.
bool LeadRule(std::uint8_t B, bool AAllowSurrogates, int& ANeed, std::uint8_t& ALo, std::uint8_t& AHi) {
  ALo = 0x80;
  AHi = 0xBF;
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
  if (B >= 0xC2 && B <= 0xDF) {
    ANeed = 1;
  } else if (B >= 0xE0 && B <= 0xEF) {
    ANeed = 2;
    // E0 followed by less than A0 would be an overlong form of a code point below U+0800.
    if (B == 0xE0) ALo = 0xA0;
    // ED A0 and up would encode U+D800 to U+DFFF, the surrogates.
    if (B == 0xED && !AAllowSurrogates) AHi = 0x9F;
  } else if (B >= 0xF0 && B <= 0xF4) {
    ANeed = 3;
    // F0 90 starts at U+10000, the first code point that needs four bytes; F4 8F below ends at
    // U+10FFFF, the last one there is.
    if (B == 0xF0) ALo = 0x90;
    if (B == 0xF4) AHi = 0x8F;
  } else {
    return false;
  }
  return true;
}

// Bytes at P (ALeft of them) that belong to the sequence they start: its
// full length when well-formed (AComplete), else the maximal ill-formed
// subpart (at least 1).
std::size_t SequenceLength(const std::uint8_t* P, std::size_t ALeft, bool AAllowSurrogates, bool& AComplete) {
  AComplete = P[0] < 0x80;
  if (AComplete) return 1;
  int need;
  std::uint8_t lo, hi;
  if (!LeadRule(P[0], AAllowSurrogates, need, lo, hi)) return 1;
  std::size_t len = 1;
  // Only the first continuation byte has a narrowed range; the loop accepts the plain 80 to BF for
  // the rest. E2 82 41 stops at length 2 and is incomplete, and 41 is left to start its own
  // sequence. ED A0 80 without surrogates has length 1, so A0 and 80 are then judged separately.
  if (len < ALeft && P[1] >= lo && P[1] <= hi) {
    ++len;
    while (len < ALeft && len <= static_cast<std::size_t>(need) && IsCont(P[len])) ++len;
  }
  AComplete = len == static_cast<std::size_t>(need) + 1;
  return len;
}

// Length of the well-formed sequence at P, 0 when there is none.
int WellFormedLength(const std::uint8_t* P, std::size_t ALeft, bool AAllowSurrogates) {
  bool complete;
  const std::size_t len = SequenceLength(P, ALeft, AAllowSurrogates, complete);
  return complete ? static_cast<int>(len) : 0;
}

// Code point of a well-formed sequence of ALen bytes.
char32_t DecodeWellFormed(const std::uint8_t* P, std::size_t ALen) {
  // Indexed by sequence length. E2 82 AC gives 2, then 0x82, then 0x20AC.
  static constexpr std::uint8_t LeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = P[0] & LeadMask[ALen];
  for (std::size_t i = 1; i < ALen; ++i) code = (code << 6) | (P[i] & 0x3F);
  return code;
}

bool IsUtf8Bytes(const std::uint8_t* P, std::size_t ACount) {
  std::size_t i = 0;
  while (i < ACount && P[i] < 0x80) ++i;
  // Empty or pure ASCII input answers false: it holds nothing that would tell UTF-8 from an 8-bit
  // set.
  if (i == ACount) return false;
  while (i < ACount) {
    const int len = WellFormedLength(P + i, ACount - i, true);
    // This also rejects a sequence cut off by the end of the range, so a block that ends inside a
    // character is not recognised.
    if (len == 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

bool IsHighSurrogate(char16_t C) { return C >= 0xD800 && C <= 0xDBFF; }
bool IsLowSurrogate(char16_t C) { return C >= 0xDC00 && C <= 0xDFFF; }
bool IsSurrogate(char16_t C) { return C >= 0xD800 && C <= 0xDFFF; }

// Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
char32_t CombinePair(char16_t AHigh, char16_t ALow) {
  return 0x10000 + ((static_cast<char32_t>(AHigh) - 0xD800) << 10) + (static_cast<char32_t>(ALow) - 0xDC00);
}

// Reverses CombinePair: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and lower ten bits
// 0x200 make D83D DE00.
void AppendCodePoint(std::u16string& AOut, char32_t ACode) {
  if (ACode < 0x10000) {
    AOut += static_cast<char16_t>(ACode);
  } else {
    ACode -= 0x10000;
    AOut += static_cast<char16_t>(0xD800 + (ACode >> 10));
    AOut += static_cast<char16_t>(0xDC00 + (ACode & 0x3FF));
  }
}

// Writes the UTF-8 form of ACode (<= 0x10FFFF) at ADest; returns its length.
int PutUtf8(char* ADest, char32_t ACode) {
  // No terminating zero is written, and the caller must provide room for up to four bytes.
  auto put = [&](int i, unsigned v) { ADest[i] = static_cast<char>(static_cast<std::uint8_t>(v)); };
  if (ACode < 0x80) {
    put(0, ACode);
    return 1;
  }
  if (ACode < 0x800) {
    put(0, 0xC0 | (ACode >> 6));
    put(1, 0x80 | (ACode & 0x3F));
    return 2;
  }
  if (ACode < 0x10000) {
    put(0, 0xE0 | (ACode >> 12));
    put(1, 0x80 | ((ACode >> 6) & 0x3F));
    put(2, 0x80 | (ACode & 0x3F));
    return 3;
  }
  put(0, 0xF0 | (ACode >> 18));
  put(1, 0x80 | ((ACode >> 12) & 0x3F));
  put(2, 0x80 | ((ACode >> 6) & 0x3F));
  put(3, 0x80 | (ACode & 0x3F));
  return 4;
}

// Must agree with PutUtf8: WideToUtf8Buffer checks the free room with this length before it
// writes.
int Utf8Length(char32_t ACode) { return ACode < 0x80 ? 1 : ACode < 0x800 ? 2 : ACode < 0x10000 ? 3 : 4; }

std::uint8_t ByteAt(const char* ASource, int AIndex, int ACount) {
  // A continuation byte beyond the end reads as 0, so a cut sequence decodes
  // to the substitute.
  return AIndex < ACount ? static_cast<std::uint8_t>(ASource[AIndex]) : 0;
}

// Stands for a sequence whose continuation byte is missing. The byte found there has already been
// consumed, and only a space is carried over.
char16_t Substitute(std::uint8_t AByte) { return AByte == 0x20 ? u' ' : u'\u0080'; }

}  // namespace

// ---------------------------------------------------------------------------

bool TqvTranslator::FindCharSet(const std::string& ACharSet, TqvCharSetRecord& ARecord) {
  const TCharSetDef* d = FindDef(ACharSet);
  if (!d) {
    // An unknown name still fills the record, with tables that change nothing, so its tables can
    // be used without a check.
    ARecord.Name.clear();
    for (int i = 0; i < 256; ++i) ARecord.DecodeTable[i] = ARecord.EncodeTable[i] = static_cast<std::uint8_t>(i);
    return false;
  }
  ARecord.Name = std::string(d->Name);
  ARecord.DecodeTable = d->Decode;
  ARecord.EncodeTable = d->Encode;
  return true;
}

void TqvTranslator::EncodeStream(const std::string& ACharSet, TqvStream& ASource, TqvStream& ADest) {
  const TCharSetDef* d = FindDef(ACharSet);
  TranslateStream(d ? &d->Encode : nullptr, ASource, ADest);
}

void TqvTranslator::DecodeStream(const std::string& ACharSet, TqvStream& ASource, TqvStream& ADest) {
  const TCharSetDef* d = FindDef(ACharSet);
  TranslateStream(d ? &d->Decode : nullptr, ASource, ADest);
}

std::string TqvTranslator::EncodeText(const std::string& ACharSet, const std::string& AText) {
  const TCharSetDef* d = FindDef(ACharSet);
  // "utf-8" also has no table, so the text comes back unchanged here; the conversion through
  // UTF-16 belongs to GetBytes and GetString.
  return d ? Translate(AText, d->Encode) : AText;
}

std::string TqvTranslator::DecodeText(const std::string& ACharSet, const std::string& AText) {
  const TCharSetDef* d = FindDef(ACharSet);
  return d ? Translate(AText, d->Decode) : AText;
}

// ---------------------------------------------------------------------------

namespace {

std::string ToCharSetBytes(const std::string& AText, const std::string& ACharSet) {
  // More than a copy even if the text is UTF-8 already: AnsiToWide ends at the first zero
  // character and puts U+FFFD for ill-formed bytes. The table path below keeps zeros and the
  // length of the text.
  if (IsUtf8CharSet(ACharSet)) return TqvTranslator::EncodeUtf8(TqvTranslator::AnsiToWide(AText));
  return TqvTranslator::EncodeText(ACharSet, AText);
}

}  // namespace

int TqvTranslator::GetByteCount(const std::string& AText, const std::string& ACharSet) {
  return static_cast<int>(ToCharSetBytes(AText, ACharSet).size());
}

TqvByteArray TqvTranslator::GetBytes(const std::string& AText, const std::string& ACharSet) {
  const std::string bytes = ToCharSetBytes(AText, ACharSet);
  return TqvByteArray(bytes.begin(), bytes.end());
}

int TqvTranslator::GetBytesTo(const std::string& AText, void* ABuffer, const std::string& ACharSet, int ACount) {
  if (ACount <= 0) return 0;
  const std::string bytes = ToCharSetBytes(AText, ACharSet);
  // The cut goes by bytes, so it may fall inside a multi-byte character. No terminating zero is
  // added.
  const int n = std::min(ACount, static_cast<int>(bytes.size()));
  if (n > 0) std::memcpy(ABuffer, bytes.data(), static_cast<std::size_t>(n));
  return n;
}

std::string TqvTranslator::GetString(const void* ABuffer, int ACount, const std::string& ACharSet) {
  if (ACount <= 0 || !ABuffer) return {};
  const char* p = static_cast<const char*>(ABuffer);
  // Text ends at the first zero byte, so zero padding in a fixed-size field does not get into the
  // result.
  const void* nul = std::memchr(p, 0, static_cast<std::size_t>(ACount));
  const std::string text(p, nul ? static_cast<const char*>(nul) - p : ACount);
  if (IsUtf8CharSet(ACharSet)) return WideToAnsi(DecodeUtf8(text));
  return DecodeText(ACharSet, text);
}

std::string TqvTranslator::GetString(const TqvByteArray& ABytes, int AIndex, const std::string& ACharSet,
                                     int ACount) {
  const int size = static_cast<int>(ABytes.size());
  if (ACount <= 0 || AIndex < 0 || AIndex >= size) return {};
  // Comparing with what is left after AIndex, instead of adding AIndex and ACount, avoids an
  // overflow when a huge count is passed to mean "to the end".
  return GetString(ABytes.data() + AIndex, std::min(ACount, size - AIndex), ACharSet);
}

std::string TqvTranslator::GetString(const TqvByteArray& ABytes, const std::string& ACharSet) {
  return GetString(ABytes, 0, ACharSet, static_cast<int>(ABytes.size()));
}

// ---------------------------------------------------------------------------

bool TqvTranslator::IsUtf8(const TqvByteArray& ABytes, int AIndex, int ACount) {
  const int size = static_cast<int>(ABytes.size());
  if (AIndex < 0 || AIndex >= size || ACount <= 0) return false;
  if (ACount > size - AIndex) ACount = size - AIndex;
  return IsUtf8Bytes(ABytes.data() + AIndex, static_cast<std::size_t>(ACount));
}

bool TqvTranslator::IsUtf8(const TqvByteArray& ABytes) {
  return IsUtf8(ABytes, 0, static_cast<int>(ABytes.size()));
}

bool TqvTranslator::IsUtf8(TqvStream& AStream) {
  const std::int64_t pos = AStream.Position();
  // Looks only at the bytes from the current position on and then goes back there, so the caller
  // can go on reading as if nothing had happened.
  const std::int64_t left = AStream.Size() - pos;
  if (left <= 0) return false;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(left));
  const std::int64_t n = AStream.Read(bytes.data(), left);
  AStream.SetPosition(pos);
  return n > 0 && IsUtf8Bytes(bytes.data(), static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------

std::string TqvTranslator::EncodeUtf8(const std::u16string& AWideText) {
  if (AWideText.empty()) return {};
  const int len = static_cast<int>(AWideText.size());
  // Three bytes per unit are enough: a pair takes four bytes for two units. The extra byte is for
  // the terminating zero.
  std::string buf(static_cast<std::size_t>(3 * len + 1), '\0');
  const int n = WideToUtf8Buffer(buf.data(), 3 * len + 1, AWideText.data(), len);
  if (n < 1) return {};
  buf.resize(static_cast<std::size_t>(n - 1));
  return buf;
}

int TqvTranslator::WideToUtf8Buffer(char* ADest, int AMaxBytes, const char16_t* ASource, int ACount) {
  if (AMaxBytes <= 0) return 0;
  int n = 0, i = 0;
  while (i < ACount && n < AMaxBytes) {
    char32_t code = ASource[i];
    int units = 1;
    // A pair is one code point beyond U+FFFF: one four-byte sequence, so such
    // names reach a server intact. A lone surrogate keeps its 3-byte form.
    if (IsHighSurrogate(ASource[i]) && i + 1 < ACount && IsLowSurrogate(ASource[i + 1])) {
      code = CombinePair(ASource[i], ASource[i + 1]);
      units = 2;
    }
    const int len = Utf8Length(code);
    // A character that does not fit whole is left out, never written in part.
    if (n + len > AMaxBytes) break;
    n += PutUtf8(ADest + n, code);
    i += units;
  }
  // If the text fills the buffer to the end, its last byte gives way to the zero: "abcd" with room
  // for 4 leaves "abc" and returns 4. The buffer from EncodeUtf8 is large enough to avoid this.
  if (n >= AMaxBytes) n = AMaxBytes - 1;
  ADest[n] = '\0';
  return n + 1;
}

std::u16string TqvTranslator::DecodeUtf8(const std::string& AText) {
  if (AText.empty()) return {};
  const int len = static_cast<int>(AText.size());
  // No sequence gives more units than it has bytes; four bytes give two. One more unit holds the
  // terminating zero.
  std::u16string buf(static_cast<std::size_t>(len + 1), u'\0');
  const int n = Utf8ToWideBuffer(buf.data(), len + 1, AText.data(), len);
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n - 1));
  return buf;
}

int TqvTranslator::Utf8ToWideBuffer(char16_t* ADest, int AMaxChars, const char* ASource, int ACount) {
  if (AMaxChars <= 0) return 0;
  const auto* src = reinterpret_cast<const std::uint8_t*>(ASource);
  int i = 0, k = 0;
  while (i < ACount && k < AMaxChars) {
    const std::uint8_t b = src[i];
    if (b < 0x80) {
      ADest[k++] = b;
      ++i;
      continue;
    }
    // Well-formed four-byte sequences become a surrogate pair; every other
    // lead follows the lenient one- to three-byte rules below.
    if (b >= 0xF0 && WellFormedLength(src + i, static_cast<std::size_t>(ACount - i), false) == 4) {
      // Both halves of the pair must fit, or neither is written.
      if (k + 2 > AMaxChars) break;
      const char32_t code = DecodeWellFormed(src + i, 4);
      ADest[k++] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      ADest[k++] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
      i += 4;
      continue;
    }
    ++i;
    // Bytes from 80 up that are not part of a well-formed four-byte sequence are taken as leads
    // here, stray continuation bytes too. Bit 0x20 separates the cases: C3 leaves 0x03 and reads
    // one more byte, E2 leaves 0x22 and reads two.
    std::uint32_t v = b & 0x3F;
    if (v & 0x20) {  // read as a three-byte lead
      // The index may step past ACount here; ByteAt then returns 0 and the loop ends.
      const std::uint8_t c = ByteAt(ASource, i++, ACount);
      if (!IsCont(c)) {
        ADest[k++] = Substitute(c);
        continue;
      }
      v = (v << 6) | (c & 0x3F);
    }
    const std::uint8_t c = ByteAt(ASource, i++, ACount);
    // The mask drops the marker bit that a three-byte lead left in v: E2 82 AC builds 0x220AC and
    // gives 0x20AC. C3 A9 gives 0xE9.
    ADest[k++] = IsCont(c) ? static_cast<char16_t>(((v << 6) | (c & 0x3F)) & 0xFFFF) : Substitute(c);
  }
  if (k >= AMaxChars) k = AMaxChars - 1;
  ADest[k] = u'\0';
  return k + 1;
}

// ---------------------------------------------------------------------------

std::u16string TqvTranslator::AnsiToWide(const std::string& AText) {
  std::u16string out;
  out.reserve(AText.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(AText.data());
  const std::size_t n = AText.size();
  std::size_t i = 0;
  // A zero byte ends the text, as in WideToAnsi, so what follows it is lost.
  while (i < n && p[i] != 0) {
    // One U+FFFD per maximal ill-formed subpart, as the platform decoder does.
    bool complete;
    const std::size_t len = SequenceLength(p + i, n - i, false, complete);
    if (!complete) {
      out += u'\uFFFD';
      i += len;
      continue;
    }
    AppendCodePoint(out, DecodeWellFormed(p + i, len));
    i += len;
  }
  return out;
}

std::string TqvTranslator::WideToAnsi(const std::u16string& AWideText) {
  std::string out;
  out.reserve(AWideText.size());
  // Four bytes hold the longest form PutUtf8 writes; its result tells append how many of them
  // count.
  char buf[4];
  for (std::size_t i = 0; i < AWideText.size() && AWideText[i] != 0; ++i) {
    const char16_t c = AWideText[i];
    if (IsHighSurrogate(c) && i + 1 < AWideText.size() && IsLowSurrogate(AWideText[i + 1])) {
      out.append(buf, static_cast<std::size_t>(PutUtf8(buf, CombinePair(c, AWideText[i + 1]))));
      ++i;
    } else if (IsSurrogate(c)) {
      // Differs from WideToUtf8Buffer, which writes a lone surrogate as three bytes that
      // AnsiToWide would then reject.
      out += '?';  // the default character: no local form
    } else {
      out.append(buf, static_cast<std::size_t>(PutUtf8(buf, c)));
    }
  }
  return out;
}

}  // namespace qv
