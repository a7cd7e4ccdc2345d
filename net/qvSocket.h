// The bottom of the transport: socket errors, the socket handle, IP
// addresses, name resolution and the wait primitive of every blocking
// network operation.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../base/qvException.h"
#include "../base/qvMessageQueue.h"
#include "../base/qvStringList.h"

namespace qv {

// Library error codes and texts; every other code is an errno value (or, for
// name lookups, a 110xx lookup code, see ARCHITECTURE.md).
constexpr int qvTimeoutErrorCode = -1;
constexpr int qvInvalidHostAddressCode = -2;
constexpr int qvInvalidPortNumberCode = -3;
constexpr int qvInvalidBatchSizeCode = -4;
constexpr int qvNetworkStreamRequiredCode = -5;
constexpr int qvConnectionNotActiveCode = -6;
constexpr int qvInvalidAddressFamilyCode = -7;
constexpr int qvTimeLimitErrorCode = -8;
constexpr int qvSpeedLimitErrorCode = -9;

extern const char* const SqvTimeoutError;           // "Timeout error occured"
extern const char* const SqvInvalidHostAddress;     // "Invalid host address"
extern const char* const SqvInvalidPortNumber;      // "Invalid port number"
extern const char* const SqvInvalidBatchSize;       // "Invalid Batch Size"
extern const char* const SqvNetworkStreamRequired;  // "NetworkStream is required"
extern const char* const SqvConnectionNotActive;    // "The connection to the server is not active"
extern const char* const SqvInvalidAddressFamily;   // "Invalid address family"
extern const char* const SqvTimeLimitError;         // "Time limit of %d ms exceeded"
extern const char* const SqvSpeedLimitError;        // "Transfer below %d bytes/s for %d ms"

// The codes of a wait that ended without the peer: the time-out and the
// limits of a connection (MaxTime, MinBytesPerSec).
inline bool IsWaitLimitError(int ACode) {
  return ACode == qvTimeoutErrorCode || ACode == qvTimeLimitErrorCode || ACode == qvSpeedLimitErrorCode;
}

// Lookup failures in the code space of the platform the library came from.
constexpr int qvHostNotFoundCode = 11001;
constexpr int qvTryAgainCode = 11002;
constexpr int qvNoRecoveryCode = 11003;
constexpr int qvNoDataCode = 11004;

class EqvSocketError : public Exception {
public:
  EqvSocketError(std::string AMessage, int AErrorCode) : Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const noexcept { return FErrorCode; }

private:
  int FErrorCode;
};

[[noreturn]] void RaiseSocketError(int ACode);
[[noreturn]] void RaiseSocketError(const std::string& AMessage, int ACode);

// Socket library start-up, clean-up and binding: nothing to do on Linux.
inline void LoadSocketLibraries() {}
inline bool IsIPv6Supported() { return true; }
inline void SocketStartup() {}
inline void SocketCleanup() {}

// Network events, as the connection loops know them.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

constexpr int INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// What EnumNetworkEvents reports: the events that occurred and one error code
// per event (0 = none).
struct TqvNetworkEvents {
  long NetworkEvents = 0;
  int ConnectError = 0;
  int AcceptError = 0;
  int ReadError = 0;
  int WriteError = 0;
  int CloseError = 0;
};

// The readiness of one socket for the events selected on it. Events are
// recorded once and re-enabled by the call that consumes them (a receive
// re-enables FD_READ, a send that would block FD_WRITE, an accept
// FD_ACCEPT), so a wait never wakes again for readiness nobody acts on —
// in particular a read loop never polls for writability.
class TqvNetworkEvent {
public:
  void Select(int AHandle, long AMask);
  void Clear() { Select(-1, 0); }
  void Enable(long AEvents) { FEnabled |= AEvents & FSelected; }

  // The poll() events for what is selected and enabled.
  short PollEvents() const;
  int Handle() const { return FHandle; }
  // Records what poll() reported; true when an event of interest occurred.
  bool Record(short ARevents);
  // Signalled: recorded events wait to be enumerated.
  bool Signalled() const { return FOccurred.NetworkEvents != 0; }
  // Takes the recorded events and resets the record.
  TqvNetworkEvents Enumerate();

private:
  int FHandle = -1;
  long FSelected = 0;
  long FEnabled = 0;
  TqvNetworkEvents FOccurred;
};

// One socket handle and its address family.
class TqvSocket {
public:
  TqvSocket() = default;
  ~TqvSocket();
  TqvSocket(const TqvSocket&) = delete;
  TqvSocket& operator=(const TqvSocket&) = delete;

