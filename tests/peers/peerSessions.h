// The processes that serve a client's session on a peer, found by the
// connection (/proc/net/tcp, /proc/PID/fd), and a stop of them: SIGSTOP,
// as a server that hangs in the middle of a transfer.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qvtest {

// The inodes of the established TCP sockets from ALocalPort to ARemotePort
// (0: any remote port).
inline std::set<unsigned long> SocketInodes(int ALocalPort, int ARemotePort) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
      if (local.empty() || remote.empty() || state != "01") continue;  // 01: established
      auto port = [](const std::string& AAddress) {
        return static_cast<int>(std::stoul(AAddress.substr(AAddress.find(':') + 1), nullptr, 16));
      };
      if (port(local) == ALocalPort && (ARemotePort == 0 || port(remote) == ARemotePort) && inode != 0)
        inodes.insert(inode);
    }
  }
  return inodes;
}

// The processes holding the server's end of the connections from our
// AClientPort (0: from any port) to its AServerPort: the session, never the
// listener AListener nor this process.
inline std::set<pid_t> SessionProcesses(int AServerPort, int AClientPort, pid_t AListener) {
  std::set<std::string> wanted;
  for (unsigned long inode : SocketInodes(AServerPort, AClientPort))
    wanted.insert("socket:[" + std::to_string(inode) + "]");
  std::set<pid_t> pids;
  if (wanted.empty()) return pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == AListener || pid == getpid()) continue;
    const std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* fd = readdir(fds)) {
      char target[64] = {};
      const std::string link = fdDir + "/" + fd->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && wanted.count(target)) pids.insert(pid);
    }
    closedir(fds);
  }
  closedir(proc);
  return pids;
}

// Stops session processes once, and ends them at the end: continued, a
// vsftpd parent that saw its child stop (SIGCHLD) would wait for it to end
// while the child waits for the parent, both for good.
class SessionStop {
public:
  SessionStop() = default;
  SessionStop(const SessionStop&) = delete;
  SessionStop& operator=(const SessionStop&) = delete;
  ~SessionStop() {
    for (pid_t pid : FStopped) kill(pid, SIGKILL);
  }
  void Stop(const std::set<pid_t>& APids) {
    for (pid_t pid : APids)
      if (kill(pid, SIGSTOP) == 0) FStopped.push_back(pid);
  }
  bool Stopped() const { return !FStopped.empty(); }

private:
  std::vector<pid_t> FStopped;
};

}  // namespace qvtest
