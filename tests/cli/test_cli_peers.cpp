// The portulan-ftp executable against real servers on loopback (tests/peers):
// run as a child process, judged by its files, output and exit code.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cliChildProcess.h"
#include "tests/cli/cliRuns.h"
#include "tests/peers/peerFiles.h"
#include "tests/peers/qvTestPeers.h"
#include "tests/tls/tlsTestCa.h"

using qvtest::ChildOptions;
using qvtest::ReadFile;
using qvtest::ServedSha256;
using qvtest::Sha256Hex;
using qvtest::ChildResult;
using qvtest::RunChild;
using qvtest::TestPeer;

namespace {

namespace fs = std::filesystem;

using qvtest::Describe;
using qvtest::LineCount;
using qvtest::RunCli;
using qvtest::TempDir;
using qvtest::Url;
using qvtest::WriteFile;

// ---------------------------------------------------------------------------
// list

TEST(CliVsftpd, ListsRawLinesAndNames) {
  // Each test starts its own server, whose port, login and folder of served files come from the
  // TestPeer object. The table below varies the options and the path. Every case must exit with 0,
  // print the expected entries and leave stderr empty.
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  // Expected need not be complete: a case passes when each listed name is found, and further lines
  // in the output do no harm. A file can therefore be added to the served tree without touching
  // this table.
  struct Case {
    std::vector<std::string> Args;
    std::string Path;
    std::vector<std::string> Expected;  // lines (names) or line endings (LIST)
    bool Names;
  };
  const Case cases[] = {
      {{"list"}, "", {"big.bin", "small.txt", "file with space.txt", "subdir"}, false},
      {{"list"}, "subdir/", {"nested.txt", "deeper"}, false},
      {{"--names", "list"}, "", {"big.bin", "small.txt", "file with space.txt", "subdir"}, true},
      {{"--active", "--names", "list"}, "subdir", {"nested.txt", "deeper"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.Args;
    args.push_back(Url(ftp, c.Path));
    SCOPED_TRACE(args.front() + " " + c.Path);
    const ChildResult r = RunCli(args);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    std::vector<std::string> lines;
    std::istringstream in(r.Out);
    // getline takes off just the LF. A CR left at the end of a line would stay in it and make both
    // comparisons below fail, so this also checks that the output has plain LF endings.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const std::string& name : c.Expected) {
      bool found = false;
      for (const std::string& line : lines) {
        if (c.Names) {
          // With --names the whole line has to equal the name. A raw listing line that merely ends
          // with it, such as one starting with permissions, would not count here.
          found |= line == name;
        } else {
          // A raw LIST line: permissions first, the name last.
          found |= line.size() > name.size() && (line[0] == '-' || line[0] == 'd' || line[0] == 'l') &&
                   line.compare(line.size() - name.size(), name.size(), name) == 0;
        }
      }
      EXPECT_TRUE(found) << name << "\n" << r.Out;
    }
    EXPECT_EQ(r.Err, "");
  }
}

// ---------------------------------------------------------------------------
// get, resume, put

TEST(CliVsftpd, GetsBigFilePassiveAndActive) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TempDir dir;
  // The empty entry is passive mode, the default. The third adds a port range and a host for the
  // data connection to active mode, and the fourth keeps passive mode but changes the batch size.
  // The downloaded bytes must come out the same in all four.
  const std::vector<std::string> modes[] = {
      {},
      {"--active"},
      {"--active", "--data-ports", "47000-47999", "--data-host", "127.0.0.1"},
      {"--batch-size", "1000"},
  };
  for (const std::vector<std::string>& mode : modes) {
    std::vector<std::string> args = mode;
    // The label takes at most two words of the mode, enough to tell the cases apart: "passive",
    // "--active", "--active --data-ports" and "--batch-size 1000". The test for an empty mode
    // comes first because mode[0] does not exist there.
    SCOPED_TRACE(mode.empty() ? "passive" : mode[0] + (mode.size() > 1 ? " " + mode[1] : ""));
    args.insert(args.end(), {"get", Url(ftp, "big.bin"), "-o", dir / "big.bin"});
    const ChildResult r = RunCli(args);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    // Comparing digests keeps a failure message short. Comparing the contents directly would make
    // gtest print megabytes of binary data.
    EXPECT_EQ(Sha256Hex(ReadFile(dir / "big.bin")), ServedSha256(ftp));
    // Not a terminal: no progress bar.
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Out, "");
  }
  // Without -o the remote name is used, in the working directory.
  ChildOptions inDir;
  // The child starts in the temporary folder, so a name made from the address lands there and not
  // in the folder the tests run from. For subdir/nested.txt just the last part, nested.txt, is
  // used, and no local subdir is made.
  inDir.WorkDir = dir.Path();
  const ChildResult r = RunCli({"get", Url(ftp, "subdir/nested.txt")}, inDir);
  ASSERT_EQ(r.ExitCode, 0) << Describe(r);
  EXPECT_EQ(ReadFile(dir / "nested.txt"), ReadFile(ftp.Value("SERVED") + "/subdir/nested.txt"));
}

// EPSV/EPRT: to an IPv6-only server in both modes; on IPv4 with --extended.
TEST(CliVsftpd, ExtendedDataCommands) {
  TestPeer ftp6("vsftpd", {{"LISTEN", "ipv6"}});
  QV_REQUIRE_PEER(ftp6);
  TestPeer ftp4("vsftpd");
  QV_REQUIRE_PEER(ftp4);
  TempDir dir;
  // The address is put together by hand because an IPv6 host has to stand in brackets in a URL.
  // Without them the colons of ::1 could not be told from the one before the port.
  const std::string url6 = "ftp://" + ftp6.Value("USER") + ":" + ftp6.Value("PASS") + "@[::1]:" +
                           std::to_string(ftp6.Port()) + "/small.txt";
  struct Case {
    std::vector<std::string> Options;
    // A reference, so the table uses the running servers declared above and not copies of them.
    // Both must be declared before the table and outlive it.
    const TestPeer& Peer;
    std::string Url;
    // The start of the command line expected in the trace. In EPRT the first field is the address
    // family, 1 for IPv4 and 2 for IPv6, then comes the address. The port after it changes from
    // run to run and is left out of the expected text.
    const char* Sent;
  } cases[] = {
      {{}, ftp6, url6, "> EPSV"},
      {{"--active"}, ftp6, url6, "> EPRT |2|::1|"},
      {{}, ftp4, Url(ftp4, "small.txt"), "> PASV"},
      {{"--extended"}, ftp4, Url(ftp4, "small.txt"), "> EPSV"},
      {{"--extended", "--active"}, ftp4, Url(ftp4, "small.txt"), "> EPRT |1|127.0.0.1|"},
  };
  // The trace shows which command was chosen, and comparing the file shows that the data
  // connection it opened worked. On IPv4 the case without options expects PASV, so EPSV there has
  // to come from --extended.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sent);
    std::vector<std::string> args = c.Options;
    args.insert(args.end(), {"--verbose", "get", c.Url, "-o", dir / "small.txt"});
    const ChildResult r = RunCli(args);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_NE(r.Err.find(c.Sent), std::string::npos) << r.Err;
    EXPECT_EQ(ReadFile(dir / "small.txt"), ReadFile(c.Peer.Value("SERVED") + "/small.txt"));
  }
}

