// EPSV replies come straight from a server: whatever the text, parsing stays
// inside it and yields a port in 1..65535 or leaves the output alone; an
// EPRT argument made from any bytes is either empty or well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp/qvFtpUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);

  int port = -1;
  if (qv::ParseExtendedPassiveReply(reply, port)) {
    if (port < 1 || port > 65535) std::abort();
    int again = -1;
    const std::string canonical = "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)";
    if (!qv::ParseExtendedPassiveReply(canonical, again) || again != port) std::abort();
  } else if (port != -1) {
    std::abort();  // a refused reply leaves the output alone
  }

  // The same bytes as a host for EPRT, with a port taken from them.
  const int anyPort = size >= 2 ? (data[0] << 8 | data[1]) - 256 : 0;
  const std::string argument = qv::FormatExtendedPortArgument(std::string(reply), anyPort);
  if (!argument.empty()) {
    if (anyPort < 1 || argument.size() < 7 || argument[0] != '|' || (argument[1] != '1' && argument[1] != '2') ||
        argument[2] != '|' || argument.back() != '|')
      std::abort();
    if (argument.find_first_not_of("0123456789abcdef.:|") != std::string::npos) std::abort();
  }
  return 0;
}
