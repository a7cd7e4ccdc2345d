// The transfer engine against real servers (tests/peers): trees mirrored
// both ways, parallel sessions, a server that limits sessions per address,
// cancel and resume, partial targets, newer files, the queue's controls.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "transfer/qvJobPaths.h"
#include "transfer/qvTransferJob.h"
#include "tests/ftp/ftpTestSupport.h"
#include "tests/peers/qvTestPeers.h"

using namespace qv;
using qvtest::TestPeer;

namespace fs = std::filesystem;

namespace {

// Two minutes, given to each Wait on its own. It is a limit for a hanging job, far above the few
// seconds the throttled transfers need.
constexpr int kJobTimeOutMs = 120000;

// Files by path below the root, folders, and links (not followed).
struct Tree {
  std::map<std::string, std::string> Files;
  std::set<std::string> Folders;
  std::set<std::string> Links;
  // Compares contents, folders and links together, so a missing empty folder or an unexpected link
  // fails a test just like wrong data does.
  bool operator==(const Tree&) const = default;
};

// GoogleTest finds this function through the argument's namespace and calls it for failed
// comparisons. It prints sizes instead of contents, since some files hold megabytes of random
// bytes.
void PrintTo(const Tree& ATree, std::ostream* AOut) {
  for (const auto& [path, data] : ATree.Files) *AOut << "\n  " << path << " (" << data.size() << " bytes)";
  for (const auto& path : ATree.Folders) *AOut << "\n  " << path << "/";
  for (const auto& path : ATree.Links) *AOut << "\n  " << path << " ->";
}

std::string ReadFile(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& APath, const std::string& AData) {
  std::ofstream(APath, std::ios::binary | std::ios::trunc) << AData;
}

Tree ReadTree(const fs::path& ARoot) {
  Tree tree;
  // By default the iterator does not descend into links to folders, so a linked folder shows up as
  // one link and not as a second copy of its files.
  for (auto it = fs::recursive_directory_iterator(ARoot); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), ARoot).string();
    // Has to come before the folder test: is_directory follows links, and a link to a folder would
    // be recorded as a folder.
    if (it->is_symlink())
      tree.Links.insert(rel);
    else if (it->is_directory())
      tree.Folders.insert(rel);
    else
      tree.Files[rel] = ReadFile(it->path());
  }
  return tree;
}

// Owned by the test user, so that the servers may write there.
void GiveToTestUser(const fs::path& APath) {
  const passwd* user = ::getpwnam("ftptest");
  ASSERT_NE(user, nullptr);
  // lchown changes a link itself and not the file it points to. A failed ASSERT leaves just this
  // helper; the caller goes on, with the test marked as failed.
  ASSERT_EQ(::lchown(APath.c_str(), user->pw_uid, user->pw_gid), 0);
}

void WriteTree(const fs::path& ARoot, const Tree& ATree, bool AForTestUser = false) {
  fs::create_directories(ARoot);
  // Set explicitly because create_directories is subject to the umask, and the server's user must
  // be able to enter and list the folder.
  fs::permissions(ARoot, fs::perms(0755));
  for (const auto& folder : ATree.Folders) {
    fs::create_directories(ARoot / folder);
    fs::permissions(ARoot / folder, fs::perms(0755));
  }
  for (const auto& [path, data] : ATree.Files) {
    // Creates parents that Folders does not name, but those keep the mode the umask gives them. A
    // tree that is compared afterwards has to name them anyway, as ReadTree reports them.
    fs::create_directories((ARoot / path).parent_path());
    WriteFile(ARoot / path, data);
  }
  if (!AForTestUser) return;
  GiveToTestUser(ARoot);
  // Runs after everything has been written, so that files and folders made along the way change
  // owner too.
  for (const auto& e : fs::recursive_directory_iterator(ARoot)) GiveToTestUser(e.path());
}