TEST(CliVsftpd, ResumesAPartialDownload) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TempDir dir;
  // The served content is read straight from disk, not over FTP, so the partial and the overlong
  // local files below are built from known bytes.
  const std::string big = ReadFile(ftp.Value("SERVED") + "/big.bin");
  // The remote file has to be longer than the partial one made below. At more than 4 MiB, at least
  // 1 MiB is left to fetch after the 3 MiB and 17 bytes already there.
  ASSERT_GT(big.size(), 4u << 20);
  const std::string local = dir / "big.bin";
  // 3 * 1048576 + 17 = 3145745, so the trace must hold "> REST 3145745". An offset rounded down to
  // a block, for instance 3145728, would not match.
  const std::size_t have = (3u << 20) + 17;  // not on a block boundary
  // The partial file keeps its bytes: a wrong REST or a rewrite of the start
  // would show in the hash.
  WriteFile(local, big.substr(0, have));
  ChildResult r = RunCli({"--verbose", "--resume", "get", Url(ftp, "big.bin"), "-o", local});
  ASSERT_EQ(r.ExitCode, 0) << Describe(r);
  EXPECT_NE(r.Err.find("> REST " + std::to_string(have)), std::string::npos) << r.Err;
  EXPECT_EQ(Sha256Hex(ReadFile(local)), ServedSha256(ftp));

  // A complete file: nothing to fetch, nothing changed.
  r = RunCli({"--verbose", "--resume", "get", Url(ftp, "big.bin"), "-o", local});
  ASSERT_EQ(r.ExitCode, 0) << Describe(r);
  // The second run starts from the complete file the first one left, so the order of these steps
  // matters. An absent RETR shows that no transfer was asked for. The hash alone could not tell
  // this from a full second download.
  EXPECT_EQ(r.Err.find("RETR"), std::string::npos) << r.Err;
  EXPECT_EQ(Sha256Hex(ReadFile(local)), ServedSha256(ftp));

  // A local file longer than the remote one is no part of it: refused, kept.
  const std::string longer = big + "tail";
  // Four bytes more than the remote file has. The whole content is compared afterwards, so cutting
  // the file back to the remote length would fail the test just as a new download would.
  WriteFile(local, longer);
  r = RunCli({"--resume", "get", Url(ftp, "big.bin"), "-o", local});
  EXPECT_EQ(r.ExitCode, 5) << Describe(r);
  EXPECT_EQ(LineCount(r.Err), 1) << r.Err;
  EXPECT_EQ(ReadFile(local), longer);

  // --resume without a local file is a plain download.
  fs::remove(local);
  // The local file was removed just before, so the request to resume meets nothing to continue. It
  // must end as a full download with exit code 0, not as an error about a missing file.
  r = RunCli({"--resume", "get", Url(ftp, "big.bin"), "-o", local});
  ASSERT_EQ(r.ExitCode, 0) << Describe(r);
  EXPECT_EQ(Sha256Hex(ReadFile(local)), ServedSha256(ftp));
}

TEST(CliVsftpd, PutsAFileReadBackEqual) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TempDir dir;
  // 1048576 + 4321 = 1052897 bytes, a length that is no multiple of a power-of-two block, so the
  // last block sent is a short one.
  std::string data((1u << 20) + 4321, '\0');
  // The fixed seed gives the same bytes in each run, which makes a failure repeatable.
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  // Bytes an ASCII conversion would change: binary must keep them.
  data.replace(100, 6, "\r\n\n\r\0x", 6);
  // The six bytes put in at offset 100 hold a NUL, which is why replace is given their length:
  // without it the literal would end after four bytes. The space in the local name also has to
  // survive into the remote name in the first case.
  WriteFile(dir / "up load.bin", data);

  struct Case {
    std::vector<std::string> Options;
    std::string RemotePath;  // in the address
    std::string StoredAs;    // under SERVED
  };
  // An address that ends in a slash names a folder, and the file keeps its local name there.
  // Otherwise the last part is the new name, with its escapes decoded: renamed%20copy.bin is
  // stored as "renamed copy.bin".
  const Case cases[] = {
      {{}, "upload/", "upload/up load.bin"},
      {{"--active"}, "upload/renamed%20copy.bin", "upload/renamed copy.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.RemotePath);
    std::vector<std::string> args = c.Options;
    // The password from the environment, not the command line.
    args.insert(args.end(), {"put", dir / "up load.bin", Url(ftp, c.RemotePath, false)});
    ChildOptions options;
    options.Env["PORTULAN_PASSWORD"] = ftp.Value("PASS");
    const ChildResult r = RunCli(args, options);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    // The upload is judged by the server's own folder, not by downloading it again, so an error
    // made the same way in both directions cannot cancel out. EXPECT_TRUE on the comparison keeps
    // a megabyte of binary data out of a failure message.
    EXPECT_TRUE(ReadFile(ftp.Value("SERVED") + "/" + c.StoredAs) == data);
  }
}

// ---------------------------------------------------------------------------
// SOCKS

TEST(CliVsftpd, GetsThroughSocks5WithPassword) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer socks("dante", {{"AUTH", "username"}});
  QV_REQUIRE_PEER(socks);
  TempDir dir;
  // The host name can be resolved on either side of the SOCKS server, and both ways must deliver
  // the same file.
  for (bool resolveLocally : {false, true}) {
    SCOPED_TRACE(resolveLocally ? "resolved here" : "resolved by the firewall");
    std::vector<std::string> args = {"--verbose", "--socks", "5", "--socks-server",
                                     "127.0.0.1:" + std::to_string(socks.Port()), "--socks-user",
                                     socks.Value("USER")};
    if (resolveLocally) args.push_back("--socks-resolve-locally");
    args.insert(args.end(), {"get", Url(ftp, "big.bin", false), "-o", dir / "big.bin"});
    ChildOptions options;
    // Two logins with separate passwords: this one is for the FTP server, the next for the SOCKS
    // server. Neither appears in the arguments, so a run that succeeds has taken both from the
    // environment.
    options.Env["PORTULAN_PASSWORD"] = ftp.Value("PASS");
    options.Env["PORTULAN_SOCKS_PASSWORD"] = socks.Value("PASS");
    ChildResult r = RunCli(args, options);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_EQ(Sha256Hex(ReadFile(dir / "big.bin")), ServedSha256(ftp));
    // The run is verbose, so this covers the trace as well as the normal output. Out and Err are
    // joined to check both with one search.
    EXPECT_EQ((r.Out + r.Err).find(socks.Value("PASS")), std::string::npos) << r.Err;
  }
  // A wrong SOCKS password is the firewall's refusal: a transport failure.
  ChildOptions options;
  options.Env["PORTULAN_SOCKS_PASSWORD"] = "wrong-socks-pw";
  const ChildResult r = RunCli({"--socks-server", "127.0.0.1:" + std::to_string(socks.Port()), "--socks-user",
                             socks.Value("USER"), "list", Url(ftp, "")},
                            options);
  // 3 is the exit code these tests expect when no usable connection comes about. A login refused
  // by the FTP server itself gives 4, so the code tells which of the two passwords was wrong.
  EXPECT_EQ(r.ExitCode, 3) << Describe(r);
  EXPECT_EQ(LineCount(r.Err), 1) << r.Err;
  EXPECT_EQ(r.Err.find("wrong-socks-pw"), std::string::npos) << r.Err;
}

