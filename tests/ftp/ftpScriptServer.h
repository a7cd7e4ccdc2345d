// A scripted FTP server on loopback, for replies real servers do not give on
// demand: a table of the command lines it expects, and for each what it
// does — reply pieces (sent as separate segments), pauses, a passive or
// active data connection, data sent, streamed or received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/qvFtp.h"
#include "tests/net/netTestPeer.h"

namespace qvtest {

struct FtpAction {
  enum Kind { kSay, kPause, kPasv, kActive, kSendData, kStreamData, kCloseData, kReceiveData, kHangUp, kFlood };
  Kind What = kSay;
  std::string Text;
  std::string Host;  // kPasv: the address the data listener binds
  int Ms = 0;
  std::size_t Bytes = 0;  // kFlood: the most it sends
};

// Sends AText as one segment.
inline FtpAction Say(std::string AText) { return {FtpAction::kSay, std::move(AText), {}, 0}; }
inline FtpAction Pause(int AMs) { return {FtpAction::kPause, {}, {}, AMs}; }
// Listens on ABindHost (IPv4 or IPv6) and replies with ATemplate, "{port}"
// replaced by "p1,p2" of the listening port, "{eport}" by its number (EPSV).
inline FtpAction Pasv(std::string ATemplate = "227 Entering Passive Mode (127,0,0,1,{port}).",
                      std::string ABindHost = "127.0.0.1") {
  return {FtpAction::kPasv, std::move(ATemplate), std::move(ABindHost), 0};
}
// Takes the address of the PORT or EPRT line just received and replies 200.
inline FtpAction Active() { return {FtpAction::kActive, {}, {}, 0}; }
inline FtpAction SendData(std::string ABytes) { return {FtpAction::kSendData, std::move(ABytes), {}, 0}; }
// Sends a pattern until the client closes the data connection.
inline FtpAction StreamData() { return {FtpAction::kStreamData, {}, {}, 0}; }
inline FtpAction CloseData() { return {FtpAction::kCloseData, {}, {}, 0}; }
// Reads the data connection until the client's end, then closes it, as
// servers do. ALate is sent after the client's end (as a TLS server's late
// session ticket may come), and a reset it earns is reported as an error.
inline FtpAction ReceiveData(std::string ALate = {}) { return {FtpAction::kReceiveData, std::move(ALate), {}, 0}; }
// Sends ALast (if any) and closes the control connection at once, so the
// close may reach the client together with those bytes.
inline FtpAction HangUp(std::string ALast = {}) { return {FtpAction::kHangUp, std::move(ALast), {}, 0}; }
// Sends AText over and over on the control connection, generated as it
// goes, until the client closes it or AMaxBytes have left (the bound for a
// client that never gives up).
inline FtpAction Flood(std::string AText, std::size_t AMaxBytes) {
  return {FtpAction::kFlood, std::move(AText), {}, 0, AMaxBytes};
}

struct FtpStep {
  std::string Expect;  // the exact line, or a prefix ending in "*"
  std::vector<FtpAction> Actions;
};
using FtpScript = std::vector<FtpStep>;

// Deterministic bytes, so a prefix received can be checked for corruption.
inline std::string PatternBytes(std::size_t AOffset, std::size_t ASize) {
  std::string s(ASize, '\0');
  for (std::size_t i = 0; i < ASize; ++i) {
    std::size_t n = AOffset + i;
    s[i] = static_cast<char>((n * 131 + n / 977) & 0xFF);
  }
  return s;
}

// The usual login and the parameters sent before every transfer.
inline FtpScript LoginSteps(const std::string& AUser = "bob", const std::string& APass = "pw") {
  return {{"USER " + AUser, {Say("331 Password required\r\n")}},
          {"PASS " + APass, {Say("230 Logged in\r\n")}},
          {"FEAT", {Say("211-Features:\r\n SIZE\r\n211 End\r\n")}}};
}
inline FtpScript TransferSteps(const std::string& AMode = "S") {
  return {{"MODE " + AMode, {Say("200 OK\r\n")}},
          {"STRU F", {Say("200 OK\r\n")}},
          {"TYPE I", {Say("200 OK\r\n")}}};
}
// The settings of a transfer in a session that has set the type already
// (the TYPE before SIZE): each setting goes once a session.
inline FtpScript TransferStepsAfterType(const std::string& AMode = "S") {
  return {{"MODE " + AMode, {Say("200 OK\r\n")}}, {"STRU F", {Say("200 OK\r\n")}}};
}
inline FtpScript operator+(FtpScript A, const FtpScript& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

class FtpScriptServer {
public:
  explicit FtpScriptServer(FtpScript AScript, std::vector<FtpAction> AGreeting = {Say("220 scripted server\r\n")},
                           const std::string& AHost = "127.0.0.1")
      : FScript(std::move(AScript)), FGreeting(std::move(AGreeting)) {
    FListen = Listen(AHost, FPort);
    FThread = std::thread([this] { Run(); });
  }
  ~FtpScriptServer() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    CloseFd(FListen);
  }
  FtpScriptServer(const FtpScriptServer&) = delete;
  FtpScriptServer& operator=(const FtpScriptServer&) = delete;

  int Port() const { return FPort; }
  // The port of the last passive listener.
  int DataPort() const { return FDataPort; }
  // An unexpected NOOP (a keep-alive) is answered 200 instead of failing.
  void AllowNoop() { FAllowNoop = true; }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> g(FLock);
    return FErrors;
  }
  std::string Received() {
    std::lock_guard<std::mutex> g(FLock);
    return FReceived;
  }
  // The local address of the last data connection ("127.0.0.1", ...).
  std::string DataLocalHost() {
    std::lock_guard<std::mutex> g(FLock);
    return FDataLocalHost;
  }
  bool Connected() const { return FConnected; }
  // The bytes Flood actions got sent.
  std::size_t FloodedBytes() const { return FFlooded; }
  // Every step of the script has run.
  bool Done() {
    std::lock_guard<std::mutex> g(FLock);
    return FNext >= FScript.size();
  }

private:
  static void CloseFd(int& AFd) {
    if (AFd >= 0) ::close(AFd);
    AFd = -1;
  }

