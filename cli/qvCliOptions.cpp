#include "cli/qvCliOptions.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "base/qvText.h"

namespace qv::cli {

namespace {

constexpr int kHttpProxyPort = 8080;  // --http-proxy without a port
constexpr int kImplicitTlsPort = 990;  // ftps, RFC 4217
constexpr int kDefaultSpeedTime = 30000;  // --speed-limit without --speed-time

bool HasLineBreakOrNul(const std::string& AText) {
  return AText.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

void CheckSafe(const std::string& AText, const char* AWhat) {
  if (HasLineBreakOrNul(AText)) throw UsageError(std::string(AWhat) + " contains a line break or NUL character");
}

// A decimal number in [AMin, AMax]; nothing else around it. More than 18
// digits are no number, even with leading zeros.
long long ParseNumber(const std::string& AText, long long AMin, long long AMax, const std::string& AWhat) {
  long long value = 0;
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
  if ((whole.empty() && fraction.empty()) || fraction.find_first_not_of("0123456789") != std::string::npos ||
      (dot != std::string::npos && fraction.empty()))
    throw UsageError(AWhat + ": not a number of seconds: '" + AText + "'");
  const long long seconds = whole.empty() ? 0 : ParseNumber(whole, 0, INT_MAX / 1000, AWhat);
  fraction = (fraction + "000").substr(0, 3);  // milliseconds; finer is dropped
  const long long ms = seconds * 1000 + std::stoi(fraction);
  if (ms <= 0) throw UsageError(AWhat + ": " + AText + " is no time (at least 0.001)");
  return static_cast<int>(ms);
}

int ParsePort(const std::string& AText, const std::string& AWhat) {
  return static_cast<int>(ParseNumber(AText, 1, 65535, AWhat));
}

// HOST, HOST:PORT, [V6] or [V6]:PORT.
std::pair<std::string, std::optional<int>> SplitHostPort(const std::string& AText, const std::string& AWhat) {
  std::string host;
  std::string rest;
  if (!AText.empty() && AText[0] == '[') {
    const std::size_t close = AText.find(']');
    if (close == std::string::npos) throw UsageError(AWhat + ": unclosed '[' in the host");
    host = AText.substr(1, close - 1);
    rest = AText.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') throw UsageError(AWhat + ": unexpected text after ']'");
  } else {
    const std::size_t colon = AText.find(':');
    host = AText.substr(0, colon);
    if (colon != std::string::npos) rest = AText.substr(colon);
  }
  if (host.empty()) throw UsageError(AWhat + ": no host");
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
    if (!OnCommandLine(*entry))
      throw UsageError("--ftp-proxy-type " + std::string(entry->Name) + " needs a program-supplied login");
    return entry->Type;
  }
  throw UsageError("--ftp-proxy-type: unknown type '" + AText + "' (" + ProxyTypeList() + ")");
}

// AText in the help's description column: words wrapped into lines of at
// most 79 characters from column 30 on; the first line goes on from the
// option's.
std::string HelpColumn(const std::string& AText) {
  constexpr std::size_t kIndent = 29;
  constexpr std::size_t kWidth = 79;
  std::string out;
  std::size_t column = kIndent;
  for (std::size_t start = 0; start < AText.size();) {
    const std::size_t end = std::min(AText.find(' ', start), AText.size());
    const std::size_t length = end - start;
    if (column > kIndent && column + 1 + length > kWidth) {
      out += '\n' + std::string(kIndent, ' ');
      column = kIndent;
    } else if (column > kIndent) {
      out += ' ';
      ++column;
    }
    out.append(AText, start, length);
    column += length;
    start = end + 1;
  }
  return out;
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
    if (factor != 1) digits.pop_back();
  }
  const long long value = ParseNumber(digits, 1, INT_MAX, "--limit-rate");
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
  while (start <= AText.size()) {
    const std::size_t comma = std::min(AText.find(',', start), AText.size());
    const std::string item = AText.substr(start, comma - start);
    bool known = false;
    for (const auto& [name, flag] : names)
      if (item == name) {
        flags.Include(flag);
        known = true;
      }
    if (!known) throw UsageError("--tls-versions: unknown version '" + item + "' (1.0, 1.1, 1.2, 1.3)");
    start = comma + 1;
  }
  return flags;
}

std::string FileName(const std::string& AText, const char* AOption) {
  if (AText.empty()) throw UsageError(std::string(AOption) + " needs a file name");
  return AText;
}

