/*
 * Checks how FTP directory listing lines turn into file records and back again. Most tests feed
 * one line to TqvFtpFileInfo::Parse, which offers it to a chain of layout parsers, and compare the
 * resulting record with a table row of expected values. Others call a single parser's CanParse,
 * Parse or BuildLine directly, to pin down which layout owns a line and what it writes. The chain
 * is shared by the whole process, so a test that registers a parser has to unregister it before
 * the next one runs. Dates are doubles that count days, with 0 standing for no date.
 */
#include "ftp/qvFtpFileInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/qvDateTime.h"
#include "base/qvStringList.h"
#include "util/qvUtils.h"

using namespace qv;

namespace {

// A date-time counts days, so one second is 1/86400 of a unit. Comparisons allow a tenth of this,
// which absorbs the rounding of day fractions but still fails when a time is off by a whole
// second.
constexpr double kOneSecond = 1.0 / 86400.0;

// Leaving out the time parts gives midnight, which is what a listing line without a time of day
// must parse to. Milliseconds are fixed at zero.
TqvDateTime Stamp(int AYear, int AMonth, int ADay, int AHour = 0, int AMinute = 0, int ASecond = 0) {
  return EncodeDateTime(AYear, AMonth, ADay, AHour, AMinute, ASecond, 0);
}

// Goes through the whole parser chain, not one chosen parser. A line that no parser accepts comes
// back as a cleared record rather than as an error, so tests for refused lines pass this result to
// ExpectCleared.
TqvFtpFileInfo Parsed(const std::string& ALine) {
  TqvFtpFileInfo info;
  info.Parse(ALine);
  return info;
}

// Turns a permission set into a number that the tables can hold and a failed check can print. Read
// counts 1, write 2 and execute 4, so "rw-" is 1 + 2 = 3 and "r-x" is 1 + 4 = 5. This is not the
// order of the octal digits of chmod.
unsigned Bits(TqvFtpFilePermissions AValue) { return AValue.Bits(); }

// The state a record must have after Clear, after Assign(nullptr) and after parsing a line that
// nobody accepts. The date is compared exactly because 0 is a set value here, not a computed one.
// The link target has its own check in LinkTargetIsKeptApart.
void ExpectCleared(const TqvFtpFileInfo& AInfo) {
  EXPECT_FALSE(AInfo.IsReadOnly());
  EXPECT_FALSE(AInfo.IsDirectory());
  EXPECT_EQ(AInfo.Size(), 0);
  EXPECT_EQ(AInfo.FileName(), "");
  EXPECT_EQ(AInfo.ModifiedDate(), 0);
  EXPECT_FALSE(AInfo.IsLink());
  EXPECT_EQ(Bits(AInfo.OwnerPermissions()), 0u);
  EXPECT_EQ(Bits(AInfo.GroupPermissions()), 0u);
  EXPECT_EQ(Bits(AInfo.OtherPermissions()), 0u);
}

// Dates are compared with a tolerance because a record that was written and read again has its day
// fraction computed anew. Link targets are not compared here; LinkTargetIsKeptApart covers them.
void ExpectSameRecord(const TqvFtpFileInfo& A, const TqvFtpFileInfo& B) {
  EXPECT_EQ(A.IsReadOnly(), B.IsReadOnly());
  EXPECT_EQ(A.IsDirectory(), B.IsDirectory());
  EXPECT_EQ(A.Size(), B.Size());
  EXPECT_EQ(A.FileName(), B.FileName());
  EXPECT_NEAR(A.ModifiedDate(), B.ModifiedDate(), kOneSecond / 10);
  EXPECT_EQ(A.IsLink(), B.IsLink());
  EXPECT_EQ(Bits(A.OwnerPermissions()), Bits(B.OwnerPermissions()));
  EXPECT_EQ(Bits(A.GroupPermissions()), Bits(B.GroupPermissions()));
  EXPECT_EQ(Bits(A.OtherPermissions()), Bits(B.OtherPermissions()));
}

// A date shown with a time of day lies within the last twelve months.
void ExpectWithinLastYear(TqvDateTime ADate) {
  // Date() is today's midnight, so the upper bound of today + 1 lets a time later today pass and
  // stops tomorrow. The farthest valid guess is tomorrow's day one year back, at most 365 days
  // before today, so 366 leaves room in leap years too.
  const TqvDateTime today = Date();
  EXPECT_LT(ADate, today + 1);
  EXPECT_GT(ADate, today - 366);
}

// Seconds and milliseconds are decoded because DecodeTime asks for them, then dropped. A row with
// the time 03:04:05 is therefore checked as hour 3 and minute 4 only.
void DecodeAll(TqvDateTime AValue, int& AYear, int& AMonth, int& ADay, int& AHour, int& AMinute) {
  int second = 0, msec = 0;
  DecodeDate(AValue, AYear, AMonth, ADay);
  DecodeTime(AValue, AHour, AMinute, second, msec);
}

// Name bytes as the servers sent them.
const std::string kUtf8Name = "Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt";

}  // namespace

// --- Unix lines of real servers ------------------------------------------------

namespace {

// One listing line and the values it must parse to. The rows are filled in by position, so a field
// added in the middle shifts the values after it in each table that uses this type.
struct UnixRow {
  const char* Line;
  const char* Name;
  std::int64_t Size;
  // A link has Link set and Dir clear even when its target is a directory, as in the
  // link-to-subdir rows. ReadOnly is not simply the absence of write bits: a mode cut down to
  // "-rw" expects permissions 0, 0, 0 and still false.
  bool Dir, Link, ReadOnly;
  int Year;  // 0: the line shows a time, the year is guessed
  // Hour and Minute are 0 in rows whose line shows only a year, since the date then means
  // midnight.
  int Month, Day, Hour, Minute;
  unsigned Owner, Group, Other;  // 1 read, 2 write, 4 execute
};

// Three lines from each server's listing plus the names that test byte
// handling (vsftpd, proftpd, pure-ftpd and pyftpdlib on loopback).
const UnixRow kRealUnixLines[] = {
    // vsftpd: day with a leading zero, numeric owner and group
    {"-rw-r--r--    1 0        0        10485760 Dec 22 02:24 big.bin", "big.bin", 10485760, false, false, false, 0, 12,
     22, 2, 24, 3, 1, 1},
    {"lrwxrwxrwx    1 0        0               9 Dec 22 02:28 link-to-small.txt -> small.txt", "link-to-small.txt", 9,
     false, true, false, 0, 12, 22, 2, 28, 7, 7, 7},
    {"-rw-r--r--    1 0        0               4 Feb 03  2001 old-2001.txt", "old-2001.txt", 4, false, false, false,
     2001, 2, 3, 0, 0, 3, 1, 1},
    {"-rw-r--r--    1 0        0              11 Dec 22 02:28 Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt",
     "Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", 11, false, false, false, 0, 12, 22, 2, 28, 3, 1,
     1},
    {"-rw-r--r--    1 0        0              19 Dec 22 02:28 file with space.txt", "file with space.txt", 19, false,
     false, false, 0, 12, 22, 2, 28, 3, 1, 1},
    {"lrwxrwxrwx    1 0        0               6 Dec 22 02:28 link-to-subdir -> subdir", "link-to-subdir", 6, false,
     true, false, 0, 12, 22, 2, 28, 7, 7, 7},
    {"drwxr-xr-x    3 0        0            4096 Dec 22 02:28 subdir", "subdir", 4096, true, false, false, 0, 12, 22, 2,
     28, 7, 5, 5},
    {"drwxr-xr-x    2 1001     0            4096 Dec 22 02:28 upload", "upload", 4096, true, false, false, 0, 12, 22, 2,
     28, 7, 5, 5},
    {"-rw-r--r--    1 0        0               0 Dec 22 02:28 empty.txt", "empty.txt", 0, false, false, false, 0, 12, 22,
     2, 28, 3, 1, 1},
    // proftpd: day padded with a space, owner name
    {"-rw-r--r--   1 0        0        10485760 Dec 22 02:25 big.bin", "big.bin", 10485760, false, false, false, 0, 12,
     22, 2, 25, 3, 1, 1},
    {"lrwxrwxrwx   1 0        0               9 Dec 22 02:28 link-to-small.txt -> small.txt", "link-to-small.txt", 9,
     false, true, false, 0, 12, 22, 2, 28, 7, 7, 7},
    {"-rw-r--r--   1 0        0               4 Feb  3  2001 old-2001.txt", "old-2001.txt", 4, false, false, false,
     2001, 2, 3, 0, 0, 3, 1, 1},
    {"drwxr-xr-x   2 ftptest  0            4096 Dec 22 02:28 upload", "upload", 4096, true, false, false, 0, 12, 22, 2,
     28, 7, 5, 5},
    // pure-ftpd: wider columns
    {"-rw-r--r--    1 0          0            10485760 Dec 22 02:25 big.bin", "big.bin", 10485760, false, false, false,
     0, 12, 22, 2, 25, 3, 1, 1},
    {"lrwxrwxrwx    1 0          0                   9 Dec 22 02:29 link-to-small.txt -> small.txt",
     "link-to-small.txt", 9, false, true, false, 0, 12, 22, 2, 29, 7, 7, 7},
    {"-rw-r--r--    1 0          0                   4 Feb  3  2001 old-2001.txt", "old-2001.txt", 4, false, false,
     false, 2001, 2, 3, 0, 0, 3, 1, 1},
    {"-rw-r--r--    1 0          0                  19 Dec 22 02:29 file with space.txt", "file with space.txt", 19,
     false, false, false, 0, 12, 22, 2, 29, 3, 1, 1},
    // pyftpdlib: owner and group names
    {"-rw-r--r--   1 root     root     10485760 Dec 22 02:02 big.bin", "big.bin", 10485760, false, false, false, 0, 12,
     22, 2, 2, 3, 1, 1},
    {"lrwxrwxrwx   1 root     root            9 Dec 22 02:29 link-to-small.txt -> small.txt", "link-to-small.txt", 9,
     false, true, false, 0, 12, 22, 2, 29, 7, 7, 7},
    {"-rw-r--r--   1 root     root            4 Feb 03  2001 old-2001.txt", "old-2001.txt", 4, false, false, false,
     2001, 2, 3, 0, 0, 3, 1, 1},
    {"drwxr-xr-x   3 root     root         4096 Dec 22 02:29 subdir", "subdir", 4096, true, false, false, 0, 12, 22, 2,
     29, 7, 5, 5},
};

// Checks one row through the full chain, so it also fails if a parser of another layout takes the
// line first. The trace prints the listing line with each failure; without it a failed check in a
// loop would not tell which row it came from.
void ExpectUnixRow(const UnixRow& ARow) {
  SCOPED_TRACE(ARow.Line);
  const TqvFtpFileInfo info = Parsed(ARow.Line);
  EXPECT_EQ(info.FileName(), ARow.Name);
  EXPECT_EQ(info.Size(), ARow.Size);
  EXPECT_EQ(info.IsDirectory(), ARow.Dir);
  EXPECT_EQ(info.IsLink(), ARow.Link);
  EXPECT_EQ(info.IsReadOnly(), ARow.ReadOnly);
  EXPECT_EQ(Bits(info.OwnerPermissions()), ARow.Owner);
  EXPECT_EQ(Bits(info.GroupPermissions()), ARow.Group);
  EXPECT_EQ(Bits(info.OtherPermissions()), ARow.Other);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  DecodeAll(info.ModifiedDate(), year, month, day, hour, minute);
  EXPECT_EQ(month, ARow.Month);
  EXPECT_EQ(day, ARow.Day);
  EXPECT_EQ(hour, ARow.Hour);
  EXPECT_EQ(minute, ARow.Minute);
  // A guessed year depends on the day the test runs, so it cannot stand in the table. Month, day
  // and time have been checked exactly above; here only the twelve-month window is left to prove.
  if (ARow.Year != 0) {
    EXPECT_EQ(year, ARow.Year);
  } else {
    ExpectWithinLastYear(info.ModifiedDate());
  }
}

}  // namespace

