// Smoke test of the real-peer fixture: every FTP server greets and lets the
// test user in, every SOCKS server and HTTP CONNECT proxy tunnels to an FTP
// server, both FTP proxies log in through "USER user@host:port". Plain POSIX sockets only: the client
// library's own tests against these peers live with the client code.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peers/qvTestPeers.h"

namespace {

using qvtest::TestPeer;

// The limit covers one wait for input, not a whole reply: ReadByte starts it anew for each byte,
// so a reply that trickles in may take longer in total.
constexpr int IoTimeOutMs = 15000;

// A blocking TCP connection to 127.0.0.1 with bounded reads.
class Connection {
public:
  // A failed connect closes the socket and leaves FFd at -1, so callers check Ok() before they
  // send or read. StopsThePeer relies on this to see that a port no longer accepts connections.
  explicit Connection(int APort) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(APort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FFd >= 0 && ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // The text is taken before close(), which may overwrite errno.
      FError = std::strerror(errno);
      ::close(FFd);
      FFd = -1;
    }
  }
  ~Connection() {
    if (FFd >= 0) ::close(FFd);
  }
  bool Ok() const { return FFd >= 0; }
  const std::string& Error() const { return FError; }

  // send() may accept only part of the data, so the loop goes on from the bytes already taken.
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
  // would end the whole test process.
  bool Send(const std::string& AData) {
    size_t done = 0;
    while (done < AData.size()) {
      ssize_t n = ::send(FFd, AData.data() + done, AData.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The string is built from an iterator range, not from a C string, so the zero bytes in SOCKS
  // requests are kept.
  bool Send(const std::vector<uint8_t>& AData) {
    return Send(std::string(AData.begin(), AData.end()));
  }

  // Exactly ACount bytes, or fewer on close / time-out.
  std::string Read(size_t ACount) {
    // The bytes are taken one at a time and nothing is buffered, so the data behind the last
    // wanted byte stays in the socket. The SOCKS helpers need this: the FTP greeting may follow
    // the proxy's answer at once. Callers compare the size to notice a short read.
    std::string out;
    while (out.size() < ACount) {
      int c = ReadByte();
      if (c < 0) break;
      out.push_back(static_cast<char>(c));
    }
    return out;
  }

  // One FTP reply (all lines of a multi-line one): "220 text" or
  // "220-first\r\n...220 last"; empty on close / time-out.
  std::string ReadReply() {
    std::string first = ReadLine();
    // A dash after the code opens a multi-line reply. Anything else, a line cut short included, is
    // returned as it came.
    if (first.size() < 4 || first[3] != '-') return first;
    std::string all = first;
    for (;;) {
      std::string line = ReadLine();
      // Empty means close or time-out here, as a blank line on the wire would still bring its
      // "\n".
      if (line.empty()) return all;
      all += line;
      // The reply ends at the line with the same three digits and a space. In "220-a", "220-b",
      // "220 c" the second line has a dash at index 3 and is only collected; the third ends the
      // loop.
      if (line.size() >= 4 && line.compare(0, 3, first, 0, 3) == 0 && line[3] == ' ') return all;
    }
  }

  // Sends ACommand + CRLF and returns the reply's code (0 when none came).
  int Command(const std::string& ACommand, std::string* AReply = nullptr) {
    // After a failed send *AReply is not touched and keeps whatever the caller had in it.
    if (!Send(ACommand + "\r\n")) return 0;
    std::string reply = ReadReply();
    if (AReply) *AReply = reply;
    return Code(reply);
  }

  // Works on single and multi-line replies alike: "220-first" gives 220. Text that is too short or
  // does not start with a number gives 0, the same value Command uses for no reply.
  static int Code(const std::string& AReply) {
    if (AReply.size() < 3) return 0;
    return std::atoi(AReply.substr(0, 3).c_str());
  }

  // One line with its "\n"; what came before a close / time-out otherwise.
  std::string ReadLine() {
    std::string line;
    for (;;) {
      int c = ReadByte();
      if (c < 0) return line;
      line.push_back(static_cast<char>(c));
      if (c == '\n') return line;
    }
  }

private:
  // Returns 0 to 255, or -1 for a time-out, an error or an orderly close, which callers cannot
  // tell apart. The byte is read as unsigned so that 0xFF comes back as 255 and is not mistaken
  // for the -1.
  int ReadByte() {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, IoTimeOutMs) <= 0) return -1;
    unsigned char c;
    if (::recv(FFd, &c, 1, 0) != 1) return -1;
    return c;
  }

  int FFd = -1;
  std::string FError;
};

// Logs in as the peer's user; returns "" or what went wrong.
std::string Login(Connection& AConn, const std::string& AUser, const std::string& APass) {
  std::string reply;
  int code = AConn.Command("USER " + AUser, &reply);
  // 230 right after USER means the server wants no password; 331 asks for one.
  if (code == 230) return "";
  // The prefix keeps the result non-empty even when the reply is empty, so a dropped connection
  // cannot pass for a login.
  if (code != 331) return "USER: " + reply;
  code = AConn.Command("PASS " + APass, &reply);
  if (code != 230) return "PASS: " + reply;
  return "";
}

// --- FTP servers ----------------------------------------------------------------

struct FtpCase {
  // Becomes part of the gtest name, which takes letters, digits and underscores only: hence
  // "pure_ftpd" here for the directory "pure-ftpd".
  const char* Name;
  // The directory under tests/peers whose start.sh is run.
  const char* Peer;
  std::map<std::string, std::string> Env;
};

// gtest finds this overload by the argument's type and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const FtpCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class PeerFtpServer : public testing::TestWithParam<FtpCase> {};

TEST_P(PeerFtpServer, GreetsAndLogsTheTestUserIn) {
  TestPeer peer(GetParam().Peer, GetParam().Env);
  QV_REQUIRE_PEER(peer);
  EXPECT_EQ(peer.Value("USER"), "ftptest");
  EXPECT_EQ(peer.Value("PASS"), "ftptest-pw1");
  // std::stoi throws when a value is missing or not a number, and gtest reports the exception as a
  // failure of this test.
  EXPECT_LE(std::stoi(peer.Value("PASV_MIN")), std::stoi(peer.Value("PASV_MAX")));
  struct stat st {};
  ASSERT_EQ(::stat((peer.Value("SERVED") + "/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10 * 1024 * 1024);

  Connection c(peer.Port());
  ASSERT_TRUE(c.Ok()) << c.Error();
  std::string greeting = c.ReadReply();
  EXPECT_EQ(Connection::Code(greeting), 220) << greeting;
  EXPECT_EQ(Login(c, peer.Value("USER"), peer.Value("PASS")), "");
  std::string reply;
  EXPECT_EQ(c.Command("PWD", &reply), 257) << reply;
  EXPECT_EQ(c.Command("QUIT", &reply), 221) << reply;
}

TEST_P(PeerFtpServer, RefusesAWrongPassword) {
  TestPeer peer(GetParam().Peer, GetParam().Env);
  QV_REQUIRE_PEER(peer);
  Connection c(peer.Port());
  ASSERT_TRUE(c.Ok()) << c.Error();
  EXPECT_EQ(Connection::Code(c.ReadReply()), 220);
  std::string reply;
  // The user name must be accepted first, so that the 530 below is the answer to the password and
  // not to the user.
  EXPECT_EQ(c.Command("USER " + peer.Value("USER"), &reply), 331) << reply;
  EXPECT_EQ(c.Command("PASS wrong-password", &reply), 530) << reply;
}

// The lambda gives each instance a readable name, such as
// Peers/PeerFtpServer.RefusesAWrongPassword/pure_ftpd, which can be used in a test filter. The
// server vsftpd runs twice, plain and with ASYNC_ABOR set.
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerFtpServer,
    testing::Values(FtpCase{"vsftpd", "vsftpd", {}},
                    FtpCase{"vsftpd_async_abor", "vsftpd", {{"ASYNC_ABOR", "YES"}}},
                    FtpCase{"proftpd", "proftpd", {}},
                    FtpCase{"pure_ftpd", "pure-ftpd", {}},
                    FtpCase{"pyftpdlib", "pyftpdlib", {}}),
    [](const testing::TestParamInfo<FtpCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST(TestPeerFixture, ServesADirectoryGivenByTheTest) {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char dir[] = "/tmp/qv-served-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::chmod(dir, 0755);
  {
    // The inner block ends the peer's life, and so stops the server, before the directory it
    // serves is removed.
    TestPeer peer("pyftpdlib", {}, {"0", dir});
    QV_REQUIRE_PEER(peer);
    EXPECT_EQ(peer.Value("SERVED"), dir);
    Connection c(peer.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    EXPECT_EQ(Connection::Code(c.ReadReply()), 220);
    EXPECT_EQ(Login(c, peer.Value("USER"), peer.Value("PASS")), "");
    std::string reply;
    EXPECT_EQ(c.Command("SIZE big.bin", &reply), 550) << reply;  // nothing made in it
  }
  ::rmdir(dir);
}

TEST(TestPeerFixture, StopsThePeer) {
  TestPeer peer("microsocks");
  QV_REQUIRE_PEER(peer);
  const int port = peer.Port();
  // Copied before the stop, because Stop() erases STATE from the values and Value("STATE") is
  // empty afterwards. The same erasure makes the destructor's second Stop() return at once.
  const std::string state = peer.Value("STATE");
  {
    Connection c(port);
    EXPECT_TRUE(c.Ok()) << c.Error();
  }
  peer.Stop();
  EXPECT_FALSE(peer.Started());
  struct stat st {};
  EXPECT_NE(::stat(state.c_str(), &st), 0) << state << " still exists";
  Connection c(port);
  EXPECT_FALSE(c.Ok()) << "port " << port << " still accepts connections";
}

// A test process that dies without stopping its peer (a crash, a kill on
// time-out) does not leave the server running.
TEST(TestPeerFixture, StopsThePeerOfATestThatDied) {
  // Carries the server's PID from the child, which owns the peer, to the parent, which watches the
  // server.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // Built after the fork, so the PEER_OWNER_PID handed to start.sh is the child's PID. The death
    // of the child, not of the test process, is then what must end the server.
    TestPeer peer("microsocks");
    // -1 tells the parent that the start failed, as opposed to a child that never answered.
    const int pid = peer.Started() ? std::atoi(peer.Value("PID").c_str()) : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::pause();  // killed by the parent, destructors never run
    ::_exit(0);
  }
  ::close(fds[1]);
  int server = -1;
  pollfd p{fds[0], POLLIN, 0};
  // The parent has closed its own write end, so a child that dies early makes poll() return with a
  // hang-up and read() give 0 bytes; the size check turns that into "not answered" instead of a
  // full wait.
  const bool answered = ::poll(&p, 1, TestPeer::StartTimeOutMs) == 1 && ::read(fds[0], &server, sizeof server) == sizeof server;
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child has been killed and reaped: a failed assertion returns from the
  // test and would otherwise leave the child sitting in pause().
  ASSERT_TRUE(answered);
  ASSERT_GT(server, 0) << "microsocks did not start";
  // The server is no child of this process, so waitpid() cannot wait for it. A pidfd can be opened
  // for it all the same and becomes readable when it exits.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  if (pidfd < 0) {
    EXPECT_EQ(errno, ESRCH);  // already gone
    return;
  }
  pollfd gone{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&gone, 1, TestPeer::StopTimeOutMs), 1) << "microsocks " << server << " still runs";
  ::close(pidfd);
}

// The PIDs of APid's live descendants (read from /proc), APid first.
std::vector<pid_t> ProcessTree(pid_t APid) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Skips the entries that are not processes, such as "self" or "meminfo".
      if (pid <= 0 || *end) continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The process name stands in parentheses and may itself hold spaces and parentheses, so the
      // last one counts. For "812 (a) b) S 1 ..." the text from close + 2 is "S 1 ...", which
      // gives state S and parent 1.
      const size_t close = stat.rfind(')');
      // A process that ended after readdir() leaves an empty text here and is passed over.
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      fields >> state >> ppid;
      // Zombies and dead processes have already ended, so they are no part of the tree to be
      // stopped.
      if (state != 'Z' && state != 'X') children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::vector<pid_t> tree{APid};
  // Breadth first, over a vector that grows while it is walked, hence the index instead of
  // iterators, which push_back may invalidate. With 11 and 12 as children of 10, and 13 as a child
  // of 11, the result is 10, 11, 12, 13.
  for (size_t i = 0; i < tree.size(); ++i)
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  return tree;
}

// A client that stalls (its session process stopped) or a server killed under
// its sessions: stopping the peer still ends every process the server
// started, though each vsftpd session is a session leader of its own.
TEST(TestPeerFixture, StopEndsEveryProcessOfTheServer) {
  struct Case {
    const char* Peer;
    bool StopSessions;  // SIGSTOP to the session processes: a stalled client
    bool KillServer;    // kill -9 of the listener first: its sessions are orphans
  };
  const Case cases[] = {
      {"vsftpd", true, false},
      {"vsftpd", false, true},
      {"pure-ftpd", true, false},
      {"proftpd", false, false},
      {"proftpd", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Peer) + (c.StopSessions ? " stalled" : " idle") + (c.KillServer ? ", server killed" : ""));
    TestPeer peer(c.Peer);
    QV_REQUIRE_PEER(peer);
    Connection conn(peer.Port());
    ASSERT_TRUE(conn.Ok()) << conn.Error();
    ASSERT_EQ(Connection::Code(conn.ReadReply()), 220);
    // The login comes before the look at the process tree, so that the processes serving this
    // session exist by then.
    ASSERT_EQ(Login(conn, peer.Value("USER"), peer.Value("PASS")), "");
    const pid_t server = static_cast<pid_t>(std::atoi(peer.Value("PID").c_str()));
    const std::vector<pid_t> tree = ProcessTree(server);
    ASSERT_GT(tree.size(), 1u) << "no session process under " << server;
    // Held from now on, so a reused PID is never taken for one of these.
    std::vector<std::pair<pid_t, int>> pidfds;
    // The order of the tree is kept, since the steps below take entry 0 for the listener and the
    // entries from 1 on for its descendants.
    for (pid_t pid : tree) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) pidfds.emplace_back(pid, fd);
    }
    if (c.StopSessions)
      for (size_t i = 1; i < pidfds.size(); ++i) ::syscall(SYS_pidfd_send_signal, pidfds[i].second, SIGSTOP, nullptr, 0);
    if (c.KillServer) {
      ::syscall(SYS_pidfd_send_signal, pidfds[0].second, SIGKILL, nullptr, 0);
      // Waits until the listener is really dead, so that Stop() meets sessions whose parent is
      // already gone.
      pollfd dead{pidfds[0].second, POLLIN, 0};
      ASSERT_EQ(::poll(&dead, 1, IoTimeOutMs), 1);
    }
    peer.Stop();
    for (const auto& [pid, fd] : pidfds) {
      pollfd gone{fd, POLLIN, 0};
      // No waiting time: Stop() has returned, so each process must have ended by now. A stopped
      // process counts as alive here, as its pidfd becomes readable only on exit.
      EXPECT_EQ(::poll(&gone, 1, 0), 1) << c.Peer << " process " << pid << " outlived the stop";
      // Not left behind for the next test, whatever happened.
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
  }
}

