#include "http/qvGssAuthPrivate.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <krb5/krb5.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/qvMessageQueue.h"
#include "net/qvSocket.h"
#include "tls/qvSspi.h"

namespace qv {

namespace {

gss_OID_desc SpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc Krb5Oid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_set_desc Krb5Mechs = {1, &Krb5Oid};

// No mutual authentication: the proxy's 200 carries no token, so a context
// that asked for it would never complete. Delegation only to a service the
// realm marks ok-as-delegate, never the ticket-granting ticket to any proxy.
constexpr OM_uint32 ContextFlags =
    GSS_C_DELEG_POLICY_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;

struct TqvGssName {
  gss_name_t Name = GSS_C_NO_NAME;
  TqvGssName() = default;
  TqvGssName(const TqvGssName&) = delete;
  TqvGssName& operator=(const TqvGssName&) = delete;
  ~TqvGssName() {
    OM_uint32 minor;
    if (Name != GSS_C_NO_NAME) gss_release_name(&minor, &Name);
  }
};

struct TqvGssCred {
  gss_cred_id_t Cred = GSS_C_NO_CREDENTIAL;
  TqvGssCred() = default;
  TqvGssCred(const TqvGssCred&) = delete;
  TqvGssCred& operator=(const TqvGssCred&) = delete;
  ~TqvGssCred() {
    OM_uint32 minor;
    if (Cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &Cred);
  }
};

struct TqvGssBuffer {
  gss_buffer_desc Buffer = GSS_C_EMPTY_BUFFER;
  TqvGssBuffer() = default;
  TqvGssBuffer(const TqvGssBuffer&) = delete;
  TqvGssBuffer& operator=(const TqvGssBuffer&) = delete;
  ~TqvGssBuffer() {
    OM_uint32 minor;
    if (Buffer.value != nullptr) gss_release_buffer(&minor, &Buffer);
  }
};

gss_buffer_desc BufferOf(std::string_view AText) {
  return {AText.size(), const_cast<char*>(AText.data())};
}

// Every line gss_display_status has for AStatus, joined by "; ".
std::string StatusText(OM_uint32 AStatus, int AType) {
  std::string text;
  OM_uint32 context = 0;
  for (int i = 0; i < 8; ++i) {
    OM_uint32 minor;
    TqvGssBuffer line;
    if (GSS_ERROR(gss_display_status(&minor, AStatus, AType, GSS_C_NO_OID, &context, &line.Buffer))) break;
    if (line.Buffer.length > 0) {
      if (!text.empty()) text += "; ";
      text.append(static_cast<const char*>(line.Buffer.value), line.Buffer.length);
    }
    if (context == 0) break;
  }
  return text;
}

// The security status that stands for a GSSAPI failure: the Kerberos reason
// where it is one callers tell apart, else the routine error, else ADefault.
std::int32_t ClassifyStatus(OM_uint32 AMajor, OM_uint32 AMinor, std::int32_t ADefault) {
  switch (static_cast<std::int32_t>(AMinor)) {
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KRB_AP_ERR_BAD_INTEGRITY:
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
    case KRB5KDC_ERR_CLIENT_REVOKED:
    case KRB5KDC_ERR_KEY_EXP:
      return SEC_E_LOGON_DENIED;
    case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
      return SEC_E_TARGET_UNKNOWN;
    case KRB5_KDC_UNREACH:
    case KRB5_REALM_UNKNOWN:
    case KRB5_REALM_CANT_RESOLVE:
      return SEC_E_NO_AUTHENTICATING_AUTHORITY;
    case KRB5KRB_AP_ERR_SKEW:
      return SEC_E_TIME_SKEW;
    case KRB5_FCC_NOFILE:
    case KRB5_CC_NOTFOUND:
      return SEC_E_NO_CREDENTIALS;
    default:
      break;
  }
  switch (GSS_ROUTINE_ERROR(AMajor)) {
    case GSS_S_NO_CRED:
    case GSS_S_CREDENTIALS_EXPIRED:
      return SEC_E_NO_CREDENTIALS;
    case GSS_S_DEFECTIVE_CREDENTIAL:
      return SEC_E_UNKNOWN_CREDENTIALS;
    case GSS_S_DEFECTIVE_TOKEN:
      return SEC_E_INVALID_TOKEN;
    case GSS_S_BAD_SIG:
      return SEC_E_MESSAGE_ALTERED;
    case GSS_S_BAD_MECH:
      return SEC_E_SECPKG_NOT_FOUND;
    case GSS_S_NO_CONTEXT:
      return SEC_E_INVALID_HANDLE;
    case GSS_S_CONTEXT_EXPIRED:
      return SEC_E_CONTEXT_EXPIRED;
    default:
      return ADefault;
  }
}

struct TqvGssFailure {
  const char* Call;
  OM_uint32 Major;
  OM_uint32 Minor;
};

[[noreturn]] void RaiseGssError(const TqvGssFailure& AFailure, std::int32_t ADefault, std::string_view APrefix = {}) {
  std::string detail(APrefix);
  detail += AFailure.Call;
  detail += ": ";
  detail += StatusText(AFailure.Major, GSS_C_GSS_CODE);
  if (AFailure.Minor != 0) {
    std::string minor = StatusText(AFailure.Minor, GSS_C_MECH_CODE);
    if (!minor.empty()) detail += ": " + minor;
  }
  RaiseSspiError(ClassifyStatus(AFailure.Major, AFailure.Minor, ADefault), SEC_E_INTERNAL_ERROR, detail);
}

[[noreturn]] void RaiseBadInput(std::int32_t ACode, std::string_view ADetail) {
  RaiseSspiError(ACode, SEC_E_INTERNAL_ERROR, ADetail);
}

// "service/host" -> the host-based service name "service@host".
void ImportTarget(const std::string& ATargetName, TqvGssName& AName) {
  const auto slash = ATargetName.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == ATargetName.size() ||
      ATargetName.find('\0') != std::string::npos)
    RaiseBadInput(SEC_E_TARGET_UNKNOWN, "the target name is not service/host");
  std::string service = ATargetName;
  service[slash] = '@';
  gss_buffer_desc text = BufferOf(service);
  OM_uint32 minor = 0;
  OM_uint32 major = gss_import_name(&minor, &text, GSS_C_NT_HOSTBASED_SERVICE, &AName.Name);
  if (GSS_ERROR(major)) RaiseGssError({"gss_import_name", major, minor}, SEC_E_TARGET_UNKNOWN);
}

void ImportUser(const std::string& AUser, const std::string& ADomain, TqvGssName& AName) {
  if (AUser.find('\0') != std::string::npos || ADomain.find('\0') != std::string::npos)
    RaiseBadInput(SEC_E_UNKNOWN_CREDENTIALS, "the user name or realm contains a NUL character");
  const std::string principal = ADomain.empty() ? AUser : AUser + "@" + ADomain;
  gss_buffer_desc text = BufferOf(principal);
  OM_uint32 minor = 0;
  OM_uint32 major = gss_import_name(&minor, &text, GSS_C_NT_USER_NAME, &AName.Name);
  if (GSS_ERROR(major)) RaiseGssError({"gss_import_name", major, minor}, SEC_E_UNKNOWN_CREDENTIALS);
}

// Credentials for AMechs: with a password (AUser set) or the default ones.
TqvGssFailure Acquire(const gss_name_t AUser, const std::string& APassword, gss_OID_set AMechs,
                      gss_cred_id_t& ACred) {
  OM_uint32 minor = 0, major;
  if (AUser != GSS_C_NO_NAME) {
    gss_buffer_desc password = BufferOf(APassword);
    major = gss_acquire_cred_with_password(&minor, AUser, &password, GSS_C_INDEFINITE, AMechs, GSS_C_INITIATE,
                                           &ACred, nullptr, nullptr);
    return {"gss_acquire_cred_with_password", major, minor};
  }
  major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, AMechs, GSS_C_INITIATE, &ACred, nullptr,
                           nullptr);
  return {"gss_acquire_cred", major, minor};
}

