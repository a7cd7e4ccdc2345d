/*
 * Answers a proxy's authentication challenges with the value of the authorization header. A
 * process-wide registry holds the schemes; a request walks them from the newest to the oldest
 * until one gives a header value. Results travel in a call object, so requesters do not share
 * them, while the older entry points copy them into fields of the scheme. Challenge lines are
 * first split and parsed by the helpers at the top. Negotiate and NTLM take several legs, so their
 * contexts are kept per requester between calls, and the registry lock is released while a leg
 * runs.
 */
#include "http/qvHttpAuth.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

#include "base/qvScopeGuard.h"
#include "http/qvSspiAuth.h"
#include "util/qvCryptHash.h"
#include "util/qvCryptUtils.h"
#include "util/qvEncoder.h"
#include "util/qvUtils.h"

namespace qv {

const char* const SqvUserNameControlChars = "The proxy user name contains a control character";
const char* const SqvPasswordControlChars = "The proxy password contains a control character";

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// RFC 7230 tchar.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating null, so a null character has to be excluded separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool HasControlChar(const std::string& AText) {
  for (const char c : AText) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the cast
    // lets UTF-8 text through.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

std::size_t SkipSpaces(const std::string& AText, std::size_t APos) {
  while (APos < AText.size() && IsSpace(AText[APos])) ++APos;
  return APos;
}

std::size_t SkipToken(const std::string& AText, std::size_t APos) {
  while (APos < AText.size() && IsTokenChar(AText[APos])) ++APos;
  return APos;
}

// From the opening quote at APos to just behind the closing one (or the end
// of an unterminated string); AValue gets the unescaped content.
std::size_t ReadQuoted(const std::string& AText, std::size_t APos, std::string& AValue) {
  AValue.clear();
  for (++APos; APos < AText.size(); ++APos) {
    const char c = AText[APos];
    if (c == '"') return APos + 1;
    // A backslash makes the next character literal, so an escaped quote does not end the string. A
    // backslash at the very end of the text has nothing to escape and is kept.
    if (c == '\\' && APos + 1 < AText.size()) ++APos;
    AValue += AText[APos];
  }
  return APos;
}

// Behind the end of a parameter value (quoted or not) starting at APos.
std::size_t SkipValue(const std::string& AText, std::size_t APos) {
  // A quoted value is skipped whole, because its commas do not end it. For the unquoted kind the
  // result is the position of the comma itself, not behind it.
  if (APos < AText.size() && AText[APos] == '"') {
    std::string ignored;
    return ReadQuoted(AText, APos, ignored);
  }
  while (APos < AText.size() && AText[APos] != ',') ++APos;
  return APos;
}

// Whether the text at AStart (behind a comma) begins a new challenge rather
// than another parameter of the same one (a token then '=').
bool StartsChallenge(const std::string& AText, std::size_t AStart) {
  const std::size_t end = SkipToken(AText, AStart);
  // No token at all, such as a stray quote or '=', starts nothing, so the text stays with the
  // current challenge.
  if (end == AStart) return false;
  const std::size_t next = SkipSpaces(AText, end);
  // "Basic realm=..." has an 'r' behind the token and is a challenge, as is a bare "NTLM" at the
  // end of the line; in "qop=..." the '=' follows, so it is a parameter.
  return next >= AText.size() || AText[next] != '=';
}

// Splits one header line into its challenges (RFC 7235: a field may list
// several, separated by commas; commas inside quoted strings do not count).
std::vector<std::string> SplitChallenges(const std::string& ALine) {
  // Digest realm="a,b", Basic realm="c" gives two challenges: the comma in the quotes is jumped
  // over, and the one before Basic is followed by a token without '='.
  std::vector<std::string> result;
  // Empty list elements are legal, so leading commas are passed over, here and behind each later
  // comma.
  std::size_t start = SkipSpaces(ALine, 0);
  while (start < ALine.size() && ALine[start] == ',') start = SkipSpaces(ALine, start + 1);
  if (start >= ALine.size()) return result;
  std::size_t pos = SkipToken(ALine, start);
  while (pos < ALine.size()) {
    const char c = ALine[pos];
    if (c == '"') {
      pos = SkipValue(ALine, pos);
    } else if (c == ',') {
      std::size_t next = SkipSpaces(ALine, pos + 1);
      while (next < ALine.size() && ALine[next] == ',') next = SkipSpaces(ALine, next + 1);
      if (next < ALine.size() && StartsChallenge(ALine, next)) {
        result.push_back(ALine.substr(start, pos - start));
        start = next;
        pos = SkipToken(ALine, next);
      } else {
        // The comma separates parameters of the same challenge, so start stays where it is.
        pos = next;
      }
    } else {
      ++pos;
    }
  }
  // What is left behind the last split is a challenge too; trailing blanks and commas are not part
  // of it.
  std::string last = ALine.substr(start);
  while (!last.empty() && (IsSpace(last.back()) || last.back() == ',')) last.pop_back();
  result.push_back(last);
  return result;
}

// name=value parameters of a challenge or authorization value, names lower
// case; the first occurrence of a name wins.
std::map<std::string, std::string> ParseParams(const std::string& AText) {
  std::map<std::string, std::string> params;
  std::size_t pos = SkipSpaces(AText, 0);
  // The leading scheme name ("Digest") is no parameter.
  const std::size_t first = SkipToken(AText, pos);
  // In "Digest realm=..." an 'r' and not '=' follows the first token, so that token is skipped.
  // Text that starts with name=value keeps its first token as a parameter.
  if (first > pos && SkipSpaces(AText, first) < AText.size() && AText[SkipSpaces(AText, first)] != '=') pos = first;
  while (pos < AText.size()) {
    pos = SkipSpaces(AText, pos);
    if (pos < AText.size() && AText[pos] == ',') {
      ++pos;
      continue;
    }
    const std::size_t nameEnd = SkipToken(AText, pos);
    // Trailing blanks can bring pos to the end of the text. AText[pos] is then the terminating
    // null of std::string, and pos + 1 ends the loop.
    if (nameEnd == pos) {
      // Not a parameter: step over it (a quoted string whole).
      pos = AText[pos] == '"' ? SkipValue(AText, pos) : pos + 1;
      continue;
    }
    const std::string name = LowerCaseAscii(AText.substr(pos, nameEnd - pos));
    pos = SkipSpaces(AText, nameEnd);
    // A word without '=' is dropped. The loop still moves on, since the name had at least one
    // character.
    if (pos >= AText.size() || AText[pos] != '=') continue;
    pos = SkipSpaces(AText, pos + 1);
    std::string value;
    if (pos < AText.size() && AText[pos] == '"') {
      pos = ReadQuoted(AText, pos, value);
    } else {
      // An unquoted value runs to the next comma, so blanks within it stay and those at its end
      // are removed.
      const std::size_t end = SkipValue(AText, pos);
      value = AText.substr(pos, end - pos);
      while (!value.empty() && IsSpace(value.back())) value.pop_back();
      pos = end;
    }
    params.emplace(name, value);
  }
  return params;
}

// The reverse of ReadQuoted: quotes and backslashes get a backslash in front, so a"b is sent as
// "a\"b".
std::string Quoted(const std::string& AValue) {
  std::string r = "\"";
  for (const char c : AValue) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  r += '"';
  return r;
}

// 10 gives 0000000A. The hash and the header both take the nonce count from here, so the digits
// the server hashes are the ones that were sent.
std::string Hex8(int AValue) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(AValue));
  return buf;
}