TEST(TestPeerFixture, ReportsAnUnknownPeer) {
  TestPeer peer("no-such-peer");
  EXPECT_FALSE(peer.Started());
  // The constructor gives up when it cannot read start.sh, before any script runs, so there is no
  // exit code 77 that would mark the peer as not installed. QV_REQUIRE_PEER would therefore fail
  // the test and not skip it.
  EXPECT_FALSE(peer.NotInstalled());
  EXPECT_NE(peer.Error().find("no such peer"), std::string::npos) << peer.Error();
}

TEST(TestPeerFixture, ReportsAFailedStart) {
  TestPeer peer("microsocks", {{"AUTH", "bogus"}});
  EXPECT_FALSE(peer.Started());
  EXPECT_FALSE(peer.NotInstalled());
  // The message is start.sh's own output, which the fixture copies into Error(). This shows that a
  // bad variant reaches the script and that its complaint reaches the test.
  EXPECT_NE(peer.Error().find("AUTH must be"), std::string::npos) << peer.Error();
}

// --- SOCKS servers ----------------------------------------------------------------

std::vector<uint8_t> PortBytes(int APort) {
  // Network order, high byte first: port 2121 is 0x0849 and gives 8, 73.
  return {static_cast<uint8_t>(APort >> 8), static_cast<uint8_t>(APort & 0xff)};
}