std::string RandomBytes(std::size_t ASize, unsigned ASeed) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated and different
  // seeds tell files apart. The conversion to char keeps the low eight bits of each number.
  std::mt19937 random(ASeed);
  std::string s(ASize, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// The literal is split before the e, which would otherwise be read as one more digit of the escape
// \x9F.
const std::string kUtf8 = "Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // Grüße-日本語

// Nested folders, empty ones, names with spaces and non-ASCII characters.
Tree MixedTree() {
  Tree t;
  t.Files = {{"a.txt", "alpha\n"},
             {"file with space.txt", "spaces\n"},
             {kUtf8 + ".txt", "unicode\n"},
             {"empty.txt", ""},
             {"sub/nested.bin", RandomBytes(100000, 1)},
             {"sub/deeper/d.txt", "deep\n"},
             {"sub/deeper/deepest/e.txt", "deepest\n"},
             {"space dir/x y.txt", "x y\n"},
             {kUtf8 + "/\xC3\xBC.txt", "\xC3\xBC\n"}};
  // Names the parents of the files as well, because equality with ReadTree needs them. "empty" and
  // "sub/empty too" hold no file, so they arrive just when folders are transferred in their own
  // right.
  t.Folders = {"sub", "sub/deeper", "sub/deeper/deepest", "space dir", kUtf8, "empty", "sub/empty too"};
  return t;
}

// AFolders folders of AEach files of ASize random bytes.
Tree ManyFiles(int AFolders, int AEach, std::size_t ASize) {
  Tree t;
  for (int f = 0; f < AFolders; ++f) {
    // The seed below is f * 1000 + i, so file 7 of folder 2 uses 2007. Contents therefore differ
    // between files as long as a folder has at most 1000 of them, and a mix-up between sessions
    // shows.
    const std::string folder = "f" + std::to_string(f);
    t.Folders.insert(folder);
    for (int i = 0; i < AEach; ++i)
      t.Files[folder + "/file" + std::to_string(i) + ".bin"] = RandomBytes(ASize, static_cast<unsigned>(f * 1000 + i));
  }
  return t;
}

// A session as the peer's test user, passive; ABitsPerSec slows the data.
TqvJobSessionSetup Login(const TestPeer& APeer, int ABitsPerSec = 0, const std::string& APassword = {}) {
  const int port = APeer.Port();
  const std::string user = APeer.Value("USER");
  // An empty argument means the peer's own password; a test passes a wrong one to provoke a
  // refused login.
  const std::string password = APassword.empty() ? APeer.Value("PASS") : APassword;
  // Captured by value, because the job calls this later, once the local variables of Login are
  // gone.
  return [=](TqvFtp& AFtp, int) {
    AFtp.SetServer("127.0.0.1");
    AFtp.SetPort(port);
    AFtp.SetUserName(user);
    AFtp.SetPassword(password);
    AFtp.SetPassiveMode(true);
    AFtp.SetTimeOut(10000);
    AFtp.SetBitsPerSec(ABitsPerSec);
  };
}

// What a job reported; events come serialized, and Wait makes them visible.
struct Record {
  std::vector<TqvJobWarning> Warnings;
  std::vector<TqvJobItem> Started;
  std::vector<TqvJobItem> Finished;

  // The handlers hold the address of this record, so it must not be moved or copied once attached.
  // Attach it before Start, or early events are missed.
  void Attach(TqvTransferJob& AJob) {
    AJob.OnWarning = [this](void*, const TqvJobWarning& AWarning) { Warnings.push_back(AWarning); };
    AJob.OnItemStarted = [this](void*, const TqvJobItem& AItem) { Started.push_back(AItem); };
    AJob.OnItemFinished = [this](void*, const TqvJobItem& AItem) { Finished.push_back(AItem); };
  }
  int Count(TqvJobWarningKind AKind) const {
    return static_cast<int>(std::count_if(Warnings.begin(), Warnings.end(),
                                          [&](const TqvJobWarning& w) { return w.Kind == AKind; }));
  }
};

std::vector<TqvJobItem> Files(const TqvTransferJob& AJob) {
  std::vector<TqvJobItem> files;
  for (const TqvJobItem& item : AJob.Items())
    if (item.Kind == ikFile) files.push_back(item);
  return files;
}

// The item whose local path ends in ASuffix.
TqvJobItem ItemOf(const TqvTransferJob& AJob, const std::string& ASuffix) {
  // The first match wins and the test is on plain text, so a suffix must be unique among the
  // items: "b.txt" would also match "ab.txt".
  for (const TqvJobItem& item : AJob.Items())
    if (item.LocalPath.size() >= ASuffix.size() &&
        item.LocalPath.compare(item.LocalPath.size() - ASuffix.size(), ASuffix.size(), ASuffix) == 0)
      return item;
  // Records the failure and hands back an empty item, so the caller's later checks fail too
  // instead of stopping the test.
  ADD_FAILURE() << "no item for " << ASuffix;
  return {};
}

void ExpectAllDone(const TqvTransferJob& AJob) {
  // Covers folders as well as files. A skipped item counts as a failure here, so this suits just
  // jobs that are expected to transfer everything.
  for (const TqvJobItem& item : AJob.Items())
    EXPECT_TRUE(item.State == jsDone) << item.LocalPath << ": " << item.State << " " << item.ErrorText;
}

struct TempDir {
  fs::path Path;
  TempDir() {
    // mkdtemp fills in the X characters within this array, so it must be writable; Path takes a
    // copy.
    char name[] = "/tmp/qv-job-XXXXXX";
    Path = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(Path, ignored);
  }
};

// A folder below the upload folder of the peer, unique to the test.
std::string UploadFolder(const std::string& AName) { return "/upload/" + AName + "-" + std::to_string(::getpid()); }

// ---------------------------------------------------------------------------

class JobPeer : public testing::TestWithParam<const char*> {};

std::string PeerName(const testing::TestParamInfo<const char*>& AInfo) {
  std::string name = AInfo.param;
  // GoogleTest allows letters, digits and underscores in a parameter's name, so "pure-ftpd"
  // becomes "pure_ftpd".
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The two halves depend on each other: the upload sends back the folder that the download made.
// Comparing its result with the original tree therefore checks the whole round trip.
TEST_P(JobPeer, MirrorsATreeDownAndUp) {
  TestPeer peer(GetParam());
  QV_REQUIRE_PEER(peer);
  const fs::path served = peer.Value("SERVED");
  Tree tree = MixedTree();
  WriteTree(served / "tree", tree);
  // Links on either side stay behind: without FollowLinks they are not followed.
  fs::create_symlink("a.txt", served / "tree" / "link.txt");
  // With the link to a file above, this makes two links on the server, the number of warnings
  // expected further down.
  fs::create_directory_symlink("sub", served / "tree" / "sub-link");
  TempDir local;

  {
    TqvTransferJob job(Login(peer));
    Record record;
    record.Attach(job);
    job.AddDownloadTree("/tree", (local.Path / "down").string());
    job.Start();
    ASSERT_TRUE(job.Wait(kJobTimeOutMs));
    ExpectAllDone(job);
    // The expected tree lists no links, so this also shows that neither link was recreated or
    // copied as a file.
    EXPECT_EQ(ReadTree(local.Path / "down"), tree);
    EXPECT_EQ(record.Count(wkLinkSkipped), 2);
    const TqvJobProgress p = job.Progress();
    EXPECT_EQ(p.FilesTotal, static_cast<int>(tree.Files.size()));
    EXPECT_EQ(p.FilesDone, p.FilesTotal);
    std::int64_t bytes = 0;
    for (const auto& [path, data] : tree.Files) bytes += static_cast<std::int64_t>(data.size());
    EXPECT_EQ(p.BytesTotal, bytes);
    EXPECT_EQ(p.BytesDone, bytes);
    // Equal to BytesDone because nothing was resumed or skipped: each byte of the result crossed
    // the connection in this job.
    EXPECT_EQ(p.BytesTransferred, bytes);
    EXPECT_EQ(p.UnsafeNames, 0);
  }
  {
    fs::create_symlink("a.txt", local.Path / "down" / "local-link.txt");
    // The escape character makes this name unsafe, so the upload has to leave the file out and
    // report it. The rest of the tree must still arrive.
    WriteFile(local.Path / "down" / "bad\x1b[2Jname.txt", "hostile\n");
    const std::string remote = UploadFolder("mirror");
    TqvTransferJob job(Login(peer));
    Record record;
    record.Attach(job);
    // None of the folders "made", "on", "the" and "way" exists on the server, so the job has to
    // create the chain before the first file.
    job.AddUploadTree((local.Path / "down").string(), remote + "/made/on/the/way");
    job.Start();
    ASSERT_TRUE(job.Wait(kJobTimeOutMs));
    ExpectAllDone(job);
    // Compared with the original tree and not with the local folder, which by now holds a link and
    // a badly named file that must stay behind.
    EXPECT_EQ(ReadTree(served.string() + remote + "/made/on/the/way"), tree);
    EXPECT_EQ(record.Count(wkLinkSkipped), 1);
    EXPECT_EQ(record.Count(wkUnsafeName), 1);
    EXPECT_EQ(job.Progress().UnsafeNames, 1);
  }
}

TEST_P(JobPeer, FollowsLinksOnlyWhenAsked) {
  TestPeer peer(GetParam());
  QV_REQUIRE_PEER(peer);
  const fs::path served = peer.Value("SERVED");
  const Tree tree{{{"a.txt", "alpha\n"}, {"sub/b.txt", "beta\n"}}, {"sub"}, {}};
  WriteTree(served / "tree", tree);
  fs::create_symlink("a.txt", served / "tree" / "link.txt");
  fs::create_directory_symlink("sub", served / "tree" / "sub-link");
  // Once followed, a link leaves no trace in the copy: link.txt becomes an ordinary file with the
  // contents of a.txt, and sub-link a real folder with its own b.txt.
  Tree followed = tree;
  followed.Files["link.txt"] = "alpha\n";
  followed.Files["sub-link/b.txt"] = "beta\n";
  followed.Folders.insert("sub-link");
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "followed" : "not followed");
    TempDir local;
    TqvJobOptions options;
    options.FollowLinks = follow;
    TqvTransferJob job(Login(peer), options);
    Record record;
    record.Attach(job);
    job.AddDownloadTree("/tree", local.Path.string());
    job.Start();
    ASSERT_TRUE(job.Wait(kJobTimeOutMs));
    ExpectAllDone(job);
    EXPECT_EQ(ReadTree(local.Path), follow ? followed : tree);
    // Each of the two links is reported when it is left behind; when links are followed there is
    // nothing to report.
    EXPECT_EQ(record.Count(wkLinkSkipped), follow ? 0 : 2);
  }
}