// For example, "-rw-r--r--" must give 3, 1, 1 and "drwxr-xr-x" must give 7, 5, 5 with the
// directory flag. The same files appear in several servers' column widths, so a parser that counts
// columns instead of words would fail on some of them.
TEST(ListingUnix, RealServerLines) {
  for (const UnixRow& row : kRealUnixLines) ExpectUnixRow(row);
}

// The dates here carry a year, so the results do not depend on the day of the run. The first rows
// leave out columns before the size: 512 must be found whether it is word 4 or word 2. In
// "-rwsr-sr-x" the letter s counts as execute and gives 7, 5, 5, while in "-rwSr-Sr-T" the
// capitals do not and leave 3, 1, 1.
TEST(ListingUnix, OtherLayouts) {
  const UnixRow rows[] = {
      // no group column: the size is word 4
      {"-rw-r--r-- 1 owner 512 Jan 5 2020 name", "name", 512, false, false, false, 2020, 1, 5, 0, 0, 3, 1, 1},
      // only mode, size and date
      {"-rw-r--r-- 512 Jan 5 2020 name", "name", 512, false, false, false, 2020, 1, 5, 0, 0, 3, 1, 1},
      // month names in any case; a name that starts like a date
      {"-rw-r--r-- 1 u g 7 MAR 9 2019 2019 report.pdf", "2019 report.pdf", 7, false, false, false, 2019, 3, 9, 0, 0, 3,
       1, 1},
      // sizes beyond 32 bits
      {"-rw-r--r-- 1 u g 5000000000 Jan 1 2020 huge.iso", "huge.iso", 5000000000LL, false, false, false, 2020, 1, 1, 0,
       0, 3, 1, 1},
      // a file (not a link) keeps "->" in its name
      {"-rw-r--r-- 1 u g 3 Jan 1 2020 a->b", "a->b", 3, false, false, false, 2020, 1, 1, 0, 0, 3, 1, 1},
      // a link without a target part keeps its whole name
      {"lrwxrwxrwx 1 u g 3 Jan 1 2020 dangling", "dangling", 3, false, true, false, 2020, 1, 1, 0, 0, 7, 7, 7},
      // link names with spaces: the space before "->" goes
      {"lrwxrwxrwx 1 u g 3 Jan 1 2020 my link  -> my target", "my link", 3, false, true, false, 2020, 1, 1, 0, 0, 7, 7,
       7},
      // read-only and the set-id / sticky letters: s and t execute, S and T do not
      {"-r--r--r-- 1 u g 1 Jan 1 2020 ro", "ro", 1, false, false, true, 2020, 1, 1, 0, 0, 1, 1, 1},
      {"drwxrwxrwt 1 u g 1 Jan 1 2020 tmp", "tmp", 1, true, false, false, 2020, 1, 1, 0, 0, 7, 7, 7},
      {"-rwsr-sr-x 1 u g 1 Jan 1 2020 suid", "suid", 1, false, false, false, 2020, 1, 1, 0, 0, 7, 5, 5},
      {"-rwSr-Sr-T 1 u g 1 Jan 1 2020 nox", "nox", 1, false, false, false, 2020, 1, 1, 0, 0, 3, 1, 1},
      // a mode too short for the permission pieces
      {"-rw 1 u g 1 Jan 1 2020 short", "short", 1, false, false, false, 2020, 1, 1, 0, 0, 0, 0, 0},
      {"-rw-r--r- 1 u g 1 Jan 1 2020 nine", "nine", 1, false, false, false, 2020, 1, 1, 0, 0, 3, 1, 0},
      // trailing CR and blanks do not reach the name
      {"-rw-r--r-- 1 u g 1 Jan 1 2020 crlf.txt \r", "crlf.txt", 1, false, false, false, 2020, 1, 1, 0, 0, 3, 1, 1},
  };
  for (const UnixRow& row : rows) ExpectUnixRow(row);
}

// Layouts of servers in the field beyond the Debian peers.
TEST(ListingUnix, FieldServerVariants) {
  // Owner and group names with blanks make word positions useless, and "1 1000 333" must still
  // give size 333, not 1000. Exactly one space after the date is a separator: "2021   two" yields
  // a name with two leading spaces. "+0100" is dropped as a zone in the full.txt row but is the
  // name where it is the last word. Devices have no size, so "1,   3" and "4,64" give 0. The size
  // 4294967296 is 2 to the power 32 and would become 0 in 32 bits.
  const UnixRow rows[] = {
      // Windows hosts: owner and group names with spaces
      {"-rwxrwxrwx   1 Administrators Domain Users    1234 Feb 07  2012 report.doc", "report.doc", 1234, false, false,
       false, 2012, 2, 7, 0, 0, 7, 7, 7},
      {"drwxrwxrwx   1 Domain Admins  Domain Users       0 Mar 09  2019 Shared Files", "Shared Files", 0, true, false,
       false, 2019, 3, 9, 0, 0, 7, 7, 7},
      // ls --time-style=long-iso and full-iso
      {"-rw-r--r-- 1 user group 1234 2012-02-07 00:31 iso.txt", "iso.txt", 1234, false, false, false, 2012, 2, 7, 0,
       31, 3, 1, 1},
      {"drwxr-xr-x 2 user group 4096 2019-12-31 23:59 iso dir", "iso dir", 4096, true, false, false, 2019, 12, 31, 23,
       59, 7, 5, 5},
      {"-rw-r--r-- 1 user group 7 2020-01-02 03:04:05.123456789 +0100 full.txt", "full.txt", 7, false, false, false, 2020, 1,
       2, 3, 4, 3, 1, 1},
      {"-rw-r--r-- 1 user group 7 2020-01-02 03:04 +0100", "+0100", 7, false, false, false, 2020, 1, 2, 3, 4, 3, 1, 1},
      // numeric owner and group, and numeric owner only
      {"-rw-rw-r--    1 1000     1000         2048 Jun 30  2015 ids.tar", "ids.tar", 2048, false, false, false, 2015, 6,
       30, 0, 0, 3, 3, 1},
      {"-rw-r--r-- 1 1000 333 Aug 1 2010 noGroup", "noGroup", 333, false, false, false, 2010, 8, 1, 0, 0, 3, 1, 1},
      // devices: "major, minor" instead of a size
      {"crw-rw-rw-   1 root     root       1,   3 Jan 12  2010 null", "null", 0, false, false, false, 2010, 1, 12, 0, 0,
       3, 3, 3},
      {"brw-rw----   1 root     disk       8,   0 Jan 12  2010 sda", "sda", 0, false, false, false, 2010, 1, 12, 0, 0, 3,
       3, 0},
      {"crw--w----   1 root     tty        4,64 Jan 12  2010 ttyS0", "ttyS0", 0, false, false, false, 2010, 1, 12, 0, 0,
       3, 2, 0},
      // sizes beyond 4 GiB, also with an ISO date
      {"-rw-r--r--   1 ftp      ftp      4294967296 Apr 01  2021 4gib.img", "4gib.img", 4294967296LL, false, false,
       false, 2021, 4, 1, 0, 0, 3, 1, 1},
      {"-rw-r--r-- 1 ftp ftp 1099511627776 2021-04-01 10:00 1tib.img", "1tib.img", 1099511627776LL, false, false, false,
       2021, 4, 1, 10, 0, 3, 1, 1},
      // leading, inner and doubled spaces of names stay
      {"-rw-r--r--   1 ftp      ftp            5 Apr 01  2021  leading", " leading", 5, false, false, false, 2021, 4, 1,
       0, 0, 3, 1, 1},
      {"-rw-r--r--   1 ftp      ftp            5 Apr 01  2021   two  inner   spaces", "  two  inner   spaces", 5, false,
       false, false, 2021, 4, 1, 0, 0, 3, 1, 1},
      {"-rw-r--r-- 1 user group 5 2021-04-01 10:00  iso leading", " iso leading", 5, false, false, false, 2021, 4, 1,
       10, 0, 3, 1, 1},
      // Chinese and Japanese locales: month and day markers, year marker
      {"-rw-r--r--   1 user     group        1234  3\xE6\x9C\x88  2\xE6\x97\xA5  2012 cjk.txt", "cjk.txt", 1234, false,
       false, false, 2012, 3, 2, 0, 0, 3, 1, 1},
      {"drwxr-xr-x   2 user     group        4096 11\xE6\x9C\x88 30\xE6\x97\xA5  2018 \xE6\x96\x87\xE4\xBB\xB6",
       "\xE6\x96\x87\xE4\xBB\xB6", 4096, true, false, false, 2018, 11, 30, 0, 0, 7, 5, 5},
      {"-rw-r--r-- 1 user group 10 12\xE6\x9C\x88  5  2016 dayOnly", "dayOnly", 10, false, false, false, 2016, 12, 5, 0,
       0, 3, 1, 1},
      {"-rw-r--r-- 1 user group 10  1\xE6\x9C\x88  5\xE6\x97\xA5 2016\xE5\xB9\xB4 year", "year", 10, false, false, false,
       2016, 1, 5, 0, 0, 3, 1, 1},
      {"-rw-r--r-- 1 user group 10  1\xEC\x9B\x94  5\xEC\x9D\xBC  2016 korean", "korean", 10, false, false, false, 2016,
       1, 5, 0, 0, 3, 1, 1},
  };
  for (const UnixRow& row : rows) ExpectUnixRow(row);

  // A time of day with CJK markers is dated within the last year.
  const TqvFtpFileInfo recent = Parsed("-rw-r--r-- 1 u g 9  1\xE6\x9C\x88  2\xE6\x97\xA5 12:30 recent");
  // This line stands outside the table only because its year is guessed. The name must begin after
  // the time, with the month and day markers taken as part of the date.
  EXPECT_EQ(recent.FileName(), "recent");
  ExpectWithinLastYear(recent.ModifiedDate());
}