// ---------------------------------------------------------------------------
// HTTP proxy (CONNECT)

std::string Base64(const std::string& AText) {
  // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock adds
  // a NUL after them. Five bytes need (5 + 2) / 3 = 2 groups, so 8 characters and a buffer of 9.
  // Empty text needs a buffer of 1, for the NUL.
  std::string out(4 * ((AText.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(AText.data()), static_cast<int>(AText.size()));
  // The returned length leaves out the NUL, so this cuts it off. Left in, it would be part of the
  // string, and a search for the encoded credentials in the output could never match.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(CliVsftpd, GetsThroughHttpProxyWithBasicAuth) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer squid("squid", {{"AUTH", "basic"}});
  QV_REQUIRE_PEER(squid);
  TempDir dir;
  const std::string proxy = "127.0.0.1:" + std::to_string(squid.Port());
  const std::string proxyPass = squid.Value("PASS");
  // The Basic scheme sends user:password in this form. Base64 is no encryption, so a trace that
  // showed the header would give the password away even though the plain text does not appear.
  // Both forms are searched for below.
  const std::string credentials = Base64(squid.Value("USER") + ":" + proxyPass);
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Env;
  };
  // Three ways to reach the same proxy: its own option with the password from the environment, the
  // same with the password as an option, and the general FTP proxy options. Each family of options
  // has its own environment variable for the password.
  const Case cases[] = {
      {"--http-proxy, password from the environment",
       {"--verbose", "--http-proxy", proxy, "--http-proxy-user", squid.Value("USER")},
       {{"PORTULAN_HTTP_PROXY_PASSWORD", proxyPass}}},
      {"--http-proxy-password", {"--http-proxy", proxy, "--http-proxy-user", squid.Value("USER"),
                                 "--http-proxy-password", proxyPass}, {}},
      {"--ftp-proxy-type httpconnect",
       {"--verbose", "--ftp-proxy-type", "httpconnect", "--ftp-proxy", proxy, "--ftp-proxy-user", squid.Value("USER")},
       {{"PORTULAN_FTP_PROXY_PASSWORD", proxyPass}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case downloads to the same name. With the earlier file gone, a matching hash has to
    // come from this run.
    fs::remove(dir / "big.bin");
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"get", Url(ftp, "big.bin", false), "-o", dir / "big.bin"});
    ChildOptions options;
    // The case's variables are copied first and the FTP password is added to them, so the proxy
    // password and the FTP password are both set without repeating the latter in the table.
    options.Env = c.Env;
    options.Env["PORTULAN_PASSWORD"] = ftp.Value("PASS");
    const ChildResult r = RunCli(args, options);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_EQ(Sha256Hex(ReadFile(dir / "big.bin")), ServedSha256(ftp));
    const std::string all = r.Out + r.Err;
    EXPECT_EQ(all.find(proxyPass), std::string::npos) << r.Err;
    EXPECT_EQ(all.find(credentials), std::string::npos) << r.Err;
    // Server replies reach stderr just in the traced runs. The test relies on --verbose standing
    // first in Args, so a new case that wants this check has to keep that order.
    if (c.Args[0] == "--verbose") {
      // The FTP login went through the tunnel.
      EXPECT_NE(r.Err.find("< 230"), std::string::npos) << r.Err;
    }
  }

  // A wrong proxy password: the proxy refuses before any FTP reply.
  const std::string wrong = "wrong-http-proxy-pw";
  // The refusal has to read the same with and without the trace. The verbose run matters most for
  // secrets, since the exchange with the proxy is what gets traced there.
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    std::vector<std::string> args;
    if (verbose) args.push_back("--verbose");
    args.insert(args.end(), {"--http-proxy", proxy, "--http-proxy-user", squid.Value("USER"), "--http-proxy-password",
                             wrong, "get", Url(ftp, "big.bin"), "-o", dir / "refused.bin"});
    const ChildResult r = RunCli(args);
    EXPECT_EQ(r.ExitCode, 3) << Describe(r);
    // Takes the last line: the final line break goes first, then everything up to the last one
    // left. "trace\nreport\n" becomes "trace\nreport" and then "report". Text without a line break
    // is kept whole.
    std::string last = r.Err;
    if (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.find_last_of('\n') == std::string::npos ? 0 : last.find_last_of('\n') + 1);
    // rfind with start position 0 can match just at the beginning, so this tests the prefix of the
    // line and does not search through all of it.
    EXPECT_EQ(last.rfind("portulan-ftp: ", 0), 0u) << Describe(r);
    // 407 is the HTTP status for a proxy that demands authentication. Its presence in the report
    // tells the user that the proxy refused, not the FTP server.
    EXPECT_NE(last.find("407"), std::string::npos) << Describe(r);
    if (!verbose) {
      EXPECT_EQ(LineCount(r.Err), 1) << Describe(r);
    }
    EXPECT_EQ(r.Err.find("< 230"), std::string::npos) << Describe(r);
    const std::string all = r.Out + r.Err;
    EXPECT_EQ(all.find(wrong), std::string::npos) << Describe(r);
    EXPECT_EQ(all.find(Base64(squid.Value("USER") + ":" + wrong)), std::string::npos) << Describe(r);
    EXPECT_EQ(all.find(ftp.Value("PASS")), std::string::npos) << Describe(r);
    // The local file must not be left behind, not even empty, when the connection fails before the
    // transfer.
    EXPECT_FALSE(fs::exists(dir / "refused.bin"));
  }
}

// ---------------------------------------------------------------------------
// Failures and secrets

