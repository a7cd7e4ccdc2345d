// Negotiate (SPNEGO over Kerberos 5) against a real MIT realm made by the
// krb5 peer: tokens checked by a GSSAPI acceptor with the realm's keytab and
// by squid's negotiate_kerberos_auth.
#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/qvMessageQueue.h"
#include "ftp/qvFtp.h"
#include "http/qvGssAuthPrivate.h"
#include "http/qvHttpAuth.h"
#include "http/qvHttpProxy.h"
#include "net/qvConnection.h"
#include "net/qvSocket.h"
#include "tests/ftp/ftpTestSupport.h"
#include "tests/peers/peerFiles.h"
#include "tests/net/netTestPeer.h"
#include "tests/peers/qvTestPeers.h"
#include "tls/qvSspi.h"

using namespace qv;
using qvtest::TestPeer;

namespace {

// The descriptor's pointer is non-const, hence the cast on a literal that must not be written to.
// The length is given by hand because the literal's closing NUL is no part of the OID.
gss_OID_desc Krb5Oid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
// The set points at Krb5Oid and owns nothing. MakeTicketCache passes it so that the password is
// used for Kerberos credentials and no other mechanism is tried.
gss_OID_set_desc Krb5Mechs = {1, &Krb5Oid};

// Asks the library for one message per status, first the GSS code and then the mechanism's, and
// ends each with "; ". A status that cannot be displayed is left out, so the text may be shorter
// but the call itself reports no error.
std::string GssText(OM_uint32 AMajor, OM_uint32 AMinor) {
  std::string text;
  for (auto [status, type] : {std::pair{AMajor, GSS_C_GSS_CODE}, std::pair{AMinor, GSS_C_MECH_CODE}}) {
    OM_uint32 context = 0, minor;
    gss_buffer_desc line = GSS_C_EMPTY_BUFFER;
    if (!GSS_ERROR(gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &line))) {
      text += std::string(static_cast<char*>(line.value), line.length) + "; ";
      // The library allocated the line. It has been copied into text above, so it can be released
      // before the next status is asked for.
      gss_release_buffer(&minor, &line);
    }
  }
  return text;
}

// The defaults describe a refusal: a result that returns early has only Error filled in. Client,
// Kerberos and Complete mean something only when Ok is true.
struct Accepted {
  bool Ok = false;
  // Stricter than Ok, which also holds when the acceptor wants another token from the client.
  bool Complete = false;
  std::string Client;    // the initiator's principal
  bool Kerberos = false; // the mechanism SPNEGO chose is krb5
  OM_uint32 Flags = 0;
  // Starts with the step that failed, "import: ", "acquire: " or "accept: ", followed by the
  // library's text.
  std::string Error;
};

// The service side: accepts AToken with the keytab, as AService ("HTTP@host")
// or, when empty, as any principal in it.
Accepted Accept(const std::string& AKeytab, const std::string& AService, const TqvByteArray& AToken) {
  Accepted result;
  OM_uint32 major, minor;
  // Stays GSS_C_NO_NAME for an empty AService, which lets the credential stand for whichever
  // principal of the keytab the ticket names.
  gss_name_t service = GSS_C_NO_NAME;
  if (!AService.empty()) {
    gss_buffer_desc text = {AService.size(), const_cast<char*>(AService.data())};
    major = gss_import_name(&minor, &text, GSS_C_NT_HOSTBASED_SERVICE, &service);
    if (GSS_ERROR(major)) {
      result.Error = "import: " + GssText(major, minor);
      return result;
    }
  }
  // The keytab is named in the credential store of this one call, so neither KRB5_KTNAME nor the
  // machine's default keytab has a part in the result.
  gss_key_value_element_desc element = {"keytab", AKeytab.c_str()};
  gss_key_value_set_desc store = {1, &element};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  major = gss_acquire_cred_from(&minor, service, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &store, &cred,
                                nullptr, nullptr);
  if (service != GSS_C_NO_NAME) gss_release_name(&minor, &service);
  if (GSS_ERROR(major)) {
    result.Error = "acquire: " + GssText(major, minor);
    return result;
  }
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc input = {AToken.size(), const_cast<std::uint8_t*>(AToken.data())};
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  gss_name_t client = GSS_C_NO_NAME;
  gss_OID mech = GSS_C_NO_OID;
  OM_uint32 acceptMinor = 0;
  // One call is one leg of the handshake. The reply token is collected but only released, so a
  // client that needs a second leg shows up as Ok without Complete.
  major = gss_accept_sec_context(&acceptMinor, &context, cred, &input, GSS_C_NO_CHANNEL_BINDINGS, &client, &mech,
                                 &output, &result.Flags, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    result.Error = "accept: " + GssText(major, acceptMinor);
  } else {
    result.Ok = true;
    result.Complete = major == GSS_S_COMPLETE;
    // The lengths are compared first, so that memcmp reads no further than both OIDs reach. The
    // mechanism OID belongs to the library and is not released below.
    result.Kerberos = mech != GSS_C_NO_OID && mech->length == Krb5Oid.length &&
                      std::memcmp(mech->elements, Krb5Oid.elements, Krb5Oid.length) == 0;
    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    if (!GSS_ERROR(gss_display_name(&minor, client, &name, nullptr))) {
      result.Client.assign(static_cast<char*>(name.value), name.length);
      gss_release_buffer(&minor, &name);
    }
  }
  // These releases are shared by the accepted and the refused case, as a failed accept can leave
  // an error token or a half-made context behind. Each handle is tested because it may not have
  // been set.
  if (output.value) gss_release_buffer(&minor, &output);
  if (client != GSS_C_NO_NAME) gss_release_name(&minor, &client);
  if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  gss_release_cred(&minor, &cred);
  return result;
}

// A ticket cache like kinit's: the AS exchange with the password, stored
// into ACache ("FILE:...").
std::string MakeTicketCache(const std::string& ACache, const std::string& APrincipal, const std::string& APassword) {
  OM_uint32 major, minor;
  gss_buffer_desc text = {APrincipal.size(), const_cast<char*>(APrincipal.data())};
  gss_name_t name = GSS_C_NO_NAME;
  // The user-name type makes the library read the text as a principal, so a realm after "@" is
  // taken from it.
  major = gss_import_name(&minor, &text, GSS_C_NT_USER_NAME, &name);
  if (GSS_ERROR(major)) return "import: " + GssText(major, minor);
  gss_buffer_desc password = {APassword.size(), const_cast<char*>(APassword.data())};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  major = gss_acquire_cred_with_password(&minor, name, &password, GSS_C_INDEFINITE, &Krb5Mechs, GSS_C_INITIATE,
                                         &cred, nullptr, nullptr);
  gss_release_name(&minor, &name);
  if (GSS_ERROR(major)) return "acquire: " + GssText(major, minor);
  // Names the target cache for this call alone. The environment is not touched here;
  // UseTicketCache points KRB5CCNAME at the file once it has been written.
  gss_key_value_element_desc element = {"ccache", ACache.c_str()};
  gss_key_value_set_desc store = {1, &element};
  // The 1 allows overwriting and the 0 leaves the default cache alone. Overwriting matters because
  // UseTicketCache writes to the same file name for each test of a suite.
  major = gss_store_cred_into(&minor, cred, GSS_C_INITIATE, &Krb5Oid, 1, 0, &store, nullptr, nullptr);
  gss_release_cred(&minor, &cred);
  if (GSS_ERROR(major)) return "store: " + GssText(major, minor);
  // Empty means success, which is why callers compare the result with "" and get the reason
  // printed when it differs.
  return {};
}

// EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL. For 4
// bytes the buffer is 4 * ((4 + 2) / 3) + 1 = 9, the call returns 8, and the resize drops the NUL.
// There are no line breaks in the result, so it can go into a header as it is.
std::string Base64(const TqvByteArray& ABytes) {
  std::string out(4 * ((ABytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), ABytes.data(), static_cast<int>(ABytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The realm (one KDC per test process), a private ticket cache and replay
// cache: nothing of the machine's Kerberos set-up is used.
class Negotiate : public ::testing::Test {
protected:
  // The derived fixtures inherit this, and gtest calls it once for each suite, so a process that
  // runs several suites gets a new peer and a new directory for each. The environment it sets
  // belongs to the whole process, including the code under test.
  static void SetUpTestSuite() {
    Kdc = std::make_unique<TestPeer>("krb5");
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char dir[] = "/tmp/qv-negotiate.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    Dir = dir;
    // A peer that did not start has no configuration to point at. Nothing fails here for that;
    // SetUp checks the peer again before each test.
    if (Kdc->Started()) ::setenv("KRB5_CONFIG", Kdc->Value("KRB5_CONFIG").c_str(), 1);
    ::setenv("KRB5RCACHEDIR", Dir.c_str(), 1);
    ::unsetenv("KRB5_KTNAME");
    ::unsetenv("KRB5_CLIENT_KTNAME");
    ::setenv("KRB5CCNAME", ("FILE:" + Dir + "/no-ticket").c_str(), 1);
  }
  // The error_code overload keeps a directory that cannot be removed from throwing out of the
  // tear-down. Dir is still empty if the set-up failed before the first directory was made, and
  // then there is nothing to remove.
  static void TearDownTestSuite() {
    Kdc.reset();
    std::error_code ec;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
  }
  // Puts the cache name back before each test, because UseTicketCache changes it for the process.
  // Without this, a test that expects no credentials could find the ticket of the test before it.
  void SetUp() override {
    QV_REQUIRE_PEER(*Kdc);
    ::setenv("KRB5CCNAME", ("FILE:" + Dir + "/no-ticket").c_str(), 1);
  }

  // These helpers dereference Kdc, so they work only between the suite's set-up and tear-down. The
  // case tables are built before that, which is why they hold "*" and leave it to the test body to
  // put the real value in.
  static std::string User() { return Kdc->Value("USER"); }
  static std::string Pass() { return Kdc->Value("PASS"); }
  static std::string Realm() { return Kdc->Value("REALM"); }
  static std::string Principal() { return Kdc->Value("PRINCIPAL"); }
  static std::string Keytab() { return Kdc->Value("KEYTAB"); }
  // The test's ticket cache, made from the password (as kinit would); the
  // error, or empty.
  static std::string UseTicketCache() {
    // A name other than "no-ticket", so going back to the state without credentials takes only a
    // change of KRB5CCNAME. On an error the variable keeps its old value.
    const std::string cache = "FILE:" + Dir + "/ticket";
    std::string error = MakeTicketCache(cache, Principal(), Pass());
    if (error.empty()) ::setenv("KRB5CCNAME", cache.c_str(), 1);
    return error;
  }

  static std::unique_ptr<TestPeer> Kdc;
  static std::string Dir;
};
std::unique_ptr<TestPeer> Negotiate::Kdc;
std::string Negotiate::Dir;

struct CredentialCase {
  const char* Name;
  // An empty string selects the ticket cache: the test then makes one and passes both user and
  // password empty.
  const char* User;    // "*" the realm's user, "*@" with "@REALM"
  bool WithDomain;     // ADomain = the realm
  const char* Target;  // "HTTP/<host>"
  const char* Service; // the acceptor's name
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type.
// Without it, failures would show the parameter as raw bytes.
void PrintTo(const CredentialCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class NegotiateCredentials : public Negotiate, public ::testing::WithParamInterface<CredentialCase> {};

// Takes one form of credentials through a single Step, looks at the raw token, and then lets
// Accept judge it with the realm's keytab. Step and Accept share only the token and the process's
// Kerberos environment.
TEST_P(NegotiateCredentials, OneStepTokenIsAcceptedAsTheUserByThatServiceOnly) {
  const CredentialCase& c = GetParam();
  std::string user;
  // "*@" passes the whole principal as the user, with an empty domain. "*" passes the bare name,
  // and WithDomain decides whether the realm comes as a separate argument.
  if (*c.User) user = std::string(c.User) == "*@" ? Principal() : User();
  if (!*c.User) {
    ASSERT_EQ(UseTicketCache(), "");
  }
  TqvGssContext context;
  TqvByteArray token;
  bool complete = false;
  // The empty input token asks for the first step of a handshake. For the ticket cache user,
  // domain and password are empty too, so the identity can come only from KRB5CCNAME.
  ASSERT_NO_THROW(complete = context.Step(user, c.WithDomain ? Realm() : "", *c.User ? Pass() : "", c.Target, {}, token));
  // Without mutual authentication a Kerberos context is done in one leg.
  EXPECT_TRUE(complete);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(token[0], 0x60);  // an InitialContextToken (SPNEGO NegTokenInit)
  // Its mechanism list is Kerberos 5 alone: [0] { SEQUENCE { OID krb5 } }.
  const TqvByteArray krb5Only{0xA0, 0x0D, 0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
  // The list is searched for because its offset moves with the size of the length fields before
  // it. The sequence includes the list's own lengths, so a list with a second mechanism would not
  // match.
  EXPECT_NE(std::search(token.begin(), token.end(), krb5Only.begin(), krb5Only.end()), token.end());

  Accepted a = Accept(Keytab(), c.Service, token);
  ASSERT_TRUE(a.Ok) << a.Error;
  EXPECT_TRUE(a.Complete);
  // The same principal is expected for each form: "*" with the realm as domain, "*@" with the
  // realm in the name, "*" with no realm, and the cache, which UseTicketCache makes for
  // Principal().
  EXPECT_EQ(a.Client, Principal());
  EXPECT_TRUE(a.Kerberos);
  // The proxy never receives the user's ticket-granting ticket.
  EXPECT_EQ(a.Flags & GSS_C_DELEG_FLAG, 0u);
  EXPECT_EQ(a.Flags & GSS_C_MUTUAL_FLAG, 0u);

  // The other service principal of the keytab cannot read it: the target
  // name was used as given.
  const std::string other = std::string(c.Service) == "HTTP@localhost" ? "HTTP@127.0.0.1" : "HTTP@localhost";
  EXPECT_FALSE(Accept(Keytab(), other, token).Ok);
}

// UserInDefaultRealm gives no realm at all, so it has to come from the file named by KRB5_CONFIG.
// Target and Service name the same service in two notations, "HTTP/host" for the client and
// "HTTP@host" for the acceptor, and must be changed together.
INSTANTIATE_TEST_SUITE_P(
    Forms, NegotiateCredentials,
    ::testing::Values(CredentialCase{"UserAndRealm", "*", true, "HTTP/localhost", "HTTP@localhost"},
                      CredentialCase{"UserAtRealm", "*@", false, "HTTP/localhost", "HTTP@localhost"},
                      CredentialCase{"UserInDefaultRealm", "*", false, "HTTP/127.0.0.1", "HTTP@127.0.0.1"},
                      CredentialCase{"TicketCache", "", false, "HTTP/127.0.0.1", "HTTP@127.0.0.1"},
                      CredentialCase{"TicketCacheLocalhost", "", false, "HTTP/localhost", "HTTP@localhost"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The members are std::string and not const char* because NulInUser needs a NUL in the middle of
// the name, which a C string would cut off.
struct FailureCase {
  std::string Name;
  std::string User;      // "*" the realm's user
  std::string Domain;    // "*" the realm
  std::string Password;  // "*" the user's password
  std::string Target;
  std::int32_t Code;
  std::string Text;      // part of the message
};
void PrintTo(const FailureCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class NegotiateFailures : public Negotiate, public ::testing::WithParamInterface<FailureCase> {};

// Each case must raise EqvSSPIError with the right code and a telling text, and must leave no
// token behind. Any other exception type is not caught here and fails the test.
TEST_P(NegotiateFailures, RaiseTheStatusWithAReadableReason) {
  const FailureCase& c = GetParam();
  auto pick = [](const std::string& AValue, const std::string& AStar) { return AValue == "*" ? AStar : AValue; };
  const std::string user = pick(c.User, User());
  const std::string password = pick(c.Password, Pass());
  TqvGssContext context;
  // Filled beforehand, so that the check for an empty token at the end proves that the failing
  // Step cleared it.
  TqvByteArray token{1, 2, 3};
  try {
    context.Step(user, pick(c.Domain, Realm()), password, c.Target, {}, token);
    FAIL() << "no error";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), c.Code) << e.Message();
    EXPECT_NE(e.Message().find(c.Text), std::string::npos) << e.Message();
    // An empty password would be found in any message, since a search for "" succeeds at position
    // 0, so the check for a leaked password is made only for longer ones.
    if (password.size() > 3) {
      EXPECT_EQ(e.Message().find(password), std::string::npos) << e.Message();
    }
  }
  EXPECT_TRUE(token.empty());
}

// EmptyPassword and NoTicketCache both pass no password. With a user that is a refused logon,
// without one it means the ticket cache, which SetUp has pointed at "no-ticket". NulInUser gives
// the length 8 (3 + 1 + 4) explicitly, because otherwise the string would end after "ftp".
INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiateFailures,
    ::testing::Values(
        FailureCase{"WrongPassword", "*", "", "wrong-pw", "HTTP/localhost", SEC_E_LOGON_DENIED, "Preauthentication failed"},
        FailureCase{"EmptyPassword", "*", "*", "", "HTTP/localhost", SEC_E_LOGON_DENIED, "the password is empty"},
        FailureCase{"UnknownUser", "nobody", "", "*", "HTTP/localhost", SEC_E_LOGON_DENIED, "not found in Kerberos database"},
        FailureCase{"UnknownRealm", "*", "NOWHERE.TEST", "*", "HTTP/localhost", SEC_E_NO_AUTHENTICATING_AUTHORITY,
                    "NOWHERE.TEST"},
        FailureCase{"UnknownService", "*", "", "*", "HTTP/nohost.test", SEC_E_TARGET_UNKNOWN,
                    "not found in Kerberos database"},
        FailureCase{"NoTicketCache", "", "", "", "HTTP/localhost", SEC_E_NO_CREDENTIALS, "no Kerberos credentials"},
        FailureCase{"TargetWithoutHost", "*", "", "*", "HTTP/", SEC_E_TARGET_UNKNOWN, "service/host"},
        FailureCase{"TargetWithoutService", "*", "", "*", "/localhost", SEC_E_TARGET_UNKNOWN, "service/host"},
        FailureCase{"TargetWithoutSlash", "*", "", "*", "HTTP@localhost", SEC_E_TARGET_UNKNOWN, "service/host"},
        FailureCase{"NulInUser", std::string("ftp\0test", 8), "", "*", "HTTP/localhost", SEC_E_UNKNOWN_CREDENTIALS, "NUL"}),
    [](const auto& AInfo) { return AInfo.param.Name; });

TEST_F(Negotiate, EveryFirstStepIsANewHandshake) {
  // Negotiate is bound to one connection: each tunnel needs a fresh token,
  // and the acceptor's replay cache refuses one sent twice.
  TqvGssContext context;
  TqvByteArray first, second;
  ASSERT_NO_THROW(context.Step(User(), Realm(), Pass(), "HTTP/localhost", {}, first));
  // Called on the same object as the step before: an empty input token starts a new handshake even
  // though an earlier one has been made.
  ASSERT_NO_THROW(context.Step(User(), Realm(), Pass(), "HTTP/localhost", {}, second));
  EXPECT_NE(first, second);
  Accepted a = Accept(Keytab(), "HTTP@localhost", first);
  EXPECT_TRUE(a.Ok) << a.Error;
  // Each Accept makes its own credential and context, so only the replay cache on disk, in the
  // directory set as KRB5RCACHEDIR, can remember the first use.
  Accepted replay = Accept(Keytab(), "HTTP@localhost", first);
  EXPECT_FALSE(replay.Ok);
  // Accepted after the refusal, which shows that the replay cache goes by the single token and not
  // by the user or the service.
  Accepted b = Accept(Keytab(), "HTTP@localhost", second);
  EXPECT_TRUE(b.Ok) << b.Error;

  // After a failed first step the object starts over cleanly.
  EXPECT_THROW(context.Step(User(), Realm(), "wrong-pw", "HTTP/localhost", {}, first), EqvSSPIError);
  ASSERT_NO_THROW(context.Step(User(), Realm(), Pass(), "HTTP/localhost", {}, first));
  EXPECT_TRUE(Accept(Keytab(), "HTTP@localhost", first).Ok);
}

// A non-empty input token continues a handshake and an empty one starts it. The test goes through
// continuing with none begun, with garbage, with the acceptor's final token, after Reset, and with
// a table of broken or refusing replies.
TEST_F(Negotiate, ContinuationsNeedAHandshakeAndAWellFormedToken) {
  TqvGssContext context;
  TqvByteArray out{9};
  // NegTokenResp { negState accept-completed }: the acceptor's last word.
  const TqvByteArray acceptCompleted{0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x00};
  const TqvByteArray garbage{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
  try {
    // No handshake has been started on this object, so even a well-formed reply has nothing to
    // belong to and gives the invalid-handle code.
    context.Step(User(), Realm(), Pass(), "HTTP/localhost", acceptCompleted, out);
    FAIL() << "continued nothing";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), SEC_E_INVALID_HANDLE) << e.Message();
  }
  EXPECT_TRUE(out.empty());

  // The step before raised, so a new handshake is begun first. The garbage is then refused for its
  // content and not for want of a handshake.
  ASSERT_TRUE(context.Step(User(), Realm(), Pass(), "HTTP/localhost", {}, out));
  // Bytes that are no SPNEGO token: an error, never a crash or a success.
  EXPECT_THROW(context.Step(User(), Realm(), Pass(), "HTTP/localhost", garbage, out), EqvSSPIError);

  ASSERT_TRUE(context.Step(User(), Realm(), Pass(), "HTTP/localhost", {}, out));
  // A proxy that does send the final token completes the context.
  EXPECT_TRUE(context.Step(User(), Realm(), Pass(), "HTTP/localhost", acceptCompleted, out));
  // The acceptor has had its last word, so the client has nothing more to send.
  EXPECT_TRUE(out.empty());
  // The same token completed a handshake just above. It is refused after Reset because the
  // handshake is gone, not because the token is bad.
  context.Reset();
  EXPECT_THROW(context.Step(User(), Realm(), Pass(), "HTTP/localhost", acceptCompleted, out), EqvSSPIError);

  // Replies that end the handshake with an error, never a crash or a success.
  struct Case {
    const char* Name;
    TqvByteArray Reply;
    std::int32_t Code;
  };
  const Case cases[] = {
      {"reject", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x02}, SEC_E_LOGON_DENIED},
      {"acceptIncomplete", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x01}, SEC_E_INVALID_TOKEN},
      {"stateOutOfRange", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x07}, SEC_E_INVALID_TOKEN},
      {"cut", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A}, SEC_E_INVALID_TOKEN},
      {"lengthPastTheEnd", {0xA1, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0x30}, SEC_E_INVALID_TOKEN},
      {"innerLengthPastOuter", {0xA1, 0x03, 0x30, 0x05, 0xA0}, SEC_E_INVALID_TOKEN},
      {"trailingBytes", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x00, 0x00}, SEC_E_INVALID_TOKEN},
      {"initNotResp", {0xA0, 0x02, 0x30, 0x00}, SEC_E_INVALID_TOKEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new handshake for each case, because the reply before ended the last one with an error.
    // Without it the next reply could be refused with the invalid-handle code instead of the one
    // in the table.
    ASSERT_TRUE(context.Step(User(), Realm(), Pass(), "HTTP/localhost", {}, out));
    try {
      context.Step(User(), Realm(), Pass(), "HTTP/localhost", c.Reply, out);
      // ADD_FAILURE does not leave the test as FAIL would, so the remaining replies are still
      // tried.
      ADD_FAILURE() << "accepted";
    } catch (const EqvSSPIError& e) {
      EXPECT_EQ(e.ErrorCode(), c.Code) << e.Message();
    }
  }
}

// --- squid with negotiate_kerberos_auth ------------------------------------

constexpr int kIoTimeOutMs = 10000;

// A blocking client socket that owns its descriptor and closes it at the end of its scope. A
// negative descriptor stands for a failed connection, so Ok has to be asked before anything is
// sent.
class Socket {
public:
  explicit Socket(int APort) : FFd(qvtest::ConnectTo(APort)) {}
  ~Socket() {
    if (FFd >= 0) ::close(FFd);
  }
  bool Ok() const { return FFd >= 0; }
  bool Send(const std::string& AText) {
    // MSG_NOSIGNAL turns a connection closed by the proxy into a false result; SIGPIPE would end
    // the test process. A partial send counts as a failure and is not continued.
    return ::send(FFd, AText.data(), AText.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(AText.size());
  }
  // Reads until AEnd has arrived (or the peer closes, or time runs out).
  std::string ReadUntil(const std::string& AEnd) {
    std::string data;
    // One deadline for the whole read. A peer that sends a byte now and then cannot extend it,
    // because each poll gets only the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeOutMs);
    // The search covers what has been collected so far, so an end mark that is split over two
    // reads is still found.
    while (data.find(AEnd) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    // May hold more than was asked for, as a read takes what is there, or less after a close or a
    // time-out. The caller has to look for the end mark itself; Connect does so and uses the
    // surplus.
    return data;
  }

private:
  int FFd = -1;
};

// One CONNECT on a new connection: the reply header, and with a 200 the
// first line the target sends through the tunnel.
struct ConnectResult {
  std::string Header;
  std::string Tunnel;
};
// With an empty AToken the Proxy-Authorization header is left out, which is how the test gets the
// bare challenge. If the connection or the send fails, both strings come back empty.
ConnectResult Connect(int AProxyPort, int ATargetPort, const std::string& AToken) {
  ConnectResult r;
  Socket s(AProxyPort);
  if (!s.Ok()) return r;
  const std::string target = "127.0.0.1:" + std::to_string(ATargetPort);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!AToken.empty()) request += "Proxy-Authorization: Negotiate " + AToken + "\r\n";
  request += "\r\n";
  if (!s.Send(request)) return r;
  std::string data = s.ReadUntil("\r\n\r\n");
  auto end = data.find("\r\n\r\n");
  // Without a blank line end is npos, and substr then keeps whatever arrived, so that a failed
  // check can print it.
  r.Header = data.substr(0, end);
  if (end != std::string::npos && r.Header.rfind("HTTP/1.1 200", 0) == 0) {
    // The 4 skips the blank line's "\r\n\r\n". The target's greeting may have arrived with the
    // header: if its whole first line is already here, a further read would wait for bytes that
    // need not come.
    std::string rest = data.substr(end + 4);
    if (rest.find("\r\n") == std::string::npos) rest += s.ReadUntil("\r\n");
    r.Tunnel = rest.substr(0, rest.find("\r\n"));
  }
  return r;
}

class NegotiateSquid : public Negotiate, public ::testing::WithParamInterface<bool> {};

TEST_P(NegotiateSquid, TokenOpensATunnelOnceAndNoTokenGetsTheChallenge) {
  const bool ticketCache = GetParam();
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  // Passing on the realm's STATE ties this squid to the KDC that issues the client's tickets, so
  // the fixture's peer must be running first.
  TestPeer squid("squid", {{"AUTH", "negotiate"}, {"KRB5_STATE", Kdc->Value("STATE")}});
  QV_REQUIRE_PEER(squid);

  // The request without a token comes first and gets a connection of its own, as does each
  // Connect, so no authentication can carry over from one request to the next.
  ConnectResult none = Connect(squid.Port(), ftp.Port(), "");
  EXPECT_EQ(none.Header.rfind("HTTP/1.1 407", 0), 0u) << none.Header;
  EXPECT_NE(none.Header.find("Proxy-Authenticate: Negotiate"), std::string::npos) << none.Header;

  if (ticketCache) {
    ASSERT_EQ(UseTicketCache(), "");
  }
  TqvGssContext context;
  TqvByteArray token;
  ASSERT_TRUE(context.Step(ticketCache ? "" : User(), "", ticketCache ? "" : Pass(), "HTTP/127.0.0.1", {}, token));
  const std::string value = Base64(token);
  ConnectResult ok = Connect(squid.Port(), ftp.Port(), value);
  EXPECT_EQ(ok.Header.rfind("HTTP/1.1 200", 0), 0u) << ok.Header;
  // 220 is an FTP server's greeting, so the tunnel really leads to vsftpd and the 200 is not just
  // the proxy's word.
  EXPECT_EQ(ok.Tunnel.rfind("220", 0), 0u) << ok.Tunnel;

  // The same token on another connection is a replay.
  ConnectResult replay = Connect(squid.Port(), ftp.Port(), value);
  EXPECT_EQ(replay.Header.rfind("HTTP/1.1 407", 0), 0u) << replay.Header;
}

INSTANTIATE_TEST_SUITE_P(Credentials, NegotiateSquid, ::testing::Values(false, true),
                         [](const auto& AInfo) { return AInfo.param ? "TicketCache" : "Password"; });

}  // namespace

// --- FTP through squid with Negotiate ----------------------------------------

namespace {

constexpr int kFtpTimeOut = 10000;

// Holds what the FTP tests have in common. An empty user and password select the ticket cache, and
// a test that needs another proxy name changes the settings after this call.
void ConfigureFtp(TqvFtp& AFtp, const TestPeer& AFtpPeer, const TestPeer& ASquid, const std::string& AUser,
                  const std::string& APassword) {
  qvtest::ConfigureThroughHttpProxy(AFtp, AFtpPeer, ASquid.Port(), AUser, APassword, kFtpTimeOut);
}

// squid's access.log lines of tunnels it opened for APrincipal.
int AuthenticatedTunnels(const TestPeer& ASquid, const std::string& APrincipal) {
  // The log is opened and counted from the start on each call, so the result is a total and not
  // the lines added since the last call. A log that does not exist yet counts as 0.
  std::ifstream log(ASquid.Value("STATE") + "/logs/access.log");
  int count = 0;
  // The principal is searched for with a space on each side, so that one name inside a longer one
  // does not count: " ftptest " does not match "ftptest@" followed by a realm.
  for (std::string line; std::getline(log, line);)
    if (line.find("TCP_TUNNEL/200") != std::string::npos && line.find(" " + APrincipal + " ") != std::string::npos)
      ++count;
  return count;
}

// squid logs a tunnel when it has seen it close, a moment after the client
// did: waits for the log to change until AMinimum lines are there.
int WaitForAuthenticatedTunnels(const TestPeer& ASquid, const std::string& APrincipal, int AMinimum) {
  // The watch is set up before the first count. A line written after the count then still leaves
  // an event, and the poll below returns instead of sleeping through it.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Watches the directory and not the file, so that a log created only later is noticed as well.
  if (fd >= 0) ::inotify_add_watch(fd, (ASquid.Value("STATE") + "/logs").c_str(), IN_MODIFY | IN_CREATE);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeOutMs);
  int count = AuthenticatedTunnels(ASquid, APrincipal);
  // If inotify is not available, the first count is the answer. The result can be below AMinimum
  // after a time-out or above it when squid logged more, so callers compare with "at least".
  while (count < AMinimum && fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      // Empties the queue of the non-blocking descriptor. Events left in it would make the next
      // poll return at once and turn the wait into a busy loop.
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
    count = AuthenticatedTunnels(ASquid, APrincipal);
  }
  if (fd >= 0) ::close(fd);
  return count;
}

struct FtpCase {
  std::string Name;
  std::string User;  // "*" the realm's user, "REALM\\*" with the realm as domain, "" the ticket cache
};
void PrintTo(const FtpCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class NegotiateFtp : public Negotiate, public ::testing::WithParamInterface<FtpCase> {};

TEST_P(NegotiateFtp, LoginListAndDownloadThroughAuthenticatedTunnels) {
  const FtpCase& c = GetParam();
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer squid("squid", {{"AUTH", "negotiate"}, {"KRB5_STATE", Kdc->Value("STATE")}});
  QV_REQUIRE_PEER(squid);
  std::string user = c.User;
  if (user == "*") user = User();
  // The literal is REALM\* in memory. It becomes the realm, one backslash and the user name, which
  // tests that the client splits the domain from the user itself.
  if (user == "REALM\\*") user = Realm() + "\\" + User();
  if (user.empty()) {
    ASSERT_EQ(UseTicketCache(), "");
  }

  TqvFtp ftp;
  ConfigureFtp(ftp, ftpPeer, squid, user, user.empty() ? "" : Pass());
  ASSERT_NO_THROW(ftp.Open());
  TqvStringList names;
  ASSERT_NO_THROW(ftp.GetListing(names, "", false));
  EXPECT_GE(names.IndexOf("big.bin"), 0);
  TqvMemoryStream data;
  ASSERT_NO_THROW(ftp.Download("big.bin", data));
  const std::string served = qvtest::ReadFile(ftpPeer.Value("SERVED") + "/big.bin");
  // Guards the comparison that follows: if the served file could not be read, an empty download
  // would otherwise pass as equal.
  ASSERT_FALSE(served.empty());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print the contents of both files.
  EXPECT_TRUE(data.DataString() == served);
  // The close has to come before the wait for the log, since squid writes a tunnel's line only
  // once the tunnel has ended.
  ftp.Close();
  // Control, listing and download: three tunnels, each with its own token.
  EXPECT_GE(WaitForAuthenticatedTunnels(squid, Principal(), 3), 3);
}

INSTANTIATE_TEST_SUITE_P(Credentials, NegotiateFtp,
                         ::testing::Values(FtpCase{"User", "*"}, FtpCase{"RealmBackslashUser", "REALM\\*"},
                                           FtpCase{"TicketCache", ""}),
                         [](const auto& AInfo) { return AInfo.param.Name; });

struct FtpFailureCase {
  std::string Name;
  std::string User;      // "*" the realm's user
  std::string Password;  // "*" the user's password
  std::int32_t Code;
  std::string Text;
};
void PrintTo(const FtpFailureCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class NegotiateFtpFailures : public Negotiate, public ::testing::WithParamInterface<FtpFailureCase> {};

// The same Kerberos errors as in NegotiateFailures, but raised inside Open. They must come through
// the proxy and FTP layers with type, code and text unchanged.
TEST_P(NegotiateFtpFailures, TheSecurityErrorReachesTheCaller) {
  const FtpFailureCase& c = GetParam();
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer squid("squid", {{"AUTH", "negotiate"}, {"KRB5_STATE", Kdc->Value("STATE")}});
  QV_REQUIRE_PEER(squid);
  TqvFtp ftp;
  ConfigureFtp(ftp, ftpPeer, squid, c.User == "*" ? User() : c.User, c.Password == "*" ? Pass() : c.Password);
  // The client fails before it sends a token: squid's 407 names Negotiate,
  // and the Kerberos step raises.
  try {
    ftp.Open();
    FAIL() << "connected";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), c.Code) << e.Message();
    EXPECT_NE(e.Message().find(c.Text), std::string::npos) << e.Message();
    EXPECT_EQ(e.Message().find("wrong-pw"), std::string::npos) << e.Message();
  }
  // An Open that failed must not leave the object half connected.
  EXPECT_FALSE(ftp.Active());
  EXPECT_EQ(AuthenticatedTunnels(squid, Principal()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiateFtpFailures,
    ::testing::Values(
        FtpFailureCase{"WrongPassword", "*", "wrong-pw", SEC_E_LOGON_DENIED, "Preauthentication failed"},
        FtpFailureCase{"NoTicket", "", "", SEC_E_NO_CREDENTIALS, "no Kerberos credentials"}),
    [](const auto& AInfo) { return AInfo.param.Name; });

}  // namespace

// --- the proxy's service, and the schemes offered beside Negotiate ---------

namespace {

// squid accepts tickets for HTTP/localhost only; the client reaches it as
// localhost and the FTP server as 127.0.0.1: the ticket must be for the
// proxy, not for the tunnel's target.
TEST_F(Negotiate, TheTicketIsForTheProxyNotTheTarget) {
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer squid("squid", {{"AUTH", "negotiate"},
                           {"KRB5_STATE", Kdc->Value("STATE")},
                           {"NEGOTIATE_SERVICE", "HTTP/localhost@" + Realm()}});
  QV_REQUIRE_PEER(squid);
  TqvFtp ftp;
  ConfigureFtp(ftp, ftpPeer, squid, User(), Pass());
  // Changes only the name by which the proxy is reached, after the common set-up. The FTP peer
  // keeps its address, so the proxy's host and the tunnel's target differ and a ticket for the
  // wrong one would be refused.
  ftp.ProxySettings().SetServer("localhost");
  ASSERT_NO_THROW(ftp.Open());
  TqvMemoryStream data;
  ASSERT_NO_THROW(ftp.Download("big.bin", data));
  const std::string served = qvtest::ReadFile(ftpPeer.Value("SERVED") + "/big.bin");
  ASSERT_FALSE(served.empty());
  EXPECT_TRUE(data.DataString() == served);
  ftp.Close();
  // Two tunnels here, the control connection and the download, as this test asks for no listing.
  EXPECT_GE(WaitForAuthenticatedTunnels(squid, Principal(), 2), 2);
}

// A port where nothing answers: a realm whose KDC cannot be reached.
class ClosedPort {
public:
  // The port is left at 0 for the bind, so the system picks a free one, and getsockname reads it
  // back. If a step fails FPort stays 0, which the test checks before it uses the port.
  ClosedPort() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // Bound but not listening: connections are refused, and no one else
    // takes the port meanwhile.
    if (FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      FPort = ntohs(a.sin_port);
  }
  // The port stays reserved only as long as the object lives, so it must outlive the steps that
  // are meant to be refused.
  ~ClosedPort() {
    if (FFd >= 0) ::close(FFd);
  }
  int Port() const { return FPort; }

private:
  int FFd = -1;
  int FPort = 0;
};

struct FallbackCase {
  std::string Name;
  std::string Auth;      // squid's AUTH
  std::string User;      // "*" the realm's user, "DOMAIN\\*" with the NTLM domain
  std::string Password;  // "*" the user's password
  bool NoKdc;            // the client's realm has no reachable KDC
  std::string LoggedAs;  // the user squid logs the tunnels for; empty: refused with 407
};
void PrintTo(const FallbackCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class NegotiateFallback : public Negotiate, public ::testing::WithParamInterface<FallbackCase> {};

// Opens and downloads through a squid that offers several schemes, then reads from the user name
// in squid's log which one was used: a Kerberos principal, an NTLM name with its domain, or a
// plain Basic user.
TEST_P(NegotiateFallback, AnotherOfferedSchemeWhenKerberosCannotStart) {
  const FallbackCase& c = GetParam();
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer squid("squid", {{"AUTH", c.Auth}, {"KRB5_STATE", Kdc->Value("STATE")}, {"NTLM_HELPER", SQUID_NTLM_HELPER}});
  QV_REQUIRE_PEER(squid);
  std::string user = c.User == "*" ? User() : c.User;
  if (user == "DOMAIN\\*") user = "PORTULAN\\" + User();
  const std::string password = c.Password == "*" ? Pass() : c.Password;

  ClosedPort closed;
  const std::string realmConfig = Kdc->Value("KRB5_CONFIG");
  if (c.NoKdc) {
    ASSERT_NE(closed.Port(), 0);
    std::string text = qvtest::ReadFile(realmConfig);
    const std::string kdc = "127.0.0.1:" + std::to_string(Kdc->Port());
    // If the realm's file did not hold the address in this form, nothing would be replaced and the
    // test would go on with a working KDC.
    ASSERT_NE(text.find(kdc), std::string::npos) << text;
    for (std::size_t at; (at = text.find(kdc)) != std::string::npos;)
      text.replace(at, kdc.size(), "127.0.0.1:" + std::to_string(closed.Port()));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // KRB5_CONFIG points at it.
    std::ofstream(Dir + "/no-kdc-krb5.conf") << text;
    ::setenv("KRB5_CONFIG", (Dir + "/no-kdc-krb5.conf").c_str(), 1);
  }
  TqvFtp ftp;
  ConfigureFtp(ftp, ftpPeer, squid, user, password);
  std::string error;
  int code = 0;
  TqvMemoryStream data;
  // Errors are only noted here and judged later, so that the close and the restored KRB5_CONFIG
  // are reached on either path. The changed variable would otherwise stay in force for the tests
  // that follow.
  try {
    ftp.Open();
    ftp.Download("big.bin", data);
  } catch (const EqvHttpProxyError& e) {
    error = e.Message();
    code = e.ErrorCode();
  } catch (const Exception& e) {
    error = e.Message();
    // Marks a failure that is not the proxy's answer, so it cannot be mistaken for the 407 that
    // the refusal case expects.
    code = -1;
  }
  ftp.Close();
  ::setenv("KRB5_CONFIG", realmConfig.c_str(), 1);
  if (c.LoggedAs.empty()) {
    EXPECT_EQ(code, 407) << error;
    // The refusal also says why Kerberos was not used.
    EXPECT_NE(error.find("Negotiate could not be used"), std::string::npos) << error;
    EXPECT_EQ(error.find(password), std::string::npos) << error;
    return;
  }
  // A case that names a user must have run without any error; comparing with "" prints the message
  // if there was one.
  ASSERT_EQ(error, "");
  EXPECT_TRUE(data.DataString() == qvtest::ReadFile(ftpPeer.Value("SERVED") + "/big.bin"));
  const std::string logged = c.LoggedAs == "*" ? Principal() : c.LoggedAs;
  EXPECT_GE(WaitForAuthenticatedTunnels(squid, logged, 2), 2);
}

// PORTULAN\\\\ftptest stands for two backslashes in memory, because the name is searched for in
// the raw text of squid's log. BasicWhenNoKdcAnswers expects the name without a realm, which shows
// that no Kerberos principal was used.
INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiateFallback,
    ::testing::Values(
        // Kerberos works: it is used, though NTLM is offered too.
        FallbackCase{"KerberosFirst", "negotiate+ntlm", "*", "*", false, "*"},
        // PORTULAN is no Kerberos realm here: NTLM checks the password.
        FallbackCase{"NtlmForADomainUnknownToKerberos", "negotiate+ntlm", "DOMAIN\\*", "*", false,
                     "PORTULAN\\\\ftptest"},
        FallbackCase{"NtlmWithAWrongPasswordIsRefused", "negotiate+ntlm", "DOMAIN\\*", "wrong-pw", false, ""},
        FallbackCase{"BasicWhenNoKdcAnswers", "negotiate+basic", "*", "*", true, "ftptest"}),
    [](const auto& AInfo) { return AInfo.param.Name; });

}  // namespace

// --- a KDC that accepts and never answers -----------------------------------

namespace {

// A listener whose connections wait in the accept queue unanswered. HangUp
// closes it: the waiting connections are reset and new ones refused, so the
// library gives up at once instead of after its own time-outs (about 25 s
// per exchange in MIT 1.20, which has no setting to shorten them).
class SilentKdc {
public:
  // Listening is enough: the system completes the connection without an accept, so the client
  // believes it has been heard and waits. If any step fails, HangUp closes what was opened and
  // FPort stays 0, which the fixture's SetUp checks.
  SilentKdc() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FFd, 8) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      HangUp();
    else
      FPort = ntohs(a.sin_port);
  }
  ~SilentKdc() { HangUp(); }
  int Port() const { return FPort; }
  // A client has connected and waits for an answer.
  bool WaitAsked() const {
    // A listening socket is readable while a connection waits in its queue. Nothing accepts that
    // connection, so asking again gives the same answer at once.
    pollfd p{FFd, POLLIN, 0};
    return FFd >= 0 && ::poll(&p, 1, kIoTimeOutMs * 2) == 1;
  }
  // Setting the descriptor to -1 makes a second call do nothing. That is needed because a test,
  // EndSilence and the destructor may each call it.
  void HangUp() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

private:
  int FFd = -1;
  int FPort = 0;
};

// Atomic because it is raised on the step threads and read on the test's thread.
std::atomic<int> StepThreadsEnded{0};
// Points at the running fixture's FEnded. It is set before the hook is installed and used only
// through CountStepThread, so the hook has to be removed before the fixture goes away.
TqvEvent* StepThreadEnded = nullptr;

// Counts first and signals second, so a waiter woken by the event sees the new count.
void CountStepThread() {
  ++StepThreadsEnded;
  StepThreadEnded->Signal();
}

// Used in three places that must agree: the realm in the written configuration, the domain given
// to the client, and the text looked for in the error message.
constexpr const char* kSilentRealm = "SILENT.TEST";

// Steps whose KDC is the silent listener (realm SILENT.TEST); every helper
// thread a test started has ended before the realm's set-up comes back.
class NegotiateSilentKdc : public Negotiate {
protected:
  void SetUp() override {
    Negotiate::SetUp();
    // A return or skip inside the base SetUp ends only that function, so it has to be asked for
    // here. FOldConfig is then still empty, and the tear-down has nothing to undo.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(Silent.Port(), 0);
    const std::string config = Dir + "/silent-krb5.conf";
    // The listener speaks TCP only, and the udp_preference_limit of 1 makes the library turn to
    // TCP first. With both DNS lookups off, the KDC's address can come only from the [realms]
    // entry.
    std::ofstream(config) << "[libdefaults]\n default_realm = " << kSilentRealm
                          << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n udp_preference_limit = 1\n"
                          << "[realms]\n " << kSilentRealm << " = {\n  kdc = 127.0.0.1:" << Silent.Port() << "\n }\n";
    // Must be kept before the variable is overwritten. A non-empty value also serves as the mark
    // that there is something to restore.
    if (const char* old = ::getenv("KRB5_CONFIG")) FOldConfig = old;
    ::setenv("KRB5_CONFIG", config.c_str(), 1);
    // The event and the counter are ready before the hook is installed, as the first step thread
    // may end at any time after that.
    StepThreadEnded = &FEnded;
    StepThreadsEnded = 0;
    TqvGssContext::StepThreadDone = &CountStepThread;
  }
  // Ends the silence for tests that did not do so themselves; after an earlier EndSilence the call
  // returns at once.
  void TearDown() override { EndSilence(); }

  // Hangs up the silent KDC, waits for AThreads step threads in all to end
  // and restores the realm's configuration.
  void EndSilence(int AThreads = 1) {
    if (FOldConfig.empty()) return;
    // Comes before the wait, because the step threads are held up by the unanswered connection and
    // would otherwise run until the library's own time-outs.
    Silent.HangUp();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (StepThreadsEnded < AThreads) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{FEnded.Fd(), POLLIN, 0};
      // The event is reset before the count is read again. A thread that ends after the reset
      // signals anew and wakes the next poll, and one that ended before it has already been
      // counted.
      if (::poll(&p, 1, static_cast<int>(left.count())) == 1) FEnded.Reset();
    }
    EXPECT_GE(StepThreadsEnded.load(), AThreads) << "a step thread is still running";
    // Removed only after the wait, so that the last threads are still counted, and before FEnded
    // is destroyed with the fixture.
    TqvGssContext::StepThreadDone = nullptr;
    ::setenv("KRB5_CONFIG", FOldConfig.c_str(), 1);
    // An empty value makes further calls return at the top, so TearDown may follow a test that has
    // ended the silence itself.
    FOldConfig.clear();
  }

  SilentKdc Silent;
  TqvEvent FEnded;
  std::string FOldConfig;
};

TEST_F(NegotiateSilentKdc, MessagesAreDispatchedWhileTheKdcIsAskedAndItsFailureIsRaised) {
  bool stepping = false, dispatchedInStep = false, kdcAsked = false;
  // The handler runs only when messages are dispatched. It waits until the KDC has been asked and
  // then hangs up, so it succeeds only if the exchange goes on in another thread while the calling
  // one dispatches messages.
  const TqvMessageWindow window = AllocateMessageWindow([&](TqvMessage&) {
    dispatchedInStep = stepping;
    kdcAsked = Silent.WaitAsked();
    Silent.HangUp();
  });
  // Posted before the step begins, so the message is waiting when Step starts. The stepping flag
  // then tells a dispatch inside Step from one before or after it.
  ASSERT_TRUE(PostMessage(window, WM_USER, 0, 0));
  TqvGssContext context;
  TqvByteArray token;
  stepping = true;
  try {
    context.Step(User(), kSilentRealm, Pass(), "HTTP/localhost", {}, token);
    ADD_FAILURE() << "a token without a KDC";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), SEC_E_NO_AUTHENTICATING_AUTHORITY) << e.Message();
    EXPECT_NE(e.Message().find(kSilentRealm), std::string::npos) << e.Message();
  }
  stepping = false;
  ReleaseMessageWindow(window);
  EXPECT_TRUE(dispatchedInStep);
  EXPECT_TRUE(kdcAsked);
  EXPECT_TRUE(token.empty());
}

