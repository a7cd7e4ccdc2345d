// The FTP client: session and login (also through FTP proxies), directory
// commands, listings, downloads with restart, uploads and abort over passive
// or active data connections; MLSD and MLST, file times (MDTM, MFMT) and
// upload resume.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../base/qvDateTime.h"
#include "../base/qvStreams.h"
#include "../base/qvStringList.h"
#include "../client/qvTcpCommandClient.h"
#include "qvFtpUtils.h"

namespace qv {

class TqvFtpFileInfo;
class TqvFtpMlsdFileInfo;
class TqvHttpProxy;  // the CONNECT tunnel of ptHttpConnect (http/qvHttpProxy.h)

class EqvFtpError : public EqvTcpClientError {
public:
  using EqvTcpClientError::EqvTcpClientError;
};

// Where a wait of the FTP client was when it ended.
enum TqvFtpStep : int {
  fsConnect,         // the control connection: connect, proxy, SOCKS, implicit TLS
  fsReply,           // the reply to a command (the greeting before any)
  fsDataConnection,  // a transfer's data connection being made
  fsData,            // a transfer's data
  fsFinalReply,      // the reply that ends a transfer
};

// A wait of the FTP client that ran out of time (TimeOut) or into a limit
// (MaxTime, MinBytesPerSec): the text and code of the wait's own error
// ("Timeout error occured", -1; ...), and where it was, for the message
// that shows it.
class EqvFtpWaitError : public EqvSocketError {
public:
  EqvFtpWaitError(const EqvSocketError& AError, TqvFtpStep AStep, std::string ACommand, int ATimeOut)
      : EqvSocketError(AError.Message(), AError.ErrorCode()),
        FStep(AStep),
        FCommand(std::move(ACommand)),
        FTimeOut(ATimeOut) {}
  TqvFtpStep Step() const noexcept { return FStep; }
  // The command line as OnSendCommand shows it (secrets masked), empty for
  // the greeting; for fsConnect the address connected to ("host:port").
  const std::string& Command() const noexcept { return FCommand; }
  // The time-out in force, in ms.
  int TimeOut() const noexcept { return FTimeOut; }

private:
  TqvFtpStep FStep;
  std::string FCommand;
  int FTimeOut;
};

constexpr int qvCustomFtpProxyRequiredCode = -200;
constexpr int qvPassiveModeRequiredCode = -201;
constexpr int qvInvalidPassiveReplyCode = -202;
extern const char* const SqvCustomFtpProxyRequired;   // "The OnCustomFtpProxy event handler required"
extern const char* const SqvPassiveModeRequired;      // "The passive FTP mode is required"
extern const char* const SqvInvalidPassiveReply;      // "Invalid PASV reply"
constexpr int qvFeatureNotOfferedCode = -210;
constexpr int qvRemoteFileLargerCode = -211;
constexpr int qvRemoteSizeUnknownCode = -212;
constexpr int qvInvalidMlstReplyCode = -213;
extern const char* const SqvFeatureNotOffered;        // "The server does not offer %s"
extern const char* const SqvRemoteFileLarger;         // "The remote file is larger than the local one"
extern const char* const SqvRemoteSizeUnknown;        // "The size of the remote file is unknown"
extern const char* const SqvInvalidMlstReply;         // "Invalid MLST reply"
constexpr int qvListingTooLargeCode = -214;
extern const char* const SqvListingTooLarge;          // "The listing from %s exceeds MaxListingSize (%d bytes)"

// The default of TqvFtp::MaxListingSize.
constexpr std::int64_t qvDefaultMaxListingSize = std::int64_t{256} << 20;

enum TqvFtpFileNameEncoding : int { feAutoDetect, feUseUtf8, feUseCharSet };
// What ListDirectory sends: LIST, MLSD, or MLSD when FEAT lists MLST (or
// MLSD) and LIST otherwise.
enum TqvFtpListingCommand : int { lcList, lcMlsd, lcAuto };

// One call per listing line: the parsed record and the raw line.
using TqvDirectoryListingEvent =
    std::function<void(void* Sender, TqvFtpFileInfo& AFileInfo, const std::string& ASource)>;

class TqvFtp : public TqvTcpCommandClient {
public:
  explicit TqvFtp(TqvComponent* AOwner = nullptr);
  ~TqvFtp() override;