TEST(CliVsftpd, FailuresGiveOneLineAndTheirExitCode) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TempDir dir;
  // Bound, not listening: a connect is refused at once.
  const int closed = socket(AF_INET, SOCK_STREAM, 0);
  // All fields start at zero, and port 0 asks the system to pick a free port. getsockname below
  // then tells which one it was, so the test needs no fixed port number that something else might
  // be using.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closedPort = std::to_string(ntohs(addr.sin_port));

  // An unusual text, so that finding it in any output can mean nothing but a leaked password.
  // Three of the cases carry it, and the search for it runs in all of them.
  const std::string wrong = "ftptest-wrong-pw9";
  // Used in two roles: as the target of a download the server refuses and as the source of an
  // upload it refuses. Its content is checked after the loop.
  WriteFile(dir / "keep.txt", "local content");
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    int Exit;
    std::string Line;  // expected in the one line of stderr
  };
  // The exit code sorts failures by who caused them: 2 for the command line, 3 for the connection,
  // 4 for a refusal by the server, 5 for a local file. The code in brackets is the FTP reply or
  // the Linux error number: 111 is ECONNREFUSED and 2 is ENOENT. In the last case %0D%0A decodes
  // to CR LF, which would end the FTP command and begin a second one, so the address is turned
  // down as a usage error.
  const Case cases[] = {
      {"wrong password",
       {"--verbose", "list", "ftp://" + ftp.Value("USER") + ":" + wrong + "@127.0.0.1:" + std::to_string(ftp.Port()) + "/"},
       4, "portulan-ftp: 530 Login incorrect. (code 530)"},
      {"closed port", {"list", "ftp://u:" + wrong + "@127.0.0.1:" + closedPort + "/"}, 3, "(code 111)"},
      {"missing remote file", {"get", Url(ftp, "no-such.bin"), "-o", dir / "keep.txt"}, 4, "(code 550)"},
      {"missing directory", {"list", Url(ftp, "no-such-dir/")}, 4, "(code 550)"},
      {"missing local file", {"put", dir / "no-such.bin", Url(ftp, "upload/")}, 5, "(code 2)"},
      {"unwritable local file", {"get", Url(ftp, "small.txt"), "-o", dir / "no-dir/x"}, 5, "(code 2)"},
      {"upload refused", {"put", dir / "keep.txt", Url(ftp, "subdir/keep.txt")}, 4, "(code 553)"},
      {"usage", {"--password", wrong, "get", "ftp://u@127.0.0.1/"}, 2, "portulan-ftp: "},
      {"line break in the path", {"get", Url(ftp, "a%0D%0ADELE%20small.txt")}, 2, "line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const ChildResult r = RunCli(c.Args);
    // EXPECT and not ASSERT, so one failing case does not hide the results of those after it.
    EXPECT_EQ(r.ExitCode, c.Exit) << Describe(r);
    // The trace of --verbose aside, one line.
    std::string last = r.Err;
    if (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.find_last_of('\n') == std::string::npos ? 0 : last.find_last_of('\n') + 1);
    EXPECT_NE(last.find(c.Line), std::string::npos) << Describe(r);
    EXPECT_EQ(last.rfind("portulan-ftp: ", 0), 0u) << Describe(r);
    // The trace adds lines of its own, so the count holds for the quiet runs. As in the proxy
    // test, this relies on --verbose being the first argument.
    if (c.Args[0] != "--verbose") {
      EXPECT_EQ(LineCount(r.Err), 1) << Describe(r);
    }
    EXPECT_EQ((r.Out + r.Err).find(wrong), std::string::npos) << Describe(r);
  }
  // A refused download left the existing local file alone.
  EXPECT_EQ(ReadFile(dir / "keep.txt"), "local content");
  // The socket stays open until here on purpose: as long as it is bound, no other process can
  // listen on the port and turn the refused connect into a successful one.
  close(closed);
}

