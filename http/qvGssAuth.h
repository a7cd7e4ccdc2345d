// How the "Negotiate" package waits for its GSSAPI work. The package itself
// (qvGssAuthPrivate.h) is built only with GSSAPI.
#pragma once

namespace qv {

class TqvEvent;

// How a step waits for the GSSAPI work, from the requester's connection:
// messages dispatched unless NoMessagePumping (DisableGuiProcessing), ended
// by AbortEvent once *Aborted is set (the connection's Abort).
struct TqvGssWait {
  bool NoMessagePumping = false;
  TqvEvent* AbortEvent = nullptr;
  const bool* Aborted = nullptr;
};

}  // namespace qv