TEST_P(JobPeer, ParallelSessionsShareTheQueue) {
  TestPeer peer(GetParam());
  QV_REQUIRE_PEER(peer);
  const fs::path served = peer.Value("SERVED");
  // 4 folders with 50 files make 200 small files, so there is enough work in the queue for several
  // sessions to take a share.
  const Tree tree = ManyFiles(4, 50, 4096);
  WriteTree(served / "many", tree);
  TempDir local;
  TqvJobOptions options;
  options.Sessions = 4;
  // The order matters: the download fills the local folder that the upload then uses as its
  // source.
  for (TqvJobDirection direction : {jdDownload, jdUpload}) {
    SCOPED_TRACE(direction == jdDownload ? "download" : "upload");
    const std::string remote = UploadFolder("many");
    TqvTransferJob job(Login(peer), options);
    if (direction == jdDownload)
      job.AddDownloadTree("/many", (local.Path / "many").string());
    else
      job.AddUploadTree((local.Path / "many").string(), remote);
    job.Start();
    ASSERT_TRUE(job.Wait(kJobTimeOutMs));
    ExpectAllDone(job);
    EXPECT_EQ(ReadTree(direction == jdDownload ? local.Path / "many" : fs::path(served.string() + remote)), tree);
    // Collects the session numbers noted on the finished files. At least two are demanded, not
    // four, because how the work is divided depends on timing.
    std::set<int> sessions;
    for (const TqvJobItem& item : Files(job)) sessions.insert(item.Session);
    EXPECT_GT(sessions.size(), 1u) << "one session did all the work";
    // Sessions end idle after the work is done; a failed one would be noticed here even if the
    // others had covered for it.
    for (const TqvJobSessionInfo& s : job.Sessions()) EXPECT_EQ(s.State, ssIdle) << s.ErrorText;
  }
}

