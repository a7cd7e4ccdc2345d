// The HTTP CONNECT proxy: a TCP-level proxy that asks an HTTP proxy server
// for a tunnel to the target, answers its authentication challenges and
// hands the connection over positioned right behind the reply header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "../base/qvStreams.h"
#include "../base/qvStringList.h"
#include "../client/qvTcpClient.h"
#include "qvHttpAuth.h"
#include "qvHttpHeader.h"
#include "qvHttpUtils.h"

namespace qv {

class EqvHttpProxyError : public EqvTcpClientError {
public:
  EqvHttpProxyError(std::string AMessage, int AErrorCode, std::string AResponseText = {})
      : EqvTcpClientError(std::move(AMessage), AErrorCode), FResponseText(std::move(AResponseText)) {}
  // The reply body, every line followed by CR LF.
  const std::string& ResponseText() const noexcept { return FResponseText; }

private:
  std::string FResponseText;
};

// A target host, user name or password that would break the request.
constexpr int qvHttpProxyUnsafeTextCode = -400;
extern const char* const SqvHttpProxyUnsafeHost;      // "The tunnel target host contains a control character or space"
extern const char* const SqvHttpProxyUnsafeUserName;  // "The proxy user name contains a control character"
extern const char* const SqvHttpProxyUnsafePassword;  // "The proxy password contains a control character"
// The proxy closed, or sent too much, before its reply header was complete.
extern const char* const SqvHttpProxyIncompleteReply;  // "The proxy reply header is incomplete"
// A reply body (the page of a refusal) larger than MaxBodySize, after
// decoding: the connection is closed.
constexpr int qvHttpProxyBodyTooLongCode = -401;
extern const char* const SqvHttpProxyBodyTooLong;  // "The proxy's reply body exceeds the limit of %d bytes"
extern const char* const SqvHttpProxyDefaultUserAgent;  // "Mozilla/4.0 (compatible; Vendrelix)"

using TqvHttpProxyRequestEvent =
    std::function<void(void* Sender, const std::string& AHost, int APort, TqvStringList& AHeader)>;
using TqvHttpProxyResponseEvent = std::function<void(void* Sender, const std::string& AHost, int APort,
                                                     TqvStringList& AHeader, TqvStringList& ABody)>;

class TqvHttpProxy : public TqvTcpProxy {
public:
  explicit TqvHttpProxy(TqvComponent* AOwner = nullptr);
  ~TqvHttpProxy() override;

  void OpenTunnel(const std::string& AHost, int APort) override;
  void OpenTunnel(TqvTcpClientConnection* AConnection, const std::string& AHost, int APort) override;

  TqvHttpVersion RequestVersion() const { return FRequestVersion; }
  void SetRequestVersion(TqvHttpVersion AValue);
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& AValue);
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue);
  TqvAuthorizationType AuthorizationType() const { return FAuthorizationType; }
  void SetAuthorizationType(TqvAuthorizationType AValue);
  const std::string& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const std::string& AValue);
  int MaxAuthRetries() const { return FMaxAuthRetries; }
  void SetMaxAuthRetries(int AValue);

  TqvHttpProxyRequestEvent OnSendRequest;
  TqvHttpProxyResponseEvent OnReceiveResponse;

  TqvHttpRequestHeader& RequestHeader() { return *FRequestHeader; }
  TqvHttpResponseHeader& ResponseHeader() { return *FResponseHeader; }
  int StatusCode() const { return FStatusCode; }
  const std::string& StatusText() const { return FStatusText; }
  TqvHttpVersion ResponseVersion() const { return FResponseVersion; }
  const std::string& TargetHost() const { return FTargetHost; }
  int TargetPort() const { return FTargetPort; }

  TqvTcpClientConnection& GetConnection() override;
  int GetDefaultPort() const override { return 8080; }

  // Most one-byte reads of one reply header.
  static constexpr int MaxHeaderReads = 1000;
  // Most bytes of one reply body kept (decoded): only shown to the user.
  static constexpr int MaxBodySize = 1 << 20;

protected:
  void ReleaseResources() override;
  virtual void DoSendRequest(const std::string& AHost, int APort, TqvStringList& AHeader);
  virtual void DoReceiveResponse(const std::string& AHost, int APort, TqvStringList& AHeader, TqvStringList& ABody);

private:
  // What one request to the proxy brought back.
  enum TqvProxyExchange { peReply, peIncomplete, peDropped };

  void EstablishTunnel(const std::string& AHost, int APort, const TqvStringList& ATemplate,
                       TqvStringList& AReplyHeader);
  // Basic credentials sent with the first request, before any challenge.
  void AuthorizeUpFront(TqvHttpAuthCall& ACall, TqvStringList& ARequest);
  // Sends ARequest and reads the reply; peDropped when a connection kept
  // from before turns out closed by the proxy (nothing came back).
  TqvProxyExchange Exchange(TqvStringList& ARequest, TqvStringList& AReplyHeader, TqvStringList& ABody,
                            bool AKeptConnection);
  // Puts the answer to the proxy's 407 into ARequest, or raises the reply
  // (too many challenges, none that a scheme can answer); true when the
  // answer must go on a new connection.
  bool AnswerChallenge(TqvHttpAuthCall& ACall, TqvStringList& ARequest, int AChallenge,
                       const TqvStringList& AReplyHeader, const TqvStringList& ABody);
  void CheckRequestText(const std::string& AHost) const;
  std::string TargetText() const;
  void SendRequest(TqvStringList& ARequest);
  void EnsureProxyConnection();
  void BuildConnectRequest(TqvStringList& ALines);
  // False when the header did not complete (the proxy closed first, or the
  // read limit passed); AAnyByte tells whether anything arrived.
  bool ReadResponseHeader(TqvStringList& AReplyHeader, bool& AAnyByte);
  void ReadResponseBody(TqvStringList& ABody);
  void ReadBody(TqvStream& AStream);
  std::int64_t GetBodyLength() const;
  bool IsKeepAlive() const;
  bool AuthorizeRequest(TqvHttpAuthCall& ACall, const std::string& AUserName, const std::string& APassword,
                        const std::string& AHeaderName, const TqvStringList& AChallenges, TqvStringList& ALines);
  // AReason, when set, follows the reply's status line in the message.
  [[noreturn]] void RaiseProxyError(const TqvStringList& AReplyHeader, const TqvStringList& ABody,
                                    const std::string& AReason = {}) const;

  TqvHttpVersion FRequestVersion = hvHttp1_0;
  std::string FUserName;
  std::string FPassword;
  TqvAuthorizationType FAuthorizationType = atAutoDetect;
  std::string FUserAgent;
  int FMaxAuthRetries = 5;

  std::unique_ptr<TqvHttpRequestHeader> FRequestHeader;
  std::unique_ptr<TqvHttpResponseHeader> FResponseHeader;
  int FStatusCode = 0;
  std::string FStatusText;
  TqvHttpVersion FResponseVersion = hvHttp1_0;
  std::string FTargetHost;
  int FTargetPort = 0;
  std::string FLastServer;
  int FLastPort = 0;
  TqvTcpClientConnection* FTunnelConnection = nullptr;
};

}  // namespace qv
