/*
 * Runs file transfers through engine jobs and shows them as rows of one table model. Each job has
 * a slot, and its handlers turn engine callbacks into events in a locked, shared buffer; a queued
 * call then brings the UI thread to drain that buffer, update the rows and emit signals. Rows are
 * touched on the UI thread alone, and the lock guards just the shared buffer and the "apply to
 * all" answer. A new connection, session count or limit does not alter running jobs: it makes the
 * next added item open a fresh job. Existing targets park their item in the engine until the
 * user's answer is handed back to the job.
 */
#include "app/qvTransferQueue.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/qvAppText.h"
#include "app/qvQueueQuestions.h"

namespace qv {

namespace {

// Model updates at most this often, whatever the engine reports.
constexpr int kFlushIntervalMs = 100;
// A transfer slower than this fails, unless the shipped settings say otherwise.
constexpr int kStallBytesPerSec = 1;
constexpr int kStallTimeMs = 60000;
// How long the destructor waits for the jobs to end.
constexpr int kShutdownMs = 10000;
// Bits of a row key: the job's slot above, the engine's item id below; the
// flag marks rows of warnings, which are no engine items.
constexpr int kSlotShift = 48;
// Bit 47 lies just under the slot bits, so a warning's key can't meet an item's key as long as
// engine ids stay below 2^47.
constexpr std::uint64_t kWarningFlag = std::uint64_t(1) << 47;

// Ids are unique within one job only, so the slot goes in front: slot 2 with id 5 gives
// 0x0002000000000005. Slot 0 with id 0 gives 0, the same value a caller's item has as its
// ParentKey.
std::uint64_t KeyOf(int ASlot, std::uint64_t AId) { return (std::uint64_t(ASlot) << kSlotShift) | AId; }

// The steady clock does not jump when the system time is set, so flush intervals and speed samples
// stay right. The value is good for differences only.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// From an hour up the hours are shown too: 3725 seconds give 1:02:05, while 125 give 2:05.
QString DurationText(std::int64_t ASeconds) {
  if (ASeconds >= 3600)
    return QString::asprintf("%lld:%02lld:%02lld", static_cast<long long>(ASeconds / 3600),
                             static_cast<long long>(ASeconds / 60 % 60), static_cast<long long>(ASeconds % 60));
  return QString::asprintf("%lld:%02lld", static_cast<long long>(ASeconds / 60), static_cast<long long>(ASeconds % 60));
}

// Local paths use the file system's encoding and remote paths are UTF-8, so the two kinds must not
// be mixed up when converting in either direction.
std::string LocalBytes(const QString& APath) { return QFile::encodeName(APath).toStdString(); }
QString LocalText(const std::string& APath) { return QFile::decodeName(QByteArray::fromStdString(APath)); }
QString RemoteText(const std::string& APath) { return QString::fromUtf8(QByteArray::fromStdString(APath)); }

// Trailing slashes go first, so that "/a/b/" gives "b" and not an empty name. A lone "/" is kept
// by the loop and then gives an empty name.
QString BaseName(const QString& APath) {
  QString p = APath;
  while (p.size() > 1 && p.endsWith('/')) p.chop(1);
  const int slash = p.lastIndexOf('/');
  return slash < 0 ? p : p.mid(slash + 1);
}

// The switch has no default, so a compiler can warn when the engine gains a state; a value outside
// the enum reads as failed.
TqvQueueRowState RowStateOf(TqvJobItemState AState) {
  switch (AState) {
    case jsQueued: return TqvQueueRowState::rsQueued;
    case jsRunning: return TqvQueueRowState::rsRunning;
    case jsWaiting: return TqvQueueRowState::rsWaiting;
    case jsDone: return TqvQueueRowState::rsDone;
    case jsSkipped: return TqvQueueRowState::rsSkipped;
    case jsFailed: return TqvQueueRowState::rsFailed;
    case jsCancelled: return TqvQueueRowState::rsCancelled;
  }
  return TqvQueueRowState::rsFailed;
}

// A waiting item counts as active: it can still be cancelled and it keeps the queue busy until its
// question is answered.
bool Active(TqvQueueRowState AState) {
  return AState == TqvQueueRowState::rsQueued || AState == TqvQueueRowState::rsRunning ||
         AState == TqvQueueRowState::rsWaiting;
}

}  // namespace

// What the engine's event thread hands to the UI thread.
struct TqvQueueEvent {
  // ekIdle is never stored among the events; Post only turns it into the Urgent flag.
  enum TqvKind { ekAdded, ekStarted, ekProgress, ekFinished, ekWaiting, ekWarning, ekIdle } Kind = ekAdded;
  int Slot = 0;
  TqvJobItem Item;
  TqvJobTarget Target;    // ekWaiting
  TqvJobWarning Warning;  // ekWarning
};

// Shared by the queue and the handlers of its jobs, which may outlive it
// (a job that does not end in the destructor's time).
struct TqvQueueShared {
  // Guards every other member. Engine threads and the UI thread both take it, so it is held
  // briefly and never while a dialog is open.
  std::mutex Lock;
  std::function<void()> Notify;  // posts a flush to the queue; empty once the queue is gone
  // A notification is under way and no flush has followed yet. Further events just join the
  // buffer, which keeps the UI thread's event loop from filling with one call per event.
  bool Posted = false;
  bool Urgent = false;  // the job went idle: no reason to wait for the next flush
  std::vector<TqvQueueEvent> Events;
  // Holds indexes into Events, so it has to be cleared whenever Events is emptied.
  std::unordered_map<std::uint64_t, std::size_t> ProgressAt;  // an item's pending progress in Events
  std::unordered_map<std::uint64_t, TqvJobTarget> Targets;   // asked about, not yet parked
  bool HaveAll = false;  // "Apply to all" was ticked
  TqvOverwriteDecision All;

