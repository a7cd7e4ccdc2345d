// Facts lines of MLSD and MLST, and the time values of MDTM and MFMT.
#include "ftp/qvFtpMlsd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/qvDateTime.h"

using namespace qv;

namespace {

// Checks that listing fact lines turn into file records and that FTP time stamps convert in both
// directions, mostly by running tables of input and expected result through a loop. Parsed lines
// fill a record whose accessors are then compared, including the cases where the record has to
// come back empty. Expected times come from Stamp, so the parser is measured against
// EncodeDateTime and not against itself. Times are compared as fractional days, with half of this
// constant, one millisecond of a day, as the tolerance.
constexpr double kOneMilli = 1.0 / 86400000.0;

// Also runs while kEntries is initialised, before any test starts, so EncodeDateTime has to work
// during static initialisation.
TqvDateTime Stamp(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond, int AMSec = 0) {
  return EncodeDateTime(AYear, AMonth, ADay, AHour, AMinute, ASecond, AMSec);
}

struct EntryCase {
  const char* Line;
  const char* Name;
  // 64 bits wide because one row expects 5368709120, which is 5 * 2^30 and does not fit in 32
  // bits.
  std::int64_t Size;
  bool Directory;
  bool Link;
  // Expected only where a perm fact is present and grants no change, as with "r" or "el"; rows
  // without perm expect false.
  bool ReadOnly;
  // 0 stands for a line without a modify fact.
  TqvDateTime Modified;
  // The order is the reverse of a Unix mode digit, so digits can't be copied over: in 0644 the 6
  // is read 4 plus write 2 and becomes 1 + 2 = 3, while the 4 becomes 1. In 0755 the 5 stays 5,
  // read and execute merely swapping values. Rows without a mode expect 0 for all three.
  unsigned Owner, Group, Other;  // permission bits: 1 read, 2 write, 4 execute
  // Compared exactly, in the letter case the line had; empty when there is no unique fact.
  const char* Unique;
};

// Lines as proftpd, pure-ftpd and pyftpdlib send them, and the RFC's forms.
const std::vector<EntryCase> kEntries = {
    {"modify=20010203040506;perm=adfr;size=4;type=file;unique=FE00UA7874A;UNIX.group=0;UNIX.mode=0644; old-2001.txt",
     "old-2001.txt", 4, false, false, false, Stamp(2001, 2, 3, 4, 5, 6), 3, 1, 1, "FE00UA7874A"},
    {"type=dir;sizd=4096;modify=20261225142255;UNIX.mode=0755;UNIX.uid=1001;unique=fe00ga78748; upload", "upload",
     4096, true, false, false, Stamp(2026, 12, 25, 14, 22, 55), 7, 5, 5, "fe00ga78748"},
    {"type=OS.unix=slink:;size=9;modify=20261225142255;UNIX.mode=0777; link-to-small.txt", "link-to-small.txt", 9,
     false, true, false, Stamp(2026, 12, 25, 14, 22, 55), 7, 7, 7, ""},
    {"modify=20261225142254;perm=adfr;size=6;type=OS.unix=symlink;unique=FE00UA7872C; link-to-subdir",
     "link-to-subdir", 6, false, true, false, Stamp(2026, 12, 25, 14, 22, 54), 0, 0, 0, "FE00UA7872C"},
    // pyftpdlib's own perm letters; only r and l/e: read-only.
    {"modify=20261225142256;perm=radfwMT;size=10485760;type=file;unique=fe00ga7871a; big.bin", "big.bin",
     10485760, false, false, false, Stamp(2026, 12, 25, 14, 22, 56), 0, 0, 0, "fe00ga7871a"},
    {"type=file;perm=r;size=1; readonly.txt", "readonly.txt", 1, false, false, true, 0, 0, 0, 0, ""},
    {"type=dir;perm=el; locked", "locked", 0, true, false, true, 0, 0, 0, 0, ""},
    // Fact names and type values without regard to case; sizes beyond 4 GiB.
    {"TYPE=File;SIZE=5368709120;Modify=19991231235959.987; huge.iso", "huge.iso", 5368709120, false, false, false,
     Stamp(1999, 12, 31, 23, 59, 59, 987), 0, 0, 0, ""},
    // The name is everything after the first space, spaces and semicolons included.
    {"type=file;size=19; file with space.txt", "file with space.txt", 19, false, false, false, 0, 0, 0, 0, ""},
    {"type=file;size=3;  two leading;spaces=x ", " two leading;spaces=x ", 3, false, false, false, 0, 0, 0, 0, ""},
    {"type=file;size=25; /small.txt\r\n", "/small.txt", 25, false, false, false, 0, 0, 0, 0, ""},
    // A link target with spaces does not end the facts.
    {"type=OS.unix=slink:/srv/my docs;size=8; docs; old", "docs; old", 8, false, true, false, 0, 0, 0, 0, ""},
    // No facts at all (RFC 3659 7.2) and unknown facts and types: a plain entry.
    {" bare-name", "bare-name", 0, false, false, false, 0, 0, 0, 0, ""},
    {"x.vendor=1=2;type=OS.unix=chr-13/29;media-type=text/plain; dev", "dev", 0, false, false, false, 0, 0, 0, 0, ""},
    // A file's sizd is not its size.
    {"type=file;sizd=4096; odd", "odd", 0, false, false, false, 0, 0, 0, 0, ""},
};

TEST(MlsdLine, EntriesGiveTheirFacts) {
  for (const EntryCase& c : kEntries) {
    SCOPED_TRACE(c.Line);
    TqvFtpMlsdFileInfo info;
    // A wrong kind ends the whole test here, so later rows go unchecked until this one passes.
    ASSERT_EQ(ParseMlsdLine(c.Line, info), mkEntry);
    EXPECT_EQ(info.FileName(), c.Name);
    EXPECT_EQ(info.Size(), c.Size);
    EXPECT_EQ(info.IsDirectory(), c.Directory);
    EXPECT_EQ(info.IsLink(), c.Link);
    EXPECT_EQ(info.IsReadOnly(), c.ReadOnly);
    // Half a millisecond absorbs floating-point error yet still fails a result that is one
    // millisecond off, which matters for the row ending in .987.
    EXPECT_NEAR(info.ModifiedDate(), c.Modified, kOneMilli / 2);
    EXPECT_EQ(info.OwnerPermissions().Bits(), c.Owner);
    EXPECT_EQ(info.GroupPermissions().Bits(), c.Group);
    EXPECT_EQ(info.OtherPermissions().Bits(), c.Other);
    EXPECT_EQ(info.Unique(), c.Unique);
  }
}

// Every row must yield an empty record, whether the line is malformed or a valid reference to the
// listed directory or its parent. Callers can therefore reuse one record for line after line
// without data from an earlier entry showing through.
TEST(MlsdLine, DirectoryReferencesAndInvalidLinesLeaveTheRecordCleared) {
  struct Case {
    const char* Line;
    TqvMlsdLineKind Kind;
  };
  // One bad fact rejects the whole line, even when the others are fine. Two rows are less obvious:
  // the 19-digit size would still fit in a signed 64-bit integer but has to be refused, and mode
  // 017777 has only octal digits but lies above 07777.
  const Case cases[] = {
      {"type=cdir;sizd=4096;modify=20261225142255; .", mkDirReference},
      {"type=pdir;perm=el; ..", mkDirReference},
      {"Type=CDir; /home/ftptest", mkDirReference},
      {"", mkInvalid},
      {"no-facts-no-space", mkInvalid},
      {"type=file;size=1;", mkInvalid},          // no name
      {"type=file;size=1; ", mkInvalid},         // empty name
      {"type=file;size=1 name", mkInvalid},      // facts not closed by ';'
      {"type=file;size;x=1; name", mkInvalid},   // a fact without a value
      {"=file;size=1; name", mkInvalid},         // a value without a fact
      {"type=;size=1; name", mkInvalid},
      {"type=file;size=-1; name", mkInvalid},
      {"type=file;size=12a; name", mkInvalid},
      {"type=file;size=; name", mkInvalid},
      {"type=file;size=1234567890123456789; name", mkInvalid},
      {"type=file;modify=20011303040506; name", mkInvalid},  // month 13
      {"type=file;modify=20010203300506; name", mkInvalid},  // hour 30
      {"type=file;modify=2001020304050; name", mkInvalid},   // a digit short
      {"type=file;modify=20010203040506.; name", mkInvalid},
      {"type=file;modify=20010203040506Z; name", mkInvalid},
      {"type=file;unix.mode=0789; name", mkInvalid},
      {"type=file;unix.mode=017777; name", mkInvalid},
      {"type=file;perm=r-w; name", mkInvalid},
      {"type=file;unique=; name", mkInvalid},
      {"; name", mkInvalid},                     // an empty fact: the name keeps no ';' or space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    TqvFtpMlsdFileInfo info;
    // The record starts out dirty, so a parser that returns early without clearing it fails the
    // checks below.
    info.SetFileName("stale");
    info.SetSize(7);
    info.SetIsDirectory(true);
    info.SetUnique("stale");
    EXPECT_EQ(ParseMlsdLine(c.Line, info), c.Kind);
    EXPECT_EQ(info.FileName(), "");
    // Guards against facts read before the line was given up as well as against the stale 7: the
    // first row carries sizd=4096, and the row without a name has size=1.
    EXPECT_EQ(info.Size(), 0);
    // Holds for cdir and pdir too, although those lines do name directories.
    EXPECT_FALSE(info.IsDirectory());
    EXPECT_EQ(info.Unique(), "");
    EXPECT_EQ(info.ModifiedDate(), 0);
  }
}

TEST(MlsdLine, AssignCarriesTheFactsOnlyBetweenMlsdRecords) {
  TqvFtpMlsdFileInfo a;
  ASSERT_EQ(ParseMlsdLine("type=OS.unix=slink:/x;unique=u1;size=2; n", a), mkEntry);
  TqvFtpMlsdFileInfo b;
  b.Assign(&a);
  EXPECT_EQ(b.Unique(), "u1");
  // The type fact is kept in lower case, link target included, whereas FileName and Unique keep
  // their case.
  EXPECT_EQ(b.TypeFact(), "os.unix=slink:/x");
  EXPECT_EQ(b.FileName(), "n");
  TqvFtpFileInfo plain;
  plain.SetFileName("p");
  // The source has no MLSD facts, so u1 and the type from the first Assign must be wiped, not left
  // beside the new name "p".
  b.Assign(&plain);
  EXPECT_EQ(b.Unique(), "");
  EXPECT_EQ(b.TypeFact(), "");
  EXPECT_EQ(b.FileName(), "p");
}

TEST(FtpTimeVal, ParsesUtcWithOrWithoutFraction) {
  struct Case {
    const char* Text;
    bool Valid;
    TqvDateTime Time;
  };
  // The fraction is a decimal part of a second, not a count of milliseconds: .5 means 500 and .07
  // means 70. For .123456789 the row expects 123 ms, and the remaining 0.457 ms lies within the
  // tolerance of 0.5. The date part needs exactly 14 digits, so both 13 and 15 are refused.
  const Case cases[] = {
      {"20010203040506", true, Stamp(2001, 2, 3, 4, 5, 6)},
      {"20240229235959", true, Stamp(2024, 2, 29, 23, 59, 59)},
      {"20010203040506.5", true, Stamp(2001, 2, 3, 4, 5, 6, 500)},
      {"20010203040506.123456789", true, Stamp(2001, 2, 3, 4, 5, 6, 123)},
      {"20010203040506.07", true, Stamp(2001, 2, 3, 4, 5, 6, 70)},
      // Before 30 December 1899 the time of day still counts forward.
      {"18000101120000", true, Stamp(1800, 1, 1, 12, 0, 0)},
      {"18991229235959.5", true, Stamp(1899, 12, 29, 23, 59, 59, 500)},
      {"18991230060000", true, Stamp(1899, 12, 30, 6, 0, 0)},
      {"20230229000000", false, 0},  // no 29 February in 2023
      {"20010203040560", false, 0},
      {"20010203046006", false, 0},
      {"20010232040506", false, 0},
      {"20010003040506", false, 0},
      {"2001020304050", false, 0},
      {"200102030405061", false, 0},
      {"20010203040506.", false, 0},
      {"20010203040506.x", false, 0},
      {" 20010203040506", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TqvDateTime time = 0;
    EXPECT_EQ(ParseFtpTimeVal(c.Text, time), c.Valid);
    // The 0 in rejected rows is filler; what the parser leaves in time after a failure is not
    // checked.
    if (c.Valid) {
      EXPECT_NEAR(time, c.Time, kOneMilli / 2);
    }
  }
}

// Formatting drops the fraction instead of rounding it. Rounding 23:59:59.999 on 31 December 1999
// would move the result into the next year.
TEST(FtpTimeVal, FormatsWholeSecondsAndReadsBack) {
  EXPECT_EQ(FormatFtpTimeVal(Stamp(2001, 2, 3, 4, 5, 6)), "20010203040506");
  // Just below the next second stays in its own second, also at midnight.
  EXPECT_EQ(FormatFtpTimeVal(Stamp(1999, 12, 31, 23, 59, 59, 999)), "19991231235959");
  EXPECT_EQ(FormatFtpTimeVal(Stamp(2026, 12, 25, 0, 0, 0)), "20261225000000");
  EXPECT_EQ(FormatFtpTimeVal(Stamp(1800, 1, 1, 12, 0, 0)), "18000101120000");
  // The same rule for a date before 30 December 1899, where handling the sign of the value wrongly
  // would shift the second or the day.
  EXPECT_EQ(FormatFtpTimeVal(Stamp(1899, 12, 29, 23, 59, 59, 999)), "18991229235959");
  // Most seconds have no exact binary day fraction, 1/86400 among them, so plain truncation could
  // print 00:00:00 for 00:00:01. The years 1 and 907 also need zero padding to four digits, or the
  // text would be too short to parse.
  for (TqvDateTime t : {Stamp(2020, 1, 1, 0, 0, 1), Stamp(2038, 1, 19, 3, 14, 8), Stamp(1970, 1, 1, 0, 0, 0),
                        Stamp(1601, 1, 1, 0, 0, 1), Stamp(907, 11, 1, 0, 0, 4), Stamp(1, 1, 1, 23, 59, 59),
                        Stamp(9999, 12, 31, 23, 59, 59)}) {
    TqvDateTime back = 0;
    ASSERT_TRUE(ParseFtpTimeVal(FormatFtpTimeVal(t), back));
    EXPECT_NEAR(back, t, kOneMilli / 2);
    // Comparing the text as well catches a value that is within tolerance but has slipped just
    // under its second.
    EXPECT_EQ(FormatFtpTimeVal(back), FormatFtpTimeVal(t));
  }
}

}  // namespace
