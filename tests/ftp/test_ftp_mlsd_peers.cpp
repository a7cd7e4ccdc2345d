// MLSD, MLST, MDTM, MFMT and upload resume against real servers on loopback
// (tests/peers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/qvDateTime.h"
#include "base/qvScopeGuard.h"
#include "ftp/qvFtp.h"
#include "ftp/qvFtpFileInfo.h"
#include "ftp/qvFtpMlsd.h"
#include "util/qvUtils.h"
#include "tests/ftp/ftpTestSupport.h"
#include "tests/peers/peerFiles.h"
#include "tests/peers/qvTestPeers.h"

using namespace qv;
using qvtest::AbortFromWindow;
using qvtest::ReadFile;
using qvtest::Configure;
using qvtest::Download;
using qvtest::TestPeer;

namespace {

// Dates here count in days, so half a second is 0.5 / 86400. A time rounded within its second
// passes, one that is a whole second off fails.
constexpr double kHalfSecond = 0.5 / 86400.0;

// What one server is expected to offer. The flags choose the branch a test takes: full checks
// where the feature is listed, the refusal where it is not.
struct PeerCase {
  const char* Peer;
  bool Mlst;   // FEAT lists MLST
  bool Mfmt;   // FEAT lists MFMT
  // Handed to TestPeer together with the peer's name; empty for a peer that needs no special
  // setting.
  std::map<std::string, std::string> Env;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the peer's name for a
// parameter instead of the struct's raw bytes.
void PrintTo(const PeerCase& ACase, std::ostream* AOut) { *AOut << ACase.Peer; }

// GoogleTest takes only letters, digits and underscores in a parameter's name, so "pure-ftpd"
// becomes "pure_ftpd".
std::string PeerName(const testing::TestParamInfo<PeerCase>& AInfo) {
  std::string name = AInfo.param.Peer;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

// The result of one listing: owned copies of the entries by file name, and how many of them
// arrived as MLSD records.
struct Listed {
  std::map<std::string, std::unique_ptr<TqvFtpFileInfo>> Entries;
  int MlsdRecords = 0;
};

// Runs one listing of the current folder and collects it through OnDirectoryListing. ACommand
// stays set on AFtp afterwards, so a caller that needs another one must set it again.
Listed ListWith(TqvFtp& AFtp, TqvFtpListingCommand ACommand) {
  Listed listed;
  AFtp.SetListingCommand(ACommand);
  AFtp.OnDirectoryListing = [&](void*, TqvFtpFileInfo& AInfo, const std::string& ASource) {
    EXPECT_FALSE(AInfo.FileName().empty()) << ASource;
    // The copy outlives the callback. It has the MLSD type whatever came in, so the count below
    // has to test AInfo itself.
    auto copy = std::make_unique<TqvFtpMlsdFileInfo>();
    copy->Assign(&AInfo);
    if (dynamic_cast<TqvFtpMlsdFileInfo*>(&AInfo)) ++listed.MlsdRecords;
    // emplace refuses a name that is already there, so a server line reported twice fails the test
    // here.
    EXPECT_TRUE(listed.Entries.emplace(AInfo.FileName(), std::move(copy)).second) << ASource;
  };
  AFtp.ListDirectory("");
  // The handler refers to the local result and must be gone before this function returns.
  AFtp.OnDirectoryListing = nullptr;
  return listed;
}

class MlsdPeer : public testing::TestWithParam<PeerCase> {};

// Lists the same folder by LIST and by the client's own choice, and compares names first, then
// kinds and sizes. LIST serves as the reference because every peer answers it.
TEST_P(MlsdPeer, ListingBothWaysGivesTheSameEntries) {
  const PeerCase& c = GetParam();
  TestPeer peer(c.Peer, c.Env);
  QV_REQUIRE_PEER(peer);
  TqvFtp ftp;
  Configure(ftp, peer);
  ASSERT_NO_THROW(ftp.Open());
  EXPECT_EQ(ftp.HasFeature("MLST"), c.Mlst);
  // Feature names are looked up without regard to case.
  EXPECT_EQ(ftp.HasFeature("mlst"), c.Mlst);

  const Listed list = ListWith(ftp, lcList);
  EXPECT_EQ(list.MlsdRecords, 0);
  const Listed chosen = ListWith(ftp, lcAuto);
  // The client's choice: MLSD where offered, LIST on vsftpd.
  EXPECT_EQ(chosen.MlsdRecords, c.Mlst ? static_cast<int>(chosen.Entries.size()) : 0);

  std::set<std::string> listNames, chosenNames;
  for (const auto& [name, info] : list.Entries) listNames.insert(name);
  for (const auto& [name, info] : chosen.Entries) chosenNames.insert(name);
  EXPECT_EQ(chosenNames, listNames);
  for (const char* name : {"small.txt", "big.bin", "empty.txt", "file with space.txt", "subdir", "upload"})
    EXPECT_EQ(chosenNames.count(name), 1u) << name;
  EXPECT_EQ(chosenNames.count("."), 0u);
  EXPECT_EQ(chosenNames.count(".."), 0u);

  for (const auto& [name, listed] : list.Entries) {
    SCOPED_TRACE(name);
    // A missing name has already failed the comparison of the sets; skipping it here only avoids
    // reading past the end of the map.
    auto other = chosen.Entries.find(name);
    if (other == chosen.Entries.end()) continue;
    // A link's size in LIST is its target's length; pyftpdlib's MLSD
    // describes the target itself.
    if (listed->IsLink()) continue;
    EXPECT_EQ(other->second->IsDirectory(), listed->IsDirectory());
    EXPECT_FALSE(other->second->IsLink());
    // Only files are compared by size; what a server gives as the size of a folder is left open.
    if (!listed->IsDirectory()) {
      EXPECT_EQ(other->second->Size(), listed->Size());
    }
  }
  if (c.Mlst) {
    // The modify fact is UTC, as MDTM.
    const TqvFtpFileInfo& old = *chosen.Entries.at("old-2001.txt");
    EXPECT_NEAR(old.ModifiedDate(), ftp.GetModifiedTime("old-2001.txt"), kHalfSecond);
    EXPECT_EQ(chosen.Entries.at("big.bin")->Size(), 10485760);
  }

  // MLSD asked for explicitly, of a folder given by name.
  ftp.SetListingCommand(lcMlsd);
  if (c.Mlst) {
    std::set<std::string> names;
    ftp.OnDirectoryListing = [&](void*, TqvFtpFileInfo& AInfo, const std::string&) {
      names.insert(AInfo.FileName());
    };
    ASSERT_NO_THROW(ftp.ListDirectory("subdir"));
    EXPECT_EQ(names, (std::set<std::string>{"nested.txt", "deeper"}));
  } else {
    // With lcMlsd the client does not fall back to LIST: the server's 500 reaches the caller.
    try {
      ftp.ListDirectory("");
      ADD_FAILURE() << "MLSD not refused";
    } catch (const EqvTcpClientReplyError& e) {
      EXPECT_EQ(e.ErrorCode(), 500);
    }
  }
  // After either branch the control connection must still be in step: a plain command and then a
  // whole download have to work.
  EXPECT_NO_THROW(ftp.Noop());
  EXPECT_EQ(Download(ftp, "small.txt"), ReadFile(peer.Value("SERVED") + "/small.txt"));
}

TEST_P(MlsdPeer, MlstAndModifiedTimes) {
  const PeerCase& c = GetParam();
  TestPeer peer(c.Peer, c.Env);
  QV_REQUIRE_PEER(peer);
  TqvFtp ftp;
  Configure(ftp, peer);
  ASSERT_NO_THROW(ftp.Open());
  const TqvDateTime old = EncodeDateTime(2001, 2, 3, 4, 5, 6, 0);
  EXPECT_NEAR(ftp.GetModifiedTime("old-2001.txt"), old, kHalfSecond);
  try {
    // A refused MDTM must surface as the server's own 550, not as some default date.
    ftp.GetModifiedTime("no-such-file");
    ADD_FAILURE() << "MDTM not refused";
  } catch (const EqvTcpClientReplyError& e) {
    EXPECT_EQ(e.ErrorCode(), 550);
  }

  if (c.Mlst) {
    TqvFtpMlsdFileInfo info;
    ASSERT_NO_THROW(ftp.GetFileInfo("small.txt", info));
    // Searched for rather than compared, so a server may answer with a path around the name.
    EXPECT_NE(info.FileName().find("small.txt"), std::string::npos);
    EXPECT_EQ(info.Size(), 25);
    EXPECT_FALSE(info.IsDirectory());
    EXPECT_FALSE(info.Unique().empty());
    ASSERT_NO_THROW(ftp.GetFileInfo("old-2001.txt", info));
    EXPECT_NEAR(info.ModifiedDate(), old, kHalfSecond);
    // The same info object is filled again, so nothing of the file read before may linger, such as
    // its not being a folder.
    ASSERT_NO_THROW(ftp.GetFileInfo("subdir", info));
    EXPECT_TRUE(info.IsDirectory());
    EXPECT_THROW(ftp.GetFileInfo("no-such-file", info), EqvTcpClientReplyError);
  } else {
    TqvFtpMlsdFileInfo info;
    EXPECT_THROW(ftp.GetFileInfo("small.txt", info), EqvTcpClientReplyError);
  }

  // The process id keeps test runs that share a served folder from touching each other's file.
  const std::string name = "upload/qv-mtime-" + std::to_string(getpid()) + ".txt";
  TqvMemoryStream source;
  source.WriteString("time me\n");
  ASSERT_NO_THROW(ftp.Upload(source, name));
  const TqvDateTime wanted = EncodeDateTime(2010, 5, 6, 7, 8, 9, 0);
  if (c.Mfmt) {
    ASSERT_NO_THROW(ftp.SetModifiedTime(name, wanted));
    EXPECT_NEAR(ftp.GetModifiedTime(name), wanted, kHalfSecond);
  } else {
    // The client itself has to refuse, from the feature list: the error carries its own code, and
    // the counter shows that no command went out.
    int sent = 0;
    ftp.OnSendCommand = [&](void*, const std::string&) { ++sent; };
    try {
      ftp.SetModifiedTime(name, wanted);
      ADD_FAILURE() << "MFMT sent without the feature";
    } catch (const EqvFtpError& e) {
      EXPECT_EQ(e.ErrorCode(), qvFeatureNotOfferedCode);
    }
    EXPECT_EQ(sent, 0);
    ftp.OnSendCommand = nullptr;
  }
  EXPECT_NO_THROW(ftp.Noop());
}

INSTANTIATE_TEST_SUITE_P(Servers, MlsdPeer,
                         testing::Values(PeerCase{"vsftpd", false, false, {}},
                                         PeerCase{"proftpd", true, true, {}},
                                         PeerCase{"pure-ftpd", true, true, {}},
                                         PeerCase{"pyftpdlib", true, true, {}}),
                         PeerName);

// ---------------------------------------------------------------------------
// Upload resume

class ResumePeer : public testing::TestWithParam<PeerCase> {};

// Repeatable content in which a misplaced resume shows. The product alone would repeat every 256
// bytes; the i / 4099 term shifts the pattern in each block of 4099.
std::string Payload(std::size_t ASize) {
  std::string payload(ASize, '\0');
  // Byte 1 is 7919 & 0xFF = 239. Byte 4099 is 206, where the product alone would give 205.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919 + i / 4099) & 0xFF);
  return payload;
}

// Each round brings the remote file to a known state, resumes the upload, then checks both the
// bytes and the commands that were sent. A round ends with the full 2101251 bytes on the server,
// which the last part of the test relies on.
TEST_P(ResumePeer, InterruptedUploadContinuesByteForByte) {
  const PeerCase& c = GetParam();
  TestPeer peer(c.Peer, c.Env);
  QV_REQUIRE_PEER(peer);
  const std::string payload = Payload(2 * 1048576 + 4099);
  const std::string name = "upload/qv-resume-" + std::to_string(getpid()) + ".bin";
  struct Start {
    const char* What;
    std::int64_t Prefix;  // bytes on the server before the resume; -1: an upload aborted midway
  };
  const std::vector<Start> starts = {Start{"missing", 0}, Start{"odd prefix", 777777}, Start{"aborted", -1},
                                     Start{"complete", static_cast<std::int64_t>(payload.size())}};
  for (bool passive : {true, false}) {
    for (const Start& s : starts) {
      SCOPED_TRACE(std::string(s.What) + (passive ? ", passive" : ", active"));
      TqvFtp ftp;
      Configure(ftp, peer);
      ftp.SetPassiveMode(passive);
      ASSERT_NO_THROW(ftp.Open());
      // Clears what the round before left under the same name; in the first round the server may
      // refuse.
      IgnoreErrors<EqvTcpClientError>("the file may be absent", [&] { ftp.SendCommand("DELE " + name, {250}); });
      if (s.Prefix > 0) {
        TqvMemoryStream head;
        head.WriteString(payload.substr(0, static_cast<std::size_t>(s.Prefix)));
        ASSERT_NO_THROW(ftp.Upload(head, name));
      } else if (s.Prefix < 0) {
        TqvMemoryStream whole;
        whole.WriteString(payload);
        // Slowed to 20 Mbit/s, the payload takes about 0.8 s, which leaves time for the posted
        // abort to arrive while data still moves.
        ftp.SetBitsPerSec(20 * 1000 * 1000);
        {
          // The inner block ends the helper's life, and with it its progress handler and window,
          // before the resume starts.
          AbortFromWindow abort(ftp, 262144);
          EXPECT_NO_THROW(ftp.Upload(whole, name));
          EXPECT_TRUE(abort.Posted());
        }
        ftp.SetBitsPerSec(0);
      }
      const std::int64_t before = s.Prefix == 0 ? 0 : ftp.GetFileSize(name);
      if (s.Prefix < 0) {
        // The cut must fall strictly inside the file, or this round would only repeat "missing" or
        // "complete".
        EXPECT_GT(before, 0);
        EXPECT_LT(before, static_cast<std::int64_t>(payload.size()));
      }
      std::vector<std::string> commands;
      ftp.OnSendCommand = [&](void*, const std::string& AText) { commands.push_back(TrimText(AText)); };
      TqvMemoryStream source;
      source.WriteString(payload);
      ASSERT_NO_THROW(ftp.ResumeUpload(source, name));
      ftp.OnSendCommand = nullptr;
      EXPECT_EQ(ftp.RestartPosition(), static_cast<std::int64_t>(payload.size()));
      // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes. The file is
      // checked on disk and then again through a download.
      EXPECT_TRUE(ReadFile(peer.Value("SERVED") + "/" + name) == payload);
      EXPECT_TRUE(Download(ftp, name) == payload);
      // Every peer here takes REST for STOR: the transfer starts at the remote size.
      std::vector<std::string> transfer;
      // Keeps only the commands that place the data. APPE is among them so that an append instead
      // of REST and STOR would fail the comparison below.
      for (const std::string& command : commands)
        if (command.starts_with("REST") || command.starts_with("STOR") || command.starts_with("APPE"))
          transfer.push_back(command);
      // A complete file needs no transfer at all, a missing one a plain STOR. With the odd prefix
      // the pair is "REST 777777" and then STOR.
      if (before == static_cast<std::int64_t>(payload.size()))
        EXPECT_TRUE(transfer.empty());
      else if (before == 0)
        EXPECT_EQ(transfer, std::vector<std::string>{"STOR " + name});
      else
        EXPECT_EQ(transfer, (std::vector<std::string>{"REST " + std::to_string(before), "STOR " + name}));
    }
  }

  // A remote file longer than the local one is reported and left alone.
  TqvFtp ftp;
  Configure(ftp, peer);
  ASSERT_NO_THROW(ftp.Open());
  TqvMemoryStream shorter;
  // 1000 bytes against the full payload on the server: there is nothing to continue, and a plain
  // upload would cut the remote file short.
  shorter.WriteString(payload.substr(0, 1000));
  try {
    ftp.ResumeUpload(shorter, name);
    ADD_FAILURE() << "a longer remote file was not reported";
  } catch (const EqvFtpError& e) {
    EXPECT_EQ(e.ErrorCode(), qvRemoteFileLargerCode);
    EXPECT_NE(e.Message().find(name), std::string::npos);
  }
  // The error alone is not enough: size and content must show that nothing was written.
  EXPECT_EQ(ftp.GetFileSize(name), static_cast<std::int64_t>(payload.size()));
  EXPECT_TRUE(ReadFile(peer.Value("SERVED") + "/" + name) == payload);
}

// ResumePeer reads only the name and the environment, not the two flags. The test expects REST
// before STOR from each server, and proftpd is started with STORE_RESTART on.
INSTANTIATE_TEST_SUITE_P(Servers, ResumePeer,
                         testing::Values(PeerCase{"vsftpd", false, false, {}},
                                         PeerCase{"proftpd", true, true, {{"STORE_RESTART", "on"}}},
                                         PeerCase{"pure-ftpd", true, true, {}},
                                         PeerCase{"pyftpdlib", true, true, {}}),
                         PeerName);

}  // namespace