  void Post(TqvQueueEvent&& AEvent) {
    std::lock_guard<std::mutex> g(Lock);
    // Once the queue is gone nobody drains the buffer, so events of a job that is still ending are
    // dropped instead of piling up.
    if (!Notify) return;
    const std::uint64_t key = KeyOf(AEvent.Slot, AEvent.Item.Id);
    if (AEvent.Kind == TqvQueueEvent::ekProgress) {
      // Only the latest progress of an item counts.
      const auto at = ProgressAt.find(key);
      // The newer item replaces the pending one in place: ten reports between two flushes take one
      // entry, at the position of the first.
      if (at != ProgressAt.end()) {
        Events[at->second].Item = std::move(AEvent.Item);
        return;
      }
      ProgressAt[key] = Events.size();
    } else if (AEvent.Kind == TqvQueueEvent::ekIdle) {
      // Notifies even if Posted is set, because the earlier notification may have ended in a
      // running flush timer; this one makes EventsPosted flush at once. Urgent itself keeps it to
      // one such call per flush.
      if (!Urgent) {
        Urgent = true;
        Posted = true;
        Notify();
      }
      return;
    } else if (AEvent.Kind != TqvQueueEvent::ekWarning) {
      // A change of state closes the item's pending progress. Later progress then gets an entry
      // behind this event; otherwise progress made after a restart would be written in front of
      // the start and be applied to the earlier run.
      ProgressAt.erase(key);
    }
    // OnTargetExists stored what it found under the same key before it answered "ask"; here it
    // joins the event that tells the UI thread about the parked item.
    if (AEvent.Kind == TqvQueueEvent::ekWaiting) {
      const auto target = Targets.find(key);
      if (target != Targets.end()) {
        AEvent.Target = std::move(target->second);
        Targets.erase(target);
      }
    }
    Events.push_back(std::move(AEvent));
    if (!Posted) {
      Posted = true;
      Notify();
    }
  }
};

// A slot's index is part of its rows' keys and is captured by its job's handlers, so a slot must
// keep its place for as long as the queue lives.
struct TqvTransferQueue::TqvSlot {
  std::unique_ptr<TqvTransferJob> Job;
};

// ---------------------------------------------------------------------------
// The model

struct TqvQueueRow {
  std::uint64_t Key = 0;
  std::uint64_t ParentKey = 0;  // 0: the caller's item
  int Slot = 0;
  std::uint64_t Id = 0;  // 0: a warning's row
  bool Folder = false;
  bool Upload = false;
  QString Name;
  QString RemotePath;
  QString LocalPath;
  // -1 means not known yet, as for an item just added by the caller; the size and the time left
  // then stay blank.
  std::int64_t Size = -1;
  std::int64_t Done = 0;
  TqvQueueRowState State = TqvQueueRowState::rsQueued;
  bool Partial = false;
  QString Error;
  TqvJobTarget Target;  // rsWaiting: what exists
  // Speed: a smoothed rate from samples at least 250 ms apart.
  double Speed = 0;
  // The byte count and time of the last speed sample, from which the next rate is measured.
  std::int64_t SampleBytes = 0;
  std::int64_t SampleMs = 0;
};

// A flat table: a folder's entries are ordinary rows placed behind it, tied to it by ParentKey
// alone. Code that writes to Rows() directly must call Changed and later FlushChanged, or views
// keep showing the old values.
class TqvQueueModel : public QAbstractTableModel {
public:
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& AParent = {}) const override {
    return AParent.isValid() ? 0 : static_cast<int>(FRows.size());
  }
  int columnCount(const QModelIndex& AParent = {}) const override { return AParent.isValid() ? 0 : qcCount; }

  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override {
    // In the order of the column enum, whose values index this array.
    static const char* const names[qcCount] = {"Name", "Direction", "Size", "Progress", "Speed", "Time left", "State"};
    if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole || ASection < 0 || ASection >= qcCount) return {};
    return QString(names[ASection]);
  }

  QVariant data(const QModelIndex& AIndex, int ARole) const override {
    if (!AIndex.isValid() || AIndex.row() >= rowCount()) return {};
    const TqvQueueRow& r = FRows[static_cast<std::size_t>(AIndex.row())];
    switch (ARole) {
      case QueueStateRole: return static_cast<int>(r.State);
      case QueueRemotePathRole: return r.RemotePath;
      case QueueLocalPathRole: return r.LocalPath;
      case QueueFolderRole: return r.Folder;
      case Qt::ToolTipRole:
        return r.Upload ? QString("%1 → %2").arg(r.LocalPath, r.RemotePath)
                        : QString("%1 → %2").arg(r.RemotePath, r.LocalPath);
      case Qt::TextAlignmentRole:
        if (AIndex.column() == qcSize || AIndex.column() == qcSpeed || AIndex.column() == qcTimeLeft)
          return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return {};
      // The progress column gives the raw byte count here, beside the percentage of the display
      // role.
      case Qt::UserRole:
        if (AIndex.column() == qcProgress) return static_cast<qint64>(r.Done);
        return {};
      case Qt::DisplayRole: break;
      default: return {};
    }
    const bool running = r.State == TqvQueueRowState::rsRunning;
    switch (AIndex.column()) {
      case qcName: return r.Folder ? r.Name + "/" : r.Name;
      case qcDirection: return r.Upload ? QString("Upload") : QString("Download");
      case qcSize: return r.Size >= 0 && !r.Folder ? SizeText(r.Size) : QString();
      case qcProgress:
        if (r.Folder || r.Id == 0) return {};
        // 150 of 400 bytes give 37. The cap at 100 covers a source that grew after its size was
        // read. An empty file or an unknown size can't be divided by, so it shows 0 until done and
        // then 100.
        if (r.Size > 0) return static_cast<int>(std::min<std::int64_t>(r.Done * 100 / r.Size, 100));
        return r.State == TqvQueueRowState::rsDone ? 100 : 0;
      case qcSpeed: return running && r.Speed > 0 ? SizeText(static_cast<std::int64_t>(r.Speed)) + "/s" : QString();
      case qcTimeLeft:
        if (!running || r.Speed <= 0 || r.Size < 0) return QString();
        // Adding 0.999 before the cut rounds up, so a running transfer with bytes left doesn't
        // show 0:00 too soon: 10 bytes at 4 per second are 2.5 seconds and show as 0:03. More
        // bytes done than the size says count as nothing left.
        return DurationText(static_cast<std::int64_t>(static_cast<double>(std::max<std::int64_t>(r.Size - r.Done, 0)) /
                                                      r.Speed + 0.999));
      case qcState: return StateText(r);
    }
    return {};
  }

  static QString StateText(const TqvQueueRow& ARow) {
    const QString of = ARow.Size >= 0 ? QString(" of %1").arg(SizeText(ARow.Size)) : QString();
    switch (ARow.State) {
      case TqvQueueRowState::rsQueued: return "Queued";
      case TqvQueueRowState::rsRunning: return ARow.Folder ? "Listing" : "Running";
      case TqvQueueRowState::rsWaiting: return "Waiting: the target exists";
      case TqvQueueRowState::rsDone: return ARow.Folder ? "Listed" : "Done";
      // Warning rows come here too, with the warning's text as their error.
      case TqvQueueRowState::rsSkipped: return ARow.Error.isEmpty() ? QString("Skipped") : "Skipped: " + ARow.Error;
      case TqvQueueRowState::rsFailed: {
        QString text = "Failed: " + (ARow.Error.isEmpty() ? QString("unknown reason") : ARow.Error);
        if (ARow.Partial) text += QString(" (kept %1%2)").arg(SizeText(ARow.Done), of);
        return text;
      }
      case TqvQueueRowState::rsCancelled:
        return ARow.Partial ? QString("Cancelled at %1%2").arg(SizeText(ARow.Done), of) : QString("Cancelled");
    }
    return {};
  }

  std::vector<TqvQueueRow>& Rows() { return FRows; }
  const std::vector<TqvQueueRow>& Rows() const { return FRows; }

  // Inserting or moving shifts row numbers, so those only mark the map dirty and the next lookup
  // rebuilds it whole. Several changes without a lookup between them cost one rebuild. Gives -1
  // for an unknown key.
  int Find(std::uint64_t AKey) {
    if (FIndexDirty) {
      FIndex.clear();
      for (std::size_t i = 0; i < FRows.size(); ++i) FIndex[FRows[i].Key] = static_cast<int>(i);
      FIndexDirty = false;
    }
    const auto it = FIndex.find(AKey);
    return it == FIndex.end() ? -1 : it->second;
  }

  // Pending changes are announced first, since their range holds row numbers from before the
  // insertion. References into the rows are invalid afterwards. An empty list returns early
  // because Qt has no valid range for it.
  void Insert(int AAt, std::vector<TqvQueueRow>&& ARows) {
    if (ARows.empty()) return;
    FlushChanged();
    beginInsertRows({}, AAt, AAt + static_cast<int>(ARows.size()) - 1);
    FRows.insert(FRows.begin() + AAt, std::make_move_iterator(ARows.begin()), std::make_move_iterator(ARows.end()));
    FIndexDirty = true;
    endInsertRows();
  }

  bool MoveRow(int AFrom, int ATo) {
    // ATo is the row's final place, but Qt wants the row to insert before, counted with the moved
    // row still there. Moving A in A B C D from 0 to 2 therefore passes 3; erasing A and inserting
    // at 2 gives B C A D. Qt refuses a move that changes nothing.
    if (!beginMoveRows({}, AFrom, AFrom, {}, ATo > AFrom ? ATo + 1 : ATo)) return false;
    FlushChanged();
    TqvQueueRow row = std::move(FRows[static_cast<std::size_t>(AFrom)]);
    FRows.erase(FRows.begin() + AFrom);
    FRows.insert(FRows.begin() + ATo, std::move(row));
    FIndexDirty = true;
    endMoveRows();
    return true;
  }

  // Changes are announced in one range per flush.
  void Changed(int ARow) {
    FChangedFirst = std::min(FChangedFirst, ARow);
    FChangedLast = std::max(FChangedLast, ARow);
  }
  // The range runs from the lowest to the highest changed row, so changes at 3 and 40 announce
  // everything between as well. INT_MAX and -1 mean no change, and let Changed use min and max
  // without a special case.
  void FlushChanged() {
    if (FChangedFirst > FChangedLast) return;
    const int last = std::min(FChangedLast, rowCount() - 1);
    if (FChangedFirst <= last) emit dataChanged(index(FChangedFirst, 0), index(last, qcCount - 1));
    FChangedFirst = INT_MAX;
    FChangedLast = -1;
  }

