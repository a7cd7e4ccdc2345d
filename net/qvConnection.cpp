#include "net/qvConnection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/qvFormat.h"
#include "base/qvScopeGuard.h"
#include "util/qvTranslator.h"
#include "util/qvUtils.h"

namespace qv {

// ---------------------------------------------------------------------------
// TqvConnection

TqvConnection::TqvConnection() = default;

TqvConnection::~TqvConnection() {
  IgnoreErrors<EqvSocketError>("a destructor has nobody to report a failed close to", [this] {
    Close(false);
    CloseSocket();
  });
  TqvConnection::FreeResources();
}

bool TqvConnection::IsPeerClosed() { return NetworkStream().PeerClosed(); }

void TqvConnection::FreeResources() {
  FSocket.SetEvent(nullptr);
  IgnoreErrors<EqvSocketError>("close() frees the descriptor also when it reports an error",
                               [this] { FSocket.Close(); });
  FNetworkStream.reset();
}

void TqvConnection::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

void TqvConnection::DoReady() {
  if (OnReady) OnReady(this);
}

void TqvConnection::Close(bool ANotifyPeer) {
  TqvPendingAction remaining = paNone;
  // The socket stays only for a step of the goodbye the peer still needs.
  auto closeSocket = OnScopeExit([&] {
    if (!ANotifyPeer || remaining == paNone) CloseSocket();
  });
  Disconnect(ANotifyPeer);
  if (FActive) remaining = NetworkStream().PendingAction();
}

void TqvConnection::Disconnect(bool ANotifyPeer) {
  if (!FActive) return;
  NetworkStream().CloseSession(ANotifyPeer);
  if (ANotifyPeer) DispatchPendingAction();
}

TqvNetworkStream& TqvConnection::NetworkStream() const {
  if (!FNetworkStream) RaiseSocketError(SqvNetworkStreamRequired, qvNetworkStreamRequiredCode);
  return *FNetworkStream;
}

void TqvConnection::SetNetworkStream(std::unique_ptr<TqvNetworkStream> AStream) {
  if (AStream.get() == FNetworkStream.get()) {
    AStream.release();  // the same object: it stays owned once
    return;
  }
  if (AStream && FNetworkStream) AStream->Assign(*FNetworkStream);
  FNetworkStream = std::move(AStream);
  if (FNetworkStream) FNetworkStream->SetConnection(this);
}

void TqvConnection::Progress(std::int64_t ABytes) {
  FProgressBytes += ABytes;
  FMovedBytes += ABytes;
  DoProgress(FProgressBytes, FProgressTotal);
}

void TqvConnection::InitProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  FProgressBytes = ABytesProceed;
  NetworkStream().ResetTransferred();
  FProgressTotal = ATotalBytes;
}

void TqvConnection::CloseIfPeerClosed() {
  if (IsPeerClosed()) Close(false);
}

void TqvConnection::CreateSocket(int AFamily, int AType, int AProtocol) {
  FAborted = false;
  if (FSocket.Handle() != INVALID_SOCKET) {
    // A socket left from an earlier use (a listener, a failed open).
    SetActive(false);
    IgnoreErrors<EqvSocketError>("close() frees the descriptor also when it reports an error",
                                 [this] { FSocket.Close(); });
  }
  int handle = ::socket(AFamily, AType | SOCK_CLOEXEC, AProtocol);
  if (handle < 0) RaiseSocketError(errno);
  FSocket.SetHandle(handle, AFamily);
}

void TqvConnection::CloseSocket() {
  if (FActive) {
    if (FNetworkStream) FNetworkStream->BeforeClose();
    SetActive(false);
  }
  // Also a listener or a socket whose open failed: no descriptor outlives
  // the connection's use of it.
  FSocket.Close();
}

// ---------------------------------------------------------------------------
// TqvSyncConnection

TqvSyncConnection::TqvSyncConnection() : FAbortEvent(std::make_unique<TqvEvent>()) {}

