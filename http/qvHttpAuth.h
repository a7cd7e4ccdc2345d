// Proxy authorization: a process-wide registry of schemes (Basic, Digest,
// NTLM/Negotiate) that turns 407 challenges and credentials into the
// value of a Proxy-Authorization field.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../base/qvException.h"
#include "../base/qvStringList.h"
#include "qvGssAuth.h"
#include "../util/qvUriUtils.h"

namespace qv {

// Credentials that cannot go into a header field (control characters).
class EqvHttpAuthorizationError : public Exception {
public:
  using Exception::Exception;
};

extern const char* const SqvUserNameControlChars;
extern const char* const SqvPasswordControlChars;

// One Authorize call: what the requester tells the schemes, and what the
// answering scheme gives back. Kept per call, so that a scheme shared by
// every thread holds no result while one of its steps waits (for a KDC)
// without the registry lock. A requester keeps one for a whole tunnel.
struct TqvHttpAuthCall {
  // How a scheme that waits (for a KDC) waits, from the requester's connection.
  TqvGssWait Wait;
  // The host name the client used to reach the proxy: a proxy
  // authenticates the client for itself, so Negotiate asks for a ticket for
  // HTTP/<ProxyHost>. Empty: the host of the URL.
  std::string ProxyHost;
  // Set once a Negotiate token went to the proxy in this tunnel: a later
  // Negotiate failure then raises instead of falling back to a weaker scheme.
  bool NegotiateSent = false;
  // The answer of this call.
  std::string HeaderValue;
  bool NewConnection = false;
  // Why Negotiate could not start (set when another scheme answered in its
  // place, or raised when none did).
  std::exception_ptr NegotiateError;
  std::string NegotiateErrorText;
};

class TqvHttpAuthorization {
public:
  TqvHttpAuthorization() = default;
  virtual ~TqvHttpAuthorization() = default;
  TqvHttpAuthorization(const TqvHttpAuthorization&) = delete;
  TqvHttpAuthorization& operator=(const TqvHttpAuthorization&) = delete;

  // Sets HeaderValue (empty: no answer) and may set NewConnection.
  // AOwner identifies the requester (the proxy object).
  virtual void Authenticate(const TqvUrlParser& AUrl, const std::string& AMethod, const std::string& AUserName,
                            const std::string& APassword, const TqvStringList& AChallenges, const void* AOwner) = 0;

  // The form the registry calls: the answer goes into ACall, nothing into
  // the scheme's fields. The default runs Authenticate under the registry
  // lock (for schemes that keep their answer in the fields).
  virtual void AuthenticateCall(TqvHttpAuthCall& ACall, const TqvUrlParser& AUrl, const std::string& AMethod,
                                const std::string& AUserName, const std::string& APassword,
                                const TqvStringList& AChallenges, const void* AOwner);

  bool NewConnection() const { return FNewConnection; }
  const std::string& HeaderValue() const { return FHeaderValue; }

  // The registry: Basic, Digest and NTLM/Negotiate are registered in this
  // order when it is first used; the last registered is asked first.
  static void RegisterAuthorization(std::unique_ptr<TqvHttpAuthorization> AScheme);
  // Asks the schemes from the last registered to the first; the first that
  // answers gives the value and its NewConnection flag. False (and an empty
  // value, false) when none answers. AWait: how a scheme that waits (for a
  // KDC) waits, from the requester's connection.
  static bool Authorize(const TqvUrlParser& AUrl, const std::string& AMethod, const std::string& AUserName,
                        const std::string& APassword, const TqvStringList& AChallenges, const void* AOwner,
                        std::string& AHeaderValue, bool& ANewConnection, const TqvGssWait& AWait = {});
  // The same with the call's settings and results in ACall (its answer is
  // reset first). When Negotiate failed before it sent a token and another
  // offered scheme answers, that answer is given (the reason stays in
  // ACall); when none answers, the Negotiate error is raised.
  static bool Authorize(TqvHttpAuthCall& ACall, const TqvUrlParser& AUrl, const std::string& AMethod,
                        const std::string& AUserName, const std::string& APassword,
                        const TqvStringList& AChallenges, const void* AOwner);
  // The registry lock; recursive, so a scheme may take it again inside
  // Authenticate (releasing its contexts). It guards the list and the
  // schemes' own state, never a step that waits.
  static std::recursive_mutex& RegistryLock();

protected:
  // The first challenge for AScheme (its auth-scheme token, ignoring case):
  // from the scheme name to the end of that challenge; empty when none.
  static std::string FindChallenge(const TqvStringList& AChallenges, const std::string& AScheme);
  // Every challenge for AScheme, in order (a line may hold several).
  static std::vector<std::string> FindChallenges(const TqvStringList& AChallenges, const std::string& AScheme);
  // Raises EqvHttpAuthorizationError for control characters; the message
  // never contains the values.
  static void CheckCredentials(const std::string& AUserName, const std::string& APassword);

