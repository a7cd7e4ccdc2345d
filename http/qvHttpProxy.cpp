#include "http/qvHttpProxy.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/qvFormat.h"
#include "base/qvScopeGuard.h"
#include "compress/qvZLibStreams.h"
#include "http/qvHeaderFieldList.h"
#include "http/qvHttpAuth.h"
#include "http/qvStreams.h"
#include "util/qvUriUtils.h"
#include "util/qvUtils.h"


namespace qv {

const char* const SqvHttpProxyUnsafeHost = "The tunnel target host contains a control character or space";
const char* const SqvHttpProxyUnsafeUserName = "The proxy user name contains a control character";
const char* const SqvHttpProxyUnsafePassword = "The proxy password contains a control character";
const char* const SqvHttpProxyIncompleteReply = "The proxy reply header is incomplete";
const char* const SqvHttpProxyBodyTooLong = "The proxy's reply body exceeds the limit of %d bytes";
const char* const SqvHttpProxyDefaultUserAgent = "Mozilla/4.0 (compatible; Vendrelix)";

namespace {

// A host name as Kerberos names services: lower case, without the root's
// trailing dot or an address's brackets. Never looked up.
std::string KerberosHostName(std::string AHost) {
  if (AHost.size() >= 2 && AHost.front() == '[' && AHost.back() == ']') AHost = AHost.substr(1, AHost.size() - 2);
  if (AHost.size() > 1 && AHost.back() == '.') AHost.pop_back();
  return LowerCaseAscii(AHost);
}

bool HasControl(const std::string& AText, bool ASpaceToo) {
  return std::any_of(AText.begin(), AText.end(), [ASpaceToo](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F || (ASpaceToo && b == ' ');
  });
}

// A kept connection the proxy dropped in the meantime shows as one of these.
bool IsDroppedConnection(int ACode) {
  return ACode == ECONNABORTED || ACode == ENOTSOCK || ACode == ECONNRESET || ACode == EPIPE;
}

// A final reply other than a challenge: every 3xx but 304 and 305 refuses
// the tunnel, and so does every 4xx and 5xx.
bool RefusesTunnel(int AStatus) { return AStatus >= 300 && AStatus != 304 && AStatus != 305; }

// Index of ATerm in AData at or after AStart, or -1.
int FindTerm(const TqvByteArray& AData, int AStart, const char* ATerm, int ALength) {
  if (AStart < 0 || AStart > static_cast<int>(AData.size())) return -1;
  const auto it = std::search(AData.begin() + AStart, AData.end(), ATerm, ATerm + ALength);
  return it == AData.end() ? -1 : static_cast<int>(it - AData.begin());
}

}  // namespace

TqvHttpProxy::TqvHttpProxy(TqvComponent* AOwner)
    : TqvTcpProxy(AOwner),
      FUserAgent(SqvHttpProxyDefaultUserAgent),
      FRequestHeader(std::make_unique<TqvHttpRequestHeader>()),
      FResponseHeader(std::make_unique<TqvHttpResponseHeader>()) {
  FRequestHeader->SetAccept("");
}

TqvHttpProxy::~TqvHttpProxy() { DestroyClient(); }

void TqvHttpProxy::ReleaseResources() {
  FResponseHeader.reset();
  FRequestHeader.reset();
  TqvTcpProxy::ReleaseResources();
}

TqvTcpClientConnection& TqvHttpProxy::GetConnection() {
  if (FTunnelConnection) return *FTunnelConnection;
  return TqvTcpProxy::GetConnection();
}

void TqvHttpProxy::SetRequestVersion(TqvHttpVersion AValue) {
  if (AValue == FRequestVersion) return;
  FRequestVersion = AValue;
  DoChanged();
}

void TqvHttpProxy::SetUserName(const std::string& AValue) {
  if (AValue == FUserName) return;
  FUserName = AValue;
  DoChanged();
}

void TqvHttpProxy::SetPassword(const std::string& AValue) {
  if (AValue == FPassword) return;
  FPassword = AValue;
  DoChanged();
}

void TqvHttpProxy::SetAuthorizationType(TqvAuthorizationType AValue) {
  if (AValue == FAuthorizationType) return;
  FAuthorizationType = AValue;
  DoChanged();
}

void TqvHttpProxy::SetUserAgent(const std::string& AValue) {
  if (AValue == FUserAgent) return;
  FUserAgent = AValue;
  DoChanged();
}

void TqvHttpProxy::SetMaxAuthRetries(int AValue) {
  if (AValue == FMaxAuthRetries) return;
  FMaxAuthRetries = AValue;
  DoChanged();
}

void TqvHttpProxy::DoSendRequest(const std::string& AHost, int APort, TqvStringList& AHeader) {
  if (OnSendRequest) OnSendRequest(this, AHost, APort, AHeader);
}

void TqvHttpProxy::DoReceiveResponse(const std::string& AHost, int APort, TqvStringList& AHeader,
                                     TqvStringList& ABody) {
  if (OnReceiveResponse) OnReceiveResponse(this, AHost, APort, AHeader, ABody);
}

void TqvHttpProxy::OpenTunnel(const std::string& AHost, int APort) { OpenTunnel(nullptr, AHost, APort); }

void TqvHttpProxy::OpenTunnel(TqvTcpClientConnection* AConnection, const std::string& AHost, int APort) {
  // The tunnel is built on AConnection for this call only.
  FTunnelConnection = AConnection;
  auto forget = OnScopeExit([this] { FTunnelConnection = nullptr; });
  TqvStringList request;
  FRequestHeader->BuildLines(request);
  TqvStringList reply;
  EstablishTunnel(AHost, APort, request, reply);
}

void TqvHttpProxy::CheckRequestText(const std::string& AHost) const {
  // Any of these would end a line or the request target early: the rest
  // would reach the proxy as request lines of its own.
  if (AHost.empty() || HasControl(AHost, true))
    throw EqvHttpProxyError(SqvHttpProxyUnsafeHost, qvHttpProxyUnsafeTextCode);
  if (HasControl(FUserName, false)) throw EqvHttpProxyError(SqvHttpProxyUnsafeUserName, qvHttpProxyUnsafeTextCode);
  if (HasControl(FPassword, false)) throw EqvHttpProxyError(SqvHttpProxyUnsafePassword, qvHttpProxyUnsafeTextCode);
}

std::string TqvHttpProxy::TargetText() const {
  // An IPv6 address goes in brackets (RFC 7230 authority form).
  if (FTargetHost.find(':') != std::string::npos) return Format("[%s]:%d", FTargetHost, FTargetPort);
  return Format("%s:%d", FTargetHost, FTargetPort);
}

void TqvHttpProxy::EstablishTunnel(const std::string& AHost, int APort, const TqvStringList& ATemplate,
                                   TqvStringList& AReplyHeader) {
  CheckRequestText(AHost);
  FTargetHost = AHost;
  FTargetPort = APort;
  TqvStringList request(ATemplate);
  // One for the whole tunnel: whether a Negotiate token went out, and why
  // Negotiate gave way to another scheme.
  TqvHttpAuthCall authCall;
  if (FAuthorizationType == atBasic) AuthorizeUpFront(authCall, request);
  TqvStringList body;
  // Set once the proxy will not go on with its connection after a reply.
  bool closeAfter = false;
  // A refusal or a failed exchange leaves no connection that the proxy
  // has given up behind; a failed close must not hide why.
  auto closeOnFailure = OnScopeError([&] {
    if (closeAfter) Close();
  });
  for (int challenges = 0;;) {
    switch (Exchange(request, AReplyHeader, body, Active())) {
      case peDropped:
        Close();  // the same request goes again on a new connection
        continue;
      case peIncomplete:
        closeAfter = true;
        throw EqvHttpProxyError(SqvHttpProxyIncompleteReply, 0);
      case peReply:
        break;
    }
    closeAfter = !IsKeepAlive();
    if (FStatusCode != 407) {
      if (RefusesTunnel(FStatusCode)) RaiseProxyError(AReplyHeader, body);
      return;
    }
    if (AnswerChallenge(authCall, request, ++challenges, AReplyHeader, body)) closeAfter = true;
    if (closeAfter) Close();
  }
}

void TqvHttpProxy::AuthorizeUpFront(TqvHttpAuthCall& ACall, TqvStringList& ARequest) {
  TqvStringList basic;
  basic.Add("Basic");
  AuthorizeRequest(ACall, FUserName, FPassword, "Proxy-Authorization", basic, ARequest);
}

TqvHttpProxy::TqvProxyExchange TqvHttpProxy::Exchange(TqvStringList& ARequest, TqvStringList& AReplyHeader,
                                                      TqvStringList& ABody, bool AKeptConnection) {
  bool anyByte = false;
  try {
    SendRequest(ARequest);
    DoSendRequest(FTargetHost, FTargetPort, ARequest);
    if (!ReadResponseHeader(AReplyHeader, anyByte)) {
      // Nothing at all on a connection kept from before: the proxy had
      // dropped it; anything else is no reply to build a tunnel on.
      return AKeptConnection && !anyByte ? peDropped : peIncomplete;
    }
    ReadResponseBody(ABody);
    DoReceiveResponse(FTargetHost, FTargetPort, AReplyHeader, ABody);
    return peReply;
  } catch (const EqvSocketError& e) {
    if (!AKeptConnection || !IsDroppedConnection(e.ErrorCode())) throw;
    return peDropped;
  }
}

bool TqvHttpProxy::AnswerChallenge(TqvHttpAuthCall& ACall, TqvStringList& ARequest, int AChallenge,
                                   const TqvStringList& AReplyHeader, const TqvStringList& ABody) {
  // The proxy refused what another scheme sent in Negotiate's place: the
  // refusal also says why Kerberos could not be used.
  const std::string reason =
      ACall.NegotiateErrorText.empty() ? std::string() : "Negotiate could not be used: " + ACall.NegotiateErrorText;
  if (FMaxAuthRetries > 0 && AChallenge > FMaxAuthRetries) RaiseProxyError(AReplyHeader, ABody, reason);
  if (!AuthorizeRequest(ACall, FUserName, FPassword, "Proxy-Authorization", FResponseHeader->ProxyAuthenticate(),
                        ARequest))
    RaiseProxyError(AReplyHeader, ABody, reason);
  // A scheme that starts on a connection of its own does so once.
  return AChallenge == 1 && ACall.NewConnection;
}

void TqvHttpProxy::RaiseProxyError(const TqvStringList& AReplyHeader, const TqvStringList& ABody,
                                   const std::string& AReason) const {
  std::string text;
  for (int i = 0; i < ABody.Count(); ++i) text += ABody[i] + "\r\n";
  std::string message = AReplyHeader.Count() > 0 ? AReplyHeader[0] : std::string();
  if (!AReason.empty()) message += " (" + AReason + ")";
  throw EqvHttpProxyError(message, FStatusCode, text);
}

bool TqvHttpProxy::IsKeepAlive() const {
  const std::string& field = FResponseHeader->ProxyConnection();
  if (FRequestVersion == hvHttp1_1 && FResponseVersion == hvHttp1_1) return !SameTextAscii(field, "close");
  // squid confirms the Keep-Alive of an HTTP/1.0 request in Connection only;
  // an NTLM challenge and its answer must share the connection.
  if (field.empty()) return SameTextAscii(FResponseHeader->Connection(), "Keep-Alive");
  return SameTextAscii(field, "Keep-Alive");
}

void TqvHttpProxy::EnsureProxyConnection() {
  if (FLastServer != Server() || FLastPort != Port()) Close();
  FLastServer = Server();
  FLastPort = Port();
  Open();
}

void TqvHttpProxy::SendRequest(TqvStringList& ARequest) {
  EnsureProxyConnection();
  BuildConnectRequest(ARequest);
  GetConnection().WriteString(ARequest.Text(), "us-ascii");
}

void TqvHttpProxy::BuildConnectRequest(TqvStringList& ALines) {
  TqvHttpUtils::RemoveRequestLine(ALines);
  TqvHttpUtils::RemoveTrailingEmptyLines(ALines);
  const std::string target = TargetText();
  ALines.Insert(0, Format("%s %s %s", "CONNECT", target, std::string(HttpVersionText[FRequestVersion])));
  TqvHeaderFieldList fields;
  fields.Parse(0, &ALines);
  fields.RemoveField("Host");
  fields.AddField("Host", target);
  if (!FUserAgent.empty()) fields.AddFieldIfAbsent("User-Agent", FUserAgent);
  fields.AddFieldIfAbsent("Proxy-Connection", "Keep-Alive");
  fields.AddFieldIfAbsent("Connection", "Keep-Alive");
  fields.RemoveField("Content-Length");
  fields.RemoveField("Content-Type");
  ALines.Add("");
}

bool TqvHttpProxy::ReadResponseHeader(TqvStringList& AReplyHeader, bool& AAnyByte) {
  FStatusCode = 0;
  FStatusText.clear();
  FResponseVersion = FRequestVersion;
  AReplyHeader.Clear();
  AAnyByte = false;
  TqvTcpClientConnection& c = GetConnection();
  c.SetReadUntilClose(false);
  bool complete = false;
  {
    const std::int64_t oldBytesToProceed = c.BytesToProceed();
    // One byte per read: the target's bytes behind the header stay unread.
    c.SetBytesToProceed(1);
    c.SetKeepOnPeerClose(true);
    auto restore = OnScopeExit([&] {
      c.SetKeepOnPeerClose(false);
      c.SetBytesToProceed(oldBytesToProceed);
    });
    TqvMemoryStream buf;
    int start = 0;
    int pos = -1;
    int termLen = 0;
    for (int reads = 0;; ++reads) {
      c.InitProgress(0, 0);
      c.ReadData(&buf);
      const TqvByteArray data = buf.Bytes();
      AAnyByte = !data.empty();
      for (;;) {
        pos = FindTerm(data, start, "\r\n\r\n", 4);
        termLen = 4;
        if (pos < 0) {
          pos = FindTerm(data, start, "\n\n", 2);
          termLen = 2;
        }
        if (pos < 0) break;
        int p = start;
        FResponseVersion = TqvHttpUtils::ParseHttpVersion(data, p, FRequestVersion);
        ++p;
        FStatusCode = TqvHttpUtils::ParseStatusCode(data, p);
        ++p;
        FStatusText = TqvHttpUtils::ParseStatusText(data, p);
        if (FStatusCode != 100) {
          complete = true;
          break;
        }
        // An interim reply: the final one follows.
        start = pos + termLen;
        FStatusCode = 0;
        pos = -1;
      }
      if (complete || reads >= MaxHeaderReads) break;
      if (c.IsEndOfData() || !c.Active()) break;
    }
    if (complete) {
      buf.Seek(start, soBeginning);
      TqvHttpUtils::ReadHeaderLines(buf, pos + termLen - start, AReplyHeader);
      FResponseHeader->Parse(AReplyHeader);
    } else {
      FStatusCode = 0;
      FStatusText.clear();
    }
  }
  // A close by the peer behind a complete header still leaves the body to
  // read; reading it closes the connection.
  if (!complete) c.CloseIfPeerClosed();
  return complete;
}

namespace {

// A memory stream that refuses to grow past a limit, so that a proxy's
// endless or inflating body cannot take the client's memory.
class TqvBoundedMemoryStream : public TqvMemoryStream {
public:
  explicit TqvBoundedMemoryStream(std::int64_t ALimit) : FLimit(ALimit) {}
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
    if (Position() + ACount > FLimit) throw EqvHttpProxyError(Format(SqvHttpProxyBodyTooLong, FLimit), qvHttpProxyBodyTooLongCode);
    return TqvMemoryStream::Write(ABuffer, ACount);
  }

private:
  std::int64_t FLimit;
};

}  // namespace

