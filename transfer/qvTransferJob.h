// The transfer engine: a queue of file transfers (downloads and uploads,
// single files and whole trees) run by a pool of FTP sessions, each on a
// thread of its own, with the resume, skip and overwrite rules, the path
// checks of qvJobPaths, and per-file and total progress events.
//
//   TqvTransferJob job([&](TqvFtp& AFtp, int) { AFtp.SetServer(...); ... });
//   job.OnItemFinished = ...;                 // events: before Start
//   job.AddDownloadTree("/pub/tree", "out");  // the contents of /pub/tree go into out/
//   job.Start();
//   job.Wait();                               // every item done, every event delivered
//
// Sessions. Options().Sessions sessions (1 to 16) share one queue. Each runs
// on its own thread with its own message queue: its TqvFtp is made, set up
// by the caller's TqvJobSessionSetup (server, login, TLS, proxy, passive
// mode, time-outs, logging events: anything but the transfers), opened,
// used and destroyed on that thread. The engine switches
// DisableGuiProcessing off (a cancel reaches the session as a message) and
// leaves OnProgress alone: set, it costs a SIZE before every download. The
// client's own events that the set-up assigns (OnSendCommand for a
// protocol log, the certificate events) are called on that session's
// thread, not on the event thread. A
// session that cannot connect or log in is reported (OnWarning,
// wkSessionFailed) and ends; the others take its share of the queue. When
// no session is left, every queued item fails with the last session's
// reason; adding or retrying items then starts the sessions again.
//
// Trees. AddDownloadTree lists the remote folder (MLSD when offered, else
// LIST parsed by the listing parsers) and mirrors it into the local folder,
// which is made (with missing parents); every folder below is made, empty
// ones too, and listed in turn. AddUploadTree does the same the other way,
// with MKD as needed. Each folder is an item of its own (ikFolder): it runs
// on a session like a file, and the items it finds are inserted right
// behind it. Names from a listing pass CheckEntryName, and a local folder
// or file must resolve inside the target folder (a symbolic link leading
// out is refused; files are opened with O_NOFOLLOW): a refused entry is
// skipped with a wkUnsafeName warning and counted in
// TqvJobProgress::UnsafeNames. Remote and local links are skipped
// (wkLinkSkipped) unless Options().FollowLinks.
//
// Existing targets, in this order: with Newer, a target of the same size
// whose time is not older than the source's (times to the second: MLSD,
// MDTM, the local file system; without a time, the size alone) is skipped;
// with Resume, a shorter target is continued (downloads restart at its
// size, uploads use TqvFtp::ResumeUpload) and one of the same size is
// skipped as complete; otherwise OnTargetExists decides (without it,
// Options().IfExists). A retried item that left a partial target
// continues it.
//
// Honest outcomes: an item is jsDone only when its transfer ended without
// error or cancel and, where the size is known, the target has exactly the
// source's size. A cancelled or failed transfer that left part of the file
// says so (Partial, BytesDone), and the part stays under the target's name
// for a later resume. Local targets are files (or a device such as
// /dev/null, whose bytes are counted instead); a pipe is no target.
//
// Threading contract. Every method may be called from any thread, and
// none but Wait and the destructor blocks. Events are called on one event
// thread of the job, one at a time and in the order things happened, so
// a handler needs no lock against other handlers of the same job; a
// window marshals them to its own thread. A handler may call any method
// except Wait and the destructor. Set the events before Start and leave
// them afterwards. OnTargetExists is called on the event thread too; the
// asking session waits for its answer, and oaAsk parks the item
// (jsWaiting) until Resolve answers it. Never destroy the job from one of
// its handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../base/qvDateTime.h"
#include "../base/qvException.h"
#include "../ftp/qvFtp.h"

