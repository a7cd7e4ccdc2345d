/*
 * Wraps the POSIX calls a tree transfer needs on the local disk and turns their failures into
 * exceptions that carry the errno value. Folders below the target are made by resolving the real
 * path first and comparing it with the target's real path, so a link is judged by where it leads.
 * TqvJobLocalFile is a stream that puts off opening its file: Write, SetSize, DirectFile and most
 * seeks go through File, which opens and checks it once, while Read, Size and a query of the
 * position answer without opening it.
 */
#include "transfer/qvJobLocal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/qvScopeGuard.h"
#include "transfer/qvJobPaths.h"

namespace qv {

namespace {

// The GNU strerror_r returns the text, which need not be in buffer, so the returned pointer is the
// one to use.
[[noreturn]] void RaiseFileError(const std::string& AWhat, const std::string& APath, int ACode) {
  char buffer[256];
  const char* text = strerror_r(ACode, buffer, sizeof buffer);
  throw EqvFileStreamError(AWhat + " \"" + APath + "\": " + text, ACode);
}

// The result counts days, so the nanoseconds become a fraction of 86400 seconds: half a second
// adds 0.5 / 86400.
TqvDateTime FileTime(const timespec& ATime) {
  return UnixToDateTime(ATime.tv_sec) + static_cast<double>(ATime.tv_nsec) / 1e9 / 86400.0;
}

timespec UnixTime(TqvDateTime ATime) {
  // Whole seconds: FTP times have no finer part, and a time just below a
  // second must not round up into the next.
  const double seconds = std::floor((ATime - UnixDateDelta) * 86400.0 + 1e-6);
  // tv_nsec stays 0. The small addition above makes up for rounding: near day 45000 a double moves
  // in steps of about 0.6 microseconds, so second 42 may come out as 41.9999997 and would
  // otherwise be cut to 41.
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  return t;
}

// etLink can come only from a mode read without following links; sockets, pipes and devices end as
// etOther.
TqvJobEntryType TypeOf(mode_t AMode) {
  if (S_ISREG(AMode)) return etFile;
  if (S_ISDIR(AMode)) return etFolder;
  if (S_ISLNK(AMode)) return etLink;
  return etOther;
}

}  // namespace

TqvLocalFileInfo GetLocalFileInfo(const std::string& APath, bool AFollowLinks) {
  struct stat st {};
  TqvLocalFileInfo info;
  const int rc = AFollowLinks ? ::stat(APath.c_str(), &st) : ::lstat(APath.c_str(), &st);
  if (rc != 0) {
    // When links are followed, a link whose target is missing also counts as not existing.
    if (errno == ENOENT) return info;
    RaiseFileError("Cannot read the attributes of", APath, errno);
  }
  info.Exists = true;
  info.Type = TypeOf(st.st_mode);
  info.Size = st.st_size;
  info.Modified = FileTime(st.st_mtim);
  return info;
}

std::vector<TqvJobEntry> ListLocalFolder(const std::string& APath) {
  DIR* dir = ::opendir(APath.c_str());
  if (!dir) RaiseFileError("Cannot read the folder", APath, errno);
  // Closes the folder on each way out, including the exceptions below.
  auto closeDir = OnScopeExit([dir] { ::closedir(dir); });
  std::vector<TqvJobEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) RaiseFileError("Cannot read the folder", APath, errno);
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looking the name up relative to the open folder keeps to that folder even if its path is
    // renamed meanwhile.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since readdir
      RaiseFileError("Cannot read the attributes of", JoinPath(APath, name), errno);
    }
    TqvJobEntry entry;
    entry.Name = name;
    entry.Type = TypeOf(st.st_mode);
    entry.Modified = FileTime(st.st_mtim);
    entry.ModifiedExact = true;
    // Other types keep the size -1, not known.
    if (entry.Type == etFile) entry.Size = st.st_size;
    if (entry.Type == etLink) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(::dirfd(dir), d->d_name, target, sizeof target);
      // readlinkat adds no terminating NUL, so the length has to come from n. If it fails, the
      // entry stays in the list with an empty target.
      if (n > 0) entry.LinkTarget.assign(target, static_cast<std::size_t>(n));
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const TqvJobEntry& A, const TqvJobEntry& B) { return A.Name < B.Name; });
  return entries;
}

std::string LocalRealPath(const std::string& APath) {
  // With a null buffer realpath allocates the result, which must be released with free. On failure
  // errno is left for the caller: CheckLocalFolderInside reports it.
  char* real = ::realpath(APath.c_str(), nullptr);
  if (!real) return {};
  std::string result = real;
  std::free(real);
  return result;
}

void MakeLocalFolders(const std::string& APath) {
  const std::string path = NormalizeSlashes(APath);
  if (path.empty()) return;
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder here.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) RaiseFileError("Cannot make the folder", path, ENOTDIR);
    return;
  }
  const std::string parent = ParentPath(path);
  // The recursion ends at an empty parent for a relative path and at "/", which is its own parent.
  // For "a/b" it makes "a" first, then "a/b".
  if (!parent.empty() && parent != path) MakeLocalFolders(parent);
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) RaiseFileError("Cannot make the folder", path, errno);
}

