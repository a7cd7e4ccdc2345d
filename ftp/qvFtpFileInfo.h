// One line of a detailed directory listing (LIST) as a file record, read by
// the first registered parser that recognises the server's layout.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "../base/qvDateTime.h"
#include "../base/qvStringList.h"

namespace qv {

enum TqvFtpFilePermission { fpRead, fpWrite, fpExecute };

// A set of TqvFtpFilePermission; Bits() is 1 read, 2 write, 4 execute.
class TqvFtpFilePermissions {
public:
  constexpr TqvFtpFilePermissions() = default;
  constexpr TqvFtpFilePermissions(std::initializer_list<TqvFtpFilePermission> AItems) {
    for (TqvFtpFilePermission p : AItems) Include(p);
  }
  static constexpr TqvFtpFilePermissions FromBits(unsigned ABits) {
    TqvFtpFilePermissions r;
    r.FBits = static_cast<std::uint8_t>(ABits & 7u);
    return r;
  }

  constexpr bool Contains(TqvFtpFilePermission AItem) const { return (FBits & Mask(AItem)) != 0; }
  constexpr void Include(TqvFtpFilePermission AItem) { FBits = static_cast<std::uint8_t>(FBits | Mask(AItem)); }
  constexpr void Exclude(TqvFtpFilePermission AItem) { FBits = static_cast<std::uint8_t>(FBits & ~Mask(AItem)); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr unsigned Bits() const { return FBits; }
  constexpr bool operator==(const TqvFtpFilePermissions&) const = default;

private:
  static constexpr unsigned Mask(TqvFtpFilePermission AItem) { return 1u << static_cast<unsigned>(AItem); }
  std::uint8_t FBits = 0;
};

class TqvFtpFileInfo {
public:
  TqvFtpFileInfo() = default;
  virtual ~TqvFtpFileInfo() = default;
  TqvFtpFileInfo(const TqvFtpFileInfo&) = default;
  TqvFtpFileInfo& operator=(const TqvFtpFileInfo&) = default;

  // Booleans false, numbers 0, name empty.
  void Clear();
  // Copies every field; a null source clears.
  virtual void Assign(const TqvFtpFileInfo* AOther);
  // Clears, then lets the first registered parser whose CanParse accepts the
  // line fill the record; a line nobody accepts leaves it cleared.
  void Parse(std::string_view ALine);

  bool IsReadOnly() const { return FIsReadOnly; }
  void SetIsReadOnly(bool AValue) { FIsReadOnly = AValue; }
  bool IsDirectory() const { return FIsDirectory; }
  void SetIsDirectory(bool AValue) { FIsDirectory = AValue; }
  std::int64_t Size() const { return FSize; }
  void SetSize(std::int64_t AValue) { FSize = AValue; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& AValue) { FFileName = AValue; }
  // 0 = none given.
  TqvDateTime ModifiedDate() const { return FModifiedDate; }
  void SetModifiedDate(TqvDateTime AValue) { FModifiedDate = AValue; }
  bool IsLink() const { return FIsLink; }
  void SetIsLink(bool AValue) { FIsLink = AValue; }
  TqvFtpFilePermissions OwnerPermissions() const { return FOwnerPermissions; }
  void SetOwnerPermissions(TqvFtpFilePermissions AValue) { FOwnerPermissions = AValue; }
  TqvFtpFilePermissions OtherPermissions() const { return FOtherPermissions; }
  void SetOtherPermissions(TqvFtpFilePermissions AValue) { FOtherPermissions = AValue; }
  TqvFtpFilePermissions GroupPermissions() const { return FGroupPermissions; }
  void SetGroupPermissions(TqvFtpFilePermissions AValue) { FGroupPermissions = AValue; }
  // Where a link points, as the listing shows it; empty when not given.
  const std::string& LinkTarget() const { return FLinkTarget; }
  void SetLinkTarget(const std::string& AValue) { FLinkTarget = AValue; }

private:
  bool FIsReadOnly = false;
  bool FIsDirectory = false;
  std::int64_t FSize = 0;
  std::string FFileName;
  TqvDateTime FModifiedDate = 0;
  bool FIsLink = false;
  TqvFtpFilePermissions FOwnerPermissions;
  TqvFtpFilePermissions FOtherPermissions;
  TqvFtpFilePermissions FGroupPermissions;
  std::string FLinkTarget;
};

// One listing layout. Parsers hold no state, so one instance serves every
// thread.
class TqvFtpFileInfoParser {
public:
  virtual ~TqvFtpFileInfoParser() = default;

