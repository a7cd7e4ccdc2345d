/*
 * Turns the arguments of a command line into a checked Settings, or throws UsageError at the first
 * thing that does not fit. Parse runs the handler of each option in the order given and collects
 * the remaining words. Finish then settles what depends on several options: command and addresses,
 * TLS, logins, the command's own rules, proxies. That order matters, because later steps read the
 * ports, modes and logins that earlier ones set. Parser holds the state they share, and options
 * win over the address, the environment and .netrc.
 */
#include "cli/qvCliOptions.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "base/qvText.h"
#include "cli/qvCliHelp.h"
#include "cli/qvCliNetrc.h"
#include "cli/qvCliProxy.h"

namespace qv::cli {

namespace {

constexpr int kHttpProxyPort = 8080;  // --http-proxy without a port
constexpr int kImplicitTlsPort = 990;  // ftps, RFC 4217
constexpr int kDefaultSpeedTime = 30000;  // --speed-limit without --speed-time

// The length 3 keeps the NUL in the set; a string built from the bare literal would stop in front
// of it.
bool HasLineBreakOrNul(const std::string& AText) {
  return AText.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// FTP commands are lines, so a line break inside a name or password would end the command early
// and begin another. The message names the source but not the text, which may be a password.
void CheckSafe(const std::string& AText, const char* AWhat) {
  if (HasLineBreakOrNul(AText)) throw UsageError(std::string(AWhat) + " contains a line break or NUL character");
}

// A decimal number in [AMin, AMax]; nothing else around it. More than 18
// digits are no number, even with leading zeros.
long long ParseNumber(const std::string& AText, long long AMin, long long AMax, const std::string& AWhat) {
  long long value = 0;
  // Eighteen digits always fit a long long, whose limit has nineteen, so the length test rules out
  // overflow before the digits are converted.
  if (AText.size() > 18 || !ParseDecimal(AText, value)) throw UsageError(AWhat + ": not a number: '" + AText + "'");
  if (value < AMin || value > AMax)
    throw UsageError(AWhat + ": " + AText + " is outside " + std::to_string(AMin) + ".." + std::to_string(AMax));
  return value;
}

// SECONDS, with a fraction if need be ("2.5"), as milliseconds above 0.
int ParseSeconds(const std::string& AText, const std::string& AWhat) {
  const std::size_t dot = AText.find('.');
  const std::string whole = AText.substr(0, dot);
  std::string fraction = dot == std::string::npos ? std::string() : AText.substr(dot + 1);
  // One side of the point may be missing, but not the digits after it: ".5" passes as 500 ms,
  // while "2." and "." are refused.
  if ((whole.empty() && fraction.empty()) || fraction.find_first_not_of("0123456789") != std::string::npos ||
      (dot != std::string::npos && fraction.empty()))
    throw UsageError(AWhat + ": not a number of seconds: '" + AText + "'");
  const long long seconds = whole.empty() ? 0 : ParseNumber(whole, 0, INT_MAX / 1000, AWhat);
  // Padding makes the digits count as thousandths: "2.5" has the fraction "5", which becomes
  // "500", so the result is 2000 + 500 = 2500. "0.0005" is cut to "000" and then refused as 0.
  fraction = (fraction + "000").substr(0, 3);  // milliseconds; finer is dropped
  const long long ms = seconds * 1000 + std::stoi(fraction);
  if (ms <= 0) throw UsageError(AWhat + ": " + AText + " is no time (at least 0.001)");
  return static_cast<int>(ms);
}

int ParsePort(const std::string& AText, const std::string& AWhat) {
  return static_cast<int>(ParseNumber(AText, 1, 65535, AWhat));
}

}  // namespace

// HOST, HOST:PORT, [V6] or [V6]:PORT.
std::pair<std::string, std::optional<int>> SplitHostPort(const std::string& AText, const std::string& AWhat) {
  std::string host;
  // Empty, or the port with its ':' still in front. That tells "host", which has no port, from
  // "host:", whose port is missing and which is refused.
  std::string rest;
  if (!AText.empty() && AText[0] == '[') {
    const std::size_t close = AText.find(']');
    if (close == std::string::npos) throw UsageError(AWhat + ": unclosed '[' in the host");
    host = AText.substr(1, close - 1);
    rest = AText.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') throw UsageError(AWhat + ": unexpected text after ']'");
  } else {
    // An IPv6 address has to be in brackets: a bare "::1" is cut at its first ':' and leaves an
    // empty host.
    const std::size_t colon = AText.find(':');
    host = AText.substr(0, colon);
    if (colon != std::string::npos) rest = AText.substr(colon);
  }
  if (host.empty()) throw UsageError(AWhat + ": no host");
  // The cast keeps bytes above 0x7F from counting as negative and so as control characters. '%' is
  // refused because the host is used as written, without decoding escapes.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '%')
      throw UsageError(AWhat + ": invalid character in the host");
  if (rest.empty()) return {host, std::nullopt};
  try {
    return {host, ParsePort(rest.substr(1), AWhat + " port")};
  } catch (const UsageError&) {
    // Not echoed: "ftp://user:password/" without a host puts the password here.
    throw UsageError(AWhat + ": the port must be a number from 1 to 65535");
  }
}

namespace {

// The proxy types a command line can choose: all but the custom type, whose
// login is a program's event handler.
bool OnCommandLine(const TqvFtpProxyTypeName& AEntry) { return AEntry.Type != ptCustomProxy; }

// "none, usersite, ..., httpconnect"
std::string ProxyTypeList() {
  std::string list;
  for (const TqvFtpProxyTypeName& entry : FtpProxyTypeNames())
    if (OnCommandLine(entry)) list += (list.empty() ? "" : ", ") + std::string(entry.Name);
  return list;
}

TqvFtpProxyType ParseProxyType(const std::string& AText) {
  if (const TqvFtpProxyTypeName* entry = FindFtpProxyTypeByName(AText)) {
    // The lookup knows the custom type too, so its name gets a reason of its own here instead of
    // "unknown type".
    if (!OnCommandLine(*entry))
      throw UsageError("--ftp-proxy-type " + std::string(entry->Name) + " needs a program-supplied login");
    return entry->Type;
  }
  throw UsageError("--ftp-proxy-type: unknown type '" + AText + "' (" + ProxyTypeList() + ")");
}

TqvFirewallType ParseSocksType(const std::string& AText) {
  if (AText == "4") return ftSocks4;
  if (SameTextAscii(AText, "4a")) return ftSocks4a;
  if (AText == "5") return ftSocks5;
  throw UsageError("--socks: unknown version '" + AText + "' (4, 4a or 5)");
}

// BITS with an optional k, M or G (powers of 1000, as line rates are given).
int ParseRate(const std::string& AText) {
  std::string digits = AText;
  long long factor = 1;
  if (!digits.empty()) {
    switch (LowerAscii(digits.back())) {
      case 'k': factor = 1000; break;
      case 'm': factor = 1000000; break;
      case 'g': factor = 1000000000; break;
      default: break;
    }
    // The suffix is removed only when it was one of the three letters; any other last character
    // stays and is left for ParseNumber to judge.
    if (factor != 1) digits.pop_back();
  }
  const long long value = ParseNumber(digits, 1, INT_MAX, "--limit-rate");
  // Dividing the limit avoids an overflow in the product. For "3G", INT_MAX / 1000000000 is 2, so
  // 3 is refused; "2G" passes and gives 2000000000.
  if (value > INT_MAX / factor) throw UsageError("--limit-rate: " + AText + " is too large");
  return static_cast<int>(value * factor);
}

TqvClientTlsMode ParseTlsMode(const std::string& AText) {
  static const std::pair<const char*, TqvClientTlsMode> names[] = {
      {"none", TqvClientTlsMode::ctNone},         {"explicit", TqvClientTlsMode::ctExplicit},
      {"implicit", TqvClientTlsMode::ctImplicit}, {"auto", TqvClientTlsMode::ctAutomatic},
      {"automatic", TqvClientTlsMode::ctAutomatic},
  };
  for (const auto& [name, mode] : names)
    if (SameTextAscii(AText, name)) return mode;
  throw UsageError("--tls: unknown mode '" + AText + "' (explicit, implicit, auto or none)");
}

// Besides the plain words it takes p and c, the letters of FTP's PROT command for private and
// clear data connections.
bool ParseOnOff(const std::string& AText, const std::string& AWhat) {
  for (const char* on : {"on", "yes", "p"})
    if (SameTextAscii(AText, on)) return true;
  for (const char* off : {"off", "no", "c"})
    if (SameTextAscii(AText, off)) return false;
  throw UsageError(AWhat + ": expected on or off, got '" + AText + "'");
}

// "1.2,1.3": the protocol versions to offer.
TqvTlsFlags ParseTlsVersions(const std::string& AText) {
  static const std::pair<const char*, TqvTlsFlag> names[] = {
      {"1.0", TqvTlsFlag::tfUseTLS},   {"1", TqvTlsFlag::tfUseTLS},     {"1.1", TqvTlsFlag::tfUseTLS11},
      {"1.2", TqvTlsFlag::tfUseTLS12}, {"1.3", TqvTlsFlag::tfUseTLS13},
  };
  TqvTlsFlags flags;
  std::size_t start = 0;
  // The comparison is <= so that an empty item at the end is still looked at: "1.2," and an empty
  // text are refused. For "1.2,1.3" start goes 0, 4, 8, and 8 is past the size 7.
  while (start <= AText.size()) {
    const std::size_t comma = std::min(AText.find(',', start), AText.size());
    const std::string item = AText.substr(start, comma - start);
    bool known = false;
    for (const auto& [name, flag] : names)
      if (item == name) {
        // Flags add up, so a version given twice does no harm and the order of the list has no
        // effect.
        flags.Include(flag);
        known = true;
      }
    if (!known) throw UsageError("--tls-versions: unknown version '" + item + "' (1.0, 1.1, 1.2, 1.3)");
    start = comma + 1;
  }
  return flags;
}

// Refuses only the empty name, because FinishTls and NetrcText read an empty file name as "option
// not given". Whether the file exists is not looked at here.
std::string FileName(const std::string& AText, const char* AOption) {
  if (AText.empty()) throw UsageError(std::string(AOption) + " needs a file name");
  return AText;
}

// PKCS#12 by its usual extensions; everything else is read as PEM.
bool EndsWithNoCase(const std::string& AText, const std::string& ASuffix) {
  // The size is compared first, since the subtraction would wrap around for a text shorter than
  // the suffix.
  return AText.size() >= ASuffix.size() && SameTextAscii(AText.substr(AText.size() - ASuffix.size()), ASuffix);
}

std::pair<int, int> ParsePortRange(const std::string& AText) {
  const std::size_t dash = AText.find('-');
  if (dash == std::string::npos) throw UsageError("--data-ports: expected LO-HI, got '" + AText + "'");
  const int lo = ParsePort(AText.substr(0, dash), "--data-ports");
  const int hi = ParsePort(AText.substr(dash + 1), "--data-ports");
  // Equal ends are accepted and mean a range of one port.
  if (lo > hi) throw UsageError("--data-ports: " + AText + " is an empty range");
  return {lo, hi};
}

// "a/b.txt" gives "b.txt" and a name without '/' comes back whole. "a/" gives an empty string, so
// callers that build a file name from it have to rule that out.
std::string BaseName(const std::string& APath) {
  const std::size_t slash = APath.find_last_of('/');
  return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

// The handlers in Options capture this, so a Parser must stay where it was constructed: in a copy
// they would still write to the first object. Only S is moved out, after the last handler has run.
struct Parser {
  Settings S;
  // Optional, so that an empty value given on purpose differs from an option left out. Only the
  // latter lets LoginFor look in the address, the environment or .netrc.
  std::optional<std::string> User, Password;
  std::string OutputFile;
  // --http-proxy and its user and password: ptHttpConnect in FtpProxy.
  std::string HttpProxyServer;
  std::optional<int> HttpProxyPort;
  std::optional<std::string> HttpProxyUser, HttpProxyPassword;
  // Set by --ftp-proxy-user and --ftp-proxy-password, which FinishHttpProxy refuses next to
  // --http-proxy.
  bool FtpProxyCredentials = false;
  // The port number alone does not tell a default from a choice. FinishProxies needs to know,
  // because httpconnect replaces only a port that was not given.
  bool FtpProxyPortGiven = false;
  // TLS options given, to refuse them without --tls.
  std::vector<std::string> TlsOptionsGiven;
  std::optional<std::string> CertPassword;
  std::optional<std::string> Account;
  bool Netrc = false;
  std::string NetrcFile;  // empty: ~/.netrc
  std::optional<std::string> ProxyOption, NoProxyOption;
  // True once a read was tried, also when it brought nothing, so that a warning is recorded once
  // and not for every address.
  bool NetrcRead = false;
  std::optional<std::string> NetrcContent;
  std::vector<std::string> FormatsGiven;
  // The words that are no options, in order; the first is the command, the others are its
  // arguments.
  std::vector<std::string> Positional;

  using Handler = std::function<void(const std::string&)>;
  // For a switch TakesValue is false and Apply gets an empty string, which it ignores.
  struct Option {
    bool TakesValue;
    Handler Apply;
  };
  std::map<std::string, Option> Options;

  // A handler stores or parses its own value and leaves rules about combinations to Finish, since
  // options may come in any order. A new option needs an entry here, and a check there if it does
  // not suit every command.
  Parser() {
    auto flag = [this](const char* AName, std::function<void()> AApply) {
      Options[AName] = {false, [AApply](const std::string&) { AApply(); }};
    };
    auto value = [this](const char* AName, Handler AApply) { Options[AName] = {true, std::move(AApply)}; };

    flag("-h", [this] { S.Help = true; });
    flag("--help", [this] { S.Help = true; });
    flag("--version", [this] { S.Version = true; });
    flag("-q", [this] { S.Quiet = true; });
    flag("--quiet", [this] { S.Quiet = true; });
    flag("-v", [this] { S.Verbose = true; });
    flag("--verbose", [this] { S.Verbose = true; });
    flag("-s", [this] { S.Silent = true; });
    flag("--silent", [this] { S.Silent = true; });
    flag("--names", [this] { SetFormat(ListFormat::Names, "--names"); });
    flag("--long", [this] { SetFormat(ListFormat::Long, "--long"); });
    flag("--json", [this] { SetFormat(ListFormat::Json, "--json"); });
    flag("-r", [this] { S.Recursive = true; });
    flag("--recursive", [this] { S.Recursive = true; });
    flag("--newer", [this] { S.Newer = true; });
    flag("--follow-links", [this] { S.FollowLinks = true; });
    flag("--globoff", [this] { S.Glob = false; });
    flag("--netrc", [this] { Netrc = true; });
    flag("--resume", [this] { S.Resume = true; });
    // Sets both, so the rules for Resume hold for it too; ForceResume then narrows it to get.
    flag("--force-resume", [this] { S.Resume = S.ForceResume = true; });
    flag("--active", [this] { S.Passive = false; });
    flag("--passive", [this] { S.Passive = true; });
    flag("--extended", [this] { S.ExtendedMode = emAlways; });
    flag("--ascii", [this] { S.TransferType = ttAscii; });
    flag("--binary", [this] { S.TransferType = ttBinary; });
    flag("--socks-resolve-locally", [this] { S.Socks.ResolveLocally = true; });
    flag("--insecure-accept-certificate", [this] {
      S.Tls.AcceptAnyCertificate = true;
      TlsOptionsGiven.push_back("--insecure-accept-certificate");
    });
    flag("--trust-on-first-use", [this] {
      S.Tls.TrustOnFirstUse = true;
      TlsOptionsGiven.push_back("--trust-on-first-use");
    });

    // Kept outside S until FinishGet has decided whether it means stdout, a folder or a file. The
    // other commands refuse it.
    value("-o", [this](const std::string& v) { OutputFile = v; });
    value("--output", [this](const std::string& v) { OutputFile = v; });
    value("-u", [this](const std::string& v) { User = v; });
    value("--user", [this](const std::string& v) { User = v; });
    value("--password", [this](const std::string& v) { Password = v; });
    value("--account", [this](const std::string& v) { Account = v; });
    // Naming a file switches --netrc on. It also makes a missing file worth a warning, which the
    // default ~/.netrc is not.
    value("--netrc-file", [this](const std::string& v) {
      NetrcFile = FileName(v, "--netrc-file");
      Netrc = true;
    });
    value("--range", [this](const std::string& v) { S.Range = ParseRange(v); });
    value("--parallel",
          [this](const std::string& v) { S.Parallel = static_cast<int>(ParseNumber(v, 1, 16, "--parallel")); });
    value("-x", [this](const std::string& v) { ProxyOption = v; });
    value("--proxy", [this](const std::string& v) { ProxyOption = v; });
    value("--noproxy", [this](const std::string& v) { NoProxyOption = v; });
    value("--data-ports", [this](const std::string& v) {
      std::tie(S.DataPortBegin, S.DataPortEnd) = ParsePortRange(v);
    });
    value("--data-host", [this](const std::string& v) { S.DataHost = v; });
    value("--timeout",
          [this](const std::string& v) { S.TimeOut = static_cast<int>(ParseNumber(v, 1, INT_MAX, "--timeout")); });
    value("--connect-timeout", [this](const std::string& v) {
      S.ConnectTimeOut = static_cast<int>(ParseNumber(v, 1, INT_MAX, "--connect-timeout"));
    });
    value("--batch-size", [this](const std::string& v) {
      S.BatchSize = static_cast<int>(ParseNumber(v, 1, 64 * 1024 * 1024, "--batch-size"));
    });
    value("--limit-rate", [this](const std::string& v) { S.BitsPerSec = ParseRate(v); });
    value("--max-time", [this](const std::string& v) { S.MaxTime = ParseSeconds(v, "--max-time"); });
    value("--speed-limit", [this](const std::string& v) {
      S.MinBytesPerSec = static_cast<int>(ParseNumber(v, 1, INT_MAX, "--speed-limit"));
    });
    value("--speed-time", [this](const std::string& v) { S.MinSpeedTime = ParseSeconds(v, "--speed-time"); });

    value("--ftp-proxy-type", [this](const std::string& v) { S.FtpProxy.Type = ParseProxyType(v); });
    value("--ftp-proxy", [this](const std::string& v) {
      auto [host, port] = SplitHostPort(v, "--ftp-proxy");
      S.FtpProxy.Server = host;
      // The port is left alone when the address has none, so "--ftp-proxy-port 2121 --ftp-proxy
      // host" keeps 2121 in either order.
      if (port) {
        S.FtpProxy.Port = *port;
        FtpProxyPortGiven = true;
      }
    });
    value("--ftp-proxy-port", [this](const std::string& v) {
      S.FtpProxy.Port = ParsePort(v, "--ftp-proxy-port");
      FtpProxyPortGiven = true;
    });
    value("--ftp-proxy-user", [this](const std::string& v) {
      S.FtpProxy.UserName = v;
      FtpProxyCredentials = true;
    });
    value("--ftp-proxy-password", [this](const std::string& v) {
      S.FtpProxy.Password = v;
      FtpProxyCredentials = true;
    });

    // Held apart from S.FtpProxy until FinishHttpProxy, which could not otherwise notice that both
    // spellings were used.
    value("--http-proxy", [this](const std::string& v) {
      auto [host, port] = SplitHostPort(v, "--http-proxy");
      HttpProxyServer = host;
      HttpProxyPort = port;
    });
    value("--http-proxy-user", [this](const std::string& v) { HttpProxyUser = v; });
    value("--http-proxy-password", [this](const std::string& v) { HttpProxyPassword = v; });

    value("--socks", [this](const std::string& v) {
      S.Socks.Type = ParseSocksType(v);
      S.Socks.Enabled = true;
    });
    // Does not set Enabled; FinishProxies does that once all options are known, so a server alone
    // is enough.
    value("--socks-server", [this](const std::string& v) {
      auto [host, port] = SplitHostPort(v, "--socks-server");
      S.Socks.Server = host;
      if (port) S.Socks.Port = *port;
    });
    value("--socks-port", [this](const std::string& v) { S.Socks.Port = ParsePort(v, "--socks-port"); });
    value("--socks-user", [this](const std::string& v) { S.Socks.UserName = v; });
    value("--socks-password", [this](const std::string& v) { S.Socks.Password = v; });

    // Not recorded in TlsOptionsGiven: this is the option the recorded ones depend on.
    value("--tls", [this](const std::string& v) { S.Tls.Mode = ParseTlsMode(v); });
    value("--data-protection", [this](const std::string& v) {
      S.Tls.DataProtection = ParseOnOff(v, "--data-protection");
      TlsOptionsGiven.push_back("--data-protection");
    });
    value("--tls-versions", [this](const std::string& v) {
      S.Tls.Versions = ParseTlsVersions(v);
      TlsOptionsGiven.push_back("--tls-versions");
    });
    value("--ca-file", [this](const std::string& v) {
      S.Tls.CaFile = FileName(v, "--ca-file");
      TlsOptionsGiven.push_back("--ca-file");
    });
    value("--cert", [this](const std::string& v) {
      S.Tls.CertFile = FileName(v, "--cert");
      TlsOptionsGiven.push_back("--cert");
    });
    value("--key", [this](const std::string& v) {
      S.Tls.KeyFile = FileName(v, "--key");
      TlsOptionsGiven.push_back("--key");
    });
    value("--cert-password", [this](const std::string& v) {
      CertPassword = v;
      TlsOptionsGiven.push_back("--cert-password");
    });
  }

  void Parse(const std::vector<std::string>& AArgs) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < AArgs.size(); ++i) {
      const std::string& arg = AArgs[i];
      // A lone "-" is shorter than two characters and so counts as a word, not as an option.
      if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
        Positional.push_back(arg);
        continue;
      }
      if (arg == "--") {
        optionsEnded = true;
        continue;
      }
      std::string name = arg;
      std::optional<std::string> inlineValue;
      // Only long options are split, and at the first '=', so "--password=a=b" gives the value
      // "a=b". A short option takes its value from the next argument.
      if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
      }
      auto it = Options.find(name);
      // Reached for a group of short options only: a single one has size 2, and a long one has '-'
      // as its second character.
      if (it == Options.end() && name.size() > 2 && name[1] != '-') {
        // Short switches together, as "-sv"; the last one may take a value.
        for (std::size_t k = 1; k < name.size(); ++k) {
          const std::string one = std::string("-") + name[k];
          const auto single = Options.find(one);
          if (single == Options.end()) throw UsageError("unknown option '" + one + "' in '" + name + "'");
          // In "-qo FILE" the q is applied at once and o becomes the option whose value is fetched
          // below. "-oq" is refused, because the value cannot start inside the group.
          if (single->second.TakesValue) {
            if (k + 1 != name.size()) throw UsageError("option '" + one + "' needs a value");
            it = single;
            name = one;
            break;
          }
          single->second.Apply("");
        }
        // Still at the end of the map when the whole group was switches, which have all been
        // applied by now.
        if (it == Options.end()) continue;
      }
      if (it == Options.end()) throw UsageError("unknown option '" + name + "'");
      if (!it->second.TakesValue) {
        if (inlineValue) throw UsageError("option '" + name + "' takes no value");
        it->second.Apply("");
        continue;
      }
      if (!inlineValue) {
        if (i + 1 >= AArgs.size()) throw UsageError("option '" + name + "' needs a value");
        // The next argument is taken whatever it looks like, which is what makes "-o -" or a
        // password with a leading '-' work. Advancing i keeps it from being read again as an
        // option or a word.
        inlineValue = AArgs[++i];
      }
      it->second.Apply(*inlineValue);
    }
  }

  // Format and NamesOnly describe the same choice and have to change together. The option's name
  // is kept so that FinishCommand can refuse a second format, or a command other than list, by
  // that name.
  void SetFormat(ListFormat AFormat, const char* AName) {
    S.Format = AFormat;
    S.NamesOnly = AFormat == ListFormat::Names;
    FormatsGiven.push_back(AName);
  }

  // "100-199" gives {100, 199}, and "100-" gives {100, -1}, where -1 stands for no end. "-100" is
  // refused, as a range needs its start; "5-5" is allowed.
  static std::pair<std::int64_t, std::int64_t> ParseRange(const std::string& AText) {
    const std::size_t dash = AText.find('-');
    if (dash == std::string::npos || dash == 0) throw UsageError("--range: expected START-END or START-, got '" + AText + "'");
    // The largest number of 18 digits, which is as far as ParseNumber reads.
    constexpr long long kMax = 999999999999999999LL;
    const std::int64_t first = ParseNumber(AText.substr(0, dash), 0, kMax, "--range");
    const std::string last = AText.substr(dash + 1);
    if (last.empty()) return {first, -1};
    const std::int64_t end = ParseNumber(last, 0, kMax, "--range");
    if (end < first) throw UsageError("--range: " + AText + " ends before it starts");
    return {first, end};
  }

  // The command word and what it takes: addresses, local files, a folder.
  void TakePositional() {
    static const std::pair<const char*, Command> commands[] = {
        {"list", Command::List},   {"get", Command::Get},     {"put", Command::Put},
        {"pwd", Command::Pwd},     {"mkdir", Command::Mkdir}, {"rmdir", Command::Rmdir},
        {"rm", Command::Rm},       {"mv", Command::Mv},       {"size", Command::Size},
        {"mtime", Command::Mtime},
    };
    if (Positional.empty()) throw UsageError("no command (list, get, put, pwd, mkdir, rmdir, rm, mv, size or mtime)");
    const std::string& cmd = Positional[0];
    bool known = false;
    for (const auto& [name, command] : commands)
      if (cmd == name) {
        S.Cmd = command;
        known = true;
      }
    if (!known)
      throw UsageError("unknown command '" + cmd + "' (list, get, put, pwd, mkdir, rmdir, rm, mv, size or mtime)");
    const std::vector<std::string> args(Positional.begin() + 1, Positional.end());
    // Starts as all arguments; the cases that also take local names cut it down, and what is left
    // must parse as addresses.
    std::vector<std::string> urls = args;
    switch (S.Cmd) {
      case Command::List:
      case Command::Pwd:
        if (args.size() != 1) throw UsageError(cmd + " needs exactly one ftp:// address");
        break;
      case Command::Mv:
        if (args.size() != 2) throw UsageError("mv needs the address of the file and its new address");
        break;
      case Command::Get:
        if (S.Recursive) {
          if (args.size() != 2) throw UsageError("get -r needs the remote folder's address and a local folder");
          // Only the first argument is an address here. The second is the local folder, which
          // FinishGet checks again for being empty.
          urls = {args[0]};
          S.LocalFiles = {args[1]};
        } else if (args.empty()) {
          throw UsageError("get needs an ftp:// address");
        }
        break;
      case Command::Put:
        if (args.size() < 2)
          throw UsageError(S.Recursive ? "put -r needs a local folder and the remote folder's address"
                                       : "put needs LOCAL-FILE and an ftp:// address");
        if (S.Recursive && args.size() != 2) throw UsageError("put -r takes one local folder");
        S.LocalFiles.assign(args.begin(), args.end() - 1);
        urls = {args.back()};
        break;
      default:
        if (args.empty()) throw UsageError(cmd + " needs an ftp:// address");
        break;
    }
    for (const std::string& url : urls) S.Addresses.push_back(ParseFtpAddress(url));
    // Every case has left at least one address, so front() is valid. Address is a copy, so a later
    // change to Addresses has to be carried over by hand, as FinishTls does.
    S.Address = S.Addresses.front();
  }

  void Finish(EnvLookup AEnv) {
    // Help and version need no command or address, so nothing further is checked.
    if (S.Help || S.Version) return;
    TakePositional();
    // TLS comes before the command's rules because it may change ports, and logins come before
    // them because mv compares user names.
    FinishTls(AEnv);
    FinishCredentials(AEnv);
    FinishCommand();
    FinishProxies(AEnv);
    CheckSafe(S.DataHost, "--data-host");
    // Either speed option alone switches the check on with the other's default.
    if (S.MinBytesPerSec > 0 && S.MinSpeedTime == 0) S.MinSpeedTime = kDefaultSpeedTime;
    // With --speed-limit 500 alone the time becomes 30000 ms; with --speed-time 10 alone the limit
    // becomes 1 byte per second, so just a near standstill counts.
    if (S.MinSpeedTime > 0 && S.MinBytesPerSec == 0) S.MinBytesPerSec = 1;
  }

  void FinishTls(EnvLookup AEnv) {
    TlsOptions& t = S.Tls;
    bool implicit = false, plain = false;
    // The conditional picks which flag to set; both are true afterwards only when the two schemes
    // are mixed.
    for (const FtpAddress& a : S.Addresses) (a.Implicit ? implicit : plain) = true;
    if (implicit) {
      if (plain) throw UsageError("ftp:// and ftps:// addresses cannot go together in one run");
      if (t.Mode != TqvClientTlsMode::ctNone && t.Mode != TqvClientTlsMode::ctImplicit)
        throw UsageError("ftps:// is implicit TLS; for --tls explicit or auto give an ftp:// address");
      t.Mode = TqvClientTlsMode::ctImplicit;
    }
    if (t.Mode == TqvClientTlsMode::ctNone) {
      // Refused rather than ignored, since someone who gives a certificate option expects an
      // encrypted connection. The first one given is named.
      if (!TlsOptionsGiven.empty()) throw UsageError(TlsOptionsGiven.front() + " needs --tls");
      return;
    }
    // Implicit TLS has a port of its own; an address without one means it.
    if (t.Mode == TqvClientTlsMode::ctImplicit)
      for (FtpAddress& a : S.Addresses)
        if (!a.HasPort) a.Port = kImplicitTlsPort;
    // Refreshes the copy, which still has the port from before the loop.
    S.Address = S.Addresses.front();
    if (t.CertFile.empty()) {
      // Tested through the optional, so even an empty --cert-password needs --cert.
      if (!t.KeyFile.empty() || CertPassword) throw UsageError("--key and --cert-password need --cert");
      return;
    }
    if (!t.KeyFile.empty() && IsPkcs12FileName(t.CertFile))
      throw UsageError("--key is for PEM certificates; a PKCS#12 file holds its own key");
    // An empty password given on the command line still counts and keeps the environment from
    // being asked.
    if (CertPassword)
      t.CertPassword = *CertPassword;
    else if (auto env = AEnv ? AEnv("PORTULAN_CERT_PASSWORD") : std::nullopt)
      t.CertPassword = *env;
  }

  // The .netrc's text, read once; nothing without --netrc.
  const std::optional<std::string>& NetrcText(EnvLookup AEnv) {
    // Without --netrc the content has never been filled, so this returns nothing and touches no
    // file.
    if (NetrcRead || !Netrc) return NetrcContent;
    // Set before the attempt, so that a missing HOME or an unreadable file is not tried again for
    // the next address.
    NetrcRead = true;
    std::string path = NetrcFile;
    if (path.empty()) {
      const std::optional<std::string> home = AEnv ? AEnv("HOME") : std::nullopt;
      if (!home || home->empty()) {
        S.Warnings.push_back("--netrc: HOME is not set; no .netrc read");
        return NetrcContent;
      }
      path = *home + "/.netrc";
    }
    std::string warning;
    // The second argument asks for a warning on a missing file only when the user named it; a
    // missing ~/.netrc stays silent.
    NetrcContent = ReadNetrcFile(path, !NetrcFile.empty(), warning);
    if (!warning.empty()) S.Warnings.push_back(warning);
    return NetrcContent;
  }

  // User and password are settled separately: option, then address, then for the password
  // PORTULAN_PASSWORD, then .netrc. AAccount is shared by the calls for all addresses, so the
  // first account found stays.
  Settings::Login LoginFor(const FtpAddress& AAddress, EnvLookup AEnv, std::optional<std::string>& AAccount) {
    std::optional<std::string> user = User ? User : AAddress.UserName;
    std::optional<std::string> password = Password ? Password : AAddress.Password;
    if (!password)
      if (auto env = AEnv ? AEnv("PORTULAN_PASSWORD") : std::nullopt) password = *env;
    // Skipped when user and password are both known, so .netrc is not opened then. The user found
    // so far goes into the search, which keeps the password of another login on the same host from
    // being taken.
    if ((!user || !password) && NetrcText(AEnv))
      if (std::optional<NetrcEntry> entry = FindNetrcEntry(*NetrcText(AEnv), AAddress.Host, user)) {
        // An entry may name no login; the user then stays open and becomes "anonymous" below.
        if (!user && !entry->Login.empty()) user = entry->Login;
        if (!password) password = entry->Password;
        if (!AAccount) AAccount = entry->Account;
      }
    Settings::Login login;
    login.UserName = user.value_or("anonymous");
    if (password)
      login.Password = *password;
    else if (login.UserName == "anonymous" || login.UserName == "ftp")
      login.Password = "portulan@";  // RFC 1635: anonymous logins give an address-like password
    // Needed here although PercentDecode checks the address, because values from options, the
    // environment and .netrc have not passed through it.
    CheckSafe(login.UserName, "The user name");
    CheckSafe(login.Password, "The password");
    if (login.UserName.empty()) throw UsageError("the user name is empty");
    return login;
  }

  void FinishCredentials(EnvLookup AEnv) {
    // Starts with --account, so a value given there is not replaced by one from .netrc.
    std::optional<std::string> account = Account;
    // One login per address, in the same order, so Logins[i] belongs to Addresses[i]; the check
    // for mv depends on that.
    for (const FtpAddress& a : S.Addresses) S.Logins.push_back(LoginFor(a, AEnv, account));
    S.UserName = S.Logins.front().UserName;
    S.Password = S.Logins.front().Password;
    S.Account = account.value_or("");
    CheckSafe(S.Account, "The account");
  }

  static bool IsFolderPath(const std::string& APath) { return APath.empty() || APath.back() == '/'; }

  void FinishGet() {
    if (S.Recursive) {
      // The local folder is already in LocalFiles from TakePositional; -o would be a second,
      // conflicting target.
      if (!OutputFile.empty()) throw UsageError("get -r takes the local folder as its second argument, not -o");
      if (S.LocalFiles.front().empty()) throw UsageError("get -r needs a local folder");
      return;
    }
    for (const FtpAddress& a : S.Addresses) {
      if (IsFolderPath(a.Path)) throw UsageError("get needs the path of a file in the address (-r for a folder)");
      const std::string name = BaseName(a.Path);
      // "a/.." passes the folder test, but its last part names a directory and could not become a
      // local file.
      if (name == "." || name == "..") throw UsageError("cannot name the local file after '" + a.Path + "'; give -o FILE");
    }
    if (OutputFile == "-") {
      S.ToStdout = true;
      S.LocalFile = "-";
    } else if (!OutputFile.empty() && OutputFile.back() == '/') {
      // The trailing '/' is what marks a folder. With -o out/ and the path a/b.txt, LocalFile is
      // "out/b.txt"; OutputDir serves the case of several files.
      S.OutputDir = OutputFile;
      S.LocalFile = OutputFile + BaseName(S.Address.Path);
    } else {
      // Several files written to one name would replace each other, so a plain name is accepted
      // for a single address only.
      if (!OutputFile.empty() && S.Addresses.size() > 1)
        throw UsageError("-o FILE takes one file; -o DIR/ puts several into DIR, -o - onto stdout");
      S.LocalFile = OutputFile.empty() ? BaseName(S.Address.Path) : OutputFile;
      // Stays empty when -o is missing, while LocalFile then holds the name taken from the
      // address.
      S.OutputFile = OutputFile;
    }
    if (S.LocalFile.empty()) throw UsageError("cannot name the local file after '" + S.Address.Path + "'; give -o FILE");
    if (S.ToStdout && S.Resume) throw UsageError("--resume needs a file to continue, not -o -");
    if (S.Range && (S.Addresses.size() > 1 || S.Resume))
      throw UsageError(S.Resume ? "--range and --resume exclude each other" : "--range is for one file");
  }

  void FinishPut() {
    if (!OutputFile.empty()) throw UsageError("-o is for get");
    for (const std::string& f : S.LocalFiles)
      if (f.empty()) throw UsageError(S.Recursive ? "put -r needs a local folder" : "put needs a local file");
    S.LocalFile = S.LocalFiles.front();
    if (S.Recursive) {
      CheckSafe(S.Address.Path, "The remote path");
      return;
    }
    // Refers to the entry in Addresses, not to S.Address, so changing S.Address.Path at the end
    // does not alter it.
    const std::string& path = S.Addresses.front().Path;
    if (S.LocalFiles.size() > 1 && !IsFolderPath(path))
      throw UsageError("put of several files needs an address ending in '/'");
    for (const std::string& f : S.LocalFiles) {
      // The local file /tmp/a.txt and the path "in/" give "in/a.txt"; with the path "in/b.txt" the
      // file is stored under that name instead.
      const std::string remote = IsFolderPath(path) ? path + BaseName(f) : path;
      // The local name becomes part of an FTP command here, and unlike the address it has not been
      // checked for line breaks.
      CheckSafe(remote, "The remote path");
      // A local name ending in '/' has an empty last part, so the remote path would still be a
      // folder.
      if (IsFolderPath(remote)) throw UsageError("cannot name the remote file after '" + f + "'");
    }
    // A directory address (or none) takes the local file's name.
    if (IsFolderPath(path)) S.Address.Path = path + BaseName(S.LocalFile);
  }

  void FinishCommand() {
    // The commands that move file contents; the options on recursion, parallel work and resuming
    // make sense for these two only.
    const bool transfer = S.Cmd == Command::Get || S.Cmd == Command::Put;
    // The checks before the switch refuse options foreign to the command, so FinishGet and
    // FinishPut can take the rest as theirs.
    if (!FormatsGiven.empty() && S.Cmd != Command::List) throw UsageError(FormatsGiven.front() + " is for list");
    if (FormatsGiven.size() > 1) throw UsageError("--names, --long and --json exclude each other");
    if (S.Recursive && !transfer) throw UsageError("-r is for get and put");
    if (S.Parallel > 1 && !transfer) throw UsageError("--parallel is for get and put");
    if (S.Newer && !S.Recursive) throw UsageError("--newer is for get -r and put -r");
    if (S.FollowLinks && !S.Recursive) throw UsageError("--follow-links is for get -r and put -r");
    if (S.Range && S.Cmd != Command::Get) throw UsageError("--range is for get");
    if (S.Range && S.Recursive) throw UsageError("--range is for one file, not -r");
    if (S.Resume && !transfer)
      throw UsageError(S.ForceResume ? "--force-resume is for get" : "--resume is for get and put");
    if (S.ForceResume && S.Cmd != Command::Get) throw UsageError("--force-resume is for get");
    if (!S.Glob && S.Cmd != Command::Get) throw UsageError("--globoff is for get");
    // The engine writes files: no stream, no range.
    if ((S.Recursive || S.Parallel > 1) && (OutputFile == "-" || S.Range))
      throw UsageError(std::string(S.Range ? "--range" : "-o -") + " is for one session, not for -r or --parallel");
    switch (S.Cmd) {
      case Command::Get: FinishGet(); break;
      case Command::Put: FinishPut(); break;
      case Command::Mv: {
        const FtpAddress& from = S.Addresses[0];
        const FtpAddress& to = S.Addresses[1];
        if (from.Host != to.Host || from.Port != to.Port || S.Logins[0].UserName != S.Logins[1].UserName)
          throw UsageError("mv renames on one server: both addresses must name the same server and user");
        [[fallthrough]];
      }
      case Command::Mkdir:
      case Command::Rmdir:
      case Command::Rm:
      case Command::Size:
      case Command::Mtime:
        for (const FtpAddress& a : S.Addresses) {
          // Cuts trailing slashes: "dir//" becomes "dir". For a path of slashes alone
          // find_last_not_of returns npos, and npos + 1 wraps to 0, which leaves an empty path to
          // refuse. So rmdir or rm cannot be aimed at the root.
          const std::string path = a.Path.substr(0, a.Path.find_last_not_of('/') + 1);
          if (path.empty()) throw UsageError(Positional[0] + " needs a path in the address");
        }
        [[fallthrough]];
      // List and pwd arrive here directly and the commands above fall through to it, so -o is
      // refused for everything except get.
      default:
        if (!OutputFile.empty()) throw UsageError("-o is for get");
        break;
    }
    if (S.Quiet && S.Verbose) throw UsageError("--quiet and --verbose exclude each other");
  }

  // --http-proxy is --ftp-proxy-type httpconnect with its own names; the two
  // spellings are not mixed.
  void FinishHttpProxy() {
    FtpProxyOptions& p = S.FtpProxy;
    if (HttpProxyServer.empty()) {
      // A user or password without a server would otherwise be dropped in silence.
      if (HttpProxyUser || HttpProxyPassword) throw UsageError("HTTP proxy options need --http-proxy HOST[:PORT]");
      return;
    }
    // An explicit httpconnect says the same thing twice and is accepted; a different type is a
    // contradiction.
    if (p.Type != ptNone && p.Type != ptHttpConnect)
      throw UsageError("--http-proxy excludes an --ftp-proxy-type other than httpconnect");
    if (!p.Server.empty()) throw UsageError("--http-proxy and --ftp-proxy exclude each other");
    if (FtpProxyCredentials)
      throw UsageError("with --http-proxy give --http-proxy-user and --http-proxy-password");
    // From here on the proxy looks as if it had been given with --ftp-proxy, and FinishProxies
    // needs no second path for it.
    p.Type = ptHttpConnect;
    p.Server = HttpProxyServer;
    p.Port = HttpProxyPort.value_or(kHttpProxyPort);
    p.UserName = HttpProxyUser.value_or("");
    p.Password = HttpProxyPassword.value_or("");
  }

  void FinishProxies(EnvLookup AEnv) {
    // Comes first, so that the checks below see one merged setting whichever spelling was used.
    FinishHttpProxy();
    FtpProxyOptions& p = S.FtpProxy;
    // A transparent proxy is the one type besides none that works without a server address.
    const bool needsServer = p.Type != ptNone && p.Type != ptTransparent;
    if (needsServer && p.Server.empty()) throw UsageError("--ftp-proxy-type needs --ftp-proxy HOST[:PORT]");
    if (!p.Server.empty() && p.Type == ptNone) throw UsageError("--ftp-proxy needs --ftp-proxy-type");
    if (p.Type == ptHttpConnect) {
      // An HTTP proxy's port, not the FTP proxy's 21, unless one was given.
      if (HttpProxyServer.empty() && !FtpProxyPortGiven) p.Port = kHttpProxyPort;
      // Asked before PORTULAN_FTP_PROXY_PASSWORD below, so it wins for an HTTP proxy; the other
      // fills in only while the password is still empty.
      if (p.Password.empty() && AEnv)
        if (auto env = AEnv("PORTULAN_HTTP_PROXY_PASSWORD")) p.Password = *env;
      // CONNECT opens connections outwards only: no PORT data connection.
      if (!S.Passive) throw UsageError("--active cannot go through an HTTP proxy; use passive mode");
    }
    if (p.Password.empty() && AEnv)
      if (auto env = AEnv("PORTULAN_FTP_PROXY_PASSWORD")) p.Password = *env;
    // Checked after the environment was asked, so that its values are covered as well as the
    // options.
    CheckSafe(p.UserName, "The FTP proxy user name");
    CheckSafe(p.Password, "The FTP proxy password");

    SocksSettings& s = S.Socks;
    // Finds --socks without a server; the next line covers the reverse, a server without --socks.
    if (s.Enabled && s.Server.empty()) throw UsageError("--socks needs --socks-server HOST[:PORT]");
    if (!s.Enabled && !s.Server.empty()) s.Enabled = true;  // SOCKS 5 unless --socks says otherwise
    if (s.Password.empty() && AEnv)
      if (auto env = AEnv("PORTULAN_SOCKS_PASSWORD")) s.Password = *env;
    if (!s.Enabled && (!s.UserName.empty() || !s.Password.empty() || s.ResolveLocally))
      throw UsageError("SOCKS options need --socks-server");
    if (s.Enabled && s.Type != ftSocks5 && !s.Password.empty())
      throw UsageError("a SOCKS password needs --socks 5 (SOCKS 4 sends only a user id)");
    // Comes last because it asks whether an FTP or SOCKS proxy was named, and Socks.Enabled is
    // final only now.
    FinishUrlProxy(AEnv);
  }

  // --proxy, else the environment's proxy, unless an option of its own
  // named one; no_proxy may leave it out for every host.
  void FinishUrlProxy(EnvLookup AEnv) {
    // A proxy named by its own options makes --proxy an error, as both were typed, but quietly
    // wins over one from the environment.
    const bool named = S.FtpProxy.Type != ptNone || S.Socks.Enabled;
    if (ProxyOption) {
      if (named) throw UsageError("--proxy excludes --http-proxy, --ftp-proxy-type and --socks-server");
      S.UrlProxy = ParseProxyUrl(*ProxyOption, "--proxy");
    } else if (!named) {
      // The scheme of the first address picks the variable; FinishTls has made sure that the
      // addresses do not mix schemes. The pair holds the variable's name and its value, and the
      // name goes along as the source for messages.
      if (auto env = ProxyFromEnvironment(AEnv, S.Address.Implicit ? "ftps" : "ftp"))
        S.UrlProxy = ParseProxyUrl(env->second, env->first);
    }
    // An empty --noproxy still counts as given and keeps the environment's list out. The list
    // stays in S, since with several hosts some may need the proxy and others not.
    S.NoProxy = NoProxyOption ? *NoProxyOption : NoProxyFromEnvironment(AEnv);
    if (!S.UrlProxy) return;
    bool used = false;
    // One host that is not exempt is enough to keep the proxy; it is dropped only when
    // NoProxyMatches holds for all addresses.
    for (const FtpAddress& a : S.Addresses) used |= !NoProxyMatches(S.NoProxy, a.Host);
    if (!used) {
      S.UrlProxy.reset();
      return;
    }
    // The remaining checks come after the proxy may have been dropped, so one that no host uses
    // cannot make the run fail, not even with --active.
    CheckSafe(S.UrlProxy->UserName, "The proxy user name");
    CheckSafe(S.UrlProxy->Password, "The proxy password");
    if (S.UrlProxy->Http && !S.Passive)
      throw UsageError("--active cannot go through an HTTP proxy (" + S.UrlProxy->Source + "); use passive mode");
  }
};

}  // namespace

