// PASV replies come straight from a server: whatever the text, parsing stays
// inside it, yields a dotted IPv4 host and a port in range, and the PORT
// argument made from them reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp/qvFtpUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);

  std::string host = "unchanged";
  int port = -1;
  if (qv::ParsePassiveReply(reply, host, port)) {
    if (port < 0 || port > 65535) std::abort();
    const std::string argument = qv::FormatPortArgument(host, port);
    if (argument.empty()) std::abort();
    std::string again;
    int againPort = -1;
    if (!qv::ParsePassiveReply("227 Entering Passive Mode (" + argument + ")", again, againPort)) std::abort();
    if (again != host || againPort != port) std::abort();
  } else if (host != "unchanged" || port != -1) {
    std::abort();  // a refused reply leaves the outputs alone
  }

  // The same bytes as a host for PORT, with a port taken from them.
  const int anyPort = size >= 2 ? (data[0] << 8 | data[1]) - 256 : 0;
  const std::string argument = qv::FormatPortArgument(std::string(reply), anyPort);
  if (!argument.empty() && (anyPort < 0 || argument.find_first_not_of("0123456789,") != std::string::npos))
    std::abort();
  return 0;
}