// SOCKS 5 CONNECT to 127.0.0.1:APort (or AHost:APort by name), RFC 1929
// user/password when AUser is set. Returns "" or what went wrong.
std::string Socks5Connect(Connection& AConn, int APort, const std::string& AUser = "",
                          const std::string& APass = "", const std::string& AHost = "") {
  // Version 5, one method offered: 0 for none or 2 for user and password. With a single offer the
  // server must take it or refuse, so a server that insists on a password cannot be entered by a
  // call without a user.
  std::vector<uint8_t> hello = {5, 1, static_cast<uint8_t>(AUser.empty() ? 0 : 2)};
  if (!AConn.Send(hello)) return "send failed";
  std::string choice = AConn.Read(2);
  if (choice.size() != 2 || choice[0] != 5) return "bad method reply";
  if (choice[1] == 2) {
    // Version 1, then each string behind a one-byte length, which limits both to 255 bytes. User
    // "ab" with password "xyz" is sent as 1, 2, "ab", 3, "xyz".
    std::string auth = std::string(1, '\1') + char(AUser.size()) + AUser + char(APass.size()) + APass;
    if (!AConn.Send(auth)) return "send failed";
    std::string status = AConn.Read(2);
    if (status.size() != 2 || status[1] != 0) return "authentication refused";
  } else if (choice[1] != 0) {
    return "no acceptable method";
  }
  std::vector<uint8_t> req = {5, 1, 0};
  if (AHost.empty()) {
    // Address type 1: the four bytes of an IPv4 address.
    req.insert(req.end(), {1, 127, 0, 0, 1});
  } else {
    // Address type 3: a name behind its one-byte length, which the proxy resolves.
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(AHost.size()));
    req.insert(req.end(), AHost.begin(), AHost.end());
  }
  auto p = PortBytes(APort);
  req.insert(req.end(), p.begin(), p.end());
  if (!AConn.Send(req)) return "send failed";
  std::string head = AConn.Read(4);
  if (head.size() != 4 || head[0] != 5) return "bad CONNECT reply";
  if (head[1] != 0) return "CONNECT refused, reply " + std::to_string(static_cast<uint8_t>(head[1]));
  // The bound address and port are of no interest but must be read, or they would turn up in front
  // of the FTP greeting. IPv4 leaves 4 + 2 = 6 bytes, IPv6 16 + 2 = 18; a name brings its own
  // length byte, handled below.
  size_t rest = head[3] == 1 ? 4 + 2 : head[3] == 4 ? 16 + 2 : 0;
  if (head[3] == 3) {
    std::string len = AConn.Read(1);
    if (len.size() != 1) return "short CONNECT reply";
    // Without the cast a length above 127 could turn negative where char is signed.
    rest = static_cast<uint8_t>(len[0]) + 2;
  }
  if (AConn.Read(rest).size() != rest) return "short CONNECT reply";
  return "";
}

