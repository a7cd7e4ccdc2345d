#include "base/qvMessageQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "base/qvException.h"

namespace qv {

std::uint64_t GetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

namespace {

struct Posted {
  TqvMessageWindow Window;
  TqvMessage Message;
};

struct Timer {
  TqvMessageWindow Window;
  std::uintptr_t Id;
  std::uint32_t Interval;
  std::uint64_t Due;
};

[[noreturn]] void RaiseErrno(const char* AWhat) {
  int e = errno;
  char buf[256];
  const char* text = strerror_r(e, buf, sizeof buf);
  throw Exception(std::string(AWhat) + ": " + text);
}

int CreateEventFd() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) RaiseErrno("eventfd");
  return fd;
}

void DrainEventFd(int AFd) {
  std::uint64_t v;
  while (read(AFd, &v, sizeof v) > 0) {
  }
}

void SignalEventFd(int AFd) {
  std::uint64_t one = 1;
  // Only EAGAIN (counter saturated, still readable) can fail here.
  [[maybe_unused]] ssize_t r = write(AFd, &one, sizeof one);
}

}  // namespace

struct TqvMessageQueue::State {
  int Fd = -1;
  mutable std::mutex Lock;  // guards Posted: other threads post
  std::deque<Posted> PostedMessages;
  // Only the owning thread touches these.
  std::map<TqvMessageWindow, TqvMessageHandler> Windows;
  std::vector<Timer> Timers;
  TqvMessagePump* Pump = nullptr;

  ~State() {
    if (Fd >= 0) close(Fd);
  }
};

namespace {

// Targets by identifier, for posts from any thread.
std::mutex gRegistryLock;
std::map<TqvMessageWindow, std::weak_ptr<TqvMessageQueue::State>> gRegistry;
TqvMessageWindow gNextWindow = 1;

}  // namespace

TqvMessageQueue::TqvMessageQueue() : FState(std::make_shared<State>()) { FState->Fd = CreateEventFd(); }

TqvMessageQueue::~TqvMessageQueue() {
  std::lock_guard<std::mutex> g(gRegistryLock);
  for (auto& w : FState->Windows) gRegistry.erase(w.first);
}

TqvMessageQueue& TqvMessageQueue::Current() {
  thread_local TqvMessageQueue queue;
  return queue;
}

int TqvMessageQueue::Fd() const { return FState->Fd; }

TqvMessageWindow TqvMessageQueue::AllocateWindow(TqvMessageHandler AHandler) {
  TqvMessageWindow id;
  {
    std::lock_guard<std::mutex> g(gRegistryLock);
    id = gNextWindow++;
    gRegistry[id] = FState;
  }
  FState->Windows[id] = std::move(AHandler);
  return id;
}

void TqvMessageQueue::ReleaseWindow(TqvMessageWindow AWindow) {
  if (AWindow == 0) return;
  {
    std::lock_guard<std::mutex> g(gRegistryLock);
    gRegistry.erase(AWindow);
  }
  FState->Windows.erase(AWindow);
  auto& timers = FState->Timers;
  timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.Window == AWindow; }),
               timers.end());
  std::lock_guard<std::mutex> g(FState->Lock);
  auto& posted = FState->PostedMessages;
  posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const Posted& p) { return p.Window == AWindow; }),
               posted.end());
  if (posted.empty()) DrainEventFd(FState->Fd);
}

void TqvMessageQueue::SetTimer(TqvMessageWindow AWindow, std::uintptr_t AId, std::uint32_t AIntervalMs) {
  if (FState->Windows.find(AWindow) == FState->Windows.end()) return;
  std::uint64_t due = GetTickCount64() + AIntervalMs;
  for (auto& t : FState->Timers) {
    if (t.Window == AWindow && t.Id == AId) {
      t.Interval = AIntervalMs;
      t.Due = due;
      return;
    }
  }
  FState->Timers.push_back(Timer{AWindow, AId, AIntervalMs, due});
}

void TqvMessageQueue::KillTimer(TqvMessageWindow AWindow, std::uintptr_t AId) {
  auto& timers = FState->Timers;
  timers.erase(std::remove_if(timers.begin(), timers.end(),
                              [&](const Timer& t) { return t.Window == AWindow && t.Id == AId; }),
               timers.end());
}

int TqvMessageQueue::MsUntilNextTimer() const {
  if (FState->Timers.empty()) return -1;
  std::uint64_t now = GetTickCount64();
  std::uint64_t next = UINT64_MAX;
  for (const auto& t : FState->Timers) next = std::min(next, t.Due);
  if (next <= now) return 0;
  std::uint64_t d = next - now;
  return d > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(d);
}