private:
  std::vector<TqvQueueRow> FRows;
  std::unordered_map<std::uint64_t, int> FIndex;
  bool FIndexDirty = false;
  int FChangedFirst = INT_MAX;
  int FChangedLast = -1;
};

// ---------------------------------------------------------------------------
// The queue

TqvTransferQueue::TqvTransferQueue(TqvQueueQuestions& AQuestions, QObject* AParent)
    : QObject(AParent),
      FQuestions(AQuestions),
      FShared(std::make_shared<TqvQueueShared>()),
      FModel(new TqvQueueModel(this)),
      FFlushTimer(new QTimer(this)),
      FLimits(TqvAppSettings::Load(TqvAppSettings::DefaultFileName())) {
  FFlushTimer->setSingleShot(true);
  connect(FFlushTimer, &QTimer::timeout, this, &TqvTransferQueue::Flush);
  // Post calls this on an engine thread with the lock held. The queued call returns at once and
  // runs EventsPosted on this object's thread later, so taking the lock there can't deadlock. Qt
  // drops calls still pending when the object is destroyed.
  FShared->Notify = [this] { QMetaObject::invokeMethod(this, [this] { EventsPosted(); }, Qt::QueuedConnection); };
}

TqvTransferQueue::~TqvTransferQueue() {
  {
    std::lock_guard<std::mutex> g(FShared->Lock);
    // Under the lock no handler can be in the middle of a notification. From here on events are
    // dropped and existing targets are answered with skip, so nothing reaches this object again.
    FShared->Notify = nullptr;
  }
  // Ending a job joins its sessions (QUIT): off this thread, and only so long.
  auto jobs = std::make_shared<std::vector<std::unique_ptr<TqvTransferJob>>>();
  for (auto& s : FSlots) {
    s->Job->Cancel();
    jobs->push_back(std::move(s->Job));
  }
  if (jobs->empty()) return;
  struct TqvEnded {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Done = false;
  };
  // Shared with the thread rather than kept on the stack: after a time-out this function returns
  // while the detached thread still uses the lock, the flag and the jobs.
  auto ended = std::make_shared<TqvEnded>();
  std::thread ender([jobs, ended] {
    jobs->clear();
    std::lock_guard<std::mutex> g(ended->Lock);
    ended->Done = true;
    ended->Changed.notify_all();
  });
  std::unique_lock<std::mutex> g(ended->Lock);
  // The predicate covers jobs that ended before the wait began, when the notification has already
  // passed, as well as spurious wake-ups.
  if (ended->Changed.wait_for(g, std::chrono::milliseconds(kShutdownMs), [&] { return ended->Done; })) {
    g.unlock();
    ender.join();
  } else {
    ender.detach();  // a server that never answers: the job ends on its own time-outs
  }
}

