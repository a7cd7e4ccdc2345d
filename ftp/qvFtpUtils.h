// The FTP enumerations, the FTP proxy settings, and the argument helpers of
// PASV and PORT and of their RFC 2428 forms EPSV and EPRT.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "../base/qvComponent.h"
#include "../base/qvStreams.h"

namespace qv {

enum TqvFtpProxyType : int {
  ptNone,
  ptUserSite,
  ptSite,
  ptOpen,
  ptUserPass,
  ptTransparent,
  ptCustomProxy,
  ptAccount,
  ptHttpConnect
};

// A proxy type as people name it: the word a command line takes and the
// caption a window lists it by.
struct TqvFtpProxyTypeName {
  TqvFtpProxyType Type;
  std::string_view Name;     // "usersite": lower case, one word
  std::string_view Caption;  // "UserSite", "HTTP Connect"
};

// Every proxy type once, in the order of the enumeration.
std::span<const TqvFtpProxyTypeName> FtpProxyTypeNames();
// The entry of AType; nullptr for a value outside the enumeration.
const TqvFtpProxyTypeName* FindFtpProxyType(TqvFtpProxyType AType);
// The entry whose Name is AName, ignoring ASCII case; nullptr when none.
const TqvFtpProxyTypeName* FindFtpProxyTypeByName(std::string_view AName);

enum TqvFtpTransferMode : int { tmBlock, tmCompressed, tmStream, tmDeflate };
enum TqvFtpTransferStructure : int { tsFile, tsRecord, tsPage };
enum TqvFtpTransferType : int { ttAscii, ttBinary };
// Which data commands a transfer uses. emAuto: EPSV and EPRT when the
// control connection runs over IPv6 (PASV and PORT cannot carry IPv6),
// PASV and PORT on IPv4, where EPSV hangs behind some firewalls and FTP
// proxies. emAlways: EPSV and EPRT on IPv4 too, for servers behind NAT
// that announce an unusable address in PASV.
enum TqvFtpExtendedMode : int { emAuto, emAlways };

// The one-letter arguments of MODE, STRU and TYPE; empty for a value outside
// the enumeration.
std::string FtpTransferModeLetter(TqvFtpTransferMode AValue);
std::string FtpTransferStructureLetter(TqvFtpTransferStructure AValue);
std::string FtpTransferTypeLetter(TqvFtpTransferType AValue);

// The FTP proxy (or, with ptHttpConnect, the HTTP proxy) of an FTP client.
class TqvFtpProxySettings : public TqvPersistent {
public:
  TqvFtpProxySettings() = default;

  void Assign(const TqvPersistent& ASource) override;

  TqvFtpProxyType ProxyType() const { return FProxyType; }
  void SetProxyType(TqvFtpProxyType AValue) { FProxyType = AValue; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& AValue) { FUserName = AValue; }
  // With ptAccount: the account sent with ACCT.
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AValue) { FServer = AValue; }
  int Port() const { return FPort; }
  void SetPort(int AValue) { FPort = AValue; }

private:
  TqvFtpProxyType FProxyType = ptNone;
  std::string FUserName;
  std::string FPassword;
  std::string FServer;
  int FPort = 21;
};

// The host and port of a PASV reply: the first six numbers h1,h2,h3,h4,p1,p2
// that commas (and blanks) separate, wherever they stand in the text — in
// parentheses, after "=" or a space. False, with AHost and APort untouched,
// unless all six are numbers from 0 to 255: a reply we cannot read must not
// send the data connection to a made-up port.
bool ParsePassiveReply(std::string_view AReply, std::string& AHost, int& APort);

// "h1,h2,h3,h4,p1,p2" for PORT; empty when AHost is no IPv4 address in
// dotted form or APort is outside 0..65535 (PORT cannot carry anything else).
std::string FormatPortArgument(const std::string& AHost, int APort);

// The port of an EPSV reply (RFC 2428): "(<d><d><d>port<d>)" with any
// printable delimiter d other than a digit; the protocol and address
// fields, which RFC 2428 leaves blank, are skipped as the address is never
// used. False, with APort untouched, unless the port is 1..65535.
bool ParseExtendedPassiveReply(std::string_view AReply, int& APort);

// "|1|h|port|" or "|2|h|port|" for EPRT; empty when AHost is no IPv4 or
// IPv6 address in numeric form or APort is outside 1..65535.
std::string FormatExtendedPortArgument(const std::string& AHost, int APort);

// A download's local file, created (or truncated) only when the server has
// accepted the transfer (TqvFtp positions the destination then): a refused
// RETR leaves an existing file as it was. Until then an empty stream at 0.
class TqvFtpDownloadFile : public TqvStream {
public:
  explicit TqvFtpDownloadFile(std::string AFileName) : FFileName(std::move(AFileName)) {}

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  // Asking for the position creates nothing; any other seek creates the file.
  std::int64_t Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) override;
  std::int64_t Size() override { return FFile ? FFile->Size() : 0; }
  void SetSize(std::int64_t ANewSize) override { File().SetSize(ANewSize); }
  // Read only once the transfer runs, so the file exists by then.
  TqvFileStream* DirectFile() override { return &File(); }

  const std::string& FileName() const { return FFileName; }
  bool Created() const { return FFile != nullptr; }

private:
  TqvFileStream& File();

  std::string FFileName;
  std::unique_ptr<TqvFileStream> FFile;
};

}  // namespace qv
