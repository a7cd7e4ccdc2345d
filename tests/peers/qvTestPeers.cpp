#include "tests/peers/qvTestPeers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#ifndef QV_TEST_PEERS_DIR
#error "QV_TEST_PEERS_DIR (the absolute path of tests/peers) must be defined"
#endif

extern char** environ;

namespace qvtest {

namespace {

// The variant variables of the start scripts: a test sets them explicitly,
// so one exported in the shell that runs the tests must not leak in.
const std::set<std::string> VariantVariables = {
    "TLS", "TLS_REQUIRED", "SSL_REUSE", "FORCE_SSL", "CLIENT_CA", "ASYNC_ABOR", "AUTH", "METHOD",
    "FORBID_PORTS", "CONNECT_PORTS", "REALM", "SERVICE_HOSTS", "KRB5_STATE", "MAX_PER_IP", "IDLE_TIMEOUT",
};

struct ScriptResult {
  int ExitCode = -1;    // the exit status, or -1 when it did not exit normally
  bool TimedOut = false;
  std::string Out;      // stdout
  std::string Err;      // stderr
};

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point ADeadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Waits for APid until ADeadline; true when it has been reaped. Sleeps on the
// child's pidfd (readable once it has exited).
bool WaitChild(pid_t APid, Clock::time_point ADeadline, int& AStatus) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, APid, 0));
  bool reaped = false;
  for (;;) {
    pid_t r = ::waitpid(APid, &AStatus, WNOHANG);
    if (r == APid || (r < 0 && errno != EINTR)) {  // reaped, or not ours any more
      reaped = true;
      break;
    }
    const int wait = RemainingMs(ADeadline);
    if (wait == 0) break;
    if (pidfd < 0) {
      // No pidfd (a kernel before 5.3): the child is polled for.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 20)));
      continue;
    }
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, wait);
  }
  if (pidfd >= 0) ::close(pidfd);
  return reaped;
}

// Runs `bash AScript AArgs...` with AEnv as its whole environment, in its own
// process group, stdin from /dev/null. On time-out the group gets TERM (a
// start.sh then stops what it started), later KILL.
ScriptResult RunScript(const std::string& AScript, const std::vector<std::string>& AArgs,
                       const std::vector<std::string>& AEnv, int ATimeOutMs) {
  ScriptResult result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.Err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.Err = std::string("pipe: ") + std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }

  // Everything the child needs is prepared before fork (only async-signal-safe
  // calls after it).
  std::vector<std::string> argvStrings = {"bash", AScript};
  argvStrings.insert(argvStrings.end(), AArgs.begin(), AArgs.end());
  std::vector<char*> argv, envp;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = AEnv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    result.Err = std::string("fork: ") + std::strerror(errno);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    return result;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // No descriptor of the test process (listeners, connections) may reach
    // the servers the script starts.
    if (::close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    ::execve("/bin/bash", argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before a kill
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeOutMs);
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int open = 2;
  while (open > 0) {
    int wait = RemainingMs(deadline);
    if (wait == 0) {
      result.TimedOut = true;
      break;
    }
    int n = ::poll(fds, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  bool reaped = !result.TimedOut && WaitChild(pid, Clock::now() + std::chrono::seconds(5), status);
  if (!reaped) {
    result.TimedOut = true;
    // The script's trap stops a server it has started (stop.sh waits up to
    // 5 s for TERM, then KILLs): give it time before the group is killed.
    // The pipes stay open meanwhile: a write to a closed one (bash reports
    // the killed foreground child) would kill the script by SIGPIPE before
    // its clean-up.
    ::kill(-pid, SIGTERM);
    if (!WaitChild(pid, Clock::now() + std::chrono::seconds(10), status)) {
      ::kill(-pid, SIGKILL);
      WaitChild(pid, Clock::now() + std::chrono::seconds(5), status);
    }
  } else if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  return result;
}

// The test's environment without the variant variables, plus AEnv.
std::vector<std::string> MakeEnvironment(const std::map<std::string, std::string>& AEnv) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    if (VariantVariables.count(key) || AEnv.count(key) || key == "PEER_OWNER_PID") continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [key, value] : AEnv) env.push_back(key + "=" + value);
  // The peer is stopped when this process ends without stopping it.
  if (!AEnv.count("PEER_OWNER_PID")) env.push_back("PEER_OWNER_PID=" + std::to_string(::getpid()));
  return env;
}

// KEY=VALUE lines (KEY in capitals, digits and underscores).
std::map<std::string, std::string> ParseValues(const std::string& AText) {
  std::map<std::string, std::string> values;
  std::istringstream in(AText);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    bool isKey = true;
    for (size_t i = 0; i < eq; ++i) {
      char c = line[i];
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) isKey = false;
    }
    if (isKey) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string Describe(const ScriptResult& AResult, const std::string& AScript) {
  std::ostringstream s;
  s << AScript;
  if (AResult.TimedOut)
    s << " did not finish in time";
  else
    s << " exited with " << AResult.ExitCode;
  s << "\n";
  if (!AResult.Err.empty()) s << AResult.Err;
  if (!AResult.Out.empty()) s << "[stdout]\n" << AResult.Out;
  return s.str();
}

}  // namespace

std::string PeersDir() { return QV_TEST_PEERS_DIR; }

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

TestPeer::TestPeer(const std::string& AName, const std::map<std::string, std::string>& AEnv,
                   const std::vector<std::string>& AArgs)
    : FName(AName) {
  const std::string script = PeersDir() + "/" + AName + "/start.sh";
  if (::access(script.c_str(), R_OK) != 0) {
    FError = "no such peer: " + script;
    return;
  }
  ScriptResult r = RunScript(script, AArgs, MakeEnvironment(AEnv), StartTimeOutMs);
  FValues = ParseValues(r.Out);
  if (!r.TimedOut && r.ExitCode == 0 && !Value("STATE").empty() && Port() > 0) {
    FStarted = true;
    return;
  }
  FNotInstalled = !r.TimedOut && r.ExitCode == PeerNotInstalledExitCode;
  FError = Describe(r, script);
  // A start that printed its STATE but is unusable is stopped all the same.
  if (!Value("STATE").empty()) Stop();
  FValues.clear();
}

TestPeer::~TestPeer() { Stop(); }

int TestPeer::Port() const {
  std::string p = Value("PORT");
  if (p.empty()) return 0;
  char* end = nullptr;
  long v = std::strtol(p.c_str(), &end, 10);
  return (end && *end == '\0' && v > 0 && v < 65536) ? static_cast<int>(v) : 0;
}

std::string TestPeer::Value(const std::string& AKey) const {
  auto it = FValues.find(AKey);
  return it == FValues.end() ? std::string() : it->second;
}

void TestPeer::Stop() {
  std::string state = Value("STATE");
  FStarted = false;
  if (state.empty()) return;
  FValues.erase("STATE");
  ScriptResult r = RunScript(PeersDir() + "/stop.sh", {state}, MakeEnvironment({}), StopTimeOutMs);
  if (r.TimedOut || r.ExitCode != 0)
    ADD_FAILURE() << "stopping peer " << FName << ": " << Describe(r, PeersDir() + "/stop.sh");
}

}  // namespace qvtest
