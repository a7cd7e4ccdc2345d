// Qt's side of the library's waits: inside a network wait the window's
// events are dispatched; while Qt's own loop is idle the thread queue's
// messages and timers (keep-alive) are served.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdint>
#include <memory>

#include "base/qvMessageQueue.h"

namespace qv {

class TqvQtMessagePump : public QObject, public TqvMessagePump {
  Q_OBJECT
public:
  // Installs itself on the calling thread's queue (the GUI thread's).
  explicit TqvQtMessagePump(QObject* AParent = nullptr);
  ~TqvQtMessagePump() override;

  // Qt has no cheap, honest "events waiting" test, so a wait is told so at
  // most every DispatchIntervalMs: often enough for a responsive window,
  // rarely enough that a wait stays idle.
  bool HasPending() override;
  void DispatchPending() override;

  static constexpr std::uint64_t DispatchIntervalMs = 10;

private:
  void DispatchQueue();
  void ArmTimer();

  std::unique_ptr<QSocketNotifier> FNotifier;
  QTimer FTimer;
  std::uint64_t FLastDispatch = 0;
  bool FInQueueDispatch = false;
};

}  // namespace qv
