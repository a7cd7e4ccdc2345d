/*
 * Wraps Qt's event delivery so that an exception thrown by a handler ends in an error box over the
 * active window.
 */
#include "app/qvApplication.h"

#include <exception>

#include "app/qvAppDialogs.h"

namespace qv {

TqvApplication::TqvApplication(int& AArgc, char** AArgv, TqvAppDialogs& ADialogs)
    : QApplication(AArgc, AArgv), FDialogs(ADialogs) {}

bool TqvApplication::notify(QObject* AReceiver, QEvent* AEvent) {
  try {
    return QApplication::notify(AReceiver, AEvent);
  } catch (const std::exception& e) {
    FDialogs.ShowError(activeWindow(), QString::fromUtf8(e.what()));
  } catch (...) {
    FDialogs.ShowError(activeWindow(), "Unknown error");
  }
  // After an exception the event counts as not handled.
  return false;
}

}  // namespace qv
