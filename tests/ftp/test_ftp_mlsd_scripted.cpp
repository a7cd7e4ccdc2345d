// MLSD, MLST, MDTM, MFMT and upload resume against a scripted server: the
// replies and refusals the real servers here do not give.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/qvDateTime.h"
#include "ftp/qvFtp.h"
#include "ftp/qvFtpFileInfo.h"
#include "ftp/qvFtpMlsd.h"
#include "tests/ftp/ftpScriptServer.h"

using namespace qv;
using qvtest::FtpScript;
using qvtest::FtpScriptServer;
using qvtest::LoginSteps;
using qvtest::Pasv;
using qvtest::PatternBytes;
using qvtest::ReceiveData;
using qvtest::Say;
using qvtest::SendData;
using qvtest::TransferSteps;
using qvtest::TransferStepsAfterType;

namespace {

// Half a millisecond as a fraction of a day, which has 86400000 milliseconds. It absorbs
// floating-point rounding when two times are compared, while a time that is off by one whole
// millisecond still fails.
constexpr double kHalfMilli = 0.5 / 86400000.0;

// AFeatures is pasted between the opening and closing lines of the FEAT reply, so each feature
// must bring its own leading space and CRLF. An empty string gives a reply that lists no features.
FtpScript LoginWith(const std::string& AFeatures) {
  return {{"USER bob", {Say("331 Password required\r\n")}},
          {"PASS pw", {Say("230 Logged in\r\n")}},
          {"FEAT", {Say("211-Features:\r\n" + AFeatures + "211 End\r\n")}}};
}

// The type is set before the first SIZE, so scripts that go on to a transfer continue with
// TransferStepsAfterType() and not with TransferSteps().
FtpScript Size(const std::string& AReply) { return {{"TYPE I", {Say("200 OK\r\n")}}, {"SIZE up.bin", {Say(AReply)}}}; }
// SIZE once the session has set the type.
FtpScript SizeAgain(const std::string& AReply) { return {{"SIZE up.bin", {Say(AReply)}}}; }

// ACommand is the whole command line, so the same steps serve STOR and APPE. The bytes taken
// between the 150 and the 226 are what the tests compare through Received().
FtpScript Stored(const std::string& ACommand) {
  return {{ACommand, {Say("150 Ok to send\r\n"), ReceiveData(), Say("226 Stored\r\n")}}};
}

// The scripted remote sizes are chosen around this length: 1000, 1200 and 4096 leave something to
// send, while 5001 is one byte too many.
constexpr std::size_t kLocal = 5000;

// Each script is one whole conversation and fixes the order of the fallbacks. The offset comes
// from SIZE, then from MLST if SIZE is refused and the server lists MLST. The data goes by REST
// and STOR, then by APPE if either of those is refused.
TEST(FtpResumeUpload, OffsetFromSizeOrMlstAndRestOrAppe) {
  // Kept as a step of its own because a second attempt needs a new data connection: the APPE cases
  // use it twice, once before REST and once before APPE.
  const FtpScript pasv = {{"PASV", {Pasv()}}};
  struct Case {
    const char* Name;
    FtpScript Script;
    std::size_t Offset;  // what the server receives: the local file from here on
  } cases[] = {
      {"REST accepted for STOR", LoginWith(" SIZE\r\n") + Size("213 1000\r\n") + TransferStepsAfterType() + pasv +
                                      FtpScript{{"REST 1000", {Say("350 Restarting\r\n")}}} + Stored("STOR up.bin"),
       1000},
      {"REST refused: APPE", LoginWith(" SIZE\r\n") + Size("213 1000\r\n") + TransferStepsAfterType() + pasv +
                                 FtpScript{{"REST 1000", {Say("502 REST not implemented\r\n")}}} +
                                 SizeAgain("213 1000\r\n") + pasv + Stored("APPE up.bin"),
       1000},
      // The size is asked again: the refused STOR may have written.
      {"STOR after REST refused: APPE", LoginWith(" SIZE\r\n") + Size("213 1000\r\n") + TransferStepsAfterType() + pasv +
                                            FtpScript{{"REST 1000", {Say("350 Restarting\r\n")}},
                                                      {"STOR up.bin", {Say("451 Restart not permitted\r\n")}}} +
                                            SizeAgain("213 1200\r\n") + pasv + Stored("APPE up.bin"),
       1200},
      {"SIZE refused: MLST", LoginWith(" MLST type*;size*;\r\n") + Size("500 Unknown command\r\n") +
                                 FtpScript{{"MLST up.bin",
                                            {Say("250-Listing up.bin\r\n type=file;size=4096; up.bin\r\n250 End\r\n")}},
                                           {"MODE S", {Say("200 OK\r\n")}},
                                           {"STRU F", {Say("200 OK\r\n")}},
                                           {"PASV", {Pasv()}},
                                           {"REST 4096", {Say("350 Restarting\r\n")}}} +
                                 Stored("STOR up.bin"),
       4096},
      {"no remote file: all of it", LoginWith(" SIZE\r\n") + Size("550 No such file\r\n") + TransferStepsAfterType() + pasv +
                                        Stored("STOR up.bin"),
       0},
      {"MLST says no such file", LoginWith(" MLST type*;size*;\r\n") + Size("550 Not a plain file\r\n") +
                                     FtpScript{{"MLST up.bin", {Say("550 No such file\r\n")}}} + TransferStepsAfterType() +
                                     pasv + Stored("STOR up.bin"),
       0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(c.Script);
    TqvFtp ftp;
    Configure(ftp, server);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream source;
    // The source holds the whole local file, also when the server already has part of it. Skipping
    // the first part is left to ResumeUpload.
    source.WriteString(PatternBytes(0, kLocal));
    ASSERT_NO_THROW(ftp.ResumeUpload(source, "up.bin"));
    // The position counts from the start of the file and not from the offset, so it ends at 5000
    // in every case, including the one where nothing was skipped.
    EXPECT_EQ(ftp.RestartPosition(), static_cast<std::int64_t>(kLocal));
    // With offset 1200 the server must get the 3800 bytes from 1200 on. Had the client kept the
    // first answer of 1000, 200 bytes would arrive twice and the comparison would fail.
    EXPECT_TRUE(server.Received() == PatternBytes(c.Offset, kLocal - c.Offset));
    ExpectScriptDone(server);
  }
}

// An upload may not start on a guess. A remote file longer than the local one, or a size that
// neither SIZE nor MLST gives, must end in an error with its own code. The second case passes the
// first check with 10 bytes and fails when the size is asked again and comes back as 9999.
TEST(FtpResumeUpload, NothingIsSentWhenTheOffsetIsUnknownOrTooLarge) {
  struct Case {
    const char* Name;
    FtpScript Script;
    int Code;
  } cases[] = {
      {"remote larger", LoginWith(" SIZE\r\n") + Size("213 5001\r\n"), qvRemoteFileLargerCode},
      {"larger after a refused STOR",
       LoginWith(" SIZE\r\n") + Size("213 10\r\n") + TransferStepsAfterType() +
           FtpScript{{"PASV", {Pasv()}},
                     {"REST 10", {Say("350 Restarting\r\n")}},
                     {"STOR up.bin", {Say("451 Restart not permitted\r\n")}}} +
           SizeAgain("213 9999\r\n"),
       qvRemoteFileLargerCode},
      {"SIZE refused, no MLST", LoginWith(" MDTM\r\n") + Size("502 Not implemented\r\n"), qvRemoteSizeUnknownCode},
      {"SIZE without a number", LoginWith("") + Size("213 unknown\r\n"), qvRemoteSizeUnknownCode},
      {"MLST of a directory", LoginWith(" MLST\r\n") + Size("550 Not a file\r\n") +
                                  FtpScript{{"MLST up.bin", {Say("250-x\r\n type=dir; up.bin\r\n250 End\r\n")}}},
       qvRemoteSizeUnknownCode},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(c.Script);
    TqvFtp ftp;
    Configure(ftp, server);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream source;
    source.WriteString(PatternBytes(0, kLocal));
    // An exception of another type is not caught here and fails the test, so both the type and the
    // code are checked.
    try {
      ftp.ResumeUpload(source, "up.bin");
      ADD_FAILURE() << "not refused";
    } catch (const EqvFtpError& e) {
      EXPECT_EQ(e.ErrorCode(), c.Code);
    }
    // This also holds for the case that got as far as PASV and STOR: the refusal came before any
    // data was sent.
    EXPECT_EQ(server.Received(), "");
    ExpectScriptDone(server);
  }
}

// A reply without a valid time, such as month 13, a word or nothing at all, yields 0 and no
// exception. The fraction is read as a decimal part, so ".5" means 500 milliseconds and not 5.
TEST(FtpTimes, MdtmRepliesAndMfmt) {
  struct Case {
    const char* Reply;
    TqvDateTime Time;
  } cases[] = {
      {"213 20010203040506\r\n", EncodeDateTime(2001, 2, 3, 4, 5, 6, 0)},
      {"213 20010203040506.789\r\n", EncodeDateTime(2001, 2, 3, 4, 5, 6, 789)},
      {"213   19991231235959.5  \r\n", EncodeDateTime(1999, 12, 31, 23, 59, 59, 500)},
      {"213 20011303040506\r\n", 0},
      {"213 yesterday\r\n", 0},
      {"213\r\n", 0},
  };
  FtpScript script = LoginWith(" MDTM\r\n MFMT\r\n");
  // One MDTM step is added per case in table order. The loop that asks for the times must walk the
  // table in the same order, or replies and expectations no longer match.
  for (const Case& c : cases) script.push_back({"MDTM f.txt", {Say(c.Reply)}});
  script.push_back({"MFMT 20100506070809 dir/f.txt", {Say("213 Modify=20100506070809; dir/f.txt\r\n")}});
  script.push_back({"MFMT 20100506070809 g.txt", {Say("550 Not permitted\r\n")}});
  FtpScriptServer server(script);
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Reply);
    EXPECT_NEAR(ftp.GetModifiedTime("f.txt"), c.Time, kHalfMilli);
  }
  // MFMT carries whole seconds, and the script expects 09 for a time of 9.6 seconds: the
  // milliseconds are cut off, not rounded up to 10.
  EXPECT_NO_THROW(ftp.SetModifiedTime("dir/f.txt", EncodeDateTime(2010, 5, 6, 7, 8, 9, 600)));
  EXPECT_THROW(ftp.SetModifiedTime("g.txt", EncodeDateTime(2010, 5, 6, 7, 8, 9, 0)), EqvTcpClientReplyError);
  // A line break in the name would end the MFMT command and start another one. The script has no
  // step for this call, so the error must be raised before anything is sent.
  EXPECT_THROW(ftp.SetModifiedTime("bad\r\nDELE x", 0), EqvTcpClientError);
  ExpectScriptDone(server);
}