void TqvTransferQueue::SetConnection(const TqvSite& ASite, const TqvSiteSecrets& ASecrets, TqvJobSessionSetup AExtra) {
  FSite = ASite;
  FSecrets = ASecrets;
  FExtra = std::move(AExtra);
  // Jobs already started hold copies of the old settings and carry on with them; the next Add
  // opens a job for the new connection.
  FCurrent = -1;
}

// Values outside 1 to 16 are clamped, and an unchanged count keeps the current job, so no new
// sessions are opened for nothing.
void TqvTransferQueue::SetParallel(int ASessions) {
  const int sessions = std::clamp(ASessions, 1, 16);
  if (sessions == FParallel) return;
  FParallel = sessions;
  FCurrent = -1;
}

int TqvTransferQueue::Parallel() const { return FParallel; }

// Takes over just the three transfer limits; the other settings in FLimits stay as loaded.
void TqvTransferQueue::SetLimits(const TqvAppSettings& ASettings) {
  FLimits.MaxTime = ASettings.MaxTime;
  FLimits.MinBytesPerSec = ASettings.MinBytesPerSec;
  FLimits.MinSpeedTime = ASettings.MinSpeedTime;
  FCurrent = -1;
}

QAbstractItemModel* TqvTransferQueue::Model() const { return FModel; }