// SOCKS 4 CONNECT to 127.0.0.1:APort, or SOCKS 4a to AHost:APort.
std::string Socks4Connect(Connection& AConn, int APort, const std::string& AHost = "") {
  // Version 4, command 1 (CONNECT). The port comes before the address here, the other way round
  // than in SOCKS 5.
  std::vector<uint8_t> req = {4, 1};
  auto p = PortBytes(APort);
  req.insert(req.end(), p.begin(), p.end());
  if (AHost.empty())
    req.insert(req.end(), {127, 0, 0, 1});
  else
    req.insert(req.end(), {0, 0, 0, 1});
  // The user ID "qv" and its closing zero, which the protocol asks for in both forms.
  req.insert(req.end(), {'q', 'v', 0});
  if (!AHost.empty()) {
    req.insert(req.end(), AHost.begin(), AHost.end());
    req.push_back(0);
  }
  if (!AConn.Send(req)) return "send failed";
  std::string reply = AConn.Read(8);
  if (reply.size() != 8) return "no reply";
  // 90 means granted, and the other codes are refusals. The reply has a fixed length of 8 bytes,
  // so nothing of the tunnelled data has been read yet.
  if (static_cast<uint8_t>(reply[1]) != 90) return "refused, reply " + std::to_string(static_cast<uint8_t>(reply[1]));
  return "";
}

// The FTP server behind every tunnel.
class PeerSocks : public testing::Test {
protected:
  // A greeting read here shows two things: the proxy has reached the FTP server, and the handshake
  // consumed exactly its own bytes.
  void ExpectGreetingThrough(Connection& AConn) {
    std::string greeting = AConn.ReadReply();
    EXPECT_EQ(Connection::Code(greeting), 220) << greeting;
  }
};

TEST_F(PeerSocks, DanteWithoutAuthentication) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  // Declared after the FTP server and therefore destroyed before it: the proxy stops first, while
  // the server behind it is still up. The other tunnel tests keep the same order.
  TestPeer socks("dante");
  QV_REQUIRE_PEER(socks);
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port()), "");
    ExpectGreetingThrough(c);
  }
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks4Connect(c, ftp.Port()), "");
    ExpectGreetingThrough(c);
  }
}

