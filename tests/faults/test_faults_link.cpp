// A slow, lossy link: two network namespaces the test makes, each with a
// tap device plugged into its own vde switch, the switches joined by
// wirefilter (50 ms delay each way, 1 % loss; the kernel has no netem).
// vsftpd runs in one namespace, portulan-ftp (ip netns exec) in the other.
// Needs root, /dev/net/tun, vde2, nftables and iproute2; everything made is
// removed again, also when a step fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/faultSupport.h"

namespace qvtest {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;
const char* const kIp = "/usr/sbin/ip";
const char* const kNft = "/usr/sbin/nft";
const char* const kVdeSwitch = "/usr/bin/vde_switch";
const char* const kWirefilter = "/usr/bin/wirefilter";
const char* const kServerAddress = "10.203.0.1";
const char* const kClientAddress = "10.203.0.2";

bool Alive(int APid) { return ::kill(APid, 0) == 0 || errno == EPERM; }

// A program of ours running beside the test: stdin a pipe we hold (vde_switch
// and wirefilter quit when it closes), output into ALog, killed when the
// test process dies.
class Helper {
public:
  Helper(const std::vector<std::string>& AArgs, const std::string& ALog) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = AArgs;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const int log = ::open(ALog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    FPid = ::fork();
    if (FPid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(in[0], 0);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    if (log >= 0) ::close(log);
    FStdin = in[1];
    if (FPid < 0) Stop();
  }
  ~Helper() { Stop(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // End of input first (a clean exit), KILL after 2 s.
  void Stop() {
    if (FStdin >= 0) ::close(FStdin);
    FStdin = -1;
    if (FPid <= 0) return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, FPid, 0));
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&p, 1, 2000) != 1) ::kill(FPid, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

private:
  pid_t FPid = -1;
  int FStdin = -1;
};

// Runs AArgs (a full path first), bounded; "" or what went wrong.
std::string Run(const std::vector<std::string>& AArgs) {
  ChildOptions options;
  options.TimeOutMs = 20000;
  const std::vector<std::string> rest(AArgs.begin() + 1, AArgs.end());
  const ChildResult r = RunChild(AArgs.front(), rest, options);
  if (r.ExitCode == 0) return "";
  std::string line;
  for (const std::string& a : AArgs) line += a + " ";
  return line + "failed: " + Describe(r);
}

// The calling thread inside a named network namespace while the scope lasts
// (processes it starts are born there).
class InNetns {
public:
  explicit InNetns(const std::string& AName) {
    FOwn = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + AName).c_str(), O_RDONLY | O_CLOEXEC);
    FEntered = FOwn >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~InNetns() {
    if (FEntered) ::setns(FOwn, CLONE_NEWNET);
    if (FOwn >= 0) ::close(FOwn);
  }
  bool Entered() const { return FEntered; }

private:
  int FOwn = -1;
  bool FEntered = false;
};

// Namespaces of test processes that died before they could remove them.
void RemoveStaleNamespaces() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    char side = 0;
    if (std::sscanf(name.c_str(), "qvfault%d%c", &pid, &side) == 2 && pid > 0 && !Alive(pid))
      Run({kIp, "netns", "del", name});
  }
}

// The two namespaces, their link and a vsftpd in the server's.
class LossyLink {
public:
  LossyLink() {
    static std::atomic<int> counter{0};
    const std::string base = "qvfault" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    FServerNs = base + "s";
    FClientNs = base + "c";
  }

