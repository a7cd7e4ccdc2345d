// The per-thread message queue: posted messages for message targets ("hidden
// windows"), timers on targets, a readiness descriptor, and the wait on
// descriptors that also wakes for messages. A GUI toolkit plugs its own event
// dispatch in as a pump.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace qv {

// Milliseconds of a monotonic clock.
std::uint64_t GetTickCount64();

struct TqvMessage {
  std::uint32_t Msg = 0;
  std::uintptr_t WParam = 0;
  std::intptr_t LParam = 0;
  std::intptr_t Result = 0;
};

constexpr std::uint32_t WM_TIMER = 0x0113;
constexpr std::uint32_t WM_USER = 0x0400;

using TqvMessageHandler = std::function<void(TqvMessage&)>;
// A message target; 0 is none. Identifiers are never reused, so a stale one
// only ever reaches nothing.
using TqvMessageWindow = std::uint64_t;

// A toolkit's own event dispatch.
class TqvMessagePump {
public:
  virtual ~TqvMessagePump() = default;
  // A descriptor that is readable while the toolkit has events waiting, or -1:
  // then waits run in slices of at most 10 ms and ask HasPending in between.
  virtual int Fd() { return -1; }
  virtual bool HasPending() = 0;
  virtual void DispatchPending() = 0;
};

class TqvMessageQueue {
public:
  // The calling thread's queue, created on first use.
  static TqvMessageQueue& Current();

  ~TqvMessageQueue();
  TqvMessageQueue(const TqvMessageQueue&) = delete;
  TqvMessageQueue& operator=(const TqvMessageQueue&) = delete;

  // Readable while posted messages wait (timers are not reflected: see
  // MsUntilNextTimer).
  int Fd() const;

  TqvMessageWindow AllocateWindow(TqvMessageHandler AHandler);
  // Drops the target, its pending messages and its timers.
  void ReleaseWindow(TqvMessageWindow AWindow);

  // Timers fire as WM_TIMER messages with WParam = AId, every AIntervalMs.
  void SetTimer(TqvMessageWindow AWindow, std::uintptr_t AId, std::uint32_t AIntervalMs);
  void KillTimer(TqvMessageWindow AWindow, std::uintptr_t AId);
  // Milliseconds until the next timer is due (0 when one is due), -1 when none.
  int MsUntilNextTimer() const;

  // Posted messages, due timers or pump events are waiting.
  bool HasPending();
  // Dispatches what is waiting now (messages posted meanwhile wait for the
  // next call), then the pump's events. Returns the number of own messages.
  int DispatchPending();

  void SetPump(TqvMessagePump* APump);
  TqvMessagePump* Pump() const;

  struct State;

private:
  TqvMessageQueue();
  std::shared_ptr<State> FState;
};

// Hidden message windows of the calling thread.
TqvMessageWindow AllocateMessageWindow(TqvMessageHandler AHandler);
void ReleaseMessageWindow(TqvMessageWindow AWindow);
// Any thread: queues a message for the target's thread; false when the target
// no longer exists.
bool PostMessage(TqvMessageWindow AWindow, std::uint32_t AMsg, std::uintptr_t AWParam, std::intptr_t ALParam);
// Dispatches the calling thread's waiting messages.
int ProcessMessages();

// An auto-reset event on an eventfd: Signal wakes one wait, which resets it.
class TqvEvent {
public:
  TqvEvent();  // raises Exception with the system text when no eventfd is left
  ~TqvEvent();
  TqvEvent(const TqvEvent&) = delete;
  TqvEvent& operator=(const TqvEvent&) = delete;

  int Fd() const { return FFd; }
  void Signal();
  // Clears the event; true when it was signalled.
  bool Reset();

private:
  int FFd = -1;
};

// Result of MsgWaitForObjects beyond the descriptor indexes.
constexpr int WAIT_TIMEOUT_RESULT = -1;
constexpr int WAIT_FAILED_RESULT = -2;   // errno tells why

// Waits until one of the descriptors reports its requested events (result:
// its index; the descriptors' revents are filled), until the calling thread's
// messages wait (result: ACount; only when AWakeOnMessages), or until
// ATimeOutMs pass (-1 = no limit; result WAIT_TIMEOUT_RESULT). Costs no CPU
// while nothing happens.
int MsgWaitForObjects(pollfd* AFds, int ACount, int ATimeOutMs, bool AWakeOnMessages);

}  // namespace qv
