/*
 * Runs the client side of an NTLM or Negotiate handshake, with a stream carrying the token in each
 * direction. GenerateToken takes the server's token from the stream, lets Step compute the answer
 * and puts that in its place. An empty stream starts a new handshake: the old state is dropped and
 * credentials are acquired again. Credentials and context live in the object between calls, so it
 * serves one handshake at a time, and every later call must name the same package.
 */
#include "http/qvSspiAuth.h"

#include <openssl/crypto.h>

#include "http/qvNtlm.h"
#include "util/qvUtils.h"

#if QV_HAVE_NEGOTIATE
#include "http/qvGssAuthPrivate.h"
#endif

namespace qv {

namespace {

enum class TqvPackage { NTLM, Negotiate };

// Without GSSAPI there is no "Negotiate" package.
TqvPackage FindPackage(const std::string& APackage) {
  // Package names match without regard to ASCII case.
  if (SameTextAscii(APackage, "NTLM")) return TqvPackage::NTLM;
#if QV_HAVE_NEGOTIATE
  if (SameTextAscii(APackage, "Negotiate")) return TqvPackage::Negotiate;
#endif
  RaiseSspiError(SEC_E_SECPKG_NOT_FOUND, SEC_E_SECPKG_NOT_FOUND, APackage);
}

// The bytes are overwritten before clear, which by itself only resets the length and leaves them
// in memory.
void Wipe(std::string& AText) {
  if (!AText.empty()) OPENSSL_cleanse(AText.data(), AText.size());
  AText.clear();
}

// The bytes of AStream from its position to its end.
TqvByteArray ReadRest(TqvStream& AStream) {
  const std::int64_t rest = AStream.Size() - AStream.Position();
  // A position at or past the end gives no bytes, which GenerateToken takes as the start of a
  // handshake.
  TqvByteArray bytes(static_cast<std::size_t>(rest > 0 ? rest : 0));
  if (!bytes.empty()) AStream.ReadBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  return bytes;
}

}  // namespace

// --- TqvAuthIdentity

TqvAuthIdentity::TqvAuthIdentity(const std::string& AUserName, const std::string& APassword)
    : FPassword(APassword) {
  // A backslash is looked for before a slash, and the first one found splits: "DOM\bob" gives DOM
  // and bob, "a/b\c" gives a/b and c. A name with neither, such as "bob@dom", stays whole with an
  // empty domain.
  std::size_t split = AUserName.find('\\');
  if (split == std::string::npos) split = AUserName.find('/');
  if (split == std::string::npos) {
    FUser = AUserName;
  } else {
    FDomain = AUserName.substr(0, split);
    FUser = AUserName.substr(split + 1);
  }
}

TqvAuthIdentity::~TqvAuthIdentity() { Wipe(FPassword); }

// The pointers refer to this object's own strings, so they are valid only while it lives
// unchanged. Each call refills the same structure. Empty parts are not set, so AcquireCredentials
// allows for null pointers.
const TqvAuthIdentityData& TqvAuthIdentity::GetAuthData() {
  FData = {};
  const auto set = [](const std::string& AText, const char*& APointer, std::uint32_t& ALength) {
    if (AText.empty()) return;
    APointer = AText.c_str();
    ALength = static_cast<std::uint32_t>(AText.size());
  };
  set(FUser, FData.User, FData.UserLength);
  set(FDomain, FData.Domain, FData.DomainLength);
  set(FPassword, FData.Password, FData.PasswordLength);
  return FData;
}

// --- TqvNtAuthSspi

struct TqvNtAuthSspi::TqvCredentials {
  TqvPackage Package = TqvPackage::NTLM;
  std::string User;
  std::string Domain;
  // Negotiate only; NTLM keeps its key instead.
  std::string Password;
  TqvNtlmKey NtlmKey{};

