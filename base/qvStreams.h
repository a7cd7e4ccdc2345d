// Seekable byte streams: the abstract stream, a memory stream and a file stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qvException.h"
#include "qvTypes.h"

namespace qv {

enum TqvSeekOrigin { soBeginning, soCurrent, soEnd };

class TqvStream {
public:
  virtual ~TqvStream() = default;

  // Reads up to ACount bytes; returns the number read (0 at the end).
  virtual std::int64_t Read(void* ABuffer, std::int64_t ACount) = 0;
  // Writes up to ACount bytes; returns the number written.
  virtual std::int64_t Write(const void* ABuffer, std::int64_t ACount) = 0;
  // Returns the new position.
  virtual std::int64_t Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) = 0;

  virtual std::int64_t Size();
  virtual void SetSize(std::int64_t ANewSize);

  std::int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(std::int64_t APos) { Seek(APos, soBeginning); }

  // Whole-buffer forms: raise Exception when fewer bytes could be moved.
  void ReadBuffer(void* ABuffer, std::int64_t ACount);
  void WriteBuffer(const void* ABuffer, std::int64_t ACount);
  void WriteBytes(const TqvByteArray& ABytes) { WriteBuffer(ABytes.data(), static_cast<std::int64_t>(ABytes.size())); }
  void WriteString(const std::string& AText) { WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size())); }

  // Copies ACount bytes from ASource's position (0 = everything from the
  // beginning of ASource, as the run time's CopyFrom does); returns the count.
  std::int64_t CopyFrom(TqvStream& ASource, std::int64_t ACount);

  // The file that writes to this stream go to unchanged, at its position,
  // or null: a network read may then move data into it past user space.
  virtual class TqvFileStream* DirectFile() { return nullptr; }
};

// A stream over a growing memory block.
class TqvMemoryStream : public TqvStream {
public:
  TqvMemoryStream() = default;
  ~TqvMemoryStream() override;
  TqvMemoryStream(const TqvMemoryStream&) = delete;
  TqvMemoryStream& operator=(const TqvMemoryStream&) = delete;

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) override;
  std::int64_t Size() override { return FSize; }
  void SetSize(std::int64_t ANewSize) override;

  void Clear();
  // The content; valid until the next write or size change.
  std::uint8_t* Memory() { return FMemory; }
  const std::uint8_t* Memory() const { return FMemory; }
  std::string DataString() const { return std::string(reinterpret_cast<const char*>(FMemory), static_cast<std::size_t>(FSize)); }
  TqvByteArray Bytes() const { return TqvByteArray(FMemory, FMemory + FSize); }
  void LoadFromStream(TqvStream& AStream);
  void SaveToStream(TqvStream& AStream);

private:
  void Reserve(std::int64_t ACapacity);

  std::uint8_t* FMemory = nullptr;
  std::int64_t FSize = 0;
  std::int64_t FCapacity = 0;
  std::int64_t FPosition = 0;
};

// File open modes of TqvFileStream.
enum TqvFileMode {
  fmCreate,         // create or truncate, read and write
  fmOpenRead,       // existing file, read only
  fmOpenWrite,      // existing file, write only
  fmOpenReadWrite,  // existing file, read and write
};

// A stream over a file; failures raise EqvFileStreamError with errno.
class TqvFileStream : public TqvStream {
public:
  TqvFileStream(const std::string& AFileName, TqvFileMode AMode);
  ~TqvFileStream() override;
  TqvFileStream(const TqvFileStream&) = delete;
  TqvFileStream& operator=(const TqvFileStream&) = delete;

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t ANewSize) override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }
  // Only this class itself: a derived one may do more in its Write.
  TqvFileStream* DirectFile() override;

private:
  [[noreturn]] void RaiseError(const char* AWhat);

  std::string FFileName;
  int FHandle = -1;
};

}  // namespace qv
