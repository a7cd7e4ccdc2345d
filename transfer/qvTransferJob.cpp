/*
 * Runs a queue of file and folder items through a pool of sessions and reports to the owner's
 * handlers from one event thread. FItems holds the items by id, FOrder their running order, and
 * FActive the number not yet finished, all guarded by FLock. A session claims an item with
 * TakeWork, works on its own copy, and hands the results back through ItemStarted, ItemProgress
 * and ItemFinished. Post queues events under a second lock, FEventLock, which may be taken while
 * FLock is held but not the other way round. DeliverEvents therefore runs handlers with neither
 * lock held, so they can call back into the job.
 */
#include "transfer/qvTransferJob.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "base/qvScopeGuard.h"
#include "transfer/qvJobPaths.h"
#include "transfer/qvTransferJobPrivate.h"

namespace qv {

namespace {

// The limit is also spelled out in the constructor's error text, so the two must change together.
constexpr int kMaxSessions = 16;

// FActive counts exactly the items for which this is false. A waiting item is not terminal, so a
// parked item keeps the job from being idle.
bool Terminal(TqvJobItemState AState) {
  return AState == jsDone || AState == jsSkipped || AState == jsFailed || AState == jsCancelled;
}

bool Alive(TqvJobSessionState AState) { return AState == ssConnecting || AState == ssIdle || AState == ssBusy; }

}  // namespace

// ---------------------------------------------------------------------------
// TqvTransferJob

TqvTransferJob::TqvTransferJob(TqvJobSessionSetup ASetup, const TqvJobOptions& AOptions) {
  // The checks come before FImpl is made. A constructor that throws runs no destructor, so the
  // destructor can use FImpl without a null test.
  if (AOptions.Sessions < 1 || AOptions.Sessions > kMaxSessions)
    throw EqvJobError("The number of sessions must be 1 to 16, not " + std::to_string(AOptions.Sessions));
  if (AOptions.MaxDepth < 0) throw EqvJobError("The folder depth limit must not be negative");
  if (!ASetup) throw EqvJobError("The transfer job needs a session set-up");
  FImpl = std::make_unique<TqvImpl>(*this, std::move(ASetup), AOptions);
}

// Shutdown joins the threads in the destructor's body, while the event handlers, which are members
// of this object, still exist for the last events.
TqvTransferJob::~TqvTransferJob() { FImpl->Shutdown(); }

const TqvJobOptions& TqvTransferJob::Options() const { return FImpl->Options(); }

std::uint64_t TqvTransferJob::AddDownload(const std::string& ARemoteFile, const std::string& ALocalFile,
                                          std::int64_t ASize, TqvDateTime AModified) {
  TqvJobEntryState e;
  e.Item.Kind = ikFile;
  e.Item.Direction = jdDownload;
  e.Item.RemotePath = ARemoteFile;
  e.Item.LocalPath = ALocalFile;
  e.Item.Size = ASize;
  e.Item.Modified = AModified;
  return FImpl->Add(std::move(e));
}

std::uint64_t TqvTransferJob::AddUpload(const std::string& ALocalFile, const std::string& ARemoteFile) {
  TqvJobEntryState e;
  e.Item.Kind = ikFile;
  e.Item.Direction = jdUpload;
  e.Item.RemotePath = ARemoteFile;
  e.Item.LocalPath = ALocalFile;
  // The size stays at -1 here, so ProgressLocked counts the file but leaves its bytes out of the
  // totals until a session reports the size.
  return FImpl->Add(std::move(e));
}

std::uint64_t TqvTransferJob::AddDownloadTree(const std::string& ARemoteFolder, const std::string& ALocalFolder) {
  TqvJobEntryState e;
  e.Item.Kind = ikFolder;
  e.Item.Direction = jdDownload;
  e.Item.RemotePath = ARemoteFolder;
  e.Item.LocalPath = ALocalFolder;
  e.TreeRoot = true;
  return FImpl->Add(std::move(e));
}

std::uint64_t TqvTransferJob::AddUploadTree(const std::string& ALocalFolder, const std::string& ARemoteFolder) {
  TqvJobEntryState e;
  e.Item.Kind = ikFolder;
  e.Item.Direction = jdUpload;
  e.Item.RemotePath = ARemoteFolder;
  e.Item.LocalPath = ALocalFolder;
  e.TreeRoot = true;
  return FImpl->Add(std::move(e));
}

void TqvTransferJob::Start() { FImpl->Start(); }
void TqvTransferJob::Cancel() { FImpl->Cancel(); }
bool TqvTransferJob::CancelItem(std::uint64_t AId) { return FImpl->CancelItem(AId); }
bool TqvTransferJob::Retry(std::uint64_t AId) { return FImpl->Retry(AId); }
bool TqvTransferJob::MoveItem(std::uint64_t AId, int AIndex) { return FImpl->MoveItem(AId, AIndex); }
bool TqvTransferJob::Resolve(std::uint64_t AId, const TqvOverwriteDecision& ADecision) {
  return FImpl->Resolve(AId, ADecision);
}
bool TqvTransferJob::Wait(int ATimeOutMs) { return FImpl->Wait(ATimeOutMs); }
std::vector<TqvJobItem> TqvTransferJob::Items() const { return FImpl->Items(); }
bool TqvTransferJob::FindItem(std::uint64_t AId, TqvJobItem& AItem) const { return FImpl->FindItem(AId, AItem); }
TqvJobProgress TqvTransferJob::Progress() const { return FImpl->Progress(); }
std::vector<TqvJobSessionInfo> TqvTransferJob::Sessions() const { return FImpl->Sessions(); }

// ---------------------------------------------------------------------------
// The queue

TqvTransferJob::TqvImpl::TqvImpl(TqvTransferJob& AOwner, TqvJobSessionSetup ASetup, const TqvJobOptions& AOptions)
    : FOwner(AOwner), FSetup(std::move(ASetup)), FOptions(AOptions) {}

TqvTransferJob::TqvImpl::~TqvImpl() = default;

// Needs FLock held, as does use of the returned pointer. Nothing here erases from FItems, and ids
// enter it under the same lock as FOrder, which is why loops over FOrder dereference the result
// without a test.
TqvTransferJob::TqvImpl::TqvStored* TqvTransferJob::TqvImpl::Find(std::uint64_t AId) {
  auto it = FItems.find(AId);
  return it == FItems.end() ? nullptr : &it->second;
}

const TqvTransferJob::TqvImpl::TqvStored* TqvTransferJob::TqvImpl::Find(std::uint64_t AId) const {
  auto it = FItems.find(AId);
  return it == FItems.end() ? nullptr : &it->second;
}

// A linear search. An unknown id gives FOrder.size(), which callers compare against instead of a
// special value.
std::size_t TqvTransferJob::TqvImpl::IndexOf(std::uint64_t AId) const {
  auto it = std::find(FOrder.begin(), FOrder.end(), AId);
  return static_cast<std::size_t>(it - FOrder.begin());
}

// Keeps the rule behind FScanFrom: no queued item stands before it. Whatever puts a queued item at
// an index must call this, or TakeWork would never see the item. With FScanFrom at 7, a retry at
// index 2 sets it back to 2, while one at index 9 leaves it alone.
void TqvTransferJob::TqvImpl::Requeued(std::size_t AIndex) { FScanFrom = std::min(FScanFrom, AIndex); }

std::uint64_t TqvTransferJob::TqvImpl::Add(TqvJobEntryState AEntry) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Once Shutdown has set FStopping no session takes work, so an item accepted now would never
    // finish.
    if (FStopping) throw EqvJobError("The transfer job is ending");
    id = FNextId++;
    AEntry.Item.Id = id;
    AEntry.Item.State = jsQueued;
    FOrder.push_back(id);
    ++FActive;
    Requeued(FOrder.size() - 1);
    // Copied before the entry is moved into the map, because the event still needs the item's data
    // afterwards.
    TqvJobItem copy = AEntry.Item;
    FItems.emplace(id, TqvStored{std::move(AEntry), nullptr});
    Emit(&TqvTransferJob::OnItemAdded, copy);
    Changed();
    EnsureSessions();
  }
  // WakeSessions takes FLock itself and the mutex is not recursive, so the call must stay outside
  // the block above.
  WakeSessions();
  return id;
}