  void SetNewConnection(bool AValue) { FNewConnection = AValue; }
  void SetHeaderValue(const std::string& AValue) { FHeaderValue = AValue; }
  // Authenticate for the schemes that answer per call: runs AuthenticateCall
  // with a call of its own and keeps its answer in the fields.
  void AuthenticateIntoFields(const TqvUrlParser& AUrl, const std::string& AMethod, const std::string& AUserName,
                              const std::string& APassword, const TqvStringList& AChallenges, const void* AOwner);

private:
  bool FNewConnection = false;
  std::string FHeaderValue;
};

class TqvHttpBasicAuthorization : public TqvHttpAuthorization {
public:
  void Authenticate(const TqvUrlParser& AUrl, const std::string& AMethod, const std::string& AUserName,
                    const std::string& APassword, const TqvStringList& AChallenges, const void* AOwner) override;
  void AuthenticateCall(TqvHttpAuthCall& ACall, const TqvUrlParser& AUrl, const std::string& AMethod,
                        const std::string& AUserName, const std::string& APassword, const TqvStringList& AChallenges,
                        const void* AOwner) override;
};

// The parameters of one Digest exchange (RFC 2617).
struct TqvDigestChallenge {
  bool Stale = false;
  std::string Realm;
  std::string Algorithm;
  std::string Qop;
  std::string Nonce;
  std::string Domain;
  std::string Opaque;
  int NC = 0;
  std::string UserName;
  std::string CNonce;
  std::string Response;
  std::string Uri;
  std::string Method;
  std::string CharSet;
  // Which of realm and nonce the parsed text carried.
  bool HasRealm = false;
  bool HasNonce = false;
};

class TqvHttpDigestAuthorization : public TqvHttpAuthorization {
public:
  void Authenticate(const TqvUrlParser& AUrl, const std::string& AMethod, const std::string& AUserName,
                    const std::string& APassword, const TqvStringList& AChallenges, const void* AOwner) override;
  void AuthenticateCall(TqvHttpAuthCall& ACall, const TqvUrlParser& AUrl, const std::string& AMethod,
                        const std::string& AUserName, const std::string& APassword, const TqvStringList& AChallenges,
                        const void* AOwner) override;

  // The digest-uri of a request to AUrl with AMethod: the request target,
  // which for CONNECT is host:port (RFC 7616 section 3.4), else the path
  // and query.
  static std::string RequestUri(const TqvUrlParser& AUrl, const std::string& AMethod);

  // Fills AChallenge from a challenge ("Digest realm=...") or the value of
  // an authorization field; parameters are matched by whole name.
  static void ParseDigestChallenge(TqvDigestChallenge& AChallenge, const std::string& AText);
  // Reduces an offered qop list to "auth"; false when "auth" is not offered
  // (auth-int alone is not answered).
  static bool SelectQop(TqvDigestChallenge& AChallenge);
  // The request digest (lower-case hex) for AChallenge after SelectQop;
  // empty when the algorithm is not MD5 or MD5-sess or there is no user.
  static std::string CalculateResponse(const TqvDigestChallenge& AChallenge, const std::string& APassword);
  // "Digest username=..., response=..." with quoted strings escaped.
  static std::string BuildDigestValue(const TqvDigestChallenge& AChallenge);
  // 32 lower-case hexadecimal digits from the operating system's random
  // source; raises EqvHttpAuthorizationError when it fails.
  static std::string NewClientNonce();

protected:
  // The client nonce of the next answer; tests override it.
  virtual std::string ClientNonce() { return NewClientNonce(); }

private:
  // The answer to one challenge; empty when this scheme cannot give one.
  std::string Answer(const std::string& AChallengeText, const TqvUrlParser& AUrl, const std::string& AMethod,
                     const std::string& AUserName, const std::string& APassword);
};

class TqvNtAuthClientSspi;

// "Negotiate" (preferred) and "NTLM": a handshake over several requests,
// one security context per requester (AOwner) until it completes. A build
// without GSSAPI answers "NTLM" only. A Negotiate that fails before it sent
// a token (no ticket, unknown realm, no KDC) gives way to NTLM when the
// proxy offers it, and the registry goes on to Digest and Basic.
class TqvHttpNtlmAuthorization : public TqvHttpAuthorization {
public:
  TqvHttpNtlmAuthorization();
  ~TqvHttpNtlmAuthorization() override;

  // Raises the Negotiate error when Negotiate failed and NTLM did not answer.
  void Authenticate(const TqvUrlParser& AUrl, const std::string& AMethod, const std::string& AUserName,
                    const std::string& APassword, const TqvStringList& AChallenges, const void* AOwner) override;
  void AuthenticateCall(TqvHttpAuthCall& ACall, const TqvUrlParser& AUrl, const std::string& AMethod,
                        const std::string& AUserName, const std::string& APassword, const TqvStringList& AChallenges,
                        const void* AOwner) override;
  // Frees every unfinished context, under the registry lock.
  void ReleaseContexts();
  // Unfinished contexts.
  int ContextCount() const;

  // The requester key of AOwner: the decimal text of its address.
  static std::string RequesterKey(const void* AOwner);

protected:
  // A new context for a requester; tests override it.
  virtual std::unique_ptr<TqvNtAuthClientSspi> CreateContext();

private:
  // One step of AScheme for the requester AOwner (its context taken out of
  // the map for the step, which runs without the registry lock).
  std::string SchemeStep(TqvHttpAuthCall& ACall, const std::string& ATargetHost, const std::string& AScheme,
                         const std::string& AChallenge, const std::string& AUserName, const std::string& APassword,
                         const void* AOwner, bool& AFirstLeg);
  std::string NtlmStep(TqvNtAuthClientSspi& AContext, const std::string& ATargetHost, const std::string& AScheme,
                       const std::string& AChallenge, const std::string& AUserName, const std::string& APassword,
                       bool& AComplete, bool& ANewConnection, bool& AFirstLeg);

  std::map<std::string, std::unique_ptr<TqvNtAuthClientSspi>> FContexts;
};

}  // namespace qv