// The ending alone decides, without regard to case, so "ID.P12" counts and a PKCS#12 file under
// another name is not recognized.
bool IsPkcs12FileName(const std::string& AFileName) {
  return EndsWithNoCase(AFileName, ".p12") || EndsWithNoCase(AFileName, ".pfx");
}

std::string PercentDecode(const std::string& AText, const char* AWhat) {
  std::string out;
  out.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] != '%') {
      out += AText[i];
      continue;
    }
    // Both digits must lie inside the text, so "%4" at the end gives -1 and is refused. lo is
    // looked up only after a valid hi and is then negative for a bad second digit, so testing lo
    // covers both. "%41" gives 4 * 16 + 1 = 65, the letter A.
    const int hi = i + 2 < AText.size() ? HexDigitValue(AText[i + 1]) : -1;
    const int lo = hi >= 0 ? HexDigitValue(AText[i + 2]) : -1;
    if (lo < 0) throw UsageError(std::string(AWhat) + " has an invalid %-escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after decoding, because "%0A" becomes a line break only here.
  CheckSafe(out, AWhat);
  return out;
}

FtpAddress ParseFtpAddress(const std::string& AUrl) {
  const std::size_t schemeEnd = AUrl.find("://");
  const std::string scheme = schemeEnd == std::string::npos ? std::string() : AUrl.substr(0, schemeEnd);
  // Without "://" the scheme is empty and fails here, so schemeEnd + 3 below is not computed from
  // npos.
  if (!SameTextAscii(scheme, "ftp") && !SameTextAscii(scheme, "ftps"))
    throw UsageError("the address must start with ftp:// or ftps://");
  std::string rest = AUrl.substr(schemeEnd + 3);
  FtpAddress a;
  a.Implicit = SameTextAscii(scheme, "ftps");
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) a.Path = PercentDecode(rest.substr(slash + 1), "The path");
  // The last '@' ends the user info: an unencoded '@' in a password is common.
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first ':' ends the user name, so a password may contain more of them: "u:p@s:1@h" gives
    // the user "u", the password "p@s:1" and the host "h".
    const std::size_t colon = info.find(':');
    // Decoded after splitting, so that an escaped "%3A" or "%40" is part of the name and separates
    // nothing.
    a.UserName = PercentDecode(info.substr(0, colon), "The user name");
    if (colon != std::string::npos) a.Password = PercentDecode(info.substr(colon + 1), "The password");
    if (a.UserName->empty()) throw UsageError("the address has an empty user name");
  }
  auto [host, port] = SplitHostPort(authority, "the address");
  a.Host = host;
  a.Port = port ? *port : a.Implicit ? kImplicitTlsPort : 21;
  // Lets FinishTls tell a default 21, which it may replace by 990, from a 21 that was written out.
  a.HasPort = port.has_value();
  return a;
}

