// portulan: the FTP client window.
#include <QIcon>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include "app/MainFormUnit.h"
#include "base/qvVersion.h"
#include "app/qvAppDialogs.h"
#include "app/qvAppOptions.h"
#include "app/qvAppSettings.h"
#include "app/qvApplication.h"
#include "app/qvQtMessagePump.h"

namespace {

// --login [--screenshot FILE]: log in once shown; with a file, save the
// window once the login handler is done and quit.
void ScheduleLogin(qv::TMainForm& AForm, const qv::TqvAppOptions& AOptions) {
  if (!AOptions.Login) return;
  QTimer::singleShot(0, &AForm, [&AForm, AOptions] {
    if (auto* login = AForm.findChild<QPushButton*>("btnLogin")) login->click();
    if (AOptions.ScreenshotFile.isEmpty()) return;
    const bool saved = AForm.grab().save(AOptions.ScreenshotFile);
    std::fprintf(stderr, saved ? "screenshot: %s\n" : "screenshot: cannot write %s\n",
                 qPrintable(AOptions.ScreenshotFile));
    AForm.close();
  });
}

// portulan --sample: the demo form with its shipped defaults.
int RunSample(qv::TqvApplication& AApp, qv::TqvAppDialogs& ADialogs, const qv::TqvAppOptions& AOptions) {
  const QString config =
      AOptions.ConfigFile.isEmpty() ? qv::TqvAppSettings::DefaultFileName() : AOptions.ConfigFile;
  qv::TqvQtMessagePump pump;
  qv::TMainForm form(qv::TqvAppSettings::Load(config), ADialogs);
  form.ApplyPreset(AOptions.Preset);
  QObject::connect(&form, &qv::TMainForm::Closed, &AApp, &QCoreApplication::quit, Qt::QueuedConnection);
  form.show();
  ScheduleLogin(form, AOptions);
  return AApp.exec();
}

// portulan: the everyday client. Until its window exists, the sample.
int RunClient(qv::TqvApplication& AApp, qv::TqvAppDialogs& ADialogs, const qv::TqvAppOptions& AOptions) {
  return RunSample(AApp, ADialogs, AOptions);
}

}  // namespace

int main(int argc, char** argv) {
  // Before the application object, which needs a display.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (qv::AsksForHelp(arguments)) {
    std::printf("%s", qPrintable(qv::AppHelpText()));
    return 0;
  }
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
      std::printf("portulan %s\n", qv::PortulanVersion());
      return 0;
    }
  qv::TqvQtDialogs dialogs;
  qv::TqvApplication app(argc, argv, dialogs);
  app.setApplicationName("portulan");
  app.setApplicationVersion(qv::PortulanVersion());
  app.setQuitOnLastWindowClosed(false);  // the form says when it is done
  app.setWindowIcon(QIcon(":/icons/portulan.svg"));
  // Desktops match the windows to portulan.desktop (its icon, its name).
  app.setDesktopFileName("portulan");

  qv::TqvAppOptions options;
  QString error;
  if (!qv::ParseAppOptions(app.arguments(), options, error)) {
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return error.startsWith("Usage") ? 0 : 2;
  }
  return options.Sample ? RunSample(app, dialogs, options) : RunClient(app, dialogs, options);
}
