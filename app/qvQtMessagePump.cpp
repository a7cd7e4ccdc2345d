#include "app/qvQtMessagePump.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

namespace qv {

TqvQtMessagePump::TqvQtMessagePump(QObject* AParent) : QObject(AParent) {
  TqvMessageQueue& queue = TqvMessageQueue::Current();
  queue.SetPump(this);
  FNotifier = std::make_unique<QSocketNotifier>(queue.Fd(), QSocketNotifier::Read);
  connect(FNotifier.get(), &QSocketNotifier::activated, this, [this] { DispatchQueue(); });
  FTimer.setSingleShot(true);
  connect(&FTimer, &QTimer::timeout, this, [this] { DispatchQueue(); });
  // A timer set by a handler (the keep-alive on Open) is picked up before
  // Qt's loop goes to sleep.
  if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance())
    connect(d, &QAbstractEventDispatcher::aboutToBlock, this, [this] { ArmTimer(); });
  FLastDispatch = GetTickCount64();
}

TqvQtMessagePump::~TqvQtMessagePump() {
  TqvMessageQueue& queue = TqvMessageQueue::Current();
  if (queue.Pump() == this) queue.SetPump(nullptr);
}

bool TqvQtMessagePump::HasPending() { return GetTickCount64() - FLastDispatch >= DispatchIntervalMs; }

void TqvQtMessagePump::DispatchPending() {
  FLastDispatch = GetTickCount64();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  FLastDispatch = GetTickCount64();
  ArmTimer();
}

void TqvQtMessagePump::DispatchQueue() {
  // The notifier can fire again from a wait inside a handler we run.
  if (FInQueueDispatch) return;
  FInQueueDispatch = true;
  // Qt's loop is already dispatching its own events: no nested round.
  FLastDispatch = GetTickCount64();
  TqvMessageQueue::Current().DispatchPending();
  FInQueueDispatch = false;
  ArmTimer();
}

void TqvQtMessagePump::ArmTimer() {
  const int ms = TqvMessageQueue::Current().MsUntilNextTimer();
  if (ms < 0) {
    FTimer.stop();
    return;
  }
  if (FTimer.isActive() && FTimer.remainingTime() <= ms) return;
  FTimer.start(ms);
}

}  // namespace qv