TEST_P(JobPeer, CancelledMidwayResumesToEqualFiles) {
  TestPeer peer(GetParam());
  QV_REQUIRE_PEER(peer);
  const fs::path served = peer.Value("SERVED");
  Tree tree;
  tree.Folders = {"big"};
  // 3 << 20 is 3 MiB, so the three large files add up to the 9 MiB that leave time for a cancel in
  // the middle. The small ones show what happens to files that are finished or still queued at
  // that moment.
  for (int i = 0; i < 3; ++i) tree.Files["big/part" + std::to_string(i) + ".bin"] = RandomBytes(3 << 20, 40 + i);
  for (int i = 0; i < 4; ++i) tree.Files["small" + std::to_string(i) + ".txt"] = "small " + std::to_string(i) + "\n";
  for (TqvJobDirection direction : {jdDownload, jdUpload}) {
    SCOPED_TRACE(direction == jdDownload ? "download" : "upload");
    TempDir local;
    const std::string remote = UploadFolder(direction == jdDownload ? "cancel-down" : "cancel-up");
    const fs::path source = direction == jdDownload ? served / "cancel" : local.Path / "source";
    const fs::path target = direction == jdDownload ? local.Path / "target" : fs::path(served.string() + remote);
    WriteTree(source, tree);
    // Used for both jobs, so the second one has exactly the same source and target as the one that
    // was cancelled.
    auto add = [&](TqvTransferJob& AJob) {
      if (direction == jdDownload)
        AJob.AddDownloadTree("/cancel", target.string());
      else
        AJob.AddUploadTree(source.string(), remote);
    };
    TqvJobOptions options;
    options.Sessions = 2;
    {
      // 32 Mbit/s: 9 MiB take over two seconds; the cancel comes after 2 MiB.
      TqvTransferJob job(Login(peer, 32000000), options);
      Record record;
      record.Attach(job);
      // Atomic because the progress handler sets it during the transfer and the test reads it
      // afterwards. The exchange lets just the first call past the limit of 2 MiB cancel the job.
      std::atomic<bool> cancelled{false};
      job.OnProgress = [&](void*, const TqvJobProgress& AProgress) {
        if (AProgress.BytesTransferred >= (2 << 20) && !cancelled.exchange(true)) job.Cancel();
      };
      add(job);
      job.Start();
      ASSERT_TRUE(job.Wait(kJobTimeOutMs));
      ASSERT_TRUE(cancelled);
      int partial = 0;
      for (const TqvJobItem& item : Files(job)) {
        SCOPED_TRACE(item.LocalPath);
        ASSERT_TRUE(item.State == jsDone || item.State == jsCancelled) << item.ErrorText;
        if (item.State == jsDone) continue;
        EXPECT_EQ(item.ErrorKind, jeCancelled);
        // A file that was cancelled before its transfer began has no partial target, so there is
        // no size to check.
        if (!item.Partial) continue;
        ++partial;
        EXPECT_GT(item.BytesDone, 0);
        EXPECT_LT(item.BytesDone, item.Size);
        if (direction == jdDownload) {
          // The reported count must equal what is on disk, as a later resume continues from the
          // length of the target.
          EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(item.LocalPath)), item.BytesDone);
        }
      }
      // Without this check the test could pass although the cancel fell between two files and
      // nothing was left to resume.
      EXPECT_GT(partial, 0) << "no transfer was cut short";
      // A cancelled file is never reported done.
      for (const TqvJobItem& item : record.Finished)
        if (item.State == jsDone) {
          EXPECT_FALSE(item.Partial) << item.LocalPath;
        }
    }
    // The second job runs without the speed limit and knows nothing of the first; it has to work
    // out from the targets what remains.
    options.Resume = true;
    TqvTransferJob job(Login(peer), options);
    add(job);
    job.Start();
    ASSERT_TRUE(job.Wait(kJobTimeOutMs));
    const std::vector<TqvJobItem> files = Files(job);
    // Files completed before the cancel may be skipped now, so both states are right here.
    for (const TqvJobItem& item : files)
      EXPECT_TRUE(item.State == jsDone || item.State == jsSkipped) << item.LocalPath << ": " << item.ErrorText;
    // Final equality alone would also hold if everything had been sent afresh, so at least one
    // file must report that it was continued.
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const TqvJobItem& i) { return i.Resumed; }));
    EXPECT_EQ(ReadTree(target), tree);
  }
}