TEST(CliVsftpd, VerboseTraceNeverShowsAPassword) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  const std::string pass = ftp.Value("PASS");
  std::string encoded;  // every byte escaped: decoding must give the password
  // The loop variable is unsigned because a negative char would be widened to an int and print as
  // eight hex digits. The letter a becomes %61: three characters and the NUL, which is what buf
  // holds.
  for (unsigned char c : pass) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    encoded += buf;
  }
  const std::string base = "127.0.0.1:" + std::to_string(ftp.Port()) + "/";
  const std::string user = ftp.Value("USER");
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Env;
  };
  // The same login given in each way the program accepts a password. All cases must succeed, which
  // proves that the password was really used and not merely left out of the trace.
  const Case cases[] = {
      {"in the address", {"list", "ftp://" + user + ":" + pass + "@" + base}, {}},
      {"percent-encoded", {"list", "ftp://" + user + ":" + encoded + "@" + base}, {}},
      {"option", {"--password", pass, "list", "ftp://" + user + "@" + base}, {}},
      {"environment", {"list", "ftp://" + user + "@" + base}, {{"PORTULAN_PASSWORD", pass}}},
      // A transparent FTP proxy setting still carries a proxy secret.
      {"proxy password",
       {"--ftp-proxy-type", "transparent", "--ftp-proxy-password", "proxy-secret-7", "list",
        "ftp://" + user + "@" + base},
       {{"PORTULAN_PASSWORD", pass}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = c.Args;
    // Put in front because the command word, list, stands further back in each case and the
    // options go before it.
    args.insert(args.begin(), "--verbose");
    ChildOptions options;
    options.Env = c.Env;
    const ChildResult r = RunCli(args, options);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    // The masked line has to be present: without it the search for secrets below would also pass
    // if the trace had been off or had dropped the login.
    EXPECT_NE(r.Err.find("> PASS ***"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("< 230"), std::string::npos) << r.Err;
    EXPECT_NE(r.Out.find("big.bin"), std::string::npos) << r.Out;
    // Both secrets are searched for in every case, although just the last one passes the proxy
    // password. Out is included because a listing or message could carry them too.
    for (const std::string& secret : {pass, std::string("proxy-secret-7")})
      EXPECT_EQ((r.Out + r.Err).find(secret), std::string::npos) << Describe(r);
  }
}

// ---------------------------------------------------------------------------
// Resume, leftovers, listings and the trace against every server

// The FTP servers the CLI is run against here, each started in turn.
const char* const kServers[] = {"vsftpd", "proftpd", "pure-ftpd"};

// Whole seconds, so two times within the same second count as equal. A file that cannot be
// examined gives -1.
std::int64_t ModifiedTime(const std::string& APath) {
  struct stat st {};
  return stat(APath.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// The first entry is the access time, which UTIME_OMIT leaves as it is, and the second is the time
// of modification, set to the full second. ASSERT_EQ needs a function that returns void, and on
// failure it leaves this helper, not the calling test.
void SetModifiedTime(const std::string& APath, std::int64_t ATime) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(ATime), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, APath.c_str(), times, 0), 0) << APath;
}

// Builds the time as the program's message about a changed file writes it, in UTC so that the time
// zone of the machine has no effect. 3600 gives "1970-01-01 01:00:00 UTC", 23 characters, which
// fit the buffer with their NUL.
std::string UtcText(std::int64_t ATime) {
  const std::time_t t = static_cast<std::time_t>(ATime);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// A download cut short (a file size limit stands in for a full disk) keeps
// the remote file's time, so --resume can tell that the remote file was
// rewritten since with the same size, and refuses to mix the two.
TEST(CliServers, ResumeRefusesARemoteFileThatChanged) {
  // 3 MiB, 3145728 bytes. This is both the size limit for the child and the exact length expected
  // of the partial file, so the two cannot drift apart.
  constexpr long long kCut = 3 << 20;
  for (const char* name : kServers) {
    SCOPED_TRACE(name);
    TestPeer ftp(name);
    QV_REQUIRE_PEER(ftp);
    TempDir dir;
    const std::string served = ftp.Value("SERVED") + "/big.bin";
    const std::string local = dir / "big.bin";
    const std::string old = ReadFile(served);
    // Read before anything is downloaded or rewritten: each later check of a local time, and the
    // server's new time, is measured against this value.
    const std::int64_t oldTime = ModifiedTime(served);
    ASSERT_GT(old.size(), static_cast<std::size_t>(kCut));
    ChildOptions cut;
    cut.FileSizeLimit = kCut;

    // The limit makes a local write fail in the middle of the transfer, so the exit code is 5,
    // that of a local file's failure, although the server did nothing wrong. The bytes written up
    // to then have to stay for a later resume.
    ChildResult r = RunCli({"get", Url(ftp, "big.bin"), "-o", local}, cut);
    EXPECT_EQ(r.ExitCode, 5) << Describe(r);
    ASSERT_EQ(ReadFile(local), old.substr(0, kCut));
    EXPECT_EQ(ModifiedTime(local), oldTime);
    // Unchanged: continued to an identical file, which keeps the time.
    r = RunCli({"--resume", "get", Url(ftp, "big.bin"), "-o", local});
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_EQ(Sha256Hex(ReadFile(local)), ServedSha256(ftp));
    EXPECT_EQ(ModifiedTime(local), oldTime);

    // The resumed file is complete by now, so a second cut download is needed to have a partial
    // file with the old bytes and the old time again.
    r = RunCli({"get", Url(ftp, "big.bin"), "-o", local}, cut);
    EXPECT_EQ(r.ExitCode, 5) << Describe(r);
    // Rewritten in place: the same size, other bytes, a later time.
    std::string changed = old;
    // Inverting each bit makes every byte differ from the old one at the same place. A mixed file
    // can then be told from either version at any offset, and the size stays the same, which
    // leaves the time as the sign of the change.
    for (char& c : changed) c = static_cast<char>(~c);
    WriteFile(served, changed);
    const std::int64_t newTime = oldTime + 3600;
    // Has to come after the write, which would itself set the time to now. An explicit hour later
    // also keeps the result independent of how fast the test runs and of the resolution of file
    // times.
    SetModifiedTime(served, newTime);

    r = RunCli({"--resume", "get", Url(ftp, "big.bin"), "-o", local});
    EXPECT_EQ(r.ExitCode, 7) << Describe(r);
    EXPECT_EQ(LineCount(r.Err), 1) << r.Err;
    // The whole line is compared, with both times and the local path, so any change of wording in
    // the program has to be made here as well. It also names the option that overrides the
    // refusal.
    EXPECT_EQ(r.Err, "portulan-ftp: big.bin changed on the server (modified " + UtcText(newTime) +
                         ") after the partial file " + local + " (" + UtcText(oldTime) +
                         "); not resumed (--force-resume resumes it anyway)\n");
    // A refused resume leaves the partial file byte for byte as it was, which the forced run below
    // then builds on.
    EXPECT_TRUE(ReadFile(local) == old.substr(0, kCut));

    // Forced: the mix the user asked for, with a warning.
    r = RunCli({"--force-resume", "get", Url(ftp, "big.bin"), "-o", local});
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_NE(r.Err.find("warning: big.bin changed on the server"), std::string::npos) << r.Err;
    // Old bytes up to offset 3145728 and new ones from there on. This shows that the forced run
    // continued at the end of the partial file and did not start afresh, which would have given
    // the new content throughout.
    EXPECT_TRUE(ReadFile(local) == old.substr(0, kCut) + changed.substr(kCut));
    // The file now takes the time of the version its last bytes came from.
    EXPECT_EQ(ModifiedTime(local), newTime);
  }
}

// A get that fails before any byte arrives removes the file it made, never
// one that was there before.
TEST(CliServers, FailedGetLeavesNoEmptyFileBehind) {
  for (const char* name : kServers) {
    SCOPED_TRACE(name);
    TestPeer ftp(name);
    QV_REQUIRE_PEER(ftp);
    TempDir dir;
    ChildOptions full;
    full.FileSizeLimit = 0;  // the first write fails, as on a full disk
    ChildResult r = RunCli({"get", Url(ftp, "small.txt"), "-o", dir / "new.txt"}, full);
    EXPECT_EQ(r.ExitCode, 5) << Describe(r);
    EXPECT_EQ(LineCount(r.Err), 1) << r.Err;
    EXPECT_FALSE(fs::exists(dir / "new.txt"));
    // The counterpart to the case above: the same failure, but with a file that existed before the
    // run. The program has to tell the two apart, and the check here is for the file's presence,
    // not its content.
    WriteFile(dir / "there.txt", "local content");
    r = RunCli({"get", Url(ftp, "small.txt"), "-o", dir / "there.txt"}, full);
    EXPECT_EQ(r.ExitCode, 5) << Describe(r);
    EXPECT_TRUE(fs::exists(dir / "there.txt"));
  }
}

// Lines end at LF: a name with a bare CR (which Linux file names may hold)
// is one entry, and the text after the CR no entry of its own.
TEST(CliServers, ABareCrInANameMakesNoExtraEntry) {
  for (const char* name : {"vsftpd", "proftpd"}) {  // pure-ftpd does not list such names
    SCOPED_TRACE(name);
    TestPeer ftp(name);
    QV_REQUIRE_PEER(ftp);
    // Written straight into the served folder, since this name is to be made on the server's side
    // without the client taking part. The CR stands in the middle, so a reader that ended lines at
    // CR would see two entries.
    WriteFile(ftp.Value("SERVED") + "/cr\rsmuggled.txt", "x");
    for (bool names : {true, false}) {
      SCOPED_TRACE(names ? "names" : "LIST");
      std::vector<std::string> args = {"list", Url(ftp, "")};
      if (names) args.insert(args.begin(), "--names");
      const ChildResult r = RunCli(args);
      ASSERT_EQ(r.ExitCode, 0) << Describe(r);
      // Counts matches and does not just note one: 0 would mean the name was lost or altered, 2
      // that it was listed twice.
      int found = 0;
      std::istringstream in(r.Out);
      for (std::string line; std::getline(in, line);) {
        // No line may begin with the text after the CR. The lines are split at LF here, so this
        // would happen if the program had put a line break in place of the CR.
        EXPECT_EQ(line.rfind("smuggled.txt", 0), std::string::npos) << line;
        const std::string entry = "cr\rsmuggled.txt";
        // A true comparison adds 1. With --names the whole line must match, while a LIST line has
        // to be longer than the name and end with it, the permissions and other fields coming
        // first.
        found += names ? line == entry
                       : line.size() > entry.size() && line.compare(line.size() - entry.size(), entry.size(), entry) == 0;
      }
      EXPECT_EQ(found, 1) << r.Out;
      EXPECT_NE(r.Out.find("big.bin"), std::string::npos) << r.Out;
    }
  }
}

// -v shows every reply, the refusal that ends the command too, and its
// text is escaped for the terminal: C1 controls as well as C0, UTF-8 kept.
TEST(CliServers, VerboseTraceShowsTheRefusalEscaped) {
  struct Case {
    std::string Path;  // percent-encoded
    std::string Sent;  // the command as the trace shows it
  };
  // The byte 9B alone is a C1 control that some terminals take as the start of an escape sequence.
  // C2 9B is the same control as valid UTF-8, so being well formed is not enough to be shown as
  // is, and both of its bytes are escaped. C3 B6 is a printable letter and stays. The bracket from
  // %5B is harmless text once the control before it is escaped.
  const Case cases[] = {
      {"no-such.bin", "> RETR no-such.bin"},
      {"c1%9B%5B31m-missing", "> RETR c1\\x9B[31m-missing"},
      {"c1%C2%9B%5B31m-missing", "> RETR c1\\xC2\\x9B[31m-missing"},
      {"J%C3%B6rg-missing", "> RETR J\xC3\xB6rg-missing"},
  };
  for (const char* name : kServers) {
    SCOPED_TRACE(name);
    TestPeer ftp(name);
    QV_REQUIRE_PEER(ftp);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Path);
      TempDir dir;
      const ChildResult r = RunCli({"--verbose", "get", Url(ftp, c.Path), "-o", dir / "x"});
      EXPECT_EQ(r.ExitCode, 4) << Describe(r);
      // The line break is part of the search, so the command has to end where the expected text
      // ends. The position is kept to look for the reply after it.
      const std::size_t sent = r.Err.find(c.Sent + "\n");
      ASSERT_NE(sent, std::string::npos) << r.Err;
      // Searching from the command onwards skips earlier replies, and the leading line break makes
      // sure that the match begins a line of the trace.
      const std::size_t reply = r.Err.find("\n< 550", sent);
      EXPECT_NE(reply, std::string::npos) << r.Err;
      // The reply line is the trace's, before the one-line report.
      EXPECT_LT(reply, r.Err.find("\nportulan-ftp: 550")) << r.Err;
      // The raw byte must appear nowhere, neither in the traced command nor in a server reply that
      // repeats the name, nor in the final report. The UTF-8 letter in the last case does not
      // contain it.
      EXPECT_EQ(r.Err.find('\x9B'), std::string::npos) << r.Err;
      EXPECT_FALSE(fs::exists(dir / "x"));
    }
  }
}

