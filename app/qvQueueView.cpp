/*
 * Shows the transfer queue as a table and turns clicks into calls on TqvTransferQueue. The table's
 * current row is the shared state: the row buttons act on it, and UpdateButtons derives from it
 * and the row's state what is enabled. Changes of the current row and of the model's data lead
 * back to UpdateButtons. The context menu makes the clicked row current and then presses the same
 * buttons, so both ways share one set of rules.
 */
#include "app/qvQueueView.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include "app/qvTransferQueue.h"

namespace qv {

namespace {

// The Progress column as a bar.
class TqvProgressDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* APainter, const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override {
    const QVariant value = AIndex.data(Qt::DisplayRole);
    // A row without a progress value gets the ordinary cell painting instead of a bar at 0%.
    if (!value.isValid()) return QStyledItemDelegate::paint(APainter, AOption, AIndex);
    QStyleOptionProgressBar bar;
    bar.rect = AOption.rect.adjusted(1, 1, -1, -1);
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = value.toInt();
    bar.text = QString("%1%").arg(bar.progress);
    bar.textVisible = true;
    // Qt 6 reads the orientation from the state: without it the bar is drawn upright, empty.
    bar.state = AOption.state | QStyle::State_Horizontal;
    // The style comes from the view being painted, so a style set on it is respected; the
    // application's style serves when the option carries no widget.
    const QWidget* widget = AOption.widget;
    (widget ? widget->style() : QApplication::style())->drawControl(QStyle::CE_ProgressBar, &bar, APainter, widget);
  }
};

bool CanCancel(int AState) {
  return AState == static_cast<int>(TqvQueueRowState::rsQueued) ||
         AState == static_cast<int>(TqvQueueRowState::rsRunning) ||
         AState == static_cast<int>(TqvQueueRowState::rsWaiting);
}

bool CanRetry(int AState) {
  return AState == static_cast<int>(TqvQueueRowState::rsFailed) ||
         AState == static_cast<int>(TqvQueueRowState::rsCancelled);
}

}  // namespace

TqvQueueView::TqvQueueView(TqvTransferQueue& AQueue, QWidget* AParent) : QWidget(AParent), FQueue(AQueue) {
  setObjectName("QueueView");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  FTable = new QTableView(this);
  FTable->setObjectName("tvQueue");
  FTable->setModel(AQueue.Model());
  FTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  FTable->setSelectionMode(QAbstractItemView::SingleSelection);
  FTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FTable->setContextMenuPolicy(Qt::CustomContextMenu);
  FTable->verticalHeader()->hide();
  // Fixed row heights: a long queue is laid out without measuring each row.
  FTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  FTable->horizontalHeader()->setStretchLastSection(true);
  FTable->setColumnWidth(qcName, 220);
  // The view does not take ownership of a delegate, so the table is made its parent to have it
  // deleted along with it.
  FTable->setItemDelegateForColumn(qcProgress, new TqvProgressDelegate(FTable));
  layout->addWidget(FTable);

  auto* buttons = new QHBoxLayout;
  const auto button = [this, buttons](const char* AName, const char* ACaption) {
    auto* b = new QPushButton(ACaption, this);
    b->setObjectName(AName);
    buttons->addWidget(b);
    return b;
  };
  FCancel = button("btnQueueCancel", "Cancel");
  FRetry = button("btnQueueRetry", "Retry");
  FUp = button("btnQueueUp", "Up");
  FDown = button("btnQueueDown", "Down");
  FCancelAll = button("btnQueueCancelAll", "Cancel all");
  buttons->addStretch();
  auto* parallelLabel = new QLabel("&Parallel transfers:", this);
  FParallel = new QSpinBox(this);
  FParallel->setObjectName("sbParallel");
  FParallel->setRange(1, 16);
  // Set before valueChanged is connected below, so that showing the queue's present value is not
  // reported as a choice of the user.
  FParallel->setValue(AQueue.Parallel());
  FParallel->setToolTip("How many transfers run at once; for the transfers added from now on");
  parallelLabel->setBuddy(FParallel);
  buttons->addWidget(parallelLabel);
  buttons->addWidget(FParallel);
  layout->addLayout(buttons);

  connect(FCancel, &QPushButton::clicked, this, &TqvQueueView::CancelCurrent);
  connect(FRetry, &QPushButton::clicked, this, &TqvQueueView::RetryCurrent);
  connect(FUp, &QPushButton::clicked, this, [this] { MoveCurrent(-1); });
  connect(FDown, &QPushButton::clicked, this, [this] { MoveCurrent(1); });
  connect(FCancelAll, &QPushButton::clicked, this, [this] { FQueue.CancelAll(); });
  connect(FParallel, &QSpinBox::valueChanged, this, [this](int AValue) {
    FQueue.SetParallel(AValue);
    // Reports the value the queue holds after the call rather than the one typed, so listeners
    // agree with the queue.
    emit ParallelChanged(FQueue.Parallel());
  });
  connect(FTable, &QWidget::customContextMenuRequested, this, &TqvQueueView::ShowMenu);
  // The selection model exists only once setModel has run, and a later setModel would replace it
  // and leave this connection behind.
  connect(FTable->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &TqvQueueView::UpdateButtons);
  QAbstractItemModel* model = AQueue.Model();
  connect(model, &QAbstractItemModel::dataChanged, this, &TqvQueueView::UpdateButtons);
  connect(model, &QAbstractItemModel::rowsInserted, this, &TqvQueueView::UpdateButtons);
  connect(model, &QAbstractItemModel::rowsMoved, this, &TqvQueueView::UpdateButtons);
  UpdateButtons();
}