// Gives the job new items go to, making and starting it on first use. No connection is set up by
// the setters themselves.
TqvTransferQueue::TqvSlot& TqvTransferQueue::CurrentSlot() {
  if (FCurrent >= 0) return *FSlots[static_cast<std::size_t>(FCurrent)];
  const int slot = static_cast<int>(FSlots.size());
  const int maxTime = FLimits.MaxTime;
  // Speed and time are chosen as a pair: without a configured minimum speed, a transfer has to
  // stay under 1 byte per second for the stall time, whatever MinSpeedTime says.
  const int minSpeed = FLimits.MinBytesPerSec > 0 ? FLimits.MinBytesPerSec : kStallBytesPerSec;
  const int speedTime = FLimits.MinBytesPerSec > 0 ? FLimits.MinSpeedTime : kStallTimeMs;
  TqvJobOptions options;
  options.Sessions = FParallel;
  auto job = std::make_unique<TqvTransferJob>(
      [site = FSite, secrets = FSecrets, extra = FExtra, maxTime, minSpeed, speedTime](TqvFtp& AFtp, int ASession) {
        ApplySite(site, AFtp);
        ApplySecrets(site, secrets, AFtp);
        if (maxTime > 0) AFtp.SetMaxTime(maxTime);
        AFtp.SetMinBytesPerSec(minSpeed);
        AFtp.SetMinSpeedTime(speedTime);
        if (extra) extra(AFtp, ASession);
      },
      options);
  const std::shared_ptr<TqvQueueShared> shared = FShared;
  // Builds one handler per event kind. The handlers hold the shared state and the slot number but
  // not this, which may be gone when they run.
  const auto post = [shared, slot](TqvQueueEvent::TqvKind AKind) {
    return [shared, slot, AKind](void*, const TqvJobItem& AItem) {
      TqvQueueEvent e;
      e.Kind = AKind;
      e.Slot = slot;
      e.Item = AItem;
      shared->Post(std::move(e));
    };
  };
  job->OnItemAdded = post(TqvQueueEvent::ekAdded);
  job->OnItemStarted = post(TqvQueueEvent::ekStarted);
  job->OnItemProgress = post(TqvQueueEvent::ekProgress);
  job->OnItemFinished = post(TqvQueueEvent::ekFinished);
  job->OnItemWaiting = post(TqvQueueEvent::ekWaiting);
  job->OnIdle = [shared, slot](void*, const TqvJobProgress&) {
    TqvQueueEvent e;
    e.Kind = TqvQueueEvent::ekIdle;
    e.Slot = slot;
    shared->Post(std::move(e));
  };
  job->OnWarning = [shared, slot](void*, const TqvJobWarning& AWarning) {
    // These two kinds get no row. Flush narrows the others further, to names and entries that were
    // left out.
    if (AWarning.Kind == wkSessionFailed || AWarning.Kind == wkTimeNotSet) return;
    TqvQueueEvent e;
    e.Kind = TqvQueueEvent::ekWarning;
    e.Slot = slot;
    e.Warning = AWarning;
    shared->Post(std::move(e));
  };
  // The session waits for this answer: park the item and ask on the UI
  // thread, unless "Apply to all" answered already.
  job->OnTargetExists = [shared, slot](void*, const TqvJobItem& AItem, const TqvJobTarget& ATarget) {
    // One lock covers both the test for a standing answer and the storing of the target, so the
    // user's "apply to all" can't slip in between.
    std::lock_guard<std::mutex> g(shared->Lock);
    if (!shared->Notify) return TqvOverwriteDecision{oaSkip, {}};
    if (shared->HaveAll) return shared->All;
    shared->Targets[KeyOf(slot, AItem.Id)] = ATarget;
    return TqvOverwriteDecision{oaAsk, {}};
  };
  // All handlers are set before the start, so no early event is missed and none is assigned while
  // the engine's threads run.
  job->Start();
  FSlots.push_back(std::make_unique<TqvSlot>());
  FSlots.back()->Job = std::move(job);
  // The slot number was taken before the push, so it equals the new slot's index, which the
  // handlers already use.
  FCurrent = slot;
  return *FSlots.back();
}

// The row is inserted here and not when the engine reports the item. Flush runs later on this same
// thread, finds the key already shown and skips the report, so the item doesn't appear twice.
void TqvTransferQueue::Add(TqvJobDirection ADirection, const QString& ARemotePath, const QString& ALocalPath,
                           bool AFolder) {
  TqvSlot& slot = CurrentSlot();
  TqvQueueRow row;
  const bool upload = ADirection == jdUpload;
  if (ADirection == jdDownload)
    row.Id = AFolder ? slot.Job->AddDownloadTree(ARemotePath.toStdString(), LocalBytes(ALocalPath))
                     : slot.Job->AddDownload(ARemotePath.toStdString(), LocalBytes(ALocalPath));
  else
    row.Id = AFolder ? slot.Job->AddUploadTree(LocalBytes(ALocalPath), ARemotePath.toStdString())
                     : slot.Job->AddUpload(LocalBytes(ALocalPath), ARemotePath.toStdString());
  row.Slot = FCurrent;
  row.Key = KeyOf(FCurrent, row.Id);
  row.Folder = AFolder;
  row.Upload = upload;
  row.RemotePath = ARemotePath;
  row.LocalPath = ALocalPath;
  row.Name = BaseName(upload ? ALocalPath : ARemotePath);
  std::vector<TqvQueueRow> rows;
  rows.push_back(std::move(row));
  FModel->Insert(FModel->rowCount(), std::move(rows));
  // Arms the Finished signal, which Flush emits once nothing is active any more.
  FWasBusy = true;
}