// --- SPNEGO (RFC 4178) around a Kerberos token ---
//
// The credentials are Kerberos 5 only: acquiring them through GSSAPI's SPNEGO
// mechanism would hand the password to every mechanism installed (NTLMSSP
// where gss-ntlmssp is registered). So the Kerberos token is made with the
// Kerberos mechanism, and wrapped here in the NegTokenInit that offers
// Kerberos alone.

constexpr std::uint8_t DerSequence = 0x30;
constexpr std::uint8_t DerOid = 0x06;
constexpr std::uint8_t DerOctetString = 0x04;
constexpr std::uint8_t DerEnumerated = 0x0A;
constexpr std::uint8_t DerApplication0 = 0x60;
constexpr std::uint8_t DerContext0 = 0xA0;
constexpr std::uint8_t DerContext1 = 0xA1;
constexpr std::uint8_t DerContext2 = 0xA2;

void AppendDer(TqvByteArray& AOut, std::uint8_t ATag, const TqvByteArray& AContent) {
  AOut.push_back(ATag);
  const std::size_t length = AContent.size();
  if (length < 0x80) {
    AOut.push_back(static_cast<std::uint8_t>(length));
  } else {
    std::uint8_t bytes[sizeof length];
    int count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) bytes[count++] = static_cast<std::uint8_t>(rest & 0xFF);
    AOut.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0) AOut.push_back(bytes[--count]);
  }
  AOut.insert(AOut.end(), AContent.begin(), AContent.end());
}

