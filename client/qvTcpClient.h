// The component every client stands on: server, port, transport settings,
// SOCKS firewall, an optional TCP-level proxy, the keep-alive timer, and the
// open and close of one connection.
#pragma once

#include <memory>
#include <string>

#include "../base/qvComponent.h"
#include "../base/qvMessageQueue.h"
#include "../base/qvTypes.h"
#include "qvFirewallUtils.h"
#include "../net/qvConnection.h"
#include "../net/qvSocket.h"

namespace qv {

class EqvTcpClientError : public EqvSocketError {
public:
  using EqvSocketError::EqvSocketError;
};

// A server's refusal: the reply text as message, the reply code as
// ErrorCode. Its type tells it apart: reply codes and errno values share
// numbers (ECONNRESET is 104, ETIMEDOUT 110), and a reply's text need not
// start with its code.
class EqvTcpClientReplyError : public EqvTcpClientError {
public:
  using EqvTcpClientError::EqvTcpClientError;
};

constexpr int qvUnsupportedFirewallTypeCode = -101;
extern const char* const SqvUnsupportedFirewallType;  // "Unsupported firewall type"

class TqvTcpProxy;

class TqvTcpClient : public TqvComponent {
public:
  explicit TqvTcpClient(TqvComponent* AOwner = nullptr);
  ~TqvTcpClient() override;

  void Open();
  void Close();
  bool Active();
  // Raises "The connection to the server is not active" (-6) when not Active.
  void CheckActive();

  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AValue);
  int Port() const { return FPortSet ? FPort : GetDefaultPort(); }
  void SetPort(int AValue);
  std::string LocalBinding();
  void SetLocalBinding(const std::string& AValue);
  int BatchSize() { return GetBatchSize(); }
  int TimeOut();
  void SetTimeOut(int AValue);
  int BitsPerSec();
  void SetBitsPerSec(int AValue);
  bool UseIpV6();
  void SetUseIpV6(bool AValue);
  int KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(int AValue);
  TqvFirewallSettings& FirewallSettings() { return FFirewallSettings; }
  void SetFirewallSettings(const TqvFirewallSettings& AValue) { FFirewallSettings.Assign(AValue); }
  TqvTcpProxy* Proxy() const { return FProxy; }
  void SetProxy(TqvTcpProxy* AValue);
  int ConnectTimeOut();
  void SetConnectTimeOut(int AValue);
  bool DisableGuiProcessing();
  void SetDisableGuiProcessing(bool AValue);
  // The longest one operation may take, in ms (0: no limit), time-outs or
  // not: Open (connect, greeting, login), a command, a transfer (from its
  // first command to its final reply), or everything between
  // BeginOperation and EndOperation. A wait past it raises "Time limit of
  // N ms exceeded" (qvTimeLimitErrorCode).
  int MaxTime();
  void SetMaxTime(int AValue);
  // Makes the calls up to EndOperation one operation for MaxTime (pairs
  // nest; the outermost counts). An operation still open when the client
  // goes away includes its closing goodbye.
  void BeginOperation();
  void EndOperation();

  // BeginOperation for a scope.
  class OperationScope {
  public:
    explicit OperationScope(TqvTcpClient& AClient) : FClient(AClient) { FClient.BeginOperation(); }
    ~OperationScope() { FClient.EndOperation(); }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

  private:
    TqvTcpClient& FClient;
  };

  bool InProgress() const { return FInProgress; }
  void SetInProgress(bool AValue) { FInProgress = AValue; }

  TqvNotifyEvent OnChanged;
  TqvNotifyEvent OnOpen;
  TqvNotifyEvent OnClose;

  virtual int GetBatchSize();
  virtual void SetBatchSize(int AValue);
  // The connection the transport settings live in: the proxy's while a
  // Proxy is assigned, else the client's own (made on first use).
  virtual TqvTcpClientConnection& GetConnection();
  virtual TqvTcpProxy* GetProxy() { return FProxy; }
  virtual int GetDefaultPort() const { return 0; }

protected:
  virtual std::unique_ptr<TqvNetworkStream> CreateNetworkStream();
  virtual void OpenConnection(const std::string& AServer, int APort);
  virtual void PerformOpen();
  virtual void PerformClose(bool ANotifyPeer);
  virtual void ReleaseResources() {}
  virtual void SendKeepAlive() {}

  virtual void DoChanged();
  virtual void DoOpen();
  virtual void DoClose();

  void Notification(TqvComponent* AComponent, TqvOperation AOperation) override;

  // Wraps AStream in the SOCKS stream of the firewall type, aimed at
  // AHost:APort (resolved first unless NeedResolveIP).
  std::unique_ptr<TqvNetworkStream> CreateFirewallStream(std::unique_ptr<TqvNetworkStream> AStream,
                                                         const std::string& AHost, int APort);
  // Resolves a host name the way this client does (UseIpV6, abortable
  // through the connection).
  std::string ResolveHost(const std::string& AHost);

  // The destructor steps (Close, ReleaseResources) with the overrides of the
  // class being destroyed: every class of the chain calls it first in its
  // destructor; only the first call does the work. Never raises.
  void DestroyClient();

  void StartKeepAlive();
  void StopKeepAlive();

  // The client's own connection, made on first use.
  TqvTcpClientConnection& OwnConnection();

private:
  void KeepAliveTick();

  std::string FServer;
  int FPort = 0;
  bool FPortSet = false;
  int FKeepAlive = 0;
  TqvFirewallSettings FFirewallSettings;
  TqvTcpProxy* FProxy = nullptr;
  std::unique_ptr<TqvTcpClientConnection> FConnection;
  bool FInProgress = false;
  bool FDestroyed = false;
  TqvMessageWindow FTimerSink = 0;
  bool FTimerRunning = false;
  int FOperations = 0;
  // The outermost operation started the connection's clock (it had none
  // running: a proxy's own operations inside ours leave ours alone).
  bool FClockStarted = false;
};

// The base of TCP-level proxies a client tunnels through.
class TqvTcpProxy : public TqvTcpClient {
public:
  using TqvTcpClient::TqvTcpClient;

  // On the proxy's own connection.
  virtual void OpenTunnel(const std::string& AHost, int APort) = 0;
  // On AConnection (nullptr: the proxy's own): connect it to the proxy
  // server and establish a tunnel to AHost:APort. On return every byte
  // written reaches the target.
  virtual void OpenTunnel(TqvTcpClientConnection* AConnection, const std::string& AHost, int APort) = 0;
};

}  // namespace qv
