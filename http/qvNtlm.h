// NTLM (MS-NLMP): the three messages of a client handshake and the NTLMv2
// computations behind them. Only NTLMv2 is spoken: LM and NTLMv1 responses
// are never sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../base/qvTypes.h"

namespace qv {

// Negotiate flags.
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_OEM = 0x00000002;
inline constexpr std::uint32_t NTLMSSP_REQUEST_TARGET = 0x00000004;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_VERSION = 0x02000000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_128 = 0x20000000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_56 = 0x80000000;

// Attribute-value pair ids of the target information.
inline constexpr std::uint16_t MsvAvEOL = 0;
inline constexpr std::uint16_t MsvAvNbComputerName = 1;
inline constexpr std::uint16_t MsvAvNbDomainName = 2;
inline constexpr std::uint16_t MsvAvDnsComputerName = 3;
inline constexpr std::uint16_t MsvAvDnsDomainName = 4;
inline constexpr std::uint16_t MsvAvFlags = 6;
inline constexpr std::uint16_t MsvAvTimestamp = 7;
// MsvAvFlags bit: the AUTHENTICATE message carries a MIC.
inline constexpr std::uint32_t MsvAvFlagMicPresent = 0x00000002;

using TqvNtlmKey = std::array<std::uint8_t, 16>;
using TqvNtlmNonce = std::array<std::uint8_t, 8>;

struct TqvNtlmChallenge {
  std::uint32_t Flags = 0;
  TqvNtlmNonce ServerChallenge{};
  TqvByteArray TargetName;  // as sent (UTF-16LE or OEM)
  TqvByteArray TargetInfo;  // the AV pairs as sent
};

// Reads a CHALLENGE_MESSAGE; false when the bytes are none (signature,
// type, or too short to hold the server challenge). A field that lies
// outside the message counts as empty: squid's ntlm_fake_auth sends a
// target name offset far behind its 49 bytes and no target information.
bool ParseNtlmChallenge(std::span<const std::uint8_t> AMessage, TqvNtlmChallenge& AChallenge);

struct TqvNtlmAvPair {
  std::uint16_t Id = 0;
  TqvByteArray Value;
};

// The pairs before MsvAvEOL; a list that runs past its end ends with the
// last whole pair.
std::vector<TqvNtlmAvPair> ParseNtlmAvPairs(std::span<const std::uint8_t> AInfo);
// The pairs followed by MsvAvEOL.
TqvByteArray BuildNtlmAvPairs(const std::vector<TqvNtlmAvPair>& APairs);

// Local text (UTF-8) as UTF-16LE bytes.
TqvByteArray NtlmUnicode(const std::string& AText);

TqvNtlmKey NtlmHmacMd5(std::span<const std::uint8_t> AKey, std::span<const std::uint8_t> AData);
// MD4 of the UTF-16LE password.
TqvNtlmKey NtOwfV1(const std::string& APassword);
// HMAC-MD5 keyed with NTOWFv1 over UTF-16LE(upper-case user + domain);
// also the LMOWFv2 of NTLMv2.
TqvNtlmKey NtOwfV2(const std::string& APassword, const std::string& AUser, const std::string& ADomain);

struct TqvNtlmV2Response {
  TqvByteArray NtChallengeResponse;  // NTProofStr followed by the client blob
  TqvByteArray LmChallengeResponse;  // LMv2: 16 bytes of HMAC, the client challenge
  TqvNtlmKey SessionBaseKey{};
};

// The NTLMv2 responses for the AV pairs AAvPairs (as they go into the
// blob, MsvAvEOL included) at ATime (100 ns units since 1601).
TqvNtlmV2Response ComputeNtlmV2Response(const TqvNtlmKey& AResponseKey, const TqvNtlmNonce& AServerChallenge,
                                        const TqvNtlmNonce& AClientChallenge, std::uint64_t ATime,
                                        std::span<const std::uint8_t> AAvPairs);

// The client side of one handshake: NEGOTIATE, then AUTHENTICATE for the
// server's CHALLENGE. A user without a domain sends an empty domain: the
// server then looks the user up in its own domain, and the response key is
// computed with what is sent.
class TqvNtlmClient {
public:
  TqvNtlmClient() = default;
  ~TqvNtlmClient();
  TqvNtlmClient(const TqvNtlmClient&) = delete;
  TqvNtlmClient& operator=(const TqvNtlmClient&) = delete;

  // Only the NTOWFv2 key is kept, not the password.
  void SetCredentials(const std::string& AUser, const std::string& ADomain, const std::string& APassword);
  // With the NTOWFv2 key computed before.
  void SetCredentials(const std::string& AUser, const std::string& ADomain, const TqvNtlmKey& AKey);
  // The NEGOTIATE message (40 bytes, with a version, as strict servers want).
  TqvByteArray Negotiate();
  // The AUTHENTICATE message (after Negotiate); raises EqvSSPIError
  // SEC_E_INVALID_TOKEN for a message that is no CHALLENGE or selects
  // neither character set.
  TqvByteArray Authenticate(std::span<const std::uint8_t> AChallengeMessage);

  const std::string& User() const { return FUser; }
  const std::string& Domain() const { return FDomain; }

private:
  std::string FUser;
  std::string FDomain;
  TqvNtlmKey FKey{};
  TqvByteArray FNegotiate;
};

namespace ntlm_internal {

// For tests only: fixed client challenge and time for the AUTHENTICATE
// messages built while set (nullptr: the random source and the clock).
struct TqvNtlmTestValues {
  TqvNtlmNonce ClientChallenge{};
  std::uint64_t Time = 0;
};
void SetTestValues(const TqvNtlmTestValues* AValues);

}  // namespace ntlm_internal

}  // namespace qv
