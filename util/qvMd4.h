// MD4 (RFC 1320), our own: NTLM keys are MD4 digests, and OpenSSL 3 offers
// MD4 only through its legacy provider, which a system may not load.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "../base/qvTypes.h"
#include "qvCryptHash.h"

namespace qv {

using TqvMd4Digest = std::array<std::uint8_t, 16>;

class TqvMd4 : public TqvHash {
public:
  TqvMd4() { Init(); }
  ~TqvMd4() override;

  void Init() override;
  int GetHashSize() override { return 16; }
  // A range outside the buffer raises EqvCryptError.
  void Update(std::span<const std::uint8_t> ABuffer, int AIndex, int ACount) override;
  void Done(TqvByteArray& ADigest) override;

  void Add(std::span<const std::uint8_t> ABytes);
  // The digest; starts the next one.
  TqvMd4Digest Finish();

  static TqvMd4Digest Digest(std::span<const std::uint8_t> ABytes);

private:
  void Transform(const std::uint8_t* ABlock);

  std::uint32_t FState[4];
  std::uint8_t FBuffer[64];
  std::uint64_t FLength = 0;  // bytes added
};

}  // namespace qv