// PKCS#12 by its usual extensions; everything else is read as PEM.
bool EndsWithNoCase(const std::string& AText, const std::string& ASuffix) {
  return AText.size() >= ASuffix.size() && SameTextAscii(AText.substr(AText.size() - ASuffix.size()), ASuffix);
}

std::pair<int, int> ParsePortRange(const std::string& AText) {
  const std::size_t dash = AText.find('-');
  if (dash == std::string::npos) throw UsageError("--data-ports: expected LO-HI, got '" + AText + "'");
  const int lo = ParsePort(AText.substr(0, dash), "--data-ports");
  const int hi = ParsePort(AText.substr(dash + 1), "--data-ports");
  if (lo > hi) throw UsageError("--data-ports: " + AText + " is an empty range");
  return {lo, hi};
}

std::string BaseName(const std::string& APath) {
  const std::size_t slash = APath.find_last_of('/');
  return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

struct Parser {
  Settings S;
  std::optional<std::string> User, Password;
  std::string OutputFile;
  // --http-proxy and its user and password: ptHttpConnect in FtpProxy.
  std::string HttpProxyServer;
  std::optional<int> HttpProxyPort;
  std::optional<std::string> HttpProxyUser, HttpProxyPassword;
  bool FtpProxyCredentials = false;
  bool FtpProxyPortGiven = false;
  // TLS options given, to refuse them without --tls.
  std::vector<std::string> TlsOptionsGiven;
  std::optional<std::string> CertPassword;
  std::vector<std::string> Positional;

  using Handler = std::function<void(const std::string&)>;
  struct Option {
    bool TakesValue;
    Handler Apply;
  };
  std::map<std::string, Option> Options;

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
    flag("--names", [this] { S.NamesOnly = true; });
    flag("--resume", [this] { S.Resume = true; });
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

    value("-o", [this](const std::string& v) { OutputFile = v; });
    value("--output", [this](const std::string& v) { OutputFile = v; });
    value("-u", [this](const std::string& v) { User = v; });
    value("--user", [this](const std::string& v) { User = v; });
    value("--password", [this](const std::string& v) { Password = v; });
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
    value("--socks-server", [this](const std::string& v) {
      auto [host, port] = SplitHostPort(v, "--socks-server");
      S.Socks.Server = host;
      if (port) S.Socks.Port = *port;
    });
    value("--socks-port", [this](const std::string& v) { S.Socks.Port = ParsePort(v, "--socks-port"); });
    value("--socks-user", [this](const std::string& v) { S.Socks.UserName = v; });
    value("--socks-password", [this](const std::string& v) { S.Socks.Password = v; });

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
      if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
      }
      const auto it = Options.find(name);
      if (it == Options.end()) throw UsageError("unknown option '" + name + "'");
      if (!it->second.TakesValue) {
        if (inlineValue) throw UsageError("option '" + name + "' takes no value");
        it->second.Apply("");
        continue;
      }
      if (!inlineValue) {
        if (i + 1 >= AArgs.size()) throw UsageError("option '" + name + "' needs a value");
        inlineValue = AArgs[++i];
      }
      it->second.Apply(*inlineValue);
    }
  }

  void Finish(EnvLookup AEnv) {
    if (S.Help || S.Version) return;
    if (Positional.empty()) throw UsageError("no command (list, get or put)");
    const std::string& cmd = Positional[0];
    std::size_t expected = 2;
    if (cmd == "list") {
      S.Cmd = Command::List;
    } else if (cmd == "get") {
      S.Cmd = Command::Get;
    } else if (cmd == "put") {
      S.Cmd = Command::Put;
      expected = 3;
    } else {
      throw UsageError("unknown command '" + cmd + "' (list, get or put)");
    }
    if (Positional.size() != expected)
      throw UsageError(cmd + (S.Cmd == Command::Put ? " needs LOCAL-FILE and an ftp:// address"
                                                      : " needs exactly one ftp:// address"));

    S.Address = ParseFtpAddress(Positional.back());
    FinishCredentials(AEnv);
    FinishCommand();
    FinishProxies(AEnv);
    FinishTls(AEnv);
    CheckSafe(S.DataHost, "--data-host");
    // Either speed option alone switches the check on with the other's default.
    if (S.MinBytesPerSec > 0 && S.MinSpeedTime == 0) S.MinSpeedTime = kDefaultSpeedTime;
    if (S.MinSpeedTime > 0 && S.MinBytesPerSec == 0) S.MinBytesPerSec = 1;
  }

  void FinishTls(EnvLookup AEnv) {
    TlsOptions& t = S.Tls;
    if (t.Mode == TqvClientTlsMode::ctNone) {
      if (!TlsOptionsGiven.empty()) throw UsageError(TlsOptionsGiven.front() + " needs --tls");
      return;
    }
    // Implicit TLS has a port of its own; an address without one means it.
    if (t.Mode == TqvClientTlsMode::ctImplicit && !S.Address.HasPort) S.Address.Port = kImplicitTlsPort;
    if (t.CertFile.empty()) {
      if (!t.KeyFile.empty() || CertPassword) throw UsageError("--key and --cert-password need --cert");
      return;
    }
    if (!t.KeyFile.empty() && IsPkcs12FileName(t.CertFile))
      throw UsageError("--key is for PEM certificates; a PKCS#12 file holds its own key");
    if (CertPassword)
      t.CertPassword = *CertPassword;
    else if (auto env = AEnv ? AEnv("PORTULAN_CERT_PASSWORD") : std::nullopt)
      t.CertPassword = *env;
  }

  void FinishCredentials(EnvLookup AEnv) {
    S.UserName = User ? *User : S.Address.UserName.value_or("anonymous");
    if (Password)
      S.Password = *Password;
    else if (S.Address.Password)
      S.Password = *S.Address.Password;
    else if (auto env = AEnv ? AEnv("PORTULAN_PASSWORD") : std::nullopt)
      S.Password = *env;
    else if (S.UserName == "anonymous" || S.UserName == "ftp")
      S.Password = "portulan@";  // RFC 1635: anonymous logins give an address-like password
    CheckSafe(S.UserName, "The user name");
    CheckSafe(S.Password, "The password");
    if (S.UserName.empty()) throw UsageError("the user name is empty");
  }

  void FinishCommand() {
    const std::string& path = S.Address.Path;
    switch (S.Cmd) {
      case Command::List:
        if (!OutputFile.empty()) throw UsageError("-o is for get");
        break;
      case Command::Get:
        if (path.empty() || path.back() == '/') throw UsageError("get needs the path of a file in the address");
        S.LocalFile = OutputFile.empty() ? BaseName(path) : OutputFile;
        if (S.LocalFile.empty() || S.LocalFile == "." || S.LocalFile == "..")
          throw UsageError("cannot name the local file after '" + path + "'; give -o FILE");
        break;
      case Command::Put:
        if (!OutputFile.empty()) throw UsageError("-o is for get");
        S.LocalFile = Positional[1];
        if (S.LocalFile.empty()) throw UsageError("put needs a local file");
        // A directory address (or none) takes the local file's name.
        if (path.empty() || path.back() == '/') S.Address.Path += BaseName(S.LocalFile);
        CheckSafe(S.Address.Path, "The remote path");
        if (S.Address.Path.empty() || S.Address.Path.back() == '/')
          throw UsageError("cannot name the remote file after '" + S.LocalFile + "'");
        break;
    }
    if (S.Resume && S.Cmd != Command::Get)
      throw UsageError(S.ForceResume ? "--force-resume is for get" : "--resume is for get");
    if (S.NamesOnly && S.Cmd != Command::List) throw UsageError("--names is for list");
    if (S.Quiet && S.Verbose) throw UsageError("--quiet and --verbose exclude each other");
  }

  // --http-proxy is --ftp-proxy-type httpconnect with its own names; the two
  // spellings are not mixed.
  void FinishHttpProxy() {
    FtpProxyOptions& p = S.FtpProxy;
    if (HttpProxyServer.empty()) {
      if (HttpProxyUser || HttpProxyPassword) throw UsageError("HTTP proxy options need --http-proxy HOST[:PORT]");
      return;
    }
    if (p.Type != ptNone && p.Type != ptHttpConnect)
      throw UsageError("--http-proxy excludes an --ftp-proxy-type other than httpconnect");
    if (!p.Server.empty()) throw UsageError("--http-proxy and --ftp-proxy exclude each other");
    if (FtpProxyCredentials)
      throw UsageError("with --http-proxy give --http-proxy-user and --http-proxy-password");
    p.Type = ptHttpConnect;
    p.Server = HttpProxyServer;
    p.Port = HttpProxyPort.value_or(kHttpProxyPort);
    p.UserName = HttpProxyUser.value_or("");
    p.Password = HttpProxyPassword.value_or("");
  }

  void FinishProxies(EnvLookup AEnv) {
    FinishHttpProxy();
    FtpProxyOptions& p = S.FtpProxy;
    const bool needsServer = p.Type != ptNone && p.Type != ptTransparent;
    if (needsServer && p.Server.empty()) throw UsageError("--ftp-proxy-type needs --ftp-proxy HOST[:PORT]");
    if (!p.Server.empty() && p.Type == ptNone) throw UsageError("--ftp-proxy needs --ftp-proxy-type");
    if (p.Type == ptHttpConnect) {
      // An HTTP proxy's port, not the FTP proxy's 21, unless one was given.
      if (HttpProxyServer.empty() && !FtpProxyPortGiven) p.Port = kHttpProxyPort;
      if (p.Password.empty() && AEnv)
        if (auto env = AEnv("PORTULAN_HTTP_PROXY_PASSWORD")) p.Password = *env;
      // CONNECT opens connections outwards only: no PORT data connection.
      if (!S.Passive) throw UsageError("--active cannot go through an HTTP proxy; use passive mode");
    }
    if (p.Password.empty() && AEnv)
      if (auto env = AEnv("PORTULAN_FTP_PROXY_PASSWORD")) p.Password = *env;
    CheckSafe(p.UserName, "The FTP proxy user name");
    CheckSafe(p.Password, "The FTP proxy password");

    SocksSettings& s = S.Socks;
    if (s.Enabled && s.Server.empty()) throw UsageError("--socks needs --socks-server HOST[:PORT]");
    if (!s.Enabled && !s.Server.empty()) s.Enabled = true;  // SOCKS 5 unless --socks says otherwise
    if (s.Password.empty() && AEnv)
      if (auto env = AEnv("PORTULAN_SOCKS_PASSWORD")) s.Password = *env;
    if (!s.Enabled && (!s.UserName.empty() || !s.Password.empty() || s.ResolveLocally))
      throw UsageError("SOCKS options need --socks-server");
    if (s.Enabled && s.Type != ftSocks5 && !s.Password.empty())
      throw UsageError("a SOCKS password needs --socks 5 (SOCKS 4 sends only a user id)");
  }
};

}  // namespace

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
    const int hi = i + 2 < AText.size() ? HexDigitValue(AText[i + 1]) : -1;
    const int lo = hi >= 0 ? HexDigitValue(AText[i + 2]) : -1;
    if (lo < 0) throw UsageError(std::string(AWhat) + " has an invalid %-escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  CheckSafe(out, AWhat);
  return out;
}