bool TqvMessageQueue::HasPending() {
  {
    std::lock_guard<std::mutex> g(FState->Lock);
    if (!FState->PostedMessages.empty()) return true;
  }
  if (MsUntilNextTimer() == 0) return true;
  return FState->Pump && FState->Pump->HasPending();
}

int TqvMessageQueue::DispatchPending() {
  // Keep the state alive even if a handler ends this thread's use of it.
  std::shared_ptr<State> st = FState;
  int dispatched = 0;

  // Due timers become WM_TIMER messages, like any other queued input.
  std::uint64_t now = GetTickCount64();
  std::vector<std::pair<TqvMessageWindow, std::uintptr_t>> ticks;
  for (auto& t : st->Timers) {
    if (t.Due <= now) {
      ticks.emplace_back(t.Window, t.Id);
      t.Due = now + std::max<std::uint32_t>(t.Interval, 1);
    }
  }

  // Only what waits now: a handler that posts again is served next time.
  std::size_t budget;
  {
    std::lock_guard<std::mutex> g(st->Lock);
    budget = st->PostedMessages.size();
  }
  auto deliver = [&](TqvMessageWindow AWindow, TqvMessage& AMessage) {
    auto it = st->Windows.find(AWindow);
    if (it == st->Windows.end()) return;  // released meanwhile: dropped
    TqvMessageHandler handler = it->second;  // the handler may release its window
    handler(AMessage);
    ++dispatched;
  };
  while (budget-- > 0) {
    Posted p;
    {
      std::lock_guard<std::mutex> g(st->Lock);
      if (st->PostedMessages.empty()) break;
      p = st->PostedMessages.front();
      st->PostedMessages.pop_front();
      if (st->PostedMessages.empty()) DrainEventFd(st->Fd);
    }
    deliver(p.Window, p.Message);
  }
  for (const auto& tick : ticks) {
    const TqvMessageWindow window = tick.first;
    const std::uintptr_t id = tick.second;
    // A timer killed by an earlier handler of this round does not tick.
    bool alive = std::any_of(st->Timers.begin(), st->Timers.end(),
                             [&](const Timer& t) { return t.Window == window && t.Id == id; });
    if (!alive) continue;
    TqvMessage m;
    m.Msg = WM_TIMER;
    m.WParam = id;
    deliver(window, m);
  }
  if (st->Pump && st->Pump->HasPending()) st->Pump->DispatchPending();
  return dispatched;
}

void TqvMessageQueue::SetPump(TqvMessagePump* APump) { FState->Pump = APump; }

TqvMessagePump* TqvMessageQueue::Pump() const { return FState->Pump; }

TqvMessageWindow AllocateMessageWindow(TqvMessageHandler AHandler) {
  return TqvMessageQueue::Current().AllocateWindow(std::move(AHandler));
}

void ReleaseMessageWindow(TqvMessageWindow AWindow) { TqvMessageQueue::Current().ReleaseWindow(AWindow); }

bool PostMessage(TqvMessageWindow AWindow, std::uint32_t AMsg, std::uintptr_t AWParam, std::intptr_t ALParam) {
  std::shared_ptr<TqvMessageQueue::State> st;
  {
    std::lock_guard<std::mutex> g(gRegistryLock);
    auto it = gRegistry.find(AWindow);
    if (it == gRegistry.end()) return false;
    st = it->second.lock();
  }
  if (!st) return false;
  std::lock_guard<std::mutex> g(st->Lock);
  TqvMessage m;
  m.Msg = AMsg;
  m.WParam = AWParam;
  m.LParam = ALParam;
  st->PostedMessages.push_back(Posted{AWindow, m});
  SignalEventFd(st->Fd);
  return true;
}

int ProcessMessages() { return TqvMessageQueue::Current().DispatchPending(); }

TqvEvent::TqvEvent() : FFd(CreateEventFd()) {}

TqvEvent::~TqvEvent() {
  if (FFd >= 0) close(FFd);
}

void TqvEvent::Signal() { SignalEventFd(FFd); }

bool TqvEvent::Reset() {
  std::uint64_t v = 0;
  bool was = false;
  while (read(FFd, &v, sizeof v) > 0) was = true;
  return was;
}

namespace {

// A pump without a descriptor is asked for its events this often.
constexpr int kPumpSliceMs = 10;

// A time-out counted from the start of a wait; negative is none.
class TDeadline {
public:
  explicit TDeadline(int ATimeOutMs) : FTimeOutMs(ATimeOutMs), FStart(GetTickCount64()) {}

