// Real third-party peers for integration tests: starts one of the servers
// under tests/peers/<name>/ (start.sh) on free loopback ports with its own
// temporary configuration, and stops it again (stop.sh) by its PID.
//
//   qvtest::TestPeer ftp("vsftpd");
//   QV_REQUIRE_PEER(ftp);                   // skip or fail when it is missing
//   connect to 127.0.0.1:ftp.Port(), log in as ftp.Value("USER") / ftp.Value("PASS")
//
//   qvtest::TestPeer socks("dante", {{"AUTH", "username"}});
//   qvtest::TestPeer proxy("ftp-proxy", {}, {"0", ftp.Value("PORT")});
//
// The variants (environment) and printed values of each peer are listed at
// the top of its start.sh; tests/peers/README.md has the overview.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qvtest {

// The exit code of a start.sh when its peer is not installed on this machine.
constexpr int PeerNotInstalledExitCode = 77;

class TestPeer {
public:
  // Runs tests/peers/<AName>/start.sh with AEnv added to the environment and
  // AArgs as arguments, bounded in time (StartTimeOutMs); parses its KEY=VALUE
  // lines. The variant variables of the scripts (TLS, AUTH, METHOD, ...) are
  // taken only from AEnv, never from the test's own environment.
  TestPeer(const std::string& AName, const std::map<std::string, std::string>& AEnv = {},
           const std::vector<std::string>& AArgs = {});
  // Stops the peer with every process of its tree (stop.sh STATE: TERM, KILL
  // after 5 s), bounded in time; a process that survives fails the test.
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  bool Started() const { return FStarted; }
  // start.sh said the peer is not installed here (exit code 77).
  bool NotInstalled() const { return FNotInstalled; }
  const std::string& Name() const { return FName; }
  // What start.sh printed (stdout and stderr) when it failed.
  const std::string& Error() const { return FError; }
  // The port the peer listens on (PORT), 0 when it did not start.
  int Port() const;
  // A printed value: "PORT", "STATE", "USER", "PASS", "SERVED", "PASV_MIN",
  // "PASV_MAX", "CERT", ...; empty when absent.
  std::string Value(const std::string& AKey) const;
  const std::map<std::string, std::string>& Values() const { return FValues; }
  // Stops the peer now; later calls do nothing.
  void Stop();

  static constexpr int StartTimeOutMs = 60000;
  static constexpr int StopTimeOutMs = 20000;

private:
  std::string FName;
  bool FStarted = false;
  bool FNotInstalled = false;
  std::string FError;
  std::map<std::string, std::string> FValues;
};

// The absolute path of tests/peers in the source tree.
std::string PeersDir();
// True when the environment variable CI is "true": missing peers fail tests.
bool InCI();

}  // namespace qvtest

// In a test body: skips the test with a clear message when the peer is not
// installed and CI is not "true"; fails it when CI=true or when an installed
// peer did not start.
#define QV_REQUIRE_PEER(peer)                                                              \
  do {                                                                                     \
    const ::qvtest::TestPeer& qvRequiredPeer_ = (peer);                                    \
    if (!qvRequiredPeer_.Started()) {                                                      \
      if (qvRequiredPeer_.NotInstalled() && !::qvtest::InCI()) {                           \
        GTEST_SKIP() << "peer " << qvRequiredPeer_.Name()                                  \
                     << " is not installed (run scripts/install-peers.sh as root): "       \
                     << qvRequiredPeer_.Error();                                           \
      }                                                                                    \
      FAIL() << "peer " << qvRequiredPeer_.Name()                                          \
             << (qvRequiredPeer_.NotInstalled() ? " is not installed (CI=true)"            \
                                                : " did not start")                        \
             << ":\n"                                                                      \
             << qvRequiredPeer_.Error();                                                   \
    }                                                                                      \
  } while (0)
