#include "tests/faults/faultSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <sstream>

#include <filesystem>
#include <fstream>
#include <random>

#ifndef PORTULAN_FTP_PATH
#error "PORTULAN_FTP_PATH (the built portulan-ftp) must be defined"
#endif

namespace qvtest {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& APrefix) {
  std::string templ = (fs::temp_directory_path() / (APrefix + "-XXXXXX")).string();
  if (::mkdtemp(templ.data())) {
    FPath = templ;
    ::chmod(FPath.c_str(), 0755);
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!FPath.empty()) fs::remove_all(FPath, ec);
}

std::string ReadFile(const std::string& APath) {
  // In large pieces: a character iterator takes seconds for 50 MiB in a debug
  // build. Files of /proc tell no size, so the size is only a hint.
  std::string data;
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

void WriteFile(const std::string& APath, const std::string& AData) {
  std::ofstream(APath, std::ios::binary | std::ios::trunc) << AData;
}

bool FileExists(const std::string& APath) {
  struct stat st {};
  return ::lstat(APath.c_str(), &st) == 0;
}

std::int64_t FileSize(const std::string& APath) {
  struct stat st {};
  return ::stat(APath.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::string RandomBytes(std::size_t ASize, unsigned ASeed) {
  std::mt19937_64 gen(ASeed);
  std::string out(ASize, '\0');
  for (std::size_t i = 0; i < ASize; i += 8) {
    const std::uint64_t v = gen();
    for (std::size_t k = 0; k < 8 && i + k < ASize; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

namespace {

std::size_t FirstDifference(const std::string& A, const std::string& B) {
  const std::size_t n = std::min(A.size(), B.size());
  for (std::size_t i = 0; i < n; ++i)
    if (A[i] != B[i]) return i;
  return n;
}

}  // namespace

testing::AssertionResult SameBytes(const std::string& AData, const std::string& AExpected) {
  if (AData == AExpected) return testing::AssertionSuccess();
  return testing::AssertionFailure() << AData.size() << " bytes where " << AExpected.size()
                                     << " were expected, first difference at byte " << FirstDifference(AData, AExpected);
}

testing::AssertionResult IsPrefix(const std::string& AData, const std::string& AWhole) {
  if (AData.size() > AWhole.size())
    return testing::AssertionFailure() << AData.size() << " bytes, more than the " << AWhole.size() << " of the original";
  if (AWhole.compare(0, AData.size(), AData) == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << AData.size() << " bytes that differ from the original at byte "
                                     << FirstDifference(AData, AWhole);
}

bool WaitForChange(const std::vector<std::string>& ADirs, const std::function<bool()>& ACheck, int ATimeOutMs) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return ACheck();
  std::vector<std::string> unwatched = ADirs;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeOutMs);
  bool ok = false;
  for (;;) {
    // A directory made meanwhile (its parent's event woke us) is watched
    // before the check, so nothing made in it afterwards is missed.
    std::erase_if(unwatched, [fd](const std::string& ADir) {
      return ::inotify_add_watch(fd, ADir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB) >= 0;
    });
    if (ACheck()) {
      ok = true;
      break;
    }
    const long long left = MsBetween(Clock::now(), deadline);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) > 0) {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return ok;
}

bool WaitForFileSize(const std::string& APath, std::int64_t ASize, int ATimeOutMs) {
  return WaitForChange({fs::path(APath).parent_path().string()}, [&] { return FileSize(APath) >= ASize; }, ATimeOutMs);
}

std::vector<int> ProcessTree(int APid) {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    fields >> state >> ppid;
    if (state != 'Z' && state != 'X') children[ppid].push_back(std::stoi(name));
  }
  std::vector<int> tree{APid};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (int child : children[tree[i]]) tree.push_back(child);
  return tree;
}

bool KillAndWait(const std::vector<int>& APids) {
  std::vector<int> fds;
  for (int pid : APids) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) fds.push_back(fd);
  }
  for (int fd : fds) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  bool all = true;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    const long long left = std::max<long long>(0, MsBetween(Clock::now(), deadline));
    if (::poll(&p, 1, static_cast<int>(left)) != 1) all = false;
    ::close(fd);
  }
  return all;
}

void MakeServedDir(const std::string& APath) {
  fs::create_directories(APath + "/upload");
  ::chmod(APath.c_str(), 0755);
  if (const passwd* pw = ::getpwnam("ftptest")) {
    (void)!::chown((APath + "/upload").c_str(), pw->pw_uid, pw->pw_gid);
  }
}

std::string FtpUrl(const TestPeer& APeer, int APort, const std::string& APath, const std::string& AHost) {
  return "ftp://" + APeer.Value("USER") + ":" + APeer.Value("PASS") + "@" + AHost + ":" + std::to_string(APort) + "/" +
         APath;
}

ChildResult RunCli(const std::vector<std::string>& AArgs, int AChildTimeOutMs) {
  ChildOptions options;
  options.TimeOutMs = AChildTimeOutMs;
  return RunChild(PORTULAN_FTP_PATH, AArgs, options);
}

ChildResult RunCliIn(const std::string& ANetns, const std::vector<std::string>& AArgs, int AChildTimeOutMs) {
  std::vector<std::string> args{"netns", "exec", ANetns, PORTULAN_FTP_PATH};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  ChildOptions options;
  options.TimeOutMs = AChildTimeOutMs;
  return RunChild("/usr/sbin/ip", args, options);
}

std::string Describe(const ChildResult& AResult) {
  return "exit " + std::to_string(AResult.ExitCode) + (AResult.TimedOut ? " (timed out)" : "") + "\nstdout:\n" +
         AResult.Out.substr(0, 2000) + "\nstderr:\n" + AResult.Err.substr(0, 4000);
}

}  // namespace qvtest
