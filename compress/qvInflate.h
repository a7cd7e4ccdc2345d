// The inflate engine: DEFLATE (RFC 1951), optionally in the zlib wrapper (RFC 1950).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../base/qvTypes.h"
#include "qvChecksum.h"
#include "qvZLibBase.h"
#include "qvZLibBuffer.h"

namespace qv {

enum TqvInflaterMode : std::int32_t {
  imWrapperHeader,
  imDictionaryId,
  imBlockHeader,
  imStoredLength,
  imStoredComplement,
  imStoredCopy,
  imDynamicHeader,
  imLiteral,
  imLengthExtra,
  imDistance,
  imDistanceExtra,
  imTrailerChecksum,
  imFinished,
};

// The 32 KiB history, which also queues decoded bytes for the caller. The
// ring is twice the history, so the fast decoder can fill most of a
// caller's buffer at once and copy matches in whole words.
class TqvOutputWindow {
public:
  static constexpr int kSize = 65536;
  static constexpr int kMask = kSize - 1;
  static constexpr int kHistory = 32768;
  // Bytes after the ring that word-wide copies may overrun.
  static constexpr int kSlack = 8;

  TqvOutputWindow();
  void PutByte(std::uint8_t B);
  void Repeat(int ALength, int ADistance);
  int CopyStored(TqvInflateBuffer& AInput, int ACount);
  int FreeSpace() const { return kSize - Pending; }
  int PendingCount() const { return Pending; }
  int CopyOut(std::uint8_t* AOutput, int AOffset, int ACount);

  std::unique_ptr<std::uint8_t[]> Buffer;
  int WritePos = 0;
  int Pending = 0;
  // Bytes produced so far, up to the history size: a distance beyond them
  // refers to nothing.
  int Reach = 0;
};

// Decoding table: 512 first-level entries for the next 9 bits, then the
// second-level tables. Entry >= 0: symbol * 16 + length; < 0: -16 * start +
// longest length of a second-level table; 0: no code reaches the pattern.
// Entries are 32 bits wide, so every valid code set fits (16-bit links
// could not address tables beyond index 2047).
class TqvInflaterHuffmanTree {
public:
  // Raises EqvZLibError for lengths above 15, over-subscribed sets and
  // incomplete sets, except what RFC 1951 allows for literal and distance
  // codes (AAllowSparse): no code at all, or a single code of length 1.
  explicit TqvInflaterHuffmanTree(const TqvByteArray& ALengths, bool AAllowSparse = true);
  TqvInflaterHuffmanTree(const std::uint8_t* ALengths, int ACount, bool AAllowSparse = true);
  // The next symbol, or -1 when the input ends before a whole code.
  int DecodeSymbol(TqvInflateBuffer& AInput) const;

  std::vector<std::int32_t> Table;
  // The same table for the fast decoder, with what a symbol means in the
  // entry (see qvInflate.cpp); filled by the engine for its own trees.
  std::vector<std::int32_t> Fast;

private:
  void Build(const std::uint8_t* ALengths, int ACount, bool AAllowSparse);
};

// Decoder of one dynamic block header (RFC 1951 section 3.2.7).
class TqvInflaterHeader {
public:
  // True when all lengths are read; false when more input is needed.
  bool Decode(TqvInflateBuffer& AInput);
  std::unique_ptr<TqvInflaterHuffmanTree> BuildLiteralTree() const;
  std::unique_ptr<TqvInflaterHuffmanTree> BuildDistanceTree() const;

  TqvByteArray CodeLengthLengths;
  TqvByteArray AllLengths;
  std::unique_ptr<TqvInflaterHuffmanTree> CodeLengthTree;
  std::int32_t State = 0;
  std::int32_t LiteralCount = 0;
  std::int32_t DistanceCount = 0;
  std::int32_t CodeLengthCount = 0;
  std::int32_t TotalCount = 0;
  std::int32_t RepeatSymbol = 0;
  std::uint8_t LastLength = 0;
  std::int32_t Position = 0;
};

class TqvInflater {
public:
  explicit TqvInflater(bool ARawMode = false);
  ~TqvInflater();
  TqvInflater(const TqvInflater&) = delete;
  TqvInflater& operator=(const TqvInflater&) = delete;

  // The bytes must stay unchanged until consumed; the previous slice must be used up.
  void FeedInput(const std::uint8_t* ABuffer, int AOffset, int ACount);
  // Decodes at most ACount bytes into ABuffer + AOffset; returns the count.
  int Decompress(std::uint8_t* ABuffer, int AOffset, int ACount);
  bool InputExhausted() const { return Input->IsEmpty(); }
  int UnreadInputBytes() const { return Input->AvailableBytes(); }
  bool IsFinished() const { return Mode == imFinished && Window->PendingCount() == 0; }
  bool DictionaryRequired() const { return Mode == imDictionaryId && NeededBits == 0; }

  std::int32_t Mode = imWrapperHeader;
  std::uint32_t ReadChecksum = 0;
  std::int32_t NeededBits = 0;
  std::int32_t CopyLength = 0;
  std::int32_t CopyDistance = 0;
  std::int32_t StoredRemaining = 0;
  bool LastBlock = false;
  // 64-bit so that long streams cannot overflow them.
  std::int64_t TotalOut = 0;
  std::int64_t TotalIn = 0;
  bool RawMode = false;
  std::unique_ptr<TqvInflateBuffer> Input;
  std::unique_ptr<TqvOutputWindow> Window;
  std::unique_ptr<TqvAdler32> Checksum;
  std::unique_ptr<TqvInflaterHeader> BlockHeader;
  const TqvInflaterHuffmanTree* LiteralTree = nullptr;
  const TqvInflaterHuffmanTree* DistanceTree = nullptr;
  std::unique_ptr<TqvInflaterHuffmanTree> OwnLiteralTree;
  std::unique_ptr<TqvInflaterHuffmanTree> OwnDistanceTree;

private:
  bool DecodeStep();
  bool DecodeWrapperHeader();
  bool ReadChecksumBytes();
  bool DecodeBlockHeader();
  bool DecodeDynamicHeader();
  bool DecodeCompressed();
  bool DecodeFast();
};

}  // namespace qv
