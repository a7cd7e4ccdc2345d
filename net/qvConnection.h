// Synchronous connections: blocking open, listen, accept, read, write and
// close on the calling thread. Every wait keeps the thread's messages flowing
// (unless DisableGuiProcessing), is bounded by a time-out and ends at once on
// Abort.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "../base/qvMessageQueue.h"
#include "../base/qvStreams.h"
#include "../base/qvTypes.h"
#include "qvNetworkStream.h"
#include "qvSocket.h"

namespace qv {

class TqvConnection {
public:
  TqvConnection();
  virtual ~TqvConnection();
  TqvConnection(const TqvConnection&) = delete;
  TqvConnection& operator=(const TqvConnection&) = delete;

  virtual bool IsPeerClosed();
  virtual void FreeResources();
  virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
  virtual void DoReady();
  virtual void SetActive(bool AValue) { FActive = AValue; }
  virtual void Close(bool ANotifyPeer);
  virtual void Disconnect(bool ANotifyPeer);
  virtual bool ReadData(TqvStream* AData) = 0;
  virtual bool WriteData(TqvStream* AData) = 0;
  virtual void DispatchPendingAction() {}
  virtual void Abort() { FAborted = true; }

  // Raises "NetworkStream is required" (-5) when there is none.
  TqvNetworkStream& NetworkStream() const;
  TqvNetworkStream* NetworkStreamOrNull() const { return FNetworkStream.get(); }
  // Installs AStream (owned from now on); it takes over the old stream's
  // addresses and pending-data flag, and the old stream is freed.
  void SetNetworkStream(std::unique_ptr<TqvNetworkStream> AStream);

  void Progress(std::int64_t ABytes);
  void InitProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
  bool IsEndOfData() const { return NetworkStream().EndOfData(); }
  void CloseIfPeerClosed();
  void CreateSocket(int AFamily, int AType, int AProtocol);
  void CloseSocket();

  TqvSocket& Socket() { return FSocket; }
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  int BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int AValue) { FBitsPerSec = AValue; }
  bool Aborted() const { return FAborted; }
  const bool* AbortedFlag() const { return &FAborted; }
  bool Active() const { return FActive; }
  std::int64_t ProgressBytes() const { return FProgressBytes; }
  // Every byte moved since the connection was made (InitProgress leaves it).
  std::int64_t MovedBytes() const { return FMovedBytes; }
  std::int64_t ProgressTotal() const { return FProgressTotal; }
  std::int64_t BytesToProceed() const { return FBytesToProceed; }
  void SetBytesToProceed(std::int64_t AValue) { FBytesToProceed = AValue; }
  bool UseIpV6() const { return FUseIpV6; }
  void SetUseIpV6(bool AValue) { FUseIpV6 = AValue; }
  bool DisableGuiProcessing() const { return FDisableGuiProcessing; }
  void SetDisableGuiProcessing(bool AValue) { FDisableGuiProcessing = AValue; }

  // Copies written by the stream.
  const std::string& LocalIP() const { return FLocalIP; }
  int LocalPort() const { return FLocalPort; }
  const std::string& RemoteIP() const { return FRemoteIP; }
  int RemotePort() const { return FRemotePort; }
  void SetLocalAddress(const std::string& AIP, int APort) {
    FLocalIP = AIP;
    FLocalPort = APort;
  }
  void SetRemoteAddressInfo(const std::string& AIP, int APort) {
    FRemoteIP = AIP;
    FRemotePort = APort;
  }

  TqvProgressEvent OnProgress;
  TqvNotifyEvent OnReady;

protected:
  TqvSocket FSocket;
  int FBatchSize = 8192;
  int FBitsPerSec = 0;
  bool FAborted = false;
  std::unique_ptr<TqvNetworkStream> FNetworkStream;
  bool FActive = false;
  std::int64_t FProgressBytes = 0;
  std::int64_t FMovedBytes = 0;
  std::int64_t FProgressTotal = 0;
  std::int64_t FBytesToProceed = -1;
  std::string FLocalIP;
  int FLocalPort = 0;
  std::string FRemoteIP;
  int FRemotePort = 0;
  bool FUseIpV6 = false;
  bool FDisableGuiProcessing = false;
};

class TqvSyncConnection : public TqvConnection {
public:
  TqvSyncConnection();
  ~TqvSyncConnection() override;

  void FreeResources() override;
  void Abort() override;
  // Becoming active starts the periods the minimum speed is measured in.
  void SetActive(bool AValue) override;
  // Forgets an earlier Abort (the flag and an unconsumed signal), before a
  // new operation that waits outside the connection (a name lookup).
  void ClearAbort();

  void ResetTimer() { FStartTick = GetTickCount64(); }
  void SelectEvents(long AMask);
  void WriteString(const std::string& AText, const std::string& ACharSet);

  int TimeOut() const { return FTimeOut; }
  void SetTimeOut(int AValue) { FTimeOut = AValue; }
  const std::string& LocalBinding() const { return FLocalBinding; }
  void SetLocalBinding(const std::string& AValue) { FLocalBinding = AValue; }
  TqvNetworkEvent& NetworkEvent() { return FNetworkEvent; }
  TqvEvent& AbortEvent() { return *FAbortEvent; }
  std::uint64_t StartTick() const { return FStartTick; }

