/*
 * Builds the client's NTLM messages, reads the server's challenge and computes the NTLMv2
 * responses. A TqvNtlmClient goes through SetCredentials, Negotiate and Authenticate in that
 * order: the first stores the response key, the second keeps a copy of its message, and the third
 * needs both. Authenticate parses the challenge, adapts the server's attribute pairs, computes the
 * responses over them and lays out the final message. Integers are little-endian throughout, and
 * header fields point to payload bytes by offset. The one state shared between clients is
 * TestValues, which replaces the random source and the clock while set.
 */
#include "http/qvNtlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "tls/qvSspi.h"
#include "util/qvCryptUtils.h"
#include "util/qvMd4.h"
#include "util/qvTranslator.h"

namespace qv {

namespace {

// The closing zero belongs to the signature: all 8 bytes are compared and written.
constexpr std::uint8_t Signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint32_t NegotiateType = 1;
constexpr std::uint32_t ChallengeType = 2;
constexpr std::uint32_t AuthenticateType = 3;
// Through the server challenge; the target information follows at 40.
constexpr std::size_t ChallengeMinSize = 32;
// 8 signature + 4 type + 6 fields of 8 = 60, then 4 of flags, 8 of version and 16 of MIC make 88.
// The MIC so starts at 72 and the payload at 88.
constexpr std::size_t AuthenticateHeaderSize = 88;
constexpr std::size_t MicOffset = 72;
// Product 10.0, build 0; NTLMSSP_REVISION_W2K3.
constexpr std::uint8_t Version[8] = {10, 0, 0, 0, 0, 0, 0, 0x0F};
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t UnixEpochAsFileTime = 116444736000000000ull;

// Sent in NEGOTIATE and used again in Authenticate as the mask for the server's flags. Both
// character sets are offered; the reply keeps one. Key exchange is not offered, so the session key
// field stays empty.
constexpr std::uint32_t ClientFlags =
    NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM | NTLMSSP_REQUEST_TARGET | NTLMSSP_NEGOTIATE_NTLM |
    NTLMSSP_NEGOTIATE_ALWAYS_SIGN | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_NEGOTIATE_VERSION |
    NTLMSSP_NEGOTIATE_128 | NTLMSSP_NEGOTIATE_56;

// Not owned: the values must live as long as they are set here. The atomic covers the pointer, not
// the values behind it.
std::atomic<const ntlm_internal::TqvNtlmTestValues*> TestValues{nullptr};

// Get16 and Get32 check no bounds; the caller makes sure that the bytes exist.
std::uint16_t Get16(std::span<const std::uint8_t> A, std::size_t AAt) {
  return static_cast<std::uint16_t>(A[AAt] | A[AAt + 1] << 8);
}

std::uint32_t Get32(std::span<const std::uint8_t> A, std::size_t AAt) {
  return std::uint32_t(A[AAt]) | std::uint32_t(A[AAt + 1]) << 8 | std::uint32_t(A[AAt + 2]) << 16 |
         std::uint32_t(A[AAt + 3]) << 24;
}

// Put16 and Put32 overwrite in place, so the array must already reach past the value; AppendLe is
// the one that grows it.
void Put16(TqvByteArray& A, std::size_t AAt, std::uint16_t AValue) {
  A[AAt] = static_cast<std::uint8_t>(AValue);
  A[AAt + 1] = static_cast<std::uint8_t>(AValue >> 8);
}

void Put32(TqvByteArray& A, std::size_t AAt, std::uint32_t AValue) {
  for (int i = 0; i < 4; ++i) A[AAt + i] = static_cast<std::uint8_t>(AValue >> (8 * i));
}

// ABytes must not point into A, since inserting can move the storage it refers to.
void Append(TqvByteArray& A, std::span<const std::uint8_t> ABytes) { A.insert(A.end(), ABytes.begin(), ABytes.end()); }

// ABytes is a count here, at most 8. Higher bits of AValue are dropped.
void AppendLe(TqvByteArray& A, std::uint64_t AValue, int ABytes) {
  for (int i = 0; i < ABytes; ++i) A.push_back(static_cast<std::uint8_t>(AValue >> (8 * i)));
}

// A field (length, maximum length, offset) of a message header; empty when
// it reaches outside the message.
TqvByteArray ReadField(std::span<const std::uint8_t> AMessage, std::size_t AAt) {
  if (AAt + 8 > AMessage.size()) return {};
  const std::size_t length = Get16(AMessage, AAt);
  const std::size_t offset = Get32(AMessage, AAt + 4);
  // Comparing with size - offset avoids an overflowing sum, and the offset test before it keeps
  // that subtraction from wrapping. In 49 bytes, offset 40 with length 10 fails because only 9
  // remain.
  if (length == 0 || offset > AMessage.size() || length > AMessage.size() - offset) return {};
  return TqvByteArray(AMessage.begin() + static_cast<std::ptrdiff_t>(offset),
                      AMessage.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Upper case for the NTOWFv2 user name: the letters of Latin-1, Latin
// Extended-A, Greek and Cyrillic, as the Windows table maps them.
char16_t UpperCase(char16_t C) {
  if (C >= u'a' && C <= u'z') return static_cast<char16_t>(C - 0x20);
  if (C < 0x80) return C;
  // 0xF7 is the division sign, which has no case. 0xFF is handled next because its upper case lies
  // outside Latin-1.
  if ((C >= 0xE0 && C <= 0xFE && C != 0xF7)) return static_cast<char16_t>(C - 0x20);
  if (C == 0xFF) return 0x178;
  // 0x131, 0x149 and 0x17F are odd, and the pair rule would turn them into 0x130, 0x148 and 0x17E,
  // which are other letters.
  if (C >= 0x100 && C <= 0x17F && C != 0x131 && C != 0x138 && C != 0x149 && C != 0x17F) {
    // Pairs: even upper, odd lower, but 0x139..0x148 and 0x179..0x17E are odd upper.
    const bool oddUpper = (C >= 0x139 && C <= 0x148) || (C >= 0x179 && C <= 0x17E);
    // 0x101 is odd in an even-upper range and gives 0x100; 0x13A is even in an odd-upper range and
    // gives 0x139.
    if (oddUpper ? (C % 2 == 0) : (C % 2 == 1)) return static_cast<char16_t>(C - 1);
    return C;
  }
  // 0x3C2, the final sigma, is left out: 0x20 below it is 0x3A2, which is no letter.
  if (C >= 0x3B1 && C <= 0x3C9 && C != 0x3C2) return static_cast<char16_t>(C - 0x20);
  if (C >= 0x430 && C <= 0x44F) return static_cast<char16_t>(C - 0x20);
  // This Cyrillic row lies 0x50 above its capitals: 0x451 gives 0x401.
  if (C >= 0x450 && C <= 0x45F) return static_cast<char16_t>(C - 0x50);
  return C;
}

// Bytes are split by shifting, so the result does not depend on the host's byte order. A surrogate
// pair simply becomes two units, 4 bytes.
TqvByteArray Utf16Le(const std::u16string& AText) {
  TqvByteArray out;
  out.reserve(2 * AText.size());
  for (const char16_t c : AText) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

TqvNtlmNonce ClientChallenge() {
  if (const auto* test = TestValues.load()) return test->ClientChallenge;
  TqvNtlmNonce nonce;
  // A failing random source ends the handshake, as going on would send a challenge of known zeros.
  if (const int error = FillRandom(nonce.data(), nonce.size()))
    RaiseSspiError(SEC_E_INTERNAL_ERROR, SEC_E_INTERNAL_ERROR,
                   "no random bytes for the NTLM client challenge: " + std::system_category().message(error));
  return nonce;
}

std::uint64_t CurrentFileTime() {
  if (const auto* test = TestValues.load()) return test->Time;
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // One second after 1970 is 1000000000 ns, or 10000000 intervals, which gives 116444736010000000.
  return UnixEpochAsFileTime + static_cast<std::uint64_t>(since1970.count() / 100);
}

[[noreturn]] void RaiseInvalidChallenge(const char* AWhy) {
  RaiseSspiError(SEC_E_INVALID_TOKEN, SEC_E_INVALID_TOKEN, std::string("NTLM challenge: ") + AWhy);
}

// Adds a payload field: its header at AAt, its bytes at the end.
void AddField(TqvByteArray& AMessage, std::size_t AAt, std::span<const std::uint8_t> AValue) {
  // The length has 16 bits and the offset 32, so larger values are refused instead of being cut.
  if (AValue.size() > 0xFFFF || AMessage.size() > 0xFFFFFFFFu)
    RaiseSspiError(SEC_E_INVALID_TOKEN, SEC_E_INVALID_TOKEN, "NTLM: a field is too long for its message");
  Put16(AMessage, AAt, static_cast<std::uint16_t>(AValue.size()));
  Put16(AMessage, AAt + 2, static_cast<std::uint16_t>(AValue.size()));
  // The offset is the message size before the append, so this must come before Append. After an
  // 88-byte header, a first value of 4 bytes gets offset 88 and the next one 92.
  Put32(AMessage, AAt + 4, static_cast<std::uint32_t>(AMessage.size()));
  Append(AMessage, AValue);
}

// ASize must be at least 12. Whatever the caller does not fill stays zero, which the MIC
// computation relies on.
TqvByteArray MessageHeader(std::uint32_t AType, std::size_t ASize) {
  TqvByteArray m(ASize, 0);
  std::memcpy(m.data(), Signature, sizeof Signature);
  Put32(m, 8, AType);
  return m;
}

}  // namespace

void ntlm_internal::SetTestValues(const TqvNtlmTestValues* AValues) { TestValues.store(AValues); }

bool ParseNtlmChallenge(std::span<const std::uint8_t> AMessage, TqvNtlmChallenge& AChallenge) {
  // Cleared first, so a rejected message leaves no values of an earlier one.
  AChallenge = {};
  if (AMessage.size() < ChallengeMinSize) return false;
  if (std::memcmp(AMessage.data(), Signature, sizeof Signature) != 0) return false;
  if (Get32(AMessage, 8) != ChallengeType) return false;
  AChallenge.TargetName = ReadField(AMessage, 12);
  AChallenge.Flags = Get32(AMessage, 20);
  std::memcpy(AChallenge.ServerChallenge.data(), AMessage.data() + 24, AChallenge.ServerChallenge.size());
  // The size check covers bytes up to 32 only. ReadField tests the rest itself, so a message that
  // ends before 48 still parses, with empty target information.
  AChallenge.TargetInfo = ReadField(AMessage, 40);
  return true;
}

std::vector<TqvNtlmAvPair> ParseNtlmAvPairs(std::span<const std::uint8_t> AInfo) {
  std::vector<TqvNtlmAvPair> pairs;
  std::size_t at = 0;
  while (at + 4 <= AInfo.size()) {
    const std::uint16_t id = Get16(AInfo, at);
    const std::size_t length = Get16(AInfo, at + 2);
    // The loop condition guarantees 4 bytes from at, so the subtraction cannot wrap. Id 7 with
    // length 8 at position 0 moves at to 12.
    if (id == MsvAvEOL || length > AInfo.size() - at - 4) break;
    TqvNtlmAvPair pair;
    pair.Id = id;
    pair.Value.assign(AInfo.begin() + static_cast<std::ptrdiff_t>(at + 4),
                      AInfo.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    pairs.push_back(std::move(pair));
    at += 4 + length;
  }
  return pairs;
}

TqvByteArray BuildNtlmAvPairs(const std::vector<TqvNtlmAvPair>& APairs) {
  TqvByteArray out;
  for (const auto& pair : APairs) {
    AppendLe(out, pair.Id, 2);
    // The length takes two bytes, so a value must not exceed 65535 bytes. Parsed pairs meet this
    // because their length was read from 16 bits.
    AppendLe(out, pair.Value.size(), 2);
    Append(out, pair.Value);
  }
  // Four zero bytes: the end id and its zero length.
  AppendLe(out, MsvAvEOL, 4);
  return out;
}

TqvByteArray NtlmUnicode(const std::string& AText) { return Utf16Le(TqvTranslator::AnsiToWide(AText)); }

TqvNtlmKey NtlmHmacMd5(std::span<const std::uint8_t> AKey, std::span<const std::uint8_t> AData) {
  TqvNtlmKey out{};
  unsigned int length = 0;
  if (!HMAC(EVP_md5(), AKey.data(), static_cast<int>(AKey.size()), AData.data(), AData.size(), out.data(),
            &length) ||
      length != out.size())
    RaiseSspiError(SEC_E_INTERNAL_ERROR, SEC_E_INTERNAL_ERROR, "HMAC-MD5 failed");
  return out;
}

TqvNtlmKey NtOwfV1(const std::string& APassword) {
  TqvByteArray unicode = NtlmUnicode(APassword);
  const TqvNtlmKey key = TqvMd4::Digest(unicode);
  // The buffer holds the password in readable form, so it is wiped as soon as the digest exists.
  OPENSSL_cleanse(unicode.data(), unicode.size());
  return key;
}

TqvNtlmKey NtOwfV2(const std::string& APassword, const std::string& AUser, const std::string& ADomain) {
  TqvNtlmKey v1 = NtOwfV1(APassword);
  std::u16string identity = TqvTranslator::AnsiToWide(AUser);
  // Only the user is upper-cased; the domain keeps its spelling. "bob" with "Dom" is hashed as
  // "BOBDom", so another spelling of the domain gives another key.
  for (char16_t& c : identity) c = UpperCase(c);
  identity += TqvTranslator::AnsiToWide(ADomain);
  const TqvNtlmKey key = NtlmHmacMd5(v1, Utf16Le(identity));
  OPENSSL_cleanse(v1.data(), v1.size());
  return key;
}

TqvNtlmV2Response ComputeNtlmV2Response(const TqvNtlmKey& AResponseKey, const TqvNtlmNonce& AServerChallenge,
                                        const TqvNtlmNonce& AClientChallenge, std::uint64_t ATime,
                                        std::span<const std::uint8_t> AAvPairs) {
  // The client blob: versions 1 and 1, reserved, time, client challenge,
  // reserved, the AV pairs, reserved.
  TqvByteArray blob = {1, 1, 0, 0, 0, 0, 0, 0};
  AppendLe(blob, ATime, 8);
  Append(blob, AClientChallenge);
  AppendLe(blob, 0, 4);
  Append(blob, AAvPairs);
  AppendLe(blob, 0, 4);

  // The proof covers the server challenge and the blob. The blob follows the proof in the
  // response, so a server holding the key can recompute it. Without pairs, the end marker alone
  // makes a blob of 36 bytes and a response of 52.
  TqvByteArray proofInput(AServerChallenge.begin(), AServerChallenge.end());
  Append(proofInput, blob);
  const TqvNtlmKey proof = NtlmHmacMd5(AResponseKey, proofInput);

  TqvNtlmV2Response r;
  r.NtChallengeResponse.assign(proof.begin(), proof.end());
  Append(r.NtChallengeResponse, blob);

  TqvByteArray lmInput(AServerChallenge.begin(), AServerChallenge.end());
  Append(lmInput, AClientChallenge);
  const TqvNtlmKey lm = NtlmHmacMd5(AResponseKey, lmInput);
  r.LmChallengeResponse.assign(lm.begin(), lm.end());
  Append(r.LmChallengeResponse, AClientChallenge);

  // Keyed over the proof alone, so the LM response has no influence on it and Authenticate may
  // replace that response afterwards.
  r.SessionBaseKey = NtlmHmacMd5(AResponseKey, proof);
  return r;
}

// --- the client

TqvNtlmClient::~TqvNtlmClient() { OPENSSL_cleanse(FKey.data(), FKey.size()); }

void TqvNtlmClient::SetCredentials(const std::string& AUser, const std::string& ADomain,
                                   const std::string& APassword) {
  FUser = AUser;
  FDomain = ADomain;
  FKey = NtOwfV2(APassword, AUser, ADomain);
}

// AKey must come from the same user and domain. Both are sent in the AUTHENTICATE message, and a
// server deriving the key from them would otherwise get a different one.
void TqvNtlmClient::SetCredentials(const std::string& AUser, const std::string& ADomain, const TqvNtlmKey& AKey) {
  FUser = AUser;
  FDomain = ADomain;
  FKey = AKey;
}

TqvByteArray TqvNtlmClient::Negotiate() {
  // No domain or workstation supplied: both fields empty, pointing behind
  // the header.
  TqvByteArray m = MessageHeader(NegotiateType, 40);
  Put32(m, 12, ClientFlags);
  Put32(m, 20, 40);
  Put32(m, 28, 40);
  std::memcpy(m.data() + 32, Version, sizeof Version);
  // Kept byte for byte, because the MIC in Authenticate is computed over exactly what was sent.
  FNegotiate = m;
  return m;
}

TqvByteArray TqvNtlmClient::Authenticate(std::span<const std::uint8_t> AChallengeMessage) {
  // The MIC covers the NEGOTIATE message.
  if (FNegotiate.empty())
    RaiseSspiError(SEC_E_OUT_OF_SEQUENCE, SEC_E_OUT_OF_SEQUENCE, "NTLM: no NEGOTIATE message before the challenge");
  TqvNtlmChallenge challenge;
  if (!ParseNtlmChallenge(AChallengeMessage, challenge)) RaiseInvalidChallenge("not an NTLM CHALLENGE message");
  const bool unicode = (challenge.Flags & NTLMSSP_NEGOTIATE_UNICODE) != 0;
  if (!unicode && (challenge.Flags & NTLMSSP_NEGOTIATE_OEM) == 0)
    RaiseInvalidChallenge("the server selects no character set");

  // The server's pairs go into the blob as they are; with a timestamp the
  // server can check a MIC, so one is sent (and no LMv2 response, which
  // carries no time).
  std::vector<TqvNtlmAvPair> pairs = ParseNtlmAvPairs(challenge.TargetInfo);
  bool withMic = false;
  // Stands only when the server sends no timestamp; otherwise the loop replaces it with the
  // server's time.
  std::uint64_t time = CurrentFileTime();
  for (const auto& pair : pairs) {
    if (pair.Id == MsvAvTimestamp && pair.Value.size() == 8) {
      time = 0;
      // Goes from the last byte down because the value is little-endian: 01 02 followed by zeros
      // gives 0x0201.
      for (int i = 7; i >= 0; --i) time = time << 8 | pair.Value[static_cast<std::size_t>(i)];
      withMic = true;
    }
  }
  if (withMic) {
    bool flagsFound = false;
    for (auto& pair : pairs) {
      if (pair.Id != MsvAvFlags || pair.Value.size() != 4) continue;
      // The bit is added to the server's own flags: 1 becomes 3. A flags pair of another size is
      // skipped, and a new pair is then appended.
      Put32(pair.Value, 0, Get32(pair.Value, 0) | MsvAvFlagMicPresent);
      flagsFound = true;
    }
    if (!flagsFound) {
      TqvNtlmAvPair flags{MsvAvFlags, TqvByteArray(4, 0)};
      Put32(flags.Value, 0, MsvAvFlagMicPresent);
      pairs.push_back(std::move(flags));
    }
  }
  const TqvByteArray avPairs = BuildNtlmAvPairs(pairs);
  TqvNtlmV2Response response =
      ComputeNtlmV2Response(FKey, challenge.ServerChallenge, ClientChallenge(), time, avPairs);
  // Keeps the usual length of 24 with all bytes zero.
  if (withMic) response.LmChallengeResponse.assign(24, 0);

  // Without Unicode the local bytes go out unchanged. This affects only the names sent; the
  // response key is always computed from UTF-16LE.
  const auto text = [unicode](const std::string& AText) {
    return unicode ? NtlmUnicode(AText) : TqvByteArray(AText.begin(), AText.end());
  };
  // Only flags known to both sides remain, and then one character set: if the server sets both,
  // Unicode wins. NTLM and version are set regardless, as the message always carries a version.
  std::uint32_t flags = challenge.Flags & ClientFlags;
  flags &= ~(unicode ? NTLMSSP_NEGOTIATE_OEM : NTLMSSP_NEGOTIATE_UNICODE);
  flags |= NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_VERSION;

  TqvByteArray m = MessageHeader(AuthenticateType, AuthenticateHeaderSize);
  // The second argument is the place of the field header; the order of the calls sets the order of
  // the payload. The domain thus starts at 88, with the user behind it.
  AddField(m, 28, text(FDomain));
  AddField(m, 36, text(FUser));
  AddField(m, 44, {});  // no workstation name
  AddField(m, 12, response.LmChallengeResponse);
  AddField(m, 20, response.NtChallengeResponse);
  AddField(m, 52, {});  // no key exchange
  Put32(m, 60, flags);
  std::memcpy(m.data() + 64, Version, sizeof Version);
  // Must stay the last change to m, since any byte altered afterwards would make the MIC wrong.
  if (withMic) {
    // Over all three messages, with the MIC field still zero.
    TqvByteArray all = FNegotiate;
    // The challenge enters as received, not rebuilt from its parsed parts, so that both sides hash
    // the same bytes.
    Append(all, AChallengeMessage);
    Append(all, m);
    const TqvNtlmKey mic = NtlmHmacMd5(response.SessionBaseKey, all);
    std::memcpy(m.data() + MicOffset, mic.data(), mic.size());
  }
  // Wiped only here because the MIC above is keyed with it.
  OPENSSL_cleanse(response.SessionBaseKey.data(), response.SessionBaseKey.size());
  return m;
}

}  // namespace qv
