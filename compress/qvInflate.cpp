#include "compress/qvInflate.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "compress/qvHuffman.h"

namespace qv {

namespace {

constexpr int kMaxMatch = 258;
constexpr int kMaxBits = 15;
constexpr int kRootBits = 9;

// RFC 1951 section 3.2.5.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                             33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr std::uint8_t kRepeatBits[3] = {2, 3, 7};
constexpr std::uint8_t kRepeatMin[3] = {3, 3, 11};

// Fast-table entries: a link as in Table (negative), 0 for a pattern no
// code reaches, else the code length in bits 0-3, the count of extra bits in
// bits 4-7, the value (literal byte or base of a length or distance) in bits
// 8-23 and the kind in bits 24-25. One load gives the decoder everything.
enum : std::int32_t { fkLiteral = 0, fkBase = 1, fkEndOfBlock = 2, fkInvalid = 3 };

constexpr std::int32_t FastEntry(int ALength, int AExtra, int AValue, std::int32_t AKind) {
  return ALength | AExtra << 4 | AValue << 8 | AKind << 24;
}

void BuildFastTable(TqvInflaterHuffmanTree& ATree, bool ALiteralTree) {
  ATree.Fast.resize(ATree.Table.size());
  for (std::size_t i = 0; i < ATree.Table.size(); ++i) {
    const std::int32_t entry = ATree.Table[i];
    if (entry <= 0) {
      ATree.Fast[i] = entry;
      continue;
    }
    const int symbol = entry >> 4, len = entry & 15;
    std::int32_t fast;
    if (ALiteralTree) {
      if (symbol < 256) fast = FastEntry(len, 0, symbol, fkLiteral);
      else if (symbol == 256) fast = FastEntry(len, 0, 0, fkEndOfBlock);
      else if (symbol <= 285) fast = FastEntry(len, kLengthExtra[symbol - 257], kLengthBase[symbol - 257], fkBase);
      else fast = FastEntry(len, 0, 0, fkInvalid);
    } else {
      fast = symbol <= 29 ? FastEntry(len, kDistanceExtra[symbol], kDistanceBase[symbol], fkBase)
                          : FastEntry(len, 0, 0, fkInvalid);
    }
    ATree.Fast[i] = fast;
  }
}

struct TFixedTrees {
  std::unique_ptr<TqvInflaterHuffmanTree> Literal;
  std::unique_ptr<TqvInflaterHuffmanTree> Distance;

