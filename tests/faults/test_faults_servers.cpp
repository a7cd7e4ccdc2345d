// Real servers killed (kill -9) in the middle of a download and of an
// upload: only the session serving the client, or the whole server with all
// its sessions, as a crash would. The transfer fails at once (no time-out),
// the partial file is a prefix of the original, and a resume on a new
// session (on a server started again over the same files, when it died)
// makes it identical.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/qvStreams.h"
#include "ftp/qvFtp.h"
#include "tests/faults/faultSupport.h"

namespace qvtest {
namespace {

using qv::EqvSocketError;
using qv::TqvFileStream;
using qv::TqvFtp;

constexpr int kTimeOutMs = 5000;
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kKillAt = 2 * kMiB;

void Configure(TqvFtp& AFtp, const TestPeer& APeer) {
  AFtp.SetServer("127.0.0.1");
  AFtp.SetPort(APeer.Port());
  AFtp.SetUserName(APeer.Value("USER"));
  AFtp.SetPassword(APeer.Value("PASS"));
  AFtp.SetPassiveMode(true);
  AFtp.SetTimeOut(kTimeOutMs);
}

struct KillCase {
  const char* Peer;
  bool WholeServer;  // the listener too, not only the session
  bool Upload;
};

std::string Title(const KillCase& ACase) {
  return std::string(ACase.Peer) + ": kill -9 of " + (ACase.WholeServer ? "the server" : "the session") +
         " during " + (ACase.Upload ? "an upload" : "a download");
}

class ServerKilled : public testing::TestWithParam<KillCase> {};

TEST_P(ServerKilled, TransferFailsAtOnceAndResumesToAnIdenticalFile) {
  const KillCase& c = GetParam();
  SCOPED_TRACE(Title(c));
  ScratchDir served("portulan-faults-served");
  ScratchDir local;
  MakeServedDir(served.Path());
  const std::string original = RandomBytes(static_cast<std::size_t>(12 * kMiB + 777), 21);
  WriteFile(served / "fault.bin", original);
  const std::string localFile = local / "fault.bin";
  if (c.Upload) WriteFile(localFile, original);
  const std::string remoteName = c.Upload ? "upload/fault.bin" : "fault.bin";
  const std::string remoteFile = served / remoteName;

  std::optional<TestPeer> peer(std::in_place, c.Peer, std::map<std::string, std::string>{},
                               std::vector<std::string>{"0", served.Path()});
  QV_REQUIRE_PEER(*peer);
  const int server = std::atoi(peer->Value("PID").c_str());

  bool killed = false, allGone = false;
  std::size_t victims = 0;
  Clock::time_point killedAt;
  std::optional<std::string> error;
  Clock::time_point failedAt;
  {
    TqvFtp ftp;
    Configure(ftp, *peer);
    ftp.OnProgress = [&](void*, std::int64_t ABytes, std::int64_t) {
      if (killed || ABytes < kKillAt) return;
      std::vector<int> tree = ProcessTree(server);
      if (!c.WholeServer) tree.erase(tree.begin());  // the sessions only
      victims = tree.size();
      killed = true;
      killedAt = Clock::now();
      allGone = KillAndWait(tree);
    };
    try {
      ftp.Open();
      if (c.Upload) {
        TqvFileStream source(localFile, qv::fmOpenRead);
        ftp.Upload(source, remoteName);
      } else {
        TqvFileStream destination(localFile, qv::fmCreate);
        ftp.Download(remoteName, destination);
      }
    } catch (const EqvSocketError& e) {
      error = std::string(e.what()) + " (code " + std::to_string(e.ErrorCode()) + ")";
    }
    failedAt = Clock::now();
  }
  ASSERT_TRUE(killed) << "the transfer ended before " << kKillAt << " bytes";
  EXPECT_GT(victims, 0u);
  EXPECT_TRUE(allGone);
  ASSERT_TRUE(error.has_value()) << "the transfer succeeded";
  EXPECT_NE(error->find("(code "), std::string::npos);
  // The connections broke: no time-out is waited for.
  EXPECT_LT(MsBetween(killedAt, failedAt), kTimeOutMs / 2) << *error;
  EXPECT_EQ(error->find("Timeout"), std::string::npos) << *error;

  const std::string partial = ReadFile(c.Upload ? remoteFile : localFile);
  EXPECT_TRUE(IsPrefix(partial, original));
  EXPECT_LT(partial.size(), original.size());

  // A dead server is started again over the same files.
  if (c.WholeServer) peer.emplace(c.Peer, std::map<std::string, std::string>{}, std::vector<std::string>{"0", served.Path()});
  QV_REQUIRE_PEER(*peer);
  TqvFtp again;
  Configure(again, *peer);
  again.Open();
  if (c.Upload) {
    TqvFileStream source(localFile, qv::fmOpenRead);
    again.ResumeUpload(source, remoteName);
    EXPECT_TRUE(SameBytes(ReadFile(remoteFile), original));
  } else {
    TqvFileStream destination(localFile, qv::fmOpenReadWrite);
    destination.Seek(0, qv::soEnd);
    again.Download(remoteName, destination);
    EXPECT_TRUE(SameBytes(ReadFile(localFile), original));
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, ServerKilled,
                         testing::Values(KillCase{"vsftpd", false, false}, KillCase{"vsftpd", false, true},
                                         KillCase{"vsftpd", true, false}, KillCase{"vsftpd", true, true},
                                         KillCase{"pure-ftpd", false, false}, KillCase{"pure-ftpd", false, true},
                                         KillCase{"pure-ftpd", true, false}, KillCase{"pure-ftpd", true, true}),
                         [](const testing::TestParamInfo<KillCase>& AInfo) {
                           std::string name = AInfo.param.Peer;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name + (AInfo.param.WholeServer ? "_server" : "_session") +
                                  (AInfo.param.Upload ? "_upload" : "_download");
                         });

}  // namespace
}  // namespace qvtest