// Gives the row of the current index, or -1 when there is none; callers must check for that before
// using it.
int TqvQueueView::CurrentRow() const {
  const QModelIndex current = FTable->selectionModel()->currentIndex();
  return current.isValid() ? current.row() : -1;
}

void TqvQueueView::UpdateButtons() {
  const int row = CurrentRow();
  // Every row carries its state under QueueStateRole, read here from the first column; -1 is just
  // a filler, as the row tests below switch the buttons off anyway.
  const int state = row >= 0 ? FQueue.Model()->index(row, 0).data(QueueStateRole).toInt() : -1;
  FCancel->setEnabled(row >= 0 && CanCancel(state));
  FRetry->setEnabled(row >= 0 && CanRetry(state));
  // The first row cannot go up nor the last one down: with 3 rows, row 0 enables only Down (0 + 1
  // < 3), row 2 only Up (2 + 1 is not below 3).
  FUp->setEnabled(row > 0);
  FDown->setEnabled(row >= 0 && row + 1 < FQueue.Model()->rowCount());
  // Depends on the queue as a whole, so it can be enabled with no row chosen.
  FCancelAll->setEnabled(FQueue.Busy());
}

void TqvQueueView::CancelCurrent() {
  if (CurrentRow() >= 0) FQueue.Cancel(CurrentRow());
}

void TqvQueueView::RetryCurrent() {
  if (CurrentRow() >= 0) FQueue.Retry(CurrentRow());
}

void TqvQueueView::MoveCurrent(int ADelta) {
  const int row = CurrentRow();
  const int to = row + ADelta;
  // Checked here as well as by the buttons' state, so a move past either end or without a current
  // row does nothing.
  if (row < 0 || to < 0 || to >= FQueue.Model()->rowCount()) return;
  FQueue.Move(row, to);
  // Keeps the selection on the moved transfer, so that repeated clicks carry the same one further.
  FTable->selectRow(to);
  UpdateButtons();
}

void TqvQueueView::ShowMenu(const QPoint& AAt) {
  const QModelIndex index = FTable->indexAt(AAt);
  if (!index.isValid()) return;
  // The buttons act on the current row, so the clicked row must become current, and their state
  // fresh, before the menu copies it.
  FTable->selectRow(index.row());
  UpdateButtons();
  QMenu menu(this);
  const struct {
    QPushButton* Button;
    const char* Name;
  } entries[] = {{FCancel, "actQueueCancel"}, {FRetry, "actQueueRetry"}, {FUp, "actQueueUp"}, {FDown, "actQueueDown"}};
  for (const auto& e : entries) {
    QAction* a = menu.addAction(e.Button->text());
    a->setObjectName(e.Name);
    a->setEnabled(e.Button->isEnabled());
    // Going through the button reuses its connection, and a disabled button ignores click().
    connect(a, &QAction::triggered, e.Button, &QPushButton::click);
  }
  // The position arrives in the viewport's coordinates, below the header, so it is mapped from the
  // viewport and not from the table.
  menu.exec(FTable->viewport()->mapToGlobal(AAt));
}

}  // namespace qv