// Puts the children right behind their parent, in the order given: with order 1, 2 and children 3,
// 4 of item 1, the queue becomes 1, 3, 4, 2. It must run before the parent's ItemFinished, or
// FActive could touch 0 in between and the job would report idle too early.
void TqvTransferJob::TqvImpl::AddChildren(std::uint64_t AParentId, std::vector<TqvJobEntryState> AChildren) {
  if (AChildren.empty()) return;
  {
    std::lock_guard<std::mutex> g(FLock);
    std::size_t at = IndexOf(AParentId);
    // A parent that is not in the queue puts the children at the end.
    at = at < FOrder.size() ? at + 1 : FOrder.size();
    std::vector<std::uint64_t> ids;
    ids.reserve(AChildren.size());
    for (TqvJobEntryState& child : AChildren) {
      const std::uint64_t id = FNextId++;
      child.Item.Id = id;
      child.Item.ParentId = AParentId;
      child.Item.State = jsQueued;
      ids.push_back(id);
      ++FActive;
      TqvJobItem copy = child.Item;
      FItems.emplace(id, TqvStored{std::move(child), nullptr});
      Emit(&TqvTransferJob::OnItemAdded, copy);
    }
    FOrder.insert(FOrder.begin() + static_cast<std::ptrdiff_t>(at), ids.begin(), ids.end());
    Requeued(at);
    Changed();
  }
  WakeSessions();
}