TEST_F(PeerSocks, DanteWithUsername) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer socks("dante", {{"AUTH", "username"}});
  QV_REQUIRE_PEER(socks);
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port(), socks.Value("USER"), socks.Value("PASS")), "");
    ExpectGreetingThrough(c);
  }
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    EXPECT_EQ(Socks5Connect(c, ftp.Port(), socks.Value("USER"), "wrong"), "authentication refused");
  }
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    // SOCKS 4 has a user ID but no password, so a server that demands a login turns it down with
    // code 91.
    EXPECT_EQ(Socks4Connect(c, ftp.Port()), "refused, reply 91");
  }
}

TEST_F(PeerSocks, SshDynamicForwarding) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer socks("ssh-socks");
  QV_REQUIRE_PEER(socks);
  EXPECT_FALSE(socks.Value("SSHD_PID").empty());
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port()), "");
    ExpectGreetingThrough(c);
  }
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port(), "", "", "localhost"), "");
    ExpectGreetingThrough(c);
  }
  {
    Connection c(socks.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks4Connect(c, ftp.Port()), "");
    ExpectGreetingThrough(c);
  }
  {
    Connection c(socks.Port());  // SOCKS 4a: only ssh -D has it
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks4Connect(c, ftp.Port(), "localhost"), "");
    ExpectGreetingThrough(c);
  }
}

TEST_F(PeerSocks, MicrosocksWithoutAndWithUsername) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer open("microsocks");
  QV_REQUIRE_PEER(open);
  {
    Connection c(open.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port()), "");
    ExpectGreetingThrough(c);
  }
  TestPeer authed("microsocks", {{"AUTH", "username"}});
  QV_REQUIRE_PEER(authed);
  {
    Connection c(authed.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    ASSERT_EQ(Socks5Connect(c, ftp.Port(), authed.Value("USER"), authed.Value("PASS")), "");
    ExpectGreetingThrough(c);
  }
}

// --- FTP proxies ------------------------------------------------------------------

void LoginThroughProxy(const TestPeer& AFtp, const TestPeer& AProxy) {
  Connection c(AProxy.Port());
  ASSERT_TRUE(c.Ok()) << c.Error();
  std::string greeting = c.ReadReply();
  EXPECT_EQ(Connection::Code(greeting), 220) << greeting;
  EXPECT_EQ(Login(c, AFtp.Value("USER") + "@127.0.0.1:" + AFtp.Value("PORT"), AFtp.Value("PASS")), "");
  std::string reply;
  EXPECT_EQ(c.Command("PWD", &reply), 257) << reply;
  EXPECT_EQ(c.Command("QUIT", &reply), 221) << reply;
}

TEST(PeerFtpProxy, FtpProxyUserAtHost) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer proxy("ftp-proxy", {}, {"0", ftp.Value("PORT")});
  QV_REQUIRE_PEER(proxy);
  LoginThroughProxy(ftp, proxy);
}

TEST(PeerFtpProxy, ProftpdModProxyUserAtHost) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  // Unlike ftp-proxy above, this proxy is not given the FTP server's port at the start; it learns
  // the target from the USER command alone.
  TestPeer proxy("proftpd-proxy", {{"METHOD", "user@host"}});
  QV_REQUIRE_PEER(proxy);
  LoginThroughProxy(ftp, proxy);
}

// --- HTTP CONNECT proxies -----------------------------------------------------------

std::string Base64(const std::string& AData) {
  static const char* Digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of three bytes makes 24 bits and four digits; a missing byte counts as zero and its
  // digit becomes "=". "Ma" gives n = 0x4D6100, the digits 19, 22 and 4, and so "TWE=".
  for (size_t i = 0; i < AData.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(AData[i]) << 16;
    if (i + 1 < AData.size()) n |= static_cast<uint8_t>(AData[i + 1]) << 8;
    if (i + 2 < AData.size()) n |= static_cast<uint8_t>(AData[i + 2]);
    out += Digits[(n >> 18) & 63];
    out += Digits[(n >> 12) & 63];
    out += i + 1 < AData.size() ? Digits[(n >> 6) & 63] : '=';
    out += i + 2 < AData.size() ? Digits[n & 63] : '=';
  }
  return out;
}