// A secret is masked where it travels (PASS), never by searching all text:
// a proxy password of one letter leaves the server's words alone.
TEST(CliVsftpd, TraceMasksOnlyWhereSecretsTravel) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  ChildOptions options;
  options.Env["PORTULAN_PASSWORD"] = ftp.Value("PASS");
  // The transparent proxy type with no proxy user sends no proxy login.
  const ChildResult r = RunCli({"--verbose", "--ftp-proxy-type", "transparent", "--ftp-proxy-password", "o",
                                "--names", "list", Url(ftp, "", false)},
                               options);
  ASSERT_EQ(r.ExitCode, 0) << Describe(r);
  const std::size_t pass = r.Err.find("> PASS ***\n");
  ASSERT_NE(pass, std::string::npos) << r.Err;
  // The proxy password of this run is the single letter o, which also occurs in "Login". Replacing
  // each occurrence of a secret in the text would spoil this reply, so the exact line is expected.
  EXPECT_NE(r.Err.find("\n< 230 Login successful.\n"), std::string::npos) << r.Err;
  // "> PASS ***" is 10 characters long, so the search starts right behind the masked login.
  // Another mask after that point would mean that ordinary text had been hidden.
  EXPECT_EQ(r.Err.find("***", pass + 10), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find(ftp.Value("PASS")), std::string::npos) << r.Err;
  EXPECT_NE(r.Out.find("file with space.txt\n"), std::string::npos) << r.Out;
}

// ---------------------------------------------------------------------------
// FTP over TLS

// SHA-1 of a PEM certificate as AB:CD:..., as the client reports it.
std::string PemSha1(const std::string& APath) { return qv::test::CertificateSha1(APath, ":"); }

// Gives the last line without its line break, for reports that may follow a trace or a warning.
// "a\nb\n" gives "b", and empty text stays empty. The argument is a copy, so the caller's text is
// not changed.
std::string LastLine(std::string AText) {
  if (!AText.empty() && AText.back() == '\n') AText.pop_back();
  const std::size_t nl = AText.find_last_of('\n');
  return nl == std::string::npos ? AText : AText.substr(nl + 1);
}

TEST(CliVsftpdTls, TrustedThroughTheCaFileOrTheSwitch) {
  TestPeer ftp("vsftpd", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(ftp);
  TempDir dir;
  // The server's certificate is self-signed, so the certificate itself can serve as the CA file
  // that vouches for it.
  const std::string ca = ftp.Value("CERT");
  const std::string sha1 = PemSha1(ca);
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    bool Warns;
  };
  // The first two cases verify the certificate against the CA file and must stay quiet about it.
  // The third gives no CA, so the certificate fails verification and is accepted by the switch,
  // which has to be reported.
  const Case cases[] = {
      {"--ca-file", {"--verbose", "--tls", "explicit", "--ca-file", ca}, false},
      {"--tls-versions", {"--tls", "explicit", "--ca-file", ca, "--tls-versions", "1.2,1.3"}, false},
      {"--insecure-accept-certificate", {"--tls", "explicit", "--insecure-accept-certificate"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(dir / "big.bin");
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"get", Url(ftp, "big.bin"), "-o", dir / "big.bin"});
    const ChildResult r = RunCli(args);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_EQ(Sha256Hex(ReadFile(dir / "big.bin")), ServedSha256(ftp));
    if (c.Args[0] == "--verbose") {
      // Upgraded before the login, and the data protected.
      const std::size_t auth = r.Err.find("> AUTH TLS"), user = r.Err.find("> USER ");
      // The order matters for the login: a USER sent before AUTH TLS would travel in clear text.
      // Both positions are checked against npos first, because a missing command would otherwise
      // take part in the comparison as a very large number.
      EXPECT_TRUE(auth != std::string::npos && user != std::string::npos && auth < user) << r.Err;
      // RFC 4217 wants PBSZ before PROT, with 0 as the buffer size for TLS. PROT P then asks for
      // encrypted data connections, without which just the control connection would be protected.
      EXPECT_NE(r.Err.find("> PBSZ 0"), std::string::npos) << r.Err;
      EXPECT_NE(r.Err.find("> PROT P"), std::string::npos) << r.Err;
    }
    const bool warned = r.Err.find("warning: accepting a server certificate") != std::string::npos;
    EXPECT_EQ(warned, c.Warns) << r.Err;
    if (c.Warns) {
      // Once, although the data connection was verified too.
      EXPECT_EQ(LineCount(r.Err), 1) << r.Err;
      EXPECT_NE(r.Err.find(sha1), std::string::npos) << r.Err << "\n" << sha1;
      EXPECT_NE(r.Err.find("subject \"localhost\""), std::string::npos) << r.Err;
    }
    EXPECT_EQ(r.Err.find(ftp.Value("PASS")), std::string::npos) << r.Err;
  }
  // Only versions the server (OpenSSL 3's defaults) refuses: the handshake
  // fails, a transport failure.
  const ChildResult r =
      RunCli({"--tls", "explicit", "--ca-file", ca, "--tls-versions", "1.0,1.1", "list", Url(ftp, "")});
  // 3 and not 6: no certificate was judged, since the two sides found no common TLS version. The
  // CA file is given here so that a verification failure cannot be the cause.
  EXPECT_EQ(r.ExitCode, 3) << Describe(r);
  EXPECT_EQ(LineCount(r.Err), 1) << Describe(r);
}