// Gives 0 for empty text, a character that is no hex digit, or more than 8 digits; 8 digits just
// fit 32 bits. "0000000a" gives 10.
int ParseHex(const std::string& AText) {
  if (AText.empty() || AText.size() > 8) return 0;
  unsigned value = 0;
  for (const char c : AText) {
    const int d = HexDigitValue(c);
    if (d < 0) return 0;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<int>(value);
}

struct TqvRegistry {
  // Declared first, so it outlives the schemes (their destructors may lock).
  std::recursive_mutex Lock;
  std::vector<std::unique_ptr<TqvHttpAuthorization>> Schemes;

  // The order matters, because Authorize walks the list backwards: Negotiate and NTLM are asked
  // first, then Digest, and Basic, which sends the password merely encoded, comes last.
  TqvRegistry() {
    Schemes.push_back(std::make_unique<TqvHttpBasicAuthorization>());
    Schemes.push_back(std::make_unique<TqvHttpDigestAuthorization>());
    Schemes.push_back(std::make_unique<TqvHttpNtlmAuthorization>());
  }
  ~TqvRegistry() {
    std::lock_guard guard(Lock);
    Schemes.clear();
  }
};

TqvRegistry& Registry() {
  // Built at the first use; C++ guarantees that concurrent first calls construct it once.
  static TqvRegistry registry;
  return registry;
}

}  // namespace

// --- registry ---