// The split must fall at the arrow with blanks around it: "a->b -> ../c d" gives the name "a->b"
// and the target "../c d". The arrow counts only for lines of type l, so the plain file "a -> b"
// keeps its whole name and has an empty target.
TEST(ListingUnix, LinkTargetIsKeptApart) {
  struct Row {
    const char* Line;
    const char* Name;
    const char* Target;
  };
  const Row rows[] = {
      {"lrwxrwxrwx    1 0        0               9 Dec 22  2020 link-to-small.txt -> small.txt", "link-to-small.txt",
       "small.txt"},
      {"lrwxrwxrwx 1 u g 3 Jan 1 2020 my link  -> my target", "my link", "my target"},
      {"lrwxrwxrwx 1 u g 3 Jan 1 2020 a->b -> ../c d", "a->b", "../c d"},
      {"lrwxrwxrwx 1 u g 3 2020-01-01 00:00 iso -> /etc/passwd", "iso", "/etc/passwd"},
      {"lrwxrwxrwx 1 u g 3 Jan 1 2020 dangling", "dangling", ""},
      // only a file's name: its "->" is part of it
      {"-rw-r--r-- 1 u g 3 Jan 1 2020 a -> b", "a -> b", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Line);
    const TqvFtpFileInfo info = Parsed(row.Line);
    EXPECT_EQ(info.FileName(), row.Name);
    EXPECT_EQ(info.LinkTarget(), row.Target);
    // Assign is checked here for the target, because ExpectSameRecord does not look at it.
    TqvFtpFileInfo copy;
    copy.Assign(&info);
    EXPECT_EQ(copy.LinkTarget(), row.Target);
  }
  TqvFtpFileInfo link = Parsed(rows[0].Line);
  // The target must survive writing as well. BuildLine has to put it into the line, or the reread
  // record would come back with an empty one.
  const std::string written = TqvUnixFileInfoParser().BuildLine(link);
  EXPECT_EQ(Parsed(written).LinkTarget(), "small.txt");
  // ExpectCleared does not cover the target, so this is the check that Clear drops it. A leftover
  // target would show up in a record reused for the next line.
  link.Clear();
  EXPECT_EQ(link.LinkTarget(), "");
}

// Impossible fields make the line no Unix line at all.
TEST(ListingUnix, ImpossibleFieldsAreRejected) {
  // The last word of each line names what is wrong with it and appears in the trace when the check
  // fails. The lines go through the whole chain, so the other parsers must refuse them too.
  // "1,000" is refused here although the MS-DOS layout accepts separators in sizes, and a comma in
  // a Unix line belongs to device numbers.
  const char* lines[] = {
      "-rw-r--r-- 1 u g 5 2012-13-07 00:31 month13",
      "-rw-r--r-- 1 u g 5 2012-02-30 00:31 feb30",
      "-rw-r--r-- 1 u g 5 2012-02-07 30:31 hour30",
      "-rw-r--r-- 1 u g 5 2012-02-07 10:61 minute61",
      "-rw-r--r-- 1 u g 5 Jan 1 30:00 hour30",
      "-rw-r--r-- 1 u g 5x Jan 1 2020 notANumber",
      "-rw-r--r-- 1 u g 1,000 Jan 1 2020 commaIsNoSize",
      "-rw-r--r-- 1 u g 5 13\xE6\x9C\x88 1\xE6\x97\xA5 2020 month13",
      "crw-rw-rw- 1 root root x, 3 Jan 12 2010 badMajor",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    ExpectCleared(Parsed(line));
  }
}

// Bytes above 0x7F are part of the name even at its end, valid UTF-8 or not.
TEST(ListingUnix, NameBytesPassUnchanged) {
  // Where char is signed, bytes above 0x7F are negative, so a trim that tests for values up to the
  // space character would cut them off as blanks. The names therefore begin or end with such
  // bytes. Each one is tried in the Unix, MS-DOS and AS/400 layouts, and must come back byte for
  // byte without being checked or converted as UTF-8.
  const std::string names[] = {
      kUtf8Name,
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",  // ends in a continuation byte
      "caf\xE9",                               // Latin-1, not UTF-8
      "\xA0lead and trail\xA0",
      "\xFF\xFE",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Parsed("-rw-r--r--    1 0        0              11 Dec 22 02:28 " + name).FileName(), name);
    EXPECT_EQ(Parsed("12-22-26  02:24AM                   11 " + name).FileName(), name);
    EXPECT_EQ(Parsed("QSYS 11 12/22/26 02:24:00 *STMF " + name).FileName(), name);
  }
}

// A time instead of a year means the last twelve months: this year, or last
// year for a day still to come.
TEST(ListingUnix, TimeColumnYearIsNeverInTheFuture) {
  // Takes days before, on and after today, writes them without a year and checks the year the
  // parser picks. Run on 10 March 2025, offset -40 writes Jan 29 and must be read as 2025, while
  // offset 1 writes Mar 11 and must be read as 2024.
  const TqvDateTime today = Date();
  for (int offset : {-200, -40, -1, 0, 1, 2, 40, 200}) {
    int y = 0, m = 0, d = 0;
    DecodeDate(today + offset, y, m, d);
    // February 29 exists only in leap years, so the line might name a day that the guessed year
    // does not have and would then be refused.
    if (m == 2 && d == 29) continue;  // no such day in the guessed year
    // DecodeDate counts months from 1 and EnglishMonths is indexed from 0, hence m - 1.
    const std::string line = "-rw-r--r-- 1 0 0 1 " + std::string(EnglishMonths[m - 1]) + " " + std::to_string(d) +
                             " 10:30 f";
    SCOPED_TRACE(line);
    const TqvFtpFileInfo info = Parsed(line);
    int py = 0, pm = 0, pd = 0;
    DecodeDate(info.ModifiedDate(), py, pm, pd);
    EXPECT_EQ(pm, m);
    EXPECT_EQ(pd, d);
    ExpectWithinLastYear(info.ModifiedDate());
    // Today is the border case: 10:30 must stay on today's date even when the test runs earlier in
    // the morning. 10.5 / 24 is 0.4375 of a day, which is 10:30.
    if (offset == 0) {
      EXPECT_NEAR(info.ModifiedDate(), today + 10.5 / 24, kOneSecond / 10);
    }
  }
}

TEST(ListingUnix, NumbersTooLargeAreNoSize) {
  // Without the overflow check the size wraps into a wrong number.
  EXPECT_EQ(Parsed("-rw-r--r-- 1 0 0 99999999999999999999999 Dec 22 2020 huge").FileName(), "");
  // This is 2 to the power 63 minus 1, the largest size that fits. An overflow check that is too
  // strict by one would refuse it.
  EXPECT_EQ(Parsed("-rw-r--r-- 1 0 0 9223372036854775807 Dec 22 2020 max").Size(), INT64_MAX);
  // A day beyond int range is invalid, not wrapped into a valid one.
  ExpectCleared(Parsed("-rw-r--r-- 1 0 0 5 Dec 4294967297 2020 wrap"));
}

// --- MS-DOS ---------------------------------------------------------------------

namespace {

// Serves the MS-DOS and the AS/400 tables. These layouts print the year whenever they print a
// date, so the expected date can be one fixed value; 0 stands for a line without a valid date.
struct DosRow {
  const char* Line;
  const char* Name;
  std::int64_t Size;
  bool Dir;
  TqvDateTime Modified;
};

// Each line parses to its name, size, folder flag and date, and no link.
template <std::size_t N>
void ExpectRows(const DosRow (&ARows)[N]) {
  // The array is taken by reference so that its length is known from its type and a table can grow
  // without a count to keep in step. Permissions and the read-only flag are not looked at.
  for (const DosRow& row : ARows) {
    SCOPED_TRACE(row.Line);
    const TqvFtpFileInfo info = Parsed(row.Line);
    EXPECT_EQ(info.FileName(), row.Name);
    EXPECT_EQ(info.Size(), row.Size);
    EXPECT_EQ(info.IsDirectory(), row.Dir);
    EXPECT_NEAR(info.ModifiedDate(), row.Modified, kOneSecond / 10);
    EXPECT_FALSE(info.IsLink());
  }
}

}  // namespace

