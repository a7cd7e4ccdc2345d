// The transfer engine without a server, and against a scripted server whose
// listing is hostile: names that would leave the target folder, and a
// local folder that is a link out of it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "transfer/qvJobPaths.h"
#include "transfer/qvTransferJob.h"
#include "tests/ftp/ftpScriptServer.h"

using namespace qv;
using qvtest::CloseData;
using qvtest::FtpScript;
using qvtest::FtpScriptServer;
using qvtest::Pasv;
using qvtest::Say;
using qvtest::SendData;
using qvtest::TransferSteps;

namespace fs = std::filesystem;

namespace {

// A temporary folder, removed with everything in it.
struct TempDir {
  fs::path Path;
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/qv-job-XXXXXX";
    Path = ::mkdtemp(name);
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    // remove_all deletes symbolic links themselves and does not follow them.
    std::error_code ignored;
    fs::remove_all(Path, ignored);
  }
};

std::string ReadFile(const fs::path& APath) {
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a content
  // mismatch in the caller's comparison.
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A loopback port nobody listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, which makes bind pick a free port. getsockname then
  // reads back the number. The socket never calls listen and is closed before the return, so a
  // later connect to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(TransferJob, WithoutAServerEveryFileFailsWithTheReason) {
  TempDir local;
  const int port = ClosedPort();
  TqvJobOptions options;
  // Three sessions meet three queued entries, two files and one tree. The warning count below is
  // tied to this setup, so recheck it when changing either number.
  options.Sessions = 3;
  TqvTransferJob job(
      [port](TqvFtp& AFtp, int) {
        AFtp.SetServer("127.0.0.1");
        AFtp.SetPort(port);
        AFtp.SetUserName("bob");
        AFtp.SetPassword("pw");
        AFtp.SetTimeOut(3000);
      },
      options);
  std::vector<TqvJobWarning> warnings;
  job.OnWarning = [&](void*, const TqvJobWarning& AWarning) { warnings.push_back(AWarning); };
  for (const char* name : {"a.txt", "b.txt"}) job.AddDownload(name, (local.Path / name).string());
  job.AddDownloadTree("/tree", (local.Path / "tree").string());
  job.Start();
  // The assertion ends the test if the job is still running, so the checks below read finished
  // results. The 30-second limit leaves room for the 3-second timeout set on each session.
  ASSERT_TRUE(job.Wait(30000));
  ASSERT_EQ(warnings.size(), 3u);
  for (const TqvJobWarning& w : warnings) {
    EXPECT_EQ(w.Kind, wkSessionFailed);
    EXPECT_EQ(w.Category, jeConnection);
    EXPECT_FALSE(w.Text.empty());
  }
  for (const TqvJobItem& item : job.Items()) {
    SCOPED_TRACE(item.RemotePath);
    EXPECT_EQ(item.State, jsFailed);
    EXPECT_EQ(item.ErrorKind, jeConnection);
    // Each item must carry the same reason that the warnings gave. Calling back() is valid because
    // the size was asserted to be 3 above.
    EXPECT_EQ(item.ErrorText, warnings.back().Text);
  }
  const TqvJobProgress p = job.Progress();
  EXPECT_EQ(p.FilesFailed, 2);
  // The tree counts as a folder, apart from the two files. It fails at its root, since no listing
  // could be fetched.
  EXPECT_EQ(p.FoldersFailed, 1);
  EXPECT_TRUE(p.Idle);
  // Not even the "tree" folder may be created locally when no connection was made.
  EXPECT_TRUE(fs::is_empty(local.Path));
}

TEST(TransferJob, OptionsOutOfRangeAreRefused) {
  auto setup = [](TqvFtp&, int) {};
  // 0 and 17 sit just outside the accepted range, and 16, tried below, is its upper end.
  for (int sessions : {0, 17, -1}) {
    TqvJobOptions options;
    options.Sessions = sessions;
    EXPECT_THROW(TqvTransferJob(setup, options), EqvJobError) << sessions;
  }
  TqvJobOptions options;
  options.Sessions = 16;
  EXPECT_NO_THROW(TqvTransferJob(setup, options));
  EXPECT_THROW(TqvTransferJob(nullptr), EqvJobError);
  TqvTransferJob notStarted(setup);
  // Waiting before Start is an error even with a zero timeout; it does not simply report "not
  // finished".
  EXPECT_THROW(notStarted.Wait(0), EqvJobError);
}