std::recursive_mutex& TqvHttpAuthorization::RegistryLock() { return Registry().Lock; }

// The registry takes ownership. A scheme added here is asked before those already present, so it
// can answer in place of a built-in one; null is ignored.
void TqvHttpAuthorization::RegisterAuthorization(std::unique_ptr<TqvHttpAuthorization> AScheme) {
  if (!AScheme) return;
  TqvRegistry& registry = Registry();
  std::lock_guard guard(registry.Lock);
  registry.Schemes.push_back(std::move(AScheme));
}

bool TqvHttpAuthorization::Authorize(const TqvUrlParser& AUrl, const std::string& AMethod,
                                     const std::string& AUserName, const std::string& APassword,
                                     const TqvStringList& AChallenges, const void* AOwner,
                                     std::string& AHeaderValue, bool& ANewConnection, const TqvGssWait& AWait) {
  // For callers that keep no call object of their own. The state in it ends with this call, so
  // NegotiateSent does not carry over to the next leg.
  TqvHttpAuthCall call;
  call.Wait = AWait;
  const bool answered = Authorize(call, AUrl, AMethod, AUserName, APassword, AChallenges, AOwner);
  AHeaderValue = call.HeaderValue;
  ANewConnection = call.NewConnection;
  return answered;
}

bool TqvHttpAuthorization::Authorize(TqvHttpAuthCall& ACall, const TqvUrlParser& AUrl, const std::string& AMethod,
                                     const std::string& AUserName, const std::string& APassword,
                                     const TqvStringList& AChallenges, const void* AOwner) {
  // Results of an earlier step are cleared, but NegotiateSent is left alone: when the caller
  // reuses the call object, it tells later legs that the proxy has already seen a Negotiate token.
  ACall.HeaderValue.clear();
  ACall.NewConnection = false;
  ACall.NegotiateError = nullptr;
  ACall.NegotiateErrorText.clear();
  // The schemes live until the registry ends and are only ever added, so
  // the walk needs the lock only to read the list: a step that waits for a
  // KDC does not hold up other requesters.
  std::vector<TqvHttpAuthorization*> schemes;
  {
    TqvRegistry& registry = Registry();
    std::lock_guard guard(registry.Lock);
    for (auto it = registry.Schemes.rbegin(); it != registry.Schemes.rend(); ++it) schemes.push_back(it->get());
  }
  for (TqvHttpAuthorization* scheme : schemes) {
    try {
      scheme->AuthenticateCall(ACall, AUrl, AMethod, AUserName, APassword, AChallenges, AOwner);
    } catch (...) {
      // Every scheme failed: the user learns why Kerberos did.
      if (ACall.NegotiateError) std::rethrow_exception(ACall.NegotiateError);
      throw;
    }
    // The first scheme with a header value wins, and the rest are not asked.
    if (!ACall.HeaderValue.empty()) return true;
    // A scheme may ask for a new connection and still have no answer, as Basic does without
    // credentials. The request must not outlive that scheme.
    ACall.NewConnection = false;
  }
  // No scheme answered, though Negotiate had failed on the way. The caller gets that error and not
  // a plain false, which means that nothing matched.
  if (ACall.NegotiateError) std::rethrow_exception(ACall.NegotiateError);
  return false;
}

// The default for schemes that implement only Authenticate. Their results are fields of an object
// shared by all requesters, so the lock is held from the call until both fields are copied. It is
// recursive, so Authenticate may take it again.
void TqvHttpAuthorization::AuthenticateCall(TqvHttpAuthCall& ACall, const TqvUrlParser& AUrl,
                                            const std::string& AMethod, const std::string& AUserName,
                                            const std::string& APassword, const TqvStringList& AChallenges,
                                            const void* AOwner) {
  std::lock_guard guard(RegistryLock());
  Authenticate(AUrl, AMethod, AUserName, APassword, AChallenges, AOwner);
  ACall.HeaderValue = HeaderValue();
  ACall.NewConnection = NewConnection();
}

// The other direction: Authenticate implemented through AuthenticateCall. A scheme that uses this
// has to override AuthenticateCall, because the default one calls Authenticate and the two would
// recurse without end.
void TqvHttpAuthorization::AuthenticateIntoFields(const TqvUrlParser& AUrl, const std::string& AMethod,
                                                  const std::string& AUserName, const std::string& APassword,
                                                  const TqvStringList& AChallenges, const void* AOwner) {
  TqvHttpAuthCall call;
  // Cleared first, so that an exception leaves no header value of an earlier request behind.
  SetHeaderValue({});
  AuthenticateCall(call, AUrl, AMethod, AUserName, APassword, AChallenges, AOwner);
  SetHeaderValue(call.HeaderValue);
  SetNewConnection(call.NewConnection);
}