FtpAddress ParseFtpAddress(const std::string& AUrl) {
  const std::size_t schemeEnd = AUrl.find("://");
  if (schemeEnd == std::string::npos || !SameTextAscii(AUrl.substr(0, schemeEnd), "ftp"))
    throw UsageError("the address must start with ftp://");
  std::string rest = AUrl.substr(schemeEnd + 3);
  FtpAddress a;
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) a.Path = PercentDecode(rest.substr(slash + 1), "The path");
  // The last '@' ends the user info: an unencoded '@' in a password is common.
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t colon = info.find(':');
    a.UserName = PercentDecode(info.substr(0, colon), "The user name");
    if (colon != std::string::npos) a.Password = PercentDecode(info.substr(colon + 1), "The password");
    if (a.UserName->empty()) throw UsageError("the address has an empty user name");
  }
  auto [host, port] = SplitHostPort(authority, "the address");
  a.Host = host;
  if (port) a.Port = *port;
  a.HasPort = port.has_value();
  return a;
}

std::vector<std::string> Settings::Secrets() const {
  std::vector<std::string> out;
  for (const std::string* s : {&Password, &FtpProxy.Password, &Socks.Password, &Tls.CertPassword})
    if (!s->empty() && *s != "portulan@") out.push_back(*s);
  if (Address.Password && !Address.Password->empty()) out.push_back(*Address.Password);
  return out;
}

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
  const std::size_t at = AArg.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < start) return AArg;
  const std::size_t colon = AArg.find(':', start);
  if (colon == std::string::npos || colon > at) return AArg;
  std::string out = AArg;
  for (std::size_t i = colon + 1; i < at; ++i) out[i] = '*';
  return out;
}