TEST(FtpMlsd, ListingSkipsDirectoryReferencesAndReportsBadLinesCleared) {
  // The client's choice takes MLSD on either feature line.
  for (const char* feature : {" MLST type*;size*;modify*;\r\n", " MLSD\r\n"}) {
    SCOPED_TRACE(feature);
    // The first two lines stand for the directory itself and its parent and must be dropped.
    // Spaces occur both in a file name and in the link's target, so the name can be found neither
    // at the first space nor at the last one.
    const std::string listing =
        "type=cdir;modify=20200101000000; /pub\r\n"
        "type=pdir; /\r\n"
        "type=file;size=12;modify=20200102030405; a file.txt\r\n"
        "type=dir;sizd=512; sub\r\n"
        "type=file;size=abc; broken\r\n"
        "type=OS.unix=slink:a file.txt;size=10; link\r\n";
    // The script expects "MLSD pub" although the test passes " pub ", so the path has to be
    // trimmed. The two MLST replies differ in the space before the facts, and both forms must be
    // understood.
    FtpScriptServer server(LoginWith(feature) + TransferSteps() +
                           FtpScript{{"PASV", {Pasv()}},
                                     {"MLSD pub", {Say("150 Here it comes\r\n"), SendData(listing),
                                                   qvtest::CloseData(), Say("226 Done\r\n")}},
                                     {"MLST a file.txt",
                                      {Say("250-Listing\r\ntype=file;size=12; /pub/a file.txt\r\n250 End\r\n")}},
                                     {"MLST broken", {Say("250-Listing\r\n type=file;size=x; broken\r\n250 End\r\n")}}});
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.SetListingCommand(lcAuto);
    ASSERT_NO_THROW(ftp.Open());
    struct Seen {
      std::string Name;
      std::int64_t Size;
      bool Directory, Link;
      std::string Source;
    };
    std::vector<Seen> seen;
    ftp.OnDirectoryListing = [&](void*, TqvFtpFileInfo& AInfo, const std::string& ASource) {
      seen.push_back({AInfo.FileName(), AInfo.Size(), AInfo.IsDirectory(), AInfo.IsLink(), ASource});
    };
    ASSERT_NO_THROW(ftp.ListDirectory(" pub "));
    // Six lines less the two directory references leave four. This is an ASSERT because the checks
    // below index up to seen[3].
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].Name, "a file.txt");
    EXPECT_EQ(seen[0].Size, 12);
    EXPECT_EQ(seen[1].Name, "sub");
    EXPECT_TRUE(seen[1].Directory);
    EXPECT_EQ(seen[2].Name, "");  // the broken line, reported cleared with its source
    EXPECT_EQ(seen[2].Source, "type=file;size=abc; broken");
    EXPECT_EQ(seen[3].Name, "link");
    EXPECT_TRUE(seen[3].Link);
    EXPECT_FALSE(seen[3].Directory);

    // The same object serves both GetFileInfo calls, so the second one starts with the values of
    // the first still in it.
    TqvFtpMlsdFileInfo info;
    ASSERT_NO_THROW(ftp.GetFileInfo("a file.txt", info));
    EXPECT_EQ(info.FileName(), "/pub/a file.txt");
    EXPECT_EQ(info.Size(), 12);
    try {
      ftp.GetFileInfo("broken", info);
      ADD_FAILURE() << "an invalid facts line accepted";
    } catch (const EqvFtpError& e) {
      EXPECT_EQ(e.ErrorCode(), qvInvalidMlstReplyCode);
    }
    // The failed call must not leave "/pub/a file.txt" from the earlier one behind, where a caller
    // could take it for the answer.
    EXPECT_EQ(info.FileName(), "");
    ExpectScriptDone(server);
  }
}