std::vector<std::string> TqvHttpAuthorization::FindChallenges(const TqvStringList& AChallenges,
                                                              const std::string& AScheme) {
  std::vector<std::string> result;
  for (int i = 0; i < AChallenges.Count(); ++i) {
    for (auto& challenge : SplitChallenges(AChallenges.Strings(i))) {
      const std::size_t end = SkipToken(challenge, 0);
      // Scheme names are compared without regard to case. The whole challenge is returned with its
      // scheme name, which ParseParams and NtlmStep expect and strip.
      if (SameTextAscii(challenge.substr(0, end), AScheme)) result.push_back(std::move(challenge));
    }
  }
  return result;
}

std::string TqvHttpAuthorization::FindChallenge(const TqvStringList& AChallenges, const std::string& AScheme) {
  auto all = FindChallenges(AChallenges, AScheme);
  return all.empty() ? std::string() : all.front();
}

// A line break in a name or password could break up the text it is put into, so control
// characters, tab included, raise an error. Basic and Digest call this once they have found a
// challenge they can answer, so an unused scheme does not fail on them.
void TqvHttpAuthorization::CheckCredentials(const std::string& AUserName, const std::string& APassword) {
  if (HasControlChar(AUserName)) throw EqvHttpAuthorizationError(SqvUserNameControlChars);
  if (HasControlChar(APassword)) throw EqvHttpAuthorizationError(SqvPasswordControlChars);
}

// --- Basic ---

void TqvHttpBasicAuthorization::Authenticate(const TqvUrlParser& AUrl, const std::string& AMethod,
                                             const std::string& AUserName, const std::string& APassword,
                                             const TqvStringList& AChallenges, const void* AOwner) {
  AuthenticateIntoFields(AUrl, AMethod, AUserName, APassword, AChallenges, AOwner);
}

void TqvHttpBasicAuthorization::AuthenticateCall(TqvHttpAuthCall& ACall, const TqvUrlParser&, const std::string&,
                                                 const std::string& AUserName, const std::string& APassword,
                                                 const TqvStringList& AChallenges, const void*) {
  ACall.HeaderValue.clear();
  // No Basic challenge: the header value stays empty and Authorize goes on to the next scheme.
  if (FindChallenge(AChallenges, "basic").empty()) return;
  ACall.NewConnection = true;
  if (AUserName.empty() && APassword.empty()) return;
  CheckCredentials(AUserName, APassword);
  std::string credentials = AUserName;
  if (!AUserName.empty()) credentials += ':';
  credentials += APassword;
  // User "user" with password "pass" gives "Basic dXNlcjpwYXNz".
  ACall.HeaderValue = "Basic " + TqvEncoder::EncodeText(credentials, cmBase64);
}

// --- Digest ---

void TqvHttpDigestAuthorization::Authenticate(const TqvUrlParser& AUrl, const std::string& AMethod,
                                              const std::string& AUserName, const std::string& APassword,
                                              const TqvStringList& AChallenges, const void* AOwner) {
  AuthenticateIntoFields(AUrl, AMethod, AUserName, APassword, AChallenges, AOwner);
}

void TqvHttpDigestAuthorization::AuthenticateCall(TqvHttpAuthCall& ACall, const TqvUrlParser& AUrl,
                                                  const std::string& AMethod, const std::string& AUserName,
                                                  const std::string& APassword, const TqvStringList& AChallenges,
                                                  const void*) {
  ACall.HeaderValue.clear();
  // The user name is part of the hash, so without one there is no answer.
  if (AUserName.empty()) return;
  // A server may offer several Digest challenges (RFC 7616: SHA-256 first);
  // the first one this scheme can answer is taken.
  for (const auto& challenge : FindChallenges(AChallenges, "digest")) {
    // Answer returns an empty string for a challenge it cannot handle. With SHA-256 offered first
    // and MD5 second, the first round gives nothing and the second is sent.
    ACall.HeaderValue = Answer(challenge, AUrl, AMethod, AUserName, APassword);
    if (!ACall.HeaderValue.empty()) return;
  }
}

