// Helpers shared by the fault-injection tests: scratch directories, file
// contents compared as byte strings, waits on files (inotify) and the
// command-line client run as a child process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/cli/cliChildProcess.h"
#include "tests/peers/qvTestPeers.h"

namespace qvtest {

using Clock = std::chrono::steady_clock;

inline long long MsBetween(Clock::time_point AFrom, Clock::time_point ATo) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ATo - AFrom).count();
}

// A fresh directory (mode 755, so servers that drop to the test user reach
// it), removed with everything in it afterwards.
class ScratchDir {
public:
  explicit ScratchDir(const std::string& APrefix = "portulan-faults");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& AName) const { return FPath + "/" + AName; }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

std::string ReadFile(const std::string& APath);
void WriteFile(const std::string& APath, const std::string& AData);
bool FileExists(const std::string& APath);
// Deterministic pseudo-random bytes.
std::string RandomBytes(std::size_t ASize, unsigned ASeed);

// AData equals AExpected (sizes and the first differing offset otherwise,
// not megabytes of bytes).
testing::AssertionResult SameBytes(const std::string& AData, const std::string& AExpected);
// AData is the first AData.size() bytes of AWhole.
testing::AssertionResult IsPrefix(const std::string& AData, const std::string& AWhole);

// Waits (inotify, at most ATimeOutMs) until APath exists with at least
// ASize bytes; true when it does.
bool WaitForFileSize(const std::string& APath, std::int64_t ASize, int ATimeOutMs);
std::int64_t FileSize(const std::string& APath);  // -1 when missing
// Waits (inotify, at most ATimeOutMs) until ACheck() holds; ACheck is asked
// again whenever something changes in one of ADirs (one that does not exist
// yet is watched once it does; its parent should be in ADirs too).
bool WaitForChange(const std::vector<std::string>& ADirs, const std::function<bool()>& ACheck, int ATimeOutMs);

// A directory the given peer can serve and its test user write into:
// mode 755, `upload/` owned by the test user.
void MakeServedDir(const std::string& APath);

// The PIDs of APid's live descendants (read from /proc), APid first.
std::vector<int> ProcessTree(int APid);
// SIGKILL to each, through pidfds opened first (no reused PID is hit), and
// waits (at most 5 s) until they are gone; false when one survived.
bool KillAndWait(const std::vector<int>& APids);

// ftp://USER:PASS@AHost:APort/APath for APeer's test user.
std::string FtpUrl(const TestPeer& APeer, int APort, const std::string& APath, const std::string& AHost = "127.0.0.1");

// portulan-ftp with AArgs, bounded by AChildTimeOutMs.
ChildResult RunCli(const std::vector<std::string>& AArgs, int AChildTimeOutMs = 60000);
// The same inside the network namespace ANetns (ip netns exec).
ChildResult RunCliIn(const std::string& ANetns, const std::vector<std::string>& AArgs, int AChildTimeOutMs = 60000);
std::string Describe(const ChildResult& AResult);

// Skips the test (fails it under CI=true) with AWhy.
#define QV_REQUIRE_FACILITY(ok, why)                                                  \
  do {                                                                                \
    if (!(ok)) {                                                                      \
      if (::qvtest::InCI()) FAIL() << "required on CI: " << (why);                    \
      GTEST_SKIP() << (why);                                                          \
    }                                                                                 \
  } while (0)

}  // namespace qvtest
