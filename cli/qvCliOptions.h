// The command line of portulan-ftp: ftp:// addresses and options, parsed into
// one settings struct before anything connects.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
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
};

// ftp://[user[:password]@]host[:port][/path]; user, password and path are
// percent-decoded. Decoded CR, LF or NUL are refused: they would end the
// command they travel in.
FtpAddress ParseFtpAddress(const std::string& AUrl);
std::string PercentDecode(const std::string& AText, const char* AWhat);

enum class Command { List, Get, Put };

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
};

struct Settings {
  Command Cmd = Command::List;
  FtpAddress Address;
  std::string LocalFile;  // get: -o or the remote base name; put: the source
  std::string UserName = "anonymous";
  std::string Password;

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

  bool Resume = false;
  bool ForceResume = false;  // resume also when the remote file is newer
  bool NamesOnly = false;
  bool Quiet = false;
  bool Verbose = false;
  bool Help = false;
  bool Version = false;

  // Every secret given, so output can be scrubbed of them.
  std::vector<std::string> Secrets() const;
};

// What the environment offers; a table in tests, getenv in main.
using EnvLookup = std::optional<std::string> (*)(const char* AName);

// Parses argv[1..]. The password is --password, else the address's, else
// PORTULAN_PASSWORD (so it need not be on the command line). Raises
// UsageError.
Settings ParseCommandLine(const std::vector<std::string>& AArgs, EnvLookup AEnv);

std::string UsageText();

// .p12 and .pfx files are PKCS#12; any other certificate file is PEM.
bool IsPkcs12FileName(const std::string& AFileName);

// The argument with any password of an ftp:// address replaced, for
// overwriting argv so ps(1) does not show it.
std::string HideAddressPassword(const std::string& AArg);

}  // namespace qv::cli