// MD5 (RFC 1321) as lower-case hex, for the Digest response.
std::string Md5Hex(const std::string& AData) {
  // Four rotations for each round of 16 steps, used in turn: step 17 takes index 1 * 4 + 1 = 5,
  // which is 9.
  static const int Shift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::string m = AData;
  // The length of the message itself, taken before the padding makes m longer.
  const uint64_t bits = static_cast<uint64_t>(AData.size()) * 8;
  // One 0x80 byte, zeros up to 56 modulo 64, then the 8-byte length, so the total is a multiple of
  // 64. A message of 43 bytes gets 1 + 12 + 8 more and fills one block.
  m.push_back('\x80');
  while (m.size() % 64 != 56) m.push_back('\0');
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>(bits >> (8 * i)));
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      // Words are put together low byte first, whatever the byte order of the machine.
      for (int b = 0; b < 4; ++b) w[i] |= uint32_t(static_cast<uint8_t>(m[off + 4 * i + b])) << (8 * b);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      // Each round of 16 steps has its own mixing function f and its own order g of the message
      // words: round two starts with word (5 * 16 + 1) % 16 = 1, round three with word 5, round
      // four with word 0.
      if (i < 16) { f = (b & c) | (~b & d); g = i; }
      else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
      else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
      else { f = c ^ (b | ~d); g = (7 * i) % 16; }
      // The step constants are the integer parts of |sin(i + 1)| * 2^32, computed here instead of
      // listed in a table: i = 0 gives 0xd76aa478.
      const uint32_t k = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
      const int s = Shift[(i / 16) * 4 + i % 4];
      // Must be computed before the four variables move on, as it needs the old a and the f of the
      // old b, c and d.
      const uint32_t x = a + f + k + w[g];
      a = d;
      d = c;
      c = b;
      // A rotation to the left by s. The shifts run from 4 to 23, so neither part shifts by 32,
      // which would be undefined.
      b = b + ((x << s) | (x >> (32 - s)));
    }
    // The block's result is added to the state it started from, and the next block goes on from
    // the sum.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  static const char* Hex = "0123456789abcdef";
  std::string out;
  for (uint32_t v : h)
    for (int b = 0; b < 4; ++b) {
      // Low byte first again: a word of 0x67452301 is written as "01234567".
      const uint8_t byte = static_cast<uint8_t>(v >> (8 * b));
      out += Hex[byte >> 4];
      out += Hex[byte & 15];
    }
  return out;
}

// Checks the helper by itself, so that a failing Digest test can be put down to the proxy or the
// handshake and not to the hash.
TEST(PeerHttpProxyHelpers, Md5MatchesTheKnownValues) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

struct HttpReply {
  // 0 when no complete reply head was read.
  int Code = 0;
  std::string Head;  // status line and headers, as received
  // Values of one header (case-insensitive name), in the order received.
  std::vector<std::string> Headers(const std::string& AName) const {
    std::vector<std::string> values;
    std::istringstream in(Head);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The colon must stand right behind the name, so a longer header that merely begins with
      // AName does not match. The size is tested first to keep the index within the line.
      if (line.size() <= AName.size() || line[AName.size()] != ':') continue;
      if (::strncasecmp(line.c_str(), AName.c_str(), AName.size()) != 0) continue;
      size_t v = line.find_first_not_of(' ', AName.size() + 1);
      values.push_back(v == std::string::npos ? "" : line.substr(v));
    }
    return values;
  }
};

// Reads the reply to a CONNECT: the head, and the body when it has a
// Content-Length (squid), so the connection can carry the next request.
// tinyproxy's error bodies run to the close and are left unread.
HttpReply ReadHttpReply(Connection& AConn) {
  HttpReply r;
  std::string status = AConn.ReadLine();
  r.Head = status;
  // In "HTTP/1.1 407 ..." the code starts at index 9 and ends before 12, hence the least length of
  // 12.
  if (status.compare(0, 5, "HTTP/") != 0 || status.size() < 12) return r;
  r.Code = std::atoi(status.substr(9, 3).c_str());
  for (;;) {
    std::string line = AConn.ReadLine();
    if (line.empty()) {
      r.Code = 0;  // closed inside the head
      return r;
    }
    if (line == "\r\n" || line == "\n") break;
    r.Head += line;
  }
  auto length = r.Headers("Content-Length");
  // After a 200 the bytes behind the head already belong to the tunnel and must stay unread. On a
  // refusal the body is read and dropped, or the next reply on this connection would start in the
  // middle of it.
  if (r.Code != 200 && !length.empty()) AConn.Read(std::stoul(length.front()));
  return r;
}

HttpReply SendConnect(Connection& AConn, int APort, const std::string& AAuthorization = "") {
  std::string target = "127.0.0.1:" + std::to_string(APort);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!AAuthorization.empty()) req += "Proxy-Authorization: " + AAuthorization + "\r\n";
  req += "\r\n";
  // The empty reply has Code 0, which none of the tests expects, so a failed send shows up as a
  // wrong code.
  if (!AConn.Send(req)) return {};
  return ReadHttpReply(AConn);
}

// The value of key AKey (quoted or not) in a Digest challenge.
std::string ChallengeParam(const std::string& AChallenge, const std::string& AKey) {
  size_t at = 0;
  while ((at = AChallenge.find(AKey + "=", at)) != std::string::npos) {
    // A hit counts only at the start or behind a space or comma: the search for "nonce" must not
    // stop inside "cnonce=". A rejected hit is stepped over and the search goes on.
    if (at == 0 || AChallenge[at - 1] == ' ' || AChallenge[at - 1] == ',') break;
    at += AKey.size();
  }
  if (at == std::string::npos) return "";
  size_t v = at + AKey.size() + 1;
  if (v < AChallenge.size() && AChallenge[v] == '"')
    return AChallenge.substr(v + 1, AChallenge.find('"', v + 1) - v - 1);
  return AChallenge.substr(v, AChallenge.find_first_of(", ", v) - v);
}

// The scheme must be the whole value or be followed by a space, so a longer scheme name with the
// same beginning does not match. Returns "" when the scheme is not offered.
std::string FirstChallenge(const HttpReply& AReply, const std::string& AScheme) {
  for (const auto& c : AReply.Headers("Proxy-Authenticate"))
    if (::strncasecmp(c.c_str(), AScheme.c_str(), AScheme.size()) == 0 &&
        (c.size() == AScheme.size() || c[AScheme.size()] == ' '))
      return c;
  return "";
}

