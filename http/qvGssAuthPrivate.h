// The "Negotiate" package on this platform: one Kerberos 5 initiator
// context of MIT GSSAPI, with credentials for Kerberos alone, whose token
// goes out in a SPNEGO NegTokenInit that offers Kerberos only. Built only
// with GSSAPI; not installed.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "../base/qvTypes.h"
#include "qvGssAuth.h"

namespace qv {

class TqvGssContext {
public:
  TqvGssContext();
  ~TqvGssContext();
  TqvGssContext(const TqvGssContext&) = delete;
  TqvGssContext& operator=(const TqvGssContext&) = delete;

  // Releases the context and the credentials of the last handshake.
  void Reset();
  // One step: AInput empty on the first call (which starts a new handshake).
  // Fills AOutput (may be empty); returns true when the context is complete.
  // Raises EqvSSPIError.
  // AUser empty: the user's default credentials (ticket cache); else explicit
  // credentials via gss_acquire_cred_with_password, ADomain = realm (may be
  // empty: AUser as given, with or without "@REALM"), APassword.
  // ATargetName "HTTP/host" becomes the host-based service "HTTP@host".
  // The GSSAPI calls (which may wait seconds for a KDC) run on a helper
  // thread while this one waits as AWait says. An Abort raises
  // EqvSocketError ECANCELED and discards the handshake; the helper
  // finishes on its own and frees what it used.
  bool Step(const std::string& AUser, const std::string& ADomain, const std::string& APassword,
            const std::string& ATargetName, const TqvByteArray& AInput, TqvByteArray& AOutput,
            const TqvGssWait& AWait = {});

  // Called on the helper thread after it has let go of its step (tests).
  static std::atomic<void (*)()> StepThreadDone;

private:
  struct TqvImpl;  // GSSAPI's context and credential handles
  std::unique_ptr<TqvImpl> FImpl;
};

}  // namespace qv