void TqvHttpProxy::ReadResponseBody(TqvStringList& ABody) {
  TqvBoundedMemoryStream stream(MaxBodySize);
  {
    // The rest of the body is never read: the connection cannot be used.
    auto closeOnFailure = OnScopeError([this] { IgnoreErrors<EqvSocketError>("the limit is the failure", [this] { Close(); }); });
    ReadBody(stream);
  }
  stream.Seek(0, soBeginning);
  // An empty body leaves no lines of an earlier reply.
  ABody.Clear();
  LoadStringsFromStream(stream, ABody, FResponseHeader->CharSet());
}

void TqvHttpProxy::ReadBody(TqvStream& AStream) {
  // What follows an established tunnel's reply is the target's, whatever
  // body fields the reply carries.
  if (FStatusCode == 200 || FStatusCode == 304) return;
  TqvTcpClientConnection& c = GetConnection();
  TqvStream* target = &AStream;
  std::unique_ptr<TqvGZipInflateStream> gzip;
  if (LowerCaseAscii(FResponseHeader->ContentEncoding()).find("gzip") != std::string::npos) {
    gzip = std::make_unique<TqvGZipInflateStream>(&AStream);
    target = gzip.get();
  }
  if (SameTextAscii(FResponseHeader->TransferEncoding(), "chunked")) {
    TqvChunkedStream chunked(target);
    while (Active() && !chunked.Completed()) c.ReadData(&chunked);
    return;
  }
  const std::int64_t length = GetBodyLength();
  if (length < 0) {
    if (Active()) {
      c.SetReadUntilClose(true);
      auto readUntilClose = OnScopeExit([&] { c.SetReadUntilClose(false); });
      c.ReadData(target);
    }
    return;
  }
  const std::int64_t first = c.ProgressBytes();
  while (Active() && c.ProgressBytes() - first < length) c.ReadData(target);
}