TEST(ListingMsDos, Lines) {
  // The twelve-hour clock has two special cases: 12:05AM is 0:05 and 12:30PM stays 12:30, while
  // 03:45PM becomes 15:45. Two-digit years fall on both sides of the century, 98 giving 1998 and
  // 26 giving 2026. A folder has no size column, so its size is 0. A bad time costs only the time:
  // 99:99PM leaves midnight of the given day.
  const DosRow rows[] = {
      {"12-22-26  02:24AM       <DIR>          subdir", "subdir", 0, true, Stamp(2026, 12, 22, 2, 24)},
      {"12-22-2026  02:24AM             10485760 big.bin", "big.bin", 10485760, false, Stamp(2026, 12, 22, 2, 24)},
      {"12-25-23  03:45PM       <DIR>          My Documents", "My Documents", 0, true, Stamp(2023, 12, 25, 15, 45)},
      {"01-01-24  12:05AM                  100 midnight.txt", "midnight.txt", 100, false, Stamp(2024, 1, 1, 0, 5)},
      {"01-01-24  12:30PM                  100 noon.txt", "noon.txt", 100, false, Stamp(2024, 1, 1, 12, 30)},
      {"01-02-98  11:00PM                 1024 old.txt", "old.txt", 1024, false, Stamp(1998, 1, 2, 23, 0)},
      {"06-15-05  09:10AM                    1 five.txt", "five.txt", 1, false, Stamp(2005, 6, 15, 9, 10)},
      {"06-15-05  14:10                      1 24h.txt", "24h.txt", 1, false, Stamp(2005, 6, 15, 14, 10)},
      {"06/15/2005  09:10AM  <dir>  lower", "lower", 0, true, Stamp(2005, 6, 15, 9, 10)},
      {"12-22-26  02:24AM          5000000000 huge.iso  \r", "huge.iso", 5000000000LL, false, Stamp(2026, 12, 22, 2, 24)},
      // an invalid time keeps the date
      {"12-22-26  99:99PM                    5 badtime", "badtime", 5, false, Stamp(2026, 12, 22)},
  };
  ExpectRows(rows);
}

// IIS and other Windows servers in their other settings.
TEST(ListingMsDos, FieldServerVariants) {
  const DosRow rows[] = {
      // four-digit years first, 24-hour clock
      {"2002-09-02  18:48       <DIR>          DocFiles", "DocFiles", 0, true, Stamp(2002, 9, 2, 18, 48)},
      {"2002-09-02  19:06                 9,730 readme.htm", "readme.htm", 9730, false, Stamp(2002, 9, 2, 19, 6)},
      // a blank before AM/PM
      {"02-07-12  03:09 PM       <DIR>          Program Files", "Program Files", 0, true, Stamp(2012, 2, 7, 15, 9)},
      {"02-07-12  11:59 am                 1234 late.txt", "late.txt", 1234, false, Stamp(2012, 2, 7, 11, 59)},
      {"2012-02-07  12:01 AM               1,234 night.txt", "night.txt", 1234, false, Stamp(2012, 2, 7, 0, 1)},
      // thousands separators
      {"12-25-23  03:45PM            1,234,567 big.zip", "big.zip", 1234567, false, Stamp(2023, 12, 25, 15, 45)},
      {"12-25-23  03:45PM        5.000.000.000 huge.iso", "huge.iso", 5000000000LL, false, Stamp(2023, 12, 25, 15, 45)},
      // <DIR> in any column and case
      {"12-25-23 03:45PM <DIR> tight", "tight", 0, true, Stamp(2023, 12, 25, 15, 45)},
      {"12-25-23     03:45PM                          <dir>     wide dir", "wide dir", 0, true,
       Stamp(2023, 12, 25, 15, 45)},
      // a one-digit day, not a four-digit year
      {"12-2-23  03:45PM  7 oneDigit", "oneDigit", 7, false, Stamp(2023, 12, 2, 15, 45)},
  };
  ExpectRows(rows);
}

TEST(ListingMsDos, ImpossibleFieldsAreRejected) {
  // The parser is asked directly, since only its own refusal matters here. Separators must be
  // consistent: "1,23,456" has a group of two digits, "1,234.567" mixes two separators and ",123"
  // has nothing before the first. The last line has no name after <DIR>.
  const char* lines[] = {
      "13-25-23  03:45PM  5 month13",
      "2002-13-02  18:48  5 month13",
      "2002-02-30  18:48  5 feb30",
      "12-25-23  03:45PM  5x notANumber",
      "12-25-23  03:45PM  1,23,456 badGroups",
      "12-25-23  03:45PM  1,234.567 mixed",
      "12-25-23  03:45PM  ,123 leadingComma",
      "12-25-23  03:45 PM <DIR>",
  };
  const TqvMsDosFileInfoParser parser;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parser.CanParse(line));
  }
}

// --- AS/400 ----------------------------------------------------------------------

TEST(ListingAs400, Lines) {
  // 12/25/23 and 25/12/23 must give the same day, because 25 cannot be a month and that settles
  // the order. Folders keep the size from the line, unlike in the MS-DOS layout, and lose one
  // trailing slash, so "QOpenSys/" becomes "QOpenSys". Both *FILE and DIR without a star mark a
  // folder. The short lines have neither size nor date and give 0 for both.
  const DosRow rows[] = {
      {"OWNER 512 12/25/23 10:30:00 *STMF name", "name", 512, false, Stamp(2023, 12, 25, 10, 30)},
      {"OWNER 512 25/12/23 10:30:00 *STMF name", "name", 512, false, Stamp(2023, 12, 25, 10, 30)},
      {"OWNER 512 2023/12/25 10:30:00 *STMF name", "name", 512, false, Stamp(2023, 12, 25, 10, 30)},
      {"QSYS           77824 02/23/00 15:09:55 *DIR       QOpenSys/", "QOpenSys", 77824, true,
       Stamp(2000, 2, 23, 15, 9, 55)},
      {"QPGMR          36864 12/25/23 10:30:00 *FILE      MYLIB", "MYLIB", 36864, true, Stamp(2023, 12, 25, 10, 30)},
      {"QPGMR          36864 12/25/23 10:30:00 DIR        stuff", "stuff", 36864, true, Stamp(2023, 12, 25, 10, 30)},
      {"QPGMR          1 12/25/23 10:30:00 *STMF  with space.txt", "with space.txt", 1, false,
       Stamp(2023, 12, 25, 10, 30)},
      // an invalid date gives no date at all, not a time on 30 December 1899
      {"QPGMR          1 99/99/99 10:30:00 *STMF bad", "bad", 1, false, 0},
      // short member lines
      {"QPGMR *MEM MYMEMBER", "MYMEMBER", 0, false, 0},
      {"QPGMR *FILE MYFILE", "MYFILE", 0, true, 0},
  };
  ExpectRows(rows);
}

// IFS listings of systems set to other date formats, and directories with
// the slash they are listed with.
TEST(ListingAs400, FieldServerVariants) {
  // When both orders are possible the day comes first: 11/05/19 is 11 May 2019 and 05.11.2019 is 5
  // November. 02.23.2000 can only have the month first. The *FLR type is not treated as a folder,
  // so "QDLS/" keeps its slash. With 13.13.19 neither order works, and the entry stays but has no
  // date.
  const DosRow rows[] = {
      {"QSYS           77824 23/02/00 15:09:55 *DIR       QOpenSys/", "QOpenSys", 77824, true,
       Stamp(2000, 2, 23, 15, 9, 55)},
      {"QSYS           77824 23.02.00 15.09.55 *DIR       QOpenSys/", "QOpenSys", 77824, true,
       Stamp(2000, 2, 23, 15, 9, 55)},
      {"QSYS           77824 02.23.2000 15:09:55 *DIR       QOpenSys/", "QOpenSys", 77824, true,
       Stamp(2000, 2, 23, 15, 9, 55)},
      {"QSYS           77824 2000.02.23 15:09:55 *DIR       QOpenSys/", "QOpenSys", 77824, true,
       Stamp(2000, 2, 23, 15, 9, 55)},
      {"QDOC           24576 05.11.2019 08:10:12 *FLR       QDLS/", "QDLS/", 24576, false, Stamp(2019, 11, 5, 8, 10, 12)},
      {"QSYS          1234567 11/05/19 08:10:12 *FILE      QSYS.LIB/QGPL.LIB/QCLSRC.FILE/", "QSYS.LIB/QGPL.LIB/QCLSRC.FILE",
       1234567, true, Stamp(2019, 5, 11, 8, 10, 12)},
      {"QPGMR                                 *MEM       MYLIB.FILE/MEMBER1.MBR", "MYLIB.FILE/MEMBER1.MBR", 0, false, 0},
      {"QSYS                                  *FILE      QGPL/", "QGPL", 0, true, 0},
      // only the slash: the name stays
      {"QSYS 1 11/05/19 08:10:12 *DIR /", "/", 1, true, Stamp(2019, 5, 11, 8, 10, 12)},
      // no such month in either order
      {"QSYS 1 13.13.19 08:10:12 *STMF noDate", "noDate", 1, false, 0},
  };
  ExpectRows(rows);
}

TEST(ListingAs400, NameIsCappedAt10000Characters) {
  // The line is accepted and its name cut, not refused: 20000 characters go in and the first 10000
  // come out. A change of the limit has to be made here as well.
  const std::string name(20000, 'n');
  EXPECT_EQ(Parsed("QPGMR *MEM " + name).FileName(), std::string(10000, 'n'));
}

// --- layouts beyond MS-DOS, Unix and AS/400 ----------------------------------------