  // Milliseconds left, 0 once passed; -1 without a time-out.
  int Remaining() const {
    if (FTimeOutMs < 0) return -1;
    const std::uint64_t spent = GetTickCount64() - FStart;
    return spent >= static_cast<std::uint64_t>(FTimeOutMs) ? 0 : static_cast<int>(FTimeOutMs - spent);
  }
  bool Passed() const { return FTimeOutMs >= 0 && GetTickCount64() - FStart >= static_cast<std::uint64_t>(FTimeOutMs); }

private:
  int FTimeOutMs;
  std::uint64_t FStart;
};

// The descriptors one wait polls: the caller's objects first, then, when
// messages wake the wait, the queue's descriptor and the pump's.
class TWaitSet {
public:
  TWaitSet(pollfd* AObjects, int ACount, const TqvMessageQueue* AQueue) : FObjects(AObjects), FCount(ACount) {
    // Every wait of a transfer comes here: no allocation for the usual few.
    if (ACount + 2 > kLocalFds) {
      FHeap.resize(static_cast<std::size_t>(ACount) + 2);
      FFds = FHeap.data();
    }
    std::copy(AObjects, AObjects + ACount, FFds);
    FTotal = ACount;
    if (!AQueue) return;
    FFds[FTotal++] = pollfd{AQueue->Fd(), POLLIN, 0};
    TqvMessagePump* pump = AQueue->Pump();
    if (pump && pump->Fd() >= 0) FFds[FTotal++] = pollfd{pump->Fd(), POLLIN, 0};
    FSliced = pump && pump->Fd() < 0;
  }
  TWaitSet(const TWaitSet&) = delete;
  TWaitSet& operator=(const TWaitSet&) = delete;

  // Without waiting, on the objects only: the first that reported events
  // (see ReadyObject), else FCount.
  int ObjectReadyNow() {
    if (Poll(FCount, 0) > 0) {
      const int object = ReadyObject();
      if (object >= 0) return object;
    }
    return FCount;
  }
  // One poll on every descriptor; poll's result.
  int PollAll(int AWaitMs) { return Poll(FTotal, AWaitMs); }
  // The first object that reported events, all objects' events handed to
  // the caller; -1 when none did.
  int ReadyObject() {
    for (int i = 0; i < FCount; ++i)
      if (FFds[i].revents) {
        for (int k = 0; k < FCount; ++k) FObjects[k].revents = FFds[k].revents;
        return i;
      }
    return -1;
  }
  // The queue's or the pump's descriptor reported events.
  bool MessagesSignalled() const {
    for (int i = FCount; i < FTotal; ++i)
      if (FFds[i].revents) return true;
    return false;
  }
  // The pump has no descriptor: the wait runs in slices that ask it.
  bool Sliced() const { return FSliced; }

private:
  int Poll(int ANumber, int AWaitMs) {
    for (int i = 0; i < FTotal; ++i) FFds[i].revents = 0;
    return poll(FFds, static_cast<nfds_t>(ANumber), AWaitMs);
  }

  static constexpr int kLocalFds = 8;
  pollfd* FObjects;
  int FCount;
  int FTotal = 0;
  bool FSliced = false;
  pollfd FLocal[kLocalFds];
  std::vector<pollfd> FHeap;
  pollfd* FFds = FLocal;
};

// How long one poll may block: the time left, cut to the next timer and to
// a slice when the pump must be asked in between.
int PollTime(const TDeadline& ADeadline, const TqvMessageQueue* AQueue, bool ASliced) {
  int wait = ADeadline.Remaining();
  if (!AQueue) return wait;
  const int timer = AQueue->MsUntilNextTimer();
  if (timer >= 0 && (wait < 0 || timer < wait)) wait = timer;
  if (ASliced && (wait < 0 || wait > kPumpSliceMs)) wait = kPumpSliceMs;
  return wait;
}

}  // namespace

int MsgWaitForObjects(pollfd* AFds, int ACount, int ATimeOutMs, bool AWakeOnMessages) {
  TqvMessageQueue& current = TqvMessageQueue::Current();
  TqvMessageQueue* queue = AWakeOnMessages ? &current : nullptr;  // none: messages do not wake this wait
  const TDeadline deadline(ATimeOutMs);
  TWaitSet set(AFds, ACount, queue);
  const int messages = ACount;
  for (;;) {
    // Objects first: a signalled descriptor wins over waiting input.
    if (queue && queue->HasPending()) return set.ObjectReadyNow();
    const int polled = set.PollAll(PollTime(deadline, queue, set.Sliced()));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return WAIT_FAILED_RESULT;
    }
    if (polled > 0) {
      const int object = set.ReadyObject();
      if (object >= 0) return object;
      if (set.MessagesSignalled()) return messages;
    }
    if (queue && queue->HasPending()) return messages;
    if (deadline.Passed()) return WAIT_TIMEOUT_RESULT;
  }
}

}  // namespace qv
