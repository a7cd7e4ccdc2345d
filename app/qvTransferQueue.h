// The window's queue of transfers on the transfer engine: every FTP call
// runs on the engine's session threads; this object lives on the UI thread
// and only mirrors state. Engine events are collected on the job's event
// thread and applied here by a queued call at most every 100 ms, so a big
// download never floods the UI thread.
#pragma once

#include <QAbstractItemModel>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/qvAppSettings.h"
#include "app/qvSites.h"
#include "transfer/qvTransferJob.h"

class QTimer;

namespace qv {

class TqvQueueQuestions;  // app/qvQueueQuestions.h
struct TqvTargetAnswer;
class TqvQueueModel;
struct TqvQueueShared;

// The columns of Model().
enum TqvQueueColumn : int { qcName, qcDirection, qcSize, qcProgress, qcSpeed, qcTimeLeft, qcState, qcCount };

// What a row is in, as QueueStateRole gives it (any column).
enum class TqvQueueRowState : int { rsQueued, rsRunning, rsWaiting, rsDone, rsSkipped, rsFailed, rsCancelled };

// Roles of Model() besides the display: qcProgress's Qt::UserRole is the
// bytes done; these work on every column.
constexpr int QueueStateRole = Qt::UserRole + 1;       // int(TqvQueueRowState)
constexpr int QueueRemotePathRole = Qt::UserRole + 2;  // QString
constexpr int QueueLocalPathRole = Qt::UserRole + 3;   // QString
constexpr int QueueFolderRole = Qt::UserRole + 4;      // bool: a folder of a tree

class TqvTransferQueue : public QObject {
  Q_OBJECT
public:
  // The limits of the shipped portulan.conf (TqvAppSettings::DefaultFileName)
  // apply; without any, a transfer below 1 byte/s for 60 s fails.
  explicit TqvTransferQueue(TqvQueueQuestions& AQuestions, QObject* AParent = nullptr);
  // Cancels what runs and waits for it, bounded: jobs that do not end in
  // time (a server that never answers) are left to end on their own.
  ~TqvTransferQueue() override;

  // The server the following items go to: each session gets ApplySite,
  // ApplySecrets, the limits, then AExtra. Items already queued keep the
  // connection they were added with (each connection has a job of its own).
  void SetConnection(const TqvSite& ASite, const TqvSiteSecrets& ASecrets, TqvJobSessionSetup AExtra = {});
  // Parallel transfers (sessions), clamped to 1..16, default 2; applies to
  // items added afterwards.
  void SetParallel(int ASessions);
  int Parallel() const;
  // MaxTime, MinBytesPerSec and MinSpeedTime of ASettings for the items
  // added afterwards (0 speed: the 1 byte/s over 60 s default).
  void SetLimits(const TqvAppSettings& ASettings);

  // A file or (AFolder) a whole tree; remote paths absolute, local
  // absolute. A folder's contents go into the other side's folder (made).
  void AddDownload(const QString& ARemotePath, const QString& ALocalPath, bool AFolder);
  void AddUpload(const QString& ALocalPath, const QString& ARemotePath, bool AFolder);

  // One row per item (a tree's folders and files appear as the walk finds
  // them, behind their folder), in the order they run.
  QAbstractItemModel* Model() const;

  void Cancel(int ARow);  // a cancelled item keeps its partial file; Retry resumes it
  void Retry(int ARow);   // failed or cancelled rows
  void Move(int ARow, int AToRow);
  void CancelAll();
  bool Busy() const;  // something queued, running or waiting

signals:
  // On the UI thread, for every item (files and folders) that ends. AOk
  // only when the engine says jsDone.
  void ItemFinished(const QString& ALocalPath, const QString& ARemotePath, bool AUpload, bool AOk);
  void Finished();  // nothing queued, running or waiting any more

private:
  struct TqvSlot;

  TqvSlot& CurrentSlot();
  void Add(TqvJobDirection ADirection, const QString& ARemotePath, const QString& ALocalPath, bool AFolder);
  void EventsPosted();
  void Flush();
  void AskNext();
  TqvOverwriteDecision Decision(const TqvTargetAnswer& AAnswer) const;

  TqvQueueQuestions& FQuestions;
  std::shared_ptr<TqvQueueShared> FShared;
  TqvQueueModel* FModel = nullptr;
  QTimer* FFlushTimer = nullptr;
  std::int64_t FLastFlush = 0;
  std::vector<std::unique_ptr<TqvSlot>> FSlots;
  int FCurrent = -1;  // the slot new items go to; -1: make one
  TqvSite FSite;
  TqvSiteSecrets FSecrets;
  TqvJobSessionSetup FExtra;
  TqvAppSettings FLimits;
  int FParallel = 2;
  std::vector<std::uint64_t> FQuestionsPending;  // keys of waiting items to ask about, in order
  bool FAsking = false;
  bool FWasBusy = false;
};

}  // namespace qv