  // Limits that hold also while bytes keep coming, each off at 0. MaxTime:
  // the milliseconds an operation may take from OperationStart (a tick of
  // GetTickCount64; 0 while none runs); every wait past it raises "Time
  // limit of N ms exceeded" (qvTimeLimitErrorCode).
  int MaxTime() const { return FMaxTime; }
  void SetMaxTime(int AValue) { FMaxTime = AValue; }
  std::uint64_t OperationStart() const { return FOperationStart; }
  void SetOperationStart(std::uint64_t ATick) { FOperationStart = ATick; }
  // The minimum speed: fewer than MinBytesPerSec bytes a second over a
  // period of MinSpeedTime ms, the periods counted from the moment the
  // connection became active, raises "Transfer below N bytes/s for M ms"
  // (qvSpeedLimitErrorCode) in the wait that sees it.
  int MinBytesPerSec() const { return FMinBytesPerSec; }
  void SetMinBytesPerSec(int AValue) { FMinBytesPerSec = AValue; }
  int MinSpeedTime() const { return FMinSpeedTime; }
  void SetMinSpeedTime(int AValue) { FMinSpeedTime = AValue; }

protected:
  // WaitForEvents with this connection's events, start tick and settings;
  // the limits above end it too.
  bool Wait(int ATimeOut);
  // Raises a limit that is reached; else the milliseconds until the next
  // one falls due, -1 for none.
  int CheckLimits();

  int FTimeOut = 5000;
  TqvNetworkEvent FNetworkEvent;
  std::unique_ptr<TqvEvent> FAbortEvent;
  std::uint64_t FStartTick = 0;
  std::string FLocalBinding;
  int FMaxTime = 0;
  std::uint64_t FOperationStart = 0;
  int FMinBytesPerSec = 0;
  int FMinSpeedTime = 0;
  // The period of the minimum speed in progress: its start (0: none) and
  // MovedBytes then.
  std::uint64_t FSpeedPeriodStart = 0;
  std::int64_t FSpeedPeriodBytes = 0;
};

class TqvTcpConnection : public TqvSyncConnection {
public:
  TqvTcpConnection() = default;

  bool IsPeerClosed() override;
  void SetActive(bool AValue) override;
  bool ReadData(TqvStream* AData) override;
  bool WriteData(TqvStream* AData) override;
  void DispatchPendingAction() override;
  // Inherited; then, for an orderly close with DrainOnClose, the peer's end
  // is awaited.
  void Disconnect(bool ANotifyPeer) override;

  bool ReadUntilClose() const { return FReadUntilClose; }
  void SetReadUntilClose(bool AValue) { FReadUntilClose = AValue; }
  bool KeepOnPeerClose() const { return FKeepOnPeerClose; }
  void SetKeepOnPeerClose(bool AValue) { FKeepOnPeerClose = AValue; }
  // An orderly close, once everything is sent, ends our direction only and
  // reads and drops until the peer closes (at most TimeOut, at once on
  // Abort): bytes reaching a closed socket make the kernel answer with a
  // reset, and what of ours had not reached the peer yet would be lost.
  bool DrainOnClose() const { return FDrainOnClose; }
  void SetDrainOnClose(bool AValue) { FDrainOnClose = AValue; }
  bool CloseReceived() const { return FCloseReceived; }

protected:
  // The step the stream's negotiation asks for next; paNone when done or
  // when an Abort ended it.
  TqvPendingAction NextPendingAction();
  void ReadLoop(TqvStream* AData);
  void WriteLoop(TqvStream* AData);
  // Waits for the connect or accept event; false when aborted.
  bool WaitForEstablished(long AEvent, int ATimeOut);
  // The steps after a connect or accept: stream negotiation, then ready.
  void Established(bool AAccepted);
  // Closes without notifying the peer, swallowing errors (a failed open,
  // accept or upgrade).
  void CloseAfterFailure();
  void DrainUntilPeerCloses();

  bool FReadUntilClose = false;
  bool FKeepOnPeerClose = false;
  bool FDrainOnClose = false;
  bool FCloseReceived = false;

private:
  // The steps of ReadLoop; each true when it ends the read.
  // What the stream holds already, or what the socket reported before.
  bool ReadPendingData(TqvNetworkStream& AStream, TqvStream* AData);
  // Waits for the socket's next events and takes them.
  bool ReadOnNextEvents(TqvNetworkStream& AStream, TqvStream* AData);
  // One read on a read event; ends the read unless ReadUntilClose.
  bool ReadBatch(TqvNetworkStream& AStream, TqvStream* AData, int AReadError);
  // Closes once the peer closed and nothing it sent waits for the caller.
  void CloseIfPeerFinished();
};

class TqvTcpClientConnection : public TqvTcpConnection {
public:
  TqvTcpClientConnection() = default;

  // Connects to a numeric address (names are resolved by the caller).
  void Open(const std::string& AIpAddress, int APort);
  // Starts the stream's client side on an established socket.
  void OpenSession();

  int ConnectTimeOut() const { return FConnectTimeOut; }
  void SetConnectTimeOut(int AValue) { FConnectTimeOut = AValue; }

private:
  int FConnectTimeOut = 0;
};

class TqvTcpServerConnection : public TqvTcpConnection {
public:
  TqvTcpServerConnection() = default;

  // Create, bind and listen; return the bound port.
  int Listen(int APort);
  int Listen(int APortBegin, int APortEnd);
  // Waits for one incoming connection and continues on it.
  void AcceptConnection();

private:
  int DoListen(int APortBegin, int APortEnd, bool ARange);
};

}  // namespace qv