// LIST, not MLSD: a VMS entry whose long name stands on a line of its own
// is one entry, the lines around it are untouched.
TEST(FtpListing, VmsEntriesSplitOverTwoLinesAreOne) {
  // The first line holds just a name, and the indented second line holds the rest of that entry.
  // The third line is complete and must not be joined to anything.
  const std::string listing =
      "A_VERY_LONG_FILE_NAME_INDEED.TXT;3\r\n"
      "                    12/14     21-JUN-2021 10:44:02  [GROUP,OWNER]  (RWED,RWED,RE,)\r\n"
      "SHORT.COM;1          1/3      29-JAN-1996 03:33:12  [GROUP,OWNER]  (RWED,RWED,,)\r\n";
  FtpScriptServer server(LoginWith("") + TransferSteps() +
                         FtpScript{{"PASV", {Pasv()}},
                                   {"LIST", {Say("150 Here it comes\r\n"), SendData(listing), qvtest::CloseData(),
                                             Say("226 Done\r\n")}}});
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  std::vector<std::string> names;
  ftp.OnDirectoryListing = [&](void*, TqvFtpFileInfo& AInfo, const std::string&) { names.push_back(AInfo.FileName()); };
  ASSERT_NO_THROW(ftp.ListDirectory(""));
  // Comparing the whole list also catches an extra entry for the name-only line. The version after
  // the semicolon stays part of the name.
  EXPECT_EQ(names, (std::vector<std::string>{"A_VERY_LONG_FILE_NAME_INDEED.TXT;3", "SHORT.COM;1"}));
  ExpectScriptDone(server);
}

}  // namespace
