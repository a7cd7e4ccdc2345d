#include "net/qvSocks.h"

#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "base/qvFormat.h"
#include "base/qvScopeGuard.h"
#include "net/qvConnection.h"
#include "util/qvUtils.h"

namespace qv {

namespace {

// Every request fits this buffer: no field is longer than 255 bytes, so the
// longest request (the SOCKS 4a CONNECT) has 8 + 256 + 256 bytes.
constexpr int kRequestBufferSize = 1024;
// The longest text a SOCKS field takes: SOCKS 5 length bytes hold 8 bits,
// and SOCKS 4 servers cut longer user ids (OpenSSH keeps 255 bytes).
constexpr std::size_t kMaxFieldLength = 255;
// The first bytes of a SOCKS 5 CONNECT reply that tell its length: version,
// reply code, reserved, address type, and the length byte of a domain name.
constexpr int kSocks5ReplyPrefix = 5;

// Byte 1 of a SOCKS 4 reply when the request is granted.
constexpr std::uint8_t kSocks4Granted = 90;

void Put(TqvByteArray& ABytes, int& AIndex, std::uint8_t AValue) {
  const auto at = static_cast<std::size_t>(AIndex);
  if (ABytes.size() < at + 1) ABytes.resize(at + 1);
  ABytes[at] = AValue;
  ++AIndex;
}

void PutBytes(TqvByteArray& ABytes, int& AIndex, const void* AData, std::size_t ACount) {
  const auto at = static_cast<std::size_t>(AIndex);
  if (ABytes.size() < at + ACount) ABytes.resize(at + ACount);
  if (ACount) std::memcpy(ABytes.data() + at, AData, ACount);
  AIndex += static_cast<int>(ACount);
}

// Starts a request in the buffer of the system's size.
TqvByteArray& StartRequest(TqvByteArray& ARequest) {
  ARequest.assign(kRequestBufferSize, 0);
  return ARequest;
}

// Cuts the request to the bytes written.
void EndRequest(TqvByteArray& ARequest, int AIndex) { ARequest.resize(static_cast<std::size_t>(AIndex)); }

// 0.0.0.x with x other than 0 marks a SOCKS 4a request: a server reads a
// host name after the user id and would wait for it.
bool IsSocks4aMarker(const std::uint8_t* ABytes) {
  return ABytes[0] == 0 && ABytes[1] == 0 && ABytes[2] == 0 && ABytes[3] != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reply texts

std::string GetSocks4ReplyText(int ACode) {
  switch (ACode) {
    case 90: return "Request granted";
    case 91: return "SOCKS error: request rejected or failed";
    case 92: return "SOCKS error: request rejected becasue SOCKS server cannot connect to identd on the client";
    case 93: return "SOCKS error: request rejected because the client program and identd report different user-ids";
    default: return "Unknown SOCKS error occured";
  }
}

std::string GetSocks5ReplyText(int ACode) {
  switch (ACode) {
    case 0: return "Succeeded";
    case 1: return "General SOCKS server failure";
    case 2: return "SOCKS error: connection not allowed by ruleset";
    case 3: return "SOCKS error: Network unreachable";
    case 4: return "SOCKS error: Host unreachable";
    case 5: return "SOCKS error: Connection refused";
    case 6: return "SOCKS error: TTL expired";
    case 7: return "SOCKS error: Command not supported";
    case 8: return "SOCKS error: Address type not supported";
    default: return "Unknown SOCKS error occured";
  }
}

// ---------------------------------------------------------------------------
// TqvSocksNetworkStream

TqvSocksNetworkStream::TqvSocksNetworkStream(std::unique_ptr<TqvNetworkStream> AInnerStream)
    : FInnerStream(std::move(AInnerStream)) {
  if (!FInnerStream) throw EqvSocketError(SqvNetworkStreamRequired, qvNetworkStreamRequiredCode);
  SetPendingAction(paWrite);
}

TqvSocksNetworkStream::~TqvSocksNetworkStream() = default;

void TqvSocksNetworkStream::Refuse(const std::string& AMessage, int ACode) {
  throw EqvSocksFirewallError(AMessage, ACode);
}

// --- Request building

void TqvSocksNetworkStream::AppendIPv4(const std::string& AText, TqvByteArray& ABytes, int& AIndex) {
  const int count = CountWords(AText, ".");
  for (int i = 1; i <= count; ++i) {
    const std::string field = GetWord(i, AText, ".");
    // A decimal number; anything else counts as 0. Only the low 8 bits are
    // kept, so overlong digit runs may wrap freely (where ParseDecimal
    // would refuse them).
    std::uint32_t value = 0;
    bool number = !field.empty();
    for (char c : field) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    Put(ABytes, AIndex, number ? static_cast<std::uint8_t>(value & 0xFF) : 0);
  }
}

void TqvSocksNetworkStream::AppendZString(const std::string& AText, TqvByteArray& ABytes, int& AIndex) {
  PutBytes(ABytes, AIndex, AText.data(), AText.size());
  Put(ABytes, AIndex, 0);
}

void TqvSocksNetworkStream::AppendPString(const std::string& AText, TqvByteArray& ABytes, int& AIndex) {
  // A cut length byte would make the firewall read part of the text as the
  // next field.
  CheckLength(AText, "a SOCKS text field", kMaxFieldLength);
  Put(ABytes, AIndex, static_cast<std::uint8_t>(AText.size()));
  PutBytes(ABytes, AIndex, AText.data(), AText.size());
}

// --- Checks

void TqvSocksNetworkStream::CheckLength(const std::string& AText, const char* AWhat, std::size_t AMax) {
  if (AText.size() > AMax)
    Refuse(Format("SOCKS error: %s is too long (%d bytes; at most %d fit the request)", AWhat,
                  static_cast<std::int64_t>(AText.size()), static_cast<std::int64_t>(AMax)),
           qvSocksFieldTooLongCode);
}

void TqvSocksNetworkStream::CheckNoNul(const std::string& AText, const char* AWhat, const char* AWhy) {
  if (AText.find('\0') != std::string::npos)
    Refuse(Format("SOCKS error: %s contains a NUL byte, %s", AWhat, AWhy), qvSocksInvalidFieldCode);
}

void TqvSocksNetworkStream::CheckPort() const {
  // The port goes as 16 bits: a larger value would reach another port.
  if (FDestinationPort < 1 || FDestinationPort > 65535) Refuse(SqvInvalidPortNumber, qvInvalidPortNumberCode);
}

void TqvSocksNetworkStream::CheckHostText() const {
  if (FDestinationHost.empty()) Refuse("SOCKS error: no target host", qvSocksInvalidFieldCode);
  // A firewall looks the name up as a C string: a NUL would make it connect
  // to the host named by the text before it.
  CheckNoNul(FDestinationHost, "the target host name", "which would end the name early");
}

void TqvSocksNetworkStream::CheckRequest() {
  CheckPort();
  CheckHostText();
}

bool TqvSocksNetworkStream::NumericAddress(const std::string& AText, int& AFamily, std::uint8_t (&ABytes)[16]) {
  // The same test as IsIpAddress, so every text the library would connect to
  // directly goes as an address, in the bytes it would connect to.
  if (AText.empty() || AText.find('\0') != std::string::npos) return false;
  TqvIPAddress6 address;
  if (!address.Parse(AText) || !address.AddressList()) return false;
  const addrinfo* entry = address.AddressList();
  std::memset(ABytes, 0, sizeof ABytes);
  if (entry->ai_family == AF_INET) {
    std::memcpy(ABytes, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
  } else if (entry->ai_family == AF_INET6) {
    std::memcpy(ABytes, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
  } else {
    return false;
  }
  AFamily = entry->ai_family;
  return true;
}

void TqvSocksNetworkStream::ResetNegotiation() {
  FNegotiationState = qvSocksFirstRequest;
  FReplyBuffer.Clear();
  FRequest.Clear();
  FRequestPhase = rqNone;
  // The inner stream starts its own session only once the tunnel stands.
  FInnerStream->ClearPendingAction();
  FInnerStream->SetPeerClosed(false);
  FInnerStream->SetDataPending(false);
  FInnerStream->ResetTransferred();
}

// --- Overridden operations of the network stream

int TqvSocksNetworkStream::GetBatchSize() {
  return Tunnelling() ? FInnerStream->GetBatchSize() : TqvNetworkStream::GetBatchSize();
}

void TqvSocksNetworkStream::SetConnection(TqvConnection* AConnection) {
  TqvNetworkStream::SetConnection(AConnection);
  // The inner stream's socket calls go through the same connection.
  FInnerStream->SetConnection(AConnection);
}

void TqvSocksNetworkStream::Assign(TqvNetworkStream& ASource) {
  TqvNetworkStream::Assign(ASource);
  if (auto* source = dynamic_cast<TqvSocksNetworkStream*>(&ASource)) {
    FDestinationHost = source->FDestinationHost;
    FDestinationPort = source->FDestinationPort;
    FUserName = source->FUserName;
    FPassword = source->FPassword;
  }
}

bool TqvSocksNetworkStream::Connect(TqvIPAddress& AAddress, int APort) {
  // A request the protocol cannot carry is refused before the firewall is
  // even contacted.
  CheckRequest();
  ResetNegotiation();
  return TqvNetworkStream::Connect(AAddress, APort);  // calls OpenClientSession
}

void TqvSocksNetworkStream::ConnectDone() {
  TqvNetworkStream::ConnectDone();
  FInnerStream->ConnectDone();
}

void TqvSocksNetworkStream::CloseSession(bool ANotifyPeer) {
  TqvNetworkStream::CloseSession(ANotifyPeer);
  FInnerStream->CloseSession(ANotifyPeer);
  // The inner stream's closing exchange (a TLS close_notify) is carried out
  // by the connection through this stream's pending action; before the
  // tunnel stood there is nobody to say goodbye to.
  if (Tunnelling())
    SetPendingAction(FInnerStream->PendingAction());
  else
    FInnerStream->ClearPendingAction();
}

void TqvSocksNetworkStream::BeforeClose() {
  if (Tunnelling()) FInnerStream->BeforeClose();
}

void TqvSocksNetworkStream::StreamReady() {
  switch (FNegotiationState) {
    case qvSocksGranted:
      FNegotiationState = qvSocksTunnel;
      // The tunnel's transfers count from here; the negotiation's bytes
      // belong to no transfer.
      ResetTransferred();
      OpenClientSession();
      break;
    case qvSocksTunnel:
      FInnerStream->StreamReady();
      break;
    default:
      Incomplete();
      break;
  }
}

void TqvSocksNetworkStream::Incomplete() {
  // The connection's open (or OpenSession) finished its pending actions
  // without a granted request: an Abort stopped it. The connection must not
  // be left active on a half-negotiated socket.
  TqvConnection* connection = FConnection;
  if (!connection) return;
  const bool aborted = connection->Aborted();
  if (connection->Active()) connection->Close(false);
  if (!aborted)
    Refuse("SOCKS error: the negotiation with the firewall did not complete", qvSocksIncompleteCode);
}

void TqvSocksNetworkStream::OpenClientSession() {
  if (Tunnelling()) {
    ClearPendingAction();
    FInnerStream->OpenClientSession();
    SetPendingAction(FInnerStream->PendingAction());
    return;
  }
  ResetNegotiation();
  // A restarted negotiation begins with the first request, whatever was
  // pending before.
  ClearPendingAction();
  SetPendingAction(paWrite);
}

void TqvSocksNetworkStream::TakeInnerState(bool ARead) {
  if (ARead) {
    FEndOfData = FInnerStream->EndOfData();
    // The connection reads once more at once when the inner stream holds
    // data it has already taken from the socket (decrypted TLS records).
    FDataPending = FInnerStream->DataPending();
  } else if (FInnerStream->DataPending()) {
    FDataPending = true;
  }
  // The connection watches this stream's flags, not the inner stream's.
  if (FInnerStream->PeerClosed()) FPeerClosed = true;
  SetPendingAction(FInnerStream->PendingAction());
}

bool TqvSocksNetworkStream::Read(TqvStream* AData) {
  if (!Tunnelling()) return NegotiationRead();
  ClearPendingAction();
  auto takeState = OnScopeExit([this] { TakeInnerState(true); });
  return FInnerStream->Read(AData);
}

bool TqvSocksNetworkStream::Write(TqvStream* AData) {
  if (!Tunnelling()) return NegotiationWrite();
  ClearPendingAction();
  auto takeState = OnScopeExit([this] { TakeInnerState(false); });
  return FInnerStream->Write(AData);
}

bool TqvSocksNetworkStream::WriteCount(TqvStream* AData, std::int64_t ACount) {
  if (!Tunnelling()) return TqvNetworkStream::WriteCount(AData, ACount);
  ClearPendingAction();
  auto takeState = OnScopeExit([this] { TakeInnerState(false); });
  return FInnerStream->WriteCount(AData, ACount);
}

long TqvSocksNetworkStream::ReceiveBuffer(void* ABuffer, long ASize) {
  return Tunnelling() ? FInnerStream->ReceiveBuffer(ABuffer, ASize) : TqvNetworkStream::ReceiveBuffer(ABuffer, ASize);
}

long TqvSocksNetworkStream::SendBuffer(const void* ABuffer, long ASize) {
  return Tunnelling() ? FInnerStream->SendBuffer(ABuffer, ASize) : TqvNetworkStream::SendBuffer(ABuffer, ASize);
}

int TqvSocksNetworkStream::GetReadBatchSize() {
  return Tunnelling() ? FInnerStream->GetReadBatchSize() : TqvNetworkStream::GetReadBatchSize();
}

int TqvSocksNetworkStream::GetWriteBatchSize() {
  return Tunnelling() ? FInnerStream->GetWriteBatchSize() : TqvNetworkStream::GetWriteBatchSize();
}

bool TqvSocksNetworkStream::IsLimitReached() {
  // Once tunnelling, the inner stream counts the transfer (and the
  // connection asks this stream whether the limit is reached).
  return Tunnelling() ? FInnerStream->IsLimitReached() : TqvNetworkStream::IsLimitReached();
}

void TqvSocksNetworkStream::ResetTransferred() {
  TqvNetworkStream::ResetTransferred();
  if (Tunnelling()) FInnerStream->ResetTransferred();
}

void TqvSocksNetworkStream::UpdateProgress(std::int64_t ABytes) {
  if (Tunnelling())
    FInnerStream->UpdateProgress(ABytes);
  else
    FTransferredBytes += ABytes;  // the negotiation does not move the connection's progress
}

bool TqvSocksNetworkStream::SocketHasData() {
  int available = 0;
  return ::ioctl(Socket().Handle(), FIONREAD, &available) == 0 && available > 0;
}

// --- The negotiation

bool TqvSocksNetworkStream::NegotiationWrite() {
  ClearPendingAction();
  TqvConnection& connection = *FConnection;
  if (FRequestPhase != rqSending) {
    TqvByteArray request;
    try {
      BuildRequest(request);
    } catch (const EqvSocketError& e) {
      // An Abort during the SOCKS 4 name lookup ends the open like any
      // other Abort: quietly (StreamReady closes the connection).
      if (e.ErrorCode() == ECANCELED && connection.Aborted()) return true;
      throw;
    }
    FRequest.Clear();
    FRequest.WriteBytes(request);
    FRequest.SetPosition(0);
    FRequestPhase = rqSending;
  }
  ResetTransferred();
  // What the socket does not take now is sent by the next call, which the
  // connection's write loop makes on writability. A byte limit the caller
  // set for its own transfer must not cut the request.
  const std::int64_t limit = connection.BytesToProceed();
  connection.SetBytesToProceed(-1);
  bool result;
  {
    auto restoreLimit = OnScopeExit([&] { connection.SetBytesToProceed(limit); });
    result = TqvNetworkStream::Write(&FRequest);
  }
  if (FRequest.Position() >= FRequest.Size()) {
    FRequestPhase = rqAwaitingReply;
    if (!connection.Aborted()) SetPendingAction(paRead);  // the reply is to be read next
  }
  return result;
}

bool TqvSocksNetworkStream::NegotiationRead() {
  ClearPendingAction();
  FEndOfData = false;
  if (FRequestPhase != rqAwaitingReply) {
    // Nothing asked yet, so nothing to wait for: the request comes first.
    if (!FConnection->Aborted()) SetPendingAction(paWrite);
    return true;
  }
  // The byte limit keeps the read to the missing reply bytes, so what the
  // target sends behind the reply stays in the socket for the inner stream.
  const std::int64_t need = std::max<std::int64_t>(0, GetReplySize() - FReplyBuffer.Size());
  ResetTransferred();
  TqvConnection& connection = *FConnection;
  const std::int64_t limit = connection.BytesToProceed();
  connection.SetBytesToProceed(need);
  FReplyBuffer.Seek(0, soEnd);
  bool result;
  {
    // The caller's own limit (if it set one before opening) stands again.
    auto restoreLimit = OnScopeExit([&] { connection.SetBytesToProceed(limit); });
    result = TqvNetworkStream::Read(&FReplyBuffer);
  }
  // The flag tells the connection's next read to read at once: only when
  // bytes are really waiting, else that read would come back empty.
  FDataPending = result && !FPeerClosed && SocketHasData();

  if (ProcessReply(FReplyBuffer.Bytes())) {
    FReplyBuffer.Clear();
    if (!Tunnelling()) FRequestPhase = rqNone;
  } else if (FPeerClosed) {
    Refuse(Format("SOCKS error: the firewall closed the connection after %d of %d reply bytes",
                  FReplyBuffer.Size(), static_cast<std::int64_t>(GetReplySize())),
           qvSocksConnectionClosedCode);
  }
  if (connection.Aborted() && !Tunnelling()) ClearPendingAction();
  return result;
}

// ---------------------------------------------------------------------------
// SOCKS 4

void TqvSocks4NetworkStream::CheckRequest() {
  TqvSocksNetworkStream::CheckRequest();
  CheckNoNul(FUserName, "the user name", "which would end the SOCKS 4 user id early");
  CheckLength(FUserName, "the user name", kMaxFieldLength);
  int family = 0;
  std::uint8_t bytes[16];
  if (NumericAddress(FDestinationHost, family, bytes)) {
    if (family == AF_INET6)
      Refuse(Format("SOCKS error: SOCKS 4 carries IPv4 addresses only, not %s", FDestinationHost),
             qvSocksAddressFamilyCode);
    if (IsSocks4aMarker(bytes))
      Refuse(Format("SOCKS error: the address %s cannot be sent with SOCKS 4 (it marks a SOCKS 4a request)",
                    FDestinationHost),
             qvSocksInvalidFieldCode);
  }
}

void TqvSocks4NetworkStream::ResolveTarget(std::uint8_t (&ABytes)[4]) {
  // SOCKS 4 carries IPv4 only, so the lookup prefers IPv4 whatever UseIpV6
  // says (an IPv6 answer could not be sent).
  std::string text = FDestinationHost;
  if (!TqvIPAddress::IsIpAddress(text)) {
    auto* sync = dynamic_cast<TqvSyncConnection*>(FConnection);
    text = TqvHostResolver::GetIPAddress(FDestinationHost, false, sync ? &sync->AbortEvent() : nullptr,
                                         FConnection ? FConnection->AbortedFlag() : nullptr);
  }
  int family = 0;
  std::uint8_t bytes[16];
  if (!NumericAddress(text, family, bytes)) Refuse(SqvInvalidHostAddress, qvInvalidHostAddressCode);
  if (family != AF_INET)
    Refuse(Format("SOCKS error: SOCKS 4 carries IPv4 addresses only; %s has the address %s", FDestinationHost,
                  text),
           qvSocksAddressFamilyCode);
  std::memcpy(ABytes, bytes, 4);
  if (IsSocks4aMarker(ABytes))
    Refuse(Format("SOCKS error: the address %s cannot be sent with SOCKS 4 (it marks a SOCKS 4a request)", text),
           qvSocksInvalidFieldCode);
}

void TqvSocks4NetworkStream::BuildRequest(TqvByteArray& ARequest) {
  ARequest.clear();
  if (FNegotiationState != qvSocksFirstRequest) return;
  CheckRequest();
  std::uint8_t address[4];
  ResolveTarget(address);
  int i = 0;
  StartRequest(ARequest);
  Put(ARequest, i, 4);  // version
  Put(ARequest, i, 1);  // CONNECT
  AppendWordBigEndian(static_cast<std::uint16_t>(FDestinationPort), ARequest, i);
  PutBytes(ARequest, i, address, 4);
  AppendZString(FUserName, ARequest, i);
  EndRequest(ARequest, i);
}

bool TqvSocks4NetworkStream::ProcessReply(const TqvByteArray& AReply) {
  if (AReply.size() < 8) {
    SetPendingAction(paRead);
    return false;
  }
  // Bytes 2-7 (a bound address) are not used.
  if (AReply[0] != 0 || AReply[1] != kSocks4Granted) Refuse(GetSocks4ReplyText(AReply[1]), AReply[1]);
  FNegotiationState = qvSocksGranted;
  StreamReady();
  return true;
}

// ---------------------------------------------------------------------------
// SOCKS 4a

bool TqvSocks4aNetworkStream::SendsAddress(std::uint8_t (&ABytes)[4]) const {
  int family = 0;
  std::uint8_t bytes[16];
  if (!NumericAddress(FDestinationHost, family, bytes) || family != AF_INET) return false;
  std::memcpy(ABytes, bytes, 4);
  // 0.0.0.x would read as the 4a marker: such a target goes as a name.
  return !IsSocks4aMarker(ABytes);
}

void TqvSocks4aNetworkStream::CheckRequest() {
  TqvSocksNetworkStream::CheckRequest();
  CheckNoNul(FUserName, "the user name", "which would end the SOCKS 4 user id early");
  CheckLength(FUserName, "the user name", kMaxFieldLength);
  // An IPv6 address text goes as a name; the firewall resolves it.
  std::uint8_t address[4];
  if (!SendsAddress(address)) CheckLength(FDestinationHost, "the target host name", kMaxFieldLength);
}

void TqvSocks4aNetworkStream::BuildRequest(TqvByteArray& ARequest) {
  ARequest.clear();
  if (FNegotiationState != qvSocksFirstRequest) return;
  CheckRequest();
  // No local name resolution: the firewall resolves names.
  std::uint8_t address[4];
  const bool numeric = SendsAddress(address);
  int i = 0;
  StartRequest(ARequest);
  Put(ARequest, i, 4);
  Put(ARequest, i, 1);
  AppendWordBigEndian(static_cast<std::uint16_t>(FDestinationPort), ARequest, i);
  if (numeric)
    PutBytes(ARequest, i, address, 4);
  else
    AppendIPv4("0.0.0.1", ARequest, i);
  AppendZString(FUserName, ARequest, i);
  if (!numeric) AppendZString(FDestinationHost, ARequest, i);
  EndRequest(ARequest, i);
}

// ---------------------------------------------------------------------------
// SOCKS 5

namespace {

constexpr std::uint8_t kSocks5Version = 5;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodUserPassword = 2;
constexpr std::uint8_t kAuthVersion = 1;  // RFC 1929 sub-negotiation
constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIPv6 = 4;

}  // namespace

void TqvSocks5NetworkStream::ResetNegotiation() {
  TqvSocksNetworkStream::ResetNegotiation();
  FReplySize = 0;
}

void TqvSocks5NetworkStream::CheckRequest() {
  TqvSocksNetworkStream::CheckRequest();
  int family = 0;
  std::uint8_t bytes[16];
  if (!NumericAddress(FDestinationHost, family, bytes))
    CheckLength(FDestinationHost, "the target host name", kMaxFieldLength);
  // The password too: a firewall may pick user name and password even when
  // none was offered.
  CheckLength(FUserName, "the user name", kMaxFieldLength);
  CheckLength(FPassword, "the password", kMaxFieldLength);
}

void TqvSocks5NetworkStream::BuildConnect(TqvByteArray& ABytes, int& AIndex) const {
  Put(ABytes, AIndex, kSocks5Version);
  Put(ABytes, AIndex, 1);  // CONNECT
  Put(ABytes, AIndex, 0);  // reserved
  int family = 0;
  std::uint8_t bytes[16];
  if (!NumericAddress(FDestinationHost, family, bytes)) {
    Put(ABytes, AIndex, kAtypDomain);
    AppendPString(FDestinationHost, ABytes, AIndex);
  } else if (family == AF_INET) {
    Put(ABytes, AIndex, kAtypIPv4);
    PutBytes(ABytes, AIndex, bytes, 4);
  } else {
    Put(ABytes, AIndex, kAtypIPv6);
    PutBytes(ABytes, AIndex, bytes, 16);
  }
  AppendWordBigEndian(static_cast<std::uint16_t>(FDestinationPort), ABytes, AIndex);
}

void TqvSocks5NetworkStream::BuildRequest(TqvByteArray& ARequest) {
  ARequest.clear();
  int i = 0;
  switch (FNegotiationState) {
    case qvSocksFirstRequest:
      // Everything is checked before the greeting leaves.
      CheckRequest();
      StartRequest(ARequest);
      Put(ARequest, i, kSocks5Version);
      Put(ARequest, i, 1);  // one method
      Put(ARequest, i, FUserName.empty() ? kMethodNone : kMethodUserPassword);
      FReplySize = 2;
      break;
    case qvSocksUserPassword:
      StartRequest(ARequest);
      Put(ARequest, i, kAuthVersion);
      AppendPString(FUserName, ARequest, i);
      AppendPString(FPassword, ARequest, i);
      FReplySize = 2;
      break;
    case qvSocksConnect:
      StartRequest(ARequest);
      BuildConnect(ARequest, i);
      FReplySize = 10;
      break;
    default:
      return;
  }
  EndRequest(ARequest, i);
}

int TqvSocks5NetworkStream::GetReplySize() {
  // A CONNECT reply is read up to its address type and first address byte
  // first: its length depends on them, and reading 10 bytes of a shorter
  // reply would take bytes of the target's data.
  if (FNegotiationState == qvSocksConnect && FReplySize > kSocks5ReplyPrefix &&
      FReplyBuffer.Size() < kSocks5ReplyPrefix)
    return kSocks5ReplyPrefix;
  return FReplySize;
}

bool TqvSocks5NetworkStream::ProcessReply(const TqvByteArray& AReply) {
  switch (FNegotiationState) {
    case qvSocksFirstRequest: return ProcessGreetingReply(AReply);
    case qvSocksUserPassword: return ProcessAuthReply(AReply);
    case qvSocksConnect: return ProcessConnectReply(AReply);
    default: return true;
  }
}

bool TqvSocks5NetworkStream::ProcessGreetingReply(const TqvByteArray& AReply) {
  if (AReply.size() < 2) {
    SetPendingAction(paRead);
    return false;
  }
  if (AReply[0] == kSocks5Version && AReply[1] == kMethodNone)
    FNegotiationState = qvSocksConnect;
  else if (AReply[0] == kSocks5Version && AReply[1] == kMethodUserPassword)
    FNegotiationState = qvSocksUserPassword;  // also when no user name was offered
  else
    Refuse("SOCKS error: No acceptable authentication methods", AReply[1]);
  SetPendingAction(paWrite);
  return true;
}

bool TqvSocks5NetworkStream::ProcessAuthReply(const TqvByteArray& AReply) {
  if (AReply.size() < 2) {
    SetPendingAction(paRead);
    return false;
  }
  if (AReply[0] != kAuthVersion || AReply[1] != 0) Refuse("SOCKS error: authentication failed", AReply[1]);
  FNegotiationState = qvSocksConnect;
  SetPendingAction(paWrite);
  return true;
}

bool TqvSocks5NetworkStream::ProcessConnectReply(const TqvByteArray& AReply) {
  // A refusal is reported as soon as its code is there: a firewall may
  // close without sending the rest.
  if (AReply.size() >= 2 && (AReply[0] != kSocks5Version || AReply[1] != 0))
    Refuse(GetSocks5ReplyText(AReply[1]), AReply[1]);
  if (AReply.size() < static_cast<std::size_t>(kSocks5ReplyPrefix)) {
    SetPendingAction(paRead);
    return false;
  }
  // The whole reply, by its bound address: IPv4 4 bytes, IPv6 16, a domain
  // name its length byte and the name; then the port. All of it is read
  // here, so none of it reaches the tunnel.
  switch (AReply[3]) {
    case kAtypIPv4: FReplySize = 4 + 4 + 2; break;
    case kAtypIPv6: FReplySize = 4 + 16 + 2; break;
    case kAtypDomain: FReplySize = 4 + 1 + AReply[4] + 2; break;
    default: Refuse("SOCKS error: Address type not supported", AReply[3]);
  }
  if (AReply.size() < static_cast<std::size_t>(FReplySize)) {
    SetPendingAction(paRead);
    return false;
  }
  // The bound address and port are not used.
  FNegotiationState = qvSocksGranted;
  StreamReady();
  return true;
}

}  // namespace qv