void TqvTransferQueue::AddDownload(const QString& ARemotePath, const QString& ALocalPath, bool AFolder) {
  Add(jdDownload, ARemotePath, ALocalPath, AFolder);
}

void TqvTransferQueue::AddUpload(const QString& ALocalPath, const QString& ARemotePath, bool AFolder) {
  Add(jdUpload, ARemotePath, ALocalPath, AFolder);
}

// Only asks the engine; the row keeps its state until the job's event arrives. Warning rows have
// no engine item and are passed over.
void TqvTransferQueue::Cancel(int ARow) {
  if (ARow < 0 || ARow >= FModel->rowCount()) return;
  const TqvQueueRow& r = FModel->Rows()[static_cast<std::size_t>(ARow)];
  if (r.Id != 0 && Active(r.State)) FSlots[static_cast<std::size_t>(r.Slot)]->Job->CancelItem(r.Id);
}

void TqvTransferQueue::Retry(int ARow) {
  if (ARow < 0 || ARow >= FModel->rowCount()) return;
  TqvQueueRow& r = FModel->Rows()[static_cast<std::size_t>(ARow)];
  // The engine decides whether an item can run again; if it refuses, the row stays as it is.
  if (r.Id == 0 || !FSlots[static_cast<std::size_t>(r.Slot)]->Job->Retry(r.Id)) return;
  r.State = TqvQueueRowState::rsQueued;
  r.Error.clear();
  FModel->Changed(ARow);
  FModel->FlushChanged();
  FWasBusy = true;
}

// Moves the row first and then gives the engine a matching order. Rows of several jobs can be
// mixed in the table, but each job orders just its own items.
void TqvTransferQueue::Move(int ARow, int AToRow) {
  const int count = FModel->rowCount();
  if (ARow < 0 || ARow >= count) return;
  const int to = std::clamp(AToRow, 0, count - 1);
  if (to == ARow || !FModel->MoveRow(ARow, to)) return;
  const auto& rows = FModel->Rows();
  const TqvQueueRow& moved = rows[static_cast<std::size_t>(to)];
  if (moved.Id == 0) return;
  // In the engine: right before the next row of the same job, else last.
  TqvTransferJob& job = *FSlots[static_cast<std::size_t>(moved.Slot)]->Job;
  // Warning rows and rows of other jobs are passed over, as this job knows nothing of them. 0
  // means no later row belongs to the job, so the item goes last.
  std::uint64_t next = 0;
  for (std::size_t i = static_cast<std::size_t>(to) + 1; i < rows.size() && !next; ++i)
    if (rows[i].Slot == moved.Slot && rows[i].Id != 0) next = rows[i].Id;
  int index = INT_MAX;
  if (next) {
    const std::vector<TqvJobItem> items = job.Items();
    int own = -1, other = -1;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].Id == moved.Id) own = static_cast<int>(i);
      if (items[i].Id == next) other = static_cast<int>(i);
    }
    // The index counts with the moved item taken out. In A B C D, moving A before D has own 0 and
    // other 3, so it passes 2; moving D before B has own 3 and other 1, so it passes 1.
    if (other >= 0) index = own >= 0 && own < other ? other - 1 : other;
  }
  job.MoveItem(moved.Id, index);
}

void TqvTransferQueue::CancelAll() {
  for (auto& s : FSlots) s->Job->Cancel();
}

bool TqvTransferQueue::Busy() const {
  const auto& rows = FModel->Rows();
  return std::any_of(rows.begin(), rows.end(), [](const TqvQueueRow& r) { return Active(r.State); });
}

// The first event after a quiet time is shown at once and a burst is held back: 30 ms after a
// flush the timer is set to 70 ms. A timer already running is left alone, so steady events can't
// keep pushing the flush off.
void TqvTransferQueue::EventsPosted() {
  const std::int64_t since = NowMs() - FLastFlush;
  bool urgent;
  {
    std::lock_guard<std::mutex> g(FShared->Lock);
    urgent = FShared->Urgent;
  }
  if (urgent || since >= kFlushIntervalMs)
    Flush();
  else if (!FFlushTimer->isActive())
    FFlushTimer->start(static_cast<int>(kFlushIntervalMs - since));
}

