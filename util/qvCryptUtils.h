// Errors of the cryptography library (OpenSSL) and the buffer handed to
// calls that fill caller memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "../base/qvException.h"
#include "qvUtils.h"

namespace qv {

// ErrorCode: the OpenSSL error code (a packed library and reason; the top
// bit set for a system error, which makes it negative here).
class EqvCryptError : public Exception {
public:
  EqvCryptError(std::string AMessage, std::int32_t AErrorCode)
      : Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
  std::int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
  std::int32_t FErrorCode;
};

// Raises EqvCryptError with the calling thread's last OpenSSL error, which
// it takes off the thread's error queue. Never returns.
[[noreturn]] void RaiseCryptError(const std::string& AApiName);
// OpenSSL's text for AErrorCode; "<AApiName> error - <code>" when it has none.
std::string GetCryptErrorText(std::int32_t AErrorCode, const std::string& AApiName);

// A buffer of a size given at construction.
class TqvCryptData : public TqvBinaryData {
public:
  explicit TqvCryptData(int ASize) : TqvBinaryData(ASize) {}
};

// Fills ABuffer from the operating system's random source (getrandom(2),
// interrupted calls resumed); 0, or the errno of the failure.
int FillRandom(void* ABuffer, std::size_t ASize);

}  // namespace qv