TEST(CliVsftpdTls, FailedVerificationStopsWithTheCertificatesNames) {
  TestPeer ftp("vsftpd", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(ftp);
  // Another self-signed localhost certificate: trusting it trusts not this one.
  TestPeer other("vsftpd", {{"TLS", "implicit"}});
  QV_REQUIRE_PEER(other);
  TempDir dir;
  const std::string sha1 = PemSha1(ftp.Value("CERT"));
  // The first case has no CA that knows the certificate. The second gives one with the same
  // subject but another key, so matching on the name alone would wrongly succeed.
  const std::vector<std::string> cases[] = {
      {"--tls", "explicit"},
      {"--tls", "explicit", "--ca-file", other.Value("CERT")},
  };
  for (const std::vector<std::string>& tls : cases) {
    SCOPED_TRACE(tls.size() > 2 ? "another CA file" : "system CAs only");
    std::vector<std::string> args = tls;
    args.insert(args.end(), {"get", Url(ftp, "small.txt"), "-o", dir / "small.txt"});
    const ChildResult r = RunCli(args);
    // 6 is the exit code for a certificate that is not accepted, apart from 3 for a connection
    // that fails in other ways. A script can thus tell a question of trust from a network problem.
    EXPECT_EQ(r.ExitCode, 6) << Describe(r);
    EXPECT_EQ(LineCount(r.Err), 1) << Describe(r);
    const std::string line = LastLine(r.Err);
    EXPECT_EQ(line.rfind("portulan-ftp: The server certificate failed verification: ", 0), 0u) << line;
    EXPECT_NE(line.find("subject \"localhost\""), std::string::npos) << line;
    // Issuer and subject are the same because the certificate is self-signed. With the SHA-1 value
    // below, the report lets the user compare it with the one the server is known to have.
    EXPECT_NE(line.find("issuer \"localhost\""), std::string::npos) << line;
    EXPECT_NE(line.find("SHA-1 " + sha1), std::string::npos) << line << "\n" << sha1;
    // Nothing was logged in to nor written.
    EXPECT_FALSE(fs::exists(dir / "small.txt"));
    EXPECT_EQ(r.Err.find(ftp.Value("PASS")), std::string::npos) << r.Err;
  }
}

// SHA-256 of a PEM certificate as AB:CD:..., as the trusted certificates keep it.
std::string PemSha256(const std::string& APath) {
  // On failure the text returned names the path. It cannot be mistaken for a fingerprint, so a
  // comparison with one fails and shows in its message which file was at fault.
  FILE* f = std::fopen(APath.c_str(), "rb");
  if (!f) return "no certificate at " + APath;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "no certificate in " + APath;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  // PEM_read_X509 hands over a certificate the caller must free. It is released as soon as the
  // digest is taken, since nothing below needs it.
  X509_free(cert);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[4];
    // The colon goes before each byte but the first, so none is left at the end. A SHA-256 digest
    // of 32 bytes gives 32 * 3 - 1 = 95 characters. pair holds the longest piece: a colon, two
    // digits and the NUL.
    std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
    out += pair;
  }
  return out;
}

// The store the window keeps, from a run to the next: learnt with
// --trust-on-first-use, then trusted without options, and a certificate
// other than the remembered one refused whatever the options say.
TEST(CliVsftpdTls, TrustOnFirstUseRemembersTheCertificate) {
  TestPeer ftp("vsftpd", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(ftp);
  // Another self-signed localhost certificate: the one a server in between
  // would present.
  TestPeer other("vsftpd", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(other);
  TempDir dir;
  ChildOptions env;
  // Moves the program's settings into the temporary folder, so the store of the user running the
  // tests is neither read nor changed. The runs below share it, which is how one run's decision
  // reaches the next, so their order matters.
  env.Env["XDG_CONFIG_HOME"] = dir / "config";
  const std::string store = dir / "config/portulan/trusted-certificates";
  const std::string server = "127.0.0.1:" + std::to_string(ftp.Port());
  const std::string presented = PemSha256(ftp.Value("CERT"));
  const std::string foreign = PemSha256(other.Value("CERT"));
  // If the two certificates were equal, the checks for a changed one further down would have
  // nothing to detect.
  ASSERT_NE(presented, foreign);
  // One file, or a folder through the engine's parallel sessions.
  auto run = [&](std::vector<std::string> AArgs, bool ATree = false, const ChildOptions* AEnv = nullptr) {
    // The result of the previous run is removed first, be it a file or a folder, so what is found
    // afterwards belongs to this run. With an error code remove_all does not throw.
    std::error_code ec;
    fs::remove_all(dir / "got", ec);
    AArgs.insert(AArgs.begin(), {"--tls", "explicit"});
    if (ATree)
      AArgs.insert(AArgs.end(), {"--parallel", "2", "get", "-r", Url(ftp, "subdir/"), dir / "got"});
    else
      AArgs.insert(AArgs.end(), {"get", Url(ftp, "small.txt"), "-o", dir / "got"});
    // Without an environment of its own a run uses the shared store. The cases with a broken store
    // pass a different one.
    return RunCli(AArgs, AEnv ? *AEnv : env);
  };
  // For a folder the nested file has to be there too, which shows that the recursion went below
  // the first level. The check doubles as proof of absence: a file that was not downloaded does
  // not have the expected content.
  auto got = [&](bool ATree) {
    return ATree ? fs::exists(dir / "got/deeper/d.txt") && ReadFile(dir / "got/nested.txt") == "nested\n"
                 : ReadFile(dir / "got") == "hello from the test peer\n";
  };

  // Unknown: only another server is remembered, and nothing is added.
  fs::create_directories(dir / "config/portulan");
  // An entry is host:port, a space, the SHA-256 fingerprint and a line break. This one has the
  // same host but another port, so a lookup by host alone would find the wrong entry.
  const std::string otherLine = "127.0.0.1:" + std::to_string(other.Port()) + " " + foreign + "\n";
  WriteFile(store, otherLine);
  ChildResult r = run({});
  EXPECT_EQ(r.ExitCode, 6) << Describe(r);
  EXPECT_NE(LastLine(r.Err).find("failed verification"), std::string::npos) << Describe(r);
  EXPECT_FALSE(fs::exists(dir / "got"));
  EXPECT_EQ(ReadFile(store), otherLine);

  // First use: accepted and added, the note names the fingerprint and the file.
  r = run({"--trust-on-first-use"});
  ASSERT_EQ(r.ExitCode, 0) << Describe(r);
  EXPECT_TRUE(got(false));
  EXPECT_EQ(LineCount(r.Err), 1) << Describe(r);
  EXPECT_NE(r.Err.find(presented), std::string::npos) << Describe(r);
  EXPECT_NE(r.Err.find(store), std::string::npos) << Describe(r);
  // The new entry is appended and the other server's line is kept as it was. Comparing the whole
  // file would also show a duplicate or a reordered entry.
  EXPECT_EQ(ReadFile(store), otherLine + server + " " + presented + "\n");

  // Remembered: passes without options, quietly unless -v.
  struct Trusted {
    const char* Name;
    std::vector<std::string> Args;
    bool Tree;
  };
  // These cases rely on the entry learnt just above. The folder case opens more than one session,
  // each of which has to find the certificate trusted, and the last case shows that the option
  // adds no second entry for a server already known.
  const Trusted trusted[] = {
      {"one file", {}, false},
      {"a folder in two sessions", {}, true},
      {"one file, -v", {"-v"}, false},
      {"--trust-on-first-use again", {"--trust-on-first-use"}, false},
  };
  for (const Trusted& c : trusted) {
    SCOPED_TRACE(c.Name);
    r = run(c.Args, c.Tree);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_TRUE(got(c.Tree));
    const bool verbose = !c.Args.empty() && c.Args[0] == "-v";
    const std::size_t note = r.Err.find("is the one remembered in " + store);
    EXPECT_EQ(note != std::string::npos, verbose) << Describe(r);
    if (!verbose) {
      // The folder's summary line aside, nothing.
      EXPECT_EQ(r.Err.find("certificate"), std::string::npos) << Describe(r);
      EXPECT_EQ(LineCount(r.Err), c.Tree ? 1 : 0) << Describe(r);
    }
    EXPECT_EQ(ReadFile(store), otherLine + server + " " + presented + "\n");
  }

  // Changed: the entry names another certificate than the server presents.
  const std::string changed = "# edited\n" + server + " " + foreign + "\n";
  WriteFile(store, changed);
  struct Refused {
    const char* Name;
    std::vector<std::string> Args;
    bool Tree;
  };
  const Refused refused[] = {
      {"no option", {}, false},
      {"--trust-on-first-use", {"--trust-on-first-use"}, false},
      {"--insecure-accept-certificate", {"--insecure-accept-certificate"}, false},
      {"a folder with --trust-on-first-use", {"--trust-on-first-use"}, true},
  };
  // Neither option may override a remembered entry: accepting any certificate, or trusting on
  // first use, applies to servers that are not yet known. The exit code is 6 in all cases, the
  // folder included.
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.Name);
    r = run(c.Args, c.Tree);
    EXPECT_EQ(r.ExitCode, 6) << Describe(r);
    // A folder's summary comes after it.
    const std::string line = c.Tree ? r.Err : LastLine(r.Err);
    EXPECT_NE(line.find(server), std::string::npos) << line;
    // Both fingerprints and the path of the store are in the report, so the user can decide which
    // one is right and knows which file to edit if the server really has a new certificate.
    EXPECT_NE(line.find("remembered SHA-256 " + foreign), std::string::npos) << line;
    EXPECT_NE(line.find("presented SHA-256 " + presented), std::string::npos) << line;
    EXPECT_NE(line.find(store), std::string::npos) << line;
    EXPECT_FALSE(got(c.Tree));
    // The refusal must not replace the entry. Otherwise the same command given a second time would
    // pass.
    EXPECT_EQ(ReadFile(store), changed);
    EXPECT_EQ(r.Err.find(ftp.Value("PASS")), std::string::npos) << r.Err;
  }

  // A store that cannot be read or written: a local file's failure, naming it.
  TempDir broken;
  // Creates a folder at the path where the file should be, so reading it fails. Neither this nor
  // the link below depends on permission bits, which would not stop a test run as root.
  fs::create_directories(broken / "unreadable/portulan/trusted-certificates");
  fs::create_directories(broken / "unwritable");
  // The link points to a folder that does not exist, so the program finds no store to read, goes
  // on to accept the certificate and then fails when it wants to write the entry.
  fs::create_symlink(broken / "gone/portulan", broken / "unwritable/portulan");
  struct Broken {
    const char* Name;
    std::string Config;
    std::vector<std::string> Args;
    const char* Says;
  };
  const Broken cases[] = {
      {"a folder where the file belongs", broken / "unreadable", {}, "Cannot read"},
      {"the folder a dangling link", broken / "unwritable", {"--trust-on-first-use"}, "Cannot write"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.Name);
    ChildOptions brokenEnv;
    brokenEnv.Env["XDG_CONFIG_HOME"] = c.Config;
    r = run(c.Args, false, &brokenEnv);
    // 5, as for other local files, and not 6: the trouble is the store, not the certificate.
    // Nothing is downloaded either, as a connection whose trust could not be checked or recorded
    // is not used.
    EXPECT_EQ(r.ExitCode, 5) << Describe(r);
    EXPECT_EQ(LineCount(r.Err), 1) << Describe(r);
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << Describe(r);
    EXPECT_NE(r.Err.find(c.Config + "/portulan/trusted-certificates"), std::string::npos) << Describe(r);
    EXPECT_FALSE(fs::exists(dir / "got"));
  }
}

