// The layer between a connection and its socket: connect, bind, listen and
// accept calls, batched transfers between the socket and a byte stream,
// counting, progress, the byte limit and the rate limiter. It never waits for
// the network; when it needs an extra read or write it says so through its
// pending action, which the connection carries out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../base/qvMessageQueue.h"
#include "../base/qvStreams.h"
#include "qvSocket.h"

namespace qv {

class TqvConnection;

enum TqvPendingAction { paNone, paRead, paWrite };

class TqvNetworkStream {
public:
  TqvNetworkStream();
  virtual ~TqvNetworkStream();
  TqvNetworkStream(const TqvNetworkStream&) = delete;
  TqvNetworkStream& operator=(const TqvNetworkStream&) = delete;

  virtual int GetBatchSize();
  virtual void SetConnection(TqvConnection* AConnection);
  virtual void Assign(TqvNetworkStream& ASource);
  virtual bool Connect(TqvIPAddress& AAddress, int APort);
  virtual void ConnectDone();
  virtual void Bind(TqvIPAddress& AAddress, int APort);
  virtual void BindRange(TqvIPAddress& AAddress, int AMinPort, int AMaxPort);
  virtual void EnableBroadcast();
  virtual void Listen();
  virtual void Accept();
  virtual void AcceptDone();
  virtual void CloseSession(bool ANotifyPeer);
  virtual void BeforeClose() {}
  virtual void StreamReady();
  virtual bool Read(TqvStream* AData);
  virtual bool Write(TqvStream* AData);
  virtual bool WriteCount(TqvStream* AData, std::int64_t ACount);
  virtual bool ReceiveFrom(TqvStream* AData, TqvIPAddress& AAddress, int& APort);
  virtual bool SendTo(TqvStream* AData, TqvIPAddress& AAddress, int APort);
  virtual long ReceiveBuffer(void* ABuffer, long ASize);
  virtual long SendBuffer(const void* ABuffer, long ASize);
  virtual int GetReadBatchSize() { return GetBatchSize(); }
  virtual int GetWriteBatchSize() { return GetBatchSize(); }
  virtual bool IsLimitReached();
  virtual void ResetTransferred() { FTransferredBytes = 0; }
  virtual void UpdateProgress(std::int64_t ABytes);
  virtual void OpenClientSession() {}
  virtual void OpenServerSession() {}

  void ClearPendingAction() { FPendingAction = paNone; }
  // The first request stands until it is cleared.
  void SetPendingAction(TqvPendingAction AAction) {
    if (FPendingAction == paNone) FPendingAction = AAction;
  }
  bool IsOperationDone();
  void UpdateLocalAddress();
  void SetRemoteAddress(TqvIPAddress& AAddress);
  // The rate limiter: sleeps for the bytes a socket call moved at the
  // connection's BitsPerSec, dispatching messages unless the connection
  // disables it. Preserves errno; never raises.
  void Throttle(std::int64_t ABytes);

  TqvConnection* Connection() const { return FConnection; }
  TqvPendingAction PendingAction() const { return FPendingAction; }
  const std::string& LocalIP() const { return FLocalIP; }
  int LocalPort() const { return FLocalPort; }
  const std::string& RemoteIP() const { return FRemoteIP; }
  int RemotePort() const { return FRemotePort; }
  bool DataPending() const { return FDataPending; }
  void SetDataPending(bool AValue) { FDataPending = AValue; }
  std::int64_t TransferredBytes() const { return FTransferredBytes; }
  bool PeerClosed() const { return FPeerClosed; }
  void SetPeerClosed(bool AValue) { FPeerClosed = AValue; }
  bool EndOfData() const { return FEndOfData; }
  TqvEvent& ThrottleEvent() { return FThrottleEvent; }
  // Bytes one Read or Write moves before it lets the caller's wait (and the
  // window) come round.
  static std::int64_t YieldBytes;
  // Microseconds the limiter has scheduled since the stream was made.
  std::int64_t ThrottledMicroseconds() const { return FThrottledUs; }

protected:
  TqvSocket& Socket();
  std::uint8_t* ReadBuffer(int ASize);
  // Up to ASize bytes from the socket straight into AFile (one copy instead
  // of two); kNoSplice when nothing moved that way: the caller receives
  // as usual, which also decides an end, an error or an urgent mark.
  static constexpr long kNoSplice = -2;
  long SpliceToFile(TqvFileStream& AFile, int ASize);

  TqvConnection* FConnection = nullptr;
  TqvEvent FThrottleEvent;
  TqvPendingAction FPendingAction = paNone;
  std::string FLocalIP;
  int FLocalPort = 0;
  std::string FRemoteIP;
  int FRemotePort = 0;
  bool FDataPending = false;
  std::int64_t FTransferredBytes = 0;
  bool FPeerClosed = false;
  bool FEndOfData = false;

private:
  std::vector<std::uint8_t> FBuffer;
  // The pipe a splice into a file passes through (empty between calls);
  // made on first use, off for good once the socket or the file refuse.
  int FSplicePipe[2] = {-1, -1};
  bool FSpliceOff = false;
  // The limiter's schedule; the remainder below one microsecond is carried
  // to the next call, so high limits (a batch worth less than a millisecond)
  // still hold.
  std::int64_t FThrottleRemainder = 0;
  std::int64_t FThrottleDue = 0;
  std::int64_t FThrottledUs = 0;  // microseconds of the monotonic clock
  int FThrottleRate = 0;
};

}  // namespace qv
