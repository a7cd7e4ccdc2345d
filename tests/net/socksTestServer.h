// A scripted SOCKS firewall on loopback for the SOCKS stream tests: a thread
// with plain POSIX sockets that accepts one connection and runs a script —
// read exactly the bytes of a request, answer with chosen bytes (whole, split
// into single-byte segments, or together with the "target's" first data),
// close at a chosen moment. What it received is kept for the test to compare
// after Join().
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/net/netTestPeer.h"

namespace qvtest {

// "04 01 00 15" -> those bytes; text in quotes 'bob' is taken as it stands:
// Hex("01 03 'bob'").
inline std::string Hex(std::string_view AText) {
  std::string out;
  for (std::size_t i = 0; i < AText.size();) {
    const char c = AText[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      const std::size_t end = AText.find('\'', i + 1);
      out.append(AText.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(AText.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// Bytes as "04 01 00 15" for readable failure messages.
inline std::string ToHex(std::string_view ABytes) {
  std::string out;
  char b[4];
  for (unsigned char c : ABytes) {
    std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
    out += b;
  }
  return out;
}

class ScriptedSocksServer {
public:
  using Script = std::function<void(ScriptedSocksServer& AServer, int AFd)>;

  // Runs AScript on the first accepted connection (IPv4 loopback).
  explicit ScriptedSocksServer(Script AScript) {
    FStop = ::eventfd(0, EFD_CLOEXEC);
    FThread = std::thread([this, AScript] {
      // A client that never connects (a request refused before connecting)
      // lets the destructor stop the wait.
      pollfd p[2] = {{FListener.Fd(), POLLIN, 0}, {FStop, POLLIN, 0}};
      if (::poll(p, 2, 20000) < 1 || !(p[0].revents & POLLIN)) return;
      int fd = FListener.Accept();
      if (fd < 0) return;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      {
        std::lock_guard<std::mutex> g(FLock);
        FFd = fd;
      }
      AScript(*this, fd);
      std::lock_guard<std::mutex> g(FLock);
      if (FFd >= 0) ::close(FFd);
      FFd = -1;
    });
  }
  ~ScriptedSocksServer() {
    std::uint64_t one = 1;
    (void)!::write(FStop, &one, sizeof one);
    Join();
    ::close(FStop);
  }
  ScriptedSocksServer(const ScriptedSocksServer&) = delete;
  ScriptedSocksServer& operator=(const ScriptedSocksServer&) = delete;

  int Port() const { return FListener.Port(); }

  // --- Script steps (server thread).

  // Reads exactly ACount bytes (at most 10 s in all); records and returns
  // what arrived (less when the client closed or went silent).
  std::string Expect(int AFd, std::size_t ACount) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < ACount) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{AFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      ssize_t r = ::recv(AFd, buf, std::min(sizeof buf, ACount - got.size()), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    std::lock_guard<std::mutex> g(FLock);
    FReceived.push_back(got);
    return got;
  }
  void Send(int AFd, const std::string& ABytes) { SendAll(AFd, ABytes); }
  // One segment per byte, a few milliseconds apart, so the client sees the
  // reply in pieces.
  void SendSplit(int AFd, const std::string& ABytes, int AGapMs = 3) {
    for (char c : ABytes) {
      SendAll(AFd, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(AGapMs));
    }
  }
  // Reads until the client closes (or 10 s of silence); records the bytes.
  std::string Drain(int AFd) {
    std::string got;
    for (;;) {
      pollfd p{AFd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      char buf[65536];
      ssize_t r = ::recv(AFd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    std::lock_guard<std::mutex> g(FLock);
    FTail += got;
    return got;
  }
  // Echoes everything back until the client closes.
  void Echo(int AFd) {
    for (;;) {
      pollfd p{AFd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      char buf[65536];
      ssize_t r = ::recv(AFd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      SendAll(AFd, std::string(buf, static_cast<std::size_t>(r)));
    }
  }
  // Closes the connection now (the script's end closes it too).
  void CloseNow(int AFd) {
    std::lock_guard<std::mutex> g(FLock);
    if (FFd == AFd) {
      ::close(FFd);
      FFd = -1;
    }
  }

  // --- After the exchange (test thread).

  // Waits for the script's end; a script still waiting for the client is
  // not cut short (its steps are bounded in time).
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  // Ends the wait for a client that will not come, then joins.
  void StopAndJoin() {
    std::uint64_t one = 1;
    (void)!::write(FStop, &one, sizeof one);
    Join();
  }
  // What each Expect read, in order; call after Join().
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> g(FLock);
    return FReceived;
  }
  // Every byte the client sent (Expect and Drain); call after Join().
  std::string AllReceived() {
    std::lock_guard<std::mutex> g(FLock);
    std::string all;
    for (const auto& r : FReceived) all += r;
    return all + FTail;
  }

private:
  RawListener FListener;
  std::thread FThread;
  std::mutex FLock;
  int FFd = -1;
  int FStop = -1;
  std::vector<std::string> FReceived;
  std::string FTail;
};

}  // namespace qvtest