  void ChangeDir(const std::string& ADir);
  void GoToParentDir();
  std::string GetCurrentDir();
  void Noop();

  // LIST (ADetails) or NLST into AList, whose content is replaced.
  void GetListing(TqvStringList& AList, const std::string& AParams, bool ADetails);
  // LIST or MLSD (ListingCommand), every line parsed and reported through
  // OnDirectoryListing; MLSD's records are TqvFtpMlsdFileInfo, its cdir and
  // pdir lines are not reported.
  void ListDirectory(const std::string& AParams);
  // MLSD into AList (raw facts lines), whose content is replaced.
  void GetMlsdListing(TqvStringList& AList, const std::string& APath);
  // MLST: the facts of one file or directory into AInfo.
  void GetFileInfo(const std::string& ARemoteName, TqvFtpMlsdFileInfo& AInfo);
  // MDTM, UTC; 0 when the reply holds no valid time.
  TqvDateTime GetModifiedTime(const std::string& ARemoteName);
  // MFMT (UTC, whole seconds); EqvFtpError qvFeatureNotOfferedCode when FEAT
  // does not list it.
  void SetModifiedTime(const std::string& ARemoteName, TqvDateTime ATime);
  // Continues an interrupted upload: ASource is read from the remote file's
  // size (SIZE, else MLST) on, sent with REST + STOR, or APPE when the
  // server refuses that. A remote file larger than ASource is an
  // EqvFtpError (qvRemoteFileLargerCode) and is left as it is.
  void ResumeUpload(TqvStream& ASource, const std::string& ARemoteName);
  // RETR into ADestination, restarting at its current position.
  void Download(const std::string& ARemoteName, TqvStream& ADestination);
  // STOR from the start of ASource.
  void Upload(TqvStream& ASource, const std::string& ARemoteName);
  // SIZE; -1 when the reply holds no number.
  std::int64_t GetFileSize(const std::string& ARemoteName);
  // Stops the transfer in progress (from a message handler while it runs);
  // the transfer returns with what it moved.
  void Abort();

  // The feature lines of the last FEAT reply.
  const TqvStringList& Features() const { return FFeatures; }
  bool Utf8Enabled() const { return FUtf8Enabled; }
  // FEAT lists AFeature (its first word, without regard to case).
  bool HasFeature(const std::string& AFeature) const;
  // The lines the last listing left out, as received: each held a NUL byte,
  // which no command can carry in a name (SplitFtpListingLines).
  const TqvStringList& SkippedListingLines() const { return FSkippedListingLines; }
  // Where the next transfer starts and, after one, where it ended.
  std::int64_t RestartPosition() const { return FRestartPosition; }

