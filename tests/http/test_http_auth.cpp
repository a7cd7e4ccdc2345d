// Proxy authorization: Basic, Digest (RFC 2617), the scheme registry and
// the refusal of credentials that cannot go into a header.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/qvHttpAuth.h"
#include "tests/http/httpTestSupport.h"

namespace qv {
namespace {

using qvtest::Lines;
using qvtest::MakeList;

// Authenticate() takes a parsed URL and derives the digest's uri from it: host and port for
// CONNECT, path and query for GET.
TqvUrlParser Url(const std::string& AText) {
  TqvUrlParser url;
  url.Parse(AText);
  return url;
}

// The CONNECT tunnel's URL: scheme, host and port, no path.
const char* const TunnelUrl = "http://192.0.2.10:21";

// Replaces the client nonce, which is otherwise random, with a fixed one. The nonce goes into the
// response hash, so only a known value makes the whole header comparable with a constant.
class FixedNonceDigest : public TqvHttpDigestAuthorization {
public:
  explicit FixedNonceDigest(std::string ANonce) : FNonce(std::move(ANonce)) {}

protected:
  // Called through the base class while it builds an answer, so the rest of the Digest code runs
  // as in normal use.
  std::string ClientNonce() override { return FNonce; }

private:
  std::string FNonce;
};

TEST(HttpDigestAuth, Rfc2617ExampleGivesThePublishedResponse) {
  FixedNonceDigest digest("0a4f113b");
  // The server offers "auth,auth-int", but the answer has to name the one choice it used, here
  // qop="auth".
  const auto challenges = MakeList(
      {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""});
  digest.Authenticate(Url("http://www.nowhere.org/dir/index.html"), "GET", "Mufasa", "Circle Of Life", challenges,
                      nullptr);
  // The whole value is compared, so the order of the fields and their quoting are fixed too; nc is
  // written as eight digits without quotes. The uri is only the path, as in the request line of a
  // GET.
  EXPECT_EQ(digest.HeaderValue(),
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", qop=\"auth\", "
            "uri=\"/dir/index.html\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", nc=00000001, "
            "cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
            "response=\"6629fae49393a05397450978507c4ef1\"");
  // Digest can answer on the connection in use, whereas Basic asks for a new one in its own test
  // below.
  EXPECT_FALSE(digest.NewConnection());
}

// One challenge list and the complete header value it must produce. The client nonce and the
// password are the same for all rows, so a difference between two responses comes from the
// challenge, the user, the URL or the method.
struct DigestCase {
  const char* name;
  Lines challenges;
  std::string user;
  std::string url;
  std::string expected;  // empty: the scheme does not answer
  // Stands last and has a default so that rows can leave it out; only UriWithPathAndQuery sets it,
  // to GET.
  const char* method = "CONNECT";
};

// Expected responses were computed independently (Python hashlib) with
// password "p", method CONNECT (uri: the request target host:port) unless
// the case names another, and client nonce "c0ffee".
class HttpDigestAnswer : public ::testing::TestWithParam<DigestCase> {};

TEST_P(HttpDigestAnswer, GivesTheExpectedValue) {
  const DigestCase& c = GetParam();
  FixedNonceDigest digest("c0ffee");
  digest.Authenticate(Url(c.url), c.method, c.user, "p", MakeList(c.challenges), nullptr);
  // A scheme that cannot answer leaves its value empty instead of throwing, so the refusing rows
  // need no separate check.
  EXPECT_EQ(digest.HeaderValue(), c.expected);
}

// Shared by the rows whose challenges differ in form only: case of the scheme name, quoting,
// spaces, order of the qop list or further challenges beside it. A challenge without opaque is
// answered with an empty one. ParsesItsOwnAnswerBack also reads this text, so a change here has to
// be carried over there.
const std::string ShapeValue =
    "Digest username=\"u\", realm=\"r\", qop=\"auth\", uri=\"192.0.2.10:21\", nonce=\"n\", nc=00000001, "
    "cnonce=\"c0ffee\", opaque=\"\", response=\"76ad9f661b6cb61cf6d36a8af030bd5a\"";

// Without qop the answer has no nc and no cnonce. MD5-sess hashes the client nonce, so without
// qop, when none is sent, it is not answered. A missing realm is refused, but an empty one is
// valid and hashed as such. ExplicitMd5AndOpaqueEchoed has the same response as ShapeValue,
// because MD5 is the default and opaque is echoed without being hashed. The lambda at the end
// turns the row names into test names, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpDigestAnswer,
    ::testing::Values(
        DigestCase{"TunnelShape", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}, "u", TunnelUrl, ShapeValue},
        DigestCase{"SchemeNameInAnyCase", {"dIgEsT realm=\"r\", nonce=\"n\", qop=\"auth\""}, "u", TunnelUrl,
                   ShapeValue},
        DigestCase{"UnquotedValuesAndSpacesAroundEquals",
                   {"Digest realm = r , nonce=n,qop=auth, stale=false"},
                   "u",
                   TunnelUrl,
                   ShapeValue},
        DigestCase{"QopAuthBeforeAuthInt", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\""}, "u",
                   TunnelUrl, ShapeValue},
        // RFC 2617 allows spaces in the qop list; the answer must still be one token.
        DigestCase{"QopAuthAfterAuthIntWithSpace", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\""}, "u",
                   TunnelUrl, ShapeValue},
        DigestCase{"QopAuthIntOnlyNotAnswered", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""}, "u", TunnelUrl,
                   ""},
        DigestCase{"NoQopRfc2069",
                   {"Digest realm=\"r\", nonce=\"n\""},
                   "u",
                   TunnelUrl,
                   "Digest username=\"u\", realm=\"r\", uri=\"192.0.2.10:21\", nonce=\"n\", opaque=\"\", "
                   "response=\"b0928672e8a4e101fa53f91a5fd86186\""},
        DigestCase{"Md5SessHashesTheClientNonce",
                   {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5-sess"},
                   "u",
                   TunnelUrl,
                   "Digest username=\"u\", realm=\"r\", qop=\"auth\", algorithm=\"MD5-sess\", uri=\"192.0.2.10:21\", "
                   "nonce=\"n\", nc=00000001, cnonce=\"c0ffee\", opaque=\"\", "
                   "response=\"5b1f467f5cf527c24b8d950359c0f86f\""},
        DigestCase{"Md5SessWithoutQopNotAnswered", {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess"}, "u",
                   TunnelUrl, ""},
        DigestCase{"ExplicitMd5AndOpaqueEchoed",
                   {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5, opaque=\"o1\""},
                   "u",
                   TunnelUrl,
                   "Digest username=\"u\", realm=\"r\", qop=\"auth\", algorithm=\"MD5\", uri=\"192.0.2.10:21\", "
                   "nonce=\"n\", nc=00000001, cnonce=\"c0ffee\", opaque=\"o1\", "
                   "response=\"76ad9f661b6cb61cf6d36a8af030bd5a\""},
        DigestCase{"Sha256NotAnswered", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256"}, "u",
                   TunnelUrl, ""},
        // RFC 7616 servers list SHA-256 first; the MD5 offer is still answered.
        DigestCase{"Md5OfferAfterSha256",
                   {"Digest realm=\"r\", nonce=\"x\", qop=\"auth\", algorithm=SHA-256",
                    "Digest realm=\"r\", nonce=\"n\", qop=\"auth\""},
                   "u",
                   TunnelUrl,
                   ShapeValue},
        DigestCase{"SecondChallengeOfACombinedLine",
                   {"Basic realm=\"b\", Digest realm=\"r\", nonce=\"n\", qop=\"auth\""},
                   "u",
                   TunnelUrl,
                   ShapeValue},
        DigestCase{"MissingNonce", {"Digest realm=\"r\", qop=\"auth\""}, "u", TunnelUrl, ""},
        DigestCase{"EmptyNonce", {"Digest realm=\"r\", nonce=\"\", qop=\"auth\""}, "u", TunnelUrl, ""},
        DigestCase{"MissingRealm", {"Digest nonce=\"n\", qop=\"auth\""}, "u", TunnelUrl, ""},
        DigestCase{"EmptyRealmIsARealm",
                   {"Digest realm=\"\", nonce=\"n\", qop=\"auth\""},
                   "u",
                   TunnelUrl,
                   "Digest username=\"u\", realm=\"\", qop=\"auth\", uri=\"192.0.2.10:21\", nonce=\"n\", "
                   "nc=00000001, cnonce=\"c0ffee\", opaque=\"\", response=\"cadcbac2b9272f36a9703ffa88c25ba0\""},
        DigestCase{"NoUserName", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}, "", TunnelUrl, ""},
        // Scheme names are matched as the challenge's first token, not anywhere.
        DigestCase{"BasicRealmNamedDigest", {"Basic realm=\"digest area\""}, "u", TunnelUrl, ""},
        DigestCase{"NoChallenge", {}, "u", TunnelUrl, ""},
        DigestCase{"UriWithPathAndQuery",
                   {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""},
                   "u",
                   "http://h/a%20b?x=1",
                   "Digest username=\"u\", realm=\"r\", qop=\"auth\", uri=\"/a%20b?x=1\", "
                   "nonce=\"n\", nc=00000001, cnonce=\"c0ffee\", opaque=\"\", "
                   "response=\"8415d49b5ccb13f18c022fafb0e374e5\"",
                   "GET"},
        // An IPv6 target in the request line's brackets.
        DigestCase{"ConnectToIpv6Target",
                   {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""},
                   "u",
                   "http://[2001:db8::1]:2121",
                   "Digest username=\"u\", realm=\"r\", qop=\"auth\", uri=\"[2001:db8::1]:2121\", "
                   "nonce=\"n\", nc=00000001, cnonce=\"c0ffee\", opaque=\"\", "
                   "response=\"1787aec7f7fd8eedebc1eaf42d82bd7c\""},
        // Quotes in values are escaped as RFC 7230 quoted-pairs; the digest
        // covers the unescaped texts.
        DigestCase{"QuotesEscaped",
                   {"Digest realm=\"a \\\"b\\\"\", nonce=\"n\", qop=\"auth\""},
                   "u\"x",
                   TunnelUrl,
                   "Digest username=\"u\\\"x\", realm=\"a \\\"b\\\"\", qop=\"auth\", uri=\"192.0.2.10:21\", "
                   "nonce=\"n\", nc=00000001, cnonce=\"c0ffee\", opaque=\"\", "
                   "response=\"637b69411f7cf3804d07dfcf92a5c1be\""}),
    [](const ::testing::TestParamInfo<DigestCase>& AInfo) { return std::string(AInfo.param.name); });