void TqvTransferJob::TqvImpl::Start() {
  {
    std::lock_guard<std::mutex> g(FLock);
    // A second Start would otherwise assign to a running FEventThread, which ends the program.
    if (FStarted || FStopping) return;
    FStarted = true;
    // The event thread comes first because a session may block in AskTargetExists until an event
    // is delivered.
    FEventThread = std::thread([this] { DeliverEvents(); });
    for (int i = 0; i < FOptions.Sessions; ++i) FSessions.push_back(std::make_unique<TqvJobSession>(*this, i));
    for (auto& s : FSessions) s->Start();
    // FStarted is now set, so a job started with an empty queue can report idle here.
    Changed();
  }
}

bool TqvTransferJob::TqvImpl::AnySessionAlive() const {
  return std::any_of(FSessions.begin(), FSessions.end(), [](const auto& s) { return Alive(s->Info.State); });
}

// After every session failed, new work starts a new pool.
void TqvTransferJob::TqvImpl::EnsureSessions() {
  // A single live session is enough to work through the queue, so failed ones are not replaced
  // while another is left.
  if (!FStarted || FStopping || AnySessionAlive()) return;
  const bool queued = std::any_of(FItems.begin(), FItems.end(), [](const auto& p) {
    return p.second.Entry.Item.State == jsQueued;
  });
  if (!queued) return;
  // The old sessions are kept for Shutdown to join. Joining here could deadlock: FLock is held,
  // and a session's thread may still need it to leave.
  for (auto& s : FSessions) FEnded.push_back(std::move(s));
  FSessions.clear();
  for (int i = 0; i < FOptions.Sessions; ++i) FSessions.push_back(std::make_unique<TqvJobSession>(*this, i));
  for (auto& s : FSessions) s->Start();
}

void TqvTransferJob::TqvImpl::WakeSessions() {
  std::lock_guard<std::mutex> g(FLock);
  for (auto& s : FSessions) s->Wake();
}

bool TqvTransferJob::TqvImpl::Stopping() const {
  std::lock_guard<std::mutex> g(FLock);
  return FStopping;
}

// Claims the first queued item for the session. Search and change to jsRunning happen under one
// lock, so two sessions cannot take the same item. False means there is nothing to do now or the
// job is stopping.
bool TqvTransferJob::TqvImpl::TakeWork(TqvJobSession& ASession, TqvJobEntryState& AEntry) {
  std::lock_guard<std::mutex> g(FLock);
  if (FStopping) return false;
  while (FScanFrom < FOrder.size() && Find(FOrder[FScanFrom])->Entry.Item.State != jsQueued) ++FScanFrom;
  if (FScanFrom >= FOrder.size()) {
    // The event goes out only on the change to idle, so a session that looks at an empty queue
    // again stays quiet.
    if (ASession.Info.State != ssIdle) {
      ASession.Info.State = ssIdle;
      ASession.Info.ItemId = 0;
      Emit(&TqvTransferJob::OnSessionChanged, ASession.Info);
    }
    return false;
  }
  TqvStored& s = *Find(FOrder[FScanFrom]);
  ++FScanFrom;
  s.Entry.Item.State = jsRunning;
  s.Entry.Item.Session = ASession.Index();
  // CancelLocked uses this pointer to interrupt the session that runs the item; ItemFinished
  // clears it.
  s.Session = &ASession;
  ASession.Info.State = ssBusy;
  ASession.Info.ItemId = s.Entry.Item.Id;
  // The session gets a copy, which it can read and change without FLock while the stored entry
  // goes on serving Items and the cancel calls.
  AEntry = s.Entry;
  Emit(&TqvTransferJob::OnSessionChanged, ASession.Info);
  Changed();
  return true;
}

