// portulan-ftp's commands against real servers (tests/peers): file
// operations, several files in one session, patterns, streams and ranges,
// upload resume, names that would drive a terminal, the .netrc and a proxy
// from the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cliRuns.h"
#include "tests/peers/peerFiles.h"

using qvtest::ChildOptions;
using qvtest::ChildResult;
using qvtest::Describe;
using qvtest::ReadFile;
using qvtest::RunCli;
using qvtest::TempDir;
using qvtest::TestPeer;
using qvtest::Url;
using qvtest::WriteFile;

namespace fs = std::filesystem;

namespace {

// Each CliServers test runs its body once per name. A failed ASSERT leaves the whole test, so the
// servers after it in this list are then not tried.
const char* const kAllServers[] = {"vsftpd", "proftpd", "pure-ftpd", "pyftpdlib"};

// A folder below the peer's served tree that its test user may change.
std::string WorkFolder(const TestPeer& APeer, const std::string& AName = "work") {
  // Existing folders are accepted, so a test can call this again after writing files, to hand
  // those over to the peer's user as well.
  const std::string path = APeer.Value("SERVED") + "/" + AName;
  fs::create_directories(path);
  // Where the system does not know the user's name, the owner stays as it is.
  if (const passwd* user = getpwnam(APeer.Value("USER").c_str())) {
    // lchown changes a symbolic link itself and not the file it leads to.
    for (const auto& e : fs::recursive_directory_iterator(path)) (void)lchown(e.path().c_str(), user->pw_uid, user->pw_gid);
    (void)chown(path.c_str(), user->pw_uid, user->pw_gid);
  }
  return path;
}

// Sets access and modification time alike, with zero nanoseconds, so a time reported to the second
// can be compared exactly.
void SetTime(const std::string& APath, std::time_t ATime) {
  const timespec times[2] = {{ATime, 0}, {ATime, 0}};
  utimensat(AT_FDCWD, APath.c_str(), times, 0);
}

// The search goes on one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int Count(const std::string& AText, const std::string& AWhat) {
  int n = 0;
  for (std::size_t at = AText.find(AWhat); at != std::string::npos; at = AText.find(AWhat, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------

TEST(CliServers, FileCommands) {
  constexpr std::time_t kTime = 1714557600;  // 2024-05-01 10:00:00 UTC
  for (const char* name : kAllServers) {
    SCOPED_TRACE(name);
    TestPeer ftp(name);
    QV_REQUIRE_PEER(ftp);
    const std::string work = WorkFolder(ftp);
    WriteFile(work + "/w.txt", "12345");
    SetTime(work + "/w.txt", kTime);
    WorkFolder(ftp);
    struct Step {
      std::vector<std::string> Args;  // the addresses' paths as "@path"
      int Exit;
      std::string Out;  // exact; "*..." for an ending
      std::string Err;  // a part of it; "" for none at all
    };
    // The order matters, as the steps build on one another: mv moves w.txt into the folder made
    // first, rm empties that folder and rmdir removes it. The second rmdir of the same folder must
    // therefore fail, with exit 4. The mtime step expects exactly the kTime set above.
    const Step steps[] = {
        {{"mkdir", "@work/new dir"}, 0, "", ""},
        {{"pwd", "@work/"}, 0, "*/work\n", ""},
        {{"size", "@work/w.txt"}, 0, "5\n", ""},
        {{"mtime", "@work/w.txt"}, 0, "2024-05-01T10:00:00Z\n", ""},
        {{"mv", "@work/w.txt", "@work/new dir/m%C3%BC.txt"}, 0, "", ""},
        // The one that is there answers, the other fails by its name.
        {{"size", "@work/new dir/m%C3%BC.txt", "@work/gone.txt"}, 4, "5 work/new dir/m\xC3\xBC.txt\n",
         "portulan-ftp: work/gone.txt: 5"},
        {{"rm", "@work/new dir/m%C3%BC.txt"}, 0, "", ""},
        {{"rmdir", "@work/new dir/"}, 0, "", ""},
        {{"rmdir", "@work/new dir"}, 4, "", "portulan-ftp: 5"},
        {{"mkdir", "@work/a", "@work/b"}, 0, "", ""},
        {{"rmdir", "@work/a", "@work/b"}, 0, "", ""},
    };
    for (const Step& step : steps) {
      std::vector<std::string> args;
      std::string joined;
      for (const std::string& a : step.Args) {
        // The rest of the argument becomes the address's path as it stands: the space in "new dir"
        // goes in unescaped, while %C3%BC stands for the two bytes of one letter, which the size
        // step expects decoded in the output.
        args.push_back(a[0] == '@' ? Url(ftp, a.substr(1)) : a);
        joined += a + " ";
      }
      SCOPED_TRACE(joined);
      const ChildResult r = RunCli(args);
      EXPECT_EQ(r.ExitCode, step.Exit) << Describe(r);
      // The pwd step uses this form, because what comes before /work may differ from server to
      // server.
      if (!step.Out.empty() && step.Out[0] == '*') {
        const std::string end = step.Out.substr(1);
        // The lengths are compared first, since the subtraction would wrap around for an output
        // shorter than the ending.
        EXPECT_TRUE(r.Out.size() >= end.size() && r.Out.compare(r.Out.size() - end.size(), end.size(), end) == 0)
            << r.Out;
      } else {
        EXPECT_EQ(r.Out, step.Out);
      }
      if (step.Err.empty()) {
        EXPECT_EQ(r.Err, "");
      } else {
        EXPECT_NE(r.Err.find(step.Err), std::string::npos) << r.Err;
      }
    }
    // Looked up on the disk and not through the server, so the steps' exit codes are not the only
    // evidence.
    EXPECT_FALSE(fs::exists(work + "/new dir"));
    EXPECT_FALSE(fs::exists(work + "/w.txt"));

    // The parsed listing: JSON for scripts, columns for people.
    ChildResult r = RunCli({"--json", "list", Url(ftp, "")});
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    // The time itself is not fixed, so the text stops after its opening quote, which still demands
    // a string there.
    EXPECT_NE(r.Out.find(R"({"name":"small.txt","type":"file","size":25,"modified":")"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find(R"({"name":"subdir","type":"dir",)"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find(R"({"name":"file with space.txt","type":"file","size":19,)"), std::string::npos) << r.Out;
    r = RunCli({"--long", "list", Url(ftp, "subdir/")});
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    // The newline put in front lets a folder in the very first line match as well.
    EXPECT_NE(("\n" + r.Out).find("\ndir "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("  nested.txt\n"), std::string::npos) << r.Out;
  }
}

// One login for all files of a server, whether named one by one or by a
// pattern; uploads alike.
TEST(CliServers, SeveralFilesInOneSession) {
  for (const char* name : kAllServers) {
    SCOPED_TRACE(name);
    TestPeer ftp(name);
    QV_REQUIRE_PEER(ftp);
    const std::string served = ftp.Value("SERVED");
    TempDir dir;
    ChildResult r = RunCli({"-v", "get", "-o", dir / "named/", Url(ftp, "small.txt"), Url(ftp, "file%20with%20space.txt"),
                            Url(ftp, "subdir/nested.txt")});
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    // With -v the commands sent appear on stderr, so a single USER line means a single login for
    // the three files. They land side by side in the new folder under their decoded last name: %20
    // has become a space, and subdir/nested.txt is stored as nested.txt.
    EXPECT_EQ(Count(r.Err, "\n> USER "), 1) << r.Err;
    for (const char* file : {"small.txt", "file with space.txt"})
      EXPECT_EQ(ReadFile(dir / "named/" + file), ReadFile(served + "/" + file)) << file;
    EXPECT_EQ(ReadFile(dir / "named/nested.txt"), ReadFile(served + "/subdir/nested.txt"));

    r = RunCli({"-v", "get", "-o", dir / "matched/", Url(ftp, "*.txt")});
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_EQ(Count(r.Err, "\n> USER "), 1) << r.Err;
    // The expected names come from the served folder itself, top level only. Comparing whole sets
    // catches a file that was missed as well as one that should not have matched, and leaves the
    // order open.
    std::set<std::string> expected, got;
    for (const auto& e : fs::directory_iterator(served))
      if (!e.is_directory() && e.path().extension() == ".txt") expected.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(dir / "matched")) {
      got.insert(e.path().filename().string());
      EXPECT_EQ(ReadFile(e.path().string()), ReadFile(served + "/" + e.path().filename().string()));
    }
    EXPECT_EQ(got, expected);
    // The same on the engine, three sessions at once.
    r = RunCli({"-q", "--parallel", "3", "get", "-o", dir / "parallel/", Url(ftp, "*.txt"), Url(ftp, "subdir/nested.txt")});
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    // The set still holds the names of the previous run; without this a file missing from the
    // parallel run would go unnoticed.
    got.clear();
    for (const auto& e : fs::directory_iterator(dir / "parallel")) got.insert(e.path().filename().string());
    expected.insert("nested.txt");
    EXPECT_EQ(got, expected);

    // Several failures: each named, the worst wins; the others are fetched.
    r = RunCli({"get", "-o", dir / "mixed/", Url(ftp, "small.txt"), Url(ftp, "nope-1"), Url(ftp, "nope-2")});
    EXPECT_EQ(r.ExitCode, 4) << Describe(r);
    EXPECT_NE(r.Err.find("portulan-ftp: nope-1: "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("portulan-ftp: nope-2: "), std::string::npos) << r.Err;
    EXPECT_EQ(ReadFile(dir / "mixed/small.txt"), ReadFile(served + "/small.txt"));

    const std::string work = WorkFolder(ftp);
    WriteFile(dir / "one.txt", "one\n");
    WriteFile(dir / "two words.txt", "two\n");
    r = RunCli({"-v", "put", dir / "one.txt", dir / "two words.txt", Url(ftp, "work/")});
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_EQ(Count(r.Err, "\n> USER "), 1) << r.Err;
    EXPECT_EQ(ReadFile(work + "/one.txt"), "one\n");
    EXPECT_EQ(ReadFile(work + "/two words.txt"), "two\n");
  }
}

// Streams count their bytes; a range ends with ABOR once its last byte is in.
TEST(CliServers, StreamsAndRanges) {
  for (const char* name : kAllServers) {
    SCOPED_TRACE(name);
    TestPeer ftp(name);
    QV_REQUIRE_PEER(ftp);
    const std::string served = ftp.Value("SERVED");
    const std::string big = ReadFile(served + "/big.bin");
    const std::string small = ReadFile(served + "/small.txt");
    TempDir dir;
    // Into a pipe: the test reads the child's stdout.
    ChildResult r = RunCli({"get", Url(ftp, "big.bin"), "-o", "-"});
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure message, which
    // gives the size instead.
    EXPECT_TRUE(r.Out == big) << r.Out.size() << " bytes";
    EXPECT_EQ(r.Err, "");
    r = RunCli({"get", "-o", "-", Url(ftp, "small.txt"), Url(ftp, "subdir/nested.txt")});
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    // Several sources sent to stdout are joined in the order they are named, with nothing in
    // between.
    EXPECT_EQ(r.Out, small + ReadFile(served + "/subdir/nested.txt"));
    for (const char* device : {"/dev/null", "/dev/stdout"}) {
      SCOPED_TRACE(device);
      r = RunCli({"get", Url(ftp, "big.bin"), "-o", device});
      ASSERT_EQ(r.ExitCode, 0) << Describe(r);
      // What goes to /dev/stdout comes back through the child's pipe, so the full size is due
      // there, and nothing for /dev/null.
      EXPECT_EQ(r.Out.size(), std::string(device) == "/dev/stdout" ? big.size() : 0u);
    }
    // Both ends of a range are inclusive: 1000-1999 is 1000 bytes and 0-0 is the first byte alone.
    // Without an end it runs to the last byte, and an end past the file, here size + 100, still
    // yields just the 10 bytes that exist.
    struct Range {
      std::string Option;
      std::size_t First, Count;
    } ranges[] = {
        {"1000-1999", 1000, 1000},
        {"0-0", 0, 1},
        {std::to_string(big.size() - 10) + "-", big.size() - 10, 10},
        {std::to_string(big.size() - 10) + "-" + std::to_string(big.size() + 100), big.size() - 10, 10},
    };
    for (const Range& range : ranges) {
      SCOPED_TRACE(range.Option);
      r = RunCli({"-v", "--range", range.Option, "get", Url(ftp, "big.bin"), "-o", dir / "part"});
      ASSERT_EQ(r.ExitCode, 0) << Describe(r);
      EXPECT_TRUE(ReadFile(dir / "part") == big.substr(range.First, range.Count));
      // A range from byte 0 starts where a plain transfer does, so no REST is demanded for it.
      if (range.First > 0) {
        EXPECT_NE(r.Err.find("> REST " + std::to_string(range.First) + "\n"), std::string::npos);
      }
      // Cut short on purpose: the rest of 10 MiB is not waited for.
      if (range.First + range.Count < big.size()) {
        // For 1000-1999 the sum is 2000, far below the size, so ABOR is due. For the last 10 bytes
        // the sum equals the size and the transfer ends by itself.
        EXPECT_NE(r.Err.find("> ABOR\n"), std::string::npos) << r.Err;
      }
      // The same range into a pipe, where surplus bytes could not be cut off again after writing.
      r = RunCli({"--range", range.Option, "get", Url(ftp, "big.bin"), "-o", "-"});
      ASSERT_EQ(r.ExitCode, 0) << Describe(r);
      EXPECT_TRUE(r.Out == big.substr(range.First, range.Count));
    }
    // Offsets count from 0, so one equal to the size is already past the last byte: the run must
    // fail and write nothing.
    r = RunCli({"--range", std::to_string(big.size()) + "-", "get", Url(ftp, "big.bin"), "-o", "-"});
    EXPECT_NE(r.ExitCode, 0) << Describe(r);
    EXPECT_EQ(r.Out, "");
  }
}

// put --resume continues what the server kept, by REST + STOR or APPE.
TEST(CliServers, PutResumeContinuesTheServersPart) {
  for (const char* name : kAllServers) {
    SCOPED_TRACE(name);
    TestPeer ftp(name);
    QV_REQUIRE_PEER(ftp);
    const std::string work = WorkFolder(ftp);
    TempDir dir;
    std::string data(3 << 20, '\0');
    // i * 7 alone repeats every 256 bytes, and data joined at a wrong multiple of 256 would look
    // right. The slowly growing i / 4093 breaks that repetition.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4093);
    WriteFile(dir / "up.bin", data);
    // The server holds the first of three MiB, so the upload has to go on at byte 1048576, the
    // offset looked for in REST below.
    WriteFile(work + "/up.bin", data.substr(0, 1 << 20));
    // Called again for up.bin, which was written after the first call and has to be writable for
    // the peer's user.
    WorkFolder(ftp);
    ChildResult r = RunCli({"-v", "--resume", "put", dir / "up.bin", Url(ftp, "work/")});
    if (std::string(name) == "proftpd") {
      // Without AllowStoreRestart it refuses REST + STOR and APPE: the
      // refusal is the answer, and its file stays as it was.
      EXPECT_EQ(r.ExitCode, 4) << Describe(r);
      EXPECT_NE(r.Err.find("> APPE work/up.bin\n"), std::string::npos) << r.Err;
      EXPECT_EQ(r.Err.find("the server kept"), std::string::npos) << r.Err;
      EXPECT_TRUE(ReadFile(work + "/up.bin") == data.substr(0, 1 << 20));
      continue;
    }
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_TRUE(ReadFile(work + "/up.bin") == data);
    // Equal content alone would also result from sending the whole file again, so the trace must
    // show a restart at the old size or an append.
    EXPECT_TRUE(r.Err.find("> REST 1048576\n") != std::string::npos || r.Err.find("> APPE ") != std::string::npos)
        << r.Err;
    // Complete already: nothing is sent again.
    r = RunCli({"-v", "--resume", "put", dir / "up.bin", Url(ftp, "work/up.bin")});
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_EQ(r.Err.find("> STOR "), std::string::npos) << r.Err;
    EXPECT_TRUE(ReadFile(work + "/up.bin") == data);
  }
}

// A listing's names never drive the terminal; piped, the bytes stay.
TEST(CliVsftpd, NamesThatWouldDriveATerminal) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  const std::string served = ftp.Value("SERVED");
  // ESC ] 0 ; begins the sequence that sets a terminal's window title, and BEL ends it.
  const std::string retitle = "\x1b]0;owned\x07.txt";
  // C2 9B is U+009B in UTF-8, the single-character form of ESC [. The literal is split because the
  // 2 after \x9B would otherwise be read as a further hexadecimal digit.
  const std::string csi = "c1\xC2\x9B" "2J.txt";
  WriteFile(served + "/" + retitle, "x");
  WriteFile(served + "/" + csi, "y");
  ChildOptions terminal;
  terminal.OutOnTerminal = true;
  terminal.ErrOnTerminal = true;
  for (const std::vector<std::string>& format :
       {std::vector<std::string>{}, {"--names"}, {"--long"}, {"--json"}}) {
    SCOPED_TRACE(format.empty() ? "lines" : format[0]);
    std::vector<std::string> args = format;
    args.insert(args.end(), {"list", Url(ftp, "")});
    ChildResult r = RunCli(args, terminal);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_EQ(r.Out.find('\x1b'), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("\xC2\x9B"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find('\x07'), std::string::npos) << r.Out;
    const bool json = !format.empty() && format[0] == "--json";
    EXPECT_NE(r.Out.find(json ? "\\u001B]0;owned\\u0007.txt" : "\\x1B]0;owned\\x07.txt"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find(json ? "c1\\u009B2J.txt" : "c1\\xC2\\x9B2J.txt"), std::string::npos) << r.Out;
    // A JSON string cannot hold a raw ESC or BEL even in a pipe, so the check for unchanged names
    // is left to the other formats.
    if (json) continue;
    r = RunCli(args);  // a pipe: the names as they are
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_NE(r.Out.find(retitle), std::string::npos);
    EXPECT_NE(r.Out.find(csi), std::string::npos);
  }
  // In errors and in the trace too.
  const ChildResult r = RunCli({"-v", "get", Url(ftp, "%1B%5D0%3Bgone%07"), "-o", "-"}, terminal);
  // The address decodes to a title sequence in the name of a file that does not exist, so the name
  // comes back in the error message.
  EXPECT_EQ(r.ExitCode, 4) << Describe(r);
  EXPECT_EQ(r.Err.find('\x1b'), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("\\x1B]0;gone\\x07"), std::string::npos) << r.Err;
}

// --netrc logs in with the machine's entry; a file others can read is not
// used, with a warning.
TEST(CliVsftpd, LoginFromTheNetrc) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TempDir home;
  WriteFile(home / ".netrc", "machine 127.0.0.1 login " + ftp.Value("USER") + " password " + ftp.Value("PASS") + "\n");
  ChildOptions options;
  // The child finds its .netrc through HOME, so the file of whoever runs the tests plays no part.
  options.Env["HOME"] = home.Path();
  // The address carries no user, so the peer's user name can reach the trace only by way of the
  // file.
  const std::string url = "ftp://127.0.0.1:" + std::to_string(ftp.Port()) + "/";
  // 0600 lets the owner alone read the file, and 0640 adds the group, which is enough for it to be
  // ignored.
  for (mode_t mode : {0600, 0640}) {
    SCOPED_TRACE(mode);
    chmod((home / ".netrc").c_str(), mode);
    const ChildResult r = RunCli({"-v", "--netrc", "pwd", url}, options);
    // Both rounds must succeed: with the file ignored, the client goes on without its entry
    // instead of giving up.
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    const bool used = mode == 0600;
    EXPECT_EQ(r.Err.find("> USER " + ftp.Value("USER") + "\n") != std::string::npos, used) << r.Err;
    EXPECT_EQ(r.Err.find("warning: ignoring " + home.Path() + "/.netrc: other users can read") != std::string::npos,
              !used)
        << r.Err;
    // Although -v shows the login commands, the password must not appear among them.
    EXPECT_EQ(r.Err.find(ftp.Value("PASS")), std::string::npos);
  }
}

// all_proxy as curl reads it, unless no_proxy names the host; -v says which.
TEST(CliVsftpd, ProxyFromTheEnvironment) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  TestPeer socks("microsocks");
  QV_REQUIRE_PEER(socks);
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(socks.Port());
  // The proxy at port 1 is the one that must lose, with nothing expected to listen there:
  // ftp_proxy, no_proxy, --noproxy and --proxy each have to win over it, and a run that used it
  // would not fetch the file.
  struct Case {
    std::map<std::string, std::string> Env;
    std::vector<std::string> Options;
    std::string Named;  // in the trace; "" for no proxy
  } cases[] = {
      {{{"all_proxy", proxy}}, {}, "* proxy " + proxy + " (from all_proxy)\n"},
      {{{"ftp_proxy", proxy}, {"all_proxy", "socks5://127.0.0.1:1"}}, {}, "* proxy " + proxy + " (from ftp_proxy)\n"},
      {{{"all_proxy", "socks5://127.0.0.1:1"}, {"no_proxy", "localhost,127.0.0.1"}}, {}, ""},
      {{{"all_proxy", "socks5://127.0.0.1:1"}}, {"--noproxy", "*"}, ""},
      {{{"all_proxy", "socks5://127.0.0.1:1"}}, {"--proxy", proxy}, "* proxy " + proxy + " (from --proxy)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Named);
    ChildOptions options;
    options.Env = c.Env;
    std::vector<std::string> args = c.Options;
    args.insert(args.end(), {"-v", "get", Url(ftp, "small.txt"), "-o", "-"});
    const ChildResult r = RunCli(args, options);
    ASSERT_EQ(r.ExitCode, 0) << Describe(r);
    EXPECT_EQ(r.Out, ReadFile(ftp.Value("SERVED") + "/small.txt"));
    // Comparing the two conditions fails on a proxy line where none is due as well as on a missing
    // one.
    EXPECT_EQ(r.Err.find("* proxy") != std::string::npos, !c.Named.empty()) << r.Err;
    if (!c.Named.empty()) {
      EXPECT_NE(r.Err.find(c.Named), std::string::npos) << r.Err;
    }
  }
  // Through the proxy indeed: without it the same command cannot connect.
  socks.Stop();
  ChildOptions options;
  options.Env["all_proxy"] = proxy;
  const ChildResult r = RunCli({"get", Url(ftp, "small.txt"), "-o", "-"}, options);
  // Exit 3 here is for the connection, where a missing file gives 4. The FTP server is still
  // running, so a client that fell back to a direct connection would have succeeded and failed
  // this check.
  EXPECT_EQ(r.ExitCode, 3) << Describe(r);
}

// ---------------------------------------------------------------------------
// Trees

// Files by path below the root, and the folders (empty ones too).
struct Tree {
  // Paths are relative to the root, and each file maps to its whole content. The defaulted
  // comparison covers both members, so losing an empty folder is enough to make two trees unequal.
  std::map<std::string, std::string> Files;
  std::set<std::string> Folders;
  bool operator==(const Tree&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Tree's namespace. It
// prints sizes because contents run to 300000 bytes.
void PrintTo(const Tree& ATree, std::ostream* AOut) {
  for (const auto& [path, data] : ATree.Files) *AOut << "\n  " << path << " (" << data.size() << " bytes)";
  for (const auto& path : ATree.Folders) *AOut << "\n  " << path << "/";
}

// A missing root makes the iterator throw, which GoogleTest reports as a failure of the running
// test.
Tree ReadTree(const std::string& ARoot) {
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(ARoot)) {
    const std::string rel = fs::relative(e.path(), ARoot).string();
    if (e.is_directory())
      t.Folders.insert(rel);
    else
      t.Files[rel] = ReadFile(e.path().string());
  }
  return t;
}

// The folders are needed for the empty ones, which no file would bring about. A file's parent is
// created again in case the tree does not list it; existing folders are no error.
void WriteTree(const std::string& ARoot, const Tree& ATree) {
  for (const std::string& folder : ATree.Folders) fs::create_directories(ARoot + "/" + folder);
  for (const auto& [path, data] : ATree.Files) {
    fs::create_directories(fs::path(ARoot + "/" + path).parent_path());
    WriteFile(ARoot + "/" + path, data);
  }
}

// Nested folders, empty ones, names with spaces and non-ASCII characters.
Tree MixedTree() {
  // Letters of two and three bytes in UTF-8. The split keeps the e from being read as part of the
  // escape \x9F.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC";
  std::string big(300000, '\0');
  // As in the resume test, the division keeps the bytes from repeating every 256, so blocks that
  // were swapped or sent twice show up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 251);
  Tree t;
  t.Files = {{"a.txt", "alpha\n"},
             {"file with space.txt", "spaces\n"},
             {utf8 + ".txt", "unicode\n"},
             {"empty.txt", ""},
             {"sub/nested.bin", big},
             {"sub/deeper/d.txt", "deep\n"},
             {"sub/deeper/deepest/e.txt", "deepest\n"},
             {"space dir/x y.txt", "x y\n"},
             {utf8 + "/\xC3\xBC.txt", "\xC3\xBC\n"}};
  // Sizes run from 100 to 129 bytes and the letters from a to z, then a to d again. f0 and f26
  // share the letter a but differ in length, so any two files that were mixed up are noticed.
  for (int i = 0; i < 30; ++i) t.Files["many/f" + std::to_string(i) + ".dat"] = std::string(100 + i, 'a' + i % 26);
  // ReadTree reports each folder it passes, so the parents of files, such as sub and many, must be
  // listed along with the empty ones for the trees to compare equal.
  t.Folders = {"sub", "sub/deeper", "sub/deeper/deepest", "space dir", utf8, "empty", "sub/empty too", "many"};
  return t;
}

// put -r up, get -r back: both sides equal by content, at 1 and 3 sessions.
TEST(CliServers, MirrorsBothWays) {
  const Tree tree = MixedTree();
  for (const char* name : kAllServers) {
    SCOPED_TRACE(name);
    TestPeer ftp(name);
    QV_REQUIRE_PEER(ftp);
    const std::string work = WorkFolder(ftp);
    for (const char* parallel : {"1", "3"}) {
      SCOPED_TRACE(std::string("--parallel ") + parallel);
      TempDir dir;
      WriteTree(dir / "src", tree);
      // A remote folder for each session count, so the second upload cannot pass on files left by
      // the first.
      const std::string remote = std::string("work/up") + parallel + "/";
      ChildResult r = RunCli({"-q", "--parallel", parallel, "put", "-r", dir / "src", Url(ftp, remote)});
      ASSERT_EQ(r.ExitCode, 0) << Describe(r);
      EXPECT_EQ(r.Err, "");
      // Checked on the server's disk before the way back, since a change made going up and undone
      // coming down would stay hidden. The files lie directly in the remote folder, without a src
      // level.
      EXPECT_EQ(ReadTree(ftp.Value("SERVED") + "/" + remote), tree);
      r = RunCli({"--parallel", parallel, "get", "-r", Url(ftp, remote), dir / "back"});
      ASSERT_EQ(r.ExitCode, 0) << Describe(r);
      EXPECT_EQ(ReadTree(dir / "back"), tree);
      // Each file has its remote time (to the second).
      for (const auto& [path, data] : tree.Files) {
        struct stat there {}, here {};
        ASSERT_EQ(stat((ftp.Value("SERVED") + "/" + remote + path).c_str(), &there), 0);
        ASSERT_EQ(stat((dir / "back/" + path).c_str(), &here), 0);
        // The --newer run below relies on this: with equal times the server has nothing newer to
        // offer.
        EXPECT_EQ(here.st_mtim.tv_sec, there.st_mtim.tv_sec) << path;
      }
      // The summary counts files and not folders: 9 listed by name and 30 from the loop make 39.
      EXPECT_NE(r.Err.find("portulan-ftp: " + std::to_string(tree.Files.size()) + " files ("), std::string::npos)
          << r.Err;
      // Again with --newer: nothing to do, everything skipped.
      r = RunCli({"--newer", "--parallel", parallel, "get", "-r", Url(ftp, remote), dir / "back"});
      ASSERT_EQ(r.ExitCode, 0) << Describe(r);
      EXPECT_NE(r.Err.find("portulan-ftp: 0 files (0 B) in "), std::string::npos) << r.Err;
      EXPECT_NE(r.Err.find("; " + std::to_string(tree.Files.size()) + " skipped"), std::string::npos) << r.Err;
    }
  }
}

// More sessions than the server allows one address: the refused ones are
// reported, the others do the work.
TEST(CliVsftpd, ParallelOverTheServersLimit) {
  TestPeer ftp("vsftpd", {{"MAX_PER_IP", "2"}});
  QV_REQUIRE_PEER(ftp);
  const Tree tree = MixedTree();
  WriteTree(ftp.Value("SERVED") + "/tree", tree);
  TempDir dir;
  const ChildResult r = RunCli({"--parallel", "4", "get", "-r", Url(ftp, "tree/"), dir / "copy"});
  // Refused sessions must not turn the exit code into a failure, nor leave their share of the
  // files behind, as the comparison of the trees shows.
  ASSERT_EQ(r.ExitCode, 0) << Describe(r);
  EXPECT_EQ(ReadTree(dir / "copy"), tree);
  // Four sessions are asked for and two allowed, so at least 4 - 2 = 2 are turned away; a further
  // warning would not fail the test.
  EXPECT_GE(Count(r.Err, "warning: session "), 2) << r.Err;
  // 421 is the FTP reply for a service that is not available, here given to a connection over the
  // limit.
  EXPECT_NE(r.Err.find("421"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("(the other sessions go on)"), std::string::npos) << r.Err;
}

// One line for the whole job on a terminal: files done of all, bytes, rate,
// time left; then the summary.
TEST(CliVsftpd, OneProgressLineForTheJob) {
  TestPeer ftp("vsftpd");
  QV_REQUIRE_PEER(ftp);
  const Tree tree = MixedTree();
  WriteTree(ftp.Value("SERVED") + "/tree", tree);
  TempDir dir;
  ChildOptions terminal;
  // Only stderr becomes a terminal, as the progress line is drawn there; stdout stays a pipe.
  terminal.ErrOnTerminal = true;
  const std::string count = std::to_string(tree.Files.size());
  // The limit slows down a job of little more than 300000 bytes, to give the line time to show a
  // rate and the time left.
  const ChildResult r = RunCli({"--limit-rate", "2M", "get", "-r", Url(ftp, "tree/"), dir / "copy"}, terminal);
  ASSERT_EQ(r.ExitCode, 0) << Describe(r);
  // The carriage return in front shows that the line is drawn over the previous one, and the last
  // state must be 39/39.
  EXPECT_NE(r.Err.find("\rfiles " + count + "/" + count + "  "), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("/s  ETA "), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("portulan-ftp: " + count + " files ("), std::string::npos) << r.Err;
  // One line redrawn, not one line per file.
  EXPECT_LT(Count(r.Err, "\n"), 4) << r.Err;
}

}  // namespace
