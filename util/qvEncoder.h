// Content encoders: Base64, quoted-printable (RFC 2045), a uuencode variant
// and two pass-through methods, stream to stream and on strings.
#pragma once

#include <cstdint>
#include <string>

#include "../base/qvComponent.h"
#include "../base/qvException.h"
#include "../base/qvStreams.h"
#include "../base/qvTypes.h"

namespace qv {

enum TqvEncodeMethod : std::int32_t { cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit };

enum TqvEncodeErrorProcessing : std::int32_t { epStop, epContinue };

// ErrorCode -1: "Unsupported format."; -2: "Wrong symbols in source stream."
class EqvEncoderError : public Exception {
public:
  EqvEncoderError(std::string AMessage, int AErrorCode) : Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const noexcept { return FErrorCode; }

private:
  int FErrorCode;
};

extern const char* const SqvUnsupportedFormat;
extern const char* const SqvWrongSymbols;

class TqvEncoder : public TqvComponent {
public:
  explicit TqvEncoder(TqvComponent* AOwner = nullptr);

  // Both work on ASource from its position to its end; nothing happens
  // (no event) when no bytes are left.
  void Encode(TqvStream& ASource, TqvStream& ADest);
  void Decode(TqvStream& ASource, TqvStream& ADest);

  // Text -> bytes in CharSet -> encoded -> text in CharSet.
  std::string EncodeString(const std::string& AText);
  std::string EncodeStreamToString(TqvStream& ASource);
  void DecodeString(const std::string& AText, TqvStream& ADest);

  // One line (SuppressCrlf) in AMethod.
  static std::string EncodeText(const std::string& AText, TqvEncodeMethod AMethod);

  // Line length in characters the current method uses.
  std::int64_t EffectiveLineLength() const;

  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  TqvEncodeMethod EncodeMethod() const { return FEncodeMethod; }
  void SetEncodeMethod(TqvEncodeMethod AValue) { FEncodeMethod = AValue; }
  bool SuppressCrlf() const { return FSuppressCrlf; }
  void SetSuppressCrlf(bool AValue) { FSuppressCrlf = AValue; }
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  // Stored only: no method reads it.
  bool AllowESC() const { return FAllowESC; }
  void SetAllowESC(bool AValue) { FAllowESC = AValue; }
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }
  TqvEncodeErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
  void SetErrorProcessing(TqvEncodeErrorProcessing AValue) { FErrorProcessing = AValue; }

  TqvProgressEvent OnProgress;

protected:
  virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);

private:
  void CheckMethod() const;
  void CopyUnchanged(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal);
  void EncodeBase64(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal);
  void DecodeBase64(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal);
  void EncodeQuotedPrintable(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal);
  void DecodeQuotedPrintable(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal);
  void EncodeUU(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal);
  void DecodeUU(TqvStream& ASource, TqvStream& ADest, std::int64_t ATotal);

  int FCharsPerLine = 76;
  TqvEncodeMethod FEncodeMethod = cmBase64;
  bool FSuppressCrlf = false;
  int FBatchSize = 8192;
  bool FAllowESC = false;
  std::string FCharSet;
  TqvEncodeErrorProcessing FErrorProcessing = epStop;
  bool FStopDecoding = false;
};

}  // namespace qv