// For CONNECT to port 443 of example.com this is "example.com:443". An IPv6 host such as ::1 gets
// brackets, "[::1]:443", to keep its colons apart from the port's.
std::string TqvHttpDigestAuthorization::RequestUri(const TqvUrlParser& AUrl, const std::string& AMethod) {
  if (!SameTextAscii(AMethod, "CONNECT")) return AUrl.GetUri();
  // The authority form of the request line; proxies check the uri against it.
  const std::string host = AUrl.Host().find(':') != std::string::npos ? "[" + AUrl.Host() + "]" : AUrl.Host();
  return host + ":" + std::to_string(AUrl.Port());
}

std::string TqvHttpDigestAuthorization::Answer(const std::string& AChallengeText, const TqvUrlParser& AUrl,
                                        const std::string& AMethod, const std::string& AUserName,
                                        const std::string& APassword) {
  TqvDigestChallenge challenge;
  ParseDigestChallenge(challenge, AChallengeText);
  // RFC 2617: realm and nonce are required; without them no server can
  // check the answer.
  if (!challenge.HasRealm || !challenge.HasNonce || challenge.Nonce.empty()) return {};
  // From here on Qop is either empty or exactly "auth", the value that is hashed and sent.
  if (!SelectQop(challenge)) return {};
  const std::string algorithm = LowerCaseAscii(challenge.Algorithm);
  // No algorithm means MD5. Another one gives an empty result and not an error, so that the caller
  // can try the next challenge.
  if (!algorithm.empty() && algorithm != "md5" && algorithm != "md5-sess") return {};
  // MD5-sess hashes the client nonce, which is only sent with a qop.
  if (algorithm == "md5-sess" && challenge.Qop.empty()) return {};
  CheckCredentials(AUserName, APassword);

  // A new client nonce starts the count at 1. If the text carried a cnonce and is not stale, the
  // same nonce is used again and the count goes up, from nc=00000001 to 2, since a server may
  // refuse a repeated count. Without a qop neither value is sent.
  if (!challenge.Qop.empty()) {
    if (challenge.CNonce.empty() || challenge.Stale) {
      challenge.CNonce = ClientNonce();
      challenge.NC = 1;
    } else {
      ++challenge.NC;
    }
  }
  // These have to be set before the response is calculated. BuildDigestValue then sends the same
  // fields, from which the server repeats the hash.
  challenge.Method = AMethod;
  challenge.UserName = AUserName;
  challenge.Uri = RequestUri(AUrl, AMethod);
  challenge.Response = CalculateResponse(challenge, APassword);
  if (challenge.Response.empty()) return {};
  return BuildDigestValue(challenge);
}

void TqvHttpDigestAuthorization::ParseDigestChallenge(TqvDigestChallenge& AChallenge, const std::string& AText) {
  const auto params = ParseParams(AText);
  // A missing parameter reads as empty. Where the difference between missing and empty matters,
  // for realm and nonce, the Has flags record it: an empty realm can be answered, a missing one
  // cannot.
  const auto get = [&params](const char* AName) {
    const auto it = params.find(AName);
    return it == params.end() ? std::string() : it->second;
  };
  AChallenge.CharSet = get("charset");
  AChallenge.Realm = get("realm");
  AChallenge.HasRealm = params.count("realm") != 0;
  AChallenge.Domain = get("domain");
  AChallenge.Nonce = get("nonce");
  AChallenge.HasNonce = params.count("nonce") != 0;
  AChallenge.Opaque = get("opaque");
  AChallenge.Stale = SameTextAscii(get("stale"), "true");
  AChallenge.Algorithm = get("algorithm");
  AChallenge.Qop = get("qop");
  AChallenge.UserName = get("username");
  AChallenge.Uri = get("uri");
  AChallenge.CNonce = get("cnonce");
  const std::string nc = get("nc");
  // Without an nc in the text the count keeps the value it had.
  if (!nc.empty()) AChallenge.NC = ParseHex(nc);
  AChallenge.Response = get("response");
}

bool TqvHttpDigestAuthorization::SelectQop(TqvDigestChallenge& AChallenge) {
  // No qop offered selects the older form of the response, which has no client nonce.
  if (AChallenge.Qop.empty()) return true;
  // RFC 2617 qop-options: a comma-separated list, spaces allowed around items.
  const std::string offered = LowerCaseAscii(AChallenge.Qop);
  std::size_t pos = 0;
  // The bound includes the size, so an empty item behind a trailing comma is looked at too;
  // compare accepts that position. For the last item comma is set to the size, and the next pos
  // ends the loop.
  while (pos <= offered.size()) {
    std::size_t comma = offered.find(',', pos);
    if (comma == std::string::npos) comma = offered.size();
    std::size_t begin = SkipSpaces(offered, pos);
    std::size_t end = comma;
    while (end > begin && IsSpace(offered[end - 1])) --end;
    // The whole item has to match: in "auth-int, auth" the first item is refused and the second
    // taken.
    if (offered.compare(begin, end - begin, "auth") == 0) {
      AChallenge.Qop = "auth";
      return true;
    }
    pos = comma + 1;
  }
  return false;
}