  // "" when the link is up, else why not.
  std::string Start() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    for (const char* program : {kIp, kNft, kVdeSwitch, kWirefilter})
      if (::access(program, X_OK) != 0) return std::string(program) + " is missing (scripts/install-peers.sh)";
    RemoveStaleNamespaces();
    for (const std::string& ns : {FServerNs, FClientNs}) {
      if (std::string e = Run({kIp, "netns", "add", ns}); !e.empty()) return e;
      FNamespaces.push_back(ns);
    }
    // A switch in each namespace, which makes the namespace's tap0.
    const std::string serverSwitch = FDir / "switch-s", clientSwitch = FDir / "switch-c";
    FHelpers.emplace_back(std::make_unique<Helper>(
        std::vector<std::string>{kIp, "netns", "exec", FServerNs, kVdeSwitch, "-s", serverSwitch, "-t", "tap0"},
        FDir / "switch-s.log"));
    FHelpers.emplace_back(std::make_unique<Helper>(
        std::vector<std::string>{kIp, "netns", "exec", FClientNs, kVdeSwitch, "-s", clientSwitch, "-t", "tap0"},
        FDir / "switch-c.log"));
    if (!WaitForChange({FDir.Path(), serverSwitch, clientSwitch}, [&] {
          return FileExists(serverSwitch + "/ctl") && FileExists(clientSwitch + "/ctl");
        }, 10000))
      return "the vde switches did not start: " + ReadFile(FDir / "switch-s.log") + ReadFile(FDir / "switch-c.log");
    // The cable between them: a plug of wirefilter's in each switch.
    FHelpers.emplace_back(std::make_unique<Helper>(
        std::vector<std::string>{kWirefilter, "-v", serverSwitch + ":" + clientSwitch, "-d", "50", "-l", "1"},
        FDir / "wirefilter.log"));
    const auto plugged = [](const std::string& ADir) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(ADir, ec))
        if (e.path().filename() != "ctl") return true;
      return false;
    };
    if (!WaitForChange({serverSwitch, clientSwitch}, [&] { return plugged(serverSwitch) && plugged(clientSwitch); },
                       10000))
      return "wirefilter did not connect the switches: " + ReadFile(FDir / "wirefilter.log");
    for (const auto& [ns, address] : {std::pair{FServerNs, kServerAddress}, std::pair{FClientNs, kClientAddress}}) {
      for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
               {kIp, "-n", ns, "addr", "add", std::string(address) + "/24", "dev", "tap0"},
               {kIp, "-n", ns, "link", "set", "tap0", "up"},
               {kIp, "-n", ns, "link", "set", "lo", "up"}})
        if (std::string e = Run(step); !e.empty()) return e;
    }
    // The peers listen on 127.0.0.1 only: what reaches the server's tap0 goes there.
    WriteFile(FDir / "nat.nft",
              "table ip portulan_link {\n"
              "  chain prerouting { type nat hook prerouting priority dstnat; iifname \"tap0\" "
              "meta l4proto tcp dnat to 127.0.0.1; }\n"
              "}\n");
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {kIp, "netns", "exec", FServerNs, "/bin/sh", "-c", "echo 1 >/proc/sys/net/ipv4/conf/tap0/route_localnet"},
             {kIp, "netns", "exec", FServerNs, kNft, "-f", FDir / "nat.nft"}})
      if (std::string e = Run(step); !e.empty()) return e;
    return "";
  }

  // BBR in both namespaces: loss-based congestion control (cubic, reno)
  // moves about 150 KiB/s over 100 ms and 1 % loss, BBR some MiB/s. "" or
  // why it is not available.
  std::string UseBbr() {
    for (const std::string& ns : {FServerNs, FClientNs})
      if (std::string e = Run({kIp, "netns", "exec", ns, "/bin/sh", "-c",
                               "echo bbr >/proc/sys/net/ipv4/tcp_congestion_control"});
          !e.empty())
        return "BBR is not allowed in a network namespace here (scripts/install-peers.sh allows it): " + e;
    return "";
  }

  // A vsftpd serving AServed inside the server's namespace.
  std::string StartServer(const std::string& AServed) {
    InNetns inside(FServerNs);
    if (!inside.Entered()) return std::string("setns: ") + std::strerror(errno);
    FServer.emplace("vsftpd", std::map<std::string, std::string>{}, std::vector<std::string>{"0", AServed});
    return FServer->Started() ? "" : FServer->Error();
  }

  // Drops every packet in and out of the client's namespace from now on.
  std::string DropEverything() {
    WriteFile(FDir / "drop.nft",
              "table inet portulan_drop {\n"
              "  chain in { type filter hook input priority -400; policy drop; }\n"
              "  chain out { type filter hook output priority -400; policy drop; }\n"
              "}\n");
    return Run({kIp, "netns", "exec", FClientNs, kNft, "-f", FDir / "drop.nft"});
  }

  ~LossyLink() {
    // The server first: its namespace goes only when nothing runs in it.
    FServer.reset();
    FHelpers.clear();
    for (const std::string& ns : FNamespaces) Run({kIp, "netns", "del", ns});
  }

  const std::string& ClientNs() const { return FClientNs; }
  const TestPeer& Server() const { return *FServer; }
  std::string Url(const std::string& APath) const { return FtpUrl(*FServer, FServer->Port(), APath, kServerAddress); }