TEST_P(JobPeer, ResumeContinuesShorterTargetsOnly) {
  TestPeer peer(GetParam());
  QV_REQUIRE_PEER(peer);
  const fs::path served = peer.Value("SERVED");
  // The sources share these 300000 bytes. The prefix case already holds 123457 of them, which
  // leaves 176543 to transfer; the longer target cannot be continued and must be replaced as a
  // whole.
  const std::string data = RandomBytes(300000, 7);
  const struct {
    const char* Name;
    std::string Target;  // what the target holds before; "-": nothing
    TqvJobItemState State;
    bool Resumed;
  } cases[] = {
      {"prefix.bin", data.substr(0, 123457), jsDone, true},
      {"complete.bin", data, jsSkipped, false},
      {"longer.bin", data + "trailing garbage", jsDone, false},
      {"missing.bin", "-", jsDone, false},
  };
  // A tree's items know their targets from its listing; single files ask.
  const struct {
    bool Single;
    TqvJobDirection Direction;
  } runs[] = {{false, jdDownload}, {false, jdUpload}, {true, jdDownload}, {true, jdUpload}};
  for (const auto& run : runs) {
    const bool single = run.Single;
    const TqvJobDirection direction = run.Direction;
    SCOPED_TRACE(std::string(direction == jdDownload ? "download" : "upload") + (single ? " of files" : " of a tree"));
    TempDir local;
    const std::string remote = UploadFolder(std::string(direction == jdDownload ? "resume-down" : "resume-up") +
                                            (single ? "-files" : "-tree"));
    const fs::path source =
        direction == jdDownload ? served / (single ? "resume-files" : "resume-tree") : local.Path / "source";
    const fs::path target = direction == jdDownload ? local.Path / "target" : fs::path(served.string() + remote);
    Tree sourceTree, targetTree;
    for (const auto& c : cases) {
      sourceTree.Files[c.Name] = data;
      // The dash keeps the name out of the target tree, so that case starts with no file at all.
      if (c.Target != "-") targetTree.Files[c.Name] = c.Target;
    }
    WriteTree(source, sourceTree);
    // For an upload the targets lie in the server's folder and must belong to its user, or the
    // server could not append to them or replace them.
    WriteTree(target, targetTree, direction == jdUpload);
    TqvJobOptions options;
    options.Resume = true;
    TqvTransferJob job(Login(peer), options);
    // The served folder is the server's root, so the last part of the source path is also its
    // remote name. This is used for downloads.
    const std::string remoteSource = "/" + source.filename().string();
    for (const auto& c : cases) {
      if (!single) break;
      if (direction == jdDownload)
        job.AddDownload(remoteSource + "/" + c.Name, (target / c.Name).string());
      else
        job.AddUpload((source / c.Name).string(), remote + "/" + c.Name);
    }
    if (!single && direction == jdDownload) job.AddDownloadTree(remoteSource, target.string());
    if (!single && direction == jdUpload) job.AddUploadTree(source.string(), remote);
    job.Start();
    ASSERT_TRUE(job.Wait(kJobTimeOutMs));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      const TqvJobItem item = ItemOf(job, c.Name);
      EXPECT_EQ(item.State, c.State) << item.ErrorText;
      EXPECT_EQ(item.Resumed, c.Resumed);
      // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch does not print hundreds
      // of thousands of random bytes.
      EXPECT_TRUE(ReadFile(target / c.Name) == data);
    }
  }
}

