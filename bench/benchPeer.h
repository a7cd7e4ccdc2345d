// The test servers of tests/peers for the benchmarks that talk to one:
// child processes with their output captured, a peer's start script and its
// KEY=VALUE lines, and stopping what was started at the end and on Ctrl-C.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchSupport.h"

namespace qvbench {

// A field of /proc/self/status in KiB (VmHWM, VmRSS).
inline long StatusKiB(const char* AField) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(AField);
  while (std::getline(in, line))
    if (line.compare(0, len, AField) == 0 && line.size() > len && line[len] == ':')
      return std::strtol(line.c_str() + len + 1, nullptr, 10);
  return -1;
}

struct ProcResult {
  int Status = -1;  // exit status, or 128 + signal
  double Seconds = 0;
  double CpuSeconds = 0;  // user + system
  long MaxRssKiB = 0;
  std::string Out;
};

// Runs AArgv (PATH searched) with stdout captured, on ACpu when not -1;
// times it from fork to exit.
inline ProcResult RunProcess(const std::vector<std::string>& AArgv, int ACpu = -1) {
  std::vector<char*> argv;
  for (const std::string& a : AArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  ProcResult r;
  const double t0 = NowSeconds();
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    PinThisThread(ACpu);
    dup2(fds[1], STDOUT_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.Out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.Seconds = NowSeconds() - t0;
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.CpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  r.MaxRssKiB = ru.ru_maxrss;
  return r;
}

// The KEY=VALUE lines a peer's start script prints.
inline std::map<std::string, std::string> ParseKeyValues(const std::string& AText) {
  std::map<std::string, std::string> r;
  std::istringstream lines(AText);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

struct Peer {
  int Port = 0;
  std::string State;
  std::string User;
  std::string Pass;
  std::string Cert;  // with TLS: the server's certificate (its own CA)
};

// The started peers (their STATE folders, stopped in slot order) and the work
// folder, removed at the end or on SIGINT, SIGTERM and SIGHUP. Everything is
// prepared before a signal can come: the handler only forks and execs.
class Leftovers {
public:
  static constexpr int kSlots = 4;

  static void Init(const std::string& APeersDir) {
    Self().FPeersDir = APeersDir;
    Self().FStopScript = APeersDir + "/stop.sh";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnSignal);
  }
  static const std::string& PeersDir() { return Self().FPeersDir; }
  static std::string& State(int ASlot) { return Self().FStates[ASlot]; }
  static std::string& WorkDir() { return Self().FWork; }

  // Stops the peers of every slot and removes the work folder.
  static void StopAll() {
    for (std::string& state : Self().FStates) {
      if (state.empty()) continue;
      RunProcess({Self().FStopScript, state});
      state.clear();
    }
    if (!Self().FWork.empty()) {
      RunProcess({"rm", "-rf", Self().FWork});
      Self().FWork.clear();
    }
  }

private:
  std::string FPeersDir, FStopScript, FWork;
  std::string FStates[kSlots];

  static Leftovers& Self() {
    static Leftovers l;
    return l;
  }
  static void RunFromSignal(const char* const* AArgv) {
    const pid_t pid = fork();
    if (pid == 0) {
      execv(AArgv[0], const_cast<char* const*>(AArgv));
      _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  static void OnSignal(int ASignal) {
    Leftovers& l = Self();
    for (const std::string& state : l.FStates) {
      const char* const stop[] = {l.FStopScript.c_str(), state.c_str(), nullptr};
      if (!state.empty()) RunFromSignal(stop);
    }
    const char* const rm[] = {"/bin/rm", "-rf", l.FWork.c_str(), nullptr};
    if (!l.FWork.empty()) RunFromSignal(rm);
    _exit(128 + ASignal);
  }
};

// Starts tests/peers/vsftpd/start.sh on the served folder (ATls: explicit
// TLS, required for logins and data), its processes on ACpu when not -1;
// its STATE goes into slot ASlot of Leftovers. Exit status 77 of the script:
// not here.
inline bool StartVsftpd(const std::string& AServed, int ASlot, Peer& APeer, std::string& AWhyNot, bool ATls = false,
                        int ACpu = -1) {
  const std::string script = Leftovers::PeersDir() + "/vsftpd/start.sh";
  if (ATls) setenv("TLS", "explicit", 1);
  const ProcResult r = RunProcess({script, "0", AServed}, ACpu);
  if (ATls) unsetenv("TLS");
  if (r.Status != 0) {
    AWhyNot = r.Status == 77 ? "vsftpd peer not available here (needs root and scripts/install-peers.sh)"
                             : "tests/peers/vsftpd/start.sh failed with status " + std::to_string(r.Status);
    return false;
  }
  auto kv = ParseKeyValues(r.Out);
  APeer.Port = std::atoi(kv["PORT"].c_str());
  APeer.State = kv["STATE"];
  APeer.User = kv["USER"];
  APeer.Pass = kv["PASS"];
  APeer.Cert = kv["CERT"];
  if (!APeer.State.empty()) Leftovers::State(ASlot) = APeer.State;
  if (APeer.Port <= 0 || APeer.State.empty() || APeer.User.empty() || (ATls && APeer.Cert.empty())) {
    AWhyNot = "start.sh printed no PORT/STATE/USER (or CERT)";
    return false;
  }
  return true;
}

// A folder with the mode AMode past the umask (vsftpd runs as the test user).
inline std::string MakeDir(const std::string& APath, mode_t AMode) {
  if (mkdir(APath.c_str(), AMode) != 0) Fail(APath.c_str());
  chmod(APath.c_str(), AMode);
  return APath;
}

}  // namespace qvbench