std::string TqvHttpDigestAuthorization::CalculateResponse(const TqvDigestChallenge& AChallenge,
                                                          const std::string& APassword) {
  // An empty result means that no response can be given, and Answer passes it on.
  if (AChallenge.UserName.empty()) return {};
  const std::string algorithm = LowerCaseAscii(AChallenge.Algorithm);
  std::string a1 = AChallenge.UserName + ":" + AChallenge.Realm + ":" + APassword;
  // The session variant hashes the credentials first and then that digest with both nonces. This
  // is why Answer refuses it without a qop, when no cnonce would be sent.
  if (algorithm == "md5-sess")
    a1 = GetMd5HexString(a1) + ":" + AChallenge.Nonce + ":" + AChallenge.CNonce;
  else if (!algorithm.empty() && algorithm != "md5")
    return {};
  const std::string a2 = AChallenge.Method + ":" + AChallenge.Uri;
  const std::string ha1 = GetMd5HexString(a1);
  const std::string ha2 = GetMd5HexString(a2);
  // The digests go into the outer hash as hex text, so the case of their digits counts. The count,
  // the client nonce and the qop are hashed only in the longer form below, just as they are sent
  // only with a qop.
  if (AChallenge.Qop.empty()) return GetMd5HexString(ha1 + ":" + AChallenge.Nonce + ":" + ha2);
  return GetMd5HexString(ha1 + ":" + AChallenge.Nonce + ":" + Hex8(AChallenge.NC) + ":" + AChallenge.CNonce + ":" +
                         AChallenge.Qop + ":" + ha2);
}

std::string TqvHttpDigestAuthorization::BuildDigestValue(const TqvDigestChallenge& AChallenge) {
  const bool qop = !AChallenge.Qop.empty();
  std::vector<std::string> items;
  items.push_back("username=" + Quoted(AChallenge.UserName));
  items.push_back("realm=" + Quoted(AChallenge.Realm));
  // Without a qop the algorithm is not sent either. Answer gets here in that case only with MD5,
  // which is the default.
  if (qop) {
    items.push_back("qop=" + Quoted(AChallenge.Qop));
    // An algorithm the challenge did not name is left out, not sent empty.
    if (!AChallenge.Algorithm.empty()) items.push_back("algorithm=" + Quoted(AChallenge.Algorithm));
  }
  items.push_back("uri=" + Quoted(AChallenge.Uri));
  items.push_back("nonce=" + Quoted(AChallenge.Nonce));
  if (qop) {
    // The count is a bare token in the Digest syntax, unlike its quoted neighbours.
    items.push_back("nc=" + Hex8(AChallenge.NC));
    items.push_back("cnonce=" + Quoted(AChallenge.CNonce));
  }
  // Returned exactly as the server gave it; an opaque the challenge did not have is sent empty.
  items.push_back("opaque=" + Quoted(AChallenge.Opaque));
  items.push_back("response=" + Quoted(AChallenge.Response));
  std::string value = "Digest ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) value += ", ";
    value += items[i];
  }
  return value;
}

std::string TqvHttpDigestAuthorization::NewClientNonce() {
  // 16 bytes: the 32 digits of the classic client nonce, but unpredictable
  // (RFC 2617 section 4.9: a guessable cnonce helps chosen-plaintext attacks).
  std::uint8_t bytes[16];
  // A failure to get random bytes is raised; there is no fallback to a weaker source.
  if (const int error = FillRandom(bytes, sizeof bytes))
    throw EqvHttpAuthorizationError("Cannot read random bytes for the Digest client nonce: " +
                                    std::system_category().message(error));
  return LowerCaseAscii(BytesToHexText(TqvByteArray(bytes, bytes + sizeof bytes)));
}

// --- NTLM and Negotiate ---

TqvHttpNtlmAuthorization::TqvHttpNtlmAuthorization() = default;

// The registry destroys its schemes under its lock already, and no one else
// can reach a scheme being destroyed.
TqvHttpNtlmAuthorization::~TqvHttpNtlmAuthorization() { FContexts.clear(); }