TqvSyncConnection::~TqvSyncConnection() {
  // Close here, while the events the socket refers to still exist.
  IgnoreErrors<EqvSocketError>("a destructor has nobody to report a failed close to", [this] {
    Close(false);
    CloseSocket();
  });
  FSocket.SetEvent(nullptr);
}

void TqvSyncConnection::FreeResources() {
  FSocket.SetEvent(nullptr);
  FNetworkEvent.Clear();
  TqvConnection::FreeResources();
}

void TqvSyncConnection::Abort() {
  TqvConnection::Abort();
  FAbortEvent->Signal();
}

void TqvSyncConnection::SetActive(bool AValue) {
  TqvConnection::SetActive(AValue);
  FSpeedPeriodStart = AValue ? GetTickCount64() : 0;
  FSpeedPeriodBytes = FMovedBytes;
}

void TqvSyncConnection::ClearAbort() {
  FAborted = false;
  FAbortEvent->Reset();
}

void TqvSyncConnection::SelectEvents(long AMask) { qv::SelectEvents(FSocket, FNetworkEvent, AMask); }

void TqvSyncConnection::WriteString(const std::string& AText, const std::string& ACharSet) {
  TqvMemoryStream data;
  if (!AText.empty()) {
    TqvByteArray bytes = TqvTranslator::GetBytes(AText, ACharSet);
    data.WriteBytes(bytes);
    data.SetPosition(0);
  }
  WriteData(&data);
}

bool TqvSyncConnection::Wait(int ATimeOut) {
  int untilLimit = CheckLimits();
  if (untilLimit < 0)
    return WaitForEvents(FNetworkEvent, FAbortEvent.get(), FStartTick, FDisableGuiProcessing, ATimeOut);
  // Woken for a limit, the wait goes on with what is left of its time-out.
  const std::uint64_t start = GetTickCount64();
  for (;;) {
    const std::uint64_t spent = GetTickCount64() - start;
    int timeOut = ATimeOut;
    if (ATimeOut >= 0)
      timeOut = spent >= static_cast<std::uint64_t>(ATimeOut) ? 0 : ATimeOut - static_cast<int>(spent);
    bool woken = false;
    // The start tick moves with it, so that the check after messages still
    // measures ATimeOut from the caller's start tick.
    const bool result = WaitForEvents(FNetworkEvent, FAbortEvent.get(), FStartTick + spent, FDisableGuiProcessing,
                                      timeOut, untilLimit, woken);
    if (!woken) return result;
    untilLimit = CheckLimits();
  }
}

int TqvSyncConnection::CheckLimits() {
  const bool timed = FMaxTime > 0 && FOperationStart != 0;
  const bool speed = FMinBytesPerSec > 0 && FMinSpeedTime > 0 && FSpeedPeriodStart != 0;
  if (!timed && !speed) return -1;
  const std::uint64_t now = GetTickCount64();
  std::uint64_t next = UINT64_MAX;
  if (timed) {
    const std::uint64_t end = FOperationStart + static_cast<std::uint64_t>(FMaxTime);
    if (now >= end) RaiseSocketError(Format(SqvTimeLimitError, FMaxTime), qvTimeLimitErrorCode);
    next = end;
  }
  if (speed) {
    std::uint64_t end = FSpeedPeriodStart + static_cast<std::uint64_t>(FMinSpeedTime);
    if (now >= end) {
      // A check that comes late measures the longer period it covers.
      const std::uint64_t period = now - FSpeedPeriodStart;
      const std::int64_t moved = FMovedBytes - FSpeedPeriodBytes;
      if (static_cast<double>(moved) * 1000 < static_cast<double>(FMinBytesPerSec) * static_cast<double>(period))
        RaiseSocketError(Format(SqvSpeedLimitError, FMinBytesPerSec, FMinSpeedTime), qvSpeedLimitErrorCode);
      FSpeedPeriodStart = now;
      FSpeedPeriodBytes = FMovedBytes;
      end = now + static_cast<std::uint64_t>(FMinSpeedTime);
    }
    next = std::min(next, end);
  }
  return static_cast<int>(next - now);
}