TEST(CliVsftpdTls, ImplicitAndClearData) {
  TestPeer implicit("vsftpd", {{"TLS", "implicit"}});
  QV_REQUIRE_PEER(implicit);
  // Plain data allowed: PROT C is honoured.
  TestPeer optional("vsftpd", {{"TLS", "explicit"}, {"FORCE_SSL", "NO"}});
  QV_REQUIRE_PEER(optional);
  struct Case {
    std::string Name;
    const TestPeer& Peer;
    std::vector<std::string> Args;
    // Both lists are searched for in the trace. NotSent is needed because a command too many, such
    // as AUTH TLS on a connection already encrypted, might go unnoticed if the listing still
    // worked.
    std::vector<std::string> Sent, NotSent;
  };
  // With implicit TLS the handshake comes first, so AUTH TLS has no place there, but the data
  // connection still needs PROT P. In the last case the control connection is encrypted while PROT
  // C asks for data in the clear.
  const Case cases[] = {
      {"implicit", implicit, {"--tls", "implicit"}, {"> PROT P"}, {"> AUTH TLS"}},
      {"auto on another port is implicit", implicit, {"--tls", "auto"}, {"> PROT P"}, {"> AUTH TLS"}},
      {"clear data", optional, {"--tls", "explicit", "--data-protection", "off"}, {"> AUTH TLS", "> PROT C"},
       {"> PROT P"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = c.Args;
    // Each server's own certificate is its CA file, so verification passes in all cases and the
    // trace differs just by the TLS mode.
    args.insert(args.end(), {"--verbose", "--ca-file", c.Peer.Value("CERT"), "--names", "list", Url(c.Peer, "")});
    const ChildResult r = RunCli(args);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_NE(r.Out.find("small.txt\n"), std::string::npos) << r.Out;
    for (const std::string& line : c.Sent) EXPECT_NE(r.Err.find(line), std::string::npos) << line << "\n" << r.Err;
    for (const std::string& line : c.NotSent) EXPECT_EQ(r.Err.find(line), std::string::npos) << line << "\n" << r.Err;
  }
}

// ---------------------------------------------------------------------------
// The progress bar, on a pseudo-terminal

TEST(CliVsftpd, ProgressBarOnATerminalOnly) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TempDir dir;
  ChildOptions terminal;
  // Stderr of the child becomes a terminal, the condition under which the bar is drawn. The
  // earlier download test covers the opposite, where stderr has to stay empty.
  terminal.ErrOnTerminal = true;
  // 10 MiB at 40 Mbit/s: about two seconds, long enough to count redraws.
  const auto start = std::chrono::steady_clock::now();
  ChildResult r = RunCli({"--limit-rate", "40M", "get", Url(ftp, "big.bin"), "-o", dir / "big.bin"}, terminal);
  // 10 MiB are 83886080 bits, about 2.1 seconds at 40 million bits a second. The lower limit of
  // 1.5 below leaves room for a burst at the start. The time also covers starting the child, which
  // can only lengthen it.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.ExitCode, 0) << Describe(r);
  EXPECT_EQ(Sha256Hex(ReadFile(dir / "big.bin")), ServedSha256(ftp));
  EXPECT_GT(seconds, 1.5);  // the rate limit held
  EXPECT_NE(r.Err.find("100%"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("10.0 MiB / 10.0 MiB"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("/s"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("ETA"), std::string::npos) << r.Err;
  int redraws = 0;
  // The bar returns to the start of its line with a CR to draw over itself, so counting them gives
  // the number of redraws.
  for (char c : r.Err) redraws += c == '\r';
  EXPECT_GE(redraws, 3);
  // Allows about ten redraws a second and a few extra for the first and last. At 2.1 seconds the
  // limit is 21 + 4 = 25. It follows the measured time, so a slow machine does not fail it, while
  // a redraw for each block received would.
  EXPECT_LE(redraws, static_cast<int>(seconds * 10) + 4) << seconds << " s";

  // The same terminal, but --quiet wins: the bar depends on both the terminal and the option.
  r = RunCli({"--quiet", "get", Url(ftp, "big.bin"), "-o", dir / "big.bin"}, terminal);
  ASSERT_EQ(r.ExitCode, 0) << Describe(r);
  EXPECT_EQ(r.Err, "");
}

}  // namespace