// The owner's address serves as identity and is not dereferenced here. All legs of a handshake
// have to pass the same pointer, or the second leg will not find the context of the first.
std::string TqvHttpNtlmAuthorization::RequesterKey(const void* AOwner) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(AOwner));
}

std::unique_ptr<TqvNtAuthClientSspi> TqvHttpNtlmAuthorization::CreateContext() {
  return std::make_unique<TqvNtAuthClientSspi>();
}

// Drops the stored contexts. One that is out for a running step is not in the map, so it survives
// this and may be put back afterwards.
void TqvHttpNtlmAuthorization::ReleaseContexts() {
  std::lock_guard guard(RegistryLock());
  FContexts.clear();
}

// Counts stored contexts, which are handshakes waiting for the next leg or left by a failed step;
// one in use by a running step is not included.
int TqvHttpNtlmAuthorization::ContextCount() const {
  std::lock_guard guard(RegistryLock());
  return static_cast<int>(FContexts.size());
}

void TqvHttpNtlmAuthorization::Authenticate(const TqvUrlParser& AUrl, const std::string& AMethod,
                                            const std::string& AUserName, const std::string& APassword,
                                            const TqvStringList& AChallenges, const void* AOwner) {
  TqvHttpAuthCall call;
  SetHeaderValue({});
  SetNewConnection(false);
  AuthenticateCall(call, AUrl, AMethod, AUserName, APassword, AChallenges, AOwner);
  // AuthenticateCall only records a failed first Negotiate leg. With this entry point the call
  // object ends here, so the error has to be raised now if NTLM did not answer either.
  if (call.HeaderValue.empty() && call.NegotiateError) std::rethrow_exception(call.NegotiateError);
  SetHeaderValue(call.HeaderValue);
  SetNewConnection(call.NewConnection);
}

void TqvHttpNtlmAuthorization::AuthenticateCall(TqvHttpAuthCall& ACall, const TqvUrlParser& AUrl,
                                                const std::string&, const std::string& AUserName,
                                                const std::string& APassword, const TqvStringList& AChallenges,
                                                const void* AOwner) {
  ACall.HeaderValue.clear();
  ACall.NewConnection = false;
  // The proxy authenticates the client for itself: its service, not the
  // tunnel's target.
  const std::string host = ACall.ProxyHost.empty() ? AUrl.Host() : ACall.ProxyHost;
#if QV_HAVE_NEGOTIATE
  // "Negotiate" first; a build without GSSAPI has none, so a proxy that
  // offers both gets NTLM.
  if (const std::string challenge = FindChallenge(AChallenges, "Negotiate"); !challenge.empty()) {
    // Stays false until NtlmStep has read the challenge, so an error before that point is raised
    // and does not lead to NTLM.
    bool firstLeg = false;
    try {
      ACall.HeaderValue = SchemeStep(ACall, host, "Negotiate", challenge, AUserName, APassword, AOwner, firstLeg);
      if (!ACall.HeaderValue.empty()) ACall.NegotiateSent = true;
      // Leaves even with an empty header value: a Negotiate step that ran without error but has
      // nothing to send does not fall back to NTLM.
      return;
    } catch (const EqvSSPIError& e) {
      // Only a handshake that never reached the proxy gives way to another
      // scheme: once the proxy has seen a Kerberos token, a failure is
      // raised, never hidden behind a weaker scheme.
      if (!firstLeg || ACall.NegotiateSent) throw;
      // Kept for Authorize, which raises it if no scheme answers. Control falls through to the
      // NTLM part below.
      ACall.NegotiateError = std::current_exception();
      ACall.NegotiateErrorText = e.Message();
    }
  }
#endif
  // Reached without a Negotiate challenge, or after a first Negotiate leg that failed before
  // anything was sent.
  const std::string challenge = FindChallenge(AChallenges, "NTLM");
  if (challenge.empty()) return;
  bool firstLeg = false;
  try {
    ACall.HeaderValue = SchemeStep(ACall, host, "NTLM", challenge, AUserName, APassword, AOwner, firstLeg);
  } catch (...) {
    // In place of a failed Negotiate: the registry asks the other schemes
    // and raises the Negotiate error when none answers.
    if (!ACall.NegotiateError) throw;
    // The empty value makes Authorize go on to the next scheme.
    ACall.HeaderValue.clear();
    ACall.NewConnection = false;
  }
}