void TqvTransferQueue::Flush() {
  FFlushTimer->stop();
  std::vector<TqvQueueEvent> events;
  {
    std::lock_guard<std::mutex> g(FShared->Lock);
    // Taking the whole buffer by swap keeps the lock short, so the engine's threads don't wait
    // while rows are updated.
    events.swap(FShared->Events);
    FShared->ProgressAt.clear();
    // Reset together with the buffer: an event posted from now on notifies again and gets a flush
    // of its own.
    FShared->Posted = false;
    FShared->Urgent = false;
  }
  FLastFlush = NowMs();
  const std::int64_t now = FLastFlush;
  auto& rows = FModel->Rows();
  struct TqvFinish {
    QString Local, Remote;
    bool Upload, Ok;
  };
  // Collected now and signalled after the loop, because a receiver may add, move or remove things
  // while the loop still works with row numbers.
  std::vector<TqvFinish> finished;

  for (std::size_t i = 0; i < events.size(); ++i) {
    TqvQueueEvent& e = events[i];
    if (e.Kind == TqvQueueEvent::ekWarning) {
      if (!(e.Warning.Kind == wkUnsafeName || e.Warning.Kind == wkLinkSkipped || e.Warning.Kind == wkOtherSkipped))
        continue;
      const std::uint64_t parentKey = KeyOf(e.Slot, e.Warning.ItemId);
      const int parent = FModel->Find(parentKey);
      TqvQueueRow row;
      static std::uint64_t warnings = 0;
      // The running number keeps warnings apart. The row's Id stays 0, which makes Cancel, Retry
      // and Move leave the engine alone for it.
      row.Key = KeyOf(e.Slot, kWarningFlag | ++warnings);
      row.ParentKey = parentKey;
      row.Slot = e.Slot;
      row.State = TqvQueueRowState::rsSkipped;
      row.Error = RemoteText(e.Warning.Text);
      const QString entry = RemoteText(e.Warning.Path);
      if (parent >= 0) {
        const TqvQueueRow& p = rows[static_cast<std::size_t>(parent)];
        row.Upload = p.Upload;
        row.Name = p.Name + "/" + BaseName(entry);
      } else {
        row.Name = BaseName(entry);
      }
      std::vector<TqvQueueRow> one;
      one.push_back(std::move(row));
      // Directly behind the folder, so a later warning stands above an earlier one; without a
      // known parent it goes to the end.
      FModel->Insert(parent >= 0 ? parent + 1 : FModel->rowCount(), std::move(one));
      continue;
    }
    const std::uint64_t key = KeyOf(e.Slot, e.Item.Id);
    if (e.Kind == TqvQueueEvent::ekAdded) {
      if (FModel->Find(key) >= 0) continue;  // the caller's own item, shown already
      // A walk's entries: behind the last row its folder found so far, else
      // behind the folder, as the engine queues them; a run of them at once.
      const std::uint64_t parentKey = KeyOf(e.Slot, e.Item.ParentId);
      const int parent = FModel->Find(parentKey);
      int at = parent;
      // With a folder at row 4 and its entries at 5 and 6, at ends as 6 and the new rows start at
      // 7. Warnings of the folder carry the same ParentKey and count too.
      for (int r = parent + 1; parent >= 0 && r < static_cast<int>(rows.size()); ++r)
        if (rows[static_cast<std::size_t>(r)].ParentKey == parentKey) at = r;
      const QString parentName = parent >= 0 ? rows[static_cast<std::size_t>(parent)].Name : QString();
      std::vector<TqvQueueRow> run;
      // Takes the following events with the same job and parent in one go, so a large folder
      // causes one insertion and one lookup rebuild instead of one per entry.
      for (; i < events.size(); ++i) {
        const TqvQueueEvent& a = events[i];
        if (a.Kind != TqvQueueEvent::ekAdded || a.Slot != e.Slot || a.Item.ParentId != e.Item.ParentId) break;
        TqvQueueRow row;
        row.Key = KeyOf(a.Slot, a.Item.Id);
        row.ParentKey = parentKey;
        row.Slot = a.Slot;
        row.Id = a.Item.Id;
        row.Folder = a.Item.Kind == ikFolder;
        row.Upload = a.Item.Direction == jdUpload;
        row.RemotePath = RemoteText(a.Item.RemotePath);
        row.LocalPath = LocalText(a.Item.LocalPath);
        const QString name = BaseName(row.Upload ? row.LocalPath : row.RemotePath);
        // The parent's name already holds its own parents, so nested entries read as a path from
        // the item the user added.
        row.Name = parentName.isEmpty() ? name : parentName + "/" + name;
        row.Size = a.Item.Size;
        row.Done = a.Item.BytesDone;
        row.State = RowStateOf(a.Item.State);
        run.push_back(std::move(row));
      }
      // The inner loop stopped on the first event that doesn't belong to the run, and the outer
      // loop's increment would skip it.
      --i;
      FModel->Insert(at >= 0 ? at + 1 : FModel->rowCount(), std::move(run));
      continue;
    }
    const int at = FModel->Find(key);
    if (at < 0) continue;
    TqvQueueRow& r = rows[static_cast<std::size_t>(at)];
    const TqvJobItem& item = e.Item;
    // An event without a size must not wipe out one that is already known.
    if (item.Size >= 0) r.Size = item.Size;
    switch (e.Kind) {
      case TqvQueueEvent::ekStarted:
        r.State = TqvQueueRowState::rsRunning;
        r.Done = item.BytesDone;
        r.Speed = 0;
        // A resumed transfer starts with bytes already done; taking them as the base keeps them
        // out of the first rate.
        r.SampleBytes = item.BytesDone;
        r.SampleMs = now;
        break;
      case TqvQueueEvent::ekProgress: {
        if (r.State != TqvQueueRowState::rsRunning) break;
        r.Done = item.BytesDone;
        const std::int64_t elapsed = now - r.SampleMs;
        // Events of one flush share one time, and flushes can come close together, so short spans
        // are left to add up. A new rate weighs 0.4: after 1000 bytes per second, a sample of 2000
        // gives 0.6 * 1000 + 0.4 * 2000 = 1400. The first sample is taken as it is.
        if (elapsed >= 250) {
          const double rate = static_cast<double>(r.Done - r.SampleBytes) * 1000.0 / static_cast<double>(elapsed);
          r.Speed = r.Speed > 0 ? 0.6 * r.Speed + 0.4 * rate : rate;
          r.SampleBytes = r.Done;
          r.SampleMs = now;
        }
        break;
      }
      case TqvQueueEvent::ekFinished:
        r.State = RowStateOf(item.State);
        r.Done = item.BytesDone;
        r.Partial = item.Partial;
        r.Error = RemoteText(item.ErrorText);
        r.Speed = 0;
        finished.push_back({r.LocalPath, r.RemotePath, r.Upload, item.State == jsDone});
        break;
      case TqvQueueEvent::ekWaiting:
        r.State = TqvQueueRowState::rsWaiting;
        r.Target = e.Target;
        // The key is kept, not the row number, since rows can shift before the question is asked.
        FQuestionsPending.push_back(key);
        break;
      default: break;
    }
    FModel->Changed(at);
  }
  FModel->FlushChanged();

  // A receiver of the signals, or something run by the dialog's event loop, may delete the queue;
  // after each of them no member may be touched until this has been checked.
  QPointer<TqvTransferQueue> self(this);
  for (const TqvFinish& f : finished) {
    emit ItemFinished(f.Local, f.Remote, f.Upload, f.Ok);
    if (!self) return;
  }
  AskNext();
  if (!self) return;
  if (FWasBusy && !Busy()) {
    // Cleared before the signal, so a receiver that adds new items arms the next Finished and
    // doesn't have it wiped afterwards.
    FWasBusy = false;
    emit Finished();
  }
}