TEST_P(JobPeer, NewerSkipsFilesThatMatch) {
  TestPeer peer(GetParam());
  QV_REQUIRE_PEER(peer);
  const fs::path served = peer.Value("SERVED");
  Tree tree{{{"same.txt", "unchanged\n"}, {"sub/touched.txt", "old text\n"}, {"sub/grown.txt", "short\n"}}, {"sub"}, {}};
  for (TqvJobDirection direction : {jdDownload, jdUpload}) {
    SCOPED_TRACE(direction == jdDownload ? "download" : "upload");
    TempDir local;
    const std::string remote = UploadFolder(direction == jdDownload ? "newer-down" : "newer-up");
    const fs::path source = direction == jdDownload ? served / "newer" : local.Path / "source";
    const fs::path target = direction == jdDownload ? local.Path / "target" : fs::path(served.string() + remote);
    WriteTree(source, tree);
    TqvJobOptions options;
    options.Newer = true;
    // A run: which files it transferred (by name).
    auto run = [&] {
      // Each run makes a new job, so a file can be skipped just because of what the source and
      // target look like, not because an earlier job remembers it.
      TqvTransferJob job(Login(peer), options);
      if (direction == jdDownload)
        job.AddDownloadTree("/newer", target.string());
      else
        job.AddUploadTree(source.string(), remote);
      job.Start();
      EXPECT_TRUE(job.Wait(kJobTimeOutMs));
      std::set<std::string> done;
      for (const TqvJobItem& item : Files(job)) {
        EXPECT_TRUE(item.State == jsDone || item.State == jsSkipped) << item.LocalPath << ": " << item.ErrorText;
        if (item.State == jsDone) done.insert(LastComponent(item.LocalPath));
      }
      return done;
    };
    EXPECT_EQ(run(), (std::set<std::string>{"same.txt", "touched.txt", "grown.txt"}));
    // A second run without changes must transfer nothing. This depends on the first run leaving
    // targets whose size and time count as matching.
    EXPECT_EQ(run(), std::set<std::string>{});
    // The same size but a newer time, and another size.
    WriteFile(source / "sub/touched.txt", "new text\n");
    // "old text" and "new text" have the same length, so the time is the one sign of the change.
    // An hour ahead puts the source clearly past the target, whatever the resolution of the listed
    // times.
    fs::last_write_time(source / "sub/touched.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
    WriteFile(source / "sub/grown.txt", "a longer text\n");
    // same.txt must not appear again: a change to its neighbours is no reason to send it.
    EXPECT_EQ(run(), (std::set<std::string>{"touched.txt", "grown.txt"}));
    Tree changed = tree;
    changed.Files["sub/touched.txt"] = "new text\n";
    changed.Files["sub/grown.txt"] = "a longer text\n";
    EXPECT_EQ(ReadTree(target), changed);
  }
}

// One session asks the next file's time and data port while the last one is
// finished: whatever the next item turns out to be (refused, failing here,
// a folder), each file keeps its own bytes and its own time.
TEST_P(JobPeer, QuestionsSentAheadStayWithTheirFile) {
  TestPeer peer(GetParam());
  QV_REQUIRE_PEER(peer);
  const fs::path served = peer.Value("SERVED");
  Tree tree;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "e.txt", "sub/s.txt"})
    tree.Files[name] = std::string(name) + " " + RandomBytes(1000 + std::strlen(name), 7);
  tree.Folders = {"sub"};
  WriteTree(served / "ahead", tree);
  // A time of its own for each file, a day apart.
  const std::time_t base = std::time(nullptr) - 40 * 86400;
  // The map is sorted by name, so a.txt gets day 0, b.txt day 1 and so on up to sub/s.txt with day
  // 4. Starting 40 days back keeps the times in the past.
  int day = 0;
  for (const auto& [name, data] : tree.Files) {
    const timespec times[2] = {{base + 86400 * day, 0}, {base + 86400 * day, 0}};
    ++day;
    ASSERT_EQ(::utimensat(AT_FDCWD, (served / "ahead" / name).c_str(), times, 0), 0);
  }
  TempDir local;
  // A folder stands where c.txt is to be written, so that item fails on the local side although
  // the server would deliver the file.
  fs::create_directories(local.Path / "in the way");
  TqvTransferJob job(Login(peer), TqvJobOptions{});
  struct Queued {
    const char* Remote;
    std::string Local;
    TqvJobItemState State;
  };
  // Good and failing items alternate, so each failure is followed by a file that must not inherit
  // the answers meant for the one before it.
  const Queued queued[] = {
      {"a.txt", (local.Path / "a.txt").string(), jsDone},
      {"missing.txt", (local.Path / "missing.txt").string(), jsFailed},
      {"b.txt", (local.Path / "b.txt").string(), jsDone},
      {"c.txt", (local.Path / "in the way").string(), jsFailed},
      {"e.txt", (local.Path / "e.txt").string(), jsDone},
  };
  // Found by id because the job also lists items that came from the folder tree; those have no
  // entry here and are expected to succeed.
  std::map<std::uint64_t, const Queued*> byId;
  for (const Queued& q : queued) byId[job.AddDownload(std::string("/ahead/") + q.Remote, q.Local)] = &q;
  job.AddDownloadTree("/ahead/sub", (local.Path / "sub").string());
  job.Start();
  ASSERT_TRUE(job.Wait(kJobTimeOutMs));
  for (const TqvJobItem& item : job.Items()) {
    const auto it = byId.find(item.Id);
    if (it == byId.end()) {
      EXPECT_EQ(item.State, jsDone) << item.LocalPath << ": " << item.ErrorText;
      continue;
    }
    const Queued& q = *it->second;
    SCOPED_TRACE(q.Remote);
    EXPECT_EQ(item.State, q.State) << item.ErrorText;
    if (q.State != jsDone) continue;
    EXPECT_EQ(ReadFile(q.Local), tree.Files.at(q.Remote));
    struct stat mine {}, theirs {};
    ASSERT_EQ(::stat(q.Local.c_str(), &mine), 0);
    ASSERT_EQ(::stat((served / "ahead" / q.Remote).c_str(), &theirs), 0);
    // The times were set a day apart, so a file with its neighbour's time would be off by at least
    // 86400 seconds.
    EXPECT_EQ(mine.st_mtime, theirs.st_mtime);
  }
  EXPECT_EQ(ReadFile(local.Path / "sub/s.txt"), tree.Files.at("sub/s.txt"));
}

// Runs each JobPeer test once against both servers, so the tests above may not rely on the habits
// of one of them.
INSTANTIATE_TEST_SUITE_P(Servers, JobPeer, testing::Values("vsftpd", "pure-ftpd"), PeerName);

// ---------------------------------------------------------------------------

TEST(JobVsftpd, SessionsOverTheServersLimitLeaveTheWorkToTheOthers) {
  // The server admits two sessions from one address while the job below asks for four, so two of
  // them are turned away.
  TestPeer peer("vsftpd", {{"MAX_PER_IP", "2"}});
  QV_REQUIRE_PEER(peer);
  const fs::path served = peer.Value("SERVED");
  const Tree tree = ManyFiles(2, 15, 2048);
  WriteTree(served / "limited", tree);
  TempDir local;
  TqvJobOptions options;
  options.Sessions = 4;
  TqvTransferJob job(Login(peer), options);
  Record record;
  record.Attach(job);
  job.AddDownloadTree("/limited", local.Path.string());
  job.Start();
  ASSERT_TRUE(job.Wait(kJobTimeOutMs));
  ASSERT_EQ(record.Count(wkSessionFailed), 2);
  for (const TqvJobWarning& w : record.Warnings) {
    EXPECT_EQ(w.Category, jeConnection);
    // 421 is the FTP reply for a service that is not available, which the server sends before it
    // closes the extra connection. The warning has to carry the server's own text.
    EXPECT_NE(w.Text.find("421"), std::string::npos) << w.Text;
  }
  // Losing two sessions must not cost a file: the remaining two take over the whole queue of 30.
  ExpectAllDone(job);
  EXPECT_EQ(ReadTree(local.Path), tree);
  int failed = 0;
  // The comparison counts as 1 or 0, so the sum is the number of failed sessions.
  for (const TqvJobSessionInfo& s : job.Sessions()) failed += s.State == ssFailed;
  EXPECT_EQ(failed, 2);
}