struct AbortCase {
  const char* Name;
  // When false, the handler itself aborts from inside the step, on the same thread. When true, no
  // message may be dispatched during the step, so the abort has to come from outside.
  bool DisableGuiProcessing;  // then another thread aborts, and the message waits
};
void PrintTo(const AbortCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class NegotiateAbort : public NegotiateSilentKdc, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(NegotiateAbort, EndsTheWaitAndTheNextStepStartsAfresh) {
  const AbortCase& c = GetParam();
  TqvTcpClientConnection connection;
  connection.SetDisableGuiProcessing(c.DisableGuiProcessing);
  // Holds pointers to the connection's abort event and flag, so the connection has to outlive each
  // step that uses it.
  const TqvGssWait wait{connection.DisableGuiProcessing(), &connection.AbortEvent(), connection.AbortedFlag()};
  bool stepping = false, dispatchedInStep = false, kdcAsked = false;
  const TqvMessageWindow window = AllocateMessageWindow([&](TqvMessage&) {
    dispatchedInStep = stepping;
    if (c.DisableGuiProcessing) return;
    kdcAsked = Silent.WaitAsked();
    connection.Abort();
  });
  ASSERT_TRUE(PostMessage(window, WM_USER, 0, 0));
  std::thread aborter;
  if (c.DisableGuiProcessing)
    aborter = std::thread([&] {
      kdcAsked = Silent.WaitAsked();
      connection.Abort();
    });
  TqvGssContext context;
  TqvByteArray token;
  stepping = true;
  try {
    context.Step(User(), kSilentRealm, Pass(), "HTTP/localhost", {}, token, wait);
    // Must not return from the test here: a std::thread that is destroyed while still joinable
    // ends the process, and the join comes further down.
    ADD_FAILURE() << "a token without a KDC";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), ECANCELED) << e.Message();
  } catch (const Exception& e) {
    ADD_FAILURE() << e.Message();
  }
  stepping = false;
  // The join comes before kdcAsked is read, since the aborter thread may be the one that writes
  // it.
  if (aborter.joinable()) aborter.join();
  EXPECT_TRUE(kdcAsked);
  EXPECT_EQ(dispatchedInStep, !c.DisableGuiProcessing);
  // Delivers the message that waited when processing was disabled, while the window and the
  // variables its handler refers to still exist. The checks above have been made by then, as the
  // handler sets dispatchedInStep again.
  ProcessMessages();
  ReleaseMessageWindow(window);

  // The abandoned handshake is gone: nothing to continue.
  const TqvByteArray someToken{0x60, 0x01, 0x00};
  try {
    context.Step(User(), kSilentRealm, Pass(), "HTTP/localhost", someToken, token, wait);
    ADD_FAILURE() << "continued";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), SEC_E_INVALID_HANDLE) << e.Message();
  }
  // A new step against the realm succeeds once the abandoned thread is done.
  EndSilence();
  // The abort stays in force until it is cleared, and the next step, which gets the same wait
  // settings, would be cancelled as well.
  connection.ClearAbort();
  ASSERT_NO_THROW(context.Step(User(), Realm(), Pass(), "HTTP/localhost", {}, token, wait));
  const Accepted accepted = Accept(Keytab(), "HTTP@localhost", token);
  EXPECT_TRUE(accepted.Ok) << accepted.Error;
  EXPECT_EQ(accepted.Client, Principal());
}

