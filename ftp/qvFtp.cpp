#include "ftp/qvFtp.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <typeinfo>

#include "base/qvMessageQueue.h"
#include "base/qvScopeGuard.h"
#include "ftp/qvFtpFileInfo.h"
#include "ftp/qvFtpMlsd.h"
#include "http/qvHttpProxy.h"
#include "net/qvSocks.h"
#include "util/qvTranslator.h"
#include "util/qvUtils.h"

namespace qv {

const char* const SqvCustomFtpProxyRequired = "The OnCustomFtpProxy event handler required";
const char* const SqvPassiveModeRequired = "The passive FTP mode is required";
const char* const SqvInvalidPassiveReply = "Invalid PASV reply";
const char* const SqvFeatureNotOffered = "The server does not offer %s";
const char* const SqvRemoteFileLarger = "The remote file is larger than the local one";
const char* const SqvRemoteSizeUnknown = "The size of the remote file is unknown";
const char* const SqvInvalidMlstReply = "Invalid MLST reply";
const char* const SqvListingTooLarge = "The listing from %s exceeds MaxListingSize (%d bytes)";

namespace {

// How long an aborted or failed transfer waits for the second reply (the
// one to ABOR, or the closing one after 426) before leaving it to the next
// command; servers send it right after the first.
constexpr int kLateReplyGrace = 1500;
// Replies a resync may skip before it gives up on the conversation.
constexpr int kMaxStaleReplies = 16;

// PASS and ACCT carry secrets: logs and events see "PASS ***".
std::string MaskSecret(const std::string& ALine) {
  for (std::string_view verb : {std::string_view("PASS"), std::string_view("ACCT")}) {
    if (!SameTextAscii(std::string_view(ALine).substr(0, verb.size()), verb)) continue;
    if (ALine.size() > 4 && ALine[4] != ' ' && ALine[4] != '\r') continue;
    std::string masked = std::string(verb) + " ***";
    if (ALine.size() >= 2 && ALine.compare(ALine.size() - 2, 2, "\r\n") == 0) masked += "\r\n";
    return masked;
  }
  return ALine;
}

bool HasLineBreakOrNul(const std::string& AText) {
  return AText.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The path of a 257 reply: RFC 959 quotes it and doubles a quote inside.
// Empty without a complete quoted text.
std::string QuotedPath(const std::string& AText) {
  std::size_t i = AText.find('"');
  if (i == std::string::npos) return {};
  std::string path;
  for (++i; i < AText.size(); ++i) {
    if (AText[i] != '"') {
      path += AText[i];
    } else if (i + 1 < AText.size() && AText[i + 1] == '"') {
      path += '"';
      ++i;
    } else {
      return path;
    }
  }
  return {};
}

// Only decimal digits make a number (no sign, no hex); -1 otherwise. More
// than 18 digits count as none, also when leading zeros would let them fit.
std::int64_t DecimalValue(const std::string& AText) {
  std::int64_t value = 0;
  return AText.size() <= 18 && ParseDecimal(AText, value) ? value : -1;
}

bool IsAscii(const std::string& AText) {
  return std::all_of(AText.begin(), AText.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Codes 100..199: the lone preliminary reply some servers (pure-ftpd) give
// an aborted transfer instead of 426/226.
TqvCodes WithPreliminaryCodes(TqvCodes ACodes) {
  for (int code = 100; code <= 199; ++code) ACodes.push_back(code);
  return ACodes;
}

// Every code: for waits that take whatever reply comes next.
const TqvCodes& AnyReplyCode() {
  static const TqvCodes codes = [] {
    TqvCodes all;
    for (int code = 1; code <= 999; ++code) all.push_back(code);
    return all;
  }();
  return codes;
}

// A listing in memory up to a limit: the byte past it calls AOverLimit
// (which aborts the transfer) and it and the rest are dropped.
class TqvBoundedMemoryStream : public TqvMemoryStream {
public:
  TqvBoundedMemoryStream(std::int64_t ALimit, std::function<void()> AOverLimit)
      : FLimit(ALimit), FOverLimit(std::move(AOverLimit)) {}

  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
    if (FLimit > 0 && !FOver && Position() + ACount > FLimit) {
      FOver = true;
      TqvMemoryStream::Write(ABuffer, std::max<std::int64_t>(FLimit - Position(), 0));
      FOverLimit();
    }
    // Taken, as far as the writer knows: it must not fail before the abort ends the read.
    if (FOver) return ACount;
    return TqvMemoryStream::Write(ABuffer, ACount);
  }
  bool Over() const { return FOver; }

private:
  std::int64_t FLimit;
  std::function<void()> FOverLimit;
  bool FOver = false;
};

// PASS answered 332: without an account the login is not complete.
EqvTcpClientReplyError AccountRequired(const std::string& AReply) {
  return EqvTcpClientReplyError(AReply + " (the server requires an account for ACCT; none is set)", 332);
}

}  // namespace

// Marks a multi-step operation: InProgress stays set all through it, so a
// keep-alive tick or a Close from a handler never puts a command into it.
class TqvFtp::BusyScope {
public:
  explicit BusyScope(TqvFtp& AFtp) : FFtp(AFtp), FOperation(AFtp), FSaved(AFtp.InProgress()) {
    ++FFtp.FBusy;
    FFtp.SetInProgress(true);
  }
  ~BusyScope() {
    --FFtp.FBusy;
    FFtp.SetInProgress(FSaved);
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

private:
  TqvFtp& FFtp;
  OperationScope FOperation;  // also one operation for MaxTime
  bool FSaved;
};

template <class TWait>
void TqvFtp::InStep(TqvFtpStep AStep, const std::string& ACommand, TWait&& AWait) {
  try {
    AWait();
  } catch (const EqvSocketError& e) {
    // Only the waits' own errors; those of other classes (and ones already
    // placed) keep what they are.
    if (typeid(e) != typeid(EqvSocketError) || !IsWaitLimitError(e.ErrorCode())) throw;
    int timeOut = TimeOut();
    if (AStep == fsConnect && ConnectTimeOut() != 0) timeOut = ConnectTimeOut();
    throw EqvFtpWaitError(e, AStep, ACommand, timeOut);
  }
}

TqvFtp::TqvFtp(TqvComponent* AOwner) : TqvTcpCommandClient(AOwner) {}

TqvFtp::~TqvFtp() { DestroyClient(); }

// ---------------------------------------------------------------------------
// Properties

void TqvFtp::SetTransferMode(TqvFtpTransferMode AValue) {
  if (AValue == FTransferMode) return;
  FTransferMode = AValue;
  DoChanged();
}

void TqvFtp::SetTransferStructure(TqvFtpTransferStructure AValue) {
  if (AValue == FTransferStructure) return;
  FTransferStructure = AValue;
  DoChanged();
}

void TqvFtp::SetPassiveMode(bool AValue) {
  if (AValue == FPassiveMode) return;
  FPassiveMode = AValue;
  DoChanged();
}

void TqvFtp::SetTransferType(TqvFtpTransferType AValue) {
  if (AValue == FTransferType) return;
  FTransferType = AValue;
  DoChanged();
}

void TqvFtp::SetDataProtection(bool AValue) {
  if (AValue == FDataProtection) return;
  FDataProtection = AValue;
  DoChanged();
}

void TqvFtp::DoSetUseTLS(TqvClientTlsMode AValue) {
  if (AValue == UseTLS()) return;
  if (!Loading() && AValue != TqvClientTlsMode::ctNone) {
    SetPassiveMode(true);
    SetDataProtection(true);
  }
  TqvTcpCommandClient::DoSetUseTLS(AValue);
}

bool TqvFtp::ProtectsData() const { return UseTLS() != TqvClientTlsMode::ctNone && FDataProtection; }

void TqvFtp::SetDataPortBegin(int AValue) {
  if (AValue == FDataPortBegin) return;
  FDataPortBegin = AValue;
  DoChanged();
}

void TqvFtp::SetDataPortEnd(int AValue) {
  if (AValue == FDataPortEnd) return;
  FDataPortEnd = AValue;
  DoChanged();
}

void TqvFtp::SetDataHost(const std::string& AValue) {
  if (AValue == FDataHost) return;
  FDataHost = AValue;
  DoChanged();
}

void TqvFtp::SetFileNameEncoding(TqvFtpFileNameEncoding AValue) {
  if (AValue == FFileNameEncoding) return;
  FFileNameEncoding = AValue;
  DoChanged();
}

void TqvFtp::SetPassiveUseReplyHost(bool AValue) {
  if (AValue == FPassiveUseReplyHost) return;
  FPassiveUseReplyHost = AValue;
  DoChanged();
}

void TqvFtp::SetAccount(const std::string& AValue) {
  if (AValue == FAccount) return;
  FAccount = AValue;
  DoChanged();
}

void TqvFtp::SetExtendedMode(TqvFtpExtendedMode AValue) {
  if (AValue == FExtendedMode) return;
  FExtendedMode = AValue;
  DoChanged();
}

void TqvFtp::SetListingCommand(TqvFtpListingCommand AValue) {
  if (AValue == FListingCommand) return;
  FListingCommand = AValue;
  DoChanged();
}

void TqvFtp::SetMaxListingSize(std::int64_t AValue) {
  if (AValue == FMaxListingSize) return;
  FMaxListingSize = AValue;
  DoChanged();
}

void TqvFtp::SetMinBytesPerSec(int AValue) {
  if (AValue == FMinBytesPerSec) return;
  FMinBytesPerSec = AValue;
  DoChanged();
}

void TqvFtp::SetMinSpeedTime(int AValue) {
  if (AValue == FMinSpeedTime) return;
  FMinSpeedTime = AValue;
  DoChanged();
}

// ---------------------------------------------------------------------------
// Connection and session

TqvTcpClientConnection& TqvFtp::GetConnection() { return OwnConnection(); }

TqvTcpProxy* TqvFtp::GetProxy() {
  if (FHttpProxy && UsesHttpProxy()) return FHttpProxy.get();
  return Proxy();
}

bool TqvFtp::UsesHttpProxy() const {
  return FProxySettings.ProxyType() == ptHttpConnect && !FProxySettings.Server().empty();
}

bool TqvFtp::UsesFtpProxyServer() const {
  const TqvFtpProxyType type = FProxySettings.ProxyType();
  return type != ptNone && type != ptHttpConnect && !FProxySettings.Server().empty();
}

void TqvFtp::OpenConnection(const std::string& AServer, int APort) {
  if (UsesHttpProxy()) {
    if (!FHttpProxy) FHttpProxy = std::make_unique<TqvHttpProxy>();
    FHttpProxy->SetServer(FProxySettings.Server());
    FHttpProxy->SetPort(FProxySettings.Port());
    FHttpProxy->SetUserName(FProxySettings.UserName());
    FHttpProxy->SetPassword(FProxySettings.Password());
  }
  std::string host = AServer;
  int port = APort;
  if (UsesFtpProxyServer()) {
    host = FProxySettings.Server();
    port = FProxySettings.Port();
  }
  FControlHost = host;
  FLastCommand.clear();
  InStep(fsConnect, Format(host.find(':') != std::string::npos ? "[%s]:%d" : "%s:%d", host, port), [&] {
    if (TqvTcpProxy* proxy = GetProxy()) {
      // Our own connection, tunnelled; an FTP proxy behind the tunnel is
      // reached the same way.
      TqvTcpClientConnection& c = OwnConnection();
      c.ClearAbort();
      c.SetNetworkStream(std::make_unique<TqvNetworkStream>());
      proxy->OpenTunnel(&c, host, port);
      c.SetNetworkStream(CreateNetworkStream());
      c.OpenSession();
      return;
    }
    TqvTcpCommandClient::OpenConnection(host, port);
  });
}

void TqvFtp::PerformOpen() {
  // Refused before anything connects: no half-sent login.
  CheckLoginText();
  TqvTcpCommandClient::PerformOpen();
}

void TqvFtp::CheckLoginText() {
  const std::pair<const std::string*, const char*> fields[] = {
      {&UserName(), "The user name"},
      {&Password(), "The password"},
      {&Server(), "The server name"},
      {&FProxySettings.UserName(), "The proxy user name"},
      {&FProxySettings.Password(), "The proxy password"},
      {&FProxySettings.Server(), "The proxy server name"},
      {&FAccount, "The account"},
  };
  for (const auto& [value, what] : fields)
    if (HasLineBreakOrNul(*value))
      throw EqvFtpError(Format("%s contains a line break or NUL character", what), qvUnsafeCommandCode);
}

void TqvFtp::PerformClose(bool ANotifyPeer) {
  // A Close from a handler during a transfer ends the transfer as well;
  // InProgress (set all through it) keeps QUIT out of it.
  if (FDataConnection) FDataConnection->Abort();
  TqvTcpCommandClient::PerformClose(ANotifyPeer);
}

void TqvFtp::ReleaseResources() {
  FDataConnection.reset();
  FHttpProxy.reset();
  FFeatures.Clear();
  TqvTcpCommandClient::ReleaseResources();
}

void TqvFtp::SendKeepAlive() {
  if (InProgress() || FBusy > 0 || !Active()) return;
  Noop();
}

void TqvFtp::StartSession() {
  FFeatures.Clear();
  ForgetSentSettings();
  SetUtf8Enabled(false);
  FResyncNeeded = false;
  FEpsvRefused = false;
  FEprtRefused = false;
  ClearResponse();
  // RFC 959 5.4: a 120 ("ready in N minutes") comes before the 220.
  static const TqvCodes greeting = WithPreliminaryCodes({220});
  for (int waited = 0; WaitResponseFrom(greeting) < 200; ++waited)
    if (waited >= kMaxStaleReplies) throw EqvTcpClientReplyError(LastReplyText(), LastResponseCode());
  StartExplicitTls();
  Login();
  DiscoverFeatures();
}

void TqvFtp::StartTls() {
  SendCommand("AUTH TLS", {234});
  TqvTcpCommandClient::StartTls();
}

void TqvFtp::EndSession() {
  FFeatures.Clear();
  SetUtf8Enabled(false);
  // A stale reply before QUIT's is only a swallowed refusal: no resync to
  // delay the close.
  FResyncNeeded = false;
  SendCommandQuiet("QUIT", {220, 221});
}

std::string TqvFtp::TargetHostText() {
  return Port() == 21 ? Server() : Format("%s:%d", Server(), Port());
}

void TqvFtp::LoginProxy() {
  if (FProxySettings.UserName().empty()) return;
  SendCommandFmt("USER %s", {FProxySettings.UserName()}, {230, 331});
  if (LastResponseCode() == 331) SendCommandFmt("PASS %s", {FProxySettings.Password()}, {230});
}

// PASS answered 332 (RFC 959): the login ends with ACCT.
void TqvFtp::SendAccountIfAsked() {
  if (LastResponseCode() != 332) return;
  if (FAccount.empty()) throw AccountRequired(LastReplyText());
  SendCommandFmt("ACCT %s", {FAccount}, {202, 230});
}

void TqvFtp::LoginUserPass(const std::string& AUserFormat, const std::vector<TqvFormatArg>& AUserArgs) {
  SendCommandFmt(AUserFormat, AUserArgs, {230, 232, 331});
  if (LastResponseCode() == 331) SendCommandFmt("PASS %s", {Password()}, {230, 332});
  SendAccountIfAsked();
}

void TqvFtp::Login() {
  const std::string& u = UserName();
  const std::string& pu = FProxySettings.UserName();
  const std::string& pp = FProxySettings.Password();
  switch (FProxySettings.ProxyType()) {
    case ptUserSite:
      LoginProxy();
      LoginUserPass("USER %s@%s", {u, TargetHostText()});
      break;
    case ptSite:
      LoginProxy();
      SendCommandFmt("SITE %s", {TargetHostText()}, {220});
      LoginUserPass("USER %s", {u});
      break;
    case ptOpen:
      LoginProxy();
      SendCommandFmt("OPEN %s", {TargetHostText()}, {220});
      LoginUserPass("USER %s", {u});
      break;
    case ptUserPass:
      SendCommandFmt("USER %s@%s@%s", {u, pu, TargetHostText()}, {230, 232, 331});
      if (LastResponseCode() == 331) {
        if (pp.empty())
          SendCommandFmt("PASS %s", {Password()}, {230, 332});
        else
          SendCommandFmt("PASS %s@%s", {Password(), pp}, {230, 332});
        SendAccountIfAsked();
      }
      break;
    case ptTransparent:
      LoginProxy();
      LoginUserPass("USER %s", {u});
      break;
    case ptCustomProxy:
      DoCustomFtpProxy();
      break;
    case ptAccount:
      SendCommandFmt("USER %s", {u}, {230, 232, 331});
      if (LastResponseCode() == 331) SendCommandFmt("PASS %s", {Password()}, {230, 332});
      if (pp.empty()) SendAccountIfAsked();
      if (!pp.empty()) SendCommandFmt("ACCT %s", {pp}, {230});
      break;
    case ptNone:
    case ptHttpConnect:
    default:
      LoginUserPass("USER %s", {u});
      break;
  }
}

void TqvFtp::DiscoverFeatures() {
  FFeatures.Clear();
  CheckActive();
  const bool replied = IgnoreExchangeErrors("a server that refuses FEAT has no features to tell",
                                            [this] { SendCommand("FEAT", {211}); });
  if (replied) {
    // The features are the lines between the first and the final line of
    // the reply. (Stopping at a line containing "END" would cut the list
    // at a feature such as "XSEND" and lose UTF8 behind it.)
    const TqvStringList& response = Response();
    for (int i = FReplyStart + 1; i + 1 < FResponsePos; ++i) {
      std::string feature = TrimText(response[i]);
      if (!feature.empty()) FFeatures.Add(feature);
    }
  }
  SetUtf8Enabled(FFeatures.IndexOf("UTF8") >= 0);
}

void TqvFtp::DoCustomFtpProxy() {
  if (!OnCustomFtpProxy) throw EqvFtpError(SqvCustomFtpProxyRequired, qvCustomFtpProxyRequiredCode);
  OnCustomFtpProxy(this);
}

void TqvFtp::DoDirectoryListing(TqvFtpFileInfo& AFileInfo, const std::string& ASource) {
  if (OnDirectoryListing) OnDirectoryListing(this, AFileInfo, ASource);
}

// ---------------------------------------------------------------------------
// Commands and replies

void TqvFtp::CheckCommandText(const std::string& ACommand) {
  if (HasLineBreakOrNul(ACommand)) throw EqvFtpError(SqvUnsafeCommand, qvUnsafeCommandCode);
}

void TqvFtp::DoSendCommand(const std::string& AText) {
  // A setting sent some other way (or one that resets them) leaves the
  // server's settings unknown.
  if (!FSendingSetting) {
    const std::string verb = UpperCaseAscii(AText.substr(0, AText.find_first_of(" \r\n")));
    static const char* const affecting[] = {"MODE", "STRU", "TYPE", "PBSZ", "PROT", "REIN", "AUTH", "CCC", "USER"};
    for (const char* name : affecting)
      if (verb == name) ForgetSentSettings();
  }
  const std::string shown = MaskSecret(AText);
  FLastCommand = shown.substr(0, shown.find_last_not_of("\r\n") + 1);
  TqvTcpCommandClient::DoSendCommand(shown);
}

int TqvFtp::ParseResponseCode(const std::string& ALine) {
  int code = TqvTcpCommandClient::ParseResponseCode(ALine);
  if (code != 0 || (ALine.size() > 3 && ALine[3] == '-')) return code;
  if (ALine.size() < 3) return 0;
  return ParseDecimal(std::string_view(ALine).substr(0, 3), code) ? code : 0;
}

void TqvFtp::ExchangeCommand(const std::string& ACommand, const TqvCodes& ACodes) {
  CheckCommandText(ACommand);
  if (FResyncNeeded) Resync();
  // A 225 is a late reply to an earlier ABOR, unless the caller expects it.
  const bool skip225 = !ACodes.empty() && ACodes[0] != 0 && !CodeAccepted(225, ACodes) && !IsReadUntilOne(ACodes);
  TqvCodes codes;
  if (skip225) codes.push_back(225);
  codes.insert(codes.end(), ACodes.begin(), ACodes.end());
  ClearResponse();
  SendCommandLine(ACommand);
  const int code = WaitResponseFrom(codes);
  if (skip225 && code == 225) WaitResponseFrom(ACodes);
}

// After an aborted or failed transfer the replies to it may still be on
// their way. NOOP's 200 is a reply no transfer ends with: everything before
// it is stale.
void TqvFtp::Resync() {
  FResyncNeeded = false;
  auto stillOutOfStep = OnScopeError([this] { FResyncNeeded = true; });
  ClearResponse();
  SendCommandLine("NOOP");
  for (int stale = 0;; ++stale) {
    const int code = WaitResponseFrom(AnyReplyCode());
    if (code == 200) return;
    if (code == 421) throw EqvTcpClientReplyError(LastReplyText(), code);
    // The conversation is lost, which no reply refused: not a reply error.
    if (stale >= kMaxStaleReplies)
      throw EqvFtpError("The server's replies are out of step: " + LastReplyText(), code);
  }
}

void TqvFtp::ClearResponse() {
  Response().Clear();
  FResponsePos = 0;
  FReplyStart = 0;
}

int TqvFtp::WaitResponseFrom(const TqvCodes& ACodes) {
  TqvStringList& response = Response();
  FReplyStart = FResponsePos;
  if (FResponsePos < response.Count()) {
    // Lines that came with an earlier reply.
    FLastResponseCode = 0;
    const int index = FindResponseCode(FResponsePos, ACodes);
    if (index >= 0) {
      FResponsePos = index + 1;
      return FLastResponseCode;
    }
    if (FLastResponseCode != 0 && !IsReadUntilOne(ACodes))
      throw EqvTcpClientReplyError(TrimText(response.Text()), FLastResponseCode);
  }
  const int known = response.Count();
  int index = -1;
  try {
    InStep(FReplyStep, FReplyStep == fsFinalReply ? FTransferCommand : FLastCommand,
           [&] { index = WaitForCodes(FResponsePos, ACodes); });
  } catch (...) {
    // A refusal (or whatever arrived before a failure) is reported too.
    if (response.Count() > known) DoReceiveResponse(response);
    throw;
  }
  if (index >= 0) FResponsePos = index + 1;
  DoReceiveResponse(response);
  return index >= 0 ? FLastResponseCode : 0;
}

std::string TqvFtp::LastReplyText() {
  const TqvStringList& response = Response();
  std::string text;
  for (int i = FReplyStart; i < FResponsePos && i < response.Count(); ++i) {
    if (!text.empty()) text += "\r\n";
    text += response[i];
  }
  return TrimText(text);
}

void TqvFtp::GetCommandCharSet(const std::string& ACommand, std::string& ACharSet) {
  ACharSet = CharSet();
  if (!FUtf8Enabled || FFileNameEncoding == feUseCharSet) return;
  // Bytes that are no UTF-8 (a name as a listing delivered it) go out as
  // they are: encoding them would change the name the server is asked for.
  if (IsAscii(ACommand) || TqvTranslator::IsUtf8(TqvTranslator::GetBytes(ACommand))) ACharSet = "UTF-8";
}

void TqvFtp::GetResponseCharSet(TqvStream& AData, std::string& ACharSet) {
  ACharSet = CharSet();
  if (!FUtf8Enabled) return;
  if (FFileNameEncoding == feUseUtf8 || (FFileNameEncoding == feAutoDetect && TqvTranslator::IsUtf8(AData)))
    ACharSet = "UTF-8";
}

// ---------------------------------------------------------------------------
// Directory commands

void TqvFtp::ChangeDir(const std::string& ADir) { SendCommandFmt("CWD %s", {ADir}, {200, 250}); }

void TqvFtp::GoToParentDir() { SendCommand("CDUP", {200, 250}); }

std::string TqvFtp::GetCurrentDir() {
  BusyScope busy(*this);
  SendCommand("PWD", {257, 200});
  // The 257 may have come in the same segment as the 200: look at the
  // lines already received before reading more.
  if (LastResponseCode() == 200) WaitResponseFrom({257});
  return QuotedPath(LastReplyText());
}

void TqvFtp::Noop() { SendCommand("NOOP", {200}); }

std::int64_t TqvFtp::GetFileSize(const std::string& ARemoteName) {
  // Checked before TYPE leaves: an unsafe name sends nothing at all.
  CheckCommandText(ARemoteName);
  BusyScope busy(*this);
  // The size depends on the type; one the session already set stands.
  const std::string type = Format("TYPE %s", FtpTransferTypeLetter(FTransferType));
  if (FSentSettings.Type != type) {
    auto sending = SetForScope(FSendingSetting, true);
    auto unknown = OnScopeError([&] { ForgetSentSettings(); });
    SendCommand(type, {200});
    FSentSettings.Type = type;
  }
  SendCommandFmt("SIZE %s", {ARemoteName}, {213});
  const std::string reply = LastReplyText();
  return reply.size() > 3 ? DecimalValue(TrimText(reply.substr(3))) : -1;
}

// ---------------------------------------------------------------------------
// Listings and files

void TqvFtp::GetListing(TqvStringList& AList, const std::string& AParams, bool ADetails) {
  const std::string params = TrimText(AParams);
  std::string command = ADetails ? "LIST" : "NLST";
  if (!params.empty()) command += " " + params;
  ReceiveListing(command, AList);
}

void TqvFtp::GetMlsdListing(TqvStringList& AList, const std::string& APath) {
  // A path may begin or end with spaces: only an empty one is left out.
  ReceiveListing(APath.empty() ? std::string("MLSD") : "MLSD " + APath, AList);
}

void TqvFtp::ReceiveListing(const std::string& ACommand, TqvStringList& AList) {
  FRestartPosition = 0;
  FSkippedListingLines.Clear();
  // Past the limit the transfer is aborted as an Abort button does, so the
  // session stays in step.
  TqvBoundedMemoryStream data(FMaxListingSize, [this] { Abort(); });
  ReceiveData(ACommand, data, 0);
  if (data.Over())
    throw EqvFtpError(Format(SqvListingTooLarge, Server(), FMaxListingSize), qvListingTooLargeCode);
  data.SetPosition(0);
  std::string charSet;
  GetResponseCharSet(data, charSet);
  data.SetPosition(0);
  // An empty listing must empty the list too.
  AList.BeginUpdate();
  AList.Clear();
  auto endUpdate = OnScopeExit([&] { AList.EndUpdate(); });
  const std::string_view bytes(reinterpret_cast<const char*>(data.Memory()), static_cast<std::size_t>(data.Size()));
  SplitFtpListingLines(bytes, charSet, AList, FSkippedListingLines);
}

bool TqvFtp::HasFeature(const std::string& AFeature) const {
  for (int i = 0; i < FFeatures.Count(); ++i) {
    const std::string& line = FFeatures[i];
    const std::string_view word = std::string_view(line).substr(0, line.find(' '));
    if (SameTextAscii(word, AFeature)) return true;
  }
  return false;
}

bool TqvFtp::UsesMlsd() const {
  // MLST implies MLSD (RFC 3659 7.8); some servers name MLSD alone.
  return FListingCommand == lcMlsd ||
         (FListingCommand == lcAuto && (HasFeature("MLST") || HasFeature("MLSD")));
}

void TqvFtp::ListDirectory(const std::string& AParams) {
  if (UsesMlsd()) {
    TqvStringList lines;
    GetMlsdListing(lines, TrimText(AParams));
    TqvFtpMlsdFileInfo info;
    for (int i = 0; i < lines.Count(); ++i) {
      const std::string line = lines[i];
      // A line that is no facts line is reported with a cleared record, as LIST does.
      if (ParseMlsdLine(line, info) != mkDirReference) DoDirectoryListing(info, line);
    }
    return;
  }
  TqvStringList lines;
  GetListing(lines, AParams, true);
  // VMS puts a long name on a line of its own, the rest of the entry below.
  JoinFtpListingLines(lines);
  TqvFtpFileInfo info;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string line = lines[i];
    info.Parse(line);
    DoDirectoryListing(info, line);
  }
}

void TqvFtp::Download(const std::string& ARemoteName, TqvStream& ADestination) {
  CheckCommandText(ARemoteName);
  OperationScope operation(*this);
  FRestartPosition = ADestination.Position();
  std::int64_t total = 0;
  if (OnProgress) {
    try {
      total = std::max<std::int64_t>(GetFileSize(ARemoteName), 0);
    } catch (const EqvTcpClientLimitError&) {
      throw;  // the connection is closed
    } catch (const EqvFtpWaitError&) {
      throw;  // a server that does not answer would not answer RETR either
    } catch (const EqvSocketError&) {
      total = 0;
    }
  }
  ReceiveData(Format("RETR %s", ARemoteName), ADestination, total);
}

void TqvFtp::Upload(TqvStream& ASource, const std::string& ARemoteName) {
  FRestartPosition = 0;
  SendData("STOR " + ARemoteName, ASource, ASource.Size());
}

void TqvFtp::GetFileInfo(const std::string& ARemoteName, TqvFtpMlsdFileInfo& AInfo) {
  CheckCommandText(ARemoteName);
  BusyScope busy(*this);
  SendCommandFmt("MLST %s", {ARemoteName}, {250});
  // 250- then one facts line that begins with a space, then 250; some
  // servers send the facts line without its space.
  const TqvStringList& response = Response();
  for (int i = FReplyStart + 1; i + 1 < FResponsePos && i < response.Count(); ++i) {
    std::string_view line = response[i];
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (ParseMlsdLine(line, AInfo) == mkEntry) return;
  }
  AInfo.Assign(nullptr);
  throw EqvFtpError(Format("%s: %s", SqvInvalidMlstReply, LastReplyText()), qvInvalidMlstReplyCode);
}

TqvDateTime TqvFtp::GetModifiedTime(const std::string& ARemoteName) {
  CheckCommandText(ARemoteName);
  BusyScope busy(*this);
  SendCommandFmt("MDTM %s", {ARemoteName}, {213});
  const std::string reply = LastReplyText();
  TqvDateTime time = 0;
  if (reply.size() <= 3 || !ParseFtpTimeVal(TrimText(reply.substr(3)), time)) return 0;
  return time;
}

void TqvFtp::SetModifiedTime(const std::string& ARemoteName, TqvDateTime ATime) {
  CheckCommandText(ARemoteName);
  if (!HasFeature("MFMT")) throw EqvFtpError(Format(SqvFeatureNotOffered, "MFMT"), qvFeatureNotOfferedCode);
  SendCommandFmt("MFMT %s %s", {FormatFtpTimeVal(ATime), ARemoteName}, {213});
}

std::int64_t TqvFtp::ResumeOffset(const std::string& ARemoteName) {
  int refusal = 0;
  try {
    const std::int64_t size = GetFileSize(ARemoteName);
    if (size >= 0) return size;
  } catch (const EqvTcpClientReplyError& e) {
    refusal = e.ErrorCode();
  }
  if (HasFeature("MLST")) {
    try {
      TqvFtpMlsdFileInfo info;
      GetFileInfo(ARemoteName, info);
      if (info.IsDirectory()) throw EqvFtpError(SqvRemoteSizeUnknown, qvRemoteSizeUnknownCode);
      return info.Size();
    } catch (const EqvTcpClientReplyError& e) {
      refusal = e.ErrorCode();
    }
  }
  // 550 is "no such file": the upload starts from the beginning.
  if (refusal == 550) return 0;
  throw EqvFtpError(SqvRemoteSizeUnknown, qvRemoteSizeUnknownCode);
}

void TqvFtp::ResumeUpload(TqvStream& ASource, const std::string& ARemoteName) {
  CheckCommandText(ARemoteName);
  BusyScope busy(*this);
  const std::int64_t total = ASource.Size();
  // The offset to continue from; -1 when the remote file is complete already.
  auto offsetToSend = [&] {
    const std::int64_t offset = ResumeOffset(ARemoteName);
    if (offset > total)
      throw EqvFtpError(Format("%s (%d > %d bytes): %s", SqvRemoteFileLarger, offset, total, ARemoteName),
                        qvRemoteFileLargerCode);
    if (offset == total && offset > 0) {
      FRestartPosition = total;
      return std::int64_t(-1);
    }
    return offset;
  };
  std::int64_t offset = offsetToSend();
  if (offset < 0) return;
  if (offset == 0) {
    Upload(ASource, ARemoteName);
    return;
  }
  try {
    FRestartPosition = offset;
    SendData("STOR " + ARemoteName, ASource, total);
    return;
  } catch (const EqvTcpClientReplyError&) {
    // REST, or STOR after it, refused (proftpd without AllowStoreRestart):
    // the remote file, whatever it holds now, is continued with APPE.
  }
  offset = offsetToSend();
  if (offset < 0) return;
  FRestartPosition = offset;
  FAppending = true;
  auto appended = OnScopeExit([this] { FAppending = false; });
  SendData("APPE " + ARemoteName, ASource, total);
}

void TqvFtp::Abort() {
  if (!FTransfer.Running || FTransfer.FinalReceived || !Active()) return;
  if (FTransfer.AbortRequested || FTransfer.AbortSent) return;  // one ABOR, one reply to it
  if (FTransfer.CommandSent) {
    FTransfer.AbortSent = true;
    SendCommandLine("ABOR");
  } else {
    // Nothing runs on the server yet: the transfer stops before its command.
    FTransfer.AbortRequested = true;
  }
  if (FDataConnection) FDataConnection->Abort();
}

// ---------------------------------------------------------------------------
// Transfers

void TqvFtp::ReceiveData(const std::string& ACommand, TqvStream& ADestination, std::int64_t ATotalBytes) {
  Transfer(ACommand, ADestination, false, ATotalBytes);
}

void TqvFtp::SendData(const std::string& ACommand, TqvStream& ASource, std::int64_t ATotalBytes) {
  Transfer(ACommand, ASource, true, ATotalBytes);
}

void TqvFtp::Transfer(const std::string& ACommand, TqvStream& AData, bool AUpload, std::int64_t ATotalBytes) {
  // Refused before PASV or PORT leaves, not halfway through the exchange.
  CheckCommandText(ACommand);
  CheckPassiveRequired();
  CheckActive();
  BusyScope busy(*this);
  FTransfer = TransferState();
  FTransfer.Running = true;
  FTransferCommand = ACommand;
  const TqvCodes preliminary = AUpload ? TqvCodes{110, 125, 150} : TqvCodes{125, 150, 154};
  try {
    SetTransferParameters();
    if (!FTransfer.AbortRequested) {
      if (FPassiveMode)
        OpenPassive(ACommand, preliminary, ATotalBytes);
      else
        OpenActive(ACommand, preliminary, ATotalBytes);
    }
    if (FTransfer.CommandSent && !FTransfer.Settled) {
      // The server accepted the transfer: a destination that makes its file
      // only now (TqvFtpDownloadFile) does, also for an empty file.
      if (!AUpload) AData.SetPosition(FRestartPosition);
      std::exception_ptr dataFailure;
      bool stalled = false;
      try {
        InStep(fsData, ACommand, [&] { MoveData(AData, AUpload); });
      } catch (const EqvSocketError& e) {
        // The server's final reply says why; read it before reporting.
        dataFailure = std::current_exception();
        stalled = dynamic_cast<const EqvFtpWaitError*>(&e) != nullptr;
        IgnoreErrors<EqvSocketError>("the data connection's own error is the one to report",
                                     [this] { FDataConnection->Close(false); });
      }
      if (stalled)
        TakeFinalReplyAfterStall();
      else
        WaitFinalReply();
      if (dataFailure && !FTransfer.AbortSent) std::rethrow_exception(dataFailure);
    }
  } catch (const EqvSocketError& e) {
    if (FTransfer.CommandSent && !FTransfer.Settled) {
      FResyncNeeded = true;
      // Waiting on would only repeat the time-out: for the final reply,
      // for QUIT, for the next command's resync.
      if (dynamic_cast<const EqvFtpWaitError*>(&e)) DropSession();
    }
    const bool abortedEarly = FTransfer.AbortRequested && !FTransfer.CommandSent;
    FreeDataConnection();
    // What failed before the command left was cut short by the Abort.
    if (abortedEarly) return;
    throw;
  } catch (...) {
    if (FTransfer.CommandSent && !FTransfer.Settled) FResyncNeeded = true;
    FreeDataConnection();
    throw;
  }
  FreeDataConnection();
}

void TqvFtp::FreeDataConnection() {
  FDataConnection.reset();
  FTransfer = TransferState();
  FTransferCommand.clear();
}

void TqvFtp::CheckPassiveRequired() {
  if (!FPassiveMode && GetProxy()) throw EqvFtpError(SqvPassiveModeRequired, qvPassiveModeRequiredCode);
}

void TqvFtp::SetTransferParameters() {
  // Each goes once per session and again only when it changes: a round trip
  // each before every file would cost more than a small file's transfer.
  SendSetting("MODE %s", {FtpTransferModeLetter(FTransferMode)}, {200, 500, 502}, FSentSettings.Mode);
  SendSetting("STRU %s", {FtpTransferStructureLetter(FTransferStructure)}, {200, 500, 502}, FSentSettings.Structure);
  SendSetting("TYPE %s", {FtpTransferTypeLetter(FTransferType)}, {200, 500, 502}, FSentSettings.Type);
  if (UseTLS() == TqvClientTlsMode::ctNone) return;
  // A refusal leaves the data connections as DataProtection says.
  SendSetting("PBSZ 0", {}, {200}, FSentSettings.BufferSize);
  SendSetting("PROT %s", {FDataProtection ? "P" : "C"}, {200}, FSentSettings.Protection);
}

void TqvFtp::SendSetting(const std::string& AFormat, const std::vector<TqvFormatArg>& AArgs,
                         const TqvCodes& ACodes, std::string& ASent) {
  CheckActive();
  const std::string command = FormatArgs(AFormat, AArgs);
  if (command == ASent) return;
  auto sending = SetForScope(FSendingSetting, true);
  // Unknown again if the exchange ends the session's conversation.
  auto unknown = OnScopeError([&] { ForgetSentSettings(); });
  try {
    SendCommand(command, ACodes);
  } catch (const EqvFtpWaitError&) {
    throw;
  } catch (const EqvTcpClientLimitError&) {
    throw;  // the connection is closed
  } catch (const EqvSocketError&) {
    // Optional: the transfer goes on with the server's setting.
  }
  ASent = command;
}

void TqvFtp::OpenPassive(const std::string& ACommand, const TqvCodes& APreliminary, std::int64_t ATotalBytes) {
  FDataConnection = std::make_unique<TqvTcpClientConnection>();
  auto& c = static_cast<TqvTcpClientConnection&>(*FDataConnection);
  // Plain names, not a structured binding: the connect below captures them.
  const std::pair<std::string, int> passive = EnterPassiveMode();
  const std::string& host = passive.first;
  const int port = passive.second;
  if (FTransfer.AbortRequested) return;
  TqvTcpProxy* proxy = GetProxy();
  if (proxy) {
    c.SetNetworkStream(std::make_unique<TqvNetworkStream>());
    // The tunnel's exchange waits as the transfer will.
    SetupTransport(c);
    InStep(fsDataConnection, ACommand, [&] { proxy->OpenTunnel(&c, host, port); });
  }
  PrepareDataConnection(c, host, port, ATotalBytes);
  if (!SendTransferCommand(ACommand)) return;
  // The preliminary reply is awaited also when connecting failed: a refusal
  // (425) says more than the connect error.
  std::exception_ptr connectFailure;
  try {
    InStep(fsDataConnection, ACommand, [&] {
      if (proxy)
        c.OpenSession();
      else if (!FirewallSettings().Server().empty())
        c.Open(ResolvePreferIPv4(FirewallSettings().Server(), c), FirewallSettings().Port());
      else
        c.Open(host, port);
    });
  } catch (const EqvSocketError&) {
    connectFailure = std::current_exception();
  }
  ApplyAbort();
  WaitPreliminary(APreliminary);
  if (connectFailure && !FTransfer.AbortSent && !FTransfer.Settled) std::rethrow_exception(connectFailure);
}

void TqvFtp::OpenActive(const std::string& ACommand, const TqvCodes& APreliminary, std::int64_t ATotalBytes) {
  FDataConnection = std::make_unique<TqvTcpServerConnection>();
  auto& c = static_cast<TqvTcpServerConnection&>(*FDataConnection);
  PrepareDataConnection(c, ATotalBytes);
  const auto [host, port] = StartListening(c);
  if (FTransfer.AbortRequested) return;
  SendPort(host, port);
  if (!SendTransferCommand(ACommand)) return;
  WaitPreliminary(APreliminary);
  if (FTransfer.Settled) return;
  ApplyAbort();
  InStep(fsDataConnection, ACommand, [&] {
    WaitConnectBack(c);
    c.AcceptConnection();
  });
}

bool TqvFtp::UsesExtendedCommands() {
  // PASV and PORT cannot carry the address of an IPv6 target.
  return FExtendedMode == emAlways || ControlTargetHost().find(':') != std::string::npos;
}

// A server that cannot connect back says so on the control connection: its
// final reply ends the wait at once instead of the data time-out.
void TqvFtp::WaitConnectBack(TqvTcpServerConnection& AConnection) {
  TqvTcpClientConnection& control = GetConnection();
  AConnection.SelectEvents(FD_ACCEPT);
  const std::uint64_t start = GetTickCount64();
  const int timeOut = AConnection.TimeOut();
  for (;;) {
    if (FResponsePos >= Response().Count()) {
      pollfd fds[3] = {{AConnection.NetworkEvent().Handle(), POLLIN, 0},
                       {control.NetworkEvent().Handle(), POLLIN, 0},
                       {AConnection.AbortEvent().Fd(), POLLIN, 0}};
      const std::uint64_t now = GetTickCount64();
      const std::uint64_t spent = now - start;
      if (timeOut > 0 && spent >= static_cast<std::uint64_t>(timeOut)) RaiseSocketError(SqvTimeoutError, qvTimeoutErrorCode);
      int left = timeOut > 0 ? timeOut - static_cast<int>(spent) : -1;
      // The operation's time limit, as the connection's own waits have it.
      if (AConnection.MaxTime() > 0 && AConnection.OperationStart() != 0) {
        const std::uint64_t end = AConnection.OperationStart() + static_cast<std::uint64_t>(AConnection.MaxTime());
        if (now >= end) RaiseSocketError(Format(SqvTimeLimitError, AConnection.MaxTime()), qvTimeLimitErrorCode);
        if (left < 0 || end - now < static_cast<std::uint64_t>(left)) left = static_cast<int>(end - now);
      }
      const int r = MsgWaitForObjects(fds, 3, left, !DisableGuiProcessing());
      if (r == 3) TqvMessageQueue::Current().DispatchPending();
      if (r == 3 || r == WAIT_TIMEOUT_RESULT) continue;
      if (r != 1) return;  // connected, aborted, timed out or failed: the accept tells
    }
    const int code = WaitResponseFrom(AnyReplyCode());
    if (code < 200) continue;  // a second preliminary reply
    if (code == 425 || code == 426 || code == 450 || code == 451 || (code >= 500 && code <= 599)) {
      FTransfer.Settled = true;
      throw EqvTcpClientReplyError(TrimText(Response().Text()), code);
    }
    // Any other reply is the final one's business.
    FResponsePos = FReplyStart;
    return;
  }
}

// 425 to PASV or EPSV: the server found no port to listen on this time (a
// server forking a process per session may bind a port of its range that
// another session is about to listen on). A transient refusal: once more.
void TqvFtp::SendPassiveCommand(const std::string& ACommand, const TqvCodes& ACodes) {
  try {
    SendCommand(ACommand, ACodes);
  } catch (const EqvTcpClientReplyError& e) {
    if (e.ErrorCode() != 425) throw;
    SendCommand(ACommand, ACodes);
  }
}

std::pair<std::string, int> TqvFtp::EnterPassiveMode() {
  if (UsesExtendedCommands() && !FEpsvRefused) {
    SendPassiveCommand("EPSV", {229, 500, 502});
    if (LastResponseCode() == 229) {
      const std::string reply = LastReplyText();
      int port = 0;
      if (!ParseExtendedPassiveReply(reply, port))
        throw EqvFtpError(std::string(SqvInvalidPassiveReply) + ": " + reply, qvInvalidPassiveReplyCode);
      // EPSV names no host: the data connection goes where the control one does.
      return {ControlTargetHost(), port};
    }
    FEpsvRefused = true;
  }
  SendPassiveCommand("PASV", {227});
  const std::string reply = LastReplyText();
  std::string replyHost;
  int port = 0;
  if (!ParsePassiveReply(reply, replyHost, port))
    throw EqvFtpError(std::string(SqvInvalidPassiveReply) + ": " + reply, qvInvalidPassiveReplyCode);
  return {PassiveHost(replyHost), port};
}

std::string TqvFtp::PassiveHost(const std::string& AReplyHost) {
  if (!FPassiveUseReplyHost) return ControlTargetHost();
  // A server behind NAT announces its private address: try its public one.
  if (!TqvIPAddress::IsPrivateIPv4(AReplyHost)) return AReplyHost;
  const std::string& name =
      FProxySettings.ProxyType() != ptNone && !FProxySettings.Server().empty() ? FProxySettings.Server() : Server();
  std::string address;
  IgnoreErrors<EqvSocketError>("a name that does not resolve leaves the announced address",
                               [&] { address = ResolvePreferIPv4(name, *FDataConnection); });
  if (!address.empty() && !TqvIPAddress::IsPrivateIPv4(address)) return address;
  return AReplyHost;
}

std::string TqvFtp::ControlTargetHost() {
  TqvTcpClientConnection& c = GetConnection();
  if (GetProxy()) return FControlHost;
  if (auto* socks = dynamic_cast<TqvSocksNetworkStream*>(c.NetworkStreamOrNull())) return socks->DestinationHost();
  if (!FirewallSettings().Server().empty() || c.RemoteIP().empty()) return FControlHost;
  return c.RemoteIP();
}

std::string TqvFtp::ResolvePreferIPv4(const std::string& AHost, TqvSyncConnection& AConnection) {
  return TqvHostResolver::GetIPAddress(AHost, false, &AConnection.AbortEvent(), AConnection.AbortedFlag());
}

std::pair<std::string, int> TqvFtp::StartListening(TqvTcpServerConnection& AConnection) {
  const int port = FDataPortBegin != 0 && FDataPortEnd != 0 ? AConnection.Listen(FDataPortBegin, FDataPortEnd)
                                                             : AConnection.Listen(0);
  return {FDataHost.empty() ? AConnection.LocalBinding() : FDataHost, port};
}

void TqvFtp::SendPort(const std::string& AHost, int APort) {
  const std::string address = ResolvePreferIPv4(AHost, *FDataConnection);
  const bool v6 = address.find(':') != std::string::npos;
  if ((v6 || UsesExtendedCommands()) && !(FEprtRefused && !v6)) {
    const std::string extended = FormatExtendedPortArgument(address, APort);
    if (extended.empty())
      throw EqvFtpError(Format("%s for EPRT: %s", SqvInvalidHostAddress, address), qvInvalidHostAddressCode);
    // PORT cannot carry an IPv6 address: a refusal then is the error.
    SendCommand("EPRT " + extended, v6 ? TqvCodes{200} : TqvCodes{200, 500, 502});
    if (LastResponseCode() == 200) return;
    FEprtRefused = true;
  }
  const std::string argument = FormatPortArgument(address, APort);
  if (argument.empty())
    throw EqvFtpError(Format("%s for PORT: %s", SqvInvalidHostAddress, address), qvInvalidHostAddressCode);
  SendCommand("PORT " + argument, {200});
}

void TqvFtp::SendRestart() {
  if (FRestartPosition > 0 && !FAppending) SendCommandFmt("REST %d", {FRestartPosition}, {350});
}

bool TqvFtp::SendTransferCommand(const std::string& ACommand) {
  if (FTransfer.AbortRequested) return false;
  SendRestart();
  ClearResponse();
  FTransfer.CommandSent = true;
  SendCommandLine(ACommand);
  // An Abort during REST: the restart marker is set on the server, so the
  // command must still go (and be aborted) rather than be left to apply to
  // the next transfer.
  if (FTransfer.AbortRequested && !FTransfer.AbortSent) {
    FTransfer.AbortSent = true;
    SendCommandLine("ABOR");
  }
  return true;
}

void TqvFtp::WaitPreliminary(const TqvCodes& ACodes) {
  try {
    WaitResponseFrom(ACodes);
  } catch (const EqvTcpClientReplyError&) {
    // The server refused the command: its reply is in. An ABOR sent
    // meanwhile still earns one, and an aborted transfer ends quietly.
    FTransfer.Settled = true;
    if (!FTransfer.AbortSent) throw;
    FResyncNeeded = true;
  }
}

void TqvFtp::ApplyAbort() {
  // Opening or listening made a new socket and forgot an earlier Abort.
  if (FDataConnection && (FTransfer.AbortRequested || FTransfer.AbortSent)) FDataConnection->Abort();
}

void TqvFtp::MoveData(TqvStream& AData, bool AUpload) {
  TqvTcpConnection& c = *FDataConnection;
  if (AUpload) {
    if (!c.Active()) return;
    AData.SetPosition(FRestartPosition);
    c.WriteData(&AData);
    FRestartPosition = AData.Position();
    c.Close(true);
    return;
  }
  TqvNetworkStream* stream = c.NetworkStreamOrNull();
  if (!c.Active() && !(stream && stream->DataPending())) return;
  AData.SetPosition(FRestartPosition);
  c.ReadData(&AData);
  FRestartPosition = AData.Position();
  if (c.Active()) c.Close(true);
}

void TqvFtp::WaitFinalReply() {
  static const TqvCodes finals = WithPreliminaryCodes({225, 226, 250, 426, 450});
  auto step = SetForScope(FReplyStep, fsFinalReply);
  int code;
  do code = WaitResponseFrom(finals);
  while (code < 200 && !FTransfer.AbortSent);  // a stray second preliminary reply
  FTransfer.FinalReceived = true;
  const std::string reply = LastReplyText();
  const bool aborted = FTransfer.AbortSent;
  if (code < 200) {
    FResyncNeeded = true;  // a lone 1xx ends an aborted transfer on pure-ftpd
  } else if (code == 426 || code == 450 || (aborted && (code == 226 || code == 250))) {
    // The reply to ABOR, or the closing reply after 426, follows.
    if (!WaitLateReply()) FResyncNeeded = true;
  } else if (aborted) {
    FResyncNeeded = true;
  }
  FTransfer.Settled = true;
  // Not asked for: the data is incomplete, which must not pass for success.
  if (!aborted && (code == 426 || code == 450)) throw EqvTcpClientReplyError(reply, code);
}

bool TqvFtp::WaitLateReply() {
  TqvTcpClientConnection& c = GetConnection();
  struct RestoreTimeOut {
    TqvTcpClientConnection& C;
    int Saved;
    ~RestoreTimeOut() { C.SetTimeOut(Saved); }
  } restore{c, c.TimeOut()};
  if (restore.Saved <= 0 || restore.Saved > kLateReplyGrace) c.SetTimeOut(kLateReplyGrace);
  try {
    WaitResponseFrom({225, 226});
    return true;
  } catch (const EqvTcpClientReplyError&) {
    return false;  // some other reply: the next command lines up again
  } catch (const EqvSocketError& e) {
    // The time-out or a limit: the second reply is optional.
    if (!IsWaitLimitError(e.ErrorCode())) throw;
    return false;
  }
}

void TqvFtp::TakeFinalReplyAfterStall() {
  TqvTcpClientConnection& c = GetConnection();
  const int saved = c.TimeOut();
  auto restore = OnScopeExit([&] { c.SetTimeOut(saved); });
  // A server that sent nothing for a whole time-out (or too little for a
  // limit) earns no further wait.
  c.SetTimeOut(0);
  IgnoreErrors<EqvSocketError>("the data's own failure is the one to report", [this] { WaitFinalReply(); });
}

void TqvFtp::DropSession() {
  StopKeepAlive();
  const bool wasActive = Active();
  // InProgress (the transfer's) keeps QUIT out of the close.
  IgnoreErrors<EqvSocketError>("the transfer's failure is the one to report", [this] { PerformClose(false); });
  if (wasActive) DoClose();
}

void TqvFtp::PrepareDataConnection(TqvTcpClientConnection& AConnection, const std::string& AHost, int APort,
                                   std::int64_t ATotalBytes) {
  // With protection we are the TLS client; the handshake runs when the
  // connection opens (over a proxy tunnel: with OpenSession).
  std::unique_ptr<TqvNetworkStream> stream;
  if (ProtectsData())
    stream = CreateTlsStream();
  else
    stream = std::make_unique<TqvNetworkStream>();
  // Through a Proxy the tunnel already leads to the target.
  if (!FirewallSettings().Server().empty() && !GetProxy())
    stream = CreateFirewallStream(std::move(stream), AHost, APort);
  AConnection.SetNetworkStream(std::move(stream));
  SetupDataConnection(AConnection, ATotalBytes);
}

void TqvFtp::PrepareDataConnection(TqvTcpServerConnection& AConnection, std::int64_t ATotalBytes) {
  if (ProtectsData()) {
    std::unique_ptr<TqvTlsNetworkStream> tls = CreateTlsStream();
    // RFC 4217 section 7: the FTP client is the TLS client of every data
    // connection, also of one it accepts; servers answer our hello with
    // their certificate and take the control connection's session.
    tls->SetClientRoleOnAccept(true);
    AConnection.SetNetworkStream(std::move(tls));
  } else {
    AConnection.SetNetworkStream(std::make_unique<TqvNetworkStream>());
  }
  SetupDataConnection(AConnection, ATotalBytes);
}

void TqvFtp::SetupTransport(TqvTcpConnection& AConnection) {
  AConnection.SetTimeOut(TimeOut());
  // The operation's clock runs on.
  AConnection.SetMaxTime(MaxTime());
  AConnection.SetOperationStart(GetConnection().OperationStart());
  AConnection.SetBatchSize(BatchSize());
  AConnection.SetBitsPerSec(BitsPerSec());
  AConnection.SetLocalBinding(GetConnection().LocalIP());
  AConnection.SetDisableGuiProcessing(DisableGuiProcessing());
}

void TqvFtp::SetupDataConnection(TqvTcpConnection& AConnection, std::int64_t ATotalBytes) {
  SetupTransport(AConnection);
  AConnection.SetReadUntilClose(true);
  AConnection.SetKeepOnPeerClose(true);
  // An upload ends with our close: the server must still read it all,
  // also when it sent something late (TLS 1.3 session tickets).
  AConnection.SetDrainOnClose(true);
  AConnection.SetMinBytesPerSec(FMinBytesPerSec);
  AConnection.SetMinSpeedTime(FMinSpeedTime);
  AConnection.OnProgress = [this](void*, std::int64_t ABytes, std::int64_t ATotal) { DoProgress(ABytes, ATotal); };
  AConnection.SetBytesToProceed(-1);
  AConnection.InitProgress(FRestartPosition, ATotalBytes);
}

}  // namespace qv
