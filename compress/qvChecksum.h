// CRC-32 (ISO 3309 / RFC 1952) and Adler-32 (RFC 1950).
#pragma once

#include <cstdint>

namespace qv {

// Keeps a running checksum in Value, which is valid after every update, so data can be fed in
// pieces of any size. Reset starts a new sum: 0 for CRC-32, 1 for Adler-32, whose low half starts
// at one.
class TqvCheckSum {
public:
  virtual ~TqvCheckSum() = default;
  virtual void Reset() = 0;
  virtual void UpdateByte(std::uint8_t B) = 0;
  virtual void UpdateBuffer(const void* ABuffer, std::int64_t ACount) = 0;

  std::uint32_t Value = 0;
};

class TqvCrc32 : public TqvCheckSum {
public:
  TqvCrc32() { Reset(); }
  void Reset() override { Value = 0; }
  void UpdateByte(std::uint8_t B) override;
  void UpdateBuffer(const void* ABuffer, std::int64_t ACount) override;
};

class TqvAdler32 : public TqvCheckSum {
public:
  TqvAdler32() { Reset(); }
  void Reset() override { Value = 1; }
  void UpdateByte(std::uint8_t B) override;
  void UpdateBuffer(const void* ABuffer, std::int64_t ACount) override;
};

}  // namespace qv