// One listing with every hostile name; the local target holds a folder
// and a file that are links out of it. Only ok.txt may be written, and
// only inside.
TEST(TransferJob, HostileListingWritesNothingOutsideTheTarget) {
  // Target and outside are siblings under one scratch folder, so "../x" would land at scratch/x,
  // where it can be checked and is cleaned up.
  TempDir scratch;
  const fs::path target = scratch.Path / "target";
  const fs::path outside = scratch.Path / "outside";
  fs::create_directories(target);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, target / "sub");
  std::ofstream(outside / "victim.txt") << "victim";
  fs::create_symlink(outside / "victim.txt", target / "link.txt");
  const std::string absolute = (outside / "abs.txt").string();

  // The cdir and pdir entries describe the listed folder and its parent, and must add neither
  // items nor warnings. The last three entries are plain names: "sub" and "link.txt" are hostile
  // only because of the links already on the local disk.
  const std::string listing =
      "type=cdir;modify=20240102030405; /tree\r\n"
      "type=pdir;modify=20240102030405; /\r\n"
      "type=file;size=1;modify=20240102030405; ../x\r\n"
      "type=file;size=1;modify=20240102030405; /etc/x\r\n"
      "type=file;size=1;modify=20240102030405; " + absolute + "\r\n"
      "type=file;size=1;modify=20240102030405; bad\x1b[31mname\r\n"
      "type=file;size=1;modify=20240102030405; ..\\x\r\n"
      "type=OS.unix=slink:/etc;modify=20240102030405; etclink\r\n"
      "type=dir;modify=20240102030405; sub\r\n"
      "type=file;size=3;modify=20240102030405; link.txt\r\n"
      "type=file;size=3;modify=20240102030405; ok.txt\r\n";
  // FEAT offers MLST, and the tree is then listed with MLSD. The only RETR is for ok.txt, and
  // there is no MLSD for /tree/sub, so the script has no answer for fetching a refused entry.
  const FtpScript script =
      FtpScript{{"USER bob", {Say("331 Password required\r\n")}},
                {"PASS pw", {Say("230 Logged in\r\n")}},
                {"FEAT", {Say("211-Features:\r\n MLST type*;size*;modify*;\r\n SIZE\r\n MDTM\r\n211 End\r\n")}},
                {"PWD", {Say("257 \"/\" is the current directory\r\n")}}} +
      TransferSteps() +
      FtpScript{{"PASV", {Pasv()}},
                {"MLSD /tree", {Say("150 Here it comes\r\n"), SendData(listing), CloseData(), Say("226 Done\r\n")}}} +
      // The settings go once a session.
      FtpScript{{"PASV", {Pasv()}},
                {"RETR /tree/ok.txt", {Say("150 Sending\r\n"), SendData("abc"), CloseData(), Say("226 Done\r\n")}}};
  // The machine running the test may already have /etc/x, so its existence is compared before and
  // after, not assumed to be false.
  const bool etcBefore = fs::exists("/etc/x");
  FtpScriptServer server(script);
  TqvTransferJob job([&](TqvFtp& AFtp, int) { qvtest::Configure(AFtp, server); });
  std::vector<TqvJobWarning> warnings;
  job.OnWarning = [&](void*, const TqvJobWarning& AWarning) { warnings.push_back(AWarning); };
  job.AddDownloadTree("/tree", target.string());
  job.Start();
  ASSERT_TRUE(job.Wait(30000));

  // Multisets keep duplicates: "../x" and "/etc/x" both reduce to "x" and must be reported
  // separately.
  std::multiset<std::string> unsafe, links;
  for (const TqvJobWarning& w : warnings) {
    if (w.Kind == wkUnsafeName) unsafe.insert(LastComponent(w.Path));
    if (w.Kind == wkLinkSkipped) links.insert(LastComponent(w.Path));
  }
  // The names that hold a separator are reported under their last part.
  EXPECT_EQ(unsafe,
            (std::multiset<std::string>{"x", "x", "abs.txt", "bad\x1b[31mname", "..\\x", "sub", "link.txt"}));
  EXPECT_EQ(links, std::multiset<std::string>{"etclink"});
  // Five names are bad in themselves (two "x", "abs.txt", the one with the escape character, and
  // "..\x"). "sub" and "link.txt" bring the total to 7, while "etclink" is counted as a skipped
  // link instead.
  EXPECT_EQ(job.Progress().UnsafeNames, 7);

  TqvJobItem sub, ok;
  for (const TqvJobItem& item : job.Items()) {
    if (LastComponent(item.LocalPath) == "sub") sub = item;
    if (LastComponent(item.LocalPath) == "ok.txt") ok = item;
  }
  // A folder that is locally a link is skipped, not failed, and the error kind tells why.
  EXPECT_EQ(sub.State, jsSkipped);
  EXPECT_EQ(sub.ErrorKind, jeUnsafeName);
  EXPECT_EQ(ok.State, jsDone) << ok.ErrorText;
  EXPECT_EQ(ReadFile(target / "ok.txt"), "abc");
  struct stat st {};
  ASSERT_EQ(::stat((target / "ok.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1704164645);  // the modify fact, 2024-01-02 03:04:05 UTC

  std::set<std::string> outsideNames;
  for (const auto& e : fs::directory_iterator(outside)) outsideNames.insert(e.path().filename().string());
  // A file created through the "sub" link or by the absolute name would appear here. The next
  // check covers the other route, overwriting victim.txt through link.txt.
  EXPECT_EQ(outsideNames, std::set<std::string>{"victim.txt"});
  EXPECT_EQ(ReadFile(outside / "victim.txt"), "victim");
  // is_symlink looks at the link itself, so this also fails if the link was replaced by a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(target / "link.txt"));
  EXPECT_FALSE(fs::exists(scratch.Path / "x"));
  EXPECT_EQ(fs::exists("/etc/x"), etcBefore);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.insert(e.path().filename().string());
  // Only ok.txt is new; "sub" and "link.txt" were there from the setup. A local "etclink" or a
  // file with the escape character in its name would break the match.
  EXPECT_EQ(names, (std::set<std::string>{"ok.txt", "sub", "link.txt"}));
  qvtest::ExpectScriptDone(server);
}

}  // namespace
