// The error type of the inflate engine and the gzip stream.
#pragma once

#include <string>

#include "../base/qvException.h"

namespace qv {

// Library error codes of the compression folder (texts in qvZLibBase.cpp).
enum : int {
  zeOldInput = -101,
  zeInvalidStreamOperation = -102,
  zeInvalidCrc = -103,
  zeInvalidDataSize = -104,
  zeNotByteAligned = -105,
  zeArgumentOutOfRange = -106,
  zeUnknown = -110,
  zeStaticTreeLength = -111,
  zeWindowFull = -112,
  zeInvalidOperation = -113,
  zeHeaderChecksum = -114,
  zeCompressionMethod = -115,
  zeRepLengthCode = -116,
  zeRepDistanceCode = -117,
  zeUnknownMode = -118,
  zeAdlerMismatch = -119,
  zeUnknownBlockType = -120,
  zeBrokenStoredBlock = -121,
  zeNeedDictionary = -122,
};

// The fixed English text of a library code ("Unknown error" for others).
std::string ZLibErrorText(int ACode);

class EqvZLibError : public Exception {
public:
  EqvZLibError(std::string AMessage, int AErrorCode) : Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
  explicit EqvZLibError(int AErrorCode) : EqvZLibError(ZLibErrorText(AErrorCode), AErrorCode) {}
  int ErrorCode() const noexcept { return FErrorCode; }

private:
  int FErrorCode;
};

[[noreturn]] void RaiseZLibError(int ACode);

}  // namespace qv
