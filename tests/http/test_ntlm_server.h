// The server side of NTLM for tests: builds CHALLENGE messages and checks
// an AUTHENTICATE message the way a server does, by recomputing the NTLMv2
// proof (and the MIC when the client says it sent one) from the password.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/qvNtlm.h"

namespace ntlmtest {

using qv::TqvByteArray;

inline void Put16(TqvByteArray& A, std::size_t AAt, std::uint16_t V) {
  A[AAt] = static_cast<std::uint8_t>(V);
  A[AAt + 1] = static_cast<std::uint8_t>(V >> 8);
}
inline void Put32(TqvByteArray& A, std::size_t AAt, std::uint32_t V) {
  for (int i = 0; i < 4; ++i) A[AAt + i] = static_cast<std::uint8_t>(V >> (8 * i));
}
inline std::uint32_t Get32(std::span<const std::uint8_t> A, std::size_t AAt) {
  return std::uint32_t(A[AAt]) | std::uint32_t(A[AAt + 1]) << 8 | std::uint32_t(A[AAt + 2]) << 16 |
         std::uint32_t(A[AAt + 3]) << 24;
}

// Hexadecimal digits, spaces ignored.
inline TqvByteArray Bytes(const std::string& AHex) {
  std::string digits;
  for (const char c : AHex)
    if (c != ' ') digits += c;
  TqvByteArray out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string Hex(std::span<const std::uint8_t> ABytes) {
  static const char digits[] = "0123456789abcdef";
  std::string r;
  for (const std::uint8_t b : ABytes) {
    r += digits[b >> 4];
    r += digits[b & 15];
  }
  return r;
}

// ASCII text of UTF-16LE bytes (the tests use ASCII names).
inline std::string FromUtf16(std::span<const std::uint8_t> ABytes) {
  std::string r;
  for (std::size_t i = 0; i + 1 < ABytes.size(); i += 2) r += static_cast<char>(ABytes[i]);
  return r;
}

inline constexpr std::uint32_t kServerFlags =
    qv::NTLMSSP_NEGOTIATE_UNICODE | qv::NTLMSSP_REQUEST_TARGET | qv::NTLMSSP_NEGOTIATE_NTLM |
    qv::NTLMSSP_NEGOTIATE_ALWAYS_SIGN | qv::NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
    qv::NTLMSSP_NEGOTIATE_TARGET_INFO | qv::NTLMSSP_NEGOTIATE_VERSION | qv::NTLMSSP_NEGOTIATE_128 |
    qv::NTLMSSP_NEGOTIATE_56;

// A CHALLENGE_MESSAGE with its target name and information behind a
// 56-byte header.
inline TqvByteArray BuildChallenge(std::uint32_t AFlags, const qv::TqvNtlmNonce& AServerChallenge,
                                   const TqvByteArray& ATargetName, const TqvByteArray& ATargetInfo) {
  TqvByteArray m(56, 0);
  std::memcpy(m.data(), "NTLMSSP", 8);
  Put32(m, 8, 2);
  Put16(m, 12, static_cast<std::uint16_t>(ATargetName.size()));
  Put16(m, 14, static_cast<std::uint16_t>(ATargetName.size()));
  Put32(m, 16, 56);
  Put32(m, 20, AFlags);
  std::memcpy(m.data() + 24, AServerChallenge.data(), 8);
  Put16(m, 40, static_cast<std::uint16_t>(ATargetInfo.size()));
  Put16(m, 42, static_cast<std::uint16_t>(ATargetInfo.size()));
  Put32(m, 44, static_cast<std::uint32_t>(56 + ATargetName.size()));
  m[48] = 6;
  m[49] = 1;
  m[55] = 15;
  m.insert(m.end(), ATargetName.begin(), ATargetName.end());
  m.insert(m.end(), ATargetInfo.begin(), ATargetInfo.end());
  return m;
}

struct Authenticate {
  TqvByteArray Lm, Nt, Domain, User, Workstation, SessionKey;
  std::uint32_t Flags = 0;
  TqvByteArray Mic;  // 16 bytes behind the version
};

// Reads the fields of an AUTHENTICATE message; nullopt when one lies
// outside it or the header is not that of an AUTHENTICATE.
inline std::optional<Authenticate> ParseAuthenticate(std::span<const std::uint8_t> AMessage) {
  if (AMessage.size() < 88 || std::memcmp(AMessage.data(), "NTLMSSP", 8) != 0 || Get32(AMessage, 8) != 3)
    return std::nullopt;
  Authenticate a;
  const auto field = [&](std::size_t AAt, TqvByteArray& AOut) {
    const std::size_t length = AMessage[AAt] | AMessage[AAt + 1] << 8;
    const std::size_t offset = Get32(AMessage, AAt + 4);
    if (offset > AMessage.size() || length > AMessage.size() - offset) return false;
    AOut.assign(AMessage.begin() + static_cast<std::ptrdiff_t>(offset),
                AMessage.begin() + static_cast<std::ptrdiff_t>(offset + length));
    return true;
  };
  if (!field(12, a.Lm) || !field(20, a.Nt) || !field(28, a.Domain) || !field(36, a.User) ||
      !field(44, a.Workstation) || !field(52, a.SessionKey))
    return std::nullopt;
  a.Flags = Get32(AMessage, 60);
  a.Mic.assign(AMessage.begin() + 72, AMessage.begin() + 88);
  return a;
}

// The AV pairs inside an NTLMv2 response's client blob (behind the 16-byte
// proof and the 28 fixed bytes).
inline std::vector<qv::TqvNtlmAvPair> BlobPairs(const TqvByteArray& ANt) {
  if (ANt.size() < 16 + 28) return {};
  return qv::ParseNtlmAvPairs(std::span(ANt).subspan(16 + 28));
}

struct Verdict {
  bool Proof = false;       // NTProofStr matches the password
  bool MicClaimed = false;  // MsvAvFlags says a MIC is present
  bool Mic = false;         // ... and it matches
  std::string User, Domain;
};

// Checks AAuthenticate against the password as a server would, with the
// three messages for the MIC.
inline Verdict Verify(std::span<const std::uint8_t> ANegotiate, std::span<const std::uint8_t> AChallenge,
                      std::span<const std::uint8_t> AAuthenticate, const std::string& APassword, bool AUnicode = true) {
  Verdict v;
  const auto a = ParseAuthenticate(AAuthenticate);
  if (!a || a->Nt.size() < 16 + 28) return v;
  v.User = AUnicode ? FromUtf16(a->User) : std::string(a->User.begin(), a->User.end());
  v.Domain = AUnicode ? FromUtf16(a->Domain) : std::string(a->Domain.begin(), a->Domain.end());
  const qv::TqvNtlmKey key = qv::NtOwfV2(APassword, v.User, v.Domain);
  TqvByteArray input(AChallenge.begin() + 24, AChallenge.begin() + 32);
  input.insert(input.end(), a->Nt.begin() + 16, a->Nt.end());
  const qv::TqvNtlmKey proof = qv::NtlmHmacMd5(key, input);
  v.Proof = std::memcmp(proof.data(), a->Nt.data(), 16) == 0;
  for (const auto& pair : BlobPairs(a->Nt))
    if (pair.Id == qv::MsvAvFlags && pair.Value.size() == 4 && (Get32(pair.Value, 0) & qv::MsvAvFlagMicPresent))
      v.MicClaimed = true;
  if (v.MicClaimed) {
    const qv::TqvNtlmKey sessionKey = qv::NtlmHmacMd5(key, std::span(a->Nt).first(16));
    TqvByteArray all(ANegotiate.begin(), ANegotiate.end());
    all.insert(all.end(), AChallenge.begin(), AChallenge.end());
    const std::size_t authAt = all.size();
    all.insert(all.end(), AAuthenticate.begin(), AAuthenticate.end());
    std::memset(all.data() + authAt + 72, 0, 16);
    const qv::TqvNtlmKey mic = qv::NtlmHmacMd5(sessionKey, all);
    v.Mic = std::memcmp(mic.data(), a->Mic.data(), 16) == 0;
  }
  return v;
}

// Target information as a Windows server sends it: NetBIOS domain and
// computer, optionally a timestamp.
inline TqvByteArray TargetInfo(const std::string& ADomain, const std::string& AComputer,
                               std::optional<std::uint64_t> ATimestamp = std::nullopt) {
  std::vector<qv::TqvNtlmAvPair> pairs = {{qv::MsvAvNbDomainName, qv::NtlmUnicode(ADomain)},
                                          {qv::MsvAvNbComputerName, qv::NtlmUnicode(AComputer)}};
  if (ATimestamp) {
    TqvByteArray t(8);
    for (int i = 0; i < 8; ++i) t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*ATimestamp >> (8 * i));
    pairs.push_back({qv::MsvAvTimestamp, t});
  }
  return qv::BuildNtlmAvPairs(pairs);
}

}  // namespace ntlmtest