private:
  ScratchDir FDir{"portulan-faults-link"};
  std::string FServerNs, FClientNs;
  std::vector<std::string> FNamespaces;
  std::vector<std::unique_ptr<Helper>> FHelpers;
  std::optional<TestPeer> FServer;
};

std::string LastLine(const std::string& AText) {
  std::string t = AText;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const std::size_t nl = t.find_last_of('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(LossyLink, FiftyMiBDownloadAndUploadArriveEqual) {
  LossyLink link;
  const std::string why = link.Start();
  QV_REQUIRE_FACILITY(why.empty(), why);
  const std::string bbr = link.UseBbr();
  QV_REQUIRE_FACILITY(bbr.empty(), bbr);
  ScratchDir served("portulan-faults-served"), local;
  MakeServedDir(served.Path());
  const std::string original = RandomBytes(static_cast<std::size_t>(50 * kMiB), 50);
  WriteFile(served / "link.bin", original);
  const std::string started = link.StartServer(served.Path());
  QV_REQUIRE_FACILITY(started.empty(), "vsftpd did not start in the namespace: " + started);

  const std::vector<std::string> limits{"--timeout", "15000", "--connect-timeout", "10000"};
  auto args = [&](std::vector<std::string> AMore) {
    std::vector<std::string> all = limits;
    all.insert(all.end(), AMore.begin(), AMore.end());
    return all;
  };
  auto start = Clock::now();
  ChildResult r = RunCliIn(link.ClientNs(), args({"get", link.Url("link.bin"), "-o", local / "link.bin"}), 120000);
  const long long downMs = MsBetween(start, Clock::now());
  EXPECT_EQ(r.ExitCode, 0) << Describe(r);
  EXPECT_TRUE(SameBytes(ReadFile(local / "link.bin"), original));

  start = Clock::now();
  r = RunCliIn(link.ClientNs(), args({"put", local / "link.bin", link.Url("upload/link.bin")}), 120000);
  const long long upMs = MsBetween(start, Clock::now());
  EXPECT_EQ(r.ExitCode, 0) << Describe(r);
  EXPECT_TRUE(SameBytes(ReadFile(served / "upload/link.bin"), original));
  std::cout << "50 MiB over 100 ms round trips and 1 % loss: download " << downMs << " ms, upload " << upMs << " ms\n";
}

TEST(LossyLink, DroppedTrafficEndsTheTransferWithOneTimeOut) {
  LossyLink link;
  const std::string why = link.Start();
  QV_REQUIRE_FACILITY(why.empty(), why);
  ScratchDir served("portulan-faults-served"), local;
  MakeServedDir(served.Path());
  const std::string original = RandomBytes(static_cast<std::size_t>(50 * kMiB), 51);
  WriteFile(served / "link.bin", original);
  const std::string started = link.StartServer(served.Path());
  QV_REQUIRE_FACILITY(started.empty(), "vsftpd did not start in the namespace: " + started);

  constexpr int kTimeOutMs = 3000;
  const std::string target = local / "link.bin";
  ChildResult r;
  Clock::time_point ended;
  std::thread client([&] {
    r = RunCliIn(link.ClientNs(),
                 {"--timeout", std::to_string(kTimeOutMs), "--connect-timeout", "10000", "get", link.Url("link.bin"),
                  "-o", target},
                 60000);
    ended = Clock::now();
  });
  // Once the data flows, the link goes dead.
  const bool flowing = WaitForFileSize(target, 256 * 1024, 30000);
  std::string dropped = flowing ? link.DropEverything() : "the download did not start";
  const auto droppedAt = Clock::now();
  client.join();
  ASSERT_EQ(dropped, "");
  EXPECT_EQ(r.ExitCode, 3) << Describe(r);
  const std::string last = LastLine(r.Err);
  EXPECT_EQ(last.rfind("portulan-ftp: ", 0), 0u) << Describe(r);
  // Which step timed out, and after one time-out, not one per step.
  EXPECT_NE(last.find("RETR link.bin"), std::string::npos) << Describe(r);
  const long long ms = MsBetween(droppedAt, ended);
  EXPECT_GE(ms, kTimeOutMs * 9 / 10) << Describe(r);
  EXPECT_LT(ms, kTimeOutMs * 16 / 10) << Describe(r);
  EXPECT_TRUE(IsPrefix(ReadFile(target), original));
}

}  // namespace
}  // namespace qvtest