// Looks ahead without claiming: neither the item nor FScanFrom changes, so another session may
// still take the file, or the queue may be reordered. Only the first queued item counts; if it is
// not a plain file download the answer is false, even if one follows it.
bool TqvTransferJob::TqvImpl::NextQueuedDownload(std::string& ARemote, bool& AModifiedExact) const {
  std::lock_guard<std::mutex> g(FLock);
  if (FStopping) return false;
  for (std::size_t i = FScanFrom; i < FOrder.size(); ++i) {
    const TqvStored* s = Find(FOrder[i]);
    if (!s || s->Entry.Item.State != jsQueued) continue;
    const TqvJobEntryState& e = s->Entry;
    // A followed link may turn out to be a folder.
    if (e.Item.Kind != ikFile || e.Item.Direction != jdDownload || e.FollowedLink || e.CancelRequested) return false;
    ARemote = e.Item.RemotePath;
    AModifiedExact = e.ModifiedExact;
    return true;
  }
  return false;
}

bool TqvTransferJob::TqvImpl::CancelRequested(std::uint64_t AId) const {
  std::lock_guard<std::mutex> g(FLock);
  const TqvStored* s = Find(AId);
  // An unknown id and a stopping job count as cancelled too, so a caller that polls this gives up
  // in those cases.
  return FStopping || !s || s->Entry.CancelRequested;
}

void TqvTransferJob::TqvImpl::ItemStarted(const TqvJobEntryState& AEntry) {
  std::lock_guard<std::mutex> g(FLock);
  TqvStored* s = Find(AEntry.Item.Id);
  if (!s) return;
  // Copied field by field on purpose. Assigning the whole entry would overwrite a CancelRequested
  // that another thread set after TakeWork made the session's copy.
  TqvJobItem& item = s->Entry.Item;
  item.Kind = AEntry.Item.Kind;
  item.RemotePath = AEntry.Item.RemotePath;
  item.LocalPath = AEntry.Item.LocalPath;
  item.Size = AEntry.Item.Size;
  item.Modified = AEntry.Item.Modified;
  item.BytesDone = AEntry.Item.BytesDone;
  item.Resumed = AEntry.Item.Resumed;
  item.Partial = false;
  item.ErrorKind = jeNone;
  item.ErrorText.clear();
  Emit(&TqvTransferJob::OnItemStarted, item);
  Changed();
}

void TqvTransferJob::TqvImpl::ItemProgress(std::uint64_t AId, std::int64_t ABytesDone, std::int64_t ATransferred,
                                           bool APost) {
  std::lock_guard<std::mutex> g(FLock);
  // ATransferred is an increment while ABytesDone is absolute. A download resumed at 1000 that has
  // received 200 more bytes reports 1200 done but adds 200 here. The sum is kept even when APost
  // is false, so limiting the events loses no bytes.
  FTransferred += ATransferred;
  TqvStored* s = Find(AId);
  if (!s) return;
  s->Entry.Item.BytesDone = ABytesDone;
  if (!APost) return;
  Emit(&TqvTransferJob::OnItemProgress, s->Entry.Item);
  PostProgress();
}