  TqvFtpTransferMode TransferMode() const { return FTransferMode; }
  void SetTransferMode(TqvFtpTransferMode AValue);
  TqvFtpTransferStructure TransferStructure() const { return FTransferStructure; }
  void SetTransferStructure(TqvFtpTransferStructure AValue);
  bool PassiveMode() const { return FPassiveMode; }
  void SetPassiveMode(bool AValue);
  TqvFtpTransferType TransferType() const { return FTransferType; }
  void SetTransferType(TqvFtpTransferType AValue);
  TqvFtpProxySettings& ProxySettings() { return FProxySettings; }
  void SetProxySettings(const TqvFtpProxySettings& AValue) { FProxySettings.Assign(AValue); }
  bool DataProtection() const { return FDataProtection; }
  void SetDataProtection(bool AValue);
  int DataPortBegin() const { return FDataPortBegin; }
  void SetDataPortBegin(int AValue);
  int DataPortEnd() const { return FDataPortEnd; }
  void SetDataPortEnd(int AValue);
  // The address PORT or EPRT announces; empty: the local address of the control
  // connection.
  const std::string& DataHost() const { return FDataHost; }
  void SetDataHost(const std::string& AValue);
  TqvFtpFileNameEncoding FileNameEncoding() const { return FFileNameEncoding; }
  void SetFileNameEncoding(TqvFtpFileNameEncoding AValue);
  // False: a passive data connection goes to the host the control
  // connection reached, only the port is taken from the PASV reply (a
  // reply cannot send our data elsewhere). True: the reply's host is
  // used, a private address replaced by the server's public one.
  bool PassiveUseReplyHost() const { return FPassiveUseReplyHost; }
  void SetPassiveUseReplyHost(bool AValue);
  // The account a server asks for after PASS (332), sent with ACCT; empty:
  // none. (The Account proxy type sends its proxy password instead.)
  const std::string& Account() const { return FAccount; }
  void SetAccount(const std::string& AValue);
  // EPSV and EPRT (RFC 2428) on an IPv6 control connection only (emAuto),
  // or on IPv4 too (emAlways). A server that refuses EPSV (500, 502) gets
  // PASV from then on for the rest of the session; likewise EPRT and PORT.
  TqvFtpExtendedMode ExtendedMode() const { return FExtendedMode; }
  void SetExtendedMode(TqvFtpExtendedMode AValue);
  TqvFtpListingCommand ListingCommand() const { return FListingCommand; }
  void SetListingCommand(TqvFtpListingCommand AValue);
  // The most bytes of a listing (LIST, NLST, MLSD) held in memory; 0 or
  // less: no limit. A longer one is aborted (ABOR) at the limit, the session
  // goes on, and the listing fails with EqvFtpError qvListingTooLargeCode
  // (the list is left as it was).
  std::int64_t MaxListingSize() const { return FMaxListingSize; }
  void SetMaxListingSize(std::int64_t AValue);
  // The minimum speed of a transfer's data (0: none): fewer than
  // MinBytesPerSec bytes a second over a period of MinSpeedTime ms (periods
  // counted from the data connection's start) end it with "Transfer below N
  // bytes/s for M ms" (qvSpeedLimitErrorCode). With MaxTime and TimeOut: a
  // transfer ended so does not wait for the server any longer; unless its
  // final reply is in already, the control connection is closed (no QUIT).
  int MinBytesPerSec() const { return FMinBytesPerSec; }
  void SetMinBytesPerSec(int AValue);
  int MinSpeedTime() const { return FMinSpeedTime; }
  void SetMinSpeedTime(int AValue);

  // With ptCustomProxy: performs the whole login.
  TqvNotifyEvent OnCustomFtpProxy;
  TqvDirectoryListingEvent OnDirectoryListing;

  TqvTcpClientConnection& GetConnection() override;
  TqvTcpProxy* GetProxy() override;
  int GetDefaultPort() const override { return 21; }

  // AUTH TLS, then the handshake on the control connection.
  void StartTls() override;

protected:
  // A mode other than ctNone switches passive mode and data protection on
  // (unless stored settings are being loaded).
  void DoSetUseTLS(TqvClientTlsMode AValue) override;
  void OpenConnection(const std::string& AServer, int APort) override;
  void PerformOpen() override;
  void PerformClose(bool ANotifyPeer) override;
  void ReleaseResources() override;
  void SendKeepAlive() override;
  void StartSession() override;
  void EndSession() override;
  int ParseResponseCode(const std::string& ALine) override;
  void ExchangeCommand(const std::string& ACommand, const TqvCodes& ACodes) override;
  void GetCommandCharSet(const std::string& ACommand, std::string& ACharSet) override;
  void GetResponseCharSet(TqvStream& AData, std::string& ACharSet) override;
  void CheckCommandText(const std::string& ACommand) override;
  // Reports PASS and ACCT with the secret masked.
  void DoSendCommand(const std::string& AText) override;