// ---------------------------------------------------------------------------
// TqvTcpConnection

bool TqvTcpConnection::IsPeerClosed() {
  // A close reported while received data still waits is not a close yet.
  const bool pending = FNetworkStream && FNetworkStream->DataPending();
  return (FCloseReceived && !pending) || TqvConnection::IsPeerClosed();
}

void TqvTcpConnection::SetActive(bool AValue) {
  TqvSyncConnection::SetActive(AValue);
  if (AValue) FCloseReceived = false;
}

TqvPendingAction TqvTcpConnection::NextPendingAction() {
  TqvPendingAction action = NetworkStream().PendingAction();
  // An Abort ends a negotiation or handshake chain at once; following it
  // would wait for the full time-out.
  if (action != paNone && FAborted) {
    NetworkStream().ClearPendingAction();
    return paNone;
  }
  return action;
}

bool TqvTcpConnection::ReadData(TqvStream* AData) {
  ReadLoop(AData);
  for (TqvPendingAction action; (action = NextPendingAction()) != paNone;) {
    if (action == paRead)
      ReadLoop(AData);
    else
      WriteData(nullptr);
  }
  return true;
}

bool TqvTcpConnection::WriteData(TqvStream* AData) {
  WriteLoop(AData);
  for (TqvPendingAction action; (action = NextPendingAction()) != paNone;) {
    if (action == paRead)
      ReadData(nullptr);
    else
      WriteLoop(nullptr);
  }
  return true;
}

void TqvTcpConnection::DispatchPendingAction() {
  switch (NetworkStream().PendingAction()) {
    case paRead:
      ReadData(nullptr);
      break;
    case paWrite:
      WriteData(nullptr);
      break;
    case paNone:
      break;
  }
}

void TqvTcpConnection::Disconnect(bool ANotifyPeer) {
  TqvConnection::Disconnect(ANotifyPeer);
  if (ANotifyPeer && FDrainOnClose) DrainUntilPeerCloses();
}

void TqvTcpConnection::DrainUntilPeerCloses() {
  // Only once everything left; an Abort may end with a reset.
  if (!FActive || FAborted || IsPeerClosed() || NetworkStream().PendingAction() != paNone) return;
  if (::shutdown(FSocket.Handle(), SHUT_WR) != 0) return;
  ResetTimer();
  std::uint8_t buffer[16384];
  IgnoreErrors<EqvSocketError>("a time-out here only means the peer had its time to end first", [&] {
    for (;;) {
      const long r = SocketRecv(FSocket, buffer, sizeof buffer);
      if (r == 0 || (r < 0 && !IsWouldBlock(errno))) return;  // the peer's end, or its reset
      // A peer that keeps sending never lets the wait time out.
      if (FTimeOut >= 0 && GetTickCount64() - FStartTick > static_cast<std::uint64_t>(FTimeOut)) return;
      if (r < 0 && Wait(FTimeOut)) EnumNetworkEvents(FSocket, FNetworkEvent);
      if (FAborted) return;
    }
  });
}

void TqvTcpConnection::ReadLoop(TqvStream* AData) {
  ResetTimer();
  // On every way out, also when the read fails.
  auto closeIfPeerFinished = OnScopeExit([this] { CloseIfPeerFinished(); });
  TqvNetworkStream& s = NetworkStream();
  if (s.DataPending() && ReadPendingData(s, AData)) return;
  do {
    if (ReadOnNextEvents(s, AData)) break;
  } while (!s.IsOperationDone());
}

bool TqvTcpConnection::ReadPendingData(TqvNetworkStream& AStream, TqvStream* AData) {
  AStream.SetDataPending(false);
  AStream.Read(AData);
  // A limit reached by this read ends it too: waiting would consume a
  // read event that no receive re-enables.
  const bool over = AStream.PeerClosed() || !(FReadUntilClose && FActive) || AStream.IsOperationDone();
  if (over && !FActive) AStream.ClearPendingAction();
  return over;
}

