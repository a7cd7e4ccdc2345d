// get -r, put -r and --parallel on the library's transfer engine
// (transfer/): the sessions set up from the command line, one progress line
// for the whole job on a terminal, every failed file named on stderr, a
// summary line, and the exit code of the worst failure.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/qvCliCommands.h"
#include "transfer/qvTransferJob.h"

namespace qv::cli {

// The work of one server (S.Addresses[Address] with S.Logins[Address]).
struct JobWork {
  std::size_t Address = 0;
  std::vector<std::pair<std::string, std::string>> Downloads;  // remote, local
  std::vector<std::pair<std::string, std::string>> Uploads;    // local, remote
  // get -r / put -r: the folder of the address and S.LocalFiles[0].
  bool Tree = false;
};

// Runs the work on S.Parallel sessions; AClientCertificate (may be null)
// stays valid until it returns.
ExitCode RunJob(const Settings& S, const JobWork& AWork, std::FILE* AErr, const TqvCertificate* AClientCertificate);

// The exit code a failed item of this kind gives.
ExitCode ExitOfJobError(TqvJobErrorKind AKind);

// "1000 files (3.9 MiB) in 1.2 s, 3.2 MiB/s; 3 skipped, 2 failed, 1 unsafe
// name skipped".
std::string FormatJobSummary(const TqvJobProgress& AProgress, double ASeconds);

// The remote folder of a tree address: "tree/" is "tree", "" the login
// folder; an absolute path ("%2Fpub/") stays absolute.
std::string TreeRoot(const std::string& APath);

}  // namespace qv::cli
