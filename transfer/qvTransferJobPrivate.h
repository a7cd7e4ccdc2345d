// Inside the transfer engine: the queue the sessions share
// (TqvTransferJob::TqvImpl, qvTransferJob.cpp) and one session of the pool
// (TqvJobSession, qvJobSession.cpp). Not installed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/qvMessageQueue.h"
#include "transfer/qvTransferJob.h"

namespace qv {

class TqvJobSession;

// An item with what only the engine sees of it.
struct TqvJobEntryState {
  TqvJobItem Item;
  // Items found in a download tree: the real path of the tree's local
  // folder, which their local paths must resolve inside. Empty for paths
  // the caller named.
  std::string RootReal;
  bool FromListing = false;
  bool TreeRoot = false;
  int Depth = 0;
  // A link taken as what it points to (FollowLinks); a remote one is found
  // to be a folder or a file when it runs.
  bool FollowedLink = false;
  bool ModifiedExact = false;  // Item.Modified is exact to the second
  bool CancelRequested = false;
  bool ContinuePartial = false;  // a retry continues the partial target
  bool HasDecision = false;      // Resolve answered
  TqvOverwriteDecision Decision;
  // Uploads found in a tree: the remote target as the listing of its
  // folder showed it.
  bool TargetKnown = false;
  bool TargetExists = false;
  std::int64_t TargetSize = -1;
  TqvDateTime TargetModified = 0;
  bool TargetModifiedExact = false;
};

class TqvTransferJob::TqvImpl {
public:
  TqvImpl(TqvTransferJob& AOwner, TqvJobSessionSetup ASetup, const TqvJobOptions& AOptions);
  ~TqvImpl();

  // The caller's side (TqvTransferJob's methods).
  std::uint64_t Add(TqvJobEntryState AEntry);
  void Start();
  void Cancel();
  bool CancelItem(std::uint64_t AId);
  bool Retry(std::uint64_t AId);
  bool MoveItem(std::uint64_t AId, int AIndex);
  bool Resolve(std::uint64_t AId, const TqvOverwriteDecision& ADecision);
  bool Wait(int ATimeOutMs);
  std::vector<TqvJobItem> Items() const;
  bool FindItem(std::uint64_t AId, TqvJobItem& AItem) const;
  TqvJobProgress Progress() const;
  std::vector<TqvJobSessionInfo> Sessions() const;
  // Cancels everything and ends the sessions and the event thread.
  void Shutdown();

  // The sessions' side, from their threads.
  const TqvJobOptions& Options() const { return FOptions; }
  const TqvJobSessionSetup& Setup() const { return FSetup; }
  bool Stopping() const;
  bool HasTargetExistsHandler() const { return static_cast<bool>(FOwner.OnTargetExists); }
  // The next queued item for ASession, now running there; false when none.
  bool TakeWork(TqvJobSession& ASession, TqvJobEntryState& AEntry);
  // The remote path of the item TakeWork would hand out next when it is a
  // file to download, with whether its listed time is exact; false
  // otherwise. Nothing is taken.
  bool NextQueuedDownload(std::string& ARemote, bool& AModifiedExact) const;
  bool CancelRequested(std::uint64_t AId) const;
  // The item started its transfer (its paths, size, start and kind as the
  // session found them).
  void ItemStarted(const TqvJobEntryState& AEntry);
  // ABytesDone of the item are in the target; ATransferred more bytes
  // moved since the last call; APost: report it (the session throttles).
  void ItemProgress(std::uint64_t AId, std::int64_t ABytesDone, std::int64_t ATransferred, bool APost);
  // The item ended as AEntry.Item says (state, error, bytes, paths).
  void ItemFinished(TqvJobSession& ASession, const TqvJobEntryState& AEntry);
  // The items a folder found, queued right behind it.
  void AddChildren(std::uint64_t AParentId, std::vector<TqvJobEntryState> AChildren);
  void Warn(const TqvJobWarning& AWarning);
  // Asks OnTargetExists on the event thread and waits for the answer.
  TqvOverwriteDecision AskTargetExists(const TqvJobEntryState& AEntry, const TqvJobTarget& ATarget);
  void SessionChanged(TqvJobSession& ASession, TqvJobSessionState AState, TqvJobErrorKind AKind = jeNone,
                      const std::string& AText = {});

private:
  struct TqvStored {
    TqvJobEntryState Entry;
    TqvJobSession* Session = nullptr;  // the session running it
  };

  void* Sender() { return &FOwner; }
  // All of these run with FLock held.
  TqvStored* Find(std::uint64_t AId);
  const TqvStored* Find(std::uint64_t AId) const;
  std::size_t IndexOf(std::uint64_t AId) const;
  void Requeued(std::size_t AIndex);
  bool IsDescendant(const TqvStored& AStored, std::uint64_t AAncestor) const;
  void CancelLocked(TqvStored& AStored);
  void FinishLocked(TqvStored& AStored, TqvJobItemState AState, TqvJobErrorKind AKind, const std::string& AText);
  TqvJobProgress ProgressLocked() const;
  bool IdleLocked() const;
  void Changed();
  // Queues a call of the event (when it is set by the time it is delivered).
  template <class TEvent, class TArgument>
  void Emit(TEvent TqvTransferJob::*AEvent, TArgument AArgument) {
    Post([this, AEvent, AArgument = std::move(AArgument)] {
      if (FOwner.*AEvent) (FOwner.*AEvent)(Sender(), AArgument);
    });
  }
  void PostProgress();
  bool AnySessionAlive() const;
  void EnsureSessions();
  void WakeSessions();

  // The event thread.
  void Post(std::function<void()> AEvent);
  void DeliverEvents();

  TqvTransferJob& FOwner;
  TqvJobSessionSetup FSetup;
  TqvJobOptions FOptions;

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::unordered_map<std::uint64_t, TqvStored> FItems;
  std::vector<std::uint64_t> FOrder;
  // Every item before this index is not queued.
  std::size_t FScanFrom = 0;
  std::uint64_t FNextId = 1;
  std::int64_t FTransferred = 0;
  // Items queued, running or waiting.
  int FActive = 0;
  int FUnsafeNames = 0;
  bool FStarted = false;
  bool FStopping = false;
  bool FIdleReported = false;
  bool FProgressPosted = false;
  std::vector<std::unique_ptr<TqvJobSession>> FSessions;
  // Sessions that ended; their threads are joined at the end.
  std::vector<std::unique_ptr<TqvJobSession>> FEnded;

  std::mutex FEventLock;
  std::condition_variable FEventChanged;
  std::deque<std::function<void()>> FEvents;
  bool FDelivering = false;
  bool FEventsStop = false;
  std::thread FEventThread;
};

// One session of the pool: a thread with its own message queue and TqvFtp.
class TqvJobSession {
public:
  TqvJobSession(TqvTransferJob::TqvImpl& AJob, int AIndex);
  ~TqvJobSession();
  TqvJobSession(const TqvJobSession&) = delete;
  TqvJobSession& operator=(const TqvJobSession&) = delete;

  void Start();
  void Join();
  // New work, or the end: the idle session looks at the queue again.
  void Wake();
  // A cancel for the item it runs, or the end: the session aborts what it
  // does now.
  void Interrupt();
  int Index() const { return FIndex; }

  // Guarded by the job's lock.
  TqvJobSessionInfo Info;

  class TqvRunner;

private:
  TqvTransferJob::TqvImpl& FJob;
  int FIndex;
  std::mutex FWindowLock;
  TqvMessageWindow FWindow = 0;
  std::thread FThread;

  void Run();
  void SetWindow(TqvMessageWindow AWindow);
};

}  // namespace qv
