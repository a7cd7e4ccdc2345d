// Shared pieces of the benchmarks: generated source and counting sink
// streams, statistics, clocks and plain loopback sockets for the reference
// loops.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/qvStreams.h"

namespace qvbench {

// ---------------------------------------------------------------------------
// Clocks

inline double NowSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The calling thread's user+system time and voluntary context switches (each
// one a sleep, so they count the wake-ups of a wait).
struct ThreadUsage {
  double UserSeconds = 0;
  double SystemSeconds = 0;
  long VoluntarySwitches = 0;
  long InvoluntarySwitches = 0;

  static ThreadUsage Now() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    ThreadUsage u;
    u.UserSeconds = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) * 1e-6;
    u.SystemSeconds = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) * 1e-6;
    u.VoluntarySwitches = ru.ru_nvcsw;
    u.InvoluntarySwitches = ru.ru_nivcsw;
    return u;
  }
  ThreadUsage operator-(const ThreadUsage& A) const {
    ThreadUsage u;
    u.UserSeconds = UserSeconds - A.UserSeconds;
    u.SystemSeconds = SystemSeconds - A.SystemSeconds;
    u.VoluntarySwitches = VoluntarySwitches - A.VoluntarySwitches;
    u.InvoluntarySwitches = InvoluntarySwitches - A.InvoluntarySwitches;
    return u;
  }
};

// Pins the calling thread to ACpu (ignored when negative or refused): the
// scheduler moving the two ends of a loopback transfer around is the
// largest source of run-to-run spread on small machines.
inline void PinThisThread(int ACpu) {
  if (ACpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(ACpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Two CPUs the process may run on (the last two of its mask), or -1, -1.
inline std::pair<int, int> PickCpuPair() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {-1, -1};
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  if (cpus.size() < 2) return {-1, -1};
  return {cpus[cpus.size() - 2], cpus[cpus.size() - 1]};
}

// ---------------------------------------------------------------------------
// Statistics

struct Stats {
  double Min = 0, Median = 0, Max = 0;
};

inline Stats Summarize(std::vector<double> AValues) {
  Stats s;
  if (AValues.empty()) return s;
  std::sort(AValues.begin(), AValues.end());
  s.Min = AValues.front();
  s.Max = AValues.back();
  const std::size_t n = AValues.size();
  s.Median = n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
  return s;
}

// ---------------------------------------------------------------------------
// Streams

// The repeating pattern both ends agree on. The period is prime so that it
// never lines up with a batch size and a misplaced batch shows up in a check.
class Pattern {
public:
  static constexpr std::int64_t kPeriod = 65521;
  // One copy call serves up to this much.
  static constexpr std::int64_t kMaxSpan = 1 << 20;

  static const Pattern& Instance() {
    static const Pattern p;
    return p;
  }
  // kMaxSpan bytes starting at APosition of the endless pattern.
  const std::uint8_t* At(std::int64_t APosition) const { return FTable.data() + APosition % kPeriod; }

private:
  Pattern() : FTable(static_cast<std::size_t>(kPeriod + kMaxSpan)) {
    for (std::size_t i = 0; i < FTable.size(); ++i)
      FTable[i] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(i % kPeriod) * 2654435761u) >> 24);
  }
  std::vector<std::uint8_t> FTable;
};