std::string UsageText() {
  return R"(Usage: portulan-ftp [OPTIONS] list ftp://[USER[:PASSWORD]@]HOST[:PORT]/[DIR/]
       portulan-ftp [OPTIONS] get  ftp://[USER[:PASSWORD]@]HOST[:PORT]/PATH [-o FILE]
       portulan-ftp [OPTIONS] put  LOCAL-FILE ftp://[USER[:PASSWORD]@]HOST[:PORT]/[PATH]

User, password and path are percent-decoded (%40 = '@', %2F = '/'); a path
starting with %2F is absolute, otherwise it is relative to the login directory.
put to an address ending in '/' keeps the local file's name.

Login
  -u, --user USER            user name (default: the address's, else anonymous)
      --password PASSWORD    password; taken from --password, else the
                             address, else PORTULAN_PASSWORD (which keeps it
                             off the command line)
Transfer
      --active               active mode (PORT); passive (PASV) is the default
      --passive              passive mode
      --extended             EPSV/EPRT also over IPv4 (servers behind NAT);
                             over IPv6 they are always used
      --data-ports LO-HI     local ports for active data connections
      --data-host HOST       the address PORT announces (NAT)
      --ascii | --binary     transfer type (default binary)
      --resume               get: continue a partial local file (REST),
                             unless the remote file is newer than it
      --force-resume         get: --resume also when the remote file is newer
  -o, --output FILE          get: the local file (default: the remote name)
      --names                list: names only (NLST) instead of LIST lines
      --timeout MS           reply and data time-out
      --connect-timeout MS   connect time-out
      --batch-size BYTES     socket read/write size
      --limit-rate BITS      bits per second, k/M/G suffixes (1000s)
      --max-time SECONDS     the whole run at most this long (fractions
                             such as 2.5 allowed); off by default
      --speed-limit BYTES    a transfer slower than BYTES per second over
                             --speed-time fails (default time 30 s)
      --speed-time SECONDS   the period of --speed-limit (default speed
                             1 byte/s); both off by default
HTTP proxy (CONNECT tunnels; passive mode only)
      --http-proxy HOST[:PORT]
                             the proxy (default port 8080); the same as
                             --ftp-proxy-type httpconnect --ftp-proxy HOST[:PORT]
      --http-proxy-user USER, --http-proxy-password PASSWORD
                             Basic authentication (also
                             PORTULAN_HTTP_PROXY_PASSWORD)
FTP proxy
      --ftp-proxy-type TYPE  )" + HelpColumn(ProxyTypeList() + " (an HTTP proxy, as --http-proxy)") + R"(
      --ftp-proxy HOST[:PORT], --ftp-proxy-port PORT
      --ftp-proxy-user USER, --ftp-proxy-password PASSWORD
                             (also PORTULAN_FTP_PROXY_PASSWORD; with account:
                             the account sent with ACCT)
SOCKS firewall
      --socks 4|4a|5         version (default 5)
      --socks-server HOST[:PORT], --socks-port PORT (default 1080)
      --socks-user USER, --socks-password PASSWORD
                             (also PORTULAN_SOCKS_PASSWORD)
      --socks-resolve-locally
                             resolve the FTP server here and hand the firewall
                             the address (default: the firewall resolves)
TLS (FTPS)
      --tls MODE             explicit: AUTH TLS after the greeting; implicit:
                             TLS from the first byte (default port 990);
                             auto: explicit on port 21, implicit on others;
                             none (the default)
      --data-protection on|off
                             listings and files encrypted (PROT P, the
                             default with --tls) or in clear (PROT C)
      --tls-versions LIST    versions to offer, e.g. 1.2,1.3 (default: the
                             system's range)
      --ca-file FILE         also trust the CA certificates (PEM) in FILE
      --insecure-accept-certificate
                             go on when the server's certificate fails
                             verification (a warning names it); without it
                             the failure ends the command
      --cert FILE            client certificate: PEM (its key in FILE or in
                             --key FILE) or PKCS#12 (.p12, .pfx)
      --key FILE, --cert-password PASSWORD
                             (the password also from PORTULAN_CERT_PASSWORD)
Output
  -q, --quiet                no progress bar, no warnings
  -v, --verbose              protocol trace on stderr (passwords masked)
  -h, --help                 this text
      --version              the version of portulan-ftp and its library

Exit codes
  0  success
  1  other failure
  2  usage: a command line that cannot be run
  3  connection or transport: unreachable, refused, time-out, SOCKS, lost
  4  the server refused: a reply code (530 login, 550 file, ...)
  5  local file: cannot open, read or write it
  6  the server's TLS certificate failed verification
  7  --resume: the remote file changed after the partial local file
)";
}

}  // namespace qv::cli