// NTLM numbers go low byte first: 0x0207 becomes the bytes 07 02. Le32 builds on this with the low
// half first.
std::string Le16(size_t AValue) {
  return {static_cast<char>(AValue & 0xff), static_cast<char>((AValue >> 8) & 0xff)};
}
std::string Le32(uint32_t AValue) {
  return Le16(AValue & 0xffff) + Le16(AValue >> 16);
}

// NTLM AUTHENTICATE (type 3) with OEM strings and dummy responses: enough for
// ntlm_fake_auth, which takes any user and password.
std::string NtlmAuthenticate(const std::string& AUser) {
  const std::string lm(24, '\0'), nt(24, '\0'), domain = "PORTULAN", host = "QVTEST";
  // The explicit length of 8 keeps the zero byte that ends the signature; a plain C string would
  // lose it.
  std::string head = std::string("NTLMSSP\0", 8) + Le32(3);
  // The size of the fixed part, where the payload starts: 8 for the signature, 4 for the type, 6 *
  // 8 for the descriptors with the session key, 4 for the flags. A field added to the head must
  // change this number too.
  size_t off = 64;
  std::string payload;
  for (const std::string* f : {&lm, &nt, &domain, &AUser, &host}) {
    // Length, allocated length and offset from the start of the message. The two 24-byte responses
    // lie at 64 and 88, the domain at 112 and the user, behind its 8 bytes, at 120.
    head += Le16(f->size()) + Le16(f->size()) + Le32(static_cast<uint32_t>(off + payload.size()));
    payload += *f;
  }
  head += Le16(0) + Le16(0) + Le32(static_cast<uint32_t>(off + payload.size()));  // session key
  head += Le32(0x00000202);  // NEGOTIATE_OEM | NEGOTIATE_NTLM
  return head + payload;
}

// CONNECT to 127.0.0.1:APort with AScheme ("" none, "basic", "digest",
// "ntlm"); the legs of Digest and NTLM on the same (keep-alive) connection.
// On 200 AConn is the tunnel.
HttpReply ProxyConnect(Connection& AConn, int APort, const std::string& AScheme,
                       const std::string& AUser, const std::string& APass) {
  if (AScheme.empty()) return SendConnect(AConn, APort);
  if (AScheme == "basic") return SendConnect(AConn, APort, "Basic " + Base64(AUser + ":" + APass));
  if (AScheme == "ntlm") {
    // The NEGOTIATE message (type 1): signature, type, flags and two empty descriptors for domain
    // and workstation.
    const std::string negotiate = std::string("NTLMSSP\0", 8) + Le32(1) + Le32(0x00000207) +
                                  Le16(0) + Le16(0) + Le32(0) + Le16(0) + Le16(0) + Le32(0);
    HttpReply r = SendConnect(AConn, APort, "NTLM " + Base64(negotiate));
    std::string challenge = FirstChallenge(r, "NTLM");
    // "NTLM" and a space make 5 characters, so anything longer carries a token. Its content is not
    // used: the next message holds fixed responses, and APass plays no part in this scheme.
    if (r.Code != 407 || challenge.size() <= 5) return r;  // no CHALLENGE token
    return SendConnect(AConn, APort, "NTLM " + Base64(NtlmAuthenticate(AUser)));
  }
  // Digest: the 407 carries the nonce.
  HttpReply r = SendConnect(AConn, APort);
  std::string challenge = FirstChallenge(r, "Digest");
  if (r.Code != 407 || challenge.empty()) return r;
  const std::string realm = ChallengeParam(challenge, "realm");
  const std::string nonce = ChallengeParam(challenge, "nonce");
  // For CONNECT the Digest uri is host:port. It has to equal the target in the request line that
  // SendConnect writes, and it goes into both the hash and the header.
  const std::string uri = "127.0.0.1:" + std::to_string(APort);
  // The count is 1 because each call fetches a fresh nonce and uses it once.
  const std::string nc = "00000001", cnonce = "0a4f113b";
  const std::string ha1 = Md5Hex(AUser + ":" + realm + ":" + APass);
  const std::string ha2 = Md5Hex("CONNECT:" + uri);
  // The proxy computes the same hash from the header fields, so nc, cnonce, qop and uri must
  // appear in the header exactly as they are hashed here.
  const std::string response = Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  return SendConnect(AConn, APort,
                     "Digest username=\"" + AUser + "\", realm=\"" + realm + "\", nonce=\"" +
                         nonce + "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"" +
                         cnonce + "\", response=\"" + response + "\"");
}

struct HttpProxyCase {
  const char* Name;
  const char* Peer;
  // Given to the proxy's start script as AUTH, and expected back among its printed values.
  const char* Auth;
  std::vector<std::string> Schemes;     // each one must open a tunnel
  std::vector<std::string> Challenges;  // offered schemes, in order, on a 407
  int NoCredentials;                    // answer without credentials
  int WrongPassword;                    // answer to a wrong password; 0: not checked
  const char* PortRule;                 // FORBID_PORTS (squid) or CONNECT_PORTS (tinyproxy)
};

