/*
 * Relays loopback TCP connections on one background thread that owns the pipes and runs a poll
 * loop. An accepted client is paired with a fresh connection to the server as a Pipe, whose two
 * Flows carry bytes from recv through Pending to send. Control input first gathers in Partial, so
 * that TakeLines can rewrite passive replies, open a data listener for them and locate the line
 * that arms the fault. WriteFlow counts the bytes sent and calls Fire when the count reaches
 * FireAt. Results reach other threads through the atomics of FaultRelay, and the destructor stops
 * the loop through a flag and an eventfd.
 */
#include "tests/faults/faultRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <stdexcept>
#include <vector>

namespace qvtest {

const char* ToString(FaultLink AValue) { return AValue == FaultLink::Control ? "control" : "data"; }
const char* ToString(FaultDirection AValue) {
  return AValue == FaultDirection::ToClient ? "to the client" : "to the server";
}
const char* ToString(FaultAction AValue) {
  switch (AValue) {
    case FaultAction::None: return "none";
    case FaultAction::Cut: return "cut";
    case FaultAction::Reset: return "reset";
    case FaultAction::Stall: return "stall";
    case FaultAction::Trickle: return "trickle";
  }
  return "?";
}

namespace {

constexpr std::size_t kChunk = 16384;
// Small relay buffers, so a server cannot have written much more than the
// client received when a fault strikes: it notices the fault itself.
constexpr int kSocketBuffer = 65536;

// The port stays zero in the bind, so the kernel picks a free one; LocalPort reads it back
// afterwards. The socket is non-blocking, so an accept whose client has already gone cannot hang
// the loop.
int Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  return fd;
}

int LocalPort(int AFd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(AFd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void SmallBuffers(int AFd) {
  ::setsockopt(AFd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(AFd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
}

// A blocking connect on loopback (immediate), then non-blocking.
int ConnectTo(int APort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SmallBuffers(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(APort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void CloseWithReset(int AFd) {
  // Linger on with a zero timeout makes close drop unsent data and send RST instead of the normal
  // FIN.
  linger l{1, 0};
  ::setsockopt(AFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(AFd);
}

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)." -> the server's port, and
// the reply with ARelayPort instead; EPSV's "(|||port|)" likewise.
bool RewritePassive(std::string& ALine, int ARelayPort, int& AServerPort) {
  if (ALine.rfind("227 ", 0) == 0) {
    const std::size_t open = ALine.find('(');
    const std::size_t close = ALine.find(')', open);
    if (open == std::string::npos || close == std::string::npos) return false;
    int n[6];
    if (std::sscanf(ALine.c_str() + open + 1, "%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
      return false;
    AServerPort = n[4] * 256 + n[5];
    ALine = ALine.substr(0, open + 1) + "127,0,0,1," + std::to_string(ARelayPort / 256) + "," +
            std::to_string(ARelayPort % 256) + ALine.substr(close);
    return true;
  }
  if (ALine.rfind("229 ", 0) == 0) {
    const std::size_t open = ALine.find("(|||");
    const std::size_t close = ALine.find("|)", open);
    if (open == std::string::npos || close == std::string::npos) return false;
    AServerPort = std::atoi(ALine.c_str() + open + 4);
    ALine = ALine.substr(0, open + 4) + std::to_string(ARelayPort) + ALine.substr(close);
    return true;
  }
  return false;
}

}  // namespace

// Apart from Stop and the eventfd, this state belongs to the loop thread once it runs. The
// constructor fills it in before starting that thread, and it is destroyed only after the join, so
// it needs no lock.
struct FaultRelay::Impl {
  // One direction of a relayed connection.
  struct Flow {
    int From = -1, To = -1;  // descriptors (owned by the Pipe)
    std::string Pending;     // read, not yet written
    std::string Partial;     // control: the start of a line not yet complete
    bool SourceDone = false; // end of input seen
    bool Shut = false;       // our write side is shut
    std::int64_t Passed = 0; // bytes written onward
    // Value of Passed at which the fault strikes; -1 means not armed, or already fired.
    std::int64_t FireAt = -1;
    bool Trickling = false;
    Clock::time_point NextByte{};
  };
  // A relayed connection: [0] client side, [1] server side.
  struct Pipe {
    bool Control = false;
    int Index = 0;         // among the control or the data connections
    bool Faulted = false;  // the one the rule applies to
    int Fd[2] = {-1, -1};
    Flow Flows[2];  // [0] to the client, [1] to the server
    bool Stalled = false;
    bool Dead = false;
  };
  struct DataListener {
    int Fd = -1;
    int ServerPort = 0;
  };

  FaultRule Rule;
  int ServerPort = 0;
  int ControlListener = -1;
  int Wake = -1;
  std::atomic<bool> Stop{false};
  // A list, because the loop keeps Pipe pointers while Accept appends new pipes; those pointers
  // must stay valid.
  std::list<Pipe> Pipes;
  std::vector<DataListener> DataListeners;
  int ControlCount = 0, DataCount = 0;
  FaultRelay* Owner = nullptr;

  ~Impl() {
    for (Pipe& p : Pipes)
      for (int fd : p.Fd)
        if (fd >= 0) ::close(fd);
    for (DataListener& l : DataListeners)
      if (l.Fd >= 0) ::close(l.Fd);
    if (ControlListener >= 0) ::close(ControlListener);
    if (Wake >= 0) ::close(Wake);
  }

  Pipe& AddPipe(int AClient, int AServer, bool AControl) {
    Pipe& p = Pipes.emplace_back();
    p.Control = AControl;
    p.Fd[0] = AClient;
    p.Fd[1] = AServer;
    p.Flows[0].From = AServer;
    p.Flows[0].To = AClient;
    p.Flows[1].From = AClient;
    p.Flows[1].To = AServer;
    p.Index = AControl ? ControlCount++ : DataCount++;
    // Only index 0 of the matching kind can carry the fault, so a second data connection gets
    // index 1 and passes untouched.
    p.Faulted = Rule.Action != FaultAction::None && p.Index == 0 && (Rule.Link == FaultLink::Control) == AControl;
    // A control rule with AfterLine cannot know its byte position yet; TakeLines sets FireAt when
    // the line turns up. For a data connection AfterLine plays no part.
    if (p.Faulted && (!AControl || Rule.AfterLine.empty())) p.Flows[FlowIndex()].FireAt = Rule.AtByte;
    return p;
  }

  int FlowIndex() const { return Rule.Direction == FaultDirection::ToClient ? 0 : 1; }

  void Accept(int AListener, int AServerPort, bool AControl) {
    const int client = ::accept4(AListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    SmallBuffers(client);
    const int server = ConnectTo(AServerPort);
    // No pipe is made here, so the counters do not advance and the next successful connection can
    // still be the one with index 0.
    if (server < 0) {
      ::close(client);
      return;
    }
    AddPipe(client, server, AControl);
  }

  void MarkFired() {
    // The time is stored before the flag, so a thread that sees Fired() return true also reads the
    // matching time.
    Owner->FFiredAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    Owner->FFired = true;
  }

  void Kill(Pipe& APipe, bool AReset) {
    for (int& fd : APipe.Fd) {
      if (fd < 0) continue;
      if (AReset)
        CloseWithReset(fd);
      else
        ::close(fd);
      // Clearing the descriptor keeps the destructor from closing a number the system may have
      // given to another socket by then.
      fd = -1;
    }
    APipe.Dead = true;
  }

  void Fire(Pipe& APipe, Flow& AFlow) {
    // Disarmed first, so that WriteFlow, which goes on looping after a trickle starts, does not
    // fire again at the same count.
    AFlow.FireAt = -1;
    MarkFired();
    switch (Rule.Action) {
      case FaultAction::Cut: Kill(APipe, false); break;
      case FaultAction::Reset: Kill(APipe, true); break;
      // Both directions stop, since the loop skips a stalled pipe altogether. Its sockets stay
      // open until Impl is destroyed, so the peers see silence rather than an end of stream.
      case FaultAction::Stall: APipe.Stalled = true; break;
      case FaultAction::Trickle:
        AFlow.Trickling = true;
        AFlow.NextByte = Clock::now() + std::chrono::milliseconds(Rule.TrickleMs);
        break;
      case FaultAction::None: break;
    }
  }

  // Complete lines of a control flow: PASV/EPSV rewritten, the rule's line found.
  void TakeLines(Pipe& APipe, int AIndex) {
    Flow& f = APipe.Flows[AIndex];
    std::size_t end;
    // An unfinished line waits in Partial for more input. Once the source has ended, the remainder
    // is passed on as it is, because WriteFlow shuts the far side only when Partial is empty.
    while ((end = f.Partial.find('\n')) != std::string::npos || (f.SourceDone && !f.Partial.empty())) {
      std::string line = end == std::string::npos ? f.Partial : f.Partial.substr(0, end + 1);
      f.Partial.erase(0, line.size());
      if (AIndex == 0 && (line.rfind("227 ", 0) == 0 || line.rfind("229 ", 0) == 0)) {
        const int listener = Listen();
        int serverPort = 0;
        if (RewritePassive(line, LocalPort(listener), serverPort))
          DataListeners.push_back({listener, serverPort});
        else
          ::close(listener);
      }
      // The position is computed before the line joins Pending, so it counts from the line's first
      // byte. With 100 bytes passed, 20 pending and AtByte 5, FireAt is 125: the 20 queued bytes
      // and 5 bytes of this line still go out. A rewritten reply counts with its new length.
      if (APipe.Faulted && AIndex == FlowIndex() && !Rule.AfterLine.empty() && f.FireAt < 0 && !Owner->Fired() &&
          line.rfind(Rule.AfterLine, 0) == 0)
        f.FireAt = f.Passed + static_cast<std::int64_t>(f.Pending.size()) + Rule.AtByte;
      f.Pending += line;
    }
  }

  void ReadFlow(Pipe& APipe, int AIndex) {
    Flow& f = APipe.Flows[AIndex];
    char buf[kChunk];
    const ssize_t n = ::recv(f.From, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) {
      Kill(APipe, true);  // a reset passes on as one
      return;
    }
    if (n == 0) f.SourceDone = true;
    if (APipe.Control) {
      f.Partial.append(buf, static_cast<std::size_t>(n));
      TakeLines(APipe, AIndex);
    } else {
      f.Pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  void WriteFlow(Pipe& APipe, int AIndex) {
    Flow& f = APipe.Flows[AIndex];
    while (!APipe.Dead && !APipe.Stalled) {
      // Tested before the empty check, so a fault at byte 0 strikes without any data, and one at
      // the exact end of the data strikes before the shutdown below.
      if (f.FireAt >= 0 && f.Passed == f.FireAt) {
        Fire(APipe, f);
        continue;
      }
      if (f.Pending.empty()) break;
      std::size_t size = f.Pending.size();
      // Never send past the fault position, or the equality test above would miss it. With FireAt
      // 1024, Passed 1000 and 500 bytes pending, 24 go out and the next pass fires.
      if (f.FireAt >= 0) size = std::min<std::size_t>(size, static_cast<std::size_t>(f.FireAt - f.Passed));
      if (f.Trickling) {
        if (Clock::now() < f.NextByte) break;
        size = 1;
      }
      const ssize_t n = ::send(f.To, f.Pending.data(), size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (n < 0) {
        Kill(APipe, true);
        return;
      }
      f.Pending.erase(0, static_cast<std::size_t>(n));
      f.Passed += n;
      if (!APipe.Control && APipe.Index == 0) Owner->FFirstData[AIndex] = f.Passed;
      if (f.Trickling) f.NextByte = Clock::now() + std::chrono::milliseconds(Rule.TrickleMs);
    }
    // End of input is passed on as a half-close only after everything read has been written, so
    // the opposite direction can carry on. The pipe closes when both directions are shut.
    if (!APipe.Dead && !APipe.Stalled && f.SourceDone && f.Pending.empty() && f.Partial.empty() && !f.Shut) {
      ::shutdown(f.To, SHUT_WR);
      f.Shut = true;
    }
    if (APipe.Flows[0].Shut && APipe.Flows[1].Shut) Kill(APipe, false);
  }

  void Loop() {
    while (!Stop) {
      std::vector<pollfd> fds;
      std::vector<std::pair<Pipe*, int>> flowOf;  // per entry after the listeners
      fds.push_back({Wake, POLLIN, 0});
      fds.push_back({ControlListener, POLLIN, 0});
      // Used-up listeners keep their place with descriptor -1, which poll ignores, so entry 2 + i
      // always matches DataListeners[i].
      for (DataListener& l : DataListeners) fds.push_back({l.Fd, static_cast<short>(l.Fd >= 0 ? POLLIN : 0), 0});
      const std::size_t first = fds.size();
      int wait = -1;
      const auto now = Clock::now();
      for (Pipe& p : Pipes) {
        if (p.Dead || p.Stalled) continue;
        for (int i = 0; i < 2; ++i) {
          Flow& f = p.Flows[i];
          short events = 0;
          // Read only while little waits to be written: the relay holds no
          // more than a chunk, so back-pressure reaches the sender.
          if (!f.SourceDone && f.Pending.size() < kChunk) events |= POLLIN;
          // A trickling flow waits on the poll timeout instead: its socket is usually writable,
          // and POLLOUT would wake the loop at once.
          if (!f.Pending.empty() && !f.Trickling) events |= POLLOUT;
          // A descriptor nobody waits on is left out: its hang-up would wake
          // every poll.
          fds.push_back({(events & POLLIN) ? f.From : -1, POLLIN, 0});
          flowOf.emplace_back(&p, i);
          fds.push_back({(events & POLLOUT) ? f.To : -1, POLLOUT, 0});
          flowOf.emplace_back(&p, i);
          if (f.Trickling && !f.Pending.empty()) {
            const int ms = static_cast<int>(
                std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(f.NextByte - now).count()));
            wait = wait < 0 ? ms : std::min(wait, ms);
          }
        }
      }
      ::poll(fds.data(), fds.size(), wait);
      if (Stop) return;
      if (fds[0].revents) {
        std::uint64_t v;
        (void)!::read(Wake, &v, sizeof v);
      }
      if (fds[1].revents & POLLIN) Accept(ControlListener, ServerPort, true);
      for (std::size_t i = 0; i < DataListeners.size(); ++i) {
        DataListener& l = DataListeners[i];
        if (l.Fd >= 0 && (fds[2 + i].revents & POLLIN)) {
          Accept(l.Fd, l.ServerPort, false);
          ::close(l.Fd);  // one connection per PASV
          l.Fd = -1;
        }
      }
      for (std::size_t k = 0; k < flowOf.size(); ++k) {
        auto [pipe, index] = flowOf[k];
        const pollfd& pfd = fds[first + k];
        // An earlier entry of this round may have killed the pipe through its other flow.
        if (pipe->Dead || pipe->Stalled) continue;
        if (k % 2 == 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) ReadFlow(*pipe, index);
      }
      // Runs for live pipes whatever poll reported: it sends what was just read, serves due
      // trickle bytes and fires faults at byte 0 on new connections. A full socket merely returns
      // EAGAIN.
      for (Pipe& p : Pipes)
        for (int i = 0; i < 2; ++i)
          if (!p.Dead && !p.Stalled) WriteFlow(p, i);
      Pipes.remove_if([](const Pipe& p) { return p.Dead && !p.Stalled; });
    }
  }
};

FaultRelay::FaultRelay(int AServerPort, const FaultRule& ARule) : FImpl(std::make_unique<Impl>()) {
  FImpl->Rule = ARule;
  FImpl->ServerPort = AServerPort;
  FImpl->Owner = this;
  FImpl->ControlListener = Listen();
  FImpl->Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FPort = LocalPort(FImpl->ControlListener);
  // Started last, as the loop uses the rule, the listener and the eventfd without further checks.
  FThread = std::thread([this] { FImpl->Loop(); });
}

FaultRelay::~FaultRelay() {
  // The flag must be set before the wake-up write, so that the loop finds it when poll returns;
  // poll may otherwise wait without a timeout. The join comes before the members are destroyed, as
  // the loop still uses them.
  FImpl->Stop = true;
  const std::uint64_t one = 1;
  (void)!::write(FImpl->Wake, &one, sizeof one);
  FThread.join();
}

FaultRelay::Clock::time_point FaultRelay::FiredAt() const {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(FFiredAtNs.load())));
}

std::int64_t FaultRelay::FirstDataBytes(FaultDirection ADirection) const {
  return FFirstData[ADirection == FaultDirection::ToClient ? 0 : 1].load();
}

}  // namespace qvtest