void TqvTransferJob::TqvImpl::ItemFinished(TqvJobSession& ASession, const TqvJobEntryState& AEntry) {
  {
    std::lock_guard<std::mutex> g(FLock);
    TqvStored* s = Find(AEntry.Item.Id);
    // If the session has already failed, SessionChanged has cleared ItemId and this block is
    // skipped. The inner test for ssBusy likewise keeps other states from being turned into idle.
    if (ASession.Info.ItemId == AEntry.Item.Id) {
      // Idle from here on, not from its next look at the queue: a job that
      // is done has no session that still reads busy.
      ASession.Info.ItemId = 0;
      if (ASession.Info.State == ssBusy) {
        ASession.Info.State = ssIdle;
        Emit(&TqvTransferJob::OnSessionChanged, ASession.Info);
      }
    }
    if (!s) return;
    s->Session = nullptr;
    TqvJobEntryState& e = s->Entry;
    const TqvJobItem& result = AEntry.Item;
    e.Item.Kind = result.Kind;
    e.Item.RemotePath = result.RemotePath;
    e.Item.LocalPath = result.LocalPath;
    e.Item.Size = result.Size;
    e.Item.Modified = result.Modified;
    e.Item.BytesDone = result.BytesDone;
    e.Item.Resumed = result.Resumed;
    e.Item.Partial = result.Partial;
    e.RootReal = AEntry.RootReal;
    e.ModifiedExact = AEntry.ModifiedExact;
    // Both hints hold for one run. Retry or Resolve must set them again before the next.
    e.ContinuePartial = false;
    e.HasDecision = false;
    // A parked item stays in FActive. If a cancel came in while the question was open, the item is
    // not parked; it falls through to the test below, which turns the non-terminal jsWaiting into
    // jsCancelled.
    if (result.State == jsWaiting && !e.CancelRequested) {
      e.Item.State = jsWaiting;
      e.Item.ErrorKind = jeNone;
      e.Item.ErrorText = result.ErrorText;
      Emit(&TqvTransferJob::OnItemWaiting, e.Item);
      Changed();
      return;
    }
    TqvJobItemState state = result.State;
    TqvJobErrorKind kind = result.ErrorKind;
    std::string text = result.ErrorText;
    if (!Terminal(state)) {
      state = jsCancelled;
      kind = jeCancelled;
      text = "Cancelled";
    }
    if (kind == jeUnsafeName) {
      ++FUnsafeNames;
      TqvJobWarning w;
      w.Kind = wkUnsafeName;
      w.Category = jeUnsafeName;
      w.Session = ASession.Index();
      w.ItemId = e.Item.Id;
      w.Path = e.Item.Direction == jdDownload ? e.Item.LocalPath : e.Item.RemotePath;
      w.Text = text;
      Emit(&TqvTransferJob::OnWarning, w);
    }
    FinishLocked(*s, state, kind, text);
  }
  WakeSessions();
}

void TqvTransferJob::TqvImpl::FinishLocked(TqvStored& AStored, TqvJobItemState AState, TqvJobErrorKind AKind,
                                           const std::string& AText) {
  TqvJobItem& item = AStored.Entry.Item;
  // Must be tested before the state is overwritten, so that an item leaves the count once. A
  // second decrement would make FActive miss 0 and Wait hang.
  if (!Terminal(item.State)) --FActive;
  item.State = AState;
  item.ErrorKind = AKind;
  item.ErrorText = AText;
  Emit(&TqvTransferJob::OnItemFinished, item);
  Changed();
}

void TqvTransferJob::TqvImpl::Warn(const TqvJobWarning& AWarning) {
  std::lock_guard<std::mutex> g(FLock);
  if (AWarning.Kind == wkUnsafeName) ++FUnsafeNames;
  Emit(&TqvTransferJob::OnWarning, AWarning);
  // The totals include UnsafeNames, so they are reported again. No item changed state, so the idle
  // check in Changed is not needed.
  PostProgress();
}

TqvOverwriteDecision TqvTransferJob::TqvImpl::AskTargetExists(const TqvJobEntryState& AEntry,
                                                              const TqvJobTarget& ATarget) {
  // A std::function must be copyable and a promise is not, hence the shared pointer. The session's
  // thread blocks on the future below, so FLock must not be held here: the handler may call
  // methods that take it.
  auto answer = std::make_shared<std::promise<TqvOverwriteDecision>>();
  std::future<TqvOverwriteDecision> future = answer->get_future();
  const TqvJobItem item = AEntry.Item;
  Post([this, answer, item, ATarget] {
    TqvOverwriteDecision decision;
    // Set before the call, because a handler that throws never reaches the assignment and this
    // value is then the answer.
    decision.Answer = oaAsk;
    // A handler that fails gives no answer: the item waits for Resolve.
    IgnoreErrors<TqvAnyError>("the item is parked instead",
                              [&] { decision = FOwner.OnTargetExists(Sender(), item, ATarget); });
    answer->set_value(decision);
  });
  return future.get();
}