namespace qv {

class EqvJobError : public Exception {
public:
  using Exception::Exception;
};

enum TqvJobDirection : int { jdDownload, jdUpload };
enum TqvJobItemKind : int { ikFile, ikFolder };

enum TqvJobItemState : int {
  jsQueued,
  jsRunning,
  jsWaiting,    // parked by oaAsk until Resolve
  jsDone,
  jsSkipped,    // nothing to do (up to date, complete, the caller's answer) or an unsafe entry
  jsFailed,
  jsCancelled,
};

// What went wrong with a failed item, a skipped unsafe one, a session.
enum TqvJobErrorKind : int {
  jeNone,
  jeConnection,     // connect, time-out, TLS, the connection lost, a transfer cut short
  jeLogin,          // the server refused the login
  jeRemoteRefused,  // the server refused a command (550 and the like)
  jeLocalIO,        // a local file or folder could not be read or written
  jeUnsafeName,     // a name or a path that would leave the target folder
  jeCancelled,
};

// The answer for an existing target.
enum TqvOverwriteAnswer : int {
  oaOverwrite,
  oaResume,   // continue a shorter target; one of the same size is complete (skipped), a longer one overwritten
  oaSkip,
  oaRename,   // transfer to another name beside it
  oaAsk,      // park the item: Resolve answers later
};

enum TqvJobWarningKind : int {
  wkUnsafeName,     // an entry refused by the path checks (counted in UnsafeNames)
  wkLinkSkipped,    // a symbolic link not followed
  wkOtherSkipped,   // a device, socket, pipe, or a folder beyond MaxDepth
  wkSessionFailed,  // a session could not connect or log in, or lost its server
  wkTimeNotSet,     // the transfer is done, its time could not be kept
};

enum TqvJobSessionState : int { ssConnecting, ssIdle, ssBusy, ssFailed, ssClosed };

struct TqvJobItem {
  std::uint64_t Id = 0;
  std::uint64_t ParentId = 0;  // the folder item that found it; 0 for the caller's items
  TqvJobItemKind Kind = ikFile;
  TqvJobDirection Direction = jdDownload;
  std::string RemotePath;      // as given, or absolute for the items of a tree
  std::string LocalPath;
  std::int64_t Size = -1;      // of the source file; -1 unknown
  TqvDateTime Modified = 0;    // of the source file, UTC; 0 unknown
  TqvJobItemState State = jsQueued;
  std::int64_t BytesDone = 0;  // bytes of the source the target holds (with a resumed start)
  bool Resumed = false;        // the transfer continued a shorter target
  bool Partial = false;        // the target holds only part of the source (cancelled, failed)
  TqvJobErrorKind ErrorKind = jeNone;
  std::string ErrorText;       // why it failed, was cancelled or skipped
  int Session = -1;            // the session that ran it last
};

struct TqvJobProgress {
  int FilesTotal = 0;          // file items (their number grows while trees are walked)
  int FilesDone = 0;           // jsDone
  int FilesSkipped = 0;
  int FilesFailed = 0;
  int FilesCancelled = 0;
  int FoldersPending = 0;      // folder items not yet walked: totals still grow
  int FoldersFailed = 0;
  int UnsafeNames = 0;         // entries skipped by the path checks
  std::int64_t BytesTotal = 0;  // of the files whose size is known
  std::int64_t BytesDone = 0;   // of those bytes: in the target, or nothing to do (skipped)
  std::int64_t BytesTransferred = 0;  // moved over the network by this job (for a rate)
  bool Idle = true;            // nothing queued, running or waiting
};

struct TqvJobWarning {
  TqvJobWarningKind Kind = wkUnsafeName;
  TqvJobErrorKind Category = jeNone;  // wkSessionFailed: jeConnection or jeLogin; wkUnsafeName: jeUnsafeName
  int Session = -1;
  std::uint64_t ItemId = 0;  // the folder being walked, or the item concerned
  std::string Path;          // the entry as listed (raw bytes: EscapedName before showing it)
  std::string Text;
};

// What OnTargetExists sees of the target.
struct TqvJobTarget {
  std::string Path;
  std::int64_t Size = -1;
  TqvDateTime Modified = 0;
};

struct TqvOverwriteDecision {
  TqvOverwriteAnswer Answer = oaOverwrite;
  // oaRename: the new name in the same folder; empty: the first free of
  // "name (1).ext", "name (2).ext", ...
  std::string NewName;
};

struct TqvJobSessionInfo {
  int Index = 0;
  TqvJobSessionState State = ssConnecting;
  std::uint64_t ItemId = 0;  // the item it runs
  TqvJobErrorKind ErrorKind = jeNone;
  std::string ErrorText;
};

struct TqvJobOptions {
  int Sessions = 1;                           // 1..16
  bool Resume = false;
  bool Newer = false;
  bool FollowLinks = false;
  // Downloads get the remote time (MLSD, else MDTM when offered: a round
  // trip per file); uploads keep theirs by MFMT where the server offers it.
  bool PreserveTimes = true;
  TqvFtpListingCommand Listing = lcAuto;      // MLSD when offered
  bool HiddenFiles = true;                    // LIST -a
  TqvOverwriteAnswer IfExists = oaOverwrite;  // without OnTargetExists
  int MaxDepth = 64;                          // folders below a tree's root
  int ProgressIntervalMs = 100;               // item progress events at most this often per session
};

using TqvJobSessionSetup = std::function<void(TqvFtp& AFtp, int ASession)>;
using TqvJobItemEvent = std::function<void(void* Sender, const TqvJobItem& AItem)>;
using TqvJobProgressEvent = std::function<void(void* Sender, const TqvJobProgress& AProgress)>;
using TqvJobWarningEvent = std::function<void(void* Sender, const TqvJobWarning& AWarning)>;
using TqvJobSessionEvent = std::function<void(void* Sender, const TqvJobSessionInfo& ASession)>;
using TqvJobTargetExistsEvent =
    std::function<TqvOverwriteDecision(void* Sender, const TqvJobItem& AItem, const TqvJobTarget& ATarget)>;

class TqvTransferJob {
public:
  // EqvJobError for options out of range (Sessions, MaxDepth).
  explicit TqvTransferJob(TqvJobSessionSetup ASetup, const TqvJobOptions& AOptions = {});
  // Cancels what is still pending, ends the sessions (QUIT) and delivers
  // the last events.
  ~TqvTransferJob();
  TqvTransferJob(const TqvTransferJob&) = delete;
  TqvTransferJob& operator=(const TqvTransferJob&) = delete;