  // A passive data connection aimed at AHost:APort, or an active one.
  virtual void PrepareDataConnection(TqvTcpClientConnection& AConnection, const std::string& AHost, int APort,
                                     std::int64_t ATotalBytes);
  virtual void PrepareDataConnection(TqvTcpServerConnection& AConnection, std::int64_t ATotalBytes);
  virtual void SetUtf8Enabled(bool AValue) { FUtf8Enabled = AValue; }

  virtual void DoCustomFtpProxy();
  virtual void DoDirectoryListing(TqvFtpFileInfo& AFileInfo, const std::string& ASource);

  // The reply machinery of a conversation in which replies follow one
  // another: ClearResponse starts it, WaitResponseFrom takes the next reply
  // (from lines already received first) and returns its code.
  void ClearResponse();
  int WaitResponseFrom(const TqvCodes& ACodes);
  int ResponsePos() const { return FResponsePos; }
  // The lines of the reply WaitResponseFrom took last.
  std::string LastReplyText();

  void ReceiveData(const std::string& ACommand, TqvStream& ADestination, std::int64_t ATotalBytes);
  void SendData(const std::string& ACommand, TqvStream& ASource, std::int64_t ATotalBytes);

private:
  class BusyScope;

  // What the transfer in progress has done so far.
  struct TransferState {
    bool Running = false;
    bool CommandSent = false;     // the transfer command has left
    bool Settled = false;         // every reply the command (and an ABOR) earned is read
    bool AbortRequested = false;  // Abort before the command left
    bool AbortSent = false;       // ABOR has left
    bool FinalReceived = false;   // the transfer's final reply is in
  };

  void CheckLoginText();
  void Login();
  void SendAccountIfAsked();
  void LoginUserPass(const std::string& AUserFormat, const std::vector<TqvFormatArg>& AUserArgs);
  void LoginProxy();
  void DiscoverFeatures();
  std::string TargetHostText();
  bool UsesFtpProxyServer() const;
  // Control and passive data connections go through CONNECT tunnels.
  bool UsesHttpProxy() const;
  void Resync();
  void ReceiveListing(const std::string& ACommand, TqvStringList& AList);
  bool UsesMlsd() const;
  // The remote size ResumeUpload continues from: 0 when the file is missing.
  std::int64_t ResumeOffset(const std::string& ARemoteName);