namespace {

// Like UnixRow, but with a complete date instead of its parts, for layouts whose lines fix the
// year. There is no link field because ExpectEntryRows requires that none of its rows is a link.
struct EntryRow {
  const char* Line;
  const char* Name;
  std::int64_t Size;
  bool Dir, ReadOnly;
  TqvDateTime Modified;
  unsigned Owner, Group, Other;
};

// Taking a list lets each test write its rows in the call itself. Lines whose year is guessed
// cannot go in here, since Modified needs one fixed value; they are checked on their own with
// ExpectWithinLastYear.
void ExpectEntryRows(std::initializer_list<EntryRow> ARows) {
  for (const EntryRow& row : ARows) {
    SCOPED_TRACE(row.Line);
    const TqvFtpFileInfo info = Parsed(row.Line);
    EXPECT_EQ(info.FileName(), row.Name);
    EXPECT_EQ(info.Size(), row.Size);
    EXPECT_EQ(info.IsDirectory(), row.Dir);
    EXPECT_EQ(info.IsReadOnly(), row.ReadOnly);
    EXPECT_FALSE(info.IsLink());
    EXPECT_NEAR(info.ModifiedDate(), row.Modified, kOneSecond / 10);
    EXPECT_EQ(Bits(info.OwnerPermissions()), row.Owner);
    EXPECT_EQ(Bits(info.GroupPermissions()), row.Group);
    EXPECT_EQ(Bits(info.OtherPermissions()), row.Other);
  }
}

// Makes two separate checks: the layout's own parser refuses the line, and so does the rest of the
// chain. A line added to one of these lists must therefore be unreadable in the other layouts too,
// or the second check fails although the parser under test is right.
void ExpectRefused(const TqvFtpFileInfoParser& AParser, std::initializer_list<const char*> ALines) {
  for (const char* line : ALines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(AParser.CanParse(line));
    ExpectCleared(Parsed(line));
  }
}

// Seconds since 1970 as the local date-time the listing means.
TqvDateTime LocalFromUnix(std::time_t ASeconds) {
  // The expected value is computed in the time zone of the machine, as the parser must do it, so
  // the test passes in any zone. tm_year counts from 1900 and tm_mon from 0, which explains the
  // two additions. localtime_r fills the local tm instead of a shared static one.
  std::tm tm{};
  localtime_r(&ASeconds, &tm);
  return Stamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

TEST(ListingEplf, Lines) {
  // The name starts right after the tab, so "\t empty" keeps its leading space, while a CR at the
  // end is dropped. The fact "/" marks a directory. A line without an m fact has no date, and one
  // without an s fact has size 0.
  ExpectEntryRows({
      {"+i8388621.29609,m824255902,/,\tdev", "dev", 0, true, false, LocalFromUnix(824255902), 0, 0, 0},
      {"+i8388621.44468,m839956783,r,s10376,\tRFCEPLF", "RFCEPLF", 10376, false, false, LocalFromUnix(839956783), 0, 0,
       0},
      {"+i8388621.48594,m825718503,r,s280,\tdjb.html", "djb.html", 280, false, false, LocalFromUnix(825718503), 0, 0,
       0},
      {"+m1136073600,r,s5000000000,up644,\tbig file.iso\r", "big file.iso", 5000000000LL, false, false,
       LocalFromUnix(1136073600), 6, 4, 4},
      {"+r,s0,\t empty", " empty", 0, false, false, 0, 0, 0, 0},
  });
  // Each fact must end with a comma before the tab, so "s12\tnoComma" is refused, and so is a line
  // whose name is empty. A bad number in one fact refuses the whole line instead of leaving that
  // value out.
  ExpectRefused(TqvEplfFileInfoParser(), {
                                             "+i1,m12x,r,\tbadTime",
                                             "+r,s1x,\tbadSize",
                                             "+r,s12\tnoComma",
                                             "+r,s1,\t",
                                             "+r,up9,\tbadMode",
                                             "+r,s1, noTab",
                                         });
}

TEST(ListingVms, Lines) {
  // Sizes count blocks of 512 bytes, and of "213/216" the first number is used: 213 * 512 =
  // 109056. Protection has four groups, and the first does not go into the record: (RWED,RE,RE,)
  // gives 5, 5, 0 and read-only, as no W is left in the other three. D adds no bit. A directory
  // loses ".DIR;1" while a file keeps its version, and hundredths of a second are dropped.
  ExpectEntryRows({
      {"CII-MANUAL.TEX;1  213/216  29-JAN-1996 03:33:12  [ANONYMOU,ANONYMOUS]   (RWED,RWED,,)", "CII-MANUAL.TEX;1",
       213 * 512, false, false, Stamp(1996, 1, 29, 3, 33, 12), 7, 0, 0},
      {"SUBDIR.DIR;1              1/3         5-MAR-1993 18:09:42  [SYSTEM]   (RWE,RWE,RE,RE)", "SUBDIR", 512, true,
       false, Stamp(1993, 3, 5, 18, 9, 42), 7, 5, 5},
      {"LOGIN.COM;12  2  26-FEB-2001 10:15:22.54  [USERS,FRED]  (RWED,RE,RE,)", "LOGIN.COM;12", 1024, false, true,
       Stamp(2001, 2, 26, 10, 15, 22), 5, 5, 0},
      {"README.TXT;3           4/6   1-JAN-2020 00:00", "README.TXT;3", 2048, false, false, Stamp(2020, 1, 1), 0, 0, 0},
  });
  // The version after the semicolon is what marks an entry, so "FILE.TXT  4" is refused, as are
  // the heading and the total line. Owner and protection must come in that order.
  ExpectRefused(TqvVmsFileInfoParser(), {
                                            "FILE.TXT;1  4/6  31-FEB-2020 00:00",
                                            "FILE.TXT;1  4/6  1-XYZ-2020 00:00",
                                            "FILE.TXT;1  4x  1-JAN-2020 00:00",
                                            "FILE.TXT;1  4  1-JAN-2020 30:00",
                                            "FILE.TXT  4  1-JAN-2020 10:00",
                                            "FILE.TXT;1  4  1-JAN-2020 10:00  (RWED,RWED,RE,)  [SYS]",
                                            "Total of 3 files, 8/9 blocks.",
                                            "Directory DISK$USER:[FRED]",
                                        });
}

// A name too long for its column stands alone; the rest follows indented.
TEST(ListingVms, LongNamesOnTheirOwnLineAreJoined) {
  // Of these eight lines only the third and fourth belong together, so seven remain. The heading,
  // the empty line and the total must stay in place, because joining does not filter the list.
  TqvStringList list;
  for (const char* line : {"Directory DISK$USER:[FRED]", "",
                           "A_VERY_LONG_FILE_NAME_THAT_DOES_NOT_FIT.TXT;1",
                           "                      45/45  10-OCT-2002 09:01:11  [SYS,FTP]  (RWED,RWED,RE,RE)",
                           "SHORT.TXT;1  1/3  10-OCT-2002 09:01  [SYS,FTP]  (RWED,RWED,RE,RE)",
                           "LONELY.TXT;1", "   not the rest of an entry",
                           "Total of 3 files, 47/51 blocks."})
    list.Add(line);
  // Works on the list itself and has to run before the lines are parsed: neither half of a split
  // entry is a complete one.
  JoinFtpListingLines(list);
  // An assertion, not an expectation, because the checks below index into the list and would reach
  // past its end if too many lines had been joined.
  ASSERT_EQ(list.Count(), 7);
  const TqvFtpFileInfo joined = Parsed(list[2]);
  EXPECT_EQ(joined.FileName(), "A_VERY_LONG_FILE_NAME_THAT_DOES_NOT_FIT.TXT;1");
  EXPECT_EQ(joined.Size(), 45 * 512);
  EXPECT_NEAR(joined.ModifiedDate(), Stamp(2002, 10, 10, 9, 1, 11), kOneSecond / 10);
  EXPECT_EQ(Parsed(list[3]).FileName(), "SHORT.TXT;1");
  // The line after this name is indented but does not read as the rest of an entry, so both stay
  // as they were. Indentation alone is not enough for a join.
  EXPECT_EQ(list[4], "LONELY.TXT;1");
  EXPECT_EQ(list[5], "   not the rest of an entry");
}

// Lines end at LF (a CR before it dropped): a bare CR stays in its name
// instead of making an entry of its own, and a line with a NUL is set aside
// without losing the lines after it.
TEST(ListingLines, SplitAtLineFeedsWithNulLinesSetAside) {
  using namespace std::string_literals;
  // Data holds the raw bytes and CharSet the encoding to decode from, empty for none. Literals
  // with a NUL need the s suffix, since a plain literal would end at the first NUL when it is
  // turned into a string, and the case would lose its point.
  struct Case {
    std::string Name, Data, CharSet;
    std::vector<std::string> Lines, Skipped;
  } cases[] = {
      {"CR LF", "a\r\nb\r\n", "", {"a", "b"}, {}},
      {"LF", "a\nb\n", "", {"a", "b"}, {}},
      {"no end after the last line", "a\r\nb", "", {"a", "b"}, {}},
      {"CR at the very end", "a\r\nb\r", "", {"a", "b"}, {}},
      {"empty lines kept", "a\r\n\r\n\nb\r\n", "", {"a", "", "", "b"}, {}},
      {"nothing", "", "", {}, {}},
      {"bare CR inside a name", "evil\rname.txt\r\nz\r\n", "", {"evil\rname.txt", "z"}, {}},
      {"bare CR that looks like a line end", "a\r-rw-r--r-- 1 o g 1 Jan 1 2020 smuggled\r\n", "",
       {"a\r-rw-r--r-- 1 o g 1 Jan 1 2020 smuggled"}, {}},
      {"only one CR before LF is the line end", "a\r\r\n", "", {"a\r"}, {}},
      {"NUL in a name", "a\r\nbad\0name\r\nz\r\n"s, "", {"a", "z"}, {"bad\0name"s}},
      {"NUL lines first and last", "\0x\r\nm\r\ny\0"s, "", {"m"}, {"\0x"s, "y\0"s}},
      {"decoded line by line", "\xC1\r\n\xC2\0\r\n\xC3\n"s, "koi8-r", {"\xE0", "\xF6"}, {"\xC2\0"s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvStringList lines, skipped;
    // A line is already in the list before the call, so the test also shows that splitting appends
    // to the list and does not empty it first.
    lines.Add("kept");
    // "a\r\r\n" must give "a\r", as only the CR next to the LF belongs to the line end. A CR at
    // the very end of the data is dropped too, even without an LF. Lines set aside keep the bytes
    // as they came, also when a character set is given.
    SplitFtpListingLines(c.Data, c.CharSet, lines, skipped);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.Lines.begin(), c.Lines.end());
    EXPECT_EQ(lines.ToVector(), expected);
    EXPECT_EQ(skipped.ToVector(), c.Skipped);
  }
}

TEST(ListingNetWare, Lines) {
  // The rights in brackets count for the owner only, so group and other stay 0. R and W are the
  // letters that set bits: [RWCEAFMS] gives 1 + 2 = 3, where E does not mean execute. [R----F--]
  // has no W and makes the file read-only.
  ExpectEntryRows({
      {"- [RWCEAFMS] Admin                    2048 Apr 13  2000 file.txt", "file.txt", 2048, false, false,
       Stamp(2000, 4, 13), 3, 0, 0},
      {"d [RWCEAFMS] Admin                     512 Jan 05  2010 public", "public", 512, true, false, Stamp(2010, 1, 5),
       3, 0, 0},
      {"- [R----F--] supervisor                197 Nov 16  2003 read only.txt", "read only.txt", 197, false, true,
       Stamp(2003, 11, 16), 1, 0, 0},
  });
  // This line shows a time instead of a year, so its date changes with the day of the run and
  // cannot be an EntryRow.
  const TqvFtpFileInfo recent = Parsed("d [RWCEAFMS] Admin                     512 Apr 13 23:12 dirname");
  EXPECT_TRUE(recent.IsDirectory());
  EXPECT_EQ(recent.FileName(), "dirname");
  ExpectWithinLastYear(recent.ModifiedDate());
  // The lines cover each field once: a day that April does not have, an hour past 23, letters in
  // the size, unknown rights and an unknown type letter.
  ExpectRefused(TqvNetWareFileInfoParser(), {
                                                "- [RWCEAFMS] Admin 2048 Apr 31 2000 apr31",
                                                "- [RWCEAFMS] Admin 2048 Apr 13 25:00 hour25",
                                                "- [RWCEAFMS] Admin 20x8 Apr 13 2000 badSize",
                                                "- [RWXYZ] Admin 2048 Apr 13 2000 badRights",
                                                "x [RWCEAFMS] Admin 2048 Apr 13 2000 badType",
                                            });
}

TEST(ListingOs2, Lines) {
  // The attributes stand between size and date, and there may be none, one or several. DIR makes a
  // directory, R makes the file read-only and A changes nothing in the record. The layout has no
  // permissions, so the three sets stay 0 even for a read-only file.
  ExpectEntryRows({
      {"     0           DIR   12-23-05  15:40  dirname", "dirname", 0, true, false, Stamp(2005, 12, 23, 15, 40), 0, 0,
       0},
      {"  2045      A          12-30-05  09:33  file.txt", "file.txt", 2045, false, false, Stamp(2005, 12, 30, 9, 33),
       0, 0, 0},
      {" 73250                 01-27-98  14:21  install program.exe", "install program.exe", 73250, false, false,
       Stamp(1998, 1, 27, 14, 21), 0, 0, 0},
      {"    12      R  A       02-01-2004  08:00  readonly.txt", "readonly.txt", 12, false, true,
       Stamp(2004, 2, 1, 8, 0), 0, 0, 0},
      {"5000000000  A  02-01-2004  08:00  huge.iso", "huge.iso", 5000000000LL, false, false, Stamp(2004, 2, 1, 8, 0), 0,
       0, 0},
  });
  // An unknown attribute such as X refuses the line instead of being skipped, and so does a line
  // that ends after the time without a name.
  ExpectRefused(TqvOs2FileInfoParser(), {
                                            "     0           DIR   13-23-05  15:40  month13",
                                            "    12      A          12-30-05  25:00  hour25",
                                            "   12x      A          12-30-05  09:33  badSize",
                                            "    12      X          12-30-05  09:33  badAttribute",
                                            "    12      A          12-30-05  09:33",
                                        });
}

TEST(ListingMvs, Datasets) {
  // The columns do not give a size in bytes, so Size stays 0. The organisation decides the kind:
  // PO and PO-E hold members and become directories, PS is a plain file. The NORECFM row has an
  // empty column and so one word fewer, which means fields cannot simply be counted from the left.
  // **NONE** and Migrated entries have no date.
  ExpectEntryRows({
      {"WYOSPT 3420   2003/03/03  1  200  FB      80  8000  PS  MVSDATA.TXT", "MVSDATA.TXT", 0, false, false,
       Stamp(2003, 3, 3), 0, 0, 0},
      {"SMS003 3390   2011/11/30  1   15  FB      80 27920  PO  USER.PDS", "USER.PDS", 0, true, false,
       Stamp(2011, 11, 30), 0, 0, 0},
      {"PRV01A 3390   **NONE**    1   15  VB   32756 32760  PO-E USER.PDSE", "USER.PDSE", 0, true, false, 0, 0, 0, 0},
      {"SMS004 3390   2020/01/02  2   45        4096  4096  PS  NORECFM.DATA", "NORECFM.DATA", 0, false, false,
       Stamp(2020, 1, 2), 0, 0, 0},
      {"Migrated                                                OLD.DATA", "OLD.DATA", 0, false, false, 0, 0, 0, 0},
  });
  // The column heading has the same number of words as an entry and must still be refused. Parts
  // of a dataset name have at most eight characters, so QUALIFIER9 with ten is too long, and an
  // empty part as in "a..name" is not allowed.
  ExpectRefused(TqvMvsFileInfoParser(), {
                                            "Volume Unit    Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname",
                                            "SMS003 3390   2011/13/30  1   15  FB      80 27920  PS  BAD.MONTH",
                                            "SMS003 3390   2011/11/30  1   15  FB      8x 27920  PS  BAD.LRECL",
                                            "SMS003 3390   2011/11/30  1   15  FB      80 27920  XX  BAD.DSORG",
                                            "SMS003 3390   2011/11/30  1   15  FB      80 27920  PS  QUALIFIER9.X",
                                            "Migrated  not.a..name",
                                        });
}

TEST(ListingMvs, PartitionedDatasetMembers) {
  // A line has two dates, created and changed, and the record takes the second with its time:
  // 2002/10/26 11:45, not 2002/10/25. Seconds are optional. The numbers 30 or 120 after the time
  // are not taken as the size, which stays 0.
  ExpectEntryRows({
      {"MEMBER1   01.03 2002/10/25 2002/10/26 11:45    30    30     0 USERID", "MEMBER1", 0, false, false,
       Stamp(2002, 10, 26, 11, 45), 0, 0, 0},
      {"$TEST#    01.00 2019/03/18 2019/03/19 10:45:32   120   120     0 IBMUSER", "$TEST#", 0, false, false,
       Stamp(2019, 3, 19, 10, 45, 32), 0, 0, 0},
  });
  // The version needs two digits on both sides of the dot, so 1.3 is refused, and a member name
  // may not be longer than eight characters.
  ExpectRefused(TqvMvsMemberFileInfoParser(), {
                                                  " Name     VV.MM   Created       Changed      Size  Init   Mod   Id",
                                                  "MEMBER1   01.03 2002/10/25 2002/10/26 25:45    30    30     0 USERID",
                                                  "MEMBER1   01.03 2002/10/25 2002/13/26 11:45    30    30     0 USERID",
                                                  "MEMBER1   1.3 2002/10/25 2002/10/26 11:45    30    30     0 USERID",
                                                  "TOOLONGNAME 01.03 2002/10/25 2002/10/26 11:45 30 30 0 USERID",
                                              });
}

// Each layout's lines are taken by its own parser alone, whatever the order
// of the chain.
TEST(ListingRegistry, EachLayoutIsDetectedFromItsOwnLines) {
  const TqvMsDosFileInfoParser msDos;
  const TqvUnixFileInfoParser unixStyle;
  const TqvAs400FileInfoParser as400;
  const TqvEplfFileInfoParser eplf;
  const TqvVmsFileInfoParser vms;
  const TqvNetWareFileInfoParser netWare;
  const TqvOs2FileInfoParser os2;
  const TqvMvsFileInfoParser mvs;
  const TqvMvsMemberFileInfoParser member;
  // The parsers are asked one by one and not through the chain, where an earlier one would hide
  // that a later one accepts the same line. A new layout should be added here together with lines
  // of its own.
  const TqvFtpFileInfoParser* parsers[] = {&msDos, &unixStyle, &as400, &eplf, &vms, &netWare, &os2, &mvs, &member};
  struct Case {
    const TqvFtpFileInfoParser* Owner;
    const char* Line;
  };
  // Several lines are close calls between layouts: DATA.DIR;1, DSK001 and DATA01 begin with a D
  // but must not pass for a Unix directory, and a Unix file name may itself look like a member
  // line.
  const Case cases[] = {
      {&msDos, "12-25-23  03:45PM       <DIR>          My Documents"},
      {&msDos, "2002-09-02  19:06                 9,730 readme.htm"},
      {&msDos, "02-07-12  03:09 PM       <DIR>          Program Files"},
      {&unixStyle, "-rw-r--r--    1 0        0        10485760 Dec 22 02:24 big.bin"},
      {&unixStyle, "drwxrwxrwx   1 Domain Admins  Domain Users       0 Mar 09  2019 Shared Files"},
      {&unixStyle, "-rw-r--r-- 1 user group 1234 2012-02-07 00:31 iso.txt"},
      {&unixStyle, "crw-rw-rw-   1 root     root       1,   3 Jan 12  2010 null"},
      {&unixStyle, "-rw-r--r--   1 user     group        1234  3\xE6\x9C\x88  2\xE6\x97\xA5  2012 cjk.txt"},
      {&unixStyle, "drwxr-xr-x 2 user group 4096 Jan 1 2020 DATA01 01.03 2002/10/25"},
      {&as400, "QSYS           77824 02/23/00 15:09:55 *DIR       QOpenSys/"},
      {&as400, "QPGMR *MEM MYMEMBER"},
      {&eplf, "+i8388621.48594,m825718503,r,s280,\tdjb.html"},
      {&vms, "CII-MANUAL.TEX;1  213/216  29-JAN-1996 03:33:12  [ANONYMOU,ANONYMOUS]   (RWED,RWED,,)"},
      {&vms, "DATA.DIR;1  1/3  5-MAR-1993 18:09  [SYSTEM]  (RWE,RWE,RE,RE)"},
      {&netWare, "d [RWCEAFMS] Admin                     512 Apr 13 23:12 dirname"},
      {&netWare, "- [R----F--] supervisor                197 Nov 16  2003 read only.txt"},
      {&os2, "     0           DIR   12-23-05  15:40  dirname"},
      {&os2, "  2045      A          12-30-05  09:33  file.txt"},
      {&mvs, "SMS003 3390   2011/11/30  1   15  FB      80 27920  PO  USER.PDS"},
      {&mvs, "DSK001 3390   2011/11/30  1   15  FB      80 27920  PS  LIST.DATA"},
      {&member, "MEMBER1   01.03 2002/10/25 2002/10/26 11:45    30    30     0 USERID"},
      {&member, "DATA01    01.03 2002/10/25 2002/10/26 11:45    30    30     0 USERID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    // The comparison works in both directions: the owner must accept the line and the other eight
    // must refuse it.
    for (const TqvFtpFileInfoParser* parser : parsers) EXPECT_EQ(parser->CanParse(c.Line), parser == c.Owner);
    EXPECT_FALSE(Parsed(c.Line).FileName().empty());
  }
}

// --- the registry ------------------------------------------------------------------

TEST(ListingRegistry, LinesNobodyAcceptsLeaveTheRecordCleared) {
  // Covers text that servers mix into listings, lines cut off before the name, and lines that are
  // complete but hold one impossible field.
  const char* lines[] = {
      "",
      "total 24",
      "   ",
      "-rw-r--r--",
      "-rw-r--r-- 1 0 0 5 Dec",          // no name
      "-rw-r--r-- 1 0 0 5 Foo 22 02:24 x",  // no month
      "-rw-r--r-- 1 0 0 5 Feb 30 2020 x",   // no such day
      "xrw-r--r-- 1 0 0 5 Dec 22 02:24 x",  // no Unix type letter
      "02-30-26  02:24AM  5 feb30",
      "12-22-26  02:24AM <DIR>",
      "12-22-26",
      "a b",
      "226 Transfer complete.",
      "\x01\x02\x03 \xFF",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    // The record is filled before the line is parsed. A fresh record is empty anyway and would not
    // show whether Parse clears old values when it finds no parser. The assertion proves that
    // there really was something to clear.
    TqvFtpFileInfo info = Parsed("-rw-r--r-- 1 0 0 5 Dec 22 2020 previous");  // something to clear
    ASSERT_EQ(info.FileName(), "previous");
    info.Parse(line);
    ExpectCleared(info);
  }
}

// The chain asks MS-DOS first: a line that starts like a date belongs to it
// even when Unix could read it too.
TEST(ListingRegistry, MsDosComesBeforeUnix) {
  const std::string line = "-12-22-26 1 0 0 5 Dec 22 2020 name";
  // Without this check the test could pass for the wrong reason, namely that Unix does not accept
  // the line at all.
  ASSERT_TRUE(TqvUnixFileInfoParser().CanParse(line));
  const TqvFtpFileInfo info = Parsed(line);
  // MS-DOS reads 12-22-26 as the date, the word 1 as one o'clock and the first 0 as the size, so
  // the name is everything after that. Unix would have found size 5 and the name "name", which
  // makes the two readings easy to tell apart.
  EXPECT_EQ(info.FileName(), "0 5 Dec 22 2020 name");
  EXPECT_NEAR(info.ModifiedDate(), Stamp(2026, 12, 22, 1, 0), kOneSecond / 10);
}

namespace {

// Accepts every line: shows where in the chain a registered parser sits.
class CatchAllParser : public TqvFtpFileInfoParser {
public:
  // The prefix in the name shows that this parser took the line and not a built-in one. As
  // CanParse accepts anything, a place further forward in the chain would make it take the lines
  // of the built-in layouts too.
  void Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const override {
    AFileInfo.SetFileName("caught:" + std::string(ALine));
  }
  std::string BuildLine(const TqvFtpFileInfo& AFileInfo) const override { return AFileInfo.FileName(); }
  bool CanParse(std::string_view) const override { return true; }
};

}  // namespace

TEST(ListingRegistry, RegisteredParsersComeLast) {
  // The registry receives the object through a unique_ptr, and the returned plain pointer is the
  // handle for removing it again.
  TqvFtpFileInfoParser* parser = RegisterFtpFileInfoParser(std::make_unique<CatchAllParser>());
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(Parsed("total 24").FileName(), "caught:total 24");
  EXPECT_EQ(Parsed("12-22-26  02:24AM       <DIR>          subdir").FileName(), "subdir");
  EXPECT_EQ(Parsed(kRealUnixLines[0].Line).FileName(), "big.bin");
  EXPECT_EQ(Parsed("QPGMR *MEM MYMEMBER").FileName(), "MYMEMBER");
  EXPECT_EQ(Parsed("").FileName(), "");  // empty lines reach no parser

  // The parser has to go before the test ends. Left in the chain it would accept lines such as
  // "total 24", and the tests that expect a cleared record would fail.
  EXPECT_TRUE(UnregisterFtpFileInfoParser(parser));
  ExpectCleared(Parsed("total 24"));
  // Removing the same handle again, removing null and registering null are answered with false or
  // null and must leave the chain usable.
  EXPECT_FALSE(UnregisterFtpFileInfoParser(parser));
  EXPECT_FALSE(UnregisterFtpFileInfoParser(nullptr));
  EXPECT_EQ(RegisterFtpFileInfoParser(nullptr), nullptr);
}

// Listings parsed on several threads while a parser comes and goes.
TEST(ListingRegistry, ParseIsSafeFromManyThreads) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Four threads parse while a fifth changes the chain. The lines belong to a built-in layout, so
  // the right answer is the same whether or not the extra parser is registered at that moment.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        TqvFtpFileInfo info;
        info.Parse(kRealUnixLines[static_cast<std::size_t>(i) % std::size(kRealUnixLines)].Line);
        // Failures are only counted here and checked once after the threads have ended. The
        // counter is atomic because the four threads share it.
        if (info.FileName().empty()) ++wrong;
      }
    });
  // Each turn registers one parser and removes it at once, so the chain is back to its first state
  // whenever the loop ends.
  std::thread churn([&] {
    while (!stop) UnregisterFtpFileInfoParser(RegisterFtpFileInfoParser(std::make_unique<CatchAllParser>()));
  });
  // The order matters: the parsing threads are joined first, so the chain keeps changing for as
  // long as they run, and only then is the loop told to stop. It must be joined before the test
  // returns, because it uses stop by reference and destroying a running std::thread ends the
  // program.
  for (std::thread& t : threads) t.join();
  stop = true;
  churn.join();
  EXPECT_EQ(wrong, 0);
}