// With the root "/data/in", a folder "/data/in/x" that links to "/etc" resolves to "/etc" and is
// refused. Callers should go on with the returned path, which has no links left in it.
std::string CheckLocalFolderInside(const std::string& ARootReal, const std::string& AFolder) {
  const std::string real = LocalRealPath(AFolder);
  if (real.empty()) RaiseFileError("Cannot resolve the folder", AFolder, errno);
  if (!IsPathInside(ARootReal, real))
    throw EqvJobUnsafePath("\"" + AFolder + "\" resolves to \"" + real + "\", outside the target folder");
  return real;
}

std::string MakeLocalFolderInside(const std::string& ARootReal, const std::string& AParent, const std::string& AName) {
  // The parent is resolved first, so that mkdir works on a path already found to be inside the
  // root.
  const std::string parent = CheckLocalFolderInside(ARootReal, AParent);
  const std::string path = JoinPath(parent, AName);
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno != EEXIST) RaiseFileError("Cannot make the folder", path, errno);
    // Something is there already: a folder inside is fine, a link is
    // followed only as far as the target folder reaches.
    const TqvLocalFileInfo info = GetLocalFileInfo(path, false);
    if (info.Type == etLink) return CheckLocalFolderInside(ARootReal, path);
    if (info.Type != etFolder) RaiseFileError("Cannot make the folder", path, EEXIST);
  }
  // Resolved again after mkdir, so the returned path is checked as it stands now.
  return CheckLocalFolderInside(ARootReal, path);
}

void SetLocalFileTime(int AHandle, TqvDateTime AModified) {
  const timespec modified = UnixTime(AModified);
  // The first element is the access time, the second the modification time; both get the same
  // value.
  const timespec times[2] = {modified, modified};
  if (::futimens(AHandle, times) != 0) RaiseFileError("Cannot set the time of", "(open file)", errno);
}

void SetLocalFileTime(const std::string& APath, TqvDateTime AModified) {
  const timespec modified = UnixTime(AModified);
  const timespec times[2] = {modified, modified};
  if (::utimensat(AT_FDCWD, APath.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    RaiseFileError("Cannot set the time of", APath, errno);
}

// ---------------------------------------------------------------------------
// TqvJobLocalFile

TqvJobLocalFile::TqvJobLocalFile(std::string AFileName, bool ANoFollow, std::int64_t AStart)
    : FFileName(std::move(AFileName)), FNoFollow(ANoFollow), FStart(AStart) {}

TqvFileStream& TqvJobLocalFile::File() {
  if (FFile) return *FFile;
  if (!FNoFollow) {
    // A resumed download needs the bytes already there, so its file is opened without being
    // created anew.
    FFile = std::make_unique<TqvFileStream>(FFileName, FStart > 0 ? fmOpenReadWrite : fmCreate);
  } else {
    // TqvFileStream opens by name: the file it opened must be the one
    // O_NOFOLLOW reached, or a link was put in its place meanwhile.
    int fd;
    do {
      // There is no O_TRUNC: the content must survive until the checks below have passed.
      // O_NOFOLLOW covers only the last component of the path.
      fd = ::open(FFileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ELOOP) throw EqvJobUnsafePath("\"" + FFileName + "\" is a symbolic link");
      RaiseFileError("Cannot create file", FFileName, errno);
    }
    auto closeFd = OnScopeExit([fd] { ::close(fd); });
    struct stat own {};
    if (::fstat(fd, &own) != 0) RaiseFileError("Cannot read the attributes of", FFileName, errno);
    if (!S_ISREG(own.st_mode)) RaiseFileError("Cannot write to", FFileName, EISDIR);
    auto file = std::make_unique<TqvFileStream>(FFileName, fmOpenReadWrite);
    struct stat opened {};
    if (::fstat(file->Handle(), &opened) != 0) RaiseFileError("Cannot read the attributes of", FFileName, errno);
    // Device and inode together identify a file. The first descriptor is still open here, so its
    // inode number cannot have been given to another file.
    if (opened.st_dev != own.st_dev || opened.st_ino != own.st_ino)
      throw EqvJobUnsafePath("\"" + FFileName + "\" was replaced while it was opened");
    FFile = std::move(file);
    // Emptied through the checked handle, not by name.
    if (FStart == 0) FFile->SetSize(0);
  }
  // A file that shrank since the resume was decided would get a hole.
  if (FFile->Size() < FStart) {
    // With FStart 1000 and a file of 600 bytes, writing would leave 400 bytes unfilled. Dropping
    // the stream makes Opened false again, and a later call starts over.
    FFile.reset();
    throw EqvFileStreamError("\"" + FFileName + "\" became shorter than the " + std::to_string(FStart) +
                                 " bytes the download continues from",
                             EINVAL);
  }
  // Done only on opening; later calls return at the top and leave the position alone.
  FFile->SetPosition(FStart);
  return *FFile;
}

// Reading does not open the file; before that it reports the end of the data.
std::int64_t TqvJobLocalFile::Read(void* ABuffer, std::int64_t ACount) { return FFile ? FFile->Read(ABuffer, ACount) : 0; }

std::int64_t TqvJobLocalFile::Write(const void* ABuffer, std::int64_t ACount) { return File().Write(ABuffer, ACount); }

std::int64_t TqvJobLocalFile::Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) {
  // Asking for the position must not open the file, since opening may empty it.
  if (!FFile && AOffset == 0 && AOrigin == soCurrent) return FStart;
  return File().Seek(AOffset, AOrigin);
}

// Before opening this is the resume offset, not the size on disk.
std::int64_t TqvJobLocalFile::Size() { return FFile ? FFile->Size() : FStart; }

}  // namespace qv