  // AHost:APort as a socket address of its family; false for no address.
  static bool Address(const std::string& AHost, int APort, sockaddr_storage& AAddr, socklen_t& ALen) {
    AAddr = {};
    if (AHost.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&AAddr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(APort));
      ALen = sizeof *a;
      return inet_pton(AF_INET6, AHost.c_str(), &a->sin6_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&AAddr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(APort));
    ALen = sizeof *a;
    return inet_pton(AF_INET, AHost.c_str(), &a->sin_addr) == 1;
  }

  static int PortOf(const sockaddr_storage& AAddr) {
    return ntohs(AAddr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(AAddr).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(AAddr).sin_port);
  }

  static int Listen(const std::string& AHost, int& APort) {
    sockaddr_storage a;
    socklen_t len;
    if (!Address(AHost, 0, a, len)) return -1;
    int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    APort = PortOf(a);
    return fd;
  }

  // Waits in slices so that the destructor can always end the thread.
  bool WaitFor(int AFd, short AEvents, int AMs) {
    for (int left = AMs; left > 0 && !FStop; left -= 50) {
      pollfd p{AFd, AEvents, 0};
      int r = ::poll(&p, 1, std::min(left, 50));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  int AcceptOn(int& AListener) {
    if (AListener < 0 || !WaitFor(AListener, POLLIN, 10000)) return -1;
    int fd = ::accept4(AListener, nullptr, nullptr, SOCK_CLOEXEC);
    CloseFd(AListener);
    return fd;
  }

  void Error(const std::string& AText) {
    std::lock_guard<std::mutex> g(FLock);
    FErrors.push_back(AText);
  }

  void SendAll(int AFd, const std::string& AData) {
    std::size_t done = 0;
    while (done < AData.size() && !FStop) {
      ssize_t r = ::send(AFd, AData.data() + done, AData.size() - done, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      done += static_cast<std::size_t>(r);
    }
  }

  // The data connection, made on its first use.
  int Data() {
    if (FData >= 0) return FData;
    if (FDataListen >= 0) {
      FData = AcceptOn(FDataListen);
    } else if (FActivePort > 0) {
      sockaddr_storage a;
      socklen_t len;
      Address(FActiveHost, FActivePort, a, len);
      FData = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(FData, reinterpret_cast<sockaddr*>(&a), len) != 0) CloseFd(FData);
    }
    if (FData < 0) {
      Error("no data connection");
      return -1;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(FData, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(local).sin6_addr, text, sizeof text);
    else
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(local).sin_addr, text, sizeof text);
    std::lock_guard<std::mutex> g(FLock);
    FDataLocalHost = text;
    return FData;
  }

  void TakePortLine(const std::string& ALine) {
    if (ALine.rfind("EPRT ", 0) == 0) {
      TakeEprtLine(ALine.substr(5));
      return;
    }
    unsigned h[4], p[2];
    if (std::sscanf(ALine.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6 ||
        h[0] != 127) {
      Error("bad or non-loopback PORT: " + ALine);
      return;
    }
    FActiveHost = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
                  std::to_string(h[3]);
    FActivePort = static_cast<int>(p[0] * 256 + p[1]);
    SendAll(FControl, "200 PORT command successful\r\n");
  }

  // "|1|127.0.0.1|port|" or "|2|::1|port|", loopback only.
  void TakeEprtLine(const std::string& AArgument) {
    char d = AArgument.empty() ? '\0' : AArgument[0];
    std::vector<std::string> fields;
    std::size_t from = 1;
    for (std::size_t at; (at = AArgument.find(d, from)) != std::string::npos; from = at + 1)
      fields.push_back(AArgument.substr(from, at - from));
    sockaddr_storage a;
    socklen_t len;
    const bool loopback = fields.size() == 3 && ((fields[0] == "1" && fields[1].rfind("127.", 0) == 0) ||
                                                 (fields[0] == "2" && fields[1] == "::1"));
    if (!loopback || from != AArgument.size() || !Address(fields[1], std::atoi(fields[2].c_str()), a, len)) {
      Error("bad or non-loopback EPRT: " + AArgument);
      return;
    }
    FActiveHost = fields[1];
    FActivePort = std::atoi(fields[2].c_str());
    SendAll(FControl, "200 EPRT command successful\r\n");
  }

  // False when the script hung up.
  bool Perform(const std::vector<FtpAction>& AActions, const std::string& ALine) {
    for (const FtpAction& a : AActions) {
      switch (a.What) {
        case FtpAction::kSay:
          SendAll(FControl, a.Text);
          // Separate segments, so the client sees the pieces apart.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          break;
        case FtpAction::kPause:
          // In slices: a server pausing for a client that left still ends
          // with its test.
          for (int left = a.Ms; left > 0 && !FStop; left -= 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
          break;
        case FtpAction::kPasv: {
          CloseFd(FData);
          CloseFd(FDataListen);
          int port = 0;
          FDataListen = Listen(a.Host, port);
          FDataPort = port;
          std::string reply = a.Text;
          std::size_t at = reply.find("{port}");
          if (at != std::string::npos)
            reply.replace(at, 6, std::to_string(port / 256) + "," + std::to_string(port % 256));
          at = reply.find("{eport}");
          if (at != std::string::npos) reply.replace(at, 7, std::to_string(port));
          SendAll(FControl, reply + "\r\n");
          break;
        }
        case FtpAction::kActive:
          CloseFd(FData);
          CloseFd(FDataListen);
          TakePortLine(ALine);
          break;
        case FtpAction::kSendData:
          if (Data() >= 0) SendAll(FData, a.Text);
          break;
        case FtpAction::kStreamData: {
          if (Data() < 0) break;
          // Bounded: a client that never aborts still ends the script.
          for (std::size_t sent = 0; sent < (std::size_t{64} << 20) && !FStop;) {
            std::string chunk = PatternBytes(sent, 16384);
            ssize_t r = ::send(FData, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            sent += static_cast<std::size_t>(r);
          }
          break;
        }
        case FtpAction::kCloseData:
          // An empty transfer still opens the data connection first.
          if (FData < 0 && (FDataListen >= 0 || FActivePort > 0)) Data();
          CloseFd(FData);
          CloseFd(FDataListen);
          break;
        case FtpAction::kReceiveData: {
          if (Data() < 0) break;
          char buf[65536];
          while (WaitFor(FData, POLLIN, 10000)) {
            ssize_t r = ::recv(FData, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            std::lock_guard<std::mutex> g(FLock);
            FReceived.append(buf, static_cast<std::size_t>(r));
          }
          if (!a.Text.empty()) {
            if (int error = SendLateAndEnd(FData, a.Text))
              Error(std::string("the data connection ended with ") + std::strerror(error));
          }
          CloseFd(FData);
          break;
        }
        case FtpAction::kHangUp:
          SendAll(FControl, a.Text);
          return false;
        case FtpAction::kFlood: {
          if (a.Text.empty()) break;
          // Whole copies of the text, so a partial send resumes inside it.
          std::string block;
          while (block.size() < 65536) block += a.Text;
          for (std::size_t sent = 0; sent < a.Bytes && !FStop;) {
            const std::size_t at = sent % block.size();
            const std::size_t n = std::min(block.size() - at, a.Bytes - sent);
            ssize_t r = ::send(FControl, block.data() + at, n, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            sent += static_cast<std::size_t>(r);
            FFlooded += static_cast<std::size_t>(r);
          }
          break;
        }
      }
    }
    return true;
  }

  bool Matches(const std::string& AExpect, const std::string& ALine) {
    if (!AExpect.empty() && AExpect.back() == '*') return ALine.rfind(AExpect.substr(0, AExpect.size() - 1), 0) == 0;
    return AExpect == ALine;
  }

  bool Answer(const std::string& ALine) {
    std::vector<FtpAction> actions;
    {
      std::lock_guard<std::mutex> g(FLock);
      FLines.push_back(ALine);
      if (FNext < FScript.size() && Matches(FScript[FNext].Expect, ALine)) {
        actions = FScript[FNext++].Actions;
      } else if (ALine == "QUIT" && FNext >= FScript.size()) {
        actions = {Say("221 Goodbye\r\n"), HangUp()};
      } else if (ALine == "NOOP" && FAllowNoop) {
        actions = {Say("200 NOOP ok\r\n")};
      } else {
        FErrors.push_back("expected \"" + (FNext < FScript.size() ? FScript[FNext].Expect : std::string("(end)")) +
                          "\", got \"" + ALine + "\"");
        actions = {Say("500 Unexpected command\r\n")};
      }
    }
    return Perform(actions, ALine);
  }

  void Run() {
    if (!WaitFor(FListen, POLLIN, 20000)) return;
    FControl = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (FControl < 0) return;
    FConnected = true;
    int one = 1;
    setsockopt(FControl, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool open = Perform(FGreeting, {});
    std::string pending;
    char buf[4096];
    while (open && WaitFor(FControl, POLLIN, 30000)) {
      ssize_t r = ::recv(FControl, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      pending.append(buf, static_cast<std::size_t>(r));
      std::size_t eol;
      while (open && (eol = pending.find("\r\n")) != std::string::npos) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        open = Answer(line);
      }
    }
    CloseFd(FData);
    CloseFd(FDataListen);
    CloseFd(FControl);
  }

  FtpScript FScript;
  std::vector<FtpAction> FGreeting;
  int FListen = -1;
  int FPort = 0;
  int FControl = -1;
  int FDataListen = -1;
  int FData = -1;
  std::atomic<int> FDataPort{0};
  std::string FActiveHost;
  int FActivePort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FAllowNoop{false};
  std::atomic<std::size_t> FFlooded{0};
  std::mutex FLock;
  std::vector<std::string> FLines;
  std::vector<std::string> FErrors;
  std::string FReceived;
  std::string FDataLocalHost;
  std::size_t FNext = 0;
  std::thread FThread;
};

// A client for a scripted server: user bob, password pw, passive, 3 s.
inline void Configure(qv::TqvFtp& AFtp, const FtpScriptServer& AServer, const std::string& AHost = "127.0.0.1") {
  AFtp.SetServer(AHost);
  AFtp.SetPort(AServer.Port());
  AFtp.SetUserName("bob");
  AFtp.SetPassword("pw");
  AFtp.SetTimeOut(3000);
  AFtp.SetPassiveMode(true);
}

inline void ExpectScriptDone(FtpScriptServer& AServer) {
  EXPECT_TRUE(AServer.Done()) << "the script did not run to its end";
  for (const std::string& e : AServer.Errors()) ADD_FAILURE() << "server: " << e;
}

}  // namespace qvtest