// --- the record ---------------------------------------------------------------------

TEST(ListingRecord, AssignCopiesEveryFieldAndNullClears) {
  // Each field gets a value other than its default, and the three permission sets differ (7, 1 and
  // 4), so a field that Assign forgets or mixes up with another one shows. The size needs more
  // than 32 bits.
  TqvFtpFileInfo source;
  source.SetIsReadOnly(true);
  source.SetIsDirectory(true);
  source.SetSize(123456789012LL);
  source.SetFileName("name with space");
  source.SetModifiedDate(Stamp(2020, 2, 29, 23, 59, 59));
  source.SetIsLink(true);
  source.SetOwnerPermissions({fpRead, fpWrite, fpExecute});
  source.SetGroupPermissions({fpRead});
  source.SetOtherPermissions({fpExecute});

  TqvFtpFileInfo copy;
  copy.Assign(&source);
  ExpectSameRecord(copy, source);
  // Comparing the two records would not notice a setter that stores the wrong set in both, so
  // these two are also checked against fixed numbers.
  EXPECT_EQ(Bits(copy.GroupPermissions()), 1u);
  EXPECT_EQ(Bits(copy.OtherPermissions()), 4u);

  copy.Assign(nullptr);
  ExpectCleared(copy);
  source.Clear();
  ExpectCleared(source);
}

