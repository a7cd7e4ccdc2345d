// EPSV replies come straight from a server: whatever the text, parsing stays
// inside it and yields the port the reply wrote, in 1..65535, or leaves the
// output alone; an EPRT argument made from any bytes is either empty or well
// formed. (fuzz_ftp_reply takes EPSV replies through a session.)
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
    // The port is a number the reply wrote between two delimiters, the
    // second one followed by ')'.
    const std::size_t open = reply.find('(');
    if (open == std::string_view::npos || open + 1 >= reply.size()) std::abort();
    const char d = reply[open + 1];
    const char tail[] = {d, ')'};
    const std::string_view closing(tail, 2);
    bool written = false;
    for (std::size_t end = reply.find(closing); end != std::string_view::npos && !written;
         end = reply.find(closing, end + 1)) {
      const std::size_t before = reply.rfind(d, end - 1);
      if (before == std::string_view::npos) continue;
      const std::string_view digits = reply.substr(before + 1, end - before - 1);
      written = !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string_view::npos &&
                std::stoi(std::string(digits)) == port;
    }
    if (!written) std::abort();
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
