// The command line of portulan-ftp: ftp:// and ftps:// addresses and
// options, parsed into one settings struct before anything connects.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/qvFirewallUtils.h"
#include "client/qvTcpClientTls.h"
#include "ftp/qvFtpUtils.h"

namespace qv::cli {

// A command line we cannot run: the message names what is wrong, never a
// secret it contained.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct FtpAddress {
  std::string Host;  // without the brackets of an IPv6 literal
  int Port = 21;
  bool HasPort = false;  // given in the address, not the default
  std::optional<std::string> UserName;
  std::optional<std::string> Password;
  std::string Path;  // decoded, without the leading '/'
  bool Implicit = false;  // ftps://: implicit TLS, port 990 by default
};

// ftp:// or ftps://[user[:password]@]host[:port][/path]; user, password and
// path are percent-decoded. Decoded CR, LF or NUL are refused: they would end
// the command they travel in.
FtpAddress ParseFtpAddress(const std::string& AUrl);
std::string PercentDecode(const std::string& AText, const char* AWhat);
// HOST, HOST:PORT, [V6] or [V6]:PORT; UsageError names AWhat.
std::pair<std::string, std::optional<int>> SplitHostPort(const std::string& AText, const std::string& AWhat);

enum class Command { List, Get, Put, Pwd, Mkdir, Rmdir, Rm, Mv, Size, Mtime };

// list: the server's lines (LIST or NLST), or the parsed entries.
enum class ListFormat { Lines, Names, Long, Json };

struct SocksSettings {
  bool Enabled = false;
  TqvFirewallType Type = ftSocks5;
  std::string Server;
  int Port = 1080;
  std::string UserName;
  std::string Password;
  bool ResolveLocally = false;
};

struct FtpProxyOptions {
  TqvFtpProxyType Type = ptNone;
  std::string Server;
  int Port = 21;
  std::string UserName;
  std::string Password;
};

struct TlsOptions {
  TqvClientTlsMode Mode = TqvClientTlsMode::ctNone;
  bool DataProtection = true;           // PROT P; false: PROT C
  std::optional<TqvTlsFlags> Versions;  // nullopt: the system's range
  std::string CaFile;                   // trusted in addition to the system's CAs
  std::string CertFile, KeyFile, CertPassword;
  bool AcceptAnyCertificate = false;
  // An unknown certificate that failed verification is accepted and
  // remembered in the trusted certificates.
  bool TrustOnFirstUse = false;
};

// A proxy given as a URL (--proxy, or the environment as curl reads it):
// http:// is an HTTP CONNECT tunnel, socks4/4a/5/5h:// a SOCKS firewall.
struct ProxyUrl {
  bool Http = false;  // false: SOCKS
  TqvFirewallType Socks = ftSocks5;
  bool ResolveLocally = false;  // socks4:// and socks5://: the client resolves
  std::string Server;
  int Port = 1080;
  std::string UserName, Password;
  std::string Source;  // "--proxy", "ftp_proxy", ...
};

struct Settings {
  Command Cmd = Command::List;
  FtpAddress Address;  // the first address
  // Every address in order: get's files, mv's source and target. Their user
  // names and passwords are the ones the session logs in with.
  std::vector<FtpAddress> Addresses;
  std::string LocalFile;  // get: -o or the remote base name; put: the (first) source
  std::vector<std::string> LocalFiles;  // put: every source; get -r, put -r: the folder
  std::string OutputFile;  // get -o FILE as given ("" without)
  std::string OutputDir;   // get -o DIR/: the folder the files go into
  bool ToStdout = false;  // get -o -
  std::string UserName = "anonymous";  // the first address's login
  std::string Password;
  // The login of each address (the options, the address, PORTULAN_PASSWORD,
  // the .netrc).
  struct Login {
    std::string UserName, Password;
  };
  std::vector<Login> Logins;
  std::string Account;  // ACCT, for servers that answer PASS with 332

  bool Passive = true;
  TqvFtpExtendedMode ExtendedMode = emAuto;  // --extended: emAlways
  int DataPortBegin = 0;
  int DataPortEnd = 0;
  std::string DataHost;
  TqvFtpTransferType TransferType = ttBinary;
  FtpProxyOptions FtpProxy;
  SocksSettings Socks;
  TlsOptions Tls;

  std::optional<int> TimeOut;         // ms
  std::optional<int> ConnectTimeOut;  // ms
  std::optional<int> BatchSize;       // bytes
  int BitsPerSec = 0;                 // 0: unlimited
  int MaxTime = 0;                    // ms for the whole run; 0: unlimited
  int MinBytesPerSec = 0;             // a transfer's minimum speed; 0: none
  int MinSpeedTime = 0;               // ms the speed is measured over

  // Proxies given as URLs: the one chosen (the command line's, else the
  // environment's), and the hosts that go without it.
  std::optional<ProxyUrl> UrlProxy;
  std::string NoProxy;

  bool Resume = false;
  bool ForceResume = false;  // resume also when the remote file is newer
  // --range: the first and last byte (-1: to the end).
  std::optional<std::pair<std::int64_t, std::int64_t>> Range;
  bool Recursive = false;
  int Parallel = 1;  // sessions at once (1..16)
  bool Newer = false;
  bool FollowLinks = false;
  bool Glob = true;  // *, ? and [...] in the last name of a get address
  bool NamesOnly = false;
  ListFormat Format = ListFormat::Lines;
  bool Quiet = false;   // -q: no progress, no warnings (not with -v)
  bool Silent = false;  // -s: the same, and -sv allowed
  bool Verbose = false;
  bool Help = false;
  bool Version = false;
  // What the parsing has to say that is no error (a .netrc refused).
  std::vector<std::string> Warnings;

  // No progress bar, no warnings.
  bool Hushed() const { return Quiet || Silent; }
  // Every secret given, so output can be scrubbed of them.
  std::vector<std::string> Secrets() const;
};

// What the environment offers; a table in tests, getenv in main.
using EnvLookup = std::optional<std::string> (*)(const char* AName);

// Parses argv[1..]. The password is --password, else the address's, else
// PORTULAN_PASSWORD (so it need not be on the command line), else with
// --netrc the .netrc entry of the host. Raises UsageError.
Settings ParseCommandLine(const std::vector<std::string>& AArgs, EnvLookup AEnv);

// --help, made from the table of qvCliHelp as the man page is.
std::string UsageText();

// Every option the parser knows ("-u", "--user", ...).
std::vector<std::string> OptionNames();

// .p12 and .pfx files are PKCS#12; any other certificate file is PEM.
bool IsPkcs12FileName(const std::string& AFileName);

// The argument with any password of an ftp:// address replaced, for
// overwriting argv so ps(1) does not show it.
std::string HideAddressPassword(const std::string& AArg);

}  // namespace qv::cli
