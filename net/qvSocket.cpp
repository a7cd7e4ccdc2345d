/*
 * Wraps non-blocking sockets, poll-based readiness events, address values and host lookup. A
 * socket is tied to an event object; a wait polls for the enabled events, records what occurred
 * and disables it until a socket call or the caller enables it again. The waits share one loop
 * that also watches an abort event, dispatches window messages and applies the time limits. A host
 * lookup runs on a detached thread while the caller sits in that same loop. The socket call
 * wrappers leave their failures in errno; waits, lookups and set-up calls raise EqvSocketError.
 */
#include "net/qvSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/qvFormat.h"
#include "util/qvUtils.h"

namespace qv {

const char* const SqvTimeoutError = "Timeout error occured";
const char* const SqvInvalidHostAddress = "Invalid host address";
const char* const SqvInvalidPortNumber = "Invalid port number";
const char* const SqvInvalidBatchSize = "Invalid Batch Size";
const char* const SqvNetworkStreamRequired = "NetworkStream is required";
const char* const SqvConnectionNotActive = "The connection to the server is not active";
const char* const SqvInvalidAddressFamily = "Invalid address family";
const char* const SqvTimeLimitError = "Time limit of %d ms exceeded";
const char* const SqvSpeedLimitError = "Transfer below %d bytes/s for %d ms";

void RaiseSocketError(int ACode) { throw EqvSocketError(GetSystemErrorText(ACode), ACode); }

// Never returns; CreateIpAddress and RaiseLookupError end on a call to it and depend on that.
void RaiseSocketError(const std::string& AMessage, int ACode) { throw EqvSocketError(AMessage, ACode); }

// ---------------------------------------------------------------------------
// Network events

void TqvNetworkEvent::Select(int AHandle, long AMask) {
  // Starts afresh: every selected event is enabled and anything recorded for an earlier handle is
  // dropped, so a stale event is not reported for the new socket.
  FHandle = AHandle;
  FSelected = AMask;
  FEnabled = AMask;
  FOccurred = TqvNetworkEvents{};
}

// Asks for events that are both selected and still enabled. With FD_READ and FD_CLOSE selected and
// a read already recorded, just POLLRDHUP is left; with nothing enabled the result is 0, which
// WaitForEvents treats specially.
short TqvNetworkEvent::PollEvents() const {
  long enabled = FSelected & FEnabled;
  short events = 0;
  if (enabled & (FD_READ | FD_ACCEPT)) events |= POLLIN;
  if (enabled & (FD_WRITE | FD_CONNECT)) events |= POLLOUT;
  if (enabled & FD_CLOSE) events |= POLLRDHUP;
  return events;
}

namespace {

// Reading SO_ERROR also clears it in the kernel, so the error can be fetched once and has to be
// stored by the caller. 0 means no error; a failing getsockopt supplies its own errno instead.
int PendingSocketError(int AHandle) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(AHandle, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

// Turns poll's answer into network events and tells whether anything new was added. With FD_READ
// and FD_CLOSE enabled, POLLIN and POLLRDHUP together record both in one pass; PollEvents then
// gives 0 until a receive enables FD_READ again.
bool TqvNetworkEvent::Record(short ARevents) {
  const long enabled = FSelected & FEnabled;
  const long before = FOccurred.NetworkEvents;
  // Poll keeps reporting a condition as long as it lasts. Disabling the event as it is recorded
  // makes it count once, until Enable is called for it.
  auto occur = [&](long AEvent) {
    FOccurred.NetworkEvents |= AEvent;
    FEnabled &= ~AEvent;
  };
  if (enabled & FD_CONNECT) {
    // A finished connect, good or bad, is reported only as FD_CONNECT.
    if (ARevents & (POLLOUT | POLLERR | POLLHUP)) {
      // A failed connect makes the socket writable too, so the pending error is what tells success
      // (0) from failure.
      FOccurred.ConnectError = PendingSocketError(FHandle);
      occur(FD_CONNECT);
    }
  } else {
    // An error on the listening socket counts as FD_ACCEPT, so that the accept call that follows
    // gets to report it.
    if ((enabled & FD_ACCEPT) && (ARevents & (POLLIN | POLLERR))) occur(FD_ACCEPT);
    if ((enabled & FD_READ) && (ARevents & POLLIN)) occur(FD_READ);
    if ((enabled & FD_WRITE) && (ARevents & POLLOUT)) occur(FD_WRITE);
    if ((enabled & FD_CLOSE) && (ARevents & (POLLRDHUP | POLLHUP | POLLERR))) {
      // A peer that merely stops sending shows as POLLRDHUP and gives error 0; the pending error
      // is read when poll reports POLLERR. The call wrappers below do not enable FD_CLOSE again.
      FOccurred.CloseError = (ARevents & POLLERR) ? PendingSocketError(FHandle) : 0;
      occur(FD_CLOSE);
    }
  }
  return FOccurred.NetworkEvents != before;
}

// Hands over the recorded events and forgets them, errors included. The events stay disabled, so
// taking them does not by itself make them come again.
TqvNetworkEvents TqvNetworkEvent::Enumerate() {
  TqvNetworkEvents r = FOccurred;
  FOccurred = TqvNetworkEvents{};
  return r;
}

// ---------------------------------------------------------------------------
// Socket handle and calls

TqvSocket::~TqvSocket() {
  // Unlike Close, this does no shutdown, leaves the event object alone and ignores errors: an
  // exception leaving a destructor would end the program.
  if (FHandle != INVALID_SOCKET) ::close(FHandle);
}

// The object owns AHandle from here on: Close or the destructor closes it.
void TqvSocket::SetHandle(int AHandle, int AFamily) {
  FHandle = AHandle;
  FFamily = AFamily;
}

void TqvSocket::Close() {
  if (FHandle != INVALID_SOCKET) {
    // The event object may by now be selected for another socket, so it is cleared only while it
    // still refers to this handle.
    if (FEvent && FEvent->Handle() == FHandle) FEvent->Clear();
    ::shutdown(FHandle, SHUT_RDWR);
    int r = ::close(FHandle);
    int err = errno;
    // Forgotten before any error is raised: a second close could hit an unrelated descriptor that
    // was given the same number. For the same reason EINTR is not retried, as Linux has released
    // the descriptor by then.
    FHandle = INVALID_SOCKET;
    FFamily = 0;
    if (r != 0 && err != EINTR && err != ENOTCONN) RaiseSocketError(err);
  }
  FFamily = 0;
}

void SetNonBlocking(TqvSocket& ASocket) {
  int fd = ASocket.Handle();
  if (fd == INVALID_SOCKET) RaiseSocketError(ENOTSOCK);
  // The other status flags are kept, and a socket that is already non-blocking costs no second
  // call.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) RaiseSocketError(errno);
}

// The switch to non-blocking comes first because it can raise; nothing is attached then. The
// socket is given the address of AEvent, so AEvent must outlive its use there.
void SelectEvents(TqvSocket& ASocket, TqvNetworkEvent& AEvent, long AMask) {
  SetNonBlocking(ASocket);
  AEvent.Select(ASocket.Handle(), AMask);
  ASocket.SetEvent(&AEvent);
}

TqvNetworkEvents EnumNetworkEvents(TqvSocket& ASocket, TqvNetworkEvent& AEvent) {
  if (ASocket.Handle() == INVALID_SOCKET) RaiseSocketError(ENOTSOCK);
  return AEvent.Enumerate();
}

// Does nothing without an event object or when that object is selected for another handle, as
// after an accept has replaced the listening handle and before SelectEvents is called for the new
// one.
void Enable(TqvSocket& ASocket, long AEvents) {
  if (TqvNetworkEvent* e = ASocket.Event(); e && e->Handle() == ASocket.Handle()) e->Enable(AEvents);
}

// EINPROGRESS belongs here because a non-blocking connect reports it while the connection is still
// being set up.
bool IsWouldBlock(int AError) { return AError == EAGAIN || AError == EWOULDBLOCK || AError == EINPROGRESS; }

bool IsConnectionLost(int AError) {
  switch (AError) {
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

// Enables FD_READ after every receive, whatever its result: data may be left over, and poll then
// reports it at the next wait. Returns 0 at the end of the stream and -1 with errno, which is
// saved around Enable, on failure.
long SocketRecv(TqvSocket& ASocket, void* ABuffer, long ASize) {
  long r;
  do r = ::recv(ASocket.Handle(), ABuffer, static_cast<size_t>(ASize), 0);
  while (r < 0 && errno == EINTR);
  int err = errno;
  Enable(ASocket, FD_READ);
  errno = err;
  return r;
}

// Enables FD_WRITE only when the send would block. A socket with buffer space is always writable,
// so enabling it each time would wake every wait at once. MSG_NOSIGNAL turns a broken connection
// into EPIPE instead of a signal that ends the process. Fewer bytes than ASize may be taken.
long SocketSend(TqvSocket& ASocket, const void* ABuffer, long ASize) {
  long r;
  do r = ::send(ASocket.Handle(), ABuffer, static_cast<size_t>(ASize), MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  int err = errno;
  if (r < 0 && IsWouldBlock(err)) Enable(ASocket, FD_WRITE);
  errno = err;
  return r;
}

// On a datagram socket one call takes one datagram, and what does not fit into ASize is lost, so
// the buffer must be large enough beforehand.
long SocketRecvFrom(TqvSocket& ASocket, void* ABuffer, long ASize, sockaddr* AFrom, socklen_t* AFromLen) {
  long r;
  do r = ::recvfrom(ASocket.Handle(), ABuffer, static_cast<size_t>(ASize), 0, AFrom, AFromLen);
  while (r < 0 && errno == EINTR);
  int err = errno;
  Enable(ASocket, FD_READ);
  errno = err;
  return r;
}

long SocketSendTo(TqvSocket& ASocket, const void* ABuffer, long ASize, const sockaddr* ATo, socklen_t AToLen) {
  long r;
  do r = ::sendto(ASocket.Handle(), ABuffer, static_cast<size_t>(ASize), MSG_NOSIGNAL, ATo, AToLen);
  while (r < 0 && errno == EINTR);
  int err = errno;
  if (r < 0 && IsWouldBlock(err)) Enable(ASocket, FD_WRITE);
  errno = err;
  return r;
}

// On Linux the accepted socket does not inherit non-blocking mode from the listening one;
// SelectEvents or SetNonBlocking has to set it.
int SocketAccept(TqvSocket& ASocket, sockaddr* AAddr, socklen_t* AAddrLen) {
  int r;
  do r = ::accept4(ASocket.Handle(), AAddr, AAddrLen, SOCK_CLOEXEC);
  while (r < 0 && errno == EINTR);
  int err = errno;
  Enable(ASocket, FD_ACCEPT);
  errno = err;
  return r;
}

// ---------------------------------------------------------------------------
// Addresses

void TqvIPAddress::SetPort(int APort) {
  // The check the derived versions run before they store the port. 0 passes: in a bind it lets the
  // system choose a port.
  if (APort < 0) RaiseSocketError(SqvInvalidPortNumber, qvInvalidPortNumberCode);
}

// Makes an address to be filled by accept or getsockname. The getaddrinfo-based class serves both
// families, since its storage has the size the family needs; a family other than the two raises.
std::unique_ptr<TqvIPAddress> TqvIPAddress::CreateForFamily(int AFamily) {
  std::unique_ptr<TqvIPAddress> a = std::make_unique<TqvIPAddress6>();
  a->Init(AFamily);
  return a;
}

std::unique_ptr<TqvIPAddress> TqvIPAddress::CreateAny(int AFamily) {
  std::unique_ptr<TqvIPAddress> a = std::make_unique<TqvIPAddress6>();
  a->InitAny(AFamily);
  return a;
}

bool TqvIPAddress::IsIpAddress(const std::string& AText) {
  if (AText.empty()) return false;
  if (TqvIPAddress6().Parse(AText)) return true;
  return TqvIPAddress4().Parse(AText);
}

std::unique_ptr<TqvIPAddress> TqvIPAddress::CreateIpAddress(const std::string& AText) {
  auto a6 = std::make_unique<TqvIPAddress6>();
  if (a6->Parse(AText)) return a6;
  auto a4 = std::make_unique<TqvIPAddress4>();
  if (a4->Parse(AText)) return a4;
  RaiseSocketError(SqvInvalidHostAddress, qvInvalidHostAddressCode);
}

// Empty text binds to all interfaces of AFamily. Otherwise the text decides the family and AFamily
// is not looked at.
std::unique_ptr<TqvIPAddress> TqvIPAddress::CreateBindingAddress(const std::string& AText, int AFamily) {
  return AText.empty() ? CreateAny(AFamily) : CreateIpAddress(AText);
}

std::unique_ptr<TqvIPAddress> TqvIPAddress::CreateBindingAddress(const std::string& AText, bool AUseIpV6) {
  return CreateBindingAddress(AText, AUseIpV6 ? AF_INET6 : AF_INET);
}

bool TqvIPAddress::IsPrivateIPv4(const std::string& AAddress) {
  if (AAddress.rfind("192.168.", 0) == 0 || AAddress.rfind("10.", 0) == 0) return true;
  if (AAddress.rfind("172.", 0) != 0) return false;
  // The second field, a decimal number of at most nine digits.
  std::size_t end = AAddress.find('.', 4);
  std::string field = AAddress.substr(4, end == std::string::npos ? std::string::npos : end - 4);
  int value = 0;
  // The length is tested before parsing, so the value is at most 999999999 and fits an int.
  return field.size() <= 9 && ParseDecimal(field, value) && value >= 16 && value <= 31;
}

std::string TqvIPAddress::FormatIPv4(const in_addr& AAddress) {
  char buf[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &AAddress, buf, sizeof buf)) return std::string();
  return buf;
}

// Writes upper-case groups and shortens the first run of zero groups if it has two or more.
// 2001:db8:0:0:0:0:0:1 counts five zeros and becomes 2001:DB8::1. Later runs are spelled out even
// if longer, so 1:0:2:0:0:0:0:3 stays as it is.
std::string TqvIPAddress::FormatIPv6(const std::uint8_t (&ABytes)[16]) {
  std::string text;
  int zeros = 0;  // pending zero groups of the first run; -1 once it ended
  for (int i = 0; i < 8; ++i) {
    unsigned group = (static_cast<unsigned>(ABytes[2 * i]) << 8) | ABytes[2 * i + 1];
    // Zero groups of the first run are just counted here; how to write them is known once the run
    // ends, at the next non-zero group or after the loop.
    if (zeros >= 0 && group == 0) {
      ++zeros;
      continue;
    }
    if (zeros == 1) {
      if (!text.empty()) text += ':';
      text += "0:" + Format("%X", group);
      zeros = -1;
    } else if (zeros >= 2) {
      text += "::" + Format("%X", group);
      zeros = -1;
    } else {
      if (!text.empty()) text += ':';
      text += Format("%X", group);
    }
  }
  // The first run reached the last group: eight zero groups give "::", and a single zero at the
  // end is written as 0.
  if (zeros == 1) {
    if (!text.empty()) text += ':';
    text += '0';
  } else if (zeros >= 2) {
    text += "::";
  }
  return text;
}

int TqvIPAddress4::GetPort() const { return ntohs(FAddr.sin_port); }

void TqvIPAddress4::Clear() { std::memset(&FAddr, 0, sizeof FAddr); }

bool TqvIPAddress4::Parse(const std::string& AText) {
  Clear();
  in_addr_t a = inet_addr(AText.c_str());
  if (a == INADDR_NONE) return false;
  FAddr.sin_addr.s_addr = a;
  FAddr.sin_family = AF_INET;
  return true;
}

void TqvIPAddress4::Init(int AFamily) {
  if (AFamily != AF_INET) RaiseSocketError(SqvInvalidAddressFamily, qvInvalidAddressFamilyCode);
  Clear();
  FAddr.sin_family = AF_INET;
}

void TqvIPAddress4::InitAny(int AFamily) {
  Init(AFamily);
  FAddr.sin_addr.s_addr = INADDR_ANY;
}

void TqvIPAddress4::SetPort(int APort) {
  TqvIPAddress::SetPort(APort);
  FAddr.sin_port = htons(static_cast<std::uint16_t>(APort));
}

std::string TqvIPAddress4::GetText() const { return FormatIPv4(FAddr.sin_addr); }

// The result points into the list this object owns, so it is valid until the next Clear, Parse or
// Init, and null while nothing has been parsed.
sockaddr* TqvIPAddress6::GetSockAddr() { return FAddressList ? FAddressList->ai_addr : nullptr; }

int TqvIPAddress6::GetFamily() const { return FAddressList ? FAddressList->ai_family : 0; }

int TqvIPAddress6::GetSockAddrSize() const { return FAddressList ? static_cast<int>(FAddressList->ai_addrlen) : 0; }

int TqvIPAddress6::GetPort() const {
  if (!FAddressList) return 0;
  if (FAddressList->ai_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(FAddressList->ai_addr)->sin_port);
  if (FAddressList->ai_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(FAddressList->ai_addr)->sin6_port);
  return 0;
}

void TqvIPAddress6::Clear() {
  if (FAddressList) freeaddrinfo(FAddressList);
  FAddressList = nullptr;
}

// AI_NUMERICHOST keeps this from asking a name server: a host name simply fails.
bool TqvIPAddress6::Parse(const std::string& AText) {
  Clear();
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  // One entry per address, not one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  return getaddrinfo(AText.c_str(), nullptr, &hints, &FAddressList) == 0;
}

void TqvIPAddress6::Init(int AFamily) {
  if (AFamily != AF_INET && AFamily != AF_INET6)
    RaiseSocketError(SqvInvalidAddressFamily, qvInvalidAddressFamilyCode);
  // Parsing the wildcard text is what allocates a socket address of the right family and size.
  if (!Parse(AFamily == AF_INET6 ? "::" : "0.0.0.0"))
    RaiseSocketError(SqvInvalidHostAddress, qvInvalidHostAddressCode);
}

void TqvIPAddress6::InitAny(int AFamily) {
  Init(AFamily);
  if (AFamily == AF_INET) reinterpret_cast<sockaddr_in*>(FAddressList->ai_addr)->sin_addr.s_addr = INADDR_ANY;
}

void TqvIPAddress6::SetPort(int APort) {
  TqvIPAddress::SetPort(APort);
  int family = GetFamily();
  // Before a successful Parse or Init the family is 0, so this also keeps the code below from
  // following a null list.
  if (family != AF_INET && family != AF_INET6) RaiseSocketError(SqvInvalidHostAddress, qvInvalidHostAddressCode);
  std::uint16_t port = htons(static_cast<std::uint16_t>(APort));
  if (family == AF_INET)
    reinterpret_cast<sockaddr_in*>(FAddressList->ai_addr)->sin_port = port;
  else
    reinterpret_cast<sockaddr_in6*>(FAddressList->ai_addr)->sin6_port = port;
}

std::string TqvIPAddress6::GetText() const {
  if (!FAddressList) return std::string();
  if (FAddressList->ai_family == AF_INET)
    return FormatIPv4(reinterpret_cast<const sockaddr_in*>(FAddressList->ai_addr)->sin_addr);
  if (FAddressList->ai_family == AF_INET6) {
    std::uint8_t bytes[16];
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(FAddressList->ai_addr)->sin6_addr, 16);
    return FormatIPv6(bytes);
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// Waiting

namespace {

// The loop behind all waits. True means ARecord accepted the readiness; false means the abort
// event, a message or the wake-up interrupted, and the caller should check its state and may wait
// again. A time-out raises.
template <class TRecord>
bool WaitCore(pollfd AObject, TRecord ARecord, TqvEvent* AAbortEvent, std::uint64_t AStartTick,
              bool ANoMessagePumping, int ATimeOut, int AWakeAfter = -1, bool* AWoken = nullptr) {
  pollfd fds[2];
  fds[0] = AObject;
  int count = 1;
  if (AAbortEvent) {
    fds[1] = pollfd{AAbortEvent->Fd(), POLLIN, 0};
    count = 2;
  }
  const std::uint64_t waitStart = GetTickCount64();
  // Measured from the caller's AStartTick, not from entry. With a limit of 5000 ms, a start 4900
  // ms ago and a message 200 ms into this call, 5100 ms have passed and the wait raises, so
  // repeated waits broken up by messages cannot go on forever.
  auto timedOut = [&] {
    return ATimeOut != -1 && GetTickCount64() - AStartTick > static_cast<std::uint64_t>(ATimeOut);
  };
  for (;;) {
    const std::uint64_t spent = GetTickCount64() - waitStart;
    auto left = [spent](int AMs) {
      return spent >= static_cast<std::uint64_t>(AMs) ? 0 : AMs - static_cast<int>(spent);
    };
    int timeout = ATimeOut >= 0 ? left(ATimeOut) : ATimeOut;
    bool wakes = false;
    // The wake-up applies only if it falls before the time-out: with 1000 and 30000 ms the poll
    // lasts 1000 ms and ends in AWoken, not in an error. When both fall together, the time-out
    // wins.
    if (AWakeAfter >= 0 && (timeout < 0 || left(AWakeAfter) < timeout)) {
      timeout = left(AWakeAfter);
      wakes = true;
    }
    // The result is the index of the ready object, or count for waiting messages. Without an abort
    // event 1 therefore means messages, which is why the test for 1 below also checks AAbortEvent.
    int r = MsgWaitForObjects(fds, count, timeout, !ANoMessagePumping);
    if (r == WAIT_FAILED_RESULT) RaiseSocketError(errno);
    if (r == WAIT_TIMEOUT_RESULT) {
      if (wakes) {
        *AWoken = true;
        return false;
      }
      RaiseSocketError(SqvTimeoutError, qvTimeoutErrorCode);
    }
    if (r == 0) {
      if (ARecord(fds[0].revents)) {
        // A socket that is always ready (a fast transfer) must not starve
        // the window: what waits is dispatched before the caller goes on.
        if (!ANoMessagePumping) {
          TqvMessageQueue& queue = TqvMessageQueue::Current();
          if (queue.HasPending()) queue.DispatchPending();
        }
        return true;
      }
      // Readiness nobody waits for (a hang-up already reported): ignore the
      // socket for the rest of this wait instead of spinning on it.
      fds[0].fd = -1;
      continue;
    }
    if (r == 1 && AAbortEvent) {
      AAbortEvent->Reset();
      return false;
    }
    // Handlers run here may close, cancel or change what is waited for, so control returns to the
    // caller instead of polling on.
    TqvMessageQueue::Current().DispatchPending();
    if (timedOut()) RaiseSocketError(SqvTimeoutError, qvTimeoutErrorCode);
    return false;
  }
}

}  // namespace

bool WaitForEvents(TqvNetworkEvent& ANetworkEvent, TqvEvent* AAbortEvent, std::uint64_t AStartTick,
                   bool ANoMessagePumping, int ATimeOut) {
  bool woken = false;
  return WaitForEvents(ANetworkEvent, AAbortEvent, AStartTick, ANoMessagePumping, ATimeOut, -1, woken);
}

bool WaitForEvents(TqvNetworkEvent& ANetworkEvent, TqvEvent* AAbortEvent, std::uint64_t AStartTick,
                   bool ANoMessagePumping, int ATimeOut, int AWakeAfter, bool& AWoken) {
  AWoken = false;
  // Events recorded but not yet enumerated are disabled, so poll would not report them again; they
  // must end the wait here.
  if (ANetworkEvent.Signalled()) return true;
  short events = ANetworkEvent.PollEvents();
  // Poll reports errors and hang-ups even when no events are asked for. With nothing enabled, -1
  // makes it skip the socket, leaving the abort event, messages and time limits.
  pollfd object{events ? ANetworkEvent.Handle() : -1, events, 0};
  return WaitCore(object, [&](short ARevents) { return ANetworkEvent.Record(ARevents); }, AAbortEvent, AStartTick,
                  ANoMessagePumping, ATimeOut, AWakeAfter, &AWoken);
}

bool WaitForEvents(TqvEvent& AEvent, TqvEvent* AAbortEvent, std::uint64_t AStartTick, bool ANoMessagePumping,
                   int ATimeOut) {
  pollfd object{AEvent.Fd(), POLLIN, 0};
  return WaitCore(object, [&](short) { return AEvent.Reset(); }, AAbortEvent, AStartTick, ANoMessagePumping,
                  ATimeOut);
}

// ---------------------------------------------------------------------------
// Name resolution

namespace {

// One lookup, shared by the caller and the helper thread, so that whichever
// lets go last frees it: a caller that gave up leaves a late answer to die
// with the job.
struct LookupJob {
  TqvEvent Done;
  std::string Host;
  int Family = AF_UNSPEC;
  int Result = 0;
  // The helper thread's errno, kept here because errno is separate for each thread.
  int SystemError = 0;
  addrinfo* List = nullptr;
  ~LookupJob() {
    if (List) freeaddrinfo(List);
  }
};

[[noreturn]] void RaiseLookupError(int AResult, int ASystemError) {
  int code;
  switch (AResult) {
    case EAI_NONAME:
      code = qvHostNotFoundCode;
      break;
    case EAI_AGAIN:
      code = qvTryAgainCode;
      break;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      code = qvNoDataCode;
      break;
    case EAI_SYSTEM:
      // Raises, so control does not run on into the default case.
      RaiseSocketError(ASystemError);
    default:
      code = qvNoRecoveryCode;
      break;
  }
  RaiseSocketError(gai_strerror(AResult), code);
}

}  // namespace

// Runs on the helper thread. A replacement must return a list that freeaddrinfo can release, as
// both the job and the callers free it that way.
TqvHostResolver::TqvLookupFunction TqvHostResolver::LookupFunction = [](const char* AHost, const addrinfo* AHints,
                                                                       addrinfo** AResult) {
  return getaddrinfo(AHost, nullptr, AHints, AResult);
};

// Returns a list the caller must free, or null when Cancelled was set during the wait; time-outs,
// aborts and failed lookups raise.
addrinfo* TqvHostResolver::Lookup(const std::string& AHost, int AFamily) {
  auto job = std::make_shared<LookupJob>();
  job->Host = AHost;
  job->Family = AFamily;
  TqvLookupFunction lookup = LookupFunction;
  try {
    // Getaddrinfo cannot be interrupted, so the thread is detached and captures the job and
    // function by value, not the resolver, which may be gone when the answer comes.
    std::thread([job, lookup] {
      addrinfo hints{};
      hints.ai_family = job->Family;
      hints.ai_socktype = SOCK_STREAM;  // one entry per address
      job->Result = lookup(job->Host.c_str(), &hints, &job->List);
      job->SystemError = errno;
      // Signalled last: the waiting caller reads the result, error and list as soon as this wakes
      // it.
      job->Done.Signal();
    }).detach();
  } catch (const std::system_error& e) {
    RaiseSocketError(e.code().value());
  }

  Cancelled = false;
  const std::uint64_t start = GetTickCount64();
  for (;;) {
    std::uint64_t spent = GetTickCount64() - start;
    if (LookupTimeOut >= 0 && spent >= static_cast<std::uint64_t>(LookupTimeOut))
      RaiseSocketError(SqvTimeoutError, qvTimeoutErrorCode);
    int left = LookupTimeOut < 0 ? -1 : LookupTimeOut - static_cast<int>(spent);
    // The start tick is taken anew because left already excludes the time spent: with a limit of
    // 10000 ms, 3000 ms in, 7000 are left. Passing start would count those 3000 twice.
    if (WaitForEvents(job->Done, AbortEvent, GetTickCount64(), NoMessagePumping, left)) break;
    // A wait that returns false may have met nothing but a window message, so the flags decide:
    // Aborted raises, Cancelled ends without an error, otherwise the wait goes on.
    if (Aborted && *Aborted) RaiseSocketError(ECANCELED);
    if (Cancelled) return nullptr;
  }
  if (job->Result != 0) RaiseLookupError(job->Result, job->SystemError);
  addrinfo* list = job->List;
  // Ownership moves to the caller; without this the job's destructor would free the list as well.
  job->List = nullptr;
  return list;
}

namespace {

std::string EntryText(const addrinfo* AEntry) {
  if (AEntry->ai_family == AF_INET) return TqvIPAddress::FormatIPv4(reinterpret_cast<const sockaddr_in*>(AEntry->ai_addr)->sin_addr);
  if (AEntry->ai_family == AF_INET6) {
    std::uint8_t bytes[16];
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(AEntry->ai_addr)->sin6_addr, 16);
    return TqvIPAddress::FormatIPv6(bytes);
  }
  return std::string();
}

struct AddrInfoFree {
  void operator()(addrinfo* A) const {
    if (A) freeaddrinfo(A);
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

}  // namespace

std::string TqvHostResolver::GetIPAddress(const std::string& AHost, bool AUseIpV6) {
  return GetIPAddress(AHost, AUseIpV6, nullptr, nullptr);
}

std::string TqvHostResolver::GetIPAddress(const std::string& AHost, bool AUseIpV6, TqvEvent* AAbortEvent,
                                          const bool* AAborted) {
  TqvHostResolver6 resolver(AUseIpV6);
  resolver.AbortEvent = AAbortEvent;
  resolver.Aborted = AAborted;
  return resolver.ResolveHost(AHost);
}

std::string TqvHostResolver4::ResolveHost(const std::string& AHost) {
  // A numeric address comes back exactly as given, without a lookup or a change of notation.
  if (TqvIPAddress::IsIpAddress(AHost)) return AHost;
  LookupError = 0;
  AddrInfoPtr list(Lookup(AHost, AF_INET));
  return list ? EntryText(list.get()) : std::string();
}

void TqvHostResolver4::ResolveHostList(const std::string& AHost, TqvStringList& AList) {
  // Cleared before the lookup, so a lookup that raises or is cancelled leaves an empty list rather
  // than old entries.
  AList.Clear();
  AddrInfoPtr list(Lookup(AHost, AF_INET));
  for (const addrinfo* e = list.get(); e && !Cancelled; e = e->ai_next)
    if (e->ai_family == AF_INET) AList.Add(EntryText(e));
}

std::string TqvHostResolver6::ResolveHost(const std::string& AHost) {
  if (TqvIPAddress::IsIpAddress(AHost)) return AHost;
  AddrInfoPtr list(Lookup(AHost, AF_UNSPEC));
  if (!list) return std::string();
  // Both families are looked up and the preference merely picks among the answers: with PreferIPv6
  // set, a host that has just IPv4 addresses still yields its first one.
  const int wanted = PreferIPv6 ? AF_INET6 : AF_INET;
  for (const addrinfo* e = list.get(); e; e = e->ai_next)
    if (e->ai_family == wanted) return EntryText(e);
  return EntryText(list.get());
}

void TqvHostResolver6::ResolveHostList(const std::string& AHost, TqvStringList& AList) {
  AList.Clear();
  AddrInfoPtr list(Lookup(AHost, AF_UNSPEC));
  // Keeps the order getaddrinfo returned; PreferIPv6 plays no part here.
  for (const addrinfo* e = list.get(); e; e = e->ai_next)
    if (e->ai_family == AF_INET || e->ai_family == AF_INET6) AList.Add(EntryText(e));
}

}  // namespace qv