void PrintTo(const HttpProxyCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class PeerHttpProxy : public testing::TestWithParam<HttpProxyCase> {};

// The right credentials open a tunnel to vsftpd's greeting; none, or a wrong
// password, are refused with the documented code and challenge.
TEST_P(PeerHttpProxy, TunnelsWithTheRightCredentialsOnly) {
  const HttpProxyCase& tc = GetParam();
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer proxy(tc.Peer, {{"AUTH", tc.Auth}});
  QV_REQUIRE_PEER(proxy);
  EXPECT_EQ(proxy.Value("AUTH"), tc.Auth);
  // Each scheme gets a connection of its own, as a successful CONNECT turns the connection into
  // the tunnel. The empty scheme stands for a request without credentials.
  for (const auto& scheme : tc.Schemes) {
    SCOPED_TRACE("scheme " + (scheme.empty() ? std::string("none") : scheme));
    Connection c(proxy.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    HttpReply r = ProxyConnect(c, ftp.Port(), scheme, proxy.Value("USER"), proxy.Value("PASS"));
    ASSERT_EQ(r.Code, 200) << r.Head;
    std::string greeting = c.ReadReply();
    EXPECT_EQ(Connection::Code(greeting), 220) << greeting;
    std::string reply;
    EXPECT_EQ(Login(c, ftp.Value("USER"), ftp.Value("PASS")), "");
    EXPECT_EQ(c.Command("QUIT", &reply), 221) << reply;
  }
  // A case that expects 200 here is an open proxy, and its empty scheme has already been through
  // the loop above.
  if (tc.NoCredentials != 200) {
    Connection c(proxy.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    HttpReply r = SendConnect(c, ftp.Port());
    EXPECT_EQ(r.Code, tc.NoCredentials) << r.Head;
    std::vector<std::string> offered;
    // Keeps the scheme name only: "Basic realm=..." becomes "Basic", and a bare "NTLM" stays
    // whole. The comparison below covers the order and any extra scheme as well.
    for (const auto& h : r.Headers("Proxy-Authenticate")) offered.push_back(h.substr(0, h.find(' ')));
    EXPECT_EQ(offered, tc.Challenges) << r.Head;
    const std::string realm = proxy.Value("REALM");
    if (!realm.empty()) {
      EXPECT_NE(r.Head.find("realm=\"" + realm + "\""), std::string::npos) << r.Head;
    }
  }
  if (tc.WrongPassword != 0) {
    Connection c(proxy.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    // Only the first scheme of a case is tried with a wrong password; for basic+digest that is
    // Digest.
    HttpReply r = ProxyConnect(c, ftp.Port(), tc.Schemes.front(), proxy.Value("USER"), "wrong-password");
    EXPECT_EQ(r.Code, tc.WrongPassword) << r.Head;
  }
}

// A port the proxy's rule forbids gets 403 even with the right credentials;
// the FTP port stays reachable.
TEST_P(PeerHttpProxy, ForbidsAPortByItsRule) {
  const HttpProxyCase& tc = GetParam();
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  // The forbidden port: the first passive port (nothing listens there yet).
  const int forbidden = std::stoi(ftp.Value("PASV_MIN"));
  const bool squid = std::string(tc.Peer) == "squid";
  // The two rules work in opposite ways: squid gets the port to forbid, tinyproxy the one port to
  // allow. Either way the passive port is refused and the FTP port stays open.
  const std::string rule = squid ? std::to_string(forbidden) : ftp.Value("PORT");
  TestPeer proxy(tc.Peer, {{"AUTH", tc.Auth}, {tc.PortRule, rule}});
  QV_REQUIRE_PEER(proxy);
  EXPECT_EQ(proxy.Value(tc.PortRule), rule);
  const std::string& scheme = tc.Schemes.front();
  {
    Connection c(proxy.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    HttpReply r = ProxyConnect(c, forbidden, scheme, proxy.Value("USER"), proxy.Value("PASS"));
    // 403 sets the port rule apart from a login problem, which would give 407 or 401.
    EXPECT_EQ(r.Code, 403) << r.Head;
  }
  {
    Connection c(proxy.Port());
    ASSERT_TRUE(c.Ok()) << c.Error();
    // The same credentials with the permitted port, which shows that the refusal above was due to
    // the port alone.
    HttpReply r = ProxyConnect(c, ftp.Port(), scheme, proxy.Value("USER"), proxy.Value("PASS"));
    ASSERT_EQ(r.Code, 200) << r.Head;
    std::string greeting = c.ReadReply();
    EXPECT_EQ(Connection::Code(greeting), 220) << greeting;
  }
}

// The cases without authentication use one empty scheme and no challenges. Schemes must never be
// empty, because the tests take its front().
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerHttpProxy,
    testing::Values(
        HttpProxyCase{"squid_none", "squid", "none", {""}, {}, 200, 0, "FORBID_PORTS"},
        HttpProxyCase{"squid_basic", "squid", "basic", {"basic"}, {"Basic"}, 407, 407, "FORBID_PORTS"},
        HttpProxyCase{"squid_digest", "squid", "digest", {"digest"}, {"Digest"}, 407, 407, "FORBID_PORTS"},
        HttpProxyCase{"squid_basic_digest", "squid", "basic+digest", {"digest", "basic"},
                      {"Digest", "Basic"}, 407, 407, "FORBID_PORTS"},
        // ntlm_fake_auth takes any password: no wrong-password case.
        HttpProxyCase{"squid_ntlm", "squid", "ntlm", {"ntlm"}, {"NTLM"}, 407, 0, "FORBID_PORTS"},
        // tinyproxy: 407 without credentials, but 401 for a wrong password.
        HttpProxyCase{"tinyproxy_basic", "tinyproxy", "basic", {"basic"}, {"Basic"}, 407, 401,
                      "CONNECT_PORTS"},
        HttpProxyCase{"tinyproxy_none", "tinyproxy", "none", {""}, {}, 200, 0, "CONNECT_PORTS"}),
    [](const testing::TestParamInfo<HttpProxyCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