  int Handle() const { return FHandle; }
  int Family() const { return FFamily; }
  void SetHandle(int AHandle, int AFamily);
  // Shutdown both ways and close; the handle is gone even if that failed.
  void Close();

  // The event selected for this socket (not owned), re-enabled by transfers.
  TqvNetworkEvent* Event() const { return FEvent; }
  void SetEvent(TqvNetworkEvent* AEvent) { FEvent = AEvent; }

private:
  int FHandle = INVALID_SOCKET;
  int FFamily = 0;
  TqvNetworkEvent* FEvent = nullptr;
};

// WSAEventSelect: associates the socket with AEvent for AMask and makes it
// non-blocking. Raises EqvSocketError on failure.
void SelectEvents(TqvSocket& ASocket, TqvNetworkEvent& AEvent, long AMask);
// Switches the socket to non-blocking mode; raises on failure.
void SetNonBlocking(TqvSocket& ASocket);
// WSAEnumNetworkEvents.
TqvNetworkEvents EnumNetworkEvents(TqvSocket& ASocket, TqvNetworkEvent& AEvent);

// Re-enables AEvents on the event selected for ASocket (if it is still
// selected for this handle): the call that consumed an event, or one that
// needs an event without having blocked.
void Enable(TqvSocket& ASocket, long AEvents);

// Transfer calls: the platform's result (-1 with errno on failure, EAGAIN
// when it would block), with MSG_NOSIGNAL, re-enabling the consumed event.
long SocketRecv(TqvSocket& ASocket, void* ABuffer, long ASize);
long SocketSend(TqvSocket& ASocket, const void* ABuffer, long ASize);
long SocketRecvFrom(TqvSocket& ASocket, void* ABuffer, long ASize, sockaddr* AFrom, socklen_t* AFromLen);
long SocketSendTo(TqvSocket& ASocket, const void* ABuffer, long ASize, const sockaddr* ATo, socklen_t AToLen);
int SocketAccept(TqvSocket& ASocket, sockaddr* AAddr, socklen_t* AAddrLen);
// True for would-block errno values.
bool IsWouldBlock(int AError);
// The errno values that mean the connection is lost.
bool IsConnectionLost(int AError);

// One socket address.
class TqvIPAddress {
public:
  virtual ~TqvIPAddress() = default;

  virtual bool IsIPv6() const = 0;
  virtual sockaddr* GetSockAddr() = 0;
  virtual int GetFamily() const = 0;
  virtual int GetSockAddrSize() const = 0;
  virtual int GetPort() const = 0;
  virtual void Clear() = 0;
  virtual bool Parse(const std::string& AText) = 0;
  virtual void Init(int AFamily) = 0;
  virtual void InitAny(int AFamily) = 0;
  virtual void SetPort(int APort);  // raises "Invalid port number" for a negative port
  virtual std::string GetText() const = 0;

  static std::unique_ptr<TqvIPAddress> CreateForFamily(int AFamily);
  static std::unique_ptr<TqvIPAddress> CreateAny(int AFamily);
  static bool IsIpAddress(const std::string& AText);
  static std::unique_ptr<TqvIPAddress> CreateIpAddress(const std::string& AText);
  static std::unique_ptr<TqvIPAddress> CreateBindingAddress(const std::string& AText, int AFamily);
  static std::unique_ptr<TqvIPAddress> CreateBindingAddress(const std::string& AText, bool AUseIpV6);
  static bool IsPrivateIPv4(const std::string& AAddress);
  static std::string FormatIPv4(const in_addr& AAddress);
  static std::string FormatIPv6(const std::uint8_t (&ABytes)[16]);
};

class TqvIPAddress4 : public TqvIPAddress {
public:
  TqvIPAddress4() { Clear(); }
  bool IsIPv6() const override { return false; }
  sockaddr* GetSockAddr() override { return reinterpret_cast<sockaddr*>(&FAddr); }
  int GetFamily() const override { return FAddr.sin_family; }
  int GetSockAddrSize() const override { return sizeof(sockaddr_in); }
  int GetPort() const override;
  void Clear() override;
  bool Parse(const std::string& AText) override;
  void Init(int AFamily) override;
  void InitAny(int AFamily) override;
  void SetPort(int APort) override;
  std::string GetText() const override;

private:
  sockaddr_in FAddr;
};

class TqvIPAddress6 : public TqvIPAddress {
public:
  TqvIPAddress6() = default;
  ~TqvIPAddress6() override { Clear(); }
  TqvIPAddress6(const TqvIPAddress6&) = delete;
  TqvIPAddress6& operator=(const TqvIPAddress6&) = delete;

