// A scripted line server on loopback: it greets, then answers each line it
// receives from a table, and records every line.
#pragma once

#include <netinet/tcp.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/netTestPeer.h"

namespace qvtest {

class LineServer {
public:
  // AAnswer gets each received line (without CR LF) and returns the pieces
  // to send back (each piece sent on its own); nullopt-like empty vector: no
  // answer.
  using Answer = std::function<std::vector<std::string>(const std::string& ALine)>;

  // A piece that makes the server hang up instead of sending.
  static constexpr const char* HangUp = "\x01hang-up";

  LineServer(std::vector<std::string> AGreeting, Answer AAnswer)
      : FGreeting(std::move(AGreeting)), FAnswer(std::move(AAnswer)) {
    FThread = std::thread([this] { Run(); });
  }
  ~LineServer() {
    FListener.Close();
    if (FThread.joinable()) FThread.join();
  }

  int Port() const { return FListener.Port(); }
  // Waits (bounded) until the client has hung up and every line is read.
  bool WaitDone(int AMs = 10000) {
    return FDoneFuture.wait_for(std::chrono::milliseconds(AMs)) == std::future_status::ready;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
  }

private:
  // False when the script hung up.
  static bool SendPieces(int AFd, const std::vector<std::string>& APieces) {
    for (const std::string& p : APieces) {
      if (p == HangUp) return false;
      SendAll(AFd, p);
      // Separate segments, so the client really sees the pieces apart.
      if (APieces.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void Run() {
    struct Done {
      std::promise<void>& P;
      ~Done() { P.set_value(); }
    } done{FDone};
    int fd = FListener.Accept();
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool open = SendPieces(fd, FGreeting);
    std::string pending;
    char buf[4096];
    while (open) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      pending.append(buf, static_cast<std::size_t>(r));
      std::size_t eol;
      while ((eol = pending.find("\r\n")) != std::string::npos) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        {
          std::lock_guard<std::mutex> g(FLock);
          FLines.push_back(line);
        }
        if (!SendPieces(fd, FAnswer(line))) {
          open = false;
          break;
        }
      }
    }
    ::close(fd);
  }

  RawListener FListener;
  std::vector<std::string> FGreeting;
  Answer FAnswer;
  std::mutex FLock;
  std::vector<std::string> FLines;
  std::promise<void> FDone;
  std::future<void> FDoneFuture = FDone.get_future();
  std::thread FThread;
};

}  // namespace qvtest