// A new name goes along with a rename only. An action outside the enum skips the file.
TqvOverwriteDecision TqvTransferQueue::Decision(const TqvTargetAnswer& AAnswer) const {
  switch (AAnswer.Action) {
    case TqvTargetAction::taOverwrite: return {oaOverwrite, {}};
    case TqvTargetAction::taResume: return {oaResume, {}};
    case TqvTargetAction::taSkip: return {oaSkip, {}};
    case TqvTargetAction::taRename: return {oaRename, AAnswer.NewName.toStdString()};
  }
  return {oaSkip, {}};
}

// One question at a time; the dialog's own event loop may bring more.
void TqvTransferQueue::AskNext() {
  // A flush that runs inside an open dialog ends here. Its question stays in the list, and the
  // loop that opened the dialog takes it next.
  if (FAsking) return;
  QPointer<TqvTransferQueue> self(this);
  while (!FQuestionsPending.empty()) {
    const std::uint64_t key = FQuestionsPending.front();
    FQuestionsPending.erase(FQuestionsPending.begin());
    int at = FModel->Find(key);
    // The item may have been cancelled or have moved on while it stood in line, and then needs no
    // answer.
    if (at < 0 || FModel->Rows()[static_cast<std::size_t>(at)].State != TqvQueueRowState::rsWaiting) continue;
    TqvOverwriteDecision decision;
    bool haveAll;
    {
      std::lock_guard<std::mutex> g(FShared->Lock);
      haveAll = FShared->HaveAll;
      decision = FShared->All;
    }
    // Questions parked before "apply to all" was ticked are still in the list; they take the
    // standing answer here without a dialog.
    if (!haveAll) {
      const TqvQueueRow& r = FModel->Rows()[static_cast<std::size_t>(at)];
      TqvTargetQuestion question;
      question.Name = r.Name;
      question.Upload = r.Upload;
      question.TargetPath = r.Upload ? RemoteText(r.Target.Path) : LocalText(r.Target.Path);
      // The engine may have given no path for the target; the row's own target path then stands
      // in.
      if (question.TargetPath.isEmpty()) question.TargetPath = r.Upload ? r.RemotePath : r.LocalPath;
      question.SourceSize = r.Size;
      question.TargetSize = r.Target.Size;
      FAsking = true;
      const TqvTargetAnswer answer = FQuestions.AskTargetExists(qobject_cast<QWidget*>(parent()), question);
      if (!self) return;
      FAsking = false;
      decision = Decision(answer);
      if (answer.ApplyToAll) {
        // From here on OnTargetExists gives this answer directly on the engine's side, and new
        // items with an existing target are no longer parked.
        std::lock_guard<std::mutex> g(FShared->Lock);
        FShared->HaveAll = true;
        FShared->All = {decision.Answer, {}};  // a typed name is for this file only
      }
      at = FModel->Find(key);  // rows may have moved meanwhile
      if (at < 0) continue;
    }
    TqvQueueRow& r = FModel->Rows()[static_cast<std::size_t>(at)];
    // If the job takes the answer, the item is shown as queued again until its next event says
    // more; if not, the row stays as it is.
    if (FSlots[static_cast<std::size_t>(r.Slot)]->Job->Resolve(r.Id, decision)) {
      r.State = TqvQueueRowState::rsQueued;
      FModel->Changed(at);
      FModel->FlushChanged();
    }
  }
}

}  // namespace qv
