/*
 * Turns a proxy URL into its parts, looks up such a URL in the environment and decides whether a
 * no_proxy list covers a host. The functions share no state. ProxyFromEnvironment returns the
 * variable's name beside its value, and that name can go to ParseProxyUrl as ASource, so that an
 * error points at the variable. A null AEnv counts as an empty environment.
 */
#include "cli/qvCliProxy.h"

#include <vector>

#include "base/qvText.h"

namespace qv::cli {

namespace {

constexpr int kProxyPort = 1080;  // curl's default for every proxy scheme

std::string Scheme(const ProxyUrl& AProxy) {
  if (AProxy.Http) return "http";
  switch (AProxy.Socks) {
    case ftSocks4: return "socks4";
    case ftSocks4a: return "socks4a";
    default: return AProxy.ResolveLocally ? "socks5" : "socks5h";
  }
}

std::string LowerText(std::string AText) {
  for (char& c : AText) c = LowerAscii(c);
  return AText;
}

}  // namespace

ProxyUrl ParseProxyUrl(const std::string& AUrl, const std::string& ASource) {
  ProxyUrl p;
  p.Source = ASource;
  std::string rest = AUrl;
  std::string scheme = "http";
  if (const std::size_t end = AUrl.find("://"); end != std::string::npos) {
    scheme = LowerText(AUrl.substr(0, end));
    rest = AUrl.substr(end + 3);
  }
  if (scheme == "http") {
    p.Http = true;
  } else if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks4" || scheme == "socks4a") {
    p.Socks = scheme == "socks4" ? ftSocks4 : scheme == "socks4a" ? ftSocks4a : ftSocks5;
    p.ResolveLocally = scheme == "socks4" || scheme == "socks5";
  } else {
    throw UsageError(ASource + ": unsupported proxy scheme '" + scheme +
                     "://' (http, socks4, socks4a, socks5, socks5h)");
  }
  // A trailing slash is allowed; a path is not.
  if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
    if (slash + 1 != rest.size()) throw UsageError(ASource + ": a proxy URL has no path");
    rest.resize(slash);
  }
  const std::string what = ASource + " proxy";
  // The last '@' splits, so "u:p@ss@host:1080" gives the user part "u:p@ss" and the host part
  // "host:1080". The slash check has run already, so a '/' in a password must be written as %2F.
  if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
    const std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // Split before decoding: a colon in a user name can then be given as %3A, and a password may
    // hold plain colons.
    const std::size_t colon = info.find(':');
    p.UserName = PercentDecode(info.substr(0, colon), (what + " user name").c_str());
    if (colon != std::string::npos) p.Password = PercentDecode(info.substr(colon + 1), (what + " password").c_str());
  }
  auto [host, port] = SplitHostPort(rest, what);
  p.Server = host;
  p.Port = port.value_or(kProxyPort);
  if (!p.Http && p.Socks != ftSocks5 && !p.Password.empty())
    throw UsageError(ASource + ": a SOCKS 4 proxy takes no password");
  return p;
}

bool NoProxyMatches(const std::string& AList, const std::string& AHost) {
  const std::string host = LowerText(AHost);
  std::size_t start = 0;
  while (start < AList.size()) {
    // For the last entry find_first_of gives npos, which std::min turns into the list's end. "a,
    // b" yields "a", an empty entry, and "b".
    const std::size_t end = std::min(AList.find_first_of(", \t", start), AList.size());
    std::string entry = LowerText(AList.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An IPv6 address may stand in brackets: "[::1]" is compared as "::1". The size check leaves
    // at least one character for front() below.
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The dot keeps the match on a label boundary. For the entry "example.com", "ftp.example.com"
    // has a '.' at index 3 and matches, while "badexample.com" has a 'd' at index 2 and does not.
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> ProxyFromEnvironment(EnvLookup AEnv, const std::string& AScheme) {
  if (!AEnv) return std::nullopt;
  std::string upper = AScheme + "_PROXY";
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  for (const std::string& name : {AScheme + "_proxy", upper, std::string("all_proxy"), std::string("ALL_PROXY")})
    if (std::optional<std::string> value = AEnv(name.c_str()); value && !value->empty()) return {{name, *value}};
  return std::nullopt;
}

std::string NoProxyFromEnvironment(EnvLookup AEnv) {
  if (!AEnv) return "";
  for (const char* name : {"no_proxy", "NO_PROXY"})
    if (std::optional<std::string> value = AEnv(name); value && !value->empty()) return *value;
  return "";
}

std::string DescribeProxy(const ProxyUrl& AProxy) {
  // An IPv6 address gets brackets, to set its colons apart from the port's.
  const std::string host = AProxy.Server.find(':') != std::string::npos ? "[" + AProxy.Server + "]" : AProxy.Server;
  return Scheme(AProxy) + "://" + (AProxy.UserName.empty() ? "" : AProxy.UserName + "@") + host + ":" +
         std::to_string(AProxy.Port) + " (from " + AProxy.Source + ")";
}

}  // namespace qv::cli