bool TqvTcpConnection::ReadOnNextEvents(TqvNetworkStream& AStream, TqvStream* AData) {
  if (!FActive) RaiseSocketError(ENOTSOCK);
  if (AStream.PeerClosed()) return true;
  if (!Wait(FTimeOut)) return false;
  const TqvNetworkEvents ev = EnumNetworkEvents(FSocket, FNetworkEvent);
  if (ev.NetworkEvents & FD_CLOSE) {
    if (ev.CloseError) RaiseSocketError(ev.CloseError);
    FCloseReceived = true;
  }
  if ((ev.NetworkEvents & FD_READ) && ReadBatch(AStream, AData, ev.ReadError)) return true;
  // Data still waiting behind the close is read first.
  return FCloseReceived && !AStream.DataPending();
}

bool TqvTcpConnection::ReadBatch(TqvNetworkStream& AStream, TqvStream* AData, int AReadError) {
  if (AReadError) RaiseSocketError(AReadError);
  AStream.SetDataPending(false);
  AStream.Read(AData);
  if (!FReadUntilClose) return true;
  ResetTimer();
  return false;
}

void TqvTcpConnection::CloseIfPeerFinished() {
  // Data the stream still holds for the caller (decrypted records, the
  // target's first bytes behind a SOCKS reply) is read before a close by
  // the peer takes effect.
  if (IsPeerClosed() && !FKeepOnPeerClose && !(FNetworkStream && FNetworkStream->DataPending())) Close(false);
}

void TqvTcpConnection::WriteLoop(TqvStream* AData) {
  ResetTimer();
  if (!FActive) RaiseSocketError(ENOTSOCK);
  TqvNetworkStream& s = NetworkStream();
  if (s.PeerClosed()) {
    Close(false);
    return;
  }
  // A write that fails on a closed peer leaves no open connection behind.
  auto closeIfPeerClosed = OnScopeError([&] {
    if (s.PeerClosed()) Close(false);
  });
  if (s.Write(AData)) return;
  do {
    if (Wait(FTimeOut)) {
      TqvNetworkEvents ev = EnumNetworkEvents(FSocket, FNetworkEvent);
      if (ev.NetworkEvents & FD_READ) {
        if (ev.ReadError) RaiseSocketError(ev.ReadError);
        s.SetDataPending(true);
      }
      if (ev.NetworkEvents & FD_WRITE) {
        if (ev.WriteError) RaiseSocketError(ev.WriteError);
        ResetTimer();
        if (s.Write(AData)) break;
      }
      if (ev.NetworkEvents & FD_CLOSE) {
        if (ev.CloseError) RaiseSocketError(ev.CloseError);
        Close(false);
        break;
      }
    }
    if (s.PeerClosed()) {
      Close(false);
      break;
    }
  } while (!s.IsOperationDone());
}

bool TqvTcpConnection::WaitForEstablished(long AEvent, int ATimeOut) {
  for (;;) {
    if (Wait(ATimeOut)) {
      TqvNetworkEvents ev = EnumNetworkEvents(FSocket, FNetworkEvent);
      if (ev.NetworkEvents & AEvent) {
        int code = AEvent == FD_CONNECT ? ev.ConnectError : ev.AcceptError;
        if (code) RaiseSocketError(code);
        return true;
      }
    }
    if (FAborted) return false;
  }
}

void TqvTcpConnection::Established(bool AAccepted) {
  SelectEvents(FD_READ | FD_WRITE | FD_CLOSE);
  SetActive(true);
  DispatchPendingAction();
  // An Abort inside the stream's negotiation or handshake leaves nothing
  // that could pass for an established connection.
  if (FAborted) {
    Close(false);
    return;
  }
  if (!FActive) RaiseSocketError(SqvConnectionNotActive, qvConnectionNotActiveCode);
  if (AAccepted)
    NetworkStream().AcceptDone();
  else
    NetworkStream().ConnectDone();
  NetworkStream().StreamReady();
}

