// SOCKS 4, 4a and 5 as network streams wrapping the stream a connection
// would otherwise use: the CONNECT negotiation runs inside the connection's
// open, then every read and write goes to the wrapped stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "../base/qvStreams.h"
#include "../base/qvTypes.h"
#include "qvNetworkStream.h"
#include "qvSocket.h"

namespace qv {

// Refusals by the firewall carry its reply code (SOCKS 4: 91..93 and others,
// SOCKS 5: 1..255). The library's own refusals of a request it will not send
// and of a negotiation that cannot go on use these negative codes:
constexpr int qvSocksFieldTooLongCode = -301;      // a field longer than SOCKS can carry
constexpr int qvSocksInvalidFieldCode = -302;      // empty target, NUL inside a field
constexpr int qvSocksAddressFamilyCode = -303;     // SOCKS 4 and an IPv6 target
constexpr int qvSocksConnectionClosedCode = -304;  // the firewall closed before its reply was complete
constexpr int qvSocksIncompleteCode = -305;        // the connection's open ended before the tunnel stood

// The texts of the firewall's reply codes (the system's tables, word for word).
std::string GetSocks4ReplyText(int ACode);
std::string GetSocks5ReplyText(int ACode);

class EqvSocksFirewallError : public EqvSocketError {
public:
  using EqvSocketError::EqvSocketError;
};

// States of the negotiation (NegotiationState).
constexpr int qvSocksFirstRequest = 0;  // SOCKS 4/4a CONNECT, SOCKS 5 greeting
constexpr int qvSocksUserPassword = 1;  // SOCKS 5 user name and password (RFC 1929)
constexpr int qvSocksConnect = 2;       // SOCKS 5 CONNECT
constexpr int qvSocksGranted = 3;       // transient, inside ProcessReply
constexpr int qvSocksTunnel = 4;        // the inner stream carries all data

class TqvSocksNetworkStream : public TqvNetworkStream {
public:
  // Raises "NetworkStream is required" (-5) when AInnerStream is null.
  explicit TqvSocksNetworkStream(std::unique_ptr<TqvNetworkStream> AInnerStream);
  ~TqvSocksNetworkStream() override;

  TqvNetworkStream& InnerStream() { return *FInnerStream; }

  const std::string& DestinationHost() const { return FDestinationHost; }
  void SetDestinationHost(const std::string& AValue) { FDestinationHost = AValue; }
  int DestinationPort() const { return FDestinationPort; }
  void SetDestinationPort(int AValue) { FDestinationPort = AValue; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& AValue) { FUserName = AValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }

  // The bytes of the reply received so far.
  TqvMemoryStream& ReplyBuffer() { return FReplyBuffer; }
  int NegotiationState() const { return FNegotiationState; }

  // --- Operations of the network stream.
  int GetBatchSize() override;
  void SetConnection(TqvConnection* AConnection) override;
  void Assign(TqvNetworkStream& ASource) override;
  bool Connect(TqvIPAddress& AAddress, int APort) override;
  void ConnectDone() override;
  // Outgoing connections only: these do nothing.
  void EnableBroadcast() override {}
  void Listen() override {}
  void Accept() override {}
  void OpenServerSession() override {}
  void CloseSession(bool ANotifyPeer) override;
  void BeforeClose() override;
  void StreamReady() override;
  bool Read(TqvStream* AData) override;
  bool Write(TqvStream* AData) override;
  bool WriteCount(TqvStream* AData, std::int64_t ACount) override;
  // No datagrams: nothing moves.
  bool ReceiveFrom(TqvStream*, TqvIPAddress&, int&) override { return false; }
  bool SendTo(TqvStream*, TqvIPAddress&, int) override { return false; }
  long ReceiveBuffer(void* ABuffer, long ASize) override;
  long SendBuffer(const void* ABuffer, long ASize) override;
  int GetReadBatchSize() override;
  int GetWriteBatchSize() override;
  bool IsLimitReached() override;
  void ResetTransferred() override;
  void UpdateProgress(std::int64_t ABytes) override;
  void OpenClientSession() override;

  // --- The negotiation (slots 29-31).
  // The request bytes for the current state (empty in a state without one).
  virtual void BuildRequest(TqvByteArray& ARequest) = 0;
  // Examines the reply bytes received so far; false while they are incomplete.
  virtual bool ProcessReply(const TqvByteArray& AReply) = 0;
  // The number of reply bytes to have before ProcessReply can go on.
  virtual int GetReplySize() = 0;

