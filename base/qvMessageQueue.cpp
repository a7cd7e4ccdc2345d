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

int MsgWaitForObjects(pollfd* AFds, int ACount, int ATimeOutMs, bool AWakeOnMessages) {
  TqvMessageQueue& queue = TqvMessageQueue::Current();
  TqvMessagePump* pump = queue.Pump();
  const std::uint64_t start = GetTickCount64();

  // Every wait of a transfer comes here: no allocation for the usual few.
  pollfd local[8];
  std::vector<pollfd> heap;
  pollfd* fds = local;
  if (ACount + 2 > 8) {
    heap.resize(static_cast<std::size_t>(ACount) + 2);
    fds = heap.data();
  }
  std::copy(AFds, AFds + ACount, fds);
  int total = ACount;
  int queueIndex = -1, pumpIndex = -1;
  if (AWakeOnMessages) {
    queueIndex = total;
    fds[total++] = pollfd{queue.Fd(), POLLIN, 0};
    if (pump && pump->Fd() >= 0) {
      pumpIndex = total;
      fds[total++] = pollfd{pump->Fd(), POLLIN, 0};
    }
  }
  const bool sliced = AWakeOnMessages && pump && pump->Fd() < 0;

  for (;;) {
    if (AWakeOnMessages && queue.HasPending()) {
      // Objects first: a signalled descriptor wins over waiting input.
      for (int i = 0; i < total; ++i) fds[i].revents = 0;
      int r = poll(fds, static_cast<nfds_t>(ACount), 0);
      if (r > 0) break;
      return ACount;
    }
    int wait = -1;
    if (ATimeOutMs >= 0) {
      std::uint64_t spent = GetTickCount64() - start;
      wait = spent >= static_cast<std::uint64_t>(ATimeOutMs) ? 0 : static_cast<int>(ATimeOutMs - spent);
    }
    if (AWakeOnMessages) {
      int timer = queue.MsUntilNextTimer();
      if (timer >= 0 && (wait < 0 || timer < wait)) wait = timer;
      if (sliced && (wait < 0 || wait > 10)) wait = 10;
    }
    for (int i = 0; i < total; ++i) fds[i].revents = 0;
    int r = poll(fds, static_cast<nfds_t>(total), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WAIT_FAILED_RESULT;
    }
    if (r > 0) {
      for (int i = 0; i < ACount; ++i)
        if (fds[i].revents) {
          for (int k = 0; k < ACount; ++k) AFds[k].revents = fds[k].revents;
          return i;
        }
      if ((queueIndex >= 0 && fds[queueIndex].revents) || (pumpIndex >= 0 && fds[pumpIndex].revents))
        return ACount;
    }
    if (AWakeOnMessages && queue.HasPending()) return ACount;
    if (ATimeOutMs >= 0 && GetTickCount64() - start >= static_cast<std::uint64_t>(ATimeOutMs))
      return WAIT_TIMEOUT_RESULT;
  }
  for (int k = 0; k < ACount; ++k) AFds[k].revents = fds[k].revents;
  for (int i = 0; i < ACount; ++i)
    if (AFds[i].revents) return i;
  return ACount;
}

}  // namespace qv