// ---------------------------------------------------------------------------
// TqvTcpClientConnection

void TqvTcpClientConnection::Open(const std::string& AIpAddress, int APort) {
  std::unique_ptr<TqvIPAddress> address = TqvIPAddress::CreateIpAddress(AIpAddress);
  auto readUntilClose = SetForScope(FReadUntilClose, false);
  CreateSocket(address->GetFamily(), SOCK_STREAM, IPPROTO_TCP);
  {
    // A connect that failed leaves no descriptor behind.
    auto closeSocket = OnScopeError([this] { CloseSocket(); });
    SelectEvents(FD_CONNECT);
    std::string binding = TrimText(FLocalBinding);
    if (!binding.empty())
      NetworkStream().Bind(*TqvIPAddress::CreateBindingAddress(binding, address->GetFamily()), 0);
    if (!NetworkStream().Connect(*address, APort)) {
      ResetTimer();
      WaitForEstablished(FD_CONNECT, FConnectTimeOut != 0 ? FConnectTimeOut : FTimeOut);
    }
    if (FAborted) {
      Close(false);
      return;
    }
  }
  auto closeOnFailure = OnScopeError([this] { CloseAfterFailure(); });
  Established(false);
}

void TqvTcpConnection::CloseAfterFailure() {
  // A failed handshake or negotiation leaves no half-open connection
  // behind; nothing more is sent to a peer that failed it.
  IgnoreErrors<Exception>("the failure that led here is the one to report", [this] { Close(false); });
}

void TqvTcpClientConnection::OpenSession() {
  if (!FActive) RaiseSocketError(SqvConnectionNotActive, qvConnectionNotActiveCode);
  auto readUntilClose = SetForScope(FReadUntilClose, false);
  NetworkStream().OpenClientSession();
  if (FAborted) {
    Close(false);
    return;
  }
  // A failed upgrade is closed by the client, which reports the close.
  DispatchPendingAction();
  if (FAborted) {
    Close(false);
    return;
  }
  NetworkStream().StreamReady();
}

// ---------------------------------------------------------------------------
// TqvTcpServerConnection

int TqvTcpServerConnection::Listen(int APort) { return DoListen(APort, APort, false); }

int TqvTcpServerConnection::Listen(int APortBegin, int APortEnd) { return DoListen(APortBegin, APortEnd, true); }

int TqvTcpServerConnection::DoListen(int APortBegin, int APortEnd, bool ARange) {
  std::unique_ptr<TqvIPAddress> address = TqvIPAddress::CreateBindingAddress(FLocalBinding, FUseIpV6);
  CreateSocket(address->GetFamily(), SOCK_STREAM, IPPROTO_TCP);
  {
    // A listen that failed leaves no descriptor behind.
    auto closeSocket = OnScopeError([this] { CloseSocket(); });
    // A port of a closed earlier transfer (TIME_WAIT) can be taken again;
    // on Linux this never lets two listeners share a port.
    int on = 1;
    setsockopt(FSocket.Handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ARange)
      NetworkStream().BindRange(*address, APortBegin, APortEnd);
    else
      NetworkStream().Bind(*address, APortBegin);
    NetworkStream().Listen();
  }
  return NetworkStream().LocalPort();
}

void TqvTcpServerConnection::AcceptConnection() {
  auto readUntilClose = SetForScope(FReadUntilClose, false);
  SelectEvents(FD_ACCEPT);
  ResetTimer();
  if (!WaitForEstablished(FD_ACCEPT, FTimeOut) || FAborted) {
    Close(false);
    return;
  }
  int listening = FSocket.Handle();
  NetworkStream().Accept();
  ::close(listening);
  auto closeOnFailure = OnScopeError([this] { CloseAfterFailure(); });
  Established(true);
}

}  // namespace qv
