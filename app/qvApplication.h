// The application object: an exception that escapes an event handler is
// shown in an error box instead of ending the program.
#pragma once

#include <QApplication>

namespace qv {

class TqvAppDialogs;

class TqvApplication : public QApplication {
public:
  TqvApplication(int& AArgc, char** AArgv, TqvAppDialogs& ADialogs);
  bool notify(QObject* AReceiver, QEvent* AEvent) override;

private:
  TqvAppDialogs& FDialogs;
};

}  // namespace qv