TEST(JobVsftpd, AWrongPasswordFailsEveryFileAsALogin) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  TempDir local;
  TqvJobOptions options;
  options.Sessions = 2;
  TqvTransferJob job(Login(peer, 0, "wrong-password"), options);
  Record record;
  record.Attach(job);
  job.AddDownload("small.txt", (local.Path / "small.txt").string());
  // A folder tree is queued besides the single file, so the login error must also reach an item
  // that could not even be listed.
  job.AddDownloadTree("/subdir", (local.Path / "subdir").string());
  job.Start();
  ASSERT_TRUE(job.Wait(kJobTimeOutMs));
  EXPECT_EQ(record.Count(wkSessionFailed), 2);
  for (const TqvJobItem& item : job.Items()) {
    EXPECT_EQ(item.State, jsFailed);
    EXPECT_EQ(item.ErrorKind, jeLogin);
    // 530 is the FTP reply for "not logged in". The four characters include the space, so the text
    // must begin with the reply line itself.
    EXPECT_EQ(item.ErrorText.substr(0, 4), "530 ");
  }
  // Nothing may be created before a login has succeeded, neither an empty small.txt nor the local
  // folder for the tree.
  EXPECT_TRUE(fs::is_empty(local.Path));
}

// Order, cancel of one item (queued, and mid-transfer), retry of a failed
// and of a cancelled one.
TEST(JobVsftpd, QueueControls) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  const fs::path served = peer.Value("SERVED");
  const std::string big = ReadFile(served / "big.bin");
  TempDir local;
  // 40 Mbit/s: big.bin takes two seconds.
  TqvTransferJob job(Login(peer, 40000000));
  Record record;
  record.Attach(job);
  // Atomic because the handler below may read it while the job runs. It is set before Start, so
  // the comparison has the real id by the time the first event arrives.
  std::atomic<std::uint64_t> bigId{0};
  std::atomic<bool> bigCancelled{false};
  job.OnItemProgress = [&](void*, const TqvJobItem& AItem) {
    // Cancels once 1 MiB has arrived, from within the job's own event. The exchange prevents a
    // second call if more progress is reported before the transfer stops.
    if (AItem.Id == bigId && AItem.BytesDone >= (1 << 20) && !bigCancelled.exchange(true)) job.CancelItem(AItem.Id);
  };
  auto at = [&](const char* AName) { return (local.Path / AName).string(); };
  const std::uint64_t a = job.AddDownload("small.txt", at("a.txt"));
  const std::uint64_t b = job.AddDownload("small.txt", at("b.txt"));
  const std::uint64_t c = job.AddDownload("/subdir/nested.txt", at("c.txt"));
  const std::uint64_t missing = job.AddDownload("no-such-file.txt", at("missing.txt"));
  bigId = job.AddDownload("big.bin", at("big.bin"));
  // A device keeps nothing to measure: the bytes moved are counted.
  const std::uint64_t null = job.AddDownload("small.txt", "/dev/null");
  // Moves the third download to the front of the queue, before the job has started.
  ASSERT_TRUE(job.MoveItem(c, 0));
  ASSERT_TRUE(job.CancelItem(b));
  // The item is already cancelled, so a second cancel has nothing to do and says so.
  EXPECT_FALSE(job.CancelItem(b));
  job.Start();
  ASSERT_TRUE(job.Wait(kJobTimeOutMs));

  std::vector<std::uint64_t> started;
  for (const TqvJobItem& item : record.Started) started.push_back(item.Id);
  // c comes first because it was moved, b is missing because it was cancelled while queued, and
  // the others keep the order in which they were added.
  EXPECT_EQ(started, (std::vector<std::uint64_t>{c, a, missing, bigId, null}));
  TqvJobItem item;
  ASSERT_TRUE(job.FindItem(b, item));
  EXPECT_EQ(item.State, jsCancelled);
  EXPECT_FALSE(fs::exists(at("b.txt")));
  ASSERT_TRUE(job.FindItem(missing, item));
  EXPECT_EQ(item.State, jsFailed);
  EXPECT_EQ(item.ErrorKind, jeRemoteRefused);
  // A refused download must not leave an empty local file behind.
  EXPECT_FALSE(fs::exists(at("missing.txt")));
  ASSERT_TRUE(job.FindItem(bigId, item));
  EXPECT_EQ(item.State, jsCancelled);
  EXPECT_TRUE(item.Partial);
  // The partial file stays on disk with exactly the reported length; the retry below continues
  // from there.
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(at("big.bin"))), item.BytesDone);
  EXPECT_LT(item.BytesDone, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(ReadFile(at("c.txt")), ReadFile(served / "subdir/nested.txt"));
  ASSERT_TRUE(job.FindItem(null, item));
  EXPECT_EQ(item.State, jsDone) << item.ErrorText;
  EXPECT_EQ(item.BytesDone, static_cast<std::int64_t>(fs::file_size(served / "small.txt")));

  // The file appears; the partial one is continued.
  WriteFile(served / "no-such-file.txt", "here now\n");
  // An item that is already done cannot be retried; just the failed and the cancelled one are
  // accepted.
  EXPECT_FALSE(job.Retry(a));
  ASSERT_TRUE(job.Retry(missing));
  ASSERT_TRUE(job.Retry(bigId));
  // There is no second Start: a retry puts the item back in the queue of the job that is already
  // started, and Wait covers it again.
  ASSERT_TRUE(job.Wait(kJobTimeOutMs));
  ASSERT_TRUE(job.FindItem(missing, item));
  EXPECT_EQ(item.State, jsDone) << item.ErrorText;
  EXPECT_EQ(ReadFile(at("missing.txt")), "here now\n");
  ASSERT_TRUE(job.FindItem(bigId, item));
  EXPECT_EQ(item.State, jsDone) << item.ErrorText;
  // Shows that the retry went on from the partial file although the job was made without the
  // Resume option.
  EXPECT_TRUE(item.Resumed);
  EXPECT_TRUE(ReadFile(at("big.bin")) == big);
}

