// NTLMv2 against the published protocol vectors, the client's handling of
// odd CHALLENGE messages, the security contexts and the NTLM/Negotiate
// scheme of the authorization registry.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/qvHttpAuth.h"
#include "http/qvNtlm.h"
#include "http/qvSspiAuth.h"
#include "tests/http/httpTestSupport.h"
#include "tests/http/test_ntlm_server.h"
#include "util/qvEncoder.h"

using namespace qv;
using ntlmtest::Bytes;
using ntlmtest::Hex;

namespace {

// MS-NLMP 4.2.4: NTLMv2 authentication.
const TqvNtlmNonce kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// These eight bytes also sit inside kBlob and close kLmV2, and the proofs are computed over them.
// Changing them invalidates the expected strings below.
const TqvNtlmNonce kClientChallenge = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
constexpr std::uint32_t kVectorFlags = 0xe28a8233;
const char* const kNtOwfV2 = "0c868a403bfd7a93a3001ef22ef02e3f";
const char* const kNtProofStr = "68cd0ab851e51c96aabc927bebef6a1c";
// The part of the NT response after the proof: 8 fixed bytes, 8 of time, 8 of client challenge, 4
// reserved, then the 36 bytes of target information and 4 closing zeros, 68 bytes in all. The time
// is zero, which is why FixedValues defaults to zero.
const char* const kBlob =
    "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000"
    "02000c0044006f006d00610069006e00" "01000c005300650072007600650072000000000000000000";
// A 16-byte proof followed by the client challenge, 24 bytes.
const char* const kLmV2 = "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa";
const char* const kSessionBaseKey = "8de40ccadbc14a82f15cb0ad0de95ca3";

// The vectors' target information: domain "Domain", server "Server".
TqvByteArray VectorTargetInfo() { return ntlmtest::TargetInfo("Domain", "Server"); }

// Comes to 104 bytes: 56 of header, 12 for the name "Server" in UTF-16 and 36 of target
// information. The truncation and field tests below patch it at fixed offsets, so another name or
// pair list would shift what they change.
TqvByteArray VectorChallenge() {
  return ntlmtest::BuildChallenge(kVectorFlags, kServerChallenge, NtlmUnicode("Server"), VectorTargetInfo());
}

// Fixes the client challenge and time while a test runs.
class FixedValues {
public:
  // Passes on the address of a member, so the values hold only while this object lives. Use one at
  // a time: the destructor sets the pointer to null and does not bring back the values of an
  // enclosing object.
  explicit FixedValues(std::uint64_t ATime = 0, TqvNtlmNonce AChallenge = kClientChallenge) {
    FValues.ClientChallenge = AChallenge;
    FValues.Time = ATime;
    ntlm_internal::SetTestValues(&FValues);
  }
  ~FixedValues() { ntlm_internal::SetTestValues(nullptr); }

private:
  ntlm_internal::TqvNtlmTestValues FValues;
};

// Runs the action and returns the code of the EqvSSPIError it raises, or 0 if it raises nothing.
// Exceptions of other types pass through, so an unexpected one still fails the test.
template <class F>
std::int32_t SspiErrorOf(F AAction) {
  try {
    AAction();
  } catch (const EqvSSPIError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Runs a whole handshake on a fresh client. Negotiate has to come before Authenticate, which
// otherwise raises SEC_E_OUT_OF_SEQUENCE. Callers that verify the answer ask for the NEGOTIATE
// bytes through ANegotiate, because a MIC covers them.
TqvByteArray AuthenticateFor(const TqvByteArray& AChallenge, const std::string& AUser = "User",
                             const std::string& ADomain = "Domain", const std::string& APassword = "Password",
                             TqvByteArray* ANegotiate = nullptr) {
  TqvNtlmClient client;
  client.SetCredentials(AUser, ADomain, APassword);
  const TqvByteArray negotiate = client.Negotiate();
  if (ANegotiate) *ANegotiate = negotiate;
  return client.Authenticate(AChallenge);
}

}  // namespace

// ---------------------------------------------------------------------------
// The computations

TEST(NtlmV2, PublishedVectors) {
  // The NTLMv2 key is derived from this password hash, so a wrong value here explains failures in
  // the checks that follow.
  EXPECT_EQ(Hex(NtOwfV1("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
  const TqvNtlmKey key = NtOwfV2("Password", "User", "Domain");
  EXPECT_EQ(Hex(key), kNtOwfV2);
  // The user name is upper-cased, the domain is not.
  EXPECT_EQ(Hex(NtOwfV2("Password", "user", "Domain")), kNtOwfV2);
  // A client that upper-cased the domain as well would get the same key for both spellings and
  // fail here.
  EXPECT_NE(Hex(NtOwfV2("Password", "User", "DOMAIN")), kNtOwfV2);

  const TqvByteArray pairs = VectorTargetInfo();
  // The proof is keyed with the NTLMv2 hash and covers the server challenge and the blob. Time 0
  // and the fixed client challenge are therefore needed to reproduce the published bytes.
  const TqvNtlmV2Response r = ComputeNtlmV2Response(key, kServerChallenge, kClientChallenge, 0, pairs);
  // The first 16 bytes are checked alone before the whole response, so that a failure shows
  // whether the proof or the blob after it differs.
  EXPECT_EQ(Hex(std::span(r.NtChallengeResponse).first(16)), kNtProofStr);
  EXPECT_EQ(Hex(r.NtChallengeResponse), std::string(kNtProofStr) + kBlob);
  EXPECT_EQ(Hex(r.LmChallengeResponse), kLmV2);
  EXPECT_EQ(Hex(r.SessionBaseKey), kSessionBaseKey);
}

// Takes the same vectors through the client and its message layout, where PublishedVectors calls
// the computations directly.
TEST(NtlmV2, AuthenticateMessageCarriesTheVectorResponses) {
  FixedValues fixed;
  TqvByteArray negotiate;
  const TqvByteArray m = AuthenticateFor(VectorChallenge(), "User", "Domain", "Password", &negotiate);
  // Strict servers want the version in both messages.
  EXPECT_EQ(negotiate.size(), 40u);
  // Eight bytes of signature with its terminating zero, then message type 1 as a little-endian
  // 32-bit value.
  EXPECT_EQ(Hex(std::span(negotiate).first(12)), "4e544c4d5353500001000000");
  const auto a = ntlmtest::ParseAuthenticate(m);
  ASSERT_TRUE(a);
  // Equality with the whole published response also shows that the client adds no pair of its own
  // when the server sends no timestamp.
  EXPECT_EQ(Hex(a->Nt), std::string(kNtProofStr) + kBlob);
  EXPECT_EQ(Hex(a->Lm), kLmV2);
  EXPECT_EQ(ntlmtest::FromUtf16(a->User), "User");
  EXPECT_EQ(ntlmtest::FromUtf16(a->Domain), "Domain");
  EXPECT_TRUE(a->Workstation.empty());
  EXPECT_TRUE(a->SessionKey.empty());
  // The client settles on one character set. OemServerGetsNamesAsBytes expects these two flags the
  // other way round.
  EXPECT_TRUE(a->Flags & NTLMSSP_NEGOTIATE_UNICODE);
  EXPECT_FALSE(a->Flags & NTLMSSP_NEGOTIATE_OEM);
  // No timestamp from the server: no MIC.
  EXPECT_EQ(Hex(a->Mic), std::string(32, '0'));
}

TEST(NtlmV2, ServerTimestampBringsAMicAndNoLmResponse) {
  // The two 32-bit halves differ, so the checks below would notice them swapped. The local clock
  // is fixed at 42, which cannot be mistaken for this value.
  constexpr std::uint64_t serverTime = 0x01d9f00012345678ull;
  FixedValues fixed(/*ATime=*/42);
  const TqvByteArray challenge = ntlmtest::BuildChallenge(
      ntlmtest::kServerFlags, kServerChallenge, NtlmUnicode("Domain"), ntlmtest::TargetInfo("Domain", "Server", serverTime));
  TqvByteArray negotiate;
  const TqvByteArray m = AuthenticateFor(challenge, "User", "Domain", "Password", &negotiate);
  const auto a = ntlmtest::ParseAuthenticate(m);
  ASSERT_TRUE(a);
  // With a server timestamp the LM response is still 24 bytes long, all zero: 48 hex digits.
  EXPECT_EQ(Hex(a->Lm), std::string(48, '0'));
  // The blob's time is the server's, not the clock's.
  ASSERT_GE(a->Nt.size(), 32u);
  // The time starts at 24 in the NT response: 16 bytes of proof, then the 8 fixed bytes that open
  // the blob. The low half comes first.
  EXPECT_EQ(ntlmtest::Get32(a->Nt, 24), static_cast<std::uint32_t>(serverTime));
  EXPECT_EQ(ntlmtest::Get32(a->Nt, 28), static_cast<std::uint32_t>(serverTime >> 32));
  const auto v = ntlmtest::Verify(negotiate, challenge, m, "Password");
  EXPECT_TRUE(v.Proof);
  // MicClaimed and Mic are checked separately: the message has to announce a MIC, and the MIC has
  // to be right.
  EXPECT_TRUE(v.MicClaimed);
  EXPECT_TRUE(v.Mic);
  // The server's pairs stay in the blob, with the flags added.
  std::vector<std::uint16_t> ids;
  for (const auto& pair : ntlmtest::BlobPairs(a->Nt)) ids.push_back(pair.Id);
  // The order counts as well. The server's three pairs keep their places and MsvAvFlags, the pair
  // that announces the MIC, comes last.
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{MsvAvNbDomainName, MsvAvNbComputerName, MsvAvTimestamp, MsvAvFlags}));

  // A MIC over other messages does not verify: it covers the NEGOTIATE too.
  TqvByteArray otherNegotiate = negotiate;
  // Byte 12 is the first byte of the flags, right after the signature and the type. One changed
  // bit there leaves the message the same length but must change the MIC.
  otherNegotiate[12] ^= 1;
  EXPECT_FALSE(ntlmtest::Verify(otherNegotiate, challenge, m, "Password").Mic);
  // The key comes from the password, so a wrong one already fails at the proof.
  EXPECT_FALSE(ntlmtest::Verify(negotiate, challenge, m, "wrong").Proof);
}

// No FixedValues here, so both handshakes take the real clock and real random bytes. With the same
// challenge and credentials, only those can make the two answers differ.
TEST(NtlmV2, ClockAndRandomChallengeWithoutTestValues) {
  const TqvByteArray first = AuthenticateFor(VectorChallenge());
  const TqvByteArray second = AuthenticateFor(VectorChallenge());
  const auto a = ntlmtest::ParseAuthenticate(first);
  const auto b = ntlmtest::ParseAuthenticate(second);
  ASSERT_TRUE(a && b);
  // Client challenges at 32..40 of the blob differ between handshakes.
  EXPECT_NE(Hex(std::span(a->Nt).subspan(32, 8)), Hex(std::span(b->Nt).subspan(32, 8)));
  // The time is now: after 2020 (FILETIME 0x01d5c0...) and before 2100.
  const std::uint64_t time = ntlmtest::Get32(a->Nt, 24) | std::uint64_t(ntlmtest::Get32(a->Nt, 28)) << 32;
  // FILETIME counts 100 ns steps from 1601. A time in Unix seconds, or in 100 ns steps from 1970,
  // would fall below this bound.
  EXPECT_GT(time, 0x01d5c00000000000ull);
  EXPECT_LT(time, 0x0250000000000000ull);
}

TEST(NtlmV2, OemServerGetsNamesAsBytes) {
  FixedValues fixed;
  // Swaps the character set bit and leaves the other server flags as they were, so differences in
  // the answer come from the character set.
  const std::uint32_t flags = (ntlmtest::kServerFlags & ~NTLMSSP_NEGOTIATE_UNICODE) | NTLMSSP_NEGOTIATE_OEM;
  const TqvByteArray challenge = ntlmtest::BuildChallenge(flags, kServerChallenge, {}, VectorTargetInfo());
  TqvByteArray negotiate;
  const TqvByteArray m = AuthenticateFor(challenge, "User", "Domain", "Password", &negotiate);
  const auto a = ntlmtest::ParseAuthenticate(m);
  ASSERT_TRUE(a);
  // Compared byte for byte without conversion: "User" takes 4 bytes here, where UTF-16 would take
  // 8.
  EXPECT_EQ(std::string(a->User.begin(), a->User.end()), "User");
  EXPECT_EQ(std::string(a->Domain.begin(), a->Domain.end()), "Domain");
  EXPECT_TRUE(a->Flags & NTLMSSP_NEGOTIATE_OEM);
  EXPECT_FALSE(a->Flags & NTLMSSP_NEGOTIATE_UNICODE);
  // The key is always computed over UTF-16.
  EXPECT_TRUE(ntlmtest::Verify(negotiate, challenge, m, "Password", /*AUnicode=*/false).Proof);
}

// ---------------------------------------------------------------------------
// Odd CHALLENGE messages: what is missing or out of range counts as empty,
// nothing outside the message is read.

TEST(NtlmChallenge, SquidFakeHelperChallenge) {
  // As squid's ntlm_fake_auth sends it: 49 bytes, the target name offset
  // 0xaaaaaaae, no target information.
  TqvByteArray m(49, 0);
  // Eight bytes, so the terminating zero of the literal is copied as part of the signature.
  std::memcpy(m.data(), "NTLMSSP", 8);
  ntlmtest::Put32(m, 8, 2);
  // Length and maximum length of the target name, with its offset at 16. The length of 12 is
  // plausible; only the offset points outside the 49 bytes. The target information fields at 40 to
  // 47 stay zero, so that field is empty too.
  ntlmtest::Put16(m, 12, 12);
  ntlmtest::Put16(m, 14, 12);
  ntlmtest::Put32(m, 16, 0xaaaaaaae);
  ntlmtest::Put32(m, 20, NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_REQUEST_TARGET);
  // Fills the server challenge at 24 to 31 with 0x10 to 0x17, which makes a shifted read visible
  // in the comparison below.
  for (int i = 0; i < 8; ++i) m[24 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x10 + i);
  TqvNtlmChallenge c;
  ASSERT_TRUE(ParseNtlmChallenge(m, c));
  EXPECT_TRUE(c.TargetName.empty());
  EXPECT_TRUE(c.TargetInfo.empty());
  EXPECT_EQ(Hex(c.ServerChallenge), "1011121314151617");

  TqvByteArray negotiate;
  // The parser accepting the message is not enough: the client also has to build an answer from
  // it, here for a user without a domain.
  const TqvByteArray auth = AuthenticateFor(m, "ftptest", "", "pw", &negotiate);
  const auto a = ntlmtest::ParseAuthenticate(auth);
  ASSERT_TRUE(a);
  EXPECT_TRUE(ntlmtest::BlobPairs(a->Nt).empty());
  // Blob: proof, 28 fixed bytes, MsvAvEOL, 4 reserved.
  EXPECT_EQ(a->Nt.size(), 16u + 28u + 4u + 4u);
  EXPECT_TRUE(ntlmtest::Verify(negotiate, m, auth, "pw").Proof);
}

TEST(NtlmChallenge, EveryTruncationIsRefusedOrReadWithinBounds) {
  const TqvByteArray full = VectorChallenge();
  // Runs from 0 to 103 bytes. The complete message of 104 bytes is left out because its target
  // information is not empty.
  for (std::size_t size = 0; size < full.size(); ++size) {
    const TqvByteArray part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
    TqvNtlmChallenge c;
    const bool ok = ParseNtlmChallenge(part, c);
    // 32 bytes reach to the end of the server challenge (24 + 8), the last field an answer cannot
    // do without. A cut after that costs only the target information.
    EXPECT_EQ(ok, size >= 32) << size;
    if (!ok) {
      // The client has to report the parser's refusal as an error, not answer from a half-filled
      // challenge.
      EXPECT_EQ(SspiErrorOf([&] { AuthenticateFor(part); }), SEC_E_INVALID_TOKEN) << size;
      continue;
    }
    // The fields reach to the end of the message: cut, they are empty.
    EXPECT_TRUE(c.TargetInfo.empty()) << size;
    EXPECT_NO_THROW(AuthenticateFor(part)) << size;
  }
}

// One change to the vector challenge and what has to survive it. TargetInfoKept concerns the raw
// list and PairsKept the pairs read from it. They are separate because a list can lie within the
// message and still hold a damaged pair.
struct FieldCase {
  const char* Name;
  std::function<void(TqvByteArray&)> Change;
  bool TargetInfoKept;
  std::size_t PairsKept;
};
// GoogleTest finds this overload by argument type and prints the case name in failures. Without it
// the struct would appear as raw bytes.
void PrintTo(const FieldCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class NtlmChallengeFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(NtlmChallengeFields, OutOfRangeIsEmpty) {
  TqvByteArray m = VectorChallenge();
  GetParam().Change(m);
  TqvNtlmChallenge c;
  ASSERT_TRUE(ParseNtlmChallenge(m, c));
  // A field counts as a whole or not at all. In InfoLengthPastEnd the information would end at 68
  // + 37 = 105, one byte past the 104 of the message, and the result is an empty list, not a
  // shortened one.
  EXPECT_EQ(!c.TargetInfo.empty(), GetParam().TargetInfoKept);
  FixedValues fixed;
  TqvByteArray negotiate;
  const TqvByteArray auth = AuthenticateFor(m, "User", "Domain", "Password", &negotiate);
  const auto a = ntlmtest::ParseAuthenticate(auth);
  ASSERT_TRUE(a);
  // Reading stops at the first pair that does not fit, and the pairs before it stay. In
  // PairHeaderCut 18 bytes hold one pair of 16 and 2 bytes of a header that needs 4, so 1 pair is
  // left. InfoWithoutEol ends exactly after the second pair and keeps 2.
  EXPECT_EQ(ntlmtest::BlobPairs(a->Nt).size(), GetParam().PairsKept);
  // The changes leave the server challenge alone, and the proof covers the blob as it was sent, so
  // it has to verify whichever pairs were dropped.
  EXPECT_TRUE(ntlmtest::Verify(negotiate, m, auth, "Password").Proof);
}

// The vector challenge: target name at 56 (12 bytes), target information
// at 68 (36 bytes: two pairs of 16, MsvAvEOL).
INSTANTIATE_TEST_SUITE_P(
    Fields, NtlmChallengeFields,
    ::testing::Values(
        FieldCase{"InfoOffsetPastEnd", [](TqvByteArray& m) { ntlmtest::Put32(m, 44, 0xfffffff0); }, false, 0},
        FieldCase{"InfoLengthPastEnd", [](TqvByteArray& m) { ntlmtest::Put16(m, 40, 37); }, false, 0},
        FieldCase{"InfoLengthMax", [](TqvByteArray& m) { ntlmtest::Put16(m, 40, 0xffff); }, false, 0},
        FieldCase{"NameOffsetPastEnd", [](TqvByteArray& m) { ntlmtest::Put32(m, 16, 0xaaaaaaae); }, true, 2},
        FieldCase{"InfoWithoutEol", [](TqvByteArray& m) { ntlmtest::Put16(m, 40, 32); }, true, 2},
        // The second pair claims more bytes than the list has.
        FieldCase{"PairOverrunsList", [](TqvByteArray& m) { ntlmtest::Put16(m, 68 + 16 + 2, 40); }, true, 1},
        FieldCase{"PairHeaderCut", [](TqvByteArray& m) { ntlmtest::Put16(m, 40, 18); }, true, 1}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(NtlmChallenge, NoChallengeIsRefused) {
  const TqvByteArray good = VectorChallenge();
  struct Case {
    const char* Name;
    std::function<void(TqvByteArray&)> Change;
  };
  // Each case damages one thing in an otherwise valid challenge, so a refusal can be put down to
  // that change.
  const Case cases[] = {
      {"Signature", [](TqvByteArray& m) { m[0] = 'X'; }},
      {"NegotiateType", [](TqvByteArray& m) { ntlmtest::Put32(m, 8, 1); }},
      {"AuthenticateType", [](TqvByteArray& m) { ntlmtest::Put32(m, 8, 3); }},
      {"NoCharacterSet",
       [](TqvByteArray& m) {
         // Clears both character set bits at offset 20 and keeps the rest. Neither encoding is
         // then agreed for the names in the answer.
         ntlmtest::Put32(m, 20, ntlmtest::Get32(m, 20) & ~(NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM));
       }},
      {"Empty", [](TqvByteArray& m) { m.clear(); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    TqvByteArray m = good;
    c.Change(m);
    EXPECT_EQ(SspiErrorOf([&] { AuthenticateFor(m); }), SEC_E_INVALID_TOKEN) << c.Name;
  }
  // Without the NEGOTIATE first there is nothing for the MIC to cover.
  TqvNtlmClient client;
  client.SetCredentials("User", "Domain", "Password");
  // Credentials are set and the challenge is valid, so the missing Negotiate call is the only
  // reason left to refuse.
  EXPECT_EQ(SspiErrorOf([&] { client.Authenticate(good); }), SEC_E_OUT_OF_SEQUENCE);
}

// ---------------------------------------------------------------------------
// Credentials and contexts

TEST(NtlmIdentity, DomainSplit) {
  struct Case {
    const char* Text;
    const char* Domain;
    const char* User;
  };
  // A backslash takes precedence over a slash, even one further left: "a/b\c" gives domain "a/b"
  // and user "c". Without a backslash the slash splits. "user@REALM" is not split, and either part
  // may be empty.
  const Case cases[] = {
      {"PORTULAN\\ftptest", "PORTULAN", "ftptest"}, {"PORTULAN/ftptest", "PORTULAN", "ftptest"},
      {"a\\b/c", "a", "b/c"},                       {"a/b\\c", "a/b", "c"},
      {"ftptest", "", "ftptest"},                   {"\\ftptest", "", "ftptest"},
      {"dom\\", "dom", ""},                         {"user@REALM", "", "user@REALM"},
  };
  for (const Case& c : cases) {
    TqvAuthIdentity identity(c.Text, "pw");
    EXPECT_EQ(identity.Domain(), c.Domain) << c.Text;
    EXPECT_EQ(identity.User(), c.User) << c.Text;
    const TqvAuthIdentityData& data = identity.GetAuthData();
    EXPECT_EQ(data.Flags, 1u);
    // The lengths count characters without the terminating zero.
    EXPECT_EQ(data.DomainLength, std::strlen(c.Domain)) << c.Text;
    // An empty domain is passed as a null pointer, not as a pointer to an empty string. The empty
    // password below follows the same rule.
    EXPECT_EQ(data.Domain == nullptr, *c.Domain == 0) << c.Text;
    EXPECT_EQ(data.UserLength, std::strlen(c.User)) << c.Text;
    EXPECT_EQ(data.PasswordLength, 2u);
  }
  TqvAuthIdentity noPassword("u", "");
  EXPECT_EQ(noPassword.GetAuthData().Password, nullptr);
}

namespace {

// Replaces the content of the stream and leaves the position at APosition. Truncating first
// matters because the streams are reused, and the tail of a longer earlier token would otherwise
// follow the new bytes.
TqvMemoryStream& Fill(TqvMemoryStream& AStream, const TqvByteArray& ABytes, std::int64_t APosition = 0) {
  AStream.SetSize(0);
  AStream.WriteBytes(ABytes);
  AStream.SetPosition(APosition);
  return AStream;
}

}  // namespace

TEST(NtlmContext, StreamContractOfTheThreeLegs) {
  FixedValues fixed;
  TqvNtAuthClientSspi context;
  TqvAuthIdentity identity("Domain\\User", "Password");
  TqvMemoryStream stream;
  // A stream positioned at its end holds no input: the first step.
  Fill(stream, Bytes("0102"), 2);
  // False means that another leg is needed. The token replaces what the stream held and the
  // position returns to 0: the two bytes written above are gone and 40 bytes remain.
  EXPECT_FALSE(context.GenerateToken("NTLM", stream, &identity, "HTTP/ftp.example"));
  EXPECT_EQ(stream.Position(), 0);
  const TqvByteArray negotiate = stream.Bytes();
  ASSERT_EQ(negotiate.size(), 40u);
  EXPECT_TRUE(context.HasContext());

  // The input token is what follows the position.
  TqvByteArray withPrefix = Bytes("ffff");
  const TqvByteArray challenge = VectorChallenge();
  withPrefix.insert(withPrefix.end(), challenge.begin(), challenge.end());
  // Position 2 skips the "ffff" prefix. A context that read from the start would find no signature
  // and refuse the token.
  Fill(stream, withPrefix, 2);
  // The package name is matched without regard to case, and true reports that this leg completes
  // the handshake.
  EXPECT_TRUE(context.GenerateToken("ntlm", stream, &identity, "HTTP/ftp.example"));
  EXPECT_EQ(stream.Position(), 0);
  const auto a = ntlmtest::ParseAuthenticate(stream.Bytes());
  ASSERT_TRUE(a);
  EXPECT_EQ(Hex(a->Nt), std::string(kNtProofStr) + kBlob);
  EXPECT_TRUE(ntlmtest::Verify(negotiate, challenge, stream.Bytes(), "Password").Proof);

  // A complete handshake takes no further token.
  Fill(stream, challenge);
  EXPECT_EQ(SspiErrorOf([&] { context.GenerateToken("NTLM", stream, &identity, "HTTP/x"); }), SEC_E_OUT_OF_SEQUENCE);
  // A first step starts over.
  stream.SetSize(0);
  // An empty input always means a first step, even on a context that has just completed or refused
  // a token. The result is a new NEGOTIATE of 40 bytes.
  EXPECT_FALSE(context.GenerateToken("NTLM", stream, &identity, "HTTP/x"));
  EXPECT_EQ(stream.Size(), 40);
  // Drops the credentials together with the handshake, so nothing of the identity carries over to
  // a later use.
  context.ResetContext();
  EXPECT_FALSE(context.HasContext());
  EXPECT_FALSE(context.HasCredentials());
}

TEST(NtlmContext, CredentialsOfTheFirstStepAnswerTheChallenge) {
  FixedValues fixed;
  TqvNtAuthClientSspi context;
  TqvMemoryStream stream;
  TqvAuthIdentity first("Domain\\User", "Password");
  context.GenerateToken("NTLM", stream, &first, "HTTP/x");
  TqvAuthIdentity other("Else\\Other", "Other");
  Fill(stream, VectorChallenge());
  // The second step passes a different identity on purpose. The vector user and proof in the
  // answer show that the name, domain and password of the first step were used.
  context.GenerateToken("NTLM", stream, &other, "HTTP/x");
  const auto a = ntlmtest::ParseAuthenticate(stream.Bytes());
  ASSERT_TRUE(a);
  EXPECT_EQ(ntlmtest::FromUtf16(a->User), "User");
  EXPECT_EQ(Hex(a->Nt), std::string(kNtProofStr) + kBlob);
}

TEST(NtlmContext, Failures) {
  TqvMemoryStream stream;
  TqvAuthIdentity identity("u", "p");
  {
    TqvNtAuthClientSspi context;
    // A token without a handshake to continue.
    Fill(stream, VectorChallenge());
    // The code tells this apart from a finished handshake: with no handshake begun it is
    // SEC_E_INVALID_HANDLE, after a complete one SEC_E_OUT_OF_SEQUENCE.
    EXPECT_EQ(SspiErrorOf([&] { context.GenerateToken("NTLM", stream, &identity, "HTTP/x"); }), SEC_E_INVALID_HANDLE);
  }
  {
    TqvNtAuthClientSspi context;
    // Empties the stream so that the call counts as a first step. The challenge from the block
    // above would otherwise be taken for a continuation.
    stream.SetSize(0);
    EXPECT_EQ(SspiErrorOf([&] { context.GenerateToken("Kerberos", stream, &identity, "HTTP/x"); }),
              SEC_E_SECPKG_NOT_FOUND);
    // No logon session to take an NTLM key from.
    stream.SetSize(0);
    EXPECT_EQ(SspiErrorOf([&] { context.GenerateToken("NTLM", stream, nullptr, "HTTP/x"); }), SEC_E_NO_CREDENTIALS);
    // Splits into domain "DOM" and an empty user. A domain and a password without a user name
    // count as no credentials.
    TqvAuthIdentity domainOnly("DOM\\", "p");
    stream.SetSize(0);
    EXPECT_EQ(SspiErrorOf([&] { context.GenerateToken("NTLM", stream, &domainOnly, "HTTP/x"); }),
              SEC_E_NO_CREDENTIALS);
    EXPECT_EQ(SspiErrorOf([&] { context.AcquireCredentials("NTLM", 1, &identity); }), SEC_E_UNSUPPORTED_FUNCTION);
  }
  {
    // A malformed challenge in the middle of a handshake.
    TqvNtAuthClientSspi context;
    stream.SetSize(0);
    context.GenerateToken("NTLM", stream, &identity, "HTTP/x");
    // Eleven bytes: the signature and three of the four bytes of the type, so the message ends
    // before its type can be read.
    Fill(stream, Bytes("4e544c4d53535000020000"));
    // Written out instead of using SspiErrorOf because the message text is checked too.
    try {
      context.GenerateToken("NTLM", stream, &identity, "HTTP/x");
      ADD_FAILURE() << "a cut challenge was answered";
    } catch (const EqvSSPIError& e) {
      EXPECT_EQ(e.ErrorCode(), SEC_E_INVALID_TOKEN);
      // rfind with position 0 tests for a prefix, so the message may go on after the system text.
      EXPECT_EQ(e.Message().rfind("The token supplied to the function is invalid", 0), 0u) << e.Message();
    }
  }
}

// ---------------------------------------------------------------------------
// The scheme, with scripted contexts: which package, which token, which
// connection, and when a context goes.

namespace {

// What one GenerateToken call does. A non-zero Raise wins over the other two members. The tests
// initialise by position, so the order of the members matters.
struct ScriptedStep {
  TqvByteArray Output;
  bool Complete = false;
  std::int32_t Raise = 0;
};

// The vectors run in parallel with one entry per GenerateToken call, including calls that end in
// an error. Created and Destroyed count contexts, not calls.
struct ContextLog {
  std::vector<std::string> Packages, Targets, Users, Domains;
  std::vector<TqvByteArray> Inputs;
  int Created = 0;
  int Destroyed = 0;
};

// Replaces the token generation and keeps the rest of the context, so the tests see only the
// decisions of the scheme. Log and steps are held by reference and shared by the contexts of one
// scheme: a script runs on when the scheme drops one context and makes another.
class ScriptedContext : public TqvNtAuthClientSspi {
public:
  ScriptedContext(ContextLog& ALog, std::vector<ScriptedStep>& ASteps) : FLog(ALog), FSteps(ASteps) {
    ++FLog.Created;
  }
  ~ScriptedContext() override { ++FLog.Destroyed; }
  bool GenerateToken(const std::string& APackage, TqvStream& AStream, TqvAuthIdentity* AIdentity,
                     const std::string& ATargetName) override {
    // Follows the contract of the real context: the input token is what lies between the position
    // and the end.
    TqvByteArray input(static_cast<std::size_t>(AStream.Size() - AStream.Position()));
    if (!input.empty()) AStream.ReadBuffer(input.data(), static_cast<std::int64_t>(input.size()));
    // Logged before the script is consulted, so that steps which raise are recorded as well.
    FLog.Packages.push_back(APackage);
    FLog.Targets.push_back(ATargetName);
    FLog.Inputs.push_back(input);
    FLog.Users.push_back(AIdentity ? AIdentity->User() : "<none>");
    FLog.Domains.push_back(AIdentity ? AIdentity->Domain() : "<none>");
    // A call beyond the script raises an error the tests do not expect, instead of reading the
    // front of an empty vector.
    if (FSteps.empty()) RaiseSspiError(SEC_E_INTERNAL_ERROR);
    // Copied, not referenced, because the erase on the next line destroys the element.
    const ScriptedStep step = FSteps.front();
    FSteps.erase(FSteps.begin());
    if (step.Raise) RaiseSspiError(step.Raise);
    // Hands the token over as the real context does: old content gone, position at 0.
    AStream.SetSize(0);
    AStream.WriteBytes(step.Output);
    AStream.SetPosition(0);
    return step.Complete;
  }

private:
  ContextLog& FLog;
  std::vector<ScriptedStep>& FSteps;
};

class ScriptedScheme : public TqvHttpNtlmAuthorization {
public:
  ContextLog Log;
  std::vector<ScriptedStep> Steps;

protected:
  // The hook through which the scheme obtains its contexts. Overriding it puts the script in place
  // of the real packages.
  std::unique_ptr<TqvNtAuthClientSspi> CreateContext() override {
    return std::make_unique<ScriptedContext>(Log, Steps);
  }
};

TqvStringList Challenges(const qvtest::Lines& ALines) { return qvtest::MakeList(ALines); }

TqvUrlParser TunnelUrl() {
  TqvUrlParser url;
  url.Parse("http://ftp.example:21");
  return url;
}

std::string Base64(const TqvByteArray& ABytes) {
  return TqvEncoder::EncodeText(std::string(ABytes.begin(), ABytes.end()), cmBase64);
}

}  // namespace

#if QV_HAVE_NEGOTIATE
TEST(NtlmScheme, NegotiatePreferredAndTheTokenFlow) {
  ScriptedScheme scheme;
  // The first step leaves the handshake open and the second completes it, so the script covers
  // both legs.
  scheme.Steps = {{Bytes("a1a2a3"), false}, {Bytes("b1b2"), true}};
  // Only the address identifies the requester; the value is not used.
  const int owner = 0;
  // Offered in either order, Negotiate is used.
  scheme.Authenticate(TunnelUrl(), "CONNECT", "PORTULAN\\ftptest", "pw",
                      Challenges({"NTLM", "Basic realm=\"r\"", "Negotiate"}), &owner);
  EXPECT_EQ(scheme.HeaderValue(), "Negotiate " + Base64(Bytes("a1a2a3")));
  EXPECT_TRUE(scheme.NewConnection());
  // The handshake is still open, so the context has to stay for the next leg with the same owner.
  EXPECT_EQ(scheme.ContextCount(), 1);
  // squid's middle leg: "Negotiate token=<base64>".
  scheme.Authenticate(TunnelUrl(), "CONNECT", "PORTULAN\\ftptest", "pw",
                      Challenges({"NTLM", "Negotiate token=" + Base64(Bytes("c1c2c3c4"))}), &owner);
  EXPECT_EQ(scheme.HeaderValue(), "Negotiate " + Base64(Bytes("b1b2")));
  EXPECT_FALSE(scheme.NewConnection());
  // The context goes as soon as its last token has been produced, without a call to
  // ReleaseContexts.
  EXPECT_EQ(scheme.ContextCount(), 0);
  EXPECT_EQ(scheme.Log.Destroyed, 1);

  EXPECT_EQ(scheme.Log.Packages, (std::vector<std::string>{"Negotiate", "Negotiate"}));
  ASSERT_EQ(scheme.Log.Inputs.size(), 2u);
  EXPECT_TRUE(scheme.Log.Inputs[0].empty());
  EXPECT_EQ(Hex(scheme.Log.Inputs[1]), "c1c2c3c4");
  // Called without the proxy's name, the URL's host names the service.
  EXPECT_EQ(scheme.Log.Targets[0], "HTTP/ftp.example");
  EXPECT_EQ(scheme.Log.Domains[0], "PORTULAN");
  EXPECT_EQ(scheme.Log.Users[0], "ftptest");
}

// Negotiate gives way to NTLM (or, through the registry, to Digest and
// Basic) only when it failed before the proxy saw a token of it.
TEST(NtlmScheme, NegotiateGivesWayOnlyBeforeItsFirstToken) {
  struct Case {
    const char* Name;
    qvtest::Lines Challenges;
    std::vector<ScriptedStep> Steps;
    bool NegotiateSent;              // a token went out earlier in this tunnel
    std::string Value;               // the answer
    std::int32_t Raised;             // or the error raised
    std::int32_t Pending;            // the Negotiate error kept for the registry
    std::vector<std::string> Packages;
  };
  const std::string ntlmToken = "NTLM " + Base64(Bytes("01"));
  // In noTicketThenNtlm the first scripted step fails under Negotiate and the second yields 01
  // under NTLM. The answer is the NTLM token, nothing is raised, and the Negotiate error stays
  // pending. In the last two cases the proxy has already seen a Negotiate token, so the error is
  // raised and NTLM is not tried although it is offered.
  const Case cases[] = {
      {"noTicketThenNtlm", {"Negotiate", "NTLM"}, {{{}, false, SEC_E_NO_CREDENTIALS}, {Bytes("01"), false}}, false,
       ntlmToken, 0, SEC_E_NO_CREDENTIALS, {"Negotiate", "NTLM"}},
      {"noKdcAndNoNtlmLeavesItToTheRegistry", {"Negotiate", "Basic realm=\"r\""},
       {{{}, false, SEC_E_NO_AUTHENTICATING_AUTHORITY}}, false, "", 0, SEC_E_NO_AUTHENTICATING_AUTHORITY,
       {"Negotiate"}},
      {"ntlmFailingTooKeepsTheNegotiateError", {"Negotiate", "NTLM"},
       {{{}, false, SEC_E_TARGET_UNKNOWN}, {{}, false, SEC_E_NO_CREDENTIALS}}, false, "", 0, SEC_E_TARGET_UNKNOWN,
       {"Negotiate", "NTLM"}},
      {"continuationFailureRaises", {"Negotiate token=" + Base64(Bytes("c1")), "NTLM"},
       {{{}, false, SEC_E_LOGON_DENIED}}, false, "", SEC_E_LOGON_DENIED, 0, {"Negotiate"}},
      {"afterATokenWentOutRaises", {"Negotiate", "NTLM"}, {{{}, false, SEC_E_NO_CREDENTIALS}}, true, "",
       SEC_E_NO_CREDENTIALS, 0, {"Negotiate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedScheme scheme;
    scheme.Steps = c.Steps;
    const int owner = 0;
    // AuthenticateCall returns the header value and the kept error in this object. NegotiateSent
    // goes in as the state of the tunnel.
    TqvHttpAuthCall call;
    call.ProxyHost = "proxy.corp.example";
    call.NegotiateSent = c.NegotiateSent;
    std::int32_t raised = 0;
    try {
      scheme.AuthenticateCall(call, TunnelUrl(), "CONNECT", "CORP\\u", "p", Challenges(c.Challenges), &owner);
    } catch (const EqvSSPIError& e) {
      raised = e.ErrorCode();
    }
    EXPECT_EQ(raised, c.Raised);
    EXPECT_EQ(call.HeaderValue, c.Value);
    EXPECT_EQ(scheme.Log.Packages, c.Packages);
    // The proxy's service, not the tunnel's target.
    EXPECT_EQ(scheme.Log.Targets[0], "HTTP/proxy.corp.example");
    std::int32_t pending = 0;
    // The error is kept as an exception pointer, so it has to be rethrown to read its code.
    if (call.NegotiateError) pending = SspiErrorOf([&] { std::rethrow_exception(call.NegotiateError); });
    EXPECT_EQ(pending, c.Pending);
    // The text is filled exactly when an error is pending.
    EXPECT_EQ(call.NegotiateErrorText.empty(), c.Pending == 0);
  }
  // Called on its own, the scheme raises the Negotiate error when nothing
  // took its place.
  ScriptedScheme scheme;
  // Basic is offered too, but this scheme does not answer it, so with Negotiate failed there is
  // nothing to return.
  scheme.Steps = {{{}, false, SEC_E_NO_CREDENTIALS}};
  const int owner = 0;
  EXPECT_EQ(SspiErrorOf([&] {
              scheme.Authenticate(TunnelUrl(), "CONNECT", "u", "p", Challenges({"Negotiate", "Basic"}), &owner);
            }),
            SEC_E_NO_CREDENTIALS);
  // A Negotiate answer marks the tunnel.
  scheme.Steps = {{Bytes("a1"), true}};
  TqvHttpAuthCall call;
  scheme.AuthenticateCall(call, TunnelUrl(), "CONNECT", "u", "p", Challenges({"Negotiate"}), &owner);
  EXPECT_EQ(call.HeaderValue, "Negotiate " + Base64(Bytes("a1")));
  // The flag started out false and was set by the scheme itself. A later leg with this call object
  // would raise a Negotiate failure instead of moving to NTLM.
  EXPECT_TRUE(call.NegotiateSent);
}
#else
// A build without GSSAPI: NTLM answers a proxy that offers both, and
// "Negotiate" is no package, in the scheme, the context and the registry.
TEST(NtlmScheme, WithoutGssapiNtlmAnswersInsteadOfNegotiate) {
  const int owner = 0;
  {
    ScriptedScheme scheme;
    scheme.Steps = {{Bytes("a1a2a3"), false}};
    scheme.Authenticate(TunnelUrl(), "CONNECT", "PORTULAN\\ftptest", "pw", Challenges({"Negotiate", "NTLM"}),
                        &owner);
    EXPECT_EQ(scheme.HeaderValue(), "NTLM " + Base64(Bytes("a1a2a3")));
    // One entry only: Negotiate was passed over without a context being asked for it.
    EXPECT_EQ(scheme.Log.Packages, (std::vector<std::string>{"NTLM"}));
    // Negotiate alone is not answered, and no context is made for it.
    scheme.Authenticate(TunnelUrl(), "CONNECT", "PORTULAN\\ftptest", "pw",
                        Challenges({"Negotiate", "Negotiate token=" + Base64(Bytes("c1c2"))}), &owner);
    EXPECT_EQ(scheme.HeaderValue(), "");
    // Still the one context made for NTLM above.
    EXPECT_EQ(scheme.Log.Created, 1);
  }
  {
    TqvNtAuthClientSspi context;
    TqvMemoryStream stream;
    TqvAuthIdentity identity("PORTULAN\\ftptest", "pw");
    EXPECT_EQ(SspiErrorOf([&] { context.GenerateToken("Negotiate", stream, &identity, "HTTP/x"); }),
              SEC_E_SECPKG_NOT_FOUND);
    EXPECT_EQ(SspiErrorOf([&] { context.AcquireCredentials("Negotiate", SECPKG_CRED_OUTBOUND, nullptr); }),
              SEC_E_SECPKG_NOT_FOUND);
  }
  FixedValues fixed;
  std::string value;
  bool newConnection = false;
  ASSERT_TRUE(TqvHttpAuthorization::Authorize(TunnelUrl(), "CONNECT", "u", "p", Challenges({"Negotiate", "NTLM"}),
                                              &owner, value, newConnection));
  // The same value as in RegisteredLastSoAskedFirst: a Negotiate offer that cannot be used leaves
  // the NTLM token unchanged.
  EXPECT_EQ(value, "NTLM TlRMTVNTUAABAAAAB4IIogAAAAAoAAAAAAAAACgAAAAKAAAAAAAADw==");
  // The second leg completes, so the registry keeps nothing for this owner.
  ASSERT_TRUE(TqvHttpAuthorization::Authorize(TunnelUrl(), "CONNECT", "u", "p",
                                              Challenges({"Negotiate", "NTLM " + Base64(VectorChallenge())}), &owner,
                                              value, newConnection));
  EXPECT_EQ(value.rfind("NTLM TlRMTVNTUAADAAAA", 0), 0u) << value;
}
#endif

TEST(NtlmScheme, NtlmAloneAndWhatIsNoAnswer) {
  ScriptedScheme scheme;
  const int owner = 0;
  scheme.Steps = {{Bytes("01"), false}};
  scheme.Authenticate(TunnelUrl(), "CONNECT", "", "", Challenges({"Basic realm=\"r\"", "NTLM"}), &owner);
  EXPECT_EQ(scheme.HeaderValue(), "NTLM AQ==");
  EXPECT_EQ(scheme.Log.Users[0], "<none>");  // the package's default credentials

  // Neither scheme offered: no answer, no context made.
  scheme.Authenticate(TunnelUrl(), "CONNECT", "u", "p", Challenges({"Basic realm=\"ntlm\"", "Digest realm=\"NTLM\""}),
                      &owner);
  // The word NTLM appears here only as a realm. Just the scheme name at the start of a challenge
  // may select a scheme.
  EXPECT_EQ(scheme.HeaderValue(), "");
  EXPECT_EQ(scheme.Log.Created, 1);

  // A step that completes without a token has nothing to send.
  scheme.Steps = {{{}, true}};
  // The same owner as in the first call, whose handshake was left open, so this token continues
  // it. Completion removes the context even though there is no header to send.
  scheme.Authenticate(TunnelUrl(), "CONNECT", "u", "p", Challenges({"NTLM " + Base64(Bytes("02"))}), &owner);
  EXPECT_EQ(scheme.HeaderValue(), "");
  EXPECT_EQ(scheme.ContextCount(), 0);
}

TEST(NtlmScheme, FailuresKeepTheContextAndPassThrough) {
  ScriptedScheme scheme;
  const int owner = 0;
  scheme.Steps = {{Bytes("01"), false}, {{}, false, SEC_E_LOGON_DENIED}};
  scheme.Authenticate(TunnelUrl(), "CONNECT", "u", "p", Challenges({"NTLM"}), &owner);
  EXPECT_EQ(SspiErrorOf([&] {
              scheme.Authenticate(TunnelUrl(), "CONNECT", "u", "p", Challenges({"NTLM " + Base64(Bytes("02"))}), &owner);
            }),
            SEC_E_LOGON_DENIED);
  // An error ends the call, not the context. It stays until it is released below.
  EXPECT_EQ(scheme.ContextCount(), 1);
  // A token that is no Base64 never reaches the package.
  EXPECT_EQ(SspiErrorOf([&] {
              scheme.Authenticate(TunnelUrl(), "CONNECT", "u", "p", Challenges({"NTLM not*base64"}), &owner);
            }),
            SEC_E_INVALID_TOKEN);
  // Two entries from the two calls before. The undecodable token was refused by the scheme and
  // added none.
  EXPECT_EQ(scheme.Log.Inputs.size(), 2u);
  scheme.ReleaseContexts();
  EXPECT_EQ(scheme.ContextCount(), 0);
  EXPECT_EQ(scheme.Log.Destroyed, 1);
}

TEST(NtlmScheme, RequestersKeepSeparateContexts) {
  FixedValues fixed;
  // The real scheme with real contexts, because the test needs proofs that depend on each
  // requester's password.
  TqvHttpNtlmAuthorization scheme;
  // Two objects with the same value: the addresses have to tell the requesters apart.
  const int proxyA = 0, proxyB = 0;
  // Runs one leg for a requester and returns the decoded token. The prefix "NTLM " is 5 characters
  // long, hence the substr. The password is built from the full user text, so each requester has a
  // different one.
  const auto step = [&](const void* AOwner, const std::string& AUser, const std::string& AChallenge) {
    scheme.Authenticate(TunnelUrl(), "CONNECT", AUser, "pw-" + AUser, Challenges({AChallenge}), AOwner);
    const std::string value = scheme.HeaderValue();
    EXPECT_EQ(value.rfind("NTLM ", 0), 0u) << value;
    TqvMemoryStream bytes;
    TqvEncoder().DecodeString(value.substr(5), bytes);
    return bytes.Bytes();
  };
  const TqvByteArray negotiateA = step(&proxyA, "DOMA\\alice", "NTLM");
  EXPECT_TRUE(scheme.NewConnection());
  const TqvByteArray negotiateB = step(&proxyB, "bob", "NTLM");
  EXPECT_EQ(scheme.ContextCount(), 2);
  const TqvByteArray challenge = VectorChallenge();
  // Interleaved: each requester's second step uses its own context.
  const TqvByteArray authA = step(&proxyA, "DOMA\\alice", "NTLM " + Base64(challenge));
  EXPECT_FALSE(scheme.NewConnection());
  // Completing the first requester's handshake removes that context only; the other one is still
  // waiting for its challenge.
  EXPECT_EQ(scheme.ContextCount(), 1);
  const TqvByteArray authB = step(&proxyB, "bob", "NTLM " + Base64(challenge));
  EXPECT_EQ(scheme.ContextCount(), 0);
  // The proof holds only for the password given in this requester's own first step, so contexts
  // mixed up between the two would fail here.
  const auto a = ntlmtest::Verify(negotiateA, challenge, authA, "pw-DOMA\\alice");
  EXPECT_TRUE(a.Proof);
  EXPECT_EQ(a.User, "alice");
  EXPECT_EQ(a.Domain, "DOMA");
  const auto b = ntlmtest::Verify(negotiateB, challenge, authB, "pw-bob");
  EXPECT_TRUE(b.Proof);
  EXPECT_EQ(b.User, "bob");
  // The user text names no domain and the answer leaves it empty, although the challenge offers
  // the name "Domain".
  EXPECT_EQ(b.Domain, "");
}

TEST(NtlmScheme, RegisteredLastSoAskedFirst) {
  FixedValues fixed;
  const int owner = 0;
  std::string value;
  bool newConnection = false;
  // Basic and Digest stand before NTLM in the list, so the NTLM answer follows from the order of
  // the registry and not from that of the challenges.
  ASSERT_TRUE(TqvHttpAuthorization::Authorize(TunnelUrl(), "CONNECT", "u", "p",
                                              Challenges({"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\"", "NTLM"}),
                                              &owner, value, newConnection));
  EXPECT_EQ(value, "NTLM TlRMTVNTUAABAAAAB4IIogAAAAAoAAAAAAAAACgAAAAKAAAAAAAADw==");
  // The first leg asks for a new connection. The second, checked below, must not, since it
  // continues the handshake already begun.
  EXPECT_TRUE(newConnection);
  // The second leg completes, so the registry keeps nothing for this owner.
  ASSERT_TRUE(TqvHttpAuthorization::Authorize(TunnelUrl(), "CONNECT", "u", "p",
                                              Challenges({"NTLM " + Base64(VectorChallenge())}), &owner, value,
                                              newConnection));
  // Only the start of the token is compared, enough to tell the second message from the first.
  EXPECT_EQ(value.rfind("NTLM TlRMTVNTUAADAAAA", 0), 0u) << value;
  EXPECT_FALSE(newConnection);
}
