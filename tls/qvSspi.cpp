/*
 * Turns security status codes into readable messages, raises them as EqvSSPIError, and initialises
 * OpenSSL for the engines derived from TqvSspi. A code travels from RaiseSspiError through
 * GetSspiErrorText to FindText, which searches two constant tables, the library's own codes before
 * the security statuses. Positive codes in neither table are looked up as system error numbers,
 * and what is still unresolved is printed in hexadecimal. The only state kept is the loaded flag
 * in each TqvSspi object.
 */
#include "tls/qvSspi.h"

#include <openssl/ssl.h>

#include <cstdio>

#include "util/qvUtils.h"

namespace qv {

namespace {

// One table row. Text points at a string literal, so a pointer handed out by FindText stays valid
// for the whole run and is never freed.
struct TqvCodeText {
  std::int32_t Code;
  const char* Text;
};

// The library's own codes.
constexpr TqvCodeText LibraryTexts[] = {
    {qvSspiLoadFailed, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
    {qvSspiNoInitRoutine, "Could not get security initialization routine"},
    {qvSspiInitFailed, "Could not initialize the security package"},
    {qvSspiAcquireFailed, "AcquireCredentials failed"},
    {qvSspiNoPackage, "None of needed security package was found"},
    {qvSspiQueryPackageFailed, "Could not query package information"},
    {qvSspiLocalCertificateError, "Error querying local certificate"},
    {qvSspiServerCredentialsError, "Error occured when authenticating server credentials"},
    {qvSspiNotSupported, "Not supported"},
    {qvSspiOutOfMemory, "Out of memory"},
};

// The security statuses: the "system" texts of this platform.
constexpr TqvCodeText StatusTexts[] = {
    {SEC_E_OK, "The operation completed successfully"},
    {SEC_I_CONTINUE_NEEDED, "The function completed successfully, but must be called again to complete the context"},
    {SEC_I_COMPLETE_NEEDED, "The function completed successfully, but CompleteToken must be called"},
    {SEC_I_COMPLETE_AND_CONTINUE, "The function completed successfully, but both CompleteToken and this function must be called to complete the context"},
    {SEC_I_CONTEXT_EXPIRED, "The context has expired and can no longer be used"},
    {SEC_I_INCOMPLETE_CREDENTIALS, "The credentials supplied were not complete, and could not be verified. Additional information can be returned from the context"},
    {SEC_I_RENEGOTIATE, "The context data must be renegotiated with the peer"},
    {SEC_E_INSUFFICIENT_MEMORY, "Not enough memory is available to complete this request"},
    {SEC_E_INVALID_HANDLE, "The handle specified is invalid"},
    {SEC_E_UNSUPPORTED_FUNCTION, "The function requested is not supported"},
    {SEC_E_TARGET_UNKNOWN, "The specified target is unknown or unreachable"},
    {SEC_E_INTERNAL_ERROR, "An internal error occurred in the security provider"},
    {SEC_E_SECPKG_NOT_FOUND, "The requested security package does not exist"},
    {SEC_E_INVALID_TOKEN, "The token supplied to the function is invalid"},
    {SEC_E_LOGON_DENIED, "The logon attempt failed"},
    {SEC_E_UNKNOWN_CREDENTIALS, "The credentials supplied to the package were not recognized"},
    {SEC_E_NO_CREDENTIALS, "No credentials are available in the security package"},
    {SEC_E_MESSAGE_ALTERED, "The message or signature supplied for verification has been altered"},
    {SEC_E_OUT_OF_SEQUENCE, "The message supplied for verification is out of sequence"},
    {SEC_E_CONTEXT_EXPIRED, "The context has expired and can no longer be used"},
    {SEC_E_INCOMPLETE_MESSAGE, "The supplied message is incomplete. The signature was not verified"},
    {SEC_E_WRONG_PRINCIPAL, "The target principal name is incorrect"},
    {SEC_E_TIME_SKEW, "The clocks on the client and server machines are skewed"},
    {SEC_E_UNTRUSTED_ROOT, "The certificate chain was issued by an authority that is not trusted"},
    {SEC_E_ILLEGAL_MESSAGE, "The message received was unexpected or badly formatted"},
    {SEC_E_CERT_UNKNOWN, "An unknown error occurred while processing the certificate"},
    {SEC_E_CERT_EXPIRED, "The received certificate has expired"},
    {SEC_E_ENCRYPT_FAILURE, "The specified data could not be encrypted"},
    {SEC_E_DECRYPT_FAILURE, "The specified data could not be decrypted"},
    {SEC_E_ALGORITHM_MISMATCH, "The client and server cannot communicate, because they do not possess a common algorithm"},
    {SEC_E_NO_AUTHENTICATING_AUTHORITY, "No authority could be contacted for authentication"},
    {CERT_E_EXPIRED, "A required certificate is not within its validity period when verifying against the current system clock"},
    {CERT_E_UNTRUSTEDROOT, "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider"},
    {CERT_E_CHAINING, "A certificate chain could not be built to a trusted root authority"},
    {CERT_E_REVOKED, "A certificate was explicitly revoked by its issuer"},
    {CERT_E_REVOCATION_FAILURE, "The revocation process could not continue - the certificate(s) could not be checked"},
    {CERT_E_CN_NO_MATCH, "The certificate's CN name does not match the passed value"},
    {CERT_E_WRONG_USAGE, "The certificate is not valid for the requested usage"},
    {TRUST_E_CERT_SIGNATURE, "The signature of the certificate cannot be verified"},
    {CRYPT_E_NOT_FOUND, "Cannot find object or property"},
    {CRYPT_E_REVOKED, "The certificate is revoked"},
    {CRYPT_E_NO_REVOCATION_CHECK, "The revocation function was unable to check revocation for the certificate"},
};

// Linear search over the half-open range from ABegin to AEnd; the first row with the code wins,
// and null means the table has no such row.
const char* FindText(std::int32_t ACode, const TqvCodeText* ABegin, const TqvCodeText* AEnd) {
  for (const TqvCodeText* p = ABegin; p != AEnd; ++p)
    if (p->Code == ACode) return p->Text;
  return nullptr;
}

// Drops trailing blanks, control characters and full stops, as system
// message texts end in ".\r\n".
std::string CleanSystemText(std::string AText) {
  while (!AText.empty()) {
    // Through unsigned char, bytes of 128 and above count as text. As a negative plain char they
    // would compare below 32 and the end of a UTF-8 message would be eaten.
    unsigned char c = static_cast<unsigned char>(AText.back());
    // "Access denied.\r\n" loses the line feed (10), the carriage return (13) and the full stop,
    // then stops at "d". A text of nothing but such characters becomes empty, which
    // GetSspiErrorText treats as no text.
    if (c > 32 && c != '.') break;
    AText.pop_back();
  }
  return TrimText(AText);
}

}  // namespace

// The order of lookups matters: qvSspiOutOfMemory is 20, a positive number, so the library table
// has to be tried before 20 could be taken for a system error number. The SEC_I_ codes are
// positive too and are likewise caught by their table first.
std::string GetSspiErrorText(std::int32_t ACode, bool& AFound) {
  AFound = true;
  if (const char* text = FindText(ACode, std::begin(LibraryTexts), std::end(LibraryTexts))) return text;
  std::string text;
  if (const char* status = FindText(ACode, std::begin(StatusTexts), std::end(StatusTexts)))
    text = CleanSystemText(status);
  else if (ACode > 0)
    text = CleanSystemText(GetSystemErrorText(ACode));
  if (!text.empty()) return text;
  AFound = false;
  char hex[16];
  // The unsigned cast shows a negative code as its 32-bit pattern: -7, which is in neither table,
  // gives "FFFFFFF9". Eight digits and the terminator fit the buffer.
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(ACode));
  return std::string("The unknown error was occured: ") + hex;
}

std::string GetSspiErrorText(std::int32_t ACode) {
  bool found;
  return GetSspiErrorText(ACode, found);
}

void RaiseSspiError(std::int32_t ACode) { RaiseSspiError(ACode, ACode); }

// The exception carries ACode even when the message came from AFallbackCode. With -7, -9 and the
// detail "x" the message is "Error querying local certificate (x)" while ErrorCode() returns -7.
void RaiseSspiError(std::int32_t ACode, std::int32_t AFallbackCode, std::string_view ADetail) {
  bool found;
  std::string text = GetSspiErrorText(ACode, found);
  // If the fallback has no text either, the message shows the fallback's hexadecimal value, not
  // that of ACode.
  if (!found) text = GetSspiErrorText(AFallbackCode, found);
  if (!ADetail.empty()) {
    text += " (";
    text += ADetail;
    text += ")";
  }
  throw EqvSSPIError(std::move(text), ACode);
}

void TqvSspi::LoadSecurityLibrary() {
  if (FLoaded) return;
  // Loading the error strings lets ERR_reason_error_string return words; without them ReasonText
  // in the TLS engine falls back to "error" and a number.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    RaiseSspiError(qvSspiInitFailed);
  // Reached only after success, since RaiseSspiError throws; a failed attempt leaves the flag
  // false and the next call tries again.
  FLoaded = true;
}

}  // namespace qv
