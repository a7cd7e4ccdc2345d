// Proxies given as URLs, as curl reads them from its -x option and from the
// environment: ftp_proxy (ftps_proxy for ftps://), all_proxy, no_proxy.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "cli/qvCliOptions.h"

namespace qv::cli {

// [SCHEME://][USER[:PASSWORD]@]HOST[:PORT][/]: http:// (also without a
// scheme) is a CONNECT tunnel; socks4:// and socks5:// resolve the server
// here, socks4a:// and socks5h:// let the proxy resolve it. The default port
// is 1080. User and password are percent-decoded. Raises UsageError naming
// ASource, never a secret.
ProxyUrl ParseProxyUrl(const std::string& AUrl, const std::string& ASource);

// no_proxy: host names (a name matches itself and the names below it,
// "example.com" and ".example.com" both take "ftp.example.com") and
// addresses, separated by commas or spaces; "*" matches every host.
bool NoProxyMatches(const std::string& AList, const std::string& AHost);

// The environment's proxy for an address of AScheme ("ftp" or "ftps"):
// the variable's name and its value, from <scheme>_proxy, <SCHEME>_PROXY,
// all_proxy, ALL_PROXY (the first that is set and not empty).
std::optional<std::pair<std::string, std::string>> ProxyFromEnvironment(EnvLookup AEnv, const std::string& AScheme);

// no_proxy, else NO_PROXY.
std::string NoProxyFromEnvironment(EnvLookup AEnv);

// For -v: "socks5h://user@host:1080 (from all_proxy)", without the password.
std::string DescribeProxy(const ProxyUrl& AProxy);

}  // namespace qv::cli
