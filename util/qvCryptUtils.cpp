/*
 * Turns OpenSSL error codes into texts and exceptions, and fills memory from the kernel's random
 * source.
 */
#include "util/qvCryptUtils.h"

#include <openssl/err.h>
#include <sys/random.h>

#include <cerrno>

#include "base/qvFormat.h"

namespace qv {

namespace {

bool IsTrailingJunk(char C) { return static_cast<unsigned char>(C) <= ' ' || C == '.'; }

}  // namespace

std::string GetCryptErrorText(std::int32_t AErrorCode, const std::string& AApiName) {
  // Widened through uint32: a code with its top bit set is negative here, and sign extension to a
  // 64-bit long would make it a different code.
  const auto code = static_cast<unsigned long>(static_cast<std::uint32_t>(AErrorCode));
  std::string text;
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) {
      if (const char* lib = ERR_lib_error_string(code)) {
        text = lib;
        text += ": ";
      }
      text += reason;
    }
  }
  while (!text.empty() && IsTrailingJunk(text.back())) text.pop_back();
  std::size_t b = 0;
  while (b < text.size() && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  text.erase(0, b);
  if (!text.empty()) return text;
  return Format("%s error - %d", AApiName, AErrorCode);
}

void RaiseCryptError(const std::string& AApiName) {
  // Read before the queue is cleared, since clearing loses it.
  const auto code = static_cast<std::int32_t>(static_cast<std::uint32_t>(ERR_peek_last_error()));
  ERR_clear_error();  // a later failure must not report this one
  throw EqvCryptError(GetCryptErrorText(code, AApiName), code);
}

int FillRandom(void* ABuffer, std::size_t ASize) {
  auto* p = static_cast<std::uint8_t*>(ABuffer);
  for (std::size_t got = 0; got < ASize;) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those it has; a
    // size of 0 makes no call.
    const ssize_t n = getrandom(p + got, ASize - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace qv
