// Runs a program as a child process with its output captured, bounded in time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qvtest {

struct ChildResult {
  int ExitCode = -1;  // -1: killed (signal or time-out)
  bool TimedOut = false;
  std::string Out;
  std::string Err;
};

struct ChildOptions {
  // Added to (or replacing in) the parent's environment; PORTULAN_* and
  // the proxy variables of the parent are dropped so the test alone
  // decides them.
  std::map<std::string, std::string> Env;
  std::string WorkDir;
  int TimeOutMs = 60000;
  // stderr on a pseudo-terminal, as a user's terminal would be.
  bool ErrOnTerminal = false;
  // stdout on a pseudo-terminal of its own.
  bool OutOnTerminal = false;
  // >= 0: the child's RLIMIT_FSIZE, with SIGXFSZ ignored, so that a write
  // past it fails (EFBIG) as on a full disk, after the bytes below it.
  long long FileSizeLimit = -1;
};

ChildResult RunChild(const std::string& AProgram, const std::vector<std::string>& AArgs,
                     const ChildOptions& AOptions = {});

}  // namespace qvtest
