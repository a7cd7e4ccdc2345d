// The library's handle on its security provider (OpenSSL for TLS, the NTLM
// code and GSSAPI for integrated authentication), the error every security
// failure raises, and the texts of the security status codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../base/qvException.h"

namespace qv {

// Security status codes. Successes are 0 or small positive values, failures
// negative 32-bit values; the numbers are those callers and stored logs know.
inline constexpr std::int32_t SecStatus(std::uint32_t AValue) { return static_cast<std::int32_t>(AValue); }

inline constexpr std::int32_t SEC_E_OK = 0;
inline constexpr std::int32_t SEC_I_CONTINUE_NEEDED = SecStatus(0x00090312);
inline constexpr std::int32_t SEC_I_COMPLETE_NEEDED = SecStatus(0x00090313);
inline constexpr std::int32_t SEC_I_COMPLETE_AND_CONTINUE = SecStatus(0x00090314);
inline constexpr std::int32_t SEC_I_CONTEXT_EXPIRED = SecStatus(0x00090317);
inline constexpr std::int32_t SEC_I_INCOMPLETE_CREDENTIALS = SecStatus(0x00090320);
inline constexpr std::int32_t SEC_I_RENEGOTIATE = SecStatus(0x00090321);

inline constexpr std::int32_t SEC_E_INSUFFICIENT_MEMORY = SecStatus(0x80090300);
inline constexpr std::int32_t SEC_E_INVALID_HANDLE = SecStatus(0x80090301);
inline constexpr std::int32_t SEC_E_UNSUPPORTED_FUNCTION = SecStatus(0x80090302);
inline constexpr std::int32_t SEC_E_TARGET_UNKNOWN = SecStatus(0x80090303);
inline constexpr std::int32_t SEC_E_INTERNAL_ERROR = SecStatus(0x80090304);
inline constexpr std::int32_t SEC_E_SECPKG_NOT_FOUND = SecStatus(0x80090305);
inline constexpr std::int32_t SEC_E_INVALID_TOKEN = SecStatus(0x80090308);
inline constexpr std::int32_t SEC_E_LOGON_DENIED = SecStatus(0x8009030C);
inline constexpr std::int32_t SEC_E_UNKNOWN_CREDENTIALS = SecStatus(0x8009030D);
inline constexpr std::int32_t SEC_E_NO_CREDENTIALS = SecStatus(0x8009030E);
inline constexpr std::int32_t SEC_E_MESSAGE_ALTERED = SecStatus(0x8009030F);
inline constexpr std::int32_t SEC_E_OUT_OF_SEQUENCE = SecStatus(0x80090310);
inline constexpr std::int32_t SEC_E_CONTEXT_EXPIRED = SecStatus(0x80090317);
inline constexpr std::int32_t SEC_E_INCOMPLETE_MESSAGE = SecStatus(0x80090318);
inline constexpr std::int32_t SEC_E_WRONG_PRINCIPAL = SecStatus(0x80090322);
inline constexpr std::int32_t SEC_E_TIME_SKEW = SecStatus(0x80090324);
inline constexpr std::int32_t SEC_E_UNTRUSTED_ROOT = SecStatus(0x80090325);
inline constexpr std::int32_t SEC_E_ILLEGAL_MESSAGE = SecStatus(0x80090326);
inline constexpr std::int32_t SEC_E_CERT_UNKNOWN = SecStatus(0x80090327);
inline constexpr std::int32_t SEC_E_CERT_EXPIRED = SecStatus(0x80090328);
inline constexpr std::int32_t SEC_E_ENCRYPT_FAILURE = SecStatus(0x80090329);
inline constexpr std::int32_t SEC_E_DECRYPT_FAILURE = SecStatus(0x80090330);
inline constexpr std::int32_t SEC_E_ALGORITHM_MISMATCH = SecStatus(0x80090331);
inline constexpr std::int32_t SEC_E_NO_AUTHENTICATING_AUTHORITY = SecStatus(0x80090311);

// Certificate verification results.
inline constexpr std::int32_t CERT_E_EXPIRED = SecStatus(0x800B0101);
inline constexpr std::int32_t CERT_E_UNTRUSTEDROOT = SecStatus(0x800B0109);
inline constexpr std::int32_t CERT_E_CHAINING = SecStatus(0x800B010A);
inline constexpr std::int32_t CERT_E_REVOKED = SecStatus(0x800B010C);
inline constexpr std::int32_t CERT_E_REVOCATION_FAILURE = SecStatus(0x800B010E);
inline constexpr std::int32_t CERT_E_CN_NO_MATCH = SecStatus(0x800B010F);
inline constexpr std::int32_t CERT_E_WRONG_USAGE = SecStatus(0x800B0110);
inline constexpr std::int32_t TRUST_E_CERT_SIGNATURE = SecStatus(0x80096004);
inline constexpr std::int32_t CRYPT_E_NOT_FOUND = SecStatus(0x80092004);
inline constexpr std::int32_t CRYPT_E_REVOKED = SecStatus(0x80092010);
inline constexpr std::int32_t CRYPT_E_NO_REVOCATION_CHECK = SecStatus(0x80092012);

// The library's own failure codes.
inline constexpr std::int32_t qvSspiLoadFailed = -1;
inline constexpr std::int32_t qvSspiNoInitRoutine = -2;
inline constexpr std::int32_t qvSspiInitFailed = -3;
inline constexpr std::int32_t qvSspiAcquireFailed = -4;
inline constexpr std::int32_t qvSspiNoPackage = -5;
inline constexpr std::int32_t qvSspiQueryPackageFailed = -6;
inline constexpr std::int32_t qvSspiLocalCertificateError = -9;
inline constexpr std::int32_t qvSspiServerCredentialsError = -11;
inline constexpr std::int32_t qvSspiNotSupported = -12;
inline constexpr std::int32_t qvSspiOutOfMemory = 20;

class EqvSSPIError : public Exception {
public:
  EqvSSPIError(std::string AMessage, std::int32_t AErrorCode)
      : Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
  std::int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
  std::int32_t FErrorCode;
};

// The text of a security status or library code. AFound tells whether the
// code has a text of its own; otherwise the text is
// "The unknown error was occured: <hex>".
std::string GetSspiErrorText(std::int32_t ACode, bool& AFound);
std::string GetSspiErrorText(std::int32_t ACode);

// Raise EqvSSPIError with ACode; the message is ACode's text, or when it has
// none, AFallbackCode's. A non-empty ADetail (the provider's own reason) is
// added in parentheses.
[[noreturn]] void RaiseSspiError(std::int32_t ACode);
[[noreturn]] void RaiseSspiError(std::int32_t ACode, std::int32_t AFallbackCode, std::string_view ADetail = {});

// The common base of the TLS engine and the integrated authentication: it
// makes sure the security provider is initialised before first use.
class TqvSspi {
public:
  TqvSspi() = default;
  virtual ~TqvSspi() = default;
  TqvSspi(const TqvSspi&) = delete;
  TqvSspi& operator=(const TqvSspi&) = delete;

  // Initialises the provider on the first call (EqvSSPIError -3 when it
  // cannot be); later calls return at once.
  void LoadSecurityLibrary();
  bool LibraryLoaded() const noexcept { return FLoaded; }

private:
  bool FLoaded = false;
};

}  // namespace qv
