// Plain POSIX sockets on loopback that play the other side of a connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "net/qvSocket.h"

namespace qvtest {

// The ErrorCode of the EqvSocketError AFunction raises; 0 when none.
template <class F>
int ErrorCodeOf(F&& AFunction) {
  try {
    AFunction();
  } catch (const qv::EqvSocketError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// A listening socket on 127.0.0.1 (or ::1) at a kernel-chosen port.
class RawListener {
public:
  explicit RawListener(int ABacklog = 8, bool AIPv6 = false) {
    FFd = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0) throw std::runtime_error("socket");
    if (AIPv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind6");
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    }
    if (::listen(FFd, ABacklog) != 0) throw std::runtime_error("listen");
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&s), &len);
    FPort = ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  }
  ~RawListener() { Close(); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int Port() const { return FPort; }
  int Fd() const { return FFd; }
  // Blocking accept; the caller owns the result.
  int Accept() { return ::accept(FFd, nullptr, nullptr); }
  void Close() {
    if (FFd >= 0) {
      ::shutdown(FFd, SHUT_RDWR);  // wakes a thread blocked in accept
      ::close(FFd);
    }
    FFd = -1;
  }

private:
  int FFd = -1;
  int FPort = 0;
};

inline void SendAll(int AFd, const std::string& AData) {
  std::size_t done = 0;
  while (done < AData.size()) {
    ssize_t r = ::send(AFd, AData.data() + done, AData.size() - done, MSG_NOSIGNAL);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(r);
  }
}

// Reads until the peer closes; returns everything.
inline std::string ReadAll(int AFd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(AFd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Once the other side has ended its direction: sends ALate, ends ours too,
// and tells how the connection ended: 0 when cleanly, else the error a
// reset left (ECONNRESET, EPIPE). Late bytes that meet a closed socket are
// answered with a reset, which throws away what the other side still had
// on its way to us.
inline int SendLateAndEnd(int AFd, const std::string& ALate, int AMs = 10000) {
  pollfd p{AFd, POLLRDHUP, 0};
  if (::poll(&p, 1, AMs) != 1) return ETIMEDOUT;
  SendAll(AFd, ALate);
  ::shutdown(AFd, SHUT_WR);
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(AFd, SOL_SOCKET, SO_ERROR, &error, &len);
  char byte;
  if (error == 0 && ::recv(AFd, &byte, 1, MSG_DONTWAIT) < 0 && errno != EAGAIN) error = errno;
  return error;
}

// A blocking client connect to 127.0.0.1:APort; -1 on failure.
inline int ConnectTo(int APort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(APort));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline int UnusedPort() {
  RawListener l;
  return l.Port();
}

}  // namespace qvtest