INSTANTIATE_TEST_SUITE_P(Cases, NegotiateAbort,
                         ::testing::Values(AbortCase{"MessageCallsAbort", false},
                                           AbortCase{"DisableGuiProcessing", true}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// A step that waits for a KDC holds no lock that other requesters need.
TEST_F(NegotiateSilentKdc, OtherRequestersAreAnsweredWhileAStepWaitsForTheKdc) {
  TqvUrlParser url;
  url.Parse("http://127.0.0.1:21");
  // Only the two addresses matter: they tell the requesters apart, so the equal values do no harm.
  const int waitingOwner = 0, otherOwner = 0;
  std::string waitingError;
  std::thread waiting([&] {
    TqvStringList challenges;
    challenges.Add("Negotiate");
    std::string value;
    bool newConnection = false;
    try {
      TqvHttpAuthorization::Authorize(url, "CONNECT", std::string(kSilentRealm) + "\\" + User(), Pass(), challenges,
                                      &waitingOwner, value, newConnection, TqvGssWait{true, nullptr, nullptr});
      waitingError = "answered: " + value;
    } catch (const EqvSSPIError& e) {
      waitingError = e.Message();
    }
  });
  // The second requester starts only after the first is known to be waiting for the KDC. Otherwise
  // its answer might come before there was anything to wait for.
  const bool asked = Silent.WaitAsked();
  TqvEvent answered;
  std::string value;
  std::thread other([&] {
    TqvStringList challenges;
    challenges.Add("Basic realm=\"r\"");
    bool newConnection = false;
    TqvHttpAuthorization::Authorize(url, "CONNECT", "u", "p", challenges, &otherOwner, value, newConnection);
    answered.Signal();
  });
  pollfd p{answered.Fd(), POLLIN, 0};
  // Taken before EndSilence, while the KDC is still silent. Measured later, a Basic answer that
  // had been held up by the waiting step would also look as if it were in time.
  const bool inTime = ::poll(&p, 1, kIoTimeOutMs) == 1;
  // Has to come before the joins: the waiting thread cannot end until the KDC hangs up, nor could
  // the other one if it were blocked behind it.
  EndSilence();
  other.join();
  waiting.join();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(inTime) << "the Basic answer waited for the KDC";
  EXPECT_EQ(value, "Basic dTpw");
  // Nothing else was offered: the Kerberos reason is raised.
  EXPECT_NE(waitingError.find(kSilentRealm), std::string::npos) << waitingError;
}

// The proxy hands its connection's settings down: an Abort of the client's
// connection, posted while the step waits, ends the open.
TEST_F(NegotiateSilentKdc, AbortOfTheProxyConnectionEndsAnOpenThroughSquid) {
  TestPeer ftpPeer("vsftpd");
  QV_REQUIRE_PEER(ftpPeer);
  TestPeer squid("squid", {{"AUTH", "negotiate"}, {"KRB5_STATE", Kdc->Value("STATE")}});
  QV_REQUIRE_PEER(squid);
  TqvFtp ftp;
  ConfigureFtp(ftp, ftpPeer, squid, std::string(kSilentRealm) + "\\" + User(), Pass());
  bool aborted = false;
  const TqvMessageWindow window = AllocateMessageWindow([&](TqvMessage&) {
    aborted = true;
    ftp.GetConnection().Abort();
  });
  bool kdcAsked = false;
  // Posts only once the KDC has been asked, so the abort strikes during the Kerberos step and not
  // earlier in the open. The handler itself runs on the thread that is inside Open.
  std::thread poster([&] {
    kdcAsked = Silent.WaitAsked();
    PostMessage(window, WM_USER, 0, 0);
  });
  try {
    ftp.Open();
    ADD_FAILURE() << "connected";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), ECANCELED) << e.Message();
  } catch (const Exception& e) {
    ADD_FAILURE() << e.Message();
  }
  // Joined before the window is released, so that the thread cannot post to a window that is gone,
  // and before kdcAsked is read.
  poster.join();
  ReleaseMessageWindow(window);
  EXPECT_TRUE(kdcAsked);
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(ftp.Active());
}

}  // namespace