  TFixedTrees() {
    try {
      TqvByteArray lengths(288);
      for (int i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      Literal = std::make_unique<TqvInflaterHuffmanTree>(lengths);
      Distance = std::make_unique<TqvInflaterHuffmanTree>(TqvByteArray(32, 5));
      BuildFastTable(*Literal, true);
      BuildFastTable(*Distance, false);
    } catch (const EqvZLibError&) {
      RaiseZLibError(zeStaticTreeLength);
    }
  }
};

// Built before any engine runs (module start); shared read-only afterwards.
const TFixedTrees& FixedTrees() {
  static const TFixedTrees trees;
  return trees;
}
[[maybe_unused]] const TFixedTrees& kFixedAtStart = FixedTrees();

std::uint32_t Reverse(std::uint32_t ACode, int ALength) {
  return TqvHuffman::BitReverse(static_cast<std::uint16_t>(ACode << (16 - ALength)));
}

// Resolves a first-level entry to the code's entry using the bits after the
// first nine; ABits must hold the whole code.
inline std::int32_t Resolve(const std::int32_t* ATable, std::int32_t AEntry, std::uint64_t ABits) {
  if (AEntry >= 0) return AEntry;
  const int longest = AEntry & 15;
  const std::int32_t start = -(AEntry >> 4);
  return ATable[start + static_cast<std::int32_t>((ABits >> kRootBits) & ((1u << (longest - kRootBits)) - 1))];
}

// Overlapping forward copy inside the window: each byte may repeat one just written.
inline void CopyMatch(std::uint8_t* AWindow, int AWritePos, int ALength, int ADistance) {
  const int src = (AWritePos - ADistance) & TqvOutputWindow::kMask;
  if (src + ALength <= TqvOutputWindow::kSize && AWritePos + ALength <= TqvOutputWindow::kSize) {
    std::uint8_t* d = AWindow + AWritePos;
    const std::uint8_t* s = AWindow + src;
    if (src > AWritePos || ADistance >= ALength) {
      // The source is history not touched by this copy.
      std::memmove(d, s, static_cast<std::size_t>(ALength));
    } else if (ADistance == 1) {
      std::memset(d, *s, static_cast<std::size_t>(ALength));
    } else if (ADistance >= 8) {
      int i = 0;
      for (; i + 8 <= ALength; i += 8) std::memcpy(d + i, s + i, 8);
      for (; i < ALength; ++i) d[i] = s[i];
    } else {
      // A period shorter than 8: the bytes written so far repeat it a whole
      // number of times, so each copy may take all of them (doubling).
      for (int done = 0; done < ALength;) {
        const int n = std::min(done + ADistance, ALength - done);
        std::memcpy(d + done, s, static_cast<std::size_t>(n));
        done += n;
      }
    }
    return;
  }
  for (int i = 0; i < ALength; ++i)
    AWindow[(AWritePos + i) & TqvOutputWindow::kMask] = AWindow[(src + i) & TqvOutputWindow::kMask];
}

// The fast loop's copy: whole 8-byte moves that may write up to 7 bytes
// past the match. The window keeps enough room beyond the 32 KiB of history
// and the pending bytes (and slack after its end) for those bytes to land
// where nothing is read any more.
inline void CopyMatchFast(std::uint8_t* AWindow, int AWritePos, int ALength, int ADistance) {
  const int src = (AWritePos - ADistance) & TqvOutputWindow::kMask;
  if (ADistance >= 8 && src + ALength <= TqvOutputWindow::kSize && AWritePos + ALength <= TqvOutputWindow::kSize) {
    std::uint8_t* d = AWindow + AWritePos;
    const std::uint8_t* s = AWindow + src;
    // Each move reads bytes at least 8 behind the ones it writes: never
    // ones this copy has yet to produce.
    for (int i = 0; i < ALength; i += 8) std::memcpy(d + i, s + i, 8);
    return;
  }
  CopyMatch(AWindow, AWritePos, ALength, ADistance);
}

}  // namespace

// ---- output window ----

TqvOutputWindow::TqvOutputWindow() : Buffer(std::make_unique<std::uint8_t[]>(kSize + kSlack)) {}

void TqvOutputWindow::PutByte(std::uint8_t B) {
  if (Pending >= kSize) RaiseZLibError(zeWindowFull);
  Buffer[WritePos] = B;
  WritePos = (WritePos + 1) & kMask;
  ++Pending;
  if (Reach < kHistory) ++Reach;
}

void TqvOutputWindow::Repeat(int ALength, int ADistance) {
  if (ALength < 0 || ALength > kSize - Pending) RaiseZLibError(zeWindowFull);
  if (ADistance > Reach) RaiseZLibError(zeRepDistanceCode);
  Reach = std::min(Reach + ALength, kHistory);
  Pending += ALength;
  CopyMatch(Buffer.get(), WritePos, ALength, ADistance);
  WritePos = (WritePos + ALength) & kMask;
}

int TqvOutputWindow::CopyStored(TqvInflateBuffer& AInput, int ACount) {
  if (ACount > FreeSpace()) ACount = FreeSpace();
  if (ACount > AInput.AvailableBytes()) ACount = AInput.AvailableBytes();
  if (ACount <= 0) return 0;
  const int first = ACount < kSize - WritePos ? ACount : kSize - WritePos;
  int copied = AInput.CopyBytes(Buffer.get(), WritePos, first);
  if (copied == first && first < ACount) copied += AInput.CopyBytes(Buffer.get(), 0, ACount - first);
  WritePos = (WritePos + copied) & kMask;
  Pending += copied;
  Reach = std::min(Reach + copied, kHistory);
  return copied;
}

int TqvOutputWindow::CopyOut(std::uint8_t* AOutput, int AOffset, int ACount) {
  if (ACount > Pending) ACount = Pending;
  if (ACount <= 0) return 0;
  const int start = (WritePos - Pending) & kMask;
  const int first = ACount < kSize - start ? ACount : kSize - start;
  std::memcpy(AOutput + AOffset, Buffer.get() + start, static_cast<std::size_t>(first));
  if (first < ACount) std::memcpy(AOutput + AOffset + first, Buffer.get(), static_cast<std::size_t>(ACount - first));
  Pending -= ACount;
  if (Pending < 0) RaiseZLibError(zeInvalidOperation);
  return ACount;
}

// ---- Huffman tables ----

TqvInflaterHuffmanTree::TqvInflaterHuffmanTree(const TqvByteArray& ALengths, bool AAllowSparse) {
  Build(ALengths.data(), static_cast<int>(ALengths.size()), AAllowSparse);
}

TqvInflaterHuffmanTree::TqvInflaterHuffmanTree(const std::uint8_t* ALengths, int ACount, bool AAllowSparse) {
  Build(ALengths, ACount, AAllowSparse);
}

void TqvInflaterHuffmanTree::Build(const std::uint8_t* ALengths, int ACount, bool AAllowSparse) {
  int count[kMaxBits + 1] = {};
  for (int i = 0; i < ACount; ++i) {
    if (ALengths[i] > kMaxBits) RaiseZLibError(zeUnknown);
    ++count[ALengths[i]];
  }
  count[0] = 0;
  // Over-subscribed sets would index outside the table; incomplete ones leave
  // patterns without a code, which RFC 1951 allows only for a lone code.
  int left = 1, longest = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    left = (left << 1) - count[len];
    if (left < 0) RaiseZLibError(zeUnknown);
    if (count[len]) longest = len;
  }
  if (left > 0 && !(AAllowSparse && longest <= 1)) RaiseZLibError(zeUnknown);

