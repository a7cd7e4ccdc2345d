// The queue pane: a table on TqvTransferQueue::Model() with Cancel, Retry,
// Up and Down buttons and a context menu with the same actions, Cancel all,
// and how many transfers run at once.
#pragma once

#include <QWidget>

class QPushButton;
class QSpinBox;
class QTableView;

namespace qv {

class TqvTransferQueue;

class TqvQueueView : public QWidget {
  Q_OBJECT
public:
  explicit TqvQueueView(TqvTransferQueue& AQueue, QWidget* AParent = nullptr);

  QTableView* Table() const { return FTable; }

signals:
  // The user chose how many transfers run at once (the queue has it already).
  void ParallelChanged(int ASessions);

private:
  int CurrentRow() const;
  void UpdateButtons();
  void CancelCurrent();
  void RetryCurrent();
  void MoveCurrent(int ADelta);
  void ShowMenu(const QPoint& AAt);

  TqvTransferQueue& FQueue;
  QTableView* FTable = nullptr;
  QPushButton* FCancel = nullptr;
  QPushButton* FRetry = nullptr;
  QPushButton* FUp = nullptr;
  QPushButton* FDown = nullptr;
  QPushButton* FCancelAll = nullptr;
  QSpinBox* FParallel = nullptr;
};

}  // namespace qv