  bool IsIPv6() const override { return GetFamily() == AF_INET6; }
  sockaddr* GetSockAddr() override;
  int GetFamily() const override;
  int GetSockAddrSize() const override;
  int GetPort() const override;
  void Clear() override;
  bool Parse(const std::string& AText) override;
  void Init(int AFamily) override;
  void InitAny(int AFamily) override;
  void SetPort(int APort) override;
  std::string GetText() const override;

  const addrinfo* AddressList() const { return FAddressList; }

private:
  addrinfo* FAddressList = nullptr;
};

// Name resolution. Lookups run on a helper thread while the caller waits
// through WaitForEvents (messages dispatched, abortable), bounded by
// LookupTimeOut; a late answer is dropped.
class TqvHostResolver {
public:
  virtual ~TqvHostResolver() = default;
  virtual std::string ResolveHost(const std::string& AHost) = 0;
  virtual void ResolveHostList(const std::string& AHost, TqvStringList& AList) = 0;

  static std::string GetIPAddress(const std::string& AHost, bool AUseIpV6);

  // The lookup function run off-thread (getaddrinfo; tests replace it).
  using TqvLookupFunction = int (*)(const char* AHost, const addrinfo* AHints, addrinfo** AResult);
  static TqvLookupFunction LookupFunction;
  // The same, ended early by AAbortEvent when *AAborted is set (a
  // connection's Abort); that raises EqvSocketError ECANCELED.
  static std::string GetIPAddress(const std::string& AHost, bool AUseIpV6, TqvEvent* AAbortEvent,
                                  const bool* AAborted);

  bool Cancelled = false;
  bool NoMessagePumping = false;
  int LookupTimeOut = 5000;
  TqvEvent* AbortEvent = nullptr;
  const bool* Aborted = nullptr;

protected:
  // getaddrinfo off-thread; the list is freed with freeaddrinfo by the caller.
  addrinfo* Lookup(const std::string& AHost, int AFamily);
};

class TqvHostResolver4 : public TqvHostResolver {
public:
  std::string ResolveHost(const std::string& AHost) override;
  void ResolveHostList(const std::string& AHost, TqvStringList& AList) override;
  int LookupError = 0;
};

class TqvHostResolver6 : public TqvHostResolver {
public:
  explicit TqvHostResolver6(bool APreferIPv6) : PreferIPv6(APreferIPv6) {}
  std::string ResolveHost(const std::string& AHost) override;
  void ResolveHostList(const std::string& AHost, TqvStringList& AList) override;
  bool PreferIPv6;
};

// The wait primitive. True when the network event is signalled; false when
// the abort event was signalled (it is reset) or window messages were
// dispatched. Raises "Timeout error occured" (-1) when nothing happens for
// ATimeOut ms (-1 = no limit), or when messages keep arriving and more than
// ATimeOut ms have passed since AStartTick.
bool WaitForEvents(TqvNetworkEvent& ANetworkEvent, TqvEvent* AAbortEvent, std::uint64_t AStartTick,
                   bool ANoMessagePumping, int ATimeOut);
// The same, but when AWakeAfter ms (>= 0) pass before ATimeOut does and
// nothing happened, returns false with AWoken set instead of raising: the
// caller checks a limit of its own and waits on.
bool WaitForEvents(TqvNetworkEvent& ANetworkEvent, TqvEvent* AAbortEvent, std::uint64_t AStartTick,
                   bool ANoMessagePumping, int ATimeOut, int AWakeAfter, bool& AWoken);
// The same on a plain event (reset when it is reported).
bool WaitForEvents(TqvEvent& AEvent, TqvEvent* AAbortEvent, std::uint64_t AStartTick, bool ANoMessagePumping,
                   int ATimeOut);

}  // namespace qv