void TqvTransferJob::TqvImpl::SessionChanged(TqvJobSession& ASession, TqvJobSessionState AState,
                                             TqvJobErrorKind AKind, const std::string& AText) {
  std::lock_guard<std::mutex> g(FLock);
  TqvJobSessionInfo& info = ASession.Info;
  info.State = AState;
  if (AState != ssBusy) info.ItemId = 0;
  if (AState == ssFailed) {
    info.ErrorKind = AKind;
    info.ErrorText = AText;
  }
  Emit(&TqvTransferJob::OnSessionChanged, info);
  if (AState != ssFailed) return;
  TqvJobWarning w;
  w.Kind = wkSessionFailed;
  w.Category = AKind;
  w.Session = ASession.Index();
  w.Text = AText;
  Emit(&TqvTransferJob::OnWarning, w);
  // The sessions that are left take its share; with none left, what waits
  // for one fails with the reason.
  if (FStopping || AnySessionAlive()) return;
  for (std::uint64_t id : FOrder) {
    TqvStored& s = *Find(id);
    if (s.Entry.Item.State == jsQueued) FinishLocked(s, jsFailed, AKind, AText);
  }
}

// ---------------------------------------------------------------------------
// The caller's controls

bool TqvTransferJob::TqvImpl::IsDescendant(const TqvStored& AStored, std::uint64_t AAncestor) const {
  // Climbs the parent ids until 0, the parent of the caller's own items. For file 9 in folder 5 in
  // folder 2, asking about 2 compares 5, then 2, and returns true. An item is not its own
  // descendant.
  for (std::uint64_t parent = AStored.Entry.Item.ParentId; parent != 0;) {
    if (parent == AAncestor) return true;
    const TqvStored* p = Find(parent);
    if (!p) return false;
    parent = p->Entry.Item.ParentId;
  }
  return false;
}

void TqvTransferJob::TqvImpl::CancelLocked(TqvStored& AStored) {
  TqvJobItemState state = AStored.Entry.Item.State;
  if (Terminal(state)) return;
  AStored.Entry.CancelRequested = true;
  // No session holds a queued or waiting item, so it can be finished on the spot. A running one is
  // only flagged and interrupted; it remains jsRunning until its session calls ItemFinished.
  if (state == jsQueued || state == jsWaiting) {
    FinishLocked(AStored, jsCancelled, jeCancelled, "Cancelled");
    return;
  }
  if (AStored.Session) AStored.Session->Interrupt();
}

void TqvTransferJob::TqvImpl::Cancel() {
  std::lock_guard<std::mutex> g(FLock);
  for (std::uint64_t id : FOrder) CancelLocked(*Find(id));
}

bool TqvTransferJob::TqvImpl::CancelItem(std::uint64_t AId) {
  std::lock_guard<std::mutex> g(FLock);
  TqvStored* s = Find(AId);
  if (!s || Terminal(s->Entry.Item.State)) return false;
  CancelLocked(*s);
  if (s->Entry.Item.Kind == ikFolder)
    for (std::uint64_t id : FOrder) {
      TqvStored& other = *Find(id);
      if (IsDescendant(other, AId)) CancelLocked(other);
    }
  return true;
}

bool TqvTransferJob::TqvImpl::Retry(std::uint64_t AId) {
  {
    std::lock_guard<std::mutex> g(FLock);
    TqvStored* s = Find(AId);
    if (!s || FStopping) return false;
    TqvJobEntryState& e = s->Entry;
    if (e.Item.State != jsFailed && e.Item.State != jsCancelled) return false;
    e.Item.State = jsQueued;
    // Finishing took the item out of the count, so it has to be counted again. Resolve needs no
    // such step because a waiting item was never taken out.
    ++FActive;
    e.CancelRequested = false;
    // Partial is what the last run left behind; passing it on lets the next run continue the
    // target instead of treating it as a foreign file.
    e.ContinuePartial = e.Item.Partial;
    e.Item.ErrorKind = jeNone;
    e.Item.ErrorText.clear();
    Requeued(IndexOf(AId));
    Changed();
    EnsureSessions();
  }
  WakeSessions();
  return true;
}