// A parser given a line too short for its layout sets nothing.
TEST(ListingRecord, ShortLinesSetNothing) {
  const TqvMsDosFileInfoParser msDos;
  const TqvUnixFileInfoParser unixStyle;
  const TqvAs400FileInfoParser as400;
  struct Case {
    const TqvFtpFileInfoParser* Parser;
    const char* Line;
  };
  const Case cases[] = {
      {&msDos, "12-22-26  02:24AM  <DIR>"},
      {&unixStyle, "-rw-r--r-- 1 0 0 5"},
      {&as400, "QPGMR *MEM"},
  };
  // The parsers are called here without asking CanParse first. Clearing an unreadable record is
  // the job of TqvFtpFileInfo::Parse; a parser itself must leave the record alone, and the preset
  // values reveal any field it touches.
  TqvFtpFileInfo preset;
  preset.SetFileName("keep");
  preset.SetSize(7);
  preset.SetModifiedDate(Stamp(2020, 1, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    TqvFtpFileInfo info = preset;
    c.Parser->Parse(info, c.Line);
    ExpectSameRecord(info, preset);
  }
}

// --- written lines --------------------------------------------------------------------

TEST(ListingBuildLine, MsDosLayout) {
  // Hours go back to the twelve-hour clock: 15:45 is written as 03:45PM and 0:05 as 12:05AM. The
  // size is aligned to the right so that names start in the same column for files and folders.
  const TqvMsDosFileInfoParser parser;
  TqvFtpFileInfo dir;
  dir.SetIsDirectory(true);
  dir.SetFileName("My Documents");
  dir.SetModifiedDate(Stamp(2023, 12, 25, 15, 45));
  EXPECT_EQ(parser.BuildLine(dir), "12-25-23  03:45PM       <DIR>          My Documents");

  TqvFtpFileInfo file;
  file.SetSize(10485760);
  file.SetFileName("big.bin");
  file.SetModifiedDate(Stamp(2026, 1, 2, 0, 5));
  EXPECT_EQ(parser.BuildLine(file), "01-02-26  12:05AM             10485760 big.bin");
}

TEST(ListingBuildLine, UnixLayout) {
  // Owner and group are fixed words, as the record does not store them. A date with a year has no
  // room for the time of day.
  const TqvUnixFileInfoParser parser;
  TqvFtpFileInfo file;
  file.SetSize(512);
  file.SetFileName("old.txt");
  file.SetModifiedDate(Stamp(2001, 2, 3));
  file.SetOwnerPermissions({fpRead, fpWrite});
  file.SetGroupPermissions({fpRead});
  file.SetOtherPermissions({fpRead});
  EXPECT_EQ(parser.BuildLine(file), "-rw-r--r--   1 owner    group             512 Feb 03 2001 old.txt");

  TqvFtpFileInfo dir;
  dir.SetIsDirectory(true);
  dir.SetIsReadOnly(true);
  dir.SetSize(4096);
  dir.SetFileName("pub");
  dir.SetModifiedDate(Stamp(2001, 2, 3));
  // No permissions were set, so the mode follows from the flags: a read-only directory is written
  // as r-xr-xr-x. The size 4096 is not used, and directories are written with 0.
  EXPECT_EQ(parser.BuildLine(dir), "dr-xr-xr-x   1 owner    group               0 Feb 03 2001 pub");

  TqvFtpFileInfo link;
  link.SetIsLink(true);
  link.SetSize(9);
  link.SetFileName("link");
  link.SetModifiedDate(Stamp(2001, 2, 3));
  // A link is written with full permissions and, like a directory, with size 0 although 9 was set.
  // As it has no target, no arrow follows the name.
  EXPECT_EQ(parser.BuildLine(link), "lrwxrwxrwx   1 owner    group               0 Feb 03 2001 link");

  // The AS/400 layout can be read but not written, and the answer is an empty string.
  EXPECT_EQ(TqvAs400FileInfoParser().BuildLine(file), "");
}

namespace {

TqvFtpFileInfo Record(bool ADir, bool ALink, std::int64_t ASize, const std::string& AName, TqvDateTime ADate,
                      unsigned AOwner, unsigned AGroup, unsigned AOther) {
  TqvFtpFileInfo r;
  r.SetIsDirectory(ADir);
  r.SetIsLink(ALink);
  r.SetSize(ASize);
  r.SetFileName(AName);
  r.SetModifiedDate(ADate);
  r.SetOwnerPermissions(TqvFtpFilePermissions::FromBits(AOwner));
  r.SetGroupPermissions(TqvFtpFilePermissions::FromBits(AGroup));
  r.SetOtherPermissions(TqvFtpFilePermissions::FromBits(AOther));
  // Read-only means that none of the three sets has the write bit: for 3, 1, 1 the union is 3 and
  // contains 2, so it is false, and for 1, 1, 1 it is true. With 0, 0, 0 it is true as well, which
  // the MS-DOS records below have to undo.
  r.SetIsReadOnly(((AOwner | AGroup | AOther) & 2u) == 0);
  return r;
}

}  // namespace

// What a parser writes, the chain reads back to the same record (to the
// minute, as the layouts show no seconds).
TEST(ListingBuildLine, LinesReadBackToTheSameRecord) {
  const TqvDateTime today = Date();
  int y = 0, m = 0, d = 0;
  DecodeDate(today, y, m, d);
  const TqvDateTime recent = today + 10.5 / 24;  // shown with a time
  // Far enough back to fall into last year on many days of the run, but still inside twelve
  // months, so it is written with its time and 08:00 must come back.
  const TqvDateTime fewMonthsAgo = today - 120 + 8.0 / 24;
  // Days to come (clock skew) are written with their year; the time of day
  // has no place then.
  const TqvDateTime tomorrow = today + 1;
  const TqvDateTime nextYear = today + 300;

  // The values must be such that a line can carry them. The directory and the link have size 0
  // because the Unix writer puts 0 there, and dates that are written with a year stand at
  // midnight.
  const TqvFtpFileInfo unixRecords[] = {
      Record(false, false, 10485760, "big.bin", recent, 3, 1, 1),
      Record(false, false, 4, "old-2001.txt", Stamp(2001, 2, 3), 3, 1, 1),
      Record(false, false, 19, "file with space.txt", fewMonthsAgo, 3, 1, 0),
      Record(true, false, 0, "subdir", Stamp(2020, 7, 1, 0, 0), 7, 5, 5),
      Record(false, true, 0, "link-to-small.txt", recent, 7, 7, 7),
      Record(false, false, 11, kUtf8Name, recent, 1, 1, 1),
      Record(false, false, 1, "tomorrow.txt", tomorrow, 3, 1, 1),
      Record(false, false, 1, "future.txt", nextYear, 3, 1, 1),
  };
  const TqvUnixFileInfoParser unixStyle;
  for (const TqvFtpFileInfo& record : unixRecords) {
    const std::string line = unixStyle.BuildLine(record);
    SCOPED_TRACE(line);
    // The line is read by the chain and not by the parser that wrote it, so this also shows that
    // no parser asked earlier takes a written Unix line.
    ExpectSameRecord(Parsed(line), record);
  }

  const TqvFtpFileInfo dosRecords[] = {
      Record(true, false, 0, "My Documents", Stamp(2023, 12, 25, 15, 45), 0, 0, 0),
      Record(false, false, 5000000000LL, "huge.iso", Stamp(2026, 12, 22, 0, 5), 0, 0, 0),
      Record(false, false, 0, "noon", Stamp(1999, 1, 31, 12, 30), 0, 0, 0),
      Record(false, false, 3, kUtf8Name, Stamp(2010, 6, 1, 23, 59), 0, 0, 0),
  };
  const TqvMsDosFileInfoParser msDos;
  // Takes a copy, because the table is const and the read-only flag has to be changed. Record set
  // that flag to true, as these rows have no write bit.
  for (TqvFtpFileInfo record : dosRecords) {
    record.SetIsReadOnly(false);  // MS-DOS lines carry no permissions
    const std::string line = msDos.BuildLine(record);
    SCOPED_TRACE(line);
    ExpectSameRecord(Parsed(line), record);
  }
}

// --- odd input ---------------------------------------------------------------------------

// Short, odd and binary lines: every parser answers without touching memory
// outside the line (run under the address sanitizer).
TEST(ListingOddInput, NoParserReadsOutsideTheLine) {
  // The mix covers empty and one-character lines, lines cut off at each stage of a layout, very
  // long lines, and numbers too large for their type, such as 4294967296, which is 0 when cut to
  // 32 bits.
  std::vector<std::string> lines = {
      "", " ", "-", "d", "l", "c", "*", "PM", "AM", ":", "/", "->", "-rw-r--r--", "-rw-r--r-- 1 0 0",
      "12-22-26", "12-22-26  02:24AM", "-12-22-26", "12-22-26  PMAM 5 x", "12-22-26  AMPM 5 x",
      "OWNER 512 12/25/23 10:30:00 *STMF", "a *b", "a b c d e *f", "l 1 2 3 4 Jan 1 1:2 -> x",
      "lrwxrwxrwx 1 u g 3 Jan 1 2020 ->", "-rw-r--r-- 1 u g 1 Jan 1 :", std::string(1, '\0'),
      [] {
        // The NUL is put in afterwards, since a string made from a plain literal would end there
        // and lose the rest of the line.
        std::string s = "-rw?r--r-- 1 0 0 5 Dec 22 02:24 nul";
        s[3] = '\0';
        return s;
      }(), std::string(5000, ' '), std::string(5000, '-'),
      "99999999999-99999999999-99999999999 99999999999:99999999999PM 1 x",
      "1/1/4294967296 1 1/1/1 1:1:1 *STMF x",
      "+", "+\t", "+,\t", "+s,\tx", "+up,\tx", "+up77777777777777777777,\tx", "+m99999999999999999999,\tx",
      "+m253402300800,\tx", "A;1 1 1-JAN-2020 1:", "A;1 1/ 1-JAN-2020 1:00 ( ", "A;1 99999999999999999/1 1-JAN-2020 1:00",
      "A;1 1 --- :: [ )", ";1 1 1-JAN-2020 1:00", "d [] a 1 Jan 1 2020 x", "d [R] a 1 Jan 1", "1 DIR 1-1-1 1:1 x",
      "1 A A A A 12-30-05 09:33 x", "1 12-30-05 .:", "Migrated", "Migrated .", "A 1 ////////// 1 1 F 1 1 PS B",
      "A 01.0 2002/10/25 2002/10/26 11:45 1 1 1 B",
  };
  const TqvMsDosFileInfoParser msDos;
  const TqvUnixFileInfoParser unixStyle;
  const TqvAs400FileInfoParser as400;
  const TqvEplfFileInfoParser eplf;
  const TqvVmsFileInfoParser vms;
  const TqvNetWareFileInfoParser netWare;
  const TqvOs2FileInfoParser os2;
  const TqvMvsFileInfoParser mvs;
  const TqvMvsMemberFileInfoParser member;
  const TqvFtpFileInfoParser* parsers[] = {&msDos, &unixStyle, &as400, &eplf, &vms, &netWare, &os2, &mvs, &member};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // Parse runs even when CanParse has said no, so it cannot rely on an earlier check of the
    // line. The answers are ignored; what counts is that the calls return. BuildLine gets whatever
    // the record holds by then, possibly nothing at all.
    for (const TqvFtpFileInfoParser* parser : parsers) {
      TqvFtpFileInfo info;
      parser->CanParse(line);
      parser->Parse(info, line);
      parser->BuildLine(info);
    }
    // The same line also takes the normal way through the chain, which adds the choice of a parser
    // and the clearing of the record.
    Parsed(line);
  }
}