  std::uint32_t firstCode[kMaxBits + 1] = {};
  for (std::uint32_t code = 0, len = 1; len <= kMaxBits; ++len) {
    code = (code + count[len - 1]) << 1;
    firstCode[len] = code;
  }

  // Longest code behind each 9-bit prefix decides its second-level size.
  std::uint8_t prefixLongest[1 << kRootBits] = {};
  std::uint32_t next[kMaxBits + 1];
  std::memcpy(next, firstCode, sizeof next);
  for (int sym = 0; sym < ACount; ++sym) {
    const int len = ALengths[sym];
    if (len <= kRootBits) {
      if (len) ++next[len];
      continue;
    }
    const std::uint32_t prefix = Reverse(next[len]++, len) & ((1u << kRootBits) - 1);
    if (prefixLongest[prefix] < len) prefixLongest[prefix] = static_cast<std::uint8_t>(len);
  }
  std::int32_t size = 1 << kRootBits;
  std::int32_t start[1 << kRootBits];
  for (int p = 0; p < (1 << kRootBits); ++p) {
    if (!prefixLongest[p]) continue;
    start[p] = size;
    size += 1 << (prefixLongest[p] - kRootBits);
  }
  Table.assign(static_cast<std::size_t>(size), 0);
  for (int p = 0; p < (1 << kRootBits); ++p)
    if (prefixLongest[p]) Table[p] = -16 * start[p] + prefixLongest[p];

