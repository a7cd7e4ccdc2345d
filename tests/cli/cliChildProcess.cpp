/*
 * Runs a program in a forked child, gathers its standard output and error through two separate
 * channels, and turns its end into an exit code or a time-out. Argument and environment strings
 * are built before the fork, so the child has just to rewire descriptors, apply the options and
 * call execve. The parent then polls both channels against one deadline, closes them and reaps the
 * child. A failure before the child exists returns the default result, with exit code -1.
 */
#include "tests/cli/cliChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace qvtest {

namespace {

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& AEnv) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    std::string lower = name;
    // Proxy names are compared in lower case, so ALL_PROXY goes as well as all_proxy; PORTULAN_ is
    // matched as written.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool proxy = lower == "ftp_proxy" || lower == "ftps_proxy" || lower == "all_proxy" || lower == "no_proxy";
    if (name.rfind("PORTULAN_", 0) == 0 || proxy || AEnv.count(name)) continue;
    out.push_back(entry);
  }
  for (const auto& [name, value] : AEnv) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into AStrings' own buffers, so that vector must stay alive and unchanged until
// execve, which finds the end by the closing null.
std::vector<char*> Pointers(std::vector<std::string>& AStrings) {
  std::vector<char*> out;
  for (std::string& s : AStrings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildResult RunChild(const std::string& AProgram, const std::vector<std::string>& AArgs,
                     const ChildOptions& AOptions) {
  ChildResult result;
  std::vector<std::string> argv{AProgram};
  argv.insert(argv.end(), AArgs.begin(), AArgs.end());
  std::vector<std::string> env = ChildEnvironment(AOptions.Env);
  std::vector<char*> argvp = Pointers(argv), envp = Pointers(env);

  int outPipe[2], errPipe[2];
  // A pseudo-terminal, as a user's terminal would be, or a pipe.
  auto channel = [](int (&AEnds)[2], bool ATerminal) {
    // dup2 does not carry this flag over, so the copies on 1 and 2 stay open across execve.
    if (!ATerminal) return pipe2(AEnds, O_CLOEXEC) == 0;
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 24;
    if (openpty(&AEnds[0], &AEnds[1], nullptr, nullptr, &ws) != 0) return false;
    fcntl(AEnds[0], F_SETFD, FD_CLOEXEC);
    return true;
  };
  if (!channel(outPipe, AOptions.OutOnTerminal)) return result;
  if (!channel(errPipe, AOptions.ErrOnTerminal)) return result;

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (outPipe[1] != 1) close(outPipe[1]);
    if (errPipe[1] != 2) close(errPipe[1]);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    if (!AOptions.WorkDir.empty() && chdir(AOptions.WorkDir.c_str()) != 0) _exit(126);
    if (AOptions.FileSizeLimit >= 0) {
      // An ignored signal stays ignored across execve.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(AOptions.FileSizeLimit), static_cast<rlim_t>(AOptions.FileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    execve(AProgram.c_str(), argvp.data(), envp.data());
    _exit(127);
  }
  // As long as the parent held a write end, its reads would not report the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }

  // The time left is computed anew on each pass, so a child that keeps printing cannot extend its
  // run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AOptions.TimeOutMs);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int openCount = 2;
  while (openCount > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.TimedOut = true;
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // A pseudo-terminal reports EIO once the child's side is closed.
        close(fds[i].fd);
        // poll skips negative descriptors, so the other channel goes on alone.
        fds[i].fd = -1;
        --openCount;
      }
    }
  }
  if (result.TimedOut) kill(pid, SIGKILL);
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps -1; 126 comes from a failed set-up step, 127 from a failed
  // execve.
  if (!result.TimedOut && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace qvtest
