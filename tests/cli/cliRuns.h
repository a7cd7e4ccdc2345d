// Running portulan-ftp against a peer in the tests: a temporary folder,
// the peer's address, a bounded run and its description for a failure.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/cliChildProcess.h"
#include "tests/peers/qvTestPeers.h"

namespace qvtest {

inline const std::string kProgram = PORTULAN_FTP_PATH;

inline void WriteFile(const std::string& APath, const std::string& AData) {
  std::ofstream(APath, std::ios::binary) << AData;
}

// A fresh directory for the files of one test, removed afterwards.
class TempDir {
public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "portulan-cli-XXXXXX").string();
    FPath = mkdtemp(templ.data()) ? templ : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
  }
  std::string operator/(const std::string& AName) const { return FPath + "/" + AName; }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

inline std::string Url(const TestPeer& APeer, const std::string& APath, bool AWithPassword = true) {
  return "ftp://" + APeer.Value("USER") + (AWithPassword ? ":" + APeer.Value("PASS") : "") + "@127.0.0.1:" +
         std::to_string(APeer.Port()) + "/" + APath;
}

// Every run is bounded twice: the client's own time-outs, and the child's deadline.
inline ChildResult RunCli(std::vector<std::string> AArgs, ChildOptions AOptions = {}) {
  AArgs.insert(AArgs.begin(), {"--timeout", "10000", "--connect-timeout", "5000"});
  AOptions.TimeOutMs = 120000;
  return RunChild(kProgram, AArgs, AOptions);
}

inline int LineCount(const std::string& AText) {
  int n = 0;
  for (char c : AText) n += c == '\n';
  return n;
}

inline std::string Describe(const ChildResult& AResult) {
  return "exit " + std::to_string(AResult.ExitCode) + (AResult.TimedOut ? " (timed out)" : "") +
         "\nstdout:\n" + AResult.Out.substr(0, 2000) + "\nstderr:\n" + AResult.Err.substr(0, 4000);
}

}  // namespace qvtest