// The fields a parsed challenge must have. Names absent from the text are expected as empty
// strings, false and 0.
struct ParseCase {
  const char* name;
  std::string text;
  std::string realm;
  std::string nonce;
  std::string cnonce;
  std::string opaque;
  bool stale;
  int nc;
};

TEST(HttpDigestAuth, ParseDigestChallengeMatchesWholeNamesOutsideQuotes) {
  // nc is read as hexadecimal, so 0000000a gives 10, and text that is no number gives 0. Commas
  // and names inside quotes belong to the value. A quote that is never closed takes in everything
  // up to the end: in unterminatedQuoteSwallowsRest the realm becomes "r, nonce=n" and no nonce is
  // left. When a name is repeated, the first value stays.
  const ParseCase cases[] = {
      {"squid", "Digest realm=\"squid-digest\", nonce=\"AbC=\", qop=\"auth\", stale=false", "squid-digest", "AbC=",
       "", "", false, 0},
      // "nonce" must not be taken from inside "cnonce".
      {"cnonceFirst", "cnonce=\"c1\", nonce=\"n1\", nc=0000000a", "", "n1", "c1", "", false, 10},
      {"nameInsideQuotedValue", "Digest realm=\"x nonce=evil opaque=bad\", nonce=\"good\"", "x nonce=evil opaque=bad",
       "good", "", "", false, 0},
      {"commaInsideQuotes", "Digest realm=\"a, b\", nonce=n", "a, b", "n", "", "", false, 0},
      {"staleAnyCase", "Digest realm=r, nonce=n, stale=TRUE", "r", "n", "", "", true, 0},
      {"ncNotHex", "nc=zz, nonce=n", "", "n", "", "", false, 0},
      {"firstOccurrenceWins", "Digest realm=r1, realm=r2, nonce=n", "r1", "n", "", "", false, 0},
      {"unterminatedQuoteAtEnd", "Digest realm=\"r\", nonce=\"n", "r", "n", "", "", false, 0},
      {"unterminatedQuoteSwallowsRest", "Digest realm=\"r, nonce=n", "r, nonce=n", "", "", "", false, 0},
      {"trailingEquals", "Digest realm=", "", "", "", "", false, 0},
      {"strayQuotesAndCommas", ",, \"junk\" ,opaque=o,", "", "", "", "o", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, so nothing from the row before can stand in for a field the text
    // lacks.
    TqvDigestChallenge challenge;
    TqvHttpDigestAuthorization::ParseDigestChallenge(challenge, c.text);
    EXPECT_EQ(challenge.Realm, c.realm);
    EXPECT_EQ(challenge.Nonce, c.nonce);
    EXPECT_EQ(challenge.CNonce, c.cnonce);
    EXPECT_EQ(challenge.Opaque, c.opaque);
    EXPECT_EQ(challenge.Stale, c.stale);
    EXPECT_EQ(challenge.NC, c.nc);
  }
}

TEST(HttpDigestAuth, ParsesItsOwnAnswerBack) {
  TqvDigestChallenge challenge;
  // The answer has the same form as a challenge, a scheme name and then name=value pairs, so one
  // parser reads both. EachAnswerGetsAFreshClientNonce relies on this to take the cnonce out of a
  // header value.
  TqvHttpDigestAuthorization::ParseDigestChallenge(challenge, ShapeValue);
  EXPECT_EQ(challenge.UserName, "u");
  EXPECT_EQ(challenge.Realm, "r");
  EXPECT_EQ(challenge.Qop, "auth");
  EXPECT_EQ(challenge.Uri, "192.0.2.10:21");
  EXPECT_EQ(challenge.Nonce, "n");
  EXPECT_EQ(challenge.NC, 1);
  EXPECT_EQ(challenge.CNonce, "c0ffee");
  EXPECT_EQ(challenge.Response, "76ad9f661b6cb61cf6d36a8af030bd5a");
}

TEST(HttpDigestAuth, ClientNonceIsRandomLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string nonce = TqvHttpDigestAuthorization::NewClientNonce();
    // 32 hexadecimal digits stand for 128 bits.
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    seen.insert(nonce);
  }
  // The set drops duplicates, so a size of 8 means that all eight nonces differ; by chance two of
  // 128 bits practically never agree.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(HttpDigestAuth, EachAnswerGetsAFreshClientNonce) {
  // The real class, not FixedNonceDigest, and one object for both rounds: a nonce kept from the
  // first answer would leave only one entry in the set.
  TqvHttpDigestAuthorization digest;
  const auto challenges = MakeList({"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""});
  std::set<std::string> cnonces;
  for (int i = 0; i < 2; ++i) {
    digest.Authenticate(Url(TunnelUrl), "CONNECT", "u", "p", challenges, nullptr);
    TqvDigestChallenge sent;
    TqvHttpDigestAuthorization::ParseDigestChallenge(sent, digest.HeaderValue());
    EXPECT_EQ(sent.CNonce.size(), 32u);
    // The count is 1 in both answers, although the server's nonce is the same each time.
    EXPECT_EQ(sent.NC, 1);
    cnonces.insert(sent.CNonce);
  }
  EXPECT_EQ(cnonces.size(), 2u);
}

// newConnection is checked apart from the value, because Basic can ask for a new connection and
// still have nothing to send.
struct BasicCase {
  const char* name;
  Lines challenges;
  std::string user;
  std::string password;
  std::string expected;
  bool newConnection;
};

TEST(HttpBasicAuth, Answers) {
  // The part after "Basic " is the Base64 form of user:password. Without a user the colon goes as
  // well, so "secret" alone is encoded, while a user without a password keeps it, as in "user:".
  // With neither, the value is empty but a new connection is still asked for; without a Basic
  // challenge it is not. In the last row 62 bytes become 84 characters, which is past the 76 where
  // some encoders break the line.
  const BasicCase cases[] = {
      {"userAndPassword", {"Basic realm=\"WallyWorld\""}, "Aladdin", "open sesame",
       "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", true},
      {"passwordOnlyHasNoColon", {"Basic realm=\"x\""}, "", "secret", "Basic c2VjcmV0", true},
      {"userOnlyKeepsColon", {"Basic realm=\"x\""}, "user", "", "Basic dXNlcjo=", true},
      {"bareSchemeOfTheTunnel", {"Basic"}, "a", "b", "Basic YTpi", true},
      {"lowerCaseScheme", {"basic realm=x"}, "a", "b", "Basic YTpi", true},
      {"noCredentials", {"Basic realm=\"x\""}, "", "", "", true},
      {"noBasicChallenge", {"Digest realm=\"basic\", nonce=\"n\""}, "a", "b", "", false},
      // A long password is still one line (no CR LF every 76 characters).
      {"longPasswordOneLine",
       {"Basic"},
       "u",
       std::string(60, 'x'),
       "Basic dTp4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg=",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqvHttpBasicAuthorization basic;
    basic.Authenticate(Url(TunnelUrl), "CONNECT", c.user, c.password, MakeList(c.challenges), nullptr);
    EXPECT_EQ(basic.HeaderValue(), c.expected);
    EXPECT_EQ(basic.NewConnection(), c.newConnection);
  }
}

// Gathers the return value and the two output arguments of TqvHttpAuthorization::Authorize().
struct AuthorizeResult {
  bool answered = false;
  std::string value;
  bool newConnection = false;
};

AuthorizeResult Authorize(const Lines& AChallenges, const std::string& AUser, const std::string& APassword) {
  AuthorizeResult r;
  r.newConnection = true;  // must be overwritten
  // Authorize() has to clear this when no scheme answers; SelectsAmongChallenges compares the
  // value with an empty string in that case.
  r.value = "stale";
  r.answered = TqvHttpAuthorization::Authorize(Url(TunnelUrl), "CONNECT", AUser, APassword, MakeList(AChallenges),
                                               nullptr, r.value, r.newConnection);
  return r;
}

TEST(HttpAuthRegistry, SelectsAmongChallenges) {
  struct Case {
    const char* name;
    Lines challenges;
    std::string user;
    std::string password;
    std::string prefix;  // of the value; empty: nobody answers
    bool newConnection;
  };
  // The schemes' own order decides, not the order of the challenges: Digest is chosen even when
  // Basic comes first in the reply. When Digest declines, for lack of a user name or because of
  // SHA-256, Basic gets its turn. "dTpw" is the encoded "u:p" and "cHc=" the encoded "pw".
  const Case cases[] = {
      {"digestFirstInReply", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "Basic realm=\"b\""}, "u", "p",
       "Digest username=\"u\"", false},
      {"digestPreferredOverEarlierBasic", {"Basic realm=\"b\"", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}, "u",
       "p", "Digest username=\"u\"", false},
      {"basicOnly", {"Basic realm=\"b\""}, "u", "p", "Basic dTpw", true},
      // Digest needs a user name; Basic can still answer with a password.
      {"digestWithoutUserFallsBack", {"Digest realm=\"r\", nonce=\"n\"", "Basic realm=\"b\""}, "", "pw",
       "Basic cHc=", true},
      {"unusableDigestFallsBack", {"Digest realm=\"r\", algorithm=SHA-256, nonce=\"n\"", "Basic realm=\"b\""}, "u",
       "p", "Basic dTpw", true},
      {"unknownScheme", {"Bearer realm=\"x\""}, "u", "p", "", false},
      {"noChallenges", {}, "u", "p", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AuthorizeResult r = Authorize(c.challenges, c.user, c.password);
    EXPECT_EQ(r.answered, !c.prefix.empty());
    // Only the start is compared, since a Digest value goes on with a random client nonce when qop
    // is used. If the value is shorter than the prefix, substr() returns what there is and the
    // comparison fails normally.
    EXPECT_EQ(r.value.substr(0, c.prefix.size()), c.prefix);
    if (c.prefix.empty()) {
      EXPECT_EQ(r.value, "");
    }
    EXPECT_EQ(r.newConnection, c.newConnection);
  }
}

// Answers challenges "Probe" with its tag; counts overlapping calls.
class ProbeScheme : public TqvHttpAuthorization {
public:
  explicit ProbeScheme(std::string ATag) : FTag(std::move(ATag)) {}
  void Authenticate(const TqvUrlParser&, const std::string&, const std::string&, const std::string&,
                    const TqvStringList& AChallenges, const void* AOwner) override {
    // Inside is 1 while a call is alone. A second thread that enters before the first has left
    // raises it to 2, and the overlap stays recorded in Overlaps after both are gone.
    if (++Inside > 1) Overlaps.fetch_add(1);
    ++Calls;
    const bool slow = !FindChallenge(AChallenges, "Slow").empty();
    // Holding the call open for a millisecond makes it likely that other threads arrive meanwhile,
    // so missing serialisation would show up in Overlaps.
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The value is empty, which means declined, only when neither "Probe" nor "Slow" is among the
    // challenges. The suffix shows that the caller's owner pointer came through; the pointer is
    // never dereferenced.
    SetHeaderValue(FindChallenge(AChallenges, "Probe").empty() && !slow ? std::string()
                                                                         : FTag + (AOwner ? " owner" : ""));
    // Set even when the probe declines, so a caller that took the flag from a scheme that did not
    // answer would get true.
    SetNewConnection(true);
    --Inside;
  }
  // Static, so that the counters cover all registered probes together and can be read after the
  // registry has taken ownership of the objects; atomic, because several threads call in.
  static inline std::atomic<int> Inside{0};
  static inline std::atomic<int> Overlaps{0};
  static inline std::atomic<int> Calls{0};

private:
  std::string FTag;
};

TEST(HttpAuthRegistry, LaterRegisteredSchemesAreAskedFirst) {
  // The registry takes ownership and is shared by the whole process. Probes therefore answer only
  // challenges of their own, or they would disturb the tests for Basic and Digest.
  TqvHttpAuthorization::RegisterAuthorization(std::make_unique<ProbeScheme>("first"));
  TqvHttpAuthorization::RegisterAuthorization(std::make_unique<ProbeScheme>("second"));
  TqvHttpAuthorization::RegisterAuthorization(nullptr);  // ignored

  // Only its address matters: a non-null owner makes the probe add " owner" to its value.
  int owner = 0;
  std::string value;
  bool newConnection = false;
  // Basic stands first in the reply and could answer, but the probe registered last is asked
  // before it and ends the search, so "first" does not answer either.
  ASSERT_TRUE(TqvHttpAuthorization::Authorize(Url(TunnelUrl), "CONNECT", "u", "p",
                                              MakeList({"Basic realm=\"b\"", "Probe"}), &owner, value,
                                              newConnection));
  EXPECT_EQ(value, "second owner");
  EXPECT_TRUE(newConnection);

  // The probes decline other challenges: Digest and Basic still answer.
  const int before = ProbeScheme::Calls.load();
  const AuthorizeResult r = Authorize({"Digest realm=\"r\", nonce=\"n\""}, "u", "p");
  EXPECT_EQ(r.value.substr(0, 7), "Digest ");
  // Both probes had set their own flag to true before Digest was reached, so the false has to come
  // from the scheme that answered.
  EXPECT_FALSE(r.newConnection);
  // One call for each of the two probes. Another probe registered earlier in the same process
  // would raise this number, so keep further registrations in tests that run later.
  EXPECT_EQ(ProbeScheme::Calls.load() - before, 2);
}

TEST(HttpAuthRegistry, SerialisesConcurrentRequesters) {
  // Registered last and so asked first: "Slow" would be answered by the earlier probes too, but
  // their tags differ from the "slow" expected below.
  TqvHttpAuthorization::RegisterAuthorization(std::make_unique<ProbeScheme>("slow"));
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&answered] {
      for (int i = 0; i < 10; ++i) {
        // Each call has its own outputs. What the threads share are the registered scheme objects,
        // which keep their answer between Authenticate() and the reading of the value; overlapping
        // calls could hand one requester another's result.
        std::string value;
        bool newConnection = false;
        if (TqvHttpAuthorization::Authorize(Url(TunnelUrl), "CONNECT", "u", "p", MakeList({"Slow"}), nullptr, value,
                                            newConnection) &&
            value == "slow")
          ++answered;
      }
    });
  // Has to come before the checks, and before answered goes out of scope, since the threads hold a
  // reference to it.
  for (auto& thread : threads) thread.join();
  // 4 threads with 10 requests each, all answered by the "slow" probe.
  EXPECT_EQ(answered.load(), 40);
  EXPECT_EQ(ProbeScheme::Overlaps.load(), 0);
}

// Digest writes the user name into the header as text, where CR or LF would end the line and begin
// another. Tab and DEL are refused as well, and the rule covers the password although only encoded
// or hashed forms of it are sent.
TEST(HttpAuthRegistry, RefusesControlCharactersWithoutShowingThem) {
  struct Case {
    const char* name;
    Lines challenges;
    std::string user;
    std::string password;
    const char* message;
  };
  // The password with NUL is built with its length, 7, because a plain literal would end at the
  // NUL and arrive as "se". Each row has one bad credential, so the message expected tells which
  // of the two was refused.
  const Case cases[] = {
      {"basicUserCrLf", {"Basic"}, "u\r\nX-Injected: 1", "p", SqvUserNameControlChars},
      {"basicPasswordLf", {"Basic"}, "u", "se\ncret", SqvPasswordControlChars},
      {"basicPasswordOnlyNul", {"Basic"}, "", std::string("se\0cret", 7), SqvPasswordControlChars},
      {"digestUserCr", {"Digest realm=r, nonce=n"}, "u\r", "secret", SqvUserNameControlChars},
      {"digestUserTab", {"Digest realm=r, nonce=n"}, "u\tv", "secret", SqvUserNameControlChars},
      {"digestPasswordDel", {"Digest realm=r, nonce=n"}, "u", "sec\x7fret", SqvPasswordControlChars},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Authorize(c.challenges, c.user, c.password);
      // Reached only when Authorize() did not throw; it records the failure and lets the remaining
      // rows run.
      ADD_FAILURE() << "no error";
    } catch (const EqvHttpAuthorizationError& e) {
      EXPECT_STREQ(e.what(), c.message);
      // "cret" occurs in "secret" and also in "se" and "cret" joined by a line feed or NUL, so a
      // message that quoted one of these passwords would be found out.
      EXPECT_EQ(std::string(e.what()).find("cret"), std::string::npos);
    }
  }
  // Nobody would answer: nothing to refuse.
  EXPECT_FALSE(Authorize({"Bearer realm=x"}, "u\r\n", "p\n").answered);
  // Bytes above 0x7F are UTF-8 text, not control characters.
  EXPECT_TRUE(Authorize({"Basic"}, "J\xc3\xb6rg", "p").answered);
}

}  // namespace
}  // namespace qv
