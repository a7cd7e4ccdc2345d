// A full disk: a 4 MiB tmpfs the test mounts (root only). portulan-ftp get
// ends with exit 5 and the reason, files a failed run must not touch stay
// byte-identical, and once there is room --resume completes the download.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/faults/faultSupport.h"

namespace qvtest {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

constexpr const char* kMountPrefix = "portulan-faults-disk-";

// Mounts left by test processes that died before unmounting them (the
// directory names carry the PID).
void RemoveStaleMounts() {
  std::istringstream mounts(ReadFile("/proc/self/mounts"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, point;
    fields >> device >> point;
    const std::size_t at = point.find(kMountPrefix);
    if (device != "tmpfs" || at == std::string::npos) continue;
    const int pid = std::atoi(point.c_str() + at + std::strlen(kMountPrefix));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH && ::umount2(point.c_str(), MNT_DETACH) == 0)
      ::rmdir(point.c_str());
  }
}

// A tmpfs of ASizeMiB mounted on a scratch directory, unmounted again.
class SmallDisk {
public:
  explicit SmallDisk(int ASizeMiB) {
    RemoveStaleMounts();
    const std::string options = "size=" + std::to_string(ASizeMiB) + "m,mode=0755";
    if (::mount("tmpfs", FDir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
      FMounted = true;
    else
      FError = std::string("mount tmpfs: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (FMounted && ::umount(FDir.Path().c_str()) != 0) ::umount2(FDir.Path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return FMounted; }
  const std::string& Error() const { return FError; }
  std::string operator/(const std::string& AName) const { return FDir / AName; }

private:
  ScratchDir FDir{kMountPrefix + std::to_string(::getpid())};
  bool FMounted = false;
  std::string FError;
};

// Writes APath until the disk is full; the bytes written.
std::int64_t FillUp(const std::string& APath) {
  std::FILE* f = std::fopen(APath.c_str(), "wb");
  if (!f) return 0;
  const std::string block(65536, 'x');
  std::int64_t total = 0;
  for (;;) {
    const std::size_t n = std::fwrite(block.data(), 1, block.size(), f);
    total += static_cast<std::int64_t>(n);
    if (n < block.size() || std::fflush(f) != 0) break;
  }
  std::fclose(f);
  // Byte by byte to the last free one (a short write may have left some).
  for (;;) {
    f = std::fopen(APath.c_str(), "ab");
    if (!f) break;
    const bool ok = std::fputc('x', f) != EOF && std::fflush(f) == 0;
    std::fclose(f);
    if (!ok) break;
    ++total;
  }
  return total;
}

std::string LastLine(const std::string& AText) {
  std::string t = AText;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const std::size_t nl = t.find_last_of('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(FullDisk, GetExitsFiveWithTheReasonAndTouchesNothingElse) {
  SmallDisk disk(4);
  QV_REQUIRE_FACILITY(disk.Mounted(), "a tmpfs of our own needs root: " + disk.Error());
  ScratchDir served("portulan-faults-served");
  MakeServedDir(served.Path());
  const std::string original = RandomBytes(static_cast<std::size_t>(5 * kMiB / 2 + 99), 5);
  WriteFile(served / "fault.bin", original);
  WriteFile(served / "small.txt", "a few bytes\n");
  TestPeer ftp("vsftpd", {}, {"0", served.Path()});
  QV_REQUIRE_PEER(ftp);

  // 1 MiB that no failed run may change, and 1.5 MiB that is freed later.
  const std::string keep = RandomBytes(static_cast<std::size_t>(kMiB), 6);
  WriteFile(disk / "keep.bin", keep);
  WriteFile(disk / "filler.bin", std::string(static_cast<std::size_t>(3 * kMiB / 2), 'f'));
  const std::string target = disk / "fault.bin";
  const auto get = [&](std::vector<std::string> AArgs) {
    std::vector<std::string> args{"--timeout", "10000"};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    return RunCli(args);
  };
  const auto failsForSpace = [](const ChildResult& AResult) -> testing::AssertionResult {
    if (AResult.ExitCode == 5 && LastLine(AResult.Err).find("No space left on device") != std::string::npos &&
        LastLine(AResult.Err).rfind("portulan-ftp: ", 0) == 0)
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << Describe(AResult);
  };

  // The disk fills up in the middle: what was written is the start of the file.
  ChildResult r = get({"get", FtpUrl(ftp, ftp.Port(), "fault.bin"), "-o", target});
  EXPECT_TRUE(failsForSpace(r));
  const std::string partial = ReadFile(target);
  EXPECT_GT(partial.size(), 0u);
  EXPECT_TRUE(IsPrefix(partial, original));
  EXPECT_TRUE(SameBytes(ReadFile(disk / "keep.bin"), keep));

  // Not a byte left.
  EXPECT_GE(FillUp(disk / "full.bin"), 0);
  // A resume that cannot add anything leaves the partial file as it was ...
  r = get({"--resume", "get", FtpUrl(ftp, ftp.Port(), "fault.bin"), "-o", target});
  EXPECT_TRUE(failsForSpace(r));
  EXPECT_TRUE(SameBytes(ReadFile(target), partial));
  // ... and a new file that received nothing is not left behind.
  r = get({"get", FtpUrl(ftp, ftp.Port(), "small.txt"), "-o", disk / "small.txt"});
  EXPECT_TRUE(failsForSpace(r));
  EXPECT_FALSE(FileExists(disk / "small.txt")) << "an empty small.txt was left behind";
  EXPECT_TRUE(SameBytes(ReadFile(disk / "keep.bin"), keep));

  // Room again: the download is completed where it stopped.
  std::remove((disk / "full.bin").c_str());
  std::remove((disk / "filler.bin").c_str());
  r = get({"--resume", "get", FtpUrl(ftp, ftp.Port(), "fault.bin"), "-o", target});
  EXPECT_EQ(r.ExitCode, 0) << Describe(r);
  EXPECT_TRUE(SameBytes(ReadFile(target), original));
  EXPECT_TRUE(SameBytes(ReadFile(disk / "keep.bin"), keep));
}

}  // namespace
}  // namespace qvtest