std::string TqvHttpNtlmAuthorization::SchemeStep(TqvHttpAuthCall& ACall, const std::string& ATargetHost,
                                                 const std::string& AScheme, const std::string& AChallenge,
                                                 const std::string& AUserName, const std::string& APassword,
                                                 const void* AOwner, bool& AFirstLeg) {
  const std::string key = RequesterKey(AOwner);
  // The context leaves the map during the step, which runs without the
  // registry lock: messages dispatched while a Negotiate step waits may
  // release the contexts or authorize others.
  std::unique_ptr<TqvNtAuthClientSspi> context;
  {
    // Finding and removing happen under one lock. If the same requester starts another step while
    // this one runs, it finds no entry and gets a context of its own.
    std::lock_guard guard(RegistryLock());
    if (auto it = FContexts.find(key); it != FContexts.end()) {
      context = std::move(it->second);
      FContexts.erase(it);
    } else {
      context = CreateContext();
    }
  }
  // Takes the lock again, because the step ran without it, and replaces whatever was stored under
  // the key in the meantime.
  const auto putBack = [&] {
    std::lock_guard guard(RegistryLock());
    FContexts[key] = std::move(context);
  };
  // Set anew at each step: a stored context would otherwise still hold the abort event and flag of
  // an earlier call.
  context->SetWait(ACall.Wait);
  // A failing step leaves the context in place: the requester's next
  // challenge starts over or continues it.
  bool complete = true;
  bool newConnection = false;
  std::string value;
  {
    auto keepContext = OnScopeError(putBack);
    value = NtlmStep(*context, ATargetHost, AScheme, AChallenge, AUserName, APassword, complete, newConnection,
                     AFirstLeg);
  }
  // An unfinished handshake waits in the map for the proxy's next challenge. A finished one is
  // destroyed on return, so a later challenge begins with a new context.
  if (!complete) putBack();
  ACall.NewConnection = newConnection;
  return value;
}

std::string TqvHttpNtlmAuthorization::NtlmStep(TqvNtAuthClientSspi& AContext, const std::string& ATargetHost,
                                               const std::string& AScheme, const std::string& AChallenge,
                                               const std::string& AUserName, const std::string& APassword,
                                               bool& AComplete, bool& ANewConnection, bool& AFirstLeg) {
  // The values for an early return: with a scheme that does not match, nothing is left to continue
  // and SchemeStep drops the context.
  AComplete = true;
  ANewConnection = false;
  AFirstLeg = false;
  const std::string challenge = TrimText(AChallenge);
  if (!SameTextAscii(challenge.substr(0, AScheme.size()), AScheme)) return {};
  std::string token = TrimText(challenge.substr(AScheme.size()));
  // squid sends the middle leg of a multi-leg Negotiate as "token=<base64>".
  if (SameTextAscii(token.substr(0, 6), "token=")) token = TrimText(token.substr(6));
  // A bare scheme name, such as "NTLM" alone, opens a handshake; a token behind it is the proxy's
  // reply to an earlier leg.
  AFirstLeg = token.empty();

  TqvEncoder encoder;
  encoder.SetEncodeMethod(cmBase64);
  // The token becomes part of one header line, so the Base64 text must not be wrapped.
  encoder.SetSuppressCrlf(true);
  TqvMemoryStream stream;
  if (!token.empty()) {
    try {
      encoder.DecodeString(token, stream);
    } catch (const EqvEncoderError&) {
      // A bad token becomes an SSPI error like those of the packages. As the token was not empty
      // this is no first leg, so AuthenticateCall raises the error and does not turn to NTLM.
      RaiseSspiError(SEC_E_INVALID_TOKEN, SEC_E_INVALID_TOKEN, "the proxy's " + AScheme + " token is not Base64");
    }
  }
  // Decoding has moved the position to the end. The same stream carries the proxy's token in and
  // the answer out, so it is rewound before the step.
  stream.SetPosition(0);
  std::unique_ptr<TqvAuthIdentity> identity;
  // Without a user name no identity is passed, and the password is not used.
  if (!AUserName.empty()) identity = std::make_unique<TqvAuthIdentity>(AUserName, APassword);
  AComplete = AContext.GenerateToken(AScheme, stream, identity.get(), "HTTP/" + ATargetHost);
  // Only the opening leg may ask for a new connection. The later legs continue a handshake that
  // the proxy ties to the connection it began on.
  ANewConnection = AFirstLeg;
  // A step without an output token has nothing to send.
  if (stream.Size() == 0) return {};
  // Rewound once more, so that the encoder reads the output token from its first byte.
  stream.SetPosition(0);
  return AScheme + " " + encoder.EncodeStreamToString(stream);
}

}  // namespace qv
