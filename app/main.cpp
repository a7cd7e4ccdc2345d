// portulan: the FTP client window.
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QTimer>

#include <memory>

#include <cstdio>
#include <cstring>

#include "app/MainFormUnit.h"
#include "base/qvVersion.h"
#include "app/qvAppDialogs.h"
#include "app/qvClientWindow.h"
#include "app/qvPasswordStore.h"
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

// Read once and removed, so no program started later sees it.
QString TakeEnvironment(const char* AName) {
  const QString value = qEnvironmentVariable(AName);
  qunsetenv(AName);
  return value;
}

// The client's window as the user sees it, once it has settled (both panes
// listed, or the connect failed), then quit. Bounded: a server that never
// answers still gives a picture. PORTULAN_SCREENSHOT_SCENE picks what is
// shown: the connected window (default), "log" (the protocol log), "queue"
// (everything of the remote folder downloaded), "sites" (the site manager).
void ScheduleScreenshot(qv::TqvClientWindow& AWindow, const QString& AFile, const QString& AScene) {
  auto done = std::make_shared<bool>(false);
  auto save = [AFile](QWidget& AWidget) {
    const bool saved = AWidget.grab().save(AFile);
    std::fprintf(stderr, saved ? "screenshot: %s\n" : "screenshot: cannot write %s\n", qPrintable(AFile));
  };
  auto shoot = [&AWindow, save, AScene, done] {
    if (*done) return;
    *done = true;
    if (AScene == "log") AWindow.ShowLogTab();
    if (AScene == "sites") {
      QTimer::singleShot(500, &AWindow, [save] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) {
            save(*dialog);
            dialog->reject();
          }
      });
      AWindow.OpenSiteManager();
    } else {
      save(AWindow);
    }
    AWindow.close();
  };
  auto listed = std::make_shared<int>(0);
  auto settle = [&AWindow, shoot, listed, AScene] {
    if (++*listed != 1) return;
    if (AScene == "queue") {
      AWindow.ActivatePane(true);
      if (auto* remote = AWindow.findChild<QAbstractItemView*>("tvRemote")) remote->selectAll();
      if (auto* download = AWindow.findChild<QAction*>("actDownload")) download->trigger();
      // Part-way or done: what the queue shows two seconds in.
      QTimer::singleShot(2000, &AWindow, shoot);
      return;
    }
    // The local model's icons and sizes arrive a moment after its listing.
    QTimer::singleShot(700, &AWindow, shoot);
  };
  QObject::connect(&AWindow, &qv::TqvClientWindow::RemoteListed, &AWindow, settle);
  QTimer::singleShot(30000, &AWindow, shoot);
}

// portulan: the everyday client. PORTULAN_CONNECT_SITE names a saved site
// to connect to at the start, PORTULAN_SITE_PASSWORD its password for that
// one connect (scripts/run.sh's demo: no password file, no command line).
int RunClient(qv::TqvApplication& AApp, qv::TqvAppDialogs& ADialogs, const qv::TqvAppOptions& AOptions) {
  const QString config =
      AOptions.ConfigFile.isEmpty() ? qv::TqvAppSettings::DefaultFileName() : AOptions.ConfigFile;
  qv::TqvKeychainPasswords passwords;
  qv::TqvClientWindow window(qv::TqvAppSettings::Load(config), ADialogs, passwords);
  QObject::connect(&window, &qv::TqvClientWindow::Closed, &AApp, &QCoreApplication::quit, Qt::QueuedConnection);
  const QString site = TakeEnvironment("PORTULAN_CONNECT_SITE");
  const QString password = TakeEnvironment("PORTULAN_SITE_PASSWORD");
  window.show();
  if (!AOptions.ScreenshotFile.isEmpty())
    ScheduleScreenshot(window, AOptions.ScreenshotFile, qEnvironmentVariable("PORTULAN_SCREENSHOT_SCENE"));
  if (!site.isEmpty()) {
    if (!password.isEmpty()) window.SetStartPassword(site, password);
    QTimer::singleShot(0, &window, [&window, site] {
      for (const qv::TqvSite& s : qv::TqvSiteFile().Load())
        if (s.Name == site || s.Id == site) return window.ConnectSite(s);
      std::fprintf(stderr, "portulan: no saved site %s\n", qPrintable(site));
    });
  }
  return AApp.exec();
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
