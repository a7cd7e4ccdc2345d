/*
 * Lists and makes folders on an FTP server and brings both listing commands to the same
 * TqvJobEntry form. ListRemoteFolder picks MLSD or LIST through UsesMlsd. The caller's
 * TqvRemoteListing should be kept from folder to folder, because it remembers that the server
 * refused to list hidden files. Listing by LIST, and finding that a folder exists in
 * MakeRemoteFolder, change the session's current folder and do not change it back.
 */
#include "transfer/qvJobRemote.h"

#include "base/qvScopeGuard.h"
#include "base/qvStringList.h"
#include "base/qvText.h"
#include "client/qvTcpClient.h"
#include "ftp/qvFtpFileInfo.h"
#include "ftp/qvFtpMlsd.h"
#include "transfer/qvJobPaths.h"

namespace qv {

namespace {

// A facts line without a size fact leaves the record's size at 0, which is
// no size: the facts are looked at for it.
bool HasSizeFact(const std::string& ALine) {
  const std::size_t end = ALine.find("; ");
  // Only the part before the name is searched, its last semicolon included: "Type=file;Size=12; a"
  // gives "type=file;size=12;". Without the separator it is empty and no size is found.
  const std::string facts = LowerCaseAscii(std::string_view(ALine).substr(0, end == std::string::npos ? 0 : end + 1));
  // The semicolon in the search keeps a fact whose name merely ends in "size" from matching.
  return facts.starts_with("size=") || facts.find(";size=") != std::string::npos;
}

TqvJobEntryType TypeOf(const TqvFtpFileInfo& AInfo) {
  // The link test comes first, so an entry that is both link and directory is not entered as a
  // folder.
  if (AInfo.IsLink()) return etLink;
  if (AInfo.IsDirectory()) return etFolder;
  return etFile;
}

std::vector<TqvJobEntry> ListByMlsd(TqvFtp& AFtp, const std::string& APath) {
  TqvStringList lines;
  AFtp.GetMlsdListing(lines, APath);
  std::vector<TqvJobEntry> entries;
  TqvFtpMlsdFileInfo info;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines[i];
    if (ParseMlsdLine(line, info) != mkEntry) continue;
    TqvJobEntry entry;
    entry.Name = info.FileName();
    entry.Type = TypeOf(info);
    const std::string& type = info.TypeFact();
    // Devices and the like (os.unix=chr-...) are no files to copy.
    if (entry.Type == etFile && !type.empty() && type != "file") entry.Type = etOther;
    if (entry.Type == etLink) {
      // The target follows the first colon: "os.unix=slink:/pub/x" gives "/pub/x".
      const std::size_t colon = type.find(':');
      if (colon != std::string::npos) entry.LinkTarget = type.substr(colon + 1);
    }
    // -1 keeps an unknown size apart from a file that is really empty.
    if (entry.Type == etFile) entry.Size = HasSizeFact(line) ? info.Size() : -1;
    entry.Modified = info.ModifiedDate();
    entry.ModifiedExact = entry.Modified != 0;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<TqvJobEntry> ListByList(TqvFtp& AFtp, const std::string& APath, TqvRemoteListing& AListing) {
  // The LIST below is sent without a path, so the folder has to be the current one.
  AFtp.ChangeDir(APath);
  TqvStringList lines;
  if (AListing.Hidden && !AListing.HiddenRefused) {
    try {
      AFtp.GetListing(lines, "-a", true);
    } catch (const EqvTcpClientReplyError&) {
      // Remembered in AListing, so the next folders go straight to the plain listing. Other
      // exceptions, such as a lost connection, pass through.
      AListing.HiddenRefused = true;
    }
  }
  if (!AListing.Hidden || AListing.HiddenRefused) AFtp.GetListing(lines, "", true);
  JoinFtpListingLines(lines);
  std::vector<TqvJobEntry> entries;
  TqvFtpFileInfo info;
  for (int i = 0; i < lines.Count(); ++i) {
    info.Parse(lines[i]);
    const std::string& name = info.FileName();
    if (name.empty()) continue;  // "total 8" and other lines no parser reads
    // Following these two would lead a tree walk back into the same folder or up to its parent.
    if (info.IsDirectory() && !info.IsLink() && (name == "." || name == "..")) continue;
    TqvJobEntry entry;
    entry.Name = name;
    entry.Type = TypeOf(info);
    entry.LinkTarget = info.LinkTarget();
    if (entry.Type == etFile) entry.Size = info.Size();
    entry.Modified = info.ModifiedDate();
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

bool TqvRemoteListing::UsesMlsd(const TqvFtp& AFtp) const {
  // Either feature name will do, as RFC 3659 lets a server announce both commands under MLST.
  return Command == lcMlsd || (Command == lcAuto && (AFtp.HasFeature("MLST") || AFtp.HasFeature("MLSD")));
}

std::vector<TqvJobEntry> ListRemoteFolder(TqvFtp& AFtp, const std::string& APath, TqvRemoteListing& AListing) {
  if (AListing.UsesMlsd(AFtp)) return ListByMlsd(AFtp, APath);
  return ListByList(AFtp, APath, AListing);
}

// True means that the folder was there already, false that it was made. For "/a/b/c" with only
// "/a" present, MKD and the change of folder both fail, the call for "/a/b" makes that one, and
// MKD is sent again for "/a/b/c".
bool MakeRemoteFolder(TqvFtp& AFtp, const std::string& APath, bool AParents) {
  try {
    AFtp.SendCommandFmt("MKD %s", {APath}, {257, 250});
    return false;
  } catch (const EqvTcpClientReplyError&) {
    // Refused because it exists, or because its parent does not.
    if (IgnoreErrors<EqvTcpClientReplyError>("a folder that cannot be entered is one to make",
                                             [&] { AFtp.ChangeDir(APath); }))
      return true;
    const std::string parent = ParentPath(APath);
    // Rethrows the server's refusal of the first MKD; the error from ChangeDir has been dropped by
    // then.
    if (!AParents || parent.empty() || parent == "/" || parent == APath) throw;
    MakeRemoteFolder(AFtp, parent, true);
    AFtp.SendCommandFmt("MKD %s", {APath}, {257, 250});
    return false;
  }
}

}  // namespace qv
