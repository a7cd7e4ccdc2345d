// The local side of tree transfers: file information, folder listings,
// folders and files made inside a target folder without ever following a
// symbolic link out of it, and file times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../base/qvDateTime.h"
#include "../base/qvException.h"
#include "../base/qvStreams.h"

namespace qv {

// A name or path that would lead outside the target folder (a symbolic
// link on the way, or one where the file should be).
class EqvJobUnsafePath : public Exception {
public:
  using Exception::Exception;
};

enum TqvJobEntryType : int { etFile, etFolder, etLink, etOther };

// One entry of a folder listing, local or remote.
struct TqvJobEntry {
  std::string Name;
  TqvJobEntryType Type = etFile;
  std::int64_t Size = -1;       // -1: not known
  TqvDateTime Modified = 0;     // UTC; 0: not known
  bool ModifiedExact = false;   // to the second (MLSD, MDTM, the local file system), not a LIST date
  std::string LinkTarget;       // etLink: where it points, as listed
};

struct TqvLocalFileInfo {
  bool Exists = false;
  TqvJobEntryType Type = etFile;
  std::int64_t Size = 0;
  TqvDateTime Modified = 0;  // UTC
};

// lstat (AFollowLinks false) or stat of APath. A missing file gives
// Exists false; other failures raise EqvFileStreamError.
TqvLocalFileInfo GetLocalFileInfo(const std::string& APath, bool AFollowLinks);

// The entries of the folder APath (without "." and ".."), sorted by name;
// links are reported as links (etLink), not followed. EqvFileStreamError
// when the folder cannot be read.
std::vector<TqvJobEntry> ListLocalFolder(const std::string& APath);

// realpath(3); empty when APath cannot be resolved.
std::string LocalRealPath(const std::string& APath);
// Makes APath and every missing folder above it (mkdir -p); an existing
// folder is fine. EqvFileStreamError on failure.
void MakeLocalFolders(const std::string& APath);

// The real path of AFolder, which must lie inside ARootReal (the real path
// of the target folder): EqvJobUnsafePath when it resolves outside,
// EqvFileStreamError when it does not resolve.
std::string CheckLocalFolderInside(const std::string& ARootReal, const std::string& AFolder);
// Makes the folder AName inside AParent, whose real path must lie inside
// ARootReal, unless it exists; returns the folder's real path. An existing
// entry that is a link resolving outside ARootReal (or a file) is refused.
std::string MakeLocalFolderInside(const std::string& ARootReal, const std::string& AParent, const std::string& AName);

// UTC file times of an open file (futimens) or of a path (no link followed).
void SetLocalFileTime(int AHandle, TqvDateTime AModified);
void SetLocalFileTime(const std::string& APath, TqvDateTime AModified);

// A download's local file, opened only once the server has accepted the
// transfer (TqvFtp positions the destination then), so that a refused RETR
// leaves the file as it was. Before that, the position is AStart: a
// download continues there (REST), and with AStart 0 the file is emptied
// once it is opened. With ANoFollow the file is never opened through a
// symbolic link at its name (O_NOFOLLOW), and the file written is checked to
// be the one opened so: a link put in its place meanwhile raises
// EqvJobUnsafePath. The data reaches the file through a plain
// TqvFileStream (DirectFile), so a network read can splice into it.
class TqvJobLocalFile : public TqvStream {
public:
  TqvJobLocalFile(std::string AFileName, bool ANoFollow, std::int64_t AStart);

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t ANewSize) override { File().SetSize(ANewSize); }
  TqvFileStream* DirectFile() override { return &File(); }

  const std::string& FileName() const { return FFileName; }
  bool Opened() const { return FFile != nullptr; }
  // The open file; opens it when it is not yet.
  TqvFileStream& File();

private:
  std::string FFileName;
  bool FNoFollow;
  std::int64_t FStart;
  std::unique_ptr<TqvFileStream> FFile;
};

}  // namespace qv