  void Transfer(const std::string& ACommand, TqvStream& AData, bool AUpload, std::int64_t ATotalBytes);
  void SetTransferParameters();
  // TLS on data connections: UseTLS on and DataProtection.
  bool ProtectsData() const;
  void CheckPassiveRequired();
  void OpenPassive(const std::string& ACommand, const TqvCodes& APreliminary, std::int64_t ATotalBytes);
  void OpenActive(const std::string& ACommand, const TqvCodes& APreliminary, std::int64_t ATotalBytes);
  void WaitConnectBack(TqvTcpServerConnection& AConnection);
  std::pair<std::string, int> EnterPassiveMode();
  void SendPassiveCommand(const std::string& ACommand, const TqvCodes& ACodes);
  std::string PassiveHost(const std::string& AReplyHost);
  std::string ControlTargetHost();
  // EPSV/EPRT rather than PASV/PORT for this session.
  bool UsesExtendedCommands();
  std::pair<std::string, int> StartListening(TqvTcpServerConnection& AConnection);
  void SendPort(const std::string& AHost, int APort);
  void SendRestart();
  bool SendTransferCommand(const std::string& ACommand);
  void WaitPreliminary(const TqvCodes& ACodes);
  void MoveData(TqvStream& AData, bool AUpload);
  void WaitFinalReply();
  bool WaitLateReply();
  // After data that stalled or hit a limit: the final reply counts only if
  // it is there already.
  void TakeFinalReplyAfterStall();
  // Closes the control connection without QUIT: the server let a time-out
  // or a limit pass in the middle of a transfer.
  void DropSession();
  // A setting sent before a transfer (MODE, TYPE, PROT, ...): a refusal
  // leaves the server's, a server that does not answer fails the transfer.
  // ASent is the last line of this setting the session sent: the same one
  // is not sent again (a refused one neither: it would be refused again).
  void SendSetting(const std::string& AFormat, const std::vector<TqvFormatArg>& AArgs, const TqvCodes& ACodes,
                   std::string& ASent);
  // Forgets what the session was told (a new session, or a command that
  // changes or resets the settings).
  void ForgetSentSettings() { FSentSettings = TqvSentSettings(); }
  // Runs AWait; a time-out or a limit it raises leaves as EqvFtpWaitError
  // of AStep and ACommand.
  template <class TWait>
  void InStep(TqvFtpStep AStep, const std::string& ACommand, TWait&& AWait);
  void ApplyAbort();
  // Time-out, batch size, rate, local binding and message handling of the session.
  void SetupTransport(TqvTcpConnection& AConnection);
  void SetupDataConnection(TqvTcpConnection& AConnection, std::int64_t ATotalBytes);
  void FreeDataConnection();
  std::string ResolvePreferIPv4(const std::string& AHost, TqvSyncConnection& AConnection);

  TqvFtpTransferMode FTransferMode = tmStream;
  TqvFtpTransferStructure FTransferStructure = tsFile;
  bool FPassiveMode = false;
  TqvFtpTransferType FTransferType = ttBinary;
  TqvFtpProxySettings FProxySettings;
  bool FDataProtection = false;
  int FDataPortBegin = 0;
  int FDataPortEnd = 0;
  std::string FDataHost;
  TqvFtpFileNameEncoding FFileNameEncoding = feAutoDetect;
  bool FPassiveUseReplyHost = false;
  std::string FAccount;
  TqvFtpExtendedMode FExtendedMode = emAuto;
  // The server answered EPSV (EPRT) with 500/502: PASV (PORT) until the
  // next session.
  bool FEpsvRefused = false;
  bool FEprtRefused = false;
  TqvFtpListingCommand FListingCommand = lcList;
  std::int64_t FMaxListingSize = qvDefaultMaxListingSize;
  int FMinBytesPerSec = 0;
  int FMinSpeedTime = 0;
  // The last command line sent, as OnSendCommand showed it, and the
  // transfer's command while one runs: the steps of a wait's error.
  std::string FLastCommand;
  std::string FTransferCommand;
  TqvFtpStep FReplyStep = fsReply;
  // The transfer settings this session has been sent (empty: unknown).
  struct TqvSentSettings {
    std::string Mode, Structure, Type, BufferSize, Protection;
  };
  TqvSentSettings FSentSettings;
  bool FSendingSetting = false;
  // APPE continues where the remote file ends: no REST before it.
  bool FAppending = false;

  TqvStringList FFeatures;
  TqvStringList FSkippedListingLines;
  bool FUtf8Enabled = false;
  int FResponsePos = 0;
  int FReplyStart = 0;
  std::int64_t FRestartPosition = 0;
  // The host the control connection was aimed at (the FTP proxy's when one
  // is used); data connections through a firewall or proxy go there too.
  std::string FControlHost;
  // Replies of an aborted or failed transfer may still be on their way: the
  // next command first lines the conversation up again.
  bool FResyncNeeded = false;
  int FBusy = 0;
  std::unique_ptr<TqvTcpConnection> FDataConnection;
  TransferState FTransfer;
  // With ptHttpConnect: opens the control and every data tunnel.
  std::unique_ptr<TqvHttpProxy> FHttpProxy;
};

}  // namespace qv