  ~TqvCredentials() {
    Wipe(Password);
    OPENSSL_cleanse(NtlmKey.data(), NtlmKey.size());
  }
};

// Progress of one handshake. Package decides which of the mechanism objects is in use, and Step
// refuses to continue with another one.
struct TqvNtAuthSspi::TqvContext {
  TqvPackage Package = TqvPackage::NTLM;
  std::unique_ptr<TqvNtlmClient> Ntlm;
  bool NtlmDone = false;
#if QV_HAVE_NEGOTIATE
  std::unique_ptr<TqvGssContext> Gss;
#endif
};

TqvNtAuthSspi::TqvNtAuthSspi() { ResetContext(); }

TqvNtAuthSspi::~TqvNtAuthSspi() { ResetContext(); }

// Releasing the objects also wipes the password and the keys, through the destructors of
// TqvCredentials and TqvNtlmClient.
void TqvNtAuthSspi::ResetContext() {
  FContext.reset();
  FCredentials.reset();
}

void TqvNtAuthSspi::AcquireCredentials(const std::string& APackage, int ACredentialUse,
                                       TqvAuthIdentity* AIdentity) {
  const TqvPackage package = FindPackage(APackage);
  if (ACredentialUse != SECPKG_CRED_OUTBOUND)
    RaiseSspiError(SEC_E_UNSUPPORTED_FUNCTION, qvSspiAcquireFailed, "only outbound credentials");
  auto credentials = std::make_unique<TqvCredentials>();
  credentials->Package = package;
  // Negotiate may go without an identity; user, domain and password then reach the GSS context as
  // empty strings.
  if (AIdentity) {
    const TqvAuthIdentityData& data = AIdentity->GetAuthData();
    credentials->User.assign(data.User ? data.User : "", data.UserLength);
    credentials->Domain.assign(data.Domain ? data.Domain : "", data.DomainLength);
    if (package == TqvPackage::Negotiate)
      credentials->Password.assign(data.Password ? data.Password : "", data.PasswordLength);
  }
  if (package == TqvPackage::NTLM) {
    // There is no logon session whose NTLM key could stand in.
    if (!AIdentity || credentials->User.empty())
      RaiseSspiError(SEC_E_NO_CREDENTIALS, SEC_E_NO_CREDENTIALS, "NTLM needs a user name and a password");
    // The password is reduced to its key here, so the NTLM credentials never hold a copy of it.
    credentials->NtlmKey = NtOwfV2(AIdentity->Password(), credentials->User, credentials->Domain);
  }
  LoadSecurityLibrary();
  // Stored last, so an error raised above leaves the previous credentials as they were.
  FCredentials = std::move(credentials);
}

bool TqvNtAuthSspi::Step(const std::string& APackage, const TqvByteArray& AInput, const std::string& ATargetName,
                         TqvByteArray& AOutput) {
  const TqvPackage package = FindPackage(APackage);
  // Empty input always replaces the context, even in the middle of a handshake. It needs
  // credentials acquired beforehand, which GenerateToken sees to.
  if (AInput.empty()) {
    FContext = std::make_unique<TqvContext>();
    FContext->Package = package;
  } else if (!FContext || !FCredentials || FContext->Package != package) {
    RaiseSspiError(SEC_E_INVALID_HANDLE, SEC_E_INVALID_HANDLE, "no " + APackage + " handshake to continue");
  }
  if (package == TqvPackage::NTLM) {
    if (AInput.empty()) {
      FContext->Ntlm = std::make_unique<TqvNtlmClient>();
      FContext->Ntlm->SetCredentials(FCredentials->User, FCredentials->Domain, FCredentials->NtlmKey);
      AOutput = FContext->Ntlm->Negotiate();
      return false;
    }
    if (FContext->NtlmDone)
      RaiseSspiError(SEC_E_OUT_OF_SEQUENCE, SEC_E_OUT_OF_SEQUENCE, "the NTLM handshake is complete");
    AOutput = FContext->Ntlm->Authenticate(AInput);
    // Set only after Authenticate has returned, so a rejected challenge does not count as
    // completion.
    FContext->NtlmDone = true;
    return true;
  }
#if QV_HAVE_NEGOTIATE
  // Created in the first round and reused in later ones, since GSS can take several.
  if (!FContext->Gss) FContext->Gss = std::make_unique<TqvGssContext>();
  return FContext->Gss->Step(FCredentials->User, FCredentials->Domain, FCredentials->Password, ATargetName, AInput,
                             AOutput, FWait);
#else
  // Not reached: FindPackage knows no other package.
  (void)ATargetName;
  RaiseSspiError(SEC_E_SECPKG_NOT_FOUND, SEC_E_SECPKG_NOT_FOUND, APackage);
#endif
}

// With NTLM, the first call finds an empty stream, leaves NEGOTIATE in it and returns false; the
// second finds the CHALLENGE, leaves AUTHENTICATE and returns true. AIdentity matters only in the
// first call. If Step raises, the stream keeps its input.
bool TqvNtAuthSspi::GenerateToken(const std::string& APackage, TqvStream& AStream, TqvAuthIdentity* AIdentity,
                                  const std::string& ATargetName) {
  const TqvByteArray input = ReadRest(AStream);
  if (input.empty()) {
    ResetContext();
    AcquireCredentials(APackage, SECPKG_CRED_OUTBOUND, AIdentity);
  }
  TqvByteArray output;
  const bool complete = Step(APackage, input, ATargetName, output);
  // The output replaces the input even when there is none: an input token
  // left in the stream would go back to the server as ours.
  AStream.SetSize(0);
  // Reading left the position at the end of the input, so it goes back to 0 for the write, and
  // again afterwards so that the caller reads the token from its start.
  AStream.SetPosition(0);
  if (!output.empty()) AStream.WriteBytes(output);
  AStream.SetPosition(0);
  return complete;
}

}  // namespace qv
