// Integrated proxy authentication: one security context per handshake for
// the "NTLM" package (our NTLMv2) and the "Negotiate" package (GSSAPI
// SPNEGO), and the explicit credentials handed to them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "../base/qvStreams.h"
#include "qvGssAuth.h"
#include "../tls/qvSspi.h"

namespace qv {

// The identity record of the credentials: separate copies of user, domain
// and password with their lengths in characters (bytes of local text).
struct TqvAuthIdentityData {
  const char* User = nullptr;
  std::uint32_t UserLength = 0;
  const char* Domain = nullptr;
  std::uint32_t DomainLength = 0;
  const char* Password = nullptr;
  std::uint32_t PasswordLength = 0;
  std::uint32_t Flags = 1;  // SEC_WINNT_AUTH_IDENTITY_ANSI
};

class TqvAuthIdentity {
public:
  // "DOMAIN\user" or "DOMAIN/user" (the first backslash, else the first
  // slash); without either the whole text is the user.
  TqvAuthIdentity(const std::string& AUserName, const std::string& APassword);
  // Wipes the password copy.
  ~TqvAuthIdentity();
  TqvAuthIdentity(const TqvAuthIdentity&) = delete;
  TqvAuthIdentity& operator=(const TqvAuthIdentity&) = delete;

  const std::string& User() const { return FUser; }
  const std::string& Domain() const { return FDomain; }
  const std::string& Password() const { return FPassword; }
  // The record, rebuilt: empty parts have no copy and length 0.
  const TqvAuthIdentityData& GetAuthData();

private:
  std::string FUser;
  std::string FDomain;
  std::string FPassword;
  TqvAuthIdentityData FData;
};

inline constexpr int SECPKG_CRED_OUTBOUND = 2;

class TqvNtAuthSspi : public TqvSspi {
public:
  TqvNtAuthSspi();
  ~TqvNtAuthSspi() override;

  // Releases the context and the credentials of an earlier handshake.
  void ResetContext();
  // Credentials of APackage ("NTLM" or, built with GSSAPI, "Negotiate";
  // another raises SEC_E_SECPKG_NOT_FOUND) for outbound use;
  // without AIdentity, the user's default credentials (only Negotiate has
  // any: a Kerberos ticket). Raises EqvSSPIError.
  void AcquireCredentials(const std::string& APackage, int ACredentialUse, TqvAuthIdentity* AIdentity);
  // One step of the handshake: the input token is AStream from its position
  // to its end (none: the first step, which starts over); the output token
  // replaces the stream's content, which is rewound. True when the context
  // is complete. Raises EqvSSPIError.
  virtual bool GenerateToken(const std::string& APackage, TqvStream& AStream, TqvAuthIdentity* AIdentity,
                             const std::string& ATargetName);

  bool HasCredentials() const { return FCredentials != nullptr; }
  bool HasContext() const { return FContext != nullptr; }
  // How the Negotiate steps of GenerateToken wait (the requester's
  // connection); NTLM computes on the spot.
  void SetWait(const TqvGssWait& AWait) { FWait = AWait; }

private:
  struct TqvCredentials;
  struct TqvContext;

  bool Step(const std::string& APackage, const TqvByteArray& AInput, const std::string& ATargetName,
            TqvByteArray& AOutput);

  std::unique_ptr<TqvCredentials> FCredentials;
  std::unique_ptr<TqvContext> FContext;
  TqvGssWait FWait;
};

// The client form, one per requester's handshake.
class TqvNtAuthClientSspi : public TqvNtAuthSspi {};

}  // namespace qv
