/*
 * Opens, keeps alive and closes one TCP connection, reached directly, through a SOCKS firewall or
 * through a proxy's tunnel. Open runs PerformOpen, starts the keep-alive timer and fires OnOpen;
 * an exception in any of these steps closes the connection again. Close stops the timer first,
 * then closes, then fires OnClose. Most transport settings live in the object that GetConnection
 * returns, so assigning a proxy changes which connection they read and write. Derived classes
 * change the steps through the virtual methods.
 */
#include "client/qvTcpClient.h"

#include <algorithm>

#include "base/qvScopeGuard.h"
#include "net/qvSocks.h"

namespace qv {

const char* const SqvUnsupportedFirewallType = "Unsupported firewall type";

TqvTcpClient::TqvTcpClient(TqvComponent* AOwner) : TqvComponent(AOwner) {
  SocketStartup();
  // The defaults go to the client's own connection. GetConnection is virtual, and an override in a
  // derived class would not be reached from this constructor.
  TqvTcpClientConnection& c = OwnConnection();
  c.SetBatchSize(8192);
  c.SetTimeOut(60000);
  c.SetUseIpV6(false);
  c.SetBitsPerSec(0);
}

TqvTcpClient::~TqvTcpClient() {
  DestroyClient();
  SocketCleanup();
}

void TqvTcpClient::DestroyClient() {
  if (FDestroyed) return;
  // Set before the work, so that the calls from the base classes' destructors return at once.
  FDestroyed = true;
  // Called from the destructors: nobody is left to hear of a failure.
  IgnoreErrors<TqvAnyError>("a client going away cannot report a failed goodbye", [this] { Close(); });
  // Guarded apart from Close, so that a failed close does not skip the release.
  IgnoreErrors<TqvAnyError>("a client going away cannot report a failed release", [this] { ReleaseResources(); });
  if (FTimerSink) {
    ReleaseMessageWindow(FTimerSink);
    FTimerSink = 0;
    FTimerRunning = false;
  }
  // Done after Close, which may still work on the proxy's connection. The registration is
  // withdrawn, so that the proxy does not notify a client that is gone.
  if (FProxy) {
    FProxy->RemoveFreeNotification(this);
    FProxy = nullptr;
  }
}

TqvTcpClientConnection& TqvTcpClient::OwnConnection() {
  if (!FConnection) FConnection = std::make_unique<TqvTcpClientConnection>();
  return *FConnection;
}

TqvTcpClientConnection& TqvTcpClient::GetConnection() {
  if (TqvTcpProxy* proxy = GetProxy()) return proxy->GetConnection();
  return OwnConnection();
}

// ---------------------------------------------------------------------------
// Properties

void TqvTcpClient::SetServer(const std::string& AValue) {
  if (AValue == FServer) return;
  FServer = AValue;
  DoChanged();
}

void TqvTcpClient::SetPort(int AValue) {
  // Compared with Port(), not FPort. With a default port of 21, SetPort(21) on a fresh client
  // changes nothing, and the port goes on following GetDefaultPort.
  if (AValue == Port()) return;
  FPort = AValue;
  FPortSet = true;
  DoChanged();
}

std::string TqvTcpClient::LocalBinding() { return GetConnection().LocalBinding(); }

void TqvTcpClient::SetLocalBinding(const std::string& AValue) {
  if (AValue == LocalBinding()) return;
  GetConnection().SetLocalBinding(AValue);
  DoChanged();
}

int TqvTcpClient::GetBatchSize() { return GetConnection().BatchSize(); }

void TqvTcpClient::SetBatchSize(int AValue) {
  if (AValue == GetBatchSize()) return;
  GetConnection().SetBatchSize(AValue);
  DoChanged();
}

int TqvTcpClient::TimeOut() { return GetConnection().TimeOut(); }

void TqvTcpClient::SetTimeOut(int AValue) {
  if (AValue == TimeOut()) return;
  GetConnection().SetTimeOut(AValue);
  DoChanged();
}

int TqvTcpClient::BitsPerSec() { return GetConnection().BitsPerSec(); }

void TqvTcpClient::SetBitsPerSec(int AValue) {
  if (AValue == BitsPerSec()) return;
  GetConnection().SetBitsPerSec(AValue);
  DoChanged();
}

bool TqvTcpClient::UseIpV6() { return GetConnection().UseIpV6(); }

void TqvTcpClient::SetUseIpV6(bool AValue) {
  if (AValue == UseIpV6()) return;
  GetConnection().SetUseIpV6(AValue);
  DoChanged();
}

void TqvTcpClient::SetKeepAlive(int AValue) {
  if (AValue == FKeepAlive) return;
  FKeepAlive = AValue;
  DoChanged();
}

void TqvTcpClient::SetProxy(TqvTcpProxy* AValue) {
  if (AValue == FProxy) return;
  // The old proxy forgets this client before the new one registers it. The registration lets
  // Notification clear FProxy when the proxy is freed.
  if (FProxy) FProxy->RemoveFreeNotification(this);
  FProxy = AValue;
  if (FProxy) FProxy->FreeNotification(this);
  DoChanged();
}

int TqvTcpClient::ConnectTimeOut() { return GetConnection().ConnectTimeOut(); }

void TqvTcpClient::SetConnectTimeOut(int AValue) {
  if (AValue == ConnectTimeOut()) return;
  GetConnection().SetConnectTimeOut(AValue);
  DoChanged();
}

bool TqvTcpClient::DisableGuiProcessing() { return GetConnection().DisableGuiProcessing(); }

void TqvTcpClient::SetDisableGuiProcessing(bool AValue) {
  if (AValue == DisableGuiProcessing()) return;
  GetConnection().SetDisableGuiProcessing(AValue);
  DoChanged();
}

int TqvTcpClient::MaxTime() { return GetConnection().MaxTime(); }

void TqvTcpClient::SetMaxTime(int AValue) {
  if (AValue == MaxTime()) return;
  GetConnection().SetMaxTime(AValue);
  DoChanged();
}

void TqvTcpClient::BeginOperation() {
  // Only the outermost call goes on; nested ones just raise the count.
  if (FOperations++ > 0) return;
  TqvTcpClientConnection& c = GetConnection();
  // A clock that runs already belongs to another operation on this connection. FClockStarted stays
  // false, so EndOperation will not stop it.
  if (c.OperationStart() != 0) return;
  // A tick of 0 means no operation.
  c.SetOperationStart(std::max<std::uint64_t>(GetTickCount64(), 1));
  FClockStarted = true;
}

void TqvTcpClient::EndOperation() {
  // A call without a matching BeginOperation is ignored. With two open, the first call takes the
  // count from 2 to 1 and returns; the second reaches 0 and stops the clock.
  if (FOperations == 0 || --FOperations > 0) return;
  if (FClockStarted) GetConnection().SetOperationStart(0);
  FClockStarted = false;
}

void TqvTcpClient::Notification(TqvComponent* AComponent, TqvOperation AOperation) {
  TqvComponent::Notification(AComponent, AOperation);
  // The proxy is going away, so the pointer is just dropped. GetConnection then falls back to the
  // client's own connection.
  if (AOperation == opRemove && AComponent == FProxy) FProxy = nullptr;
}

void TqvTcpClient::DoChanged() {
  if (OnChanged) OnChanged(this);
}

void TqvTcpClient::DoOpen() {
  if (OnOpen) OnOpen(this);
}

void TqvTcpClient::DoClose() {
  if (OnClose) OnClose(this);
}

// ---------------------------------------------------------------------------
// Open and close

bool TqvTcpClient::Active() { return GetConnection().Active(); }

void TqvTcpClient::CheckActive() {
  if (!Active()) RaiseSocketError(SqvConnectionNotActive, qvConnectionNotActiveCode);
}

void TqvTcpClient::Open() {
  if (Active()) return;
  OperationScope operation(*this);
  // Declared after the operation scope and so destroyed before it: the cleanup still counts
  // towards MaxTime. It covers OnOpen as well, so a handler that throws leaves no open connection
  // behind.
  auto closeOnFailure = OnScopeError([this] {
    // InProgress keeps a session's goodbye off a connection that never opened.
    FInProgress = true;
    StopKeepAlive();
    IgnoreErrors<EqvSocketError>("a failed close must not hide why the open failed",
                                 [this] { PerformClose(false); });
    FInProgress = false;
  });
  PerformOpen();
  StartKeepAlive();
  DoOpen();
}

void TqvTcpClient::Close() {
  StopKeepAlive();
  // Read before PerformClose, which ends the active state. The close runs even on an inactive
  // client, but OnClose fires only if there was a connection to lose.
  bool wasActive = Active();
  PerformClose(true);
  if (wasActive) DoClose();
}

void TqvTcpClient::PerformOpen() {
  // Checked before anything touches the network.
  if (GetBatchSize() <= 0) RaiseSocketError(SqvInvalidBatchSize, qvInvalidBatchSizeCode);
  OpenConnection(Server(), Port());
}

void TqvTcpClient::PerformClose(bool ANotifyPeer) {
  // With a proxy assigned this is the proxy's connection, so closing the client closes the tunnel
  // too.
  TqvTcpClientConnection& c = GetConnection();
  c.Abort();
  c.Close(ANotifyPeer);
}

std::unique_ptr<TqvNetworkStream> TqvTcpClient::CreateNetworkStream() { return std::make_unique<TqvNetworkStream>(); }

std::string TqvTcpClient::ResolveHost(const std::string& AHost) {
  TqvTcpClientConnection& c = GetConnection();
  // The resolver gets the connection's abort event and flag, so that an abort also reaches a name
  // lookup.
  return TqvHostResolver::GetIPAddress(AHost, c.UseIpV6(), &c.AbortEvent(), c.AbortedFlag());
}

void TqvTcpClient::OpenConnection(const std::string& AServer, int APort) {
  // The proxy connects and builds the tunnel first; then this client's own stream goes onto that
  // connection and opens its session inside the tunnel. The client's own firewall settings are not
  // used on this path.
  if (TqvTcpProxy* proxy = GetProxy()) {
    proxy->OpenTunnel(AServer, APort);
    TqvTcpClientConnection& c = GetConnection();
    c.SetNetworkStream(CreateNetworkStream());
    c.OpenSession();
    return;
  }
  TqvTcpClientConnection& c = GetConnection();
  // The previous close aborted the connection; this open starts afresh.
  c.ClearAbort();
  c.SetNetworkStream(nullptr);
  std::unique_ptr<TqvNetworkStream> stream = CreateNetworkStream();
  if (!FFirewallSettings.Server().empty()) {
    // The SOCKS stream gets the real target, while the TCP connection goes to the firewall. For a
    // server on port 21 behind a firewall on 1080, the stream is told 21 and c.Open gets 1080.
    c.SetNetworkStream(CreateFirewallStream(std::move(stream), AServer, APort));
    std::string firewall = ResolveHost(FFirewallSettings.Server());
    c.Open(firewall, FFirewallSettings.Port());
  } else {
    c.SetNetworkStream(std::move(stream));
    c.Open(ResolveHost(AServer), APort);
  }
}

std::unique_ptr<TqvNetworkStream> TqvTcpClient::CreateFirewallStream(std::unique_ptr<TqvNetworkStream> AStream,
                                                                     const std::string& AHost, int APort) {
  std::unique_ptr<TqvSocksNetworkStream> socks;
  switch (FFirewallSettings.FirewallType()) {
    case ftSocks4:
      socks = std::make_unique<TqvSocks4NetworkStream>(std::move(AStream));
      break;
    case ftSocks5:
      socks = std::make_unique<TqvSocks5NetworkStream>(std::move(AStream));
      break;
    case ftSocks4a:
      socks = std::make_unique<TqvSocks4aNetworkStream>(std::move(AStream));
      break;
    default:
      // The enum can hold a number outside its list. It is refused here, before c.Open has
      // connected.
      throw EqvTcpClientError(SqvUnsupportedFirewallType, qvUnsupportedFirewallTypeCode);
  }
  socks->SetDestinationPort(APort);
  socks->SetUserName(FFirewallSettings.UserName());
  socks->SetPassword(FFirewallSettings.Password());
  socks->SetDestinationHost(FFirewallSettings.NeedResolveIP() ? AHost : ResolveHost(AHost));
  return socks;
}

// ---------------------------------------------------------------------------
// Keep-alive

void TqvTcpClient::StartKeepAlive() {
  // Zero or a negative interval turns keep-alive off.
  if (FKeepAlive <= 0) return;
  // The window is made once and reused by later starts; DestroyClient releases it.
  if (!FTimerSink) {
    FTimerSink = AllocateMessageWindow([this](TqvMessage& AMessage) {
      if (AMessage.Msg == WM_TIMER && AMessage.WParam == 1) KeepAliveTick();
    });
  }
  TqvMessageQueue::Current().SetTimer(FTimerSink, 1, static_cast<std::uint32_t>(FKeepAlive));
  FTimerRunning = true;
}

void TqvTcpClient::StopKeepAlive() {
  // Stopping twice, or without a start, does nothing. The window stays for the next start.
  if (FTimerSink && FTimerRunning) {
    TqvMessageQueue::Current().KillTimer(FTimerSink, 1);
    FTimerRunning = false;
  }
}

void TqvTcpClient::KeepAliveTick() {
  // Stopped while SendKeepAlive runs, so that no further tick comes due meanwhile; the next
  // interval counts from its end.
  StopKeepAlive();
  // A tick inside a command exchange or a transfer would put a NOOP (and
  // take its reply) into the middle of someone else's exchange.
  if (!FInProgress)
    IgnoreErrors<TqvAnyError>("a timer has nobody to report to; the next command meets a broken connection",
                              [this] { SendKeepAlive(); });
  // A client closed meanwhile (from a handler) has no timer.
  if (Active()) StartKeepAlive();
}

}  // namespace qv