bool TqvTransferJob::TqvImpl::MoveItem(std::uint64_t AId, int AIndex) {
  std::lock_guard<std::mutex> g(FLock);
  const std::size_t from = IndexOf(AId);
  if (from >= FOrder.size()) return false;
  FOrder.erase(FOrder.begin() + static_cast<std::ptrdiff_t>(from));
  // The index is raised to 0 before the cast, since -1 would become a huge number and clamp to the
  // end. The upper bound is the size after the erase: with five items, index 9 becomes 4, the last
  // place.
  const std::size_t to = std::min(static_cast<std::size_t>(std::max(AIndex, 0)), FOrder.size());
  FOrder.insert(FOrder.begin() + static_cast<std::ptrdiff_t>(to), AId);
  // Items between the two places shift by one, so a queued item can slip before FScanFrom even if
  // the moved one is running. With FScanFrom at 2, moving index 1 to 4 brings the item at 2 down
  // to 1; scanning must restart there.
  Requeued(std::min(from, to));
  return true;
}

bool TqvTransferJob::TqvImpl::Resolve(std::uint64_t AId, const TqvOverwriteDecision& ADecision) {
  // Accepting oaAsk would queue the item only for it to be parked again.
  if (ADecision.Answer == oaAsk) return false;
  {
    std::lock_guard<std::mutex> g(FLock);
    TqvStored* s = Find(AId);
    if (!s || s->Entry.Item.State != jsWaiting || FStopping) return false;
    s->Entry.Item.State = jsQueued;
    s->Entry.HasDecision = true;
    s->Entry.Decision = ADecision;
    s->Entry.Item.ErrorText.clear();
    Requeued(IndexOf(AId));
    Changed();
    EnsureSessions();
  }
  WakeSessions();
  return true;
}

bool TqvTransferJob::TqvImpl::IdleLocked() const { return FActive == 0; }

// After every change of an item, with FLock held: the totals, the idle
// report, and the waiters.
void TqvTransferJob::TqvImpl::Changed() {
  PostProgress();
  // OnIdle fires on the change to idle, not on every call. Two files take FActive from 2 to 1 to 0
  // and give one event; a later Retry clears the flag, so the next idle is reported again. Before
  // Start nothing is reported.
  if (FStarted) {
    const bool idle = IdleLocked();
    if (idle && !FIdleReported) {
      FIdleReported = true;
      Emit(&TqvTransferJob::OnIdle, ProgressLocked());
    } else if (!idle) {
      FIdleReported = false;
    }
  }
  // Wait is the only waiter, and it waits for idle: waking it for every
  // item costs the session a wake-up and the lock a contender.
  if (IdleLocked()) FChanged.notify_all();
}

bool TqvTransferJob::TqvImpl::Wait(int ATimeOutMs) {
  // One deadline covers both waits and every round of the loop, so the time-out is not restarted
  // when handlers add work. Zero tests the present state without sleeping, and a negative value
  // waits without limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ATimeOutMs, 0));
  auto until = [&](std::condition_variable& ACondition, auto& ALock, auto APredicate) {
    if (ATimeOutMs < 0) {
      ACondition.wait(ALock, APredicate);
      return true;
    }
    return ACondition.wait_until(ALock, deadline, APredicate);
  };
  for (;;) {
    {
      std::unique_lock<std::mutex> l(FLock);
      if (!FStarted) throw EqvJobError("The transfer job was not started");
      if (!until(FChanged, l, [this] { return IdleLocked(); })) return false;
    }
    {
      std::unique_lock<std::mutex> l(FEventLock);
      // FDelivering covers the event already taken off the queue. It stays true while a handler
      // runs, which is why Wait called from a handler could never return.
      if (!until(FEventChanged, l, [this] { return FEvents.empty() && !FDelivering; })) return false;
    }
    // A handler may have queued more.
    std::lock_guard<std::mutex> g(FLock);
    if (IdleLocked()) return true;
  }
}

std::vector<TqvJobItem> TqvTransferJob::TqvImpl::Items() const {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<TqvJobItem> items;
  items.reserve(FOrder.size());
  for (std::uint64_t id : FOrder) items.push_back(Find(id)->Entry.Item);
  return items;
}

bool TqvTransferJob::TqvImpl::FindItem(std::uint64_t AId, TqvJobItem& AItem) const {
  std::lock_guard<std::mutex> g(FLock);
  const TqvStored* s = Find(AId);
  if (!s) return false;
  AItem = s->Entry.Item;
  return true;
}

TqvJobProgress TqvTransferJob::TqvImpl::Progress() const {
  std::lock_guard<std::mutex> g(FLock);
  return ProgressLocked();
}