TqvByteArray Der(std::uint8_t ATag, const TqvByteArray& AContent) {
  TqvByteArray out;
  AppendDer(out, ATag, AContent);
  return out;
}

TqvByteArray OidBytes(const gss_OID_desc& AOid) {
  const auto* bytes = static_cast<const std::uint8_t*>(AOid.elements);
  return Der(DerOid, TqvByteArray(bytes, bytes + AOid.length));
}

// InitialContextToken { spnego, NegTokenInit { mechTypes { krb5 }, mechToken } }
TqvByteArray WrapInNegTokenInit(const TqvByteArray& AKerberosToken) {
  TqvByteArray init;
  AppendDer(init, DerContext0, Der(DerSequence, OidBytes(Krb5Oid)));
  AppendDer(init, DerContext2, Der(DerOctetString, AKerberosToken));
  TqvByteArray body = OidBytes(SpnegoOid);
  AppendDer(body, DerContext0, Der(DerSequence, init));
  return Der(DerApplication0, body);
}

// One DER element at APos inside [APos, AEnd): its tag, and its content's
// bounds. False when the bytes are no well-formed element.
bool ReadDer(const TqvByteArray& AData, std::size_t& APos, std::size_t AEnd, std::uint8_t& ATag,
             std::size_t& AContent, std::size_t& AContentEnd) {
  if (AEnd > AData.size() || APos >= AEnd || AEnd - APos < 2) return false;
  ATag = AData[APos++];
  std::size_t length = AData[APos++];
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || AEnd - APos < count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | AData[APos++];
  }
  if (AEnd - APos < length) return false;
  AContent = APos;
  AContentEnd = APos + length;
  APos = AContentEnd;
  return true;
}

// The negState of a NegTokenResp ([1] SEQUENCE { [0] ENUMERATED, ... });
// -1 when the token is none, 0..3 when it is (accept-completed,
// accept-incomplete, reject, request-mic), 4 when it names no state.
int NegTokenRespState(const TqvByteArray& AToken) {
  std::size_t pos = 0, content = 0, end = 0;
  std::uint8_t tag = 0;
  if (!ReadDer(AToken, pos, AToken.size(), tag, content, end) || tag != DerContext1 || pos != AToken.size()) return -1;
  pos = content;
  const std::size_t respEnd = end;
  if (!ReadDer(AToken, pos, respEnd, tag, content, end) || tag != DerSequence || pos != respEnd) return -1;
  pos = content;
  const std::size_t fieldsEnd = end;
  int state = 4;
  while (pos < fieldsEnd) {
    if (!ReadDer(AToken, pos, fieldsEnd, tag, content, end)) return -1;
    if (tag != DerContext0) continue;
    std::size_t inner = content;
    std::size_t value = 0, valueEnd = 0;
    if (!ReadDer(AToken, inner, end, tag, value, valueEnd) || tag != DerEnumerated || valueEnd - value != 1 ||
        AToken[value] > 3)
      return -1;
    state = AToken[value];
  }
  return state;
}

// One step's GSSAPI work, shared by the caller and the helper thread, so
// that whichever lets go last frees it: a caller that gave up leaves the
// late result, the handles and the password copy to die with the job.
struct TqvGssStepJob {
  TqvEvent Done;
  std::string User, Domain, Password, TargetName;
  TqvByteArray Input;
  gss_ctx_id_t Context = GSS_C_NO_CONTEXT;
  gss_cred_id_t Credentials = GSS_C_NO_CREDENTIAL;
  TqvByteArray Output;
  bool Complete = false;
  std::exception_ptr Error;

  ~TqvGssStepJob() {
    OM_uint32 minor;
    if (Context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &Context, GSS_C_NO_BUFFER);
    if (Credentials != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &Credentials);
    if (!Password.empty()) OPENSSL_cleanse(Password.data(), Password.size());
  }
};