std::int64_t TqvHttpProxy::GetBodyLength() const {
  const std::string& field = FResponseHeader->ContentLength();
  if ((FStatusCode == 204 && field.empty()) || FStatusCode == 200 || FStatusCode == 304) return 0;
  const bool both11 = FRequestVersion == hvHttp1_1 && FResponseVersion == hvHttp1_1;
  if (field.empty() && !both11) return -1;
  if (field.empty() && (FStatusCode & 200) == 200) return -1;
  const std::string text = TrimText(field);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

bool TqvHttpProxy::AuthorizeRequest(TqvHttpAuthCall& ACall, const std::string& AUserName,
                                    const std::string& APassword, const std::string& AHeaderName,
                                    const TqvStringList& AChallenges, TqvStringList& ALines) {
  TqvUrlParser url;
  url.Parse("http://" + TargetText());
  // A Negotiate step waits for the KDC as this connection waits.
  TqvTcpClientConnection& c = GetConnection();
  ACall.Wait = TqvGssWait{c.DisableGuiProcessing(), &c.AbortEvent(), c.AbortedFlag()};
  // The name the user gave for the proxy, as Kerberos expects it: no
  // lookup of the address it resolved to.
  ACall.ProxyHost = KerberosHostName(Server());
  if (!TqvHttpAuthorization::Authorize(ACall, url, "CONNECT", AUserName, APassword, AChallenges, this)) return false;
  TqvHttpUtils::SetHeaderField(AHeaderName, ACall.HeaderValue, ALines);
  return true;
}

}  // namespace qv