  std::memcpy(next, firstCode, sizeof next);
  for (int sym = 0; sym < ACount; ++sym) {
    const int len = ALengths[sym];
    if (!len) continue;
    const std::uint32_t rev = Reverse(next[len]++, len);
    const std::int32_t entry = sym * 16 + len;
    if (len <= kRootBits) {
      for (std::uint32_t i = rev; i < (1u << kRootBits); i += 1u << len) Table[i] = entry;
    } else {
      const std::uint32_t prefix = rev & ((1u << kRootBits) - 1);
      const std::uint32_t subSize = 1u << (prefixLongest[prefix] - kRootBits);
      for (std::uint32_t i = rev >> kRootBits; i < subSize; i += 1u << (len - kRootBits))
        Table[start[prefix] + i] = entry;
    }
  }
}

int TqvInflaterHuffmanTree::DecodeSymbol(TqvInflateBuffer& AInput) const {
  const std::int32_t* table = Table.data();
  int bits = AInput.PeekBits(kRootBits);
  if (bits >= 0) {
    std::int32_t entry = table[bits];
    if (entry < 0) {
      const int longest = entry & 15;
      if (AInput.PeekBits(longest) < 0) {
        // Short input: accept only a code that the available bits hold whole.
        const int avail = AInput.AvailableBits();
        entry = Resolve(table, entry, AInput.BitBuffer & ((1u << avail) - 1));
        const int len = entry & 15;
        if (len == 0 || len > avail) return -1;
        AInput.DropBits(len);
        return entry >> 4;
      }
      entry = Resolve(table, entry, AInput.BitBuffer);
    }
    const int len = entry & 15;
    // A pattern no code reaches (an incomplete code set): corrupt data.
    if (len == 0) RaiseZLibError(zeUnknown);
    AInput.DropBits(len);
    return entry >> 4;
  }
  const int avail = AInput.AvailableBits();
  const std::int32_t entry = table[AInput.BitBuffer & ((1u << avail) - 1)];
  const int len = entry & 15;
  if (entry < 0 || len == 0 || len > avail) return -1;
  AInput.DropBits(len);
  return entry >> 4;
}

// ---- dynamic block header ----

bool TqvInflaterHeader::Decode(TqvInflateBuffer& AInput) {
  for (;;) {
    switch (State) {
      case 0: {
        const int v = AInput.PeekBits(5);
        if (v < 0) return false;
        AInput.DropBits(5);
        LiteralCount = v + 257;
        State = 1;
        break;
      }
      case 1: {
        const int v = AInput.PeekBits(5);
        if (v < 0) return false;
        AInput.DropBits(5);
        DistanceCount = v + 1;
        TotalCount = LiteralCount + DistanceCount;
        AllLengths.assign(static_cast<std::size_t>(TotalCount), 0);
        State = 2;
        break;
      }
      case 2: {
        const int v = AInput.PeekBits(4);
        if (v < 0) return false;
        AInput.DropBits(4);
        CodeLengthCount = v + 4;
        CodeLengthLengths.assign(19, 0);
        Position = 0;
        State = 3;
        break;
      }
      case 3:
        while (Position < CodeLengthCount) {
          const int v = AInput.PeekBits(3);
          if (v < 0) return false;
          AInput.DropBits(3);
          CodeLengthLengths[kCodeLengthOrder[Position++]] = static_cast<std::uint8_t>(v);
        }
        // The code-length code must be complete (RFC 1951 leaves no exception).
        CodeLengthTree = std::make_unique<TqvInflaterHuffmanTree>(CodeLengthLengths, false);
        CodeLengthLengths.clear();
        Position = 0;
        State = 4;
        break;
      case 4: {
        const int symbol = CodeLengthTree->DecodeSymbol(AInput);
        if (symbol < 0) return false;
        if (symbol < 16) {
          LastLength = static_cast<std::uint8_t>(symbol);
          AllLengths[Position++] = LastLength;
          if (Position == TotalCount) return true;
          break;
        }
        if (symbol == 16) {
          if (Position == 0) RaiseZLibError(zeUnknown);
        } else {
          LastLength = 0;
        }
        RepeatSymbol = symbol - 16;
        State = 5;
        break;
      }
      case 5: {
        const int bits = kRepeatBits[RepeatSymbol];
        const int v = AInput.PeekBits(bits);
        if (v < 0) return false;
        AInput.DropBits(bits);
        const int repeat = v + kRepeatMin[RepeatSymbol];
        if (Position + repeat > TotalCount) RaiseZLibError(zeUnknown);
        std::memset(AllLengths.data() + Position, LastLength, static_cast<std::size_t>(repeat));
        Position += repeat;
        if (Position == TotalCount) return true;
        State = 4;
        break;
      }
      default:
        RaiseZLibError(zeUnknown);
    }
  }
}

std::unique_ptr<TqvInflaterHuffmanTree> TqvInflaterHeader::BuildLiteralTree() const {
  return std::make_unique<TqvInflaterHuffmanTree>(AllLengths.data(), LiteralCount);
}

std::unique_ptr<TqvInflaterHuffmanTree> TqvInflaterHeader::BuildDistanceTree() const {
  return std::make_unique<TqvInflaterHuffmanTree>(AllLengths.data() + LiteralCount, DistanceCount);
}

// ---- engine ----

TqvInflater::TqvInflater(bool ARawMode)
    : Mode(ARawMode ? imBlockHeader : imWrapperHeader),
      RawMode(ARawMode),
      Input(std::make_unique<TqvInflateBuffer>()),
      Window(std::make_unique<TqvOutputWindow>()),
      Checksum(std::make_unique<TqvAdler32>()) {
  FixedTrees();
}

TqvInflater::~TqvInflater() = default;

void TqvInflater::FeedInput(const std::uint8_t* ABuffer, int AOffset, int ACount) {
  Input->SetData(ABuffer, AOffset, ACount);
  TotalIn += ACount;
}

int TqvInflater::Decompress(std::uint8_t* ABuffer, int AOffset, int ACount) {
  if (ACount < 0 || AOffset < 0) RaiseZLibError(zeArgumentOutOfRange);
  if (ACount == 0) {
    if (!IsFinished()) DecodeStep();
    return 0;
  }
  int result = 0;
  for (;;) {
    // Bytes still queued when the trailer is reached go out too, so the
    // Adler-32 covers all of them before it is compared.
    const int n = Window->CopyOut(ABuffer, AOffset, ACount);
    if (n > 0) {
      // Raw streams carry no Adler-32 (gzip sums its own CRC-32).
      if (!RawMode) Checksum->UpdateBuffer(ABuffer + AOffset, n);
      AOffset += n;
      ACount -= n;
      result += n;
      TotalOut += n;
      if (ACount == 0) return result;
    }
    // The trailer check may raise: hand over what this call delivered first.
    if (Mode == imTrailerChecksum && result > 0) return result;
    if (DecodeStep()) continue;
    if (Window->PendingCount() > 0) continue;
    return result;
  }
}

bool TqvInflater::DecodeStep() {
  for (;;) {
    switch (Mode) {
      case imWrapperHeader:
        return DecodeWrapperHeader();
      case imDictionaryId:
        ReadChecksumBytes();
        return false;
      case imBlockHeader:
        if (!DecodeBlockHeader()) return false;
        if (Mode == imFinished) return false;
        return true;
      case imStoredLength: {
        const int v = Input->PeekBits(16);
        if (v < 0) return false;
        Input->DropBits(16);
        StoredRemaining = v;
        Mode = imStoredComplement;
        break;
      }
      case imStoredComplement: {
        const int v = Input->PeekBits(16);
        if (v < 0) return false;
        Input->DropBits(16);
        if (v != (StoredRemaining ^ 0xFFFF)) RaiseZLibError(zeBrokenStoredBlock);
        Mode = imStoredCopy;
        break;
      }
      case imStoredCopy:
        StoredRemaining -= Window->CopyStored(*Input, StoredRemaining);
        if (StoredRemaining == 0) {
          Mode = imBlockHeader;
          return true;
        }
        return !Input->IsEmpty();
      case imDynamicHeader:
        if (!DecodeDynamicHeader()) return false;
        return DecodeCompressed();
      case imLiteral:
      case imLengthExtra:
      case imDistance:
      case imDistanceExtra:
        return DecodeCompressed();
      case imTrailerChecksum:
        // Compared only once every decoded byte has been counted.
        if (Window->PendingCount() > 0) return false;
        if (!ReadChecksumBytes()) return false;
        if (ReadChecksum != Checksum->Value) RaiseZLibError(zeAdlerMismatch);
        Mode = imFinished;
        return false;
      case imFinished:
        return false;
      default:
        RaiseZLibError(zeUnknownMode);
    }
  }
}

bool TqvInflater::DecodeWrapperHeader() {
  const int v = Input->PeekBits(16);
  if (v < 0) return false;
  Input->DropBits(16);
  const int header = (v & 0xFF) << 8 | v >> 8;  // first byte is the high one
  if (header % 31 != 0) RaiseZLibError(zeHeaderChecksum);
  if (((header >> 8) & 15) != 8) RaiseZLibError(zeCompressionMethod);
  if (header & 0x20) {
    Mode = imDictionaryId;
    NeededBits = 32;
  } else {
    Mode = imBlockHeader;
  }
  return true;
}

bool TqvInflater::ReadChecksumBytes() {
  while (NeededBits > 0) {
    const int v = Input->PeekBits(8);
    if (v < 0) return false;
    Input->DropBits(8);
    ReadChecksum = ReadChecksum << 8 | static_cast<std::uint32_t>(v);
    NeededBits -= 8;
  }
  return true;
}

bool TqvInflater::DecodeBlockHeader() {
  if (LastBlock) {
    if (RawMode) {
      Mode = imFinished;
      return true;
    }
    Input->AlignToByte();
    NeededBits = 32;
    ReadChecksum = 0;
    Mode = imTrailerChecksum;
    return true;
  }
  const int v = Input->PeekBits(3);
  if (v < 0) return false;
  Input->DropBits(3);
  LastBlock = v & 1;
  switch (v >> 1) {
    case 0:
      Input->AlignToByte();
      Mode = imStoredLength;
      break;
    case 1:
      LiteralTree = FixedTrees().Literal.get();
      DistanceTree = FixedTrees().Distance.get();
      Mode = imLiteral;
      break;
    case 2:
      BlockHeader = std::make_unique<TqvInflaterHeader>();
      Mode = imDynamicHeader;
      break;
    default:
      RaiseZLibError(zeUnknownBlockType);
  }
  return true;
}

bool TqvInflater::DecodeDynamicHeader() {
  if (!BlockHeader->Decode(*Input)) return false;
  OwnLiteralTree = BlockHeader->BuildLiteralTree();
  OwnDistanceTree = BlockHeader->BuildDistanceTree();
  BuildFastTable(*OwnLiteralTree, true);
  BuildFastTable(*OwnDistanceTree, false);
  LiteralTree = OwnLiteralTree.get();
  DistanceTree = OwnDistanceTree.get();
  Mode = imLiteral;
  return true;
}

// Decodes while a whole longest match fits into the free window.
bool TqvInflater::DecodeCompressed() {
  int free = Window->FreeSpace();
  while (free >= kMaxMatch) {
    switch (Mode) {
      case imLiteral: {
        if (DecodeFast()) return true;  // end of block
        free = Window->FreeSpace();
        if (free < kMaxMatch) return true;
        int symbol = LiteralTree->DecodeSymbol(*Input);
        while (symbol >= 0 && symbol < 256) {
          Window->PutByte(static_cast<std::uint8_t>(symbol));
          if (--free < kMaxMatch) return true;
          symbol = LiteralTree->DecodeSymbol(*Input);
        }
        if (symbol < 0) return false;
        if (symbol == 256) {
          LiteralTree = DistanceTree = nullptr;
          Mode = imBlockHeader;
          return true;
        }
        if (symbol > 285) RaiseZLibError(zeRepLengthCode);
        CopyLength = kLengthBase[symbol - 257];
        NeededBits = kLengthExtra[symbol - 257];
        Mode = imLengthExtra;
        [[fallthrough]];
      }
      case imLengthExtra:
        if (NeededBits > 0) {
          const int v = Input->PeekBits(NeededBits);
          if (v < 0) return false;
          Input->DropBits(NeededBits);
          CopyLength += v;
        }
        Mode = imDistance;
        [[fallthrough]];
      case imDistance: {
        const int symbol = DistanceTree->DecodeSymbol(*Input);
        if (symbol < 0) return false;
        if (symbol > 29) RaiseZLibError(zeRepDistanceCode);
        CopyDistance = kDistanceBase[symbol];
        NeededBits = kDistanceExtra[symbol];
        Mode = imDistanceExtra;
        [[fallthrough]];
      }
      case imDistanceExtra:
        if (NeededBits > 0) {
          const int v = Input->PeekBits(NeededBits);
          if (v < 0) return false;
          Input->DropBits(NeededBits);
          CopyDistance += v;
        }
        Window->Repeat(CopyLength, CopyDistance);
        free -= CopyLength;
        Mode = imLiteral;
        break;
      default:
        RaiseZLibError(zeUnknownMode);
    }
  }
  return true;
}

// The hot loop: local copies of the bit reader and window, whole
// length/distance pairs at once, while the slice holds enough bytes that no
// code can run short. Returns true at the end of the block.
bool TqvInflater::DecodeFast() {
  TqvInflateBuffer& in = *Input;
  TqvOutputWindow& win = *Window;
  const std::uint8_t* data = in.Data;
  int pos = in.Start;
  const int end = in.End;
  std::uint64_t bits = in.BitBuffer;
  int count = in.BitCount;
  std::uint8_t* out = win.Buffer.get();
  int wp = win.WritePos;
  int pending = win.Pending;
  int reach = win.Reach;
  const std::int32_t* lit = LiteralTree->Fast.data();
  const std::int32_t* dist = DistanceTree->Fast.data();
  bool endOfBlock = false;
  int error = 0;
  // Room for a longest match and the overrun of its word-wide copy, which
  // lands on the oldest bytes of the ring: neither pending nor history.
  constexpr int kMaxPending = TqvOutputWindow::kSize - 1 - kMaxMatch - TqvOutputWindow::kSlack;
  static_assert(TqvOutputWindow::kHistory <= kMaxPending);

  // One refill tops the buffer up to 56..63 bits, enough for a whole
  // length/distance pair (at most 15 + 5 + 15 + 13 bits). The word read
  // may reach 7 bytes ahead; bits above the count are those bytes' own.
  auto refill = [&] {
    std::uint64_t word;
    std::memcpy(&word, data + pos, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    bits |= word << count;
    pos += (63 - count) >> 3;
    count |= 56;
  };
  auto putLiteral = [&](std::int32_t AEntry, int ALength) {
    bits >>= ALength;
    count -= ALength;
    out[wp] = static_cast<std::uint8_t>(AEntry >> 8);
    wp = (wp + 1) & TqvOutputWindow::kMask;
    ++pending;
    if (reach < TqvOutputWindow::kHistory) ++reach;
  };

  while (end - pos >= 16 && pending <= kMaxPending) {
    refill();
    std::int32_t entry = Resolve(lit, lit[bits & 511], bits);
    int len = entry & 15;
    if (len == 0) {
      error = zeUnknown;
      break;
    }
    std::int32_t kind = entry >> 24;
    if (kind == fkLiteral) {
      putLiteral(entry, len);
      // At least 41 bits are left: enough for the next code, whatever it is.
      entry = Resolve(lit, lit[bits & 511], bits);
      len = entry & 15;
      if (len == 0) {
        error = zeUnknown;
        break;
      }
      kind = entry >> 24;
      if (kind == fkLiteral) {
        putLiteral(entry, len);
        continue;
      }
      // A whole pair needs up to 48 bits.
      if (count < 48) refill();
    }
    if (kind != fkBase) {
      if (kind == fkEndOfBlock) {
        bits >>= len;
        count -= len;
        endOfBlock = true;
      } else {
        error = zeRepLengthCode;
      }
      break;
    }
    int extra = (entry >> 4) & 15;
    const int length = ((entry >> 8) & 0xFFFF) + static_cast<int>((bits >> len) & ((1u << extra) - 1));
    bits >>= len + extra;
    count -= len + extra;
    entry = Resolve(dist, dist[bits & 511], bits);
    len = entry & 15;
    kind = entry >> 24;
    if (len == 0 || kind != fkBase) {
      error = len == 0 ? zeUnknown : zeRepDistanceCode;
      break;
    }
    extra = (entry >> 4) & 15;
    const int distance = ((entry >> 8) & 0xFFFF) + static_cast<int>((bits >> len) & ((1u << extra) - 1));
    bits >>= len + extra;
    count -= len + extra;
    if (distance > reach) {
      error = zeRepDistanceCode;
      break;
    }
    CopyMatchFast(out, wp, length, distance);
    wp = (wp + length) & TqvOutputWindow::kMask;
    pending += length;
    reach = std::min(reach + length, TqvOutputWindow::kHistory);
  }

  in.Start = pos;
  // Only the counted bits stay: the slow reader ORs new bytes in above them.
  in.BitBuffer = bits & ((std::uint64_t(1) << count) - 1);
  in.BitCount = count;
  win.WritePos = wp;
  win.Pending = pending;
  win.Reach = reach;
  if (error) RaiseZLibError(error);
  if (endOfBlock) {
    LiteralTree = DistanceTree = nullptr;
    Mode = imBlockHeader;
  }
  return endOfBlock;
}

}  // namespace qv