// The step itself, on the helper thread: everything it touches is the job's.
bool RunStep(TqvGssStepJob& AJob) {
  if (!AJob.Input.empty()) {
    // The proxy's answer to the one Kerberos token (no mutual
    // authentication was asked for, so nothing is left to send).
    switch (NegTokenRespState(AJob.Input)) {
      case 0:
        return true;
      case 2:
        RaiseBadInput(SEC_E_LOGON_DENIED, "the proxy rejected the Kerberos token");
      case -1:
        RaiseBadInput(SEC_E_INVALID_TOKEN, "the proxy's Negotiate token is no SPNEGO reply");
      default:
        RaiseBadInput(SEC_E_INVALID_TOKEN, "the proxy asks for more than one Kerberos token");
    }
  }
  TqvGssName target;
  ImportTarget(AJob.TargetName, target);
  TqvGssName user;
  const bool explicitCredentials = !AJob.User.empty();
  if (explicitCredentials) {
    // The library refuses it with "Invalid argument".
    if (AJob.Password.empty()) RaiseBadInput(SEC_E_LOGON_DENIED, "the password is empty");
    ImportUser(AJob.User, AJob.Domain, user);
  }
  // Kerberos 5 only, so its own reason comes back (a wrong password, an
  // unknown user or realm, no ticket).
  TqvGssFailure failure = Acquire(user.Name, AJob.Password, &Krb5Mechs, AJob.Credentials);
  if (GSS_ERROR(failure.Major)) {
    if (!explicitCredentials) RaiseGssError(failure, SEC_E_NO_CREDENTIALS, "no Kerberos credentials: ");
    RaiseGssError(failure, SEC_E_LOGON_DENIED);
  }
  TqvGssBuffer output;
  OM_uint32 minor = 0;
  OM_uint32 major = gss_init_sec_context(&minor, AJob.Credentials, &AJob.Context, target.Name, &Krb5Oid,
                                         ContextFlags, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER,
                                         nullptr, &output.Buffer, nullptr, nullptr);
  if (GSS_ERROR(major)) RaiseGssError({"gss_init_sec_context", major, minor}, SEC_E_INTERNAL_ERROR);
  if (output.Buffer.length == 0) RaiseBadInput(SEC_E_INTERNAL_ERROR, "Kerberos gave no token");
  const auto* bytes = static_cast<const std::uint8_t*>(output.Buffer.value);
  AJob.Output = WrapInNegTokenInit(TqvByteArray(bytes, bytes + output.Buffer.length));
  // Kerberos without mutual authentication is one token from this side, and
  // an HTTP proxy's 200 carries no answer: nothing is left to do.
  return true;
}

}  // namespace

std::atomic<void (*)()> TqvGssContext::StepThreadDone{nullptr};

struct TqvGssContext::TqvImpl {
  gss_ctx_id_t Context = GSS_C_NO_CONTEXT;
  gss_cred_id_t Credentials = GSS_C_NO_CREDENTIAL;
};

TqvGssContext::TqvGssContext() : FImpl(std::make_unique<TqvImpl>()) {}

TqvGssContext::~TqvGssContext() { Reset(); }

void TqvGssContext::Reset() {
  OM_uint32 minor;
  if (FImpl->Context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &FImpl->Context, GSS_C_NO_BUFFER);
  FImpl->Context = GSS_C_NO_CONTEXT;
  if (FImpl->Credentials != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &FImpl->Credentials);
  FImpl->Credentials = GSS_C_NO_CREDENTIAL;
}

bool TqvGssContext::Step(const std::string& AUser, const std::string& ADomain, const std::string& APassword,
                         const std::string& ATargetName, const TqvByteArray& AInput, TqvByteArray& AOutput,
                         const TqvGssWait& AWait) {
  AOutput.clear();
  if (AInput.empty())
    Reset();
  else if (FImpl->Context == GSS_C_NO_CONTEXT)
    RaiseBadInput(SEC_E_INVALID_HANDLE, "no handshake in progress");
  if (AWait.Aborted && *AWait.Aborted) RaiseSocketError(ECANCELED);

  auto job = std::make_shared<TqvGssStepJob>();
  job->User = AUser;
  job->Domain = ADomain;
  job->Password = APassword;
  job->TargetName = ATargetName;
  job->Input = AInput;
  // The handshake belongs to the job until it is back: an abandoned one is
  // discarded, and the next step starts afresh.
  job->Context = FImpl->Context;
  job->Credentials = FImpl->Credentials;
  FImpl->Context = GSS_C_NO_CONTEXT;
  FImpl->Credentials = GSS_C_NO_CREDENTIAL;
  try {
    std::thread([job]() mutable {
      try {
        job->Complete = RunStep(*job);
      } catch (...) {
        job->Error = std::current_exception();
      }
      job->Done.Signal();
      job.reset();
      if (void (*done)() = StepThreadDone.load()) done();
    }).detach();
  } catch (const std::system_error& e) {
    RaiseSspiError(SEC_E_INSUFFICIENT_MEMORY, SEC_E_INTERNAL_ERROR, e.what());
  }

  const std::uint64_t start = GetTickCount64();
  while (!WaitForEvents(job->Done, AWait.AbortEvent, start, AWait.NoMessagePumping, -1)) {
    if (AWait.Aborted && *AWait.Aborted) RaiseSocketError(ECANCELED);
  }
  // The helper has finished with the job's fields.
  FImpl->Context = job->Context;
  FImpl->Credentials = job->Credentials;
  job->Context = GSS_C_NO_CONTEXT;
  job->Credentials = GSS_C_NO_CREDENTIAL;
  if (job->Error) std::rethrow_exception(job->Error);
  AOutput = std::move(job->Output);
  return job->Complete;
}

}  // namespace qv