TqvJobProgress TqvTransferJob::TqvImpl::ProgressLocked() const {
  TqvJobProgress p;
  // Adds everything up afresh on each call, so the cost grows with the number of items.
  for (const auto& [id, s] : FItems) {
    const TqvJobItem& item = s.Entry.Item;
    if (item.Kind == ikFolder) {
      if (!Terminal(item.State)) ++p.FoldersPending;
      if (item.State == jsFailed) ++p.FoldersFailed;
      continue;
    }
    ++p.FilesTotal;
    switch (item.State) {
      case jsDone: ++p.FilesDone; break;
      case jsSkipped: ++p.FilesSkipped; break;
      case jsFailed: ++p.FilesFailed; break;
      case jsCancelled: ++p.FilesCancelled; break;
      default: break;
    }
    if (item.Size < 0) continue;
    p.BytesTotal += item.Size;
    // Finished and skipped files count in full, others by what their target holds. Files of 100
    // done, 50 skipped and 200 running with 80 bytes give 230 of 350. The minimum keeps a file
    // from counting for more than its size.
    p.BytesDone += item.State == jsSkipped || item.State == jsDone ? item.Size : std::min(item.BytesDone, item.Size);
  }
  p.UnsafeNames = FUnsafeNames;
  p.BytesTransferred = FTransferred;
  p.Idle = IdleLocked();
  return p;
}

std::vector<TqvJobSessionInfo> TqvTransferJob::TqvImpl::Sessions() const {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<TqvJobSessionInfo> infos;
  for (const auto& s : FSessions) infos.push_back(s->Info);
  return infos;
}

void TqvTransferJob::TqvImpl::Shutdown() {
  {
    std::lock_guard<std::mutex> g(FLock);
    for (std::uint64_t id : FOrder) CancelLocked(*Find(id));
    // From here Start and EnsureSessions do nothing, so FSessions no longer changes and can be
    // walked below without FLock. The joins must not hold that lock, because the sessions need it
    // to finish their items.
    FStopping = true;
    for (auto& s : FSessions) {
      s->Interrupt();
      s->Wake();
    }
  }
  // The sessions may still wait for an answer of the event thread.
  for (auto& s : FSessions) s->Join();
  for (auto& s : FEnded) s->Join();
  {
    std::lock_guard<std::mutex> g(FEventLock);
    // Set after the sessions are joined, so their last events are already queued. DeliverEvents
    // empties the queue before it obeys this flag.
    FEventsStop = true;
    FEventChanged.notify_all();
  }
  if (FEventThread.joinable()) FEventThread.join();
}

// ---------------------------------------------------------------------------
// Events

// One pending report at a time, with the totals as they are when it is
// delivered.
void TqvTransferJob::TqvImpl::PostProgress() {
  if (FProgressPosted || !FOwner.OnProgress) return;
  FProgressPosted = true;
  Post([this] {
    TqvJobProgress p;
    {
      std::lock_guard<std::mutex> g(FLock);
      // Cleared under the same lock that covers the snapshot: a change before it is in these
      // totals, and a change after it posts a new report.
      FProgressPosted = false;
      p = ProgressLocked();
    }
    FOwner.OnProgress(Sender(), p);
  });
}

void TqvTransferJob::TqvImpl::Post(std::function<void()> AEvent) {
  {
    std::lock_guard<std::mutex> g(FEventLock);
    FEvents.push_back(std::move(AEvent));
  }
  // After the unlock: the woken thread does not block on the lock at once.
  FEventChanged.notify_all();
}

void TqvTransferJob::TqvImpl::DeliverEvents() {
  std::unique_lock<std::mutex> l(FEventLock);
  for (;;) {
    FEventChanged.wait(l, [this] { return !FEvents.empty() || FEventsStop; });
    // Reached with an empty queue only when FEventsStop is set, so everything posted before the
    // stop is still delivered.
    if (FEvents.empty()) return;
    std::function<void()> event = std::move(FEvents.front());
    FEvents.pop_front();
    // Set before the unlock, so Wait cannot see an empty queue while the last event is still
    // running.
    FDelivering = true;
    l.unlock();
    // Runs unlocked because a handler may post further events. An exception that escaped from this
    // thread's function would end the program.
    IgnoreErrors<TqvAnyError>("a handler's error has nobody to go to on the event thread", event);
    l.lock();
    FDelivering = false;
    // Wait and this loop share the condition, so Wait has to be told that delivery is over even
    // when no new event arrived.
    FEventChanged.notify_all();
  }
}

}  // namespace qv