  const TqvJobOptions& Options() const;

  // Queue items, before or after Start; each returns the new item's id.
  // Remote paths are absolute or relative to the folder of the login.
  // ASize and AModified describe the remote file when the caller knows
  // them from a listing (else SIZE is asked).
  std::uint64_t AddDownload(const std::string& ARemoteFile, const std::string& ALocalFile, std::int64_t ASize = -1,
                            TqvDateTime AModified = 0);
  std::uint64_t AddUpload(const std::string& ALocalFile, const std::string& ARemoteFile);
  // The contents of ARemoteFolder go into ALocalFolder.
  std::uint64_t AddDownloadTree(const std::string& ARemoteFolder, const std::string& ALocalFolder);
  // The contents of ALocalFolder go into ARemoteFolder.
  std::uint64_t AddUploadTree(const std::string& ALocalFolder, const std::string& ARemoteFolder);

  // Starts the sessions; later calls do nothing.
  void Start();
  // Cancels every item not finished yet: queued and waiting ones at once,
  // running transfers are aborted (TqvFtp::Abort), other running steps end
  // their session. The job stays usable.
  void Cancel();
  // Cancels one item (and, for a folder, the items found below it); false
  // when it is unknown or finished.
  bool CancelItem(std::uint64_t AId);
  // Queues a failed or cancelled item again (a partial target is
  // continued); false for other states.
  bool Retry(std::uint64_t AId);
  // Moves an item to position AIndex of Items() (clamped); the queue runs in
  // that order. False when the item is unknown.
  bool MoveItem(std::uint64_t AId, int AIndex);
  // Answers a parked item (jsWaiting); false for one that is not parked.
  // oaAsk is no answer.
  bool Resolve(std::uint64_t AId, const TqvOverwriteDecision& ADecision);

  // Waits until nothing is queued, running or waiting and every event up
  // to then is delivered; false when ATimeOutMs (-1: no limit) passed first.
  // EqvJobError when the job was not started.
  bool Wait(int ATimeOutMs = -1);

  std::vector<TqvJobItem> Items() const;
  bool FindItem(std::uint64_t AId, TqvJobItem& AItem) const;
  TqvJobProgress Progress() const;
  std::vector<TqvJobSessionInfo> Sessions() const;

  TqvJobItemEvent OnItemAdded;
  TqvJobItemEvent OnItemStarted;
  TqvJobItemEvent OnItemProgress;
  TqvJobItemEvent OnItemFinished;  // jsDone, jsSkipped, jsFailed, jsCancelled
  TqvJobItemEvent OnItemWaiting;   // parked (jsWaiting) until Resolve
  TqvJobProgressEvent OnProgress;  // totals changed (coalesced)
  TqvJobProgressEvent OnIdle;      // the job became idle
  TqvJobWarningEvent OnWarning;
  TqvJobSessionEvent OnSessionChanged;
  TqvJobTargetExistsEvent OnTargetExists;

  class TqvImpl;

private:
  std::unique_ptr<TqvImpl> FImpl;
};

}  // namespace qv
