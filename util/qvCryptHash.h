// Message digests behind the hash classes: OpenSSL's EVP interface, MD5
// (RFC 1321) and the hexadecimal MD5 of a text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "../base/qvTypes.h"

namespace qv {

// Root of classes created through a reference to their class.
class TqvConfigObject {
public:
  TqvConfigObject() = default;
  virtual ~TqvConfigObject() = default;
};

// Init, any number of Update, Done; Done starts the next digest.
class TqvHash : public TqvConfigObject {
public:
  virtual void Init() = 0;
  // Digest size in bytes.
  virtual int GetHashSize() = 0;
  // Adds ACount bytes from byte AIndex of ABuffer; a range outside the
  // buffer raises EqvCryptError.
  virtual void Update(std::span<const std::uint8_t> ABuffer, int AIndex, int ACount) = 0;
  virtual void Done(TqvByteArray& ADigest) = 0;

protected:
  // The ACount bytes from AIndex of ABuffer; a range outside it raises
  // EqvCryptError "<AName>: bytes i..j lie outside a buffer of n".
  static std::span<const std::uint8_t> CheckedRange(std::span<const std::uint8_t> ABuffer, int AIndex, int ACount,
                                                    const char* AName);
};

// A digest of the platform's cryptography library (OpenSSL EVP). Failures
// raise EqvCryptError naming the EVP call; Update or Done before Init too.
class TqvCryptApiHash : public TqvHash {
public:
  TqvCryptApiHash();
  ~TqvCryptApiHash() override;
  TqvCryptApiHash(const TqvCryptApiHash&) = delete;
  TqvCryptApiHash& operator=(const TqvCryptApiHash&) = delete;

  void Init() override;
  int GetHashSize() override { return FHashSize; }  // 0 until the first Init
  void Update(std::span<const std::uint8_t> ABuffer, int AIndex, int ACount) override;
  void Done(TqvByteArray& ADigest) override;

protected:
  // The OpenSSL algorithm name ("MD5").
  virtual std::string GetAlgorithmName() = 0;
  // An OpenSSL property query that picks the provider ("provider=default");
  // empty: OpenSSL's choice.
  virtual std::string GetProviderName() = 0;

private:
  struct TqvImpl;  // OpenSSL's algorithm and context
  std::unique_ptr<TqvImpl> FImpl;
  int FHashSize = 0;
};

class TqvMd5 : public TqvCryptApiHash {
protected:
  std::string GetAlgorithmName() override { return "MD5"; }
  std::string GetProviderName() override { return {}; }
};

// Lower-case hexadecimal MD5 of the text's bytes (32 digits); "" for "".
std::string GetMd5HexString(const std::string& AText);

}  // namespace qv