// A read-only stream of ASize pattern bytes, made on demand: a gigabyte
// source without a gigabyte of memory.
class PatternStream : public qv::TqvStream {
public:
  explicit PatternStream(std::int64_t ASize) : FSize(ASize) {}

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override {
    const Pattern& p = Pattern::Instance();
    auto* out = static_cast<std::uint8_t*>(ABuffer);
    std::int64_t done = 0;
    ACount = std::min(ACount, FSize - FPosition);
    while (done < ACount) {
      const std::int64_t n = std::min(ACount - done, Pattern::kMaxSpan);
      std::memcpy(out + done, p.At(FPosition), static_cast<std::size_t>(n));
      FPosition += n;
      done += n;
    }
    return done;
  }
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
  std::int64_t Seek(std::int64_t AOffset, qv::TqvSeekOrigin AOrigin) override {
    std::int64_t base = AOrigin == qv::soBeginning ? 0 : AOrigin == qv::soCurrent ? FPosition : FSize;
    FPosition = std::clamp<std::int64_t>(base + AOffset, 0, FSize);
    return FPosition;
  }
  // Known size: spares the three seeks of the generic Size().
  std::int64_t Size() override { return FSize; }

private:
  std::int64_t FSize;
  std::int64_t FPosition = 0;
};

// Counts what is written and drops it; optionally checks it against the
// pattern. Remembers when the first and the last byte came.
class CountingSink : public qv::TqvStream {
public:
  explicit CountingSink(bool AVerify = false) : FVerify(AVerify) {}

  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
    if (ACount <= 0) return 0;
    if (FCount == 0) FirstByteTime = NowSeconds();
    if (FVerify && !FCorrupt) Check(static_cast<const std::uint8_t*>(ABuffer), ACount);
    FCount += ACount;
    return ACount;
  }
  std::int64_t Seek(std::int64_t, qv::TqvSeekOrigin) override { return FCount; }
  std::int64_t Size() override { return FCount; }

  std::int64_t Count() const { return FCount; }
  bool Corrupt() const { return FCorrupt; }
  double FirstByteTime = 0;

private:
  void Check(const std::uint8_t* AData, std::int64_t ACount) {
    const Pattern& p = Pattern::Instance();
    std::int64_t done = 0;
    while (done < ACount) {
      const std::int64_t n = std::min(ACount - done, Pattern::kMaxSpan);
      if (std::memcmp(AData + done, p.At(FCount + done), static_cast<std::size_t>(n)) != 0) {
        FCorrupt = true;
        return;
      }
      done += n;
    }
  }

  bool FVerify;
  bool FCorrupt = false;
  std::int64_t FCount = 0;
};

// ---------------------------------------------------------------------------
// Plain sockets for the reference loops and silent peers (loopback only)

[[noreturn]] inline void Fail(const char* AWhat) {
  throw std::runtime_error(std::string(AWhat) + ": " + std::strerror(errno));
}

inline void MakeNonBlocking(int AFd) {
  int flags = fcntl(AFd, F_GETFL, 0);
  if (flags < 0 || fcntl(AFd, F_SETFL, flags | O_NONBLOCK) < 0) Fail("fcntl");
}

// A listener on 127.0.0.1 at a kernel-chosen port; returns the descriptor.
inline int ListenLoopback(int& APort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bind");
  if (::listen(fd, 8) != 0) Fail("listen");
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) Fail("getsockname");
  APort = ntohs(a.sin_port);
  return fd;
}

// A blocking connect to 127.0.0.1:APort; returns the descriptor.
inline int ConnectLoopback(int APort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(APort));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  return fd;
}

// ---------------------------------------------------------------------------
// Arguments: --name=value

inline long ArgLong(int argc, char** argv, const char* AName, long ADefault) {
  const std::size_t len = std::strlen(AName);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--", 2) == 0 && std::strncmp(argv[i] + 2, AName, len) == 0 && argv[i][2 + len] == '=')
      return std::strtol(argv[i] + 3 + len, nullptr, 10);
  return ADefault;
}

inline std::string ArgString(int argc, char** argv, const char* AName, const char* ADefault) {
  const std::size_t len = std::strlen(AName);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--", 2) == 0 && std::strncmp(argv[i] + 2, AName, len) == 0 && argv[i][2 + len] == '=')
      return argv[i] + 3 + len;
  return ADefault;
}

inline bool ArgFlag(int argc, char** argv, const char* AName) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--", 2) == 0 && std::strcmp(argv[i] + 2, AName) == 0) return true;
  return false;
}

}  // namespace qvbench
