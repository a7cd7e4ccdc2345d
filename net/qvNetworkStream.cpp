#include "net/qvNetworkStream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <typeinfo>

#include "net/qvConnection.h"

namespace qv {

namespace {

std::int64_t MicroTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A transfer idle for longer than this earns no credit for later bursts.
constexpr std::int64_t kThrottleIdleUs = 200000;


}  // namespace

// A socket that never runs dry would keep one Read or Write going for the
// whole transfer, and the caller's wait (which serves the window) would not
// come round: after this many bytes a call returns as if the socket had
// blocked (a read marks data as pending), and the connection waits (at once
// ready) before going on.
std::int64_t TqvNetworkStream::YieldBytes = 1 << 20;

TqvNetworkStream::TqvNetworkStream() = default;

TqvNetworkStream::~TqvNetworkStream() {
  for (int fd : FSplicePipe)
    if (fd >= 0) ::close(fd);
}

TqvSocket& TqvNetworkStream::Socket() { return FConnection->Socket(); }

int TqvNetworkStream::GetBatchSize() {
  TqvConnection& c = *FConnection;
  if (c.BatchSize() < 1) RaiseSocketError(SqvInvalidBatchSize, qvInvalidBatchSizeCode);
  std::int64_t result = c.BatchSize();
  std::int64_t limit = c.BytesToProceed();
  if (limit >= 0 && limit >= FTransferredBytes && limit - FTransferredBytes < result)
    result = limit - FTransferredBytes;
  return static_cast<int>(result);
}

void TqvNetworkStream::SetConnection(TqvConnection* AConnection) { FConnection = AConnection; }

void TqvNetworkStream::Assign(TqvNetworkStream& ASource) {
  FRemoteIP = ASource.FRemoteIP;
  FRemotePort = ASource.FRemotePort;
  FLocalIP = ASource.FLocalIP;
  FLocalPort = ASource.FLocalPort;
  FDataPending = ASource.FDataPending;
}

bool TqvNetworkStream::Connect(TqvIPAddress& AAddress, int APort) {
  FPeerClosed = false;
  ClearPendingAction();
  OpenClientSession();
  AAddress.SetPort(APort);
  int r;
  do r = ::connect(Socket().Handle(), AAddress.GetSockAddr(), static_cast<socklen_t>(AAddress.GetSockAddrSize()));
  while (r != 0 && errno == EINTR);
  if (r != 0 && !IsWouldBlock(errno)) RaiseSocketError(errno);
  SetRemoteAddress(AAddress);
  return r == 0;
}

void TqvNetworkStream::ConnectDone() { UpdateLocalAddress(); }

void TqvNetworkStream::AcceptDone() { UpdateLocalAddress(); }

void TqvNetworkStream::Bind(TqvIPAddress& AAddress, int APort) {
  AAddress.SetPort(APort);
  if (::bind(Socket().Handle(), AAddress.GetSockAddr(), static_cast<socklen_t>(AAddress.GetSockAddrSize())) != 0)
    RaiseSocketError(errno);
}

void TqvNetworkStream::BindRange(TqvIPAddress& AAddress, int AMinPort, int AMaxPort) {
  if (AMinPort < 1 || AMinPort > AMaxPort) RaiseSocketError(SqvInvalidPortNumber, qvInvalidPortNumberCode);
  for (int port = AMinPort; port <= AMaxPort; ++port) {
    AAddress.SetPort(port);
    if (::bind(Socket().Handle(), AAddress.GetSockAddr(), static_cast<socklen_t>(AAddress.GetSockAddrSize())) == 0)
      return;
    int err = errno;
    if ((err != EADDRINUSE && err != EACCES) || port == AMaxPort) RaiseSocketError(err);
  }
}

void TqvNetworkStream::EnableBroadcast() {
  if (Socket().Family() == AF_INET6) RaiseSocketError(SqvInvalidAddressFamily, qvInvalidAddressFamilyCode);
  int on = 1;
  if (setsockopt(Socket().Handle(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) RaiseSocketError(errno);
}

void TqvNetworkStream::Listen() {
  FPeerClosed = false;
  ClearPendingAction();
  SetNonBlocking(Socket());
  if (::listen(Socket().Handle(), 1) != 0) RaiseSocketError(errno);
  auto address = TqvIPAddress::CreateForFamily(Socket().Family());
  socklen_t len = static_cast<socklen_t>(address->GetSockAddrSize());
  if (::getsockname(Socket().Handle(), address->GetSockAddr(), &len) != 0) RaiseSocketError(errno);
  FLocalPort = address->GetPort();
}

void TqvNetworkStream::Accept() {
  FPeerClosed = false;
  ClearPendingAction();
  OpenServerSession();
  auto address = TqvIPAddress::CreateForFamily(Socket().Family());
  socklen_t len = static_cast<socklen_t>(address->GetSockAddrSize());
  int handle = SocketAccept(Socket(), address->GetSockAddr(), &len);
  if (handle < 0) RaiseSocketError(errno);
  Socket().SetHandle(handle, Socket().Family());
  SetRemoteAddress(*address);
}

void TqvNetworkStream::CloseSession(bool) { ClearPendingAction(); }

void TqvNetworkStream::StreamReady() { FConnection->DoReady(); }

std::uint8_t* TqvNetworkStream::ReadBuffer(int ASize) {
  if (static_cast<std::size_t>(ASize) > FBuffer.size()) {
    try {
      FBuffer.resize(static_cast<std::size_t>(ASize));
    } catch (const std::bad_alloc&) {
      RaiseSocketError(ENOMEM);
    }
  }
  return FBuffer.data();
}

long TqvNetworkStream::SpliceToFile(TqvFileStream& AFile, int ASize) {
  if (FSpliceOff) return kNoSplice;
  if (FSplicePipe[0] < 0) {
    if (::pipe2(FSplicePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      FSplicePipe[0] = FSplicePipe[1] = -1;
      FSpliceOff = true;
      return kNoSplice;
    }
    // A pipe slot holds one fragment of the socket's buffer; with segments
    // of a real network's size a batch needs more than the default 16.
    // A refusal (the user's pipe quota) only means smaller splices.
    ::fcntl(FSplicePipe[1], F_SETPIPE_SZ, std::clamp(ASize, 16384, 262144) * 4);
  }
  TqvSocket& socket = Socket();
  long r;
  do r = ::splice(socket.Handle(), nullptr, FSplicePipe[1], nullptr, static_cast<size_t>(ASize),
                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  while (r < 0 && errno == EINTR);
  if (r <= 0) {
    // Nothing moved. A splice also stops at an urgent mark (where a receive
    // skips the urgent byte) and then reports EAGAIN while poll says
    // readable: the receive that follows decides. A socket that cannot
    // splice at all is not asked again.
    if (r < 0 && errno != EAGAIN) FSpliceOff = true;
    return kNoSplice;
  }
  Enable(socket, FD_READ);
  long done = 0;
  while (done < r) {
    long w = ::splice(FSplicePipe[0], nullptr, AFile.Handle(), nullptr, static_cast<size_t>(r - done), SPLICE_F_MOVE);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
  }
  if (done < r) {
    // The file takes no splice (opened for appending, a file system
    // without it) or failed (disk full): the rest goes the ordinary way,
    // which reports a real failure as the file stream's own error.
    FSpliceOff = true;
    const long left = r - done;
    std::uint8_t* buffer = ReadBuffer(static_cast<int>(left));
    long got = 0;
    while (got < left) {
      long n = ::read(FSplicePipe[0], buffer + got, static_cast<size_t>(left - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) RaiseSocketError(n < 0 ? errno : EIO);
      got += n;
    }
    AFile.WriteBuffer(buffer, left);
  }
  return r;
}

bool TqvNetworkStream::Read(TqvStream* AData) {
  ClearPendingAction();
  FEndOfData = false;
  if (!AData) return true;
  FDataPending = false;
  bool result = true;
  std::int64_t moved = 0;
  TqvFileStream* file = AData->DirectFile();
  do {
    int n = GetReadBatchSize();
    if (n <= 0) break;
    long r = file ? SpliceToFile(*file, n) : kNoSplice;
    const bool spliced = r != kNoSplice;
    std::uint8_t* buffer = nullptr;
    if (!spliced) {
      buffer = ReadBuffer(n);
      r = SocketRecv(Socket(), buffer, n);
    }
    int err = errno;
    if (r > 0) Throttle(r);
    result = r >= 0;
    if (r < 0) {
      if (!IsWouldBlock(err)) RaiseSocketError(err);
      break;
    }
    if (r > 0) {
      if (!spliced) AData->WriteBuffer(buffer, r);
      UpdateProgress(r);
      moved += r;
      if (moved >= YieldBytes && !IsOperationDone()) {
        // More may wait, and a close already reported must not end the
        // read before it is taken.
        FDataPending = true;
        result = false;
        break;
      }
    } else {
      FPeerClosed = true;
      FEndOfData = true;
      break;
    }
  } while (!IsOperationDone());
  return result;
}

bool TqvNetworkStream::Write(TqvStream* AData) {
  ClearPendingAction();
  if (!AData || AData->Position() >= AData->Size()) return true;
  return WriteCount(AData, -1);
}

bool TqvNetworkStream::WriteCount(TqvStream* AData, std::int64_t ACount) {
  ClearPendingAction();
  if (ACount == 0 || !AData) return true;
  const std::int64_t left = AData->Size() - AData->Position();
  if (left <= 0) return true;
  if (ACount < 0 || ACount > left) ACount = left;
  const int capacity = GetWriteBatchSize();
  if (capacity <= 0) return true;
  std::uint8_t* buffer = ReadBuffer(capacity);

  bool result = true;
  std::int64_t sent = 0;
  do {
    std::int64_t n = GetWriteBatchSize();
    if (n > ACount - sent) n = ACount - sent;
    if (n > capacity) n = capacity;
    if (n <= 0) break;
    n = AData->Read(buffer, n);
    if (n <= 0) break;
    long r = SocketSend(Socket(), buffer, static_cast<long>(n));
    int err = errno;
    if (r > 0) Throttle(r);
    result = r >= 0;
    if (r < 0) {
      if (!IsWouldBlock(err)) {
        if (IsConnectionLost(err)) FPeerClosed = true;
        RaiseSocketError(err);
      }
      AData->Seek(-n, soCurrent);
      break;
    }
    sent += r;
    if (r < n) AData->Seek(-(n - r), soCurrent);
    UpdateProgress(r);
    if (sent >= YieldBytes && sent < ACount && !IsOperationDone()) {
      // Nothing blocked, so no write event is due: ask for one.
      Enable(Socket(), FD_WRITE);
      result = false;
      break;
    }
  } while (sent < ACount && !IsOperationDone());
  return result;
}

bool TqvNetworkStream::ReceiveFrom(TqvStream* AData, TqvIPAddress& AAddress, int& APort) {
  ClearPendingAction();
  if (!AData) return true;
  int n = GetReadBatchSize();
  if (n <= 0) return true;
  std::uint8_t* buffer = ReadBuffer(n);
  socklen_t len = static_cast<socklen_t>(AAddress.GetSockAddrSize());
  long r = SocketRecvFrom(Socket(), buffer, n, AAddress.GetSockAddr(), &len);
  int err = errno;
  if (r > 0) Throttle(r);
  if (r < 0 && !IsWouldBlock(err)) RaiseSocketError(err);
  if (r > 0) {
    AData->WriteBuffer(buffer, r);
    UpdateProgress(r);
  }
  UpdateLocalAddress();
  SetRemoteAddress(AAddress);
  APort = FRemotePort;
  return r >= 0;
}

bool TqvNetworkStream::SendTo(TqvStream* AData, TqvIPAddress& AAddress, int APort) {
  ClearPendingAction();
  if (!AData) return true;
  std::int64_t left = AData->Size() - AData->Position();
  int capacity = GetWriteBatchSize();
  if (left <= 0 || capacity <= 0) return true;
  AAddress.SetPort(APort);
  std::int64_t n = std::min<std::int64_t>(capacity, left);
  std::uint8_t* buffer = ReadBuffer(static_cast<int>(n));
  n = AData->Read(buffer, n);
  long r = SocketSendTo(Socket(), buffer, static_cast<long>(n), AAddress.GetSockAddr(),
                        static_cast<socklen_t>(AAddress.GetSockAddrSize()));
  int err = errno;
  if (r > 0) Throttle(r);
  if (r < 0) {
    if (!IsWouldBlock(err)) RaiseSocketError(err);
    AData->Seek(-n, soCurrent);
  } else {
    AData->Seek(-(n - r), soCurrent);
    UpdateProgress(r);
  }
  UpdateLocalAddress();
  SetRemoteAddress(AAddress);
  return r >= 0;
}

long TqvNetworkStream::ReceiveBuffer(void* ABuffer, long ASize) {
  long r = SocketRecv(Socket(), ABuffer, ASize);
  if (r > 0) Throttle(r);
  return r;
}

long TqvNetworkStream::SendBuffer(const void* ABuffer, long ASize) {
  long r = SocketSend(Socket(), ABuffer, ASize);
  if (r > 0) Throttle(r);
  return r;
}

bool TqvNetworkStream::IsLimitReached() {
  std::int64_t limit = FConnection->BytesToProceed();
  return limit >= 0 && FTransferredBytes >= limit;
}

void TqvNetworkStream::UpdateProgress(std::int64_t ABytes) {
  FTransferredBytes += ABytes;
  FConnection->Progress(ABytes);
}

bool TqvNetworkStream::IsOperationDone() { return FConnection->Aborted() || IsLimitReached(); }

void TqvNetworkStream::UpdateLocalAddress() {
  if (!FConnection->Active()) return;
  auto address = TqvIPAddress::CreateForFamily(Socket().Family());
  socklen_t len = static_cast<socklen_t>(address->GetSockAddrSize());
  if (::getsockname(Socket().Handle(), address->GetSockAddr(), &len) != 0) RaiseSocketError(errno);
  FLocalIP = address->GetText();
  FLocalPort = address->GetPort();
  FConnection->SetLocalAddress(FLocalIP, FLocalPort);
}

void TqvNetworkStream::SetRemoteAddress(TqvIPAddress& AAddress) {
  FRemoteIP = AAddress.GetText();
  FRemotePort = AAddress.GetPort();
  FConnection->SetRemoteAddressInfo(FRemoteIP, FRemotePort);
}

void TqvNetworkStream::Throttle(std::int64_t ABytes) {
  const int rate = FConnection ? FConnection->BitsPerSec() : 0;
  if (rate <= 0 || ABytes <= 0) return;
  const int savedErrno = errno;

  // A schedule in microseconds: each call moves the due time by what its
  // bytes are worth and sleeps until then, so whole-millisecond sleeps and
  // their overshoot even out over the transfer.
  const std::int64_t now = MicroTicks();
  if (rate != FThrottleRate || now - FThrottleDue > kThrottleIdleUs) {
    FThrottleRate = rate;
    FThrottleDue = now;
    FThrottleRemainder = 0;
  }
  const std::int64_t owed = ABytes * 8000000 + FThrottleRemainder;  // bit-microseconds
  FThrottleDue += owed / rate;
  FThrottledUs += owed / rate;
  FThrottleRemainder = owed % rate;

  const bool pump = !FConnection->DisableGuiProcessing();
  for (;;) {
    std::int64_t left = (FThrottleDue - MicroTicks()) / 1000;
    if (left <= 0) break;
    pollfd fd{FThrottleEvent.Fd(), POLLIN, 0};
    int r = MsgWaitForObjects(&fd, 1, static_cast<int>(left), pump);
    if (r == 1 && pump) {
      // Dispatch until nothing is left or the delay is over.
      TqvMessageQueue& queue = TqvMessageQueue::Current();
      while (queue.HasPending() && MicroTicks() < FThrottleDue) queue.DispatchPending();
      continue;
    }
    if (r != 1) break;  // time-out (or the never-signalled event)
  }
  errno = savedErrno;
}

}  // namespace qv