// Collects passwords and the account as they stand in S, so a text can be searched for them. Empty
// ones are left out, since an empty string would match anywhere.
std::vector<std::string> Settings::Secrets() const {
  std::vector<std::string> out;
  // "portulan@" is the fixed password for anonymous logins and no secret.
  for (const std::string* s : {&Password, &FtpProxy.Password, &Socks.Password, &Tls.CertPassword})
    if (!s->empty() && *s != "portulan@") out.push_back(*s);
  // May differ from Password, because --password overrides the one in the address.
  if (Address.Password && !Address.Password->empty()) out.push_back(*Address.Password);
  // The pointer is null without a URL proxy, hence the extra test in the loop.
  for (const std::string* s : {&Account, UrlProxy ? &UrlProxy->Password : nullptr})
    if (s && !s->empty()) out.push_back(*s);
  return out;
}

// Builds a Parser just for its table, so the names cannot drift from what Parse accepts. They come
// sorted, as the map keeps them. The loop keeps the temporary Parser alive, because it binds to a
// member of it.
std::vector<std::string> OptionNames() {
  std::vector<std::string> out;
  for (const auto& [name, option] : Parser().Options) out.push_back(name);
  return out;
}

// p stays in place until both steps are done, as its handlers point to it. Warnings that do not
// stop the run come back in Settings; everything else is a UsageError.
Settings ParseCommandLine(const std::vector<std::string>& AArgs, EnvLookup AEnv) {
  Parser p;
  p.Parse(AArgs);
  p.Finish(AEnv);
  return std::move(p.S);
}

std::string HideAddressPassword(const std::string& AArg) {
  const std::size_t schemeEnd = AArg.find("://");
  if (schemeEnd == std::string::npos) return AArg;
  const std::size_t start = schemeEnd + 3;
  const std::size_t slash = AArg.find('/', start);
  // Searches backwards from the first '/' after the host, so an '@' in the path is not mistaken
  // for the end of the password. Taking the last '@' follows ParseFtpAddress; with the first one,
  // the rest of a password containing '@' would stay visible.
  const std::size_t at = AArg.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < start) return AArg;
  const std::size_t colon = AArg.find(':', start);
  // A ':' behind the '@' belongs to the port, so there is no password to hide.
  if (colon == std::string::npos || colon > at) return AArg;
  std::string out = AArg;
  for (std::size_t i = colon + 1; i < at; ++i) out[i] = '*';
  return out;
}

std::string UsageText() { return HelpText(); }

}  // namespace qv::cli