// The caller's answer for an existing target, given by the handler or,
// for a parked item, by Resolve.
TEST(JobVsftpd, ExistingTargetsFollowTheCallersAnswer) {
  TestPeer peer("vsftpd");
  QV_REQUIRE_PEER(peer);
  const fs::path served = peer.Value("SERVED");
  const std::string small = ReadFile(served / "small.txt");
  const std::string mine = "my own file, longer than the remote one\n";
  // After lists the complete folder, so a leftover or an extra file fails as well. In the rename
  // cases the old file must survive beside the new one; without a given name the number goes
  // before the extension, as in "rename (1).txt".
  const struct {
    const char* Name;
    std::string Before;
    TqvOverwriteDecision Answer;
    bool ResolveLater;
    TqvJobItemState State;
    std::map<std::string, std::string> After;  // the folder afterwards
  } cases[] = {
      {"overwrite.txt", mine, {oaOverwrite, {}}, false, jsDone, {{"overwrite.txt", small}}},
      {"skip.txt", mine, {oaSkip, {}}, false, jsSkipped, {{"skip.txt", mine}}},
      {"rename.txt", mine, {oaRename, {}}, false, jsDone, {{"rename.txt", mine}, {"rename (1).txt", small}}},
      {"named.txt", mine, {oaRename, "other.txt"}, false, jsDone, {{"named.txt", mine}, {"other.txt", small}}},
      {"resume.txt", small.substr(0, 5), {oaResume, {}}, false, jsDone, {{"resume.txt", small}}},
      {"asked.txt", mine, {oaOverwrite, {}}, true, jsDone, {{"asked.txt", small}}},
  };
  TempDir local;
  TqvTransferJob job(Login(peer));
  std::map<std::uint64_t, const TqvOverwriteDecision*> answers;
  // A promise accepts one value, and a second set_value would throw. That fits because exactly one
  // case, asked.txt, is left waiting.
  std::promise<std::uint64_t> parked;
  job.OnTargetExists = [&](void*, const TqvJobItem& AItem, const TqvJobTarget& ATarget) {
    EXPECT_EQ(ATarget.Path, AItem.LocalPath);
    EXPECT_GT(ATarget.Size, 0);
    return *answers.at(AItem.Id);
  };
  job.OnItemWaiting = [&](void*, const TqvJobItem& AItem) { parked.set_value(AItem.Id); };
  const TqvOverwriteDecision ask{oaAsk, {}};
  std::vector<std::uint64_t> ids;
  for (const auto& c : cases) {
    // Each case has a folder of its own, so the files it creates can be compared without the
    // others getting in the way.
    fs::create_directories(local.Path / c.Name);
    WriteFile(local.Path / c.Name / c.Name, c.Before);
    ids.push_back(job.AddDownload("small.txt", (local.Path / c.Name / c.Name).string()));
    // Points to the answer in the table, or to "ask" for the case that is decided later. The map
    // is complete before Start, so the handler finds each id it is called with.
    answers[ids.back()] = c.ResolveLater ? &ask : &c.Answer;
  }
  job.Start();
  // Taking the future after Start is fine: if the item was parked already, the promise has kept
  // its value.
  std::future<std::uint64_t> waiting = parked.get_future();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::uint64_t parkedId = waiting.get();
  // A parked item still counts as open work, so the job must not report itself idle even if the
  // other items have finished.
  EXPECT_FALSE(job.Progress().Idle);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].ResolveLater) {
      EXPECT_EQ(parkedId, ids[i]);
      // "Ask" is no answer to a waiting item, so it is refused and the item stays parked for the
      // real decision in the next call.
      EXPECT_FALSE(job.Resolve(ids[i], ask));
      EXPECT_TRUE(job.Resolve(ids[i], cases[i].Answer));
    }
  ASSERT_TRUE(job.Wait(kJobTimeOutMs));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    TqvJobItem item;
    ASSERT_TRUE(job.FindItem(ids[i], item));
    EXPECT_EQ(item.State, cases[i].State) << item.ErrorText;
    // Reads the folder back after the job and compares names and contents, so both the chosen
    // target and the untouched original are checked.
    EXPECT_EQ(ReadTree(local.Path / cases[i].Name).Files, cases[i].After);
  }
}

}  // namespace