  // Request building: each appends at AIndex and advances it (the array grows).
  // One byte per dot-separated field, read as a decimal number (0 when it is
  // none), cut to its low 8 bits.
  static void AppendIPv4(const std::string& AText, TqvByteArray& ABytes, int& AIndex);
  // The characters, then one 0 byte.
  static void AppendZString(const std::string& AText, TqvByteArray& ABytes, int& AIndex);
  // One length byte, then the characters; a text longer than 255 bytes raises
  // EqvSocksFirewallError (-301) instead of sending a cut length.
  static void AppendPString(const std::string& AText, TqvByteArray& ABytes, int& AIndex);

protected:
  // Refuses, before anything is sent, a target or credentials the protocol
  // cannot carry: raises EqvSocksFirewallError.
  virtual void CheckRequest();
  // Called when the negotiation starts over (Connect, OpenClientSession).
  virtual void ResetNegotiation();
  bool Tunnelling() const { return FNegotiationState == qvSocksTunnel; }

  // Helpers of the checks and requests.
  void CheckPort() const;
  void CheckHostText() const;
  static void CheckLength(const std::string& AText, const char* AWhat, std::size_t AMax);
  static void CheckNoNul(const std::string& AText, const char* AWhat, const char* AWhy);
  // A numeric target: its family (AF_INET, AF_INET6) and address bytes; false
  // for a host name.
  static bool NumericAddress(const std::string& AText, int& AFamily, std::uint8_t (&ABytes)[16]);
  [[noreturn]] static void Refuse(const std::string& AMessage, int ACode);

  std::unique_ptr<TqvNetworkStream> FInnerStream;
  std::string FDestinationHost;
  int FDestinationPort = 0;
  std::string FUserName;
  std::string FPassword;
  TqvMemoryStream FReplyBuffer;
  int FNegotiationState = qvSocksFirstRequest;

private:
  bool NegotiationWrite();
  bool NegotiationRead();
  // Takes the inner stream's flags after it moved data (also when it raised).
  void TakeInnerState(bool ARead);
  // Bytes waiting in the socket's receive buffer.
  bool SocketHasData();
  // The negotiation ended before the tunnel stood (the open was aborted).
  void Incomplete();

  // The request of the current state: built once, sent across as many
  // writes as the socket needs, so a partial send never repeats bytes.
  TqvMemoryStream FRequest;
  enum { rqNone, rqSending, rqAwaitingReply } FRequestPhase = rqNone;
};

class TqvSocks4NetworkStream : public TqvSocksNetworkStream {
public:
  using TqvSocksNetworkStream::TqvSocksNetworkStream;

  void BuildRequest(TqvByteArray& ARequest) override;
  bool ProcessReply(const TqvByteArray& AReply) override;
  int GetReplySize() override { return 8; }

protected:
  void CheckRequest() override;
  // The 4 address bytes of the target, resolved locally (IPv4 only).
  void ResolveTarget(std::uint8_t (&ABytes)[4]);
};

class TqvSocks4aNetworkStream : public TqvSocks4NetworkStream {
public:
  using TqvSocks4NetworkStream::TqvSocks4NetworkStream;

  void BuildRequest(TqvByteArray& ARequest) override;

protected:
  void CheckRequest() override;
  // True when the target goes as an IPv4 address, false when as a name.
  bool SendsAddress(std::uint8_t (&ABytes)[4]) const;
};

class TqvSocks5NetworkStream : public TqvSocksNetworkStream {
public:
  using TqvSocksNetworkStream::TqvSocksNetworkStream;

  // The length of the reply that the last request expects (2, 10; 0 after
  // Connect); a CONNECT reply whose bound address is an IPv6 address (22) or
  // a domain name (7 + its length) updates it once its type is known.
  int ReplySize() const { return FReplySize; }

  void BuildRequest(TqvByteArray& ARequest) override;
  bool ProcessReply(const TqvByteArray& AReply) override;
  int GetReplySize() override;

protected:
  void CheckRequest() override;
  void ResetNegotiation() override;

private:
  bool ProcessGreetingReply(const TqvByteArray& AReply);
  bool ProcessAuthReply(const TqvByteArray& AReply);
  bool ProcessConnectReply(const TqvByteArray& AReply);
  void BuildConnect(TqvByteArray& ABytes, int& AIndex) const;

  int FReplySize = 0;
};

}  // namespace qv
