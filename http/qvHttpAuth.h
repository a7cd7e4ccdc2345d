// Proxy authorization: a process-wide registry of schemes (Basic, Digest,
// NTLM/Negotiate) that turns 407 challenges and credentials into the
// value of a Proxy-Authorization field.
#pragma once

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
  // The registry lock; recursive, so a scheme may take it again inside
  // Authenticate (releasing its contexts).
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
  // The wait settings of the Authorize call in progress.
  const TqvGssWait& Wait() const { return FWait; }

private:
  bool FNewConnection = false;
  std::string FHeaderValue;
  TqvGssWait FWait;
};

class TqvHttpBasicAuthorization : public TqvHttpAuthorization {
public:
  void Authenticate(const TqvUrlParser& AUrl, const std::string& AMethod, const std::string& AUserName,
                    const std::string& APassword, const TqvStringList& AChallenges, const void* AOwner) override;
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
  bool Answer(const std::string& AChallengeText, const TqvUrlParser& AUrl, const std::string& AMethod,
              const std::string& AUserName, const std::string& APassword);
};

class TqvNtAuthClientSspi;

// "Negotiate" (preferred) and "NTLM": a handshake over several requests,
// one security context per requester (AOwner) until it completes. A build
// without GSSAPI answers "NTLM" only.
class TqvHttpNtlmAuthorization : public TqvHttpAuthorization {
public:
  TqvHttpNtlmAuthorization();
  ~TqvHttpNtlmAuthorization() override;

  void Authenticate(const TqvUrlParser& AUrl, const std::string& AMethod, const std::string& AUserName,
                    const std::string& APassword, const TqvStringList& AChallenges, const void* AOwner) override;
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
  std::string NtlmStep(TqvNtAuthClientSspi& AContext, const TqvUrlParser& AUrl, const std::string& AScheme,
                       const std::string& AChallenge, const std::string& AUserName, const std::string& APassword,
                       bool& AComplete);

  std::map<std::string, std::unique_ptr<TqvNtAuthClientSspi>> FContexts;
};

}  // namespace qv