  // Fills the fields the line gives; a line too short for the layout sets nothing.
  virtual void Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const = 0;
  // The record as a line of this layout.
  virtual std::string BuildLine(const TqvFtpFileInfo& AFileInfo) const = 0;
  virtual bool CanParse(std::string_view ALine) const = 0;

protected:
  // A time such as "03:45PM" or "10:30:00"; 0 when it is no valid time.
  static TqvDateTime ParseTime(std::string_view AText);
};

// 12-25-23  03:45PM       <DIR>          My Documents
// Also "2002-09-02  18:48", "03:09 PM" and sizes such as "1,234,567".
class TqvMsDosFileInfoParser : public TqvFtpFileInfoParser {
public:
  void Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const override;
  std::string BuildLine(const TqvFtpFileInfo& AFileInfo) const override;
  bool CanParse(std::string_view ALine) const override;

private:
  // month-day-year, two-digit years expanded; 0 when invalid.
  static TqvDateTime ParseDate(std::string_view AText);
  static TqvDateTime ParseDateTime(std::string_view ADate, std::string_view ATime);
};

// -rw-r--r--    1 owner    group         512 Jan  5 12:30 name
// Also: owner or group names with spaces, "2012-02-07 00:31" dates, month
// and day markers ("3月  2日"), devices ("1,   3" for the size, read as 0).
// The name keeps its own leading spaces; a link's target goes to LinkTarget.
class TqvUnixFileInfoParser : public TqvFtpFileInfoParser {
public:
  void Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const override;
  std::string BuildLine(const TqvFtpFileInfo& AFileInfo) const override;
  bool CanParse(std::string_view ALine) const override;
};

// OWNER 512 12/25/23 10:30:00 *STMF name, or OWNER *MEM name
class TqvAs400FileInfoParser : public TqvFtpFileInfoParser {
public:
  void Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const override;
  // No line form is written for this layout: always empty.
  std::string BuildLine(const TqvFtpFileInfo& AFileInfo) const override;
  bool CanParse(std::string_view ALine) const override;

private:
  // Day, month and year in the order the text shows them; 0 when invalid.
  static TqvDateTime ParseDate(std::string_view AText);
};

// Layouts that write no lines back return an empty text from BuildLine.

// +i8388621.48594,m825718503,r,s280,<TAB>djb.html (times are seconds since
// 1970 UTC, shown in local time)
class TqvEplfFileInfoParser : public TqvFtpFileInfoParser {
public:
  void Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const override;
  std::string BuildLine(const TqvFtpFileInfo& AFileInfo) const override;
  bool CanParse(std::string_view ALine) const override;
};

// CII-MANUAL.TEX;1  213/216  29-JAN-1996 03:33:12  [ANONYMOU,ANONYMOUS]  (RWED,RWED,,)
// Files keep their version; "NAME.DIR;1" is the directory NAME. Sizes are
// blocks of 512 bytes. A long name stands on a line of its own: see
// JoinFtpListingLines.
class TqvVmsFileInfoParser : public TqvFtpFileInfoParser {
public:
  void Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const override;
  std::string BuildLine(const TqvFtpFileInfo& AFileInfo) const override;
  bool CanParse(std::string_view ALine) const override;
};

// d [RWCEAFMS] Admin                     512 Apr 13 23:12 dirname
class TqvNetWareFileInfoParser : public TqvFtpFileInfoParser {
public:
  void Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const override;
  std::string BuildLine(const TqvFtpFileInfo& AFileInfo) const override;
  bool CanParse(std::string_view ALine) const override;
};

//      0           DIR   12-23-05  15:40  dirname
class TqvOs2FileInfoParser : public TqvFtpFileInfoParser {
public:
  void Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const override;
  std::string BuildLine(const TqvFtpFileInfo& AFileInfo) const override;
  bool CanParse(std::string_view ALine) const override;
};

// MVS data sets (Volume Unit Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname):
// SMS001 3390   2009/08/24  1   15  FB      80 27920  PS  USER.DATA
// Partitioned data sets (PO) are entered like directories; the size is not
// listed.
class TqvMvsFileInfoParser : public TqvFtpFileInfoParser {
public:
  void Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const override;
  std::string BuildLine(const TqvFtpFileInfo& AFileInfo) const override;
  bool CanParse(std::string_view ALine) const override;
};

// Members of a partitioned data set (Name VV.MM Created Changed Size Init Mod Id):
// MEMBER1   01.03 2002/10/25 2002/10/26 11:45    30    30     0 USERID
// The size column counts records, not bytes: Size stays 0.
class TqvMvsMemberFileInfoParser : public TqvFtpFileInfoParser {
public:
  void Parse(TqvFtpFileInfo& AFileInfo, std::string_view ALine) const override;
  std::string BuildLine(const TqvFtpFileInfo& AFileInfo) const override;
  bool CanParse(std::string_view ALine) const override;
};

// Appends the lines of received listing bytes to ALines, each decoded with
// ACharSet. A line ends at LF, with or without a CR before it; any other CR
// belongs to the name (a bare CR must not make an entry of its own). A line
// holding a NUL byte names no file a command could reach: it goes to ASkipped
// as received instead, and the lines after it are kept.
void SplitFtpListingLines(std::string_view AData, const std::string& ACharSet, TqvStringList& ALines,
                          TqvStringList& ASkipped);

// Joins the entries a server splits over two lines (VMS writes a long name
// on a line of its own and the rest on the next), so that each line of
// AList is one entry for TqvFtpFileInfo::Parse.
void JoinFtpListingLines(TqvStringList& AList);

// The process-wide parser registry, asked in order by TqvFtpFileInfo::Parse.
// It is filled on first use with MS-DOS, Unix and AS/400, in that order,
// followed by EPLF, VMS, NetWare, OS/2, MVS data sets and MVS members, and
// owns its parsers; every call is safe from any thread.

// Appends AParser (ignored when null) and takes ownership; returns it.
TqvFtpFileInfoParser* RegisterFtpFileInfoParser(std::unique_ptr<TqvFtpFileInfoParser> AParser);
// Removes and frees AParser; false when it is not registered.
bool UnregisterFtpFileInfoParser(TqvFtpFileInfoParser* AParser);

}  // namespace qv
