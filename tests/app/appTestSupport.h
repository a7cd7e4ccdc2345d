// The window under test: one application object per process, dialogs
// answered by a fake that records what the window said, controls found by
// their names.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/MainFormUnit.h"
#include "app/qvAppDialogs.h"
#include "app/qvAppSettings.h"
#include "app/qvApplication.h"
#include "app/qvPasswordStore.h"
#include "app/qvQtMessagePump.h"
#include "app/qvQueueQuestions.h"

// Readable failures: gtest finds this next to QString.
inline void PrintTo(const QString& AText, std::ostream* AOut) { *AOut << '"' << AText.toStdString() << '"'; }

namespace qvtest {

class FakeDialogs : public qv::TqvAppDialogs {
public:
  void ShowMessage(QWidget*, const QString& AText) override { Messages.push_back(AText); }
  void ShowError(QWidget*, const QString& AText) override { Errors.push_back(AText); }
  bool ExecuteSaveDialog(QWidget*, QString& AFileName) override {
    SavePresets.push_back(AFileName);
    if (!SaveAnswer) return false;
    AFileName = *SaveAnswer;
    return true;
  }
  bool ExecuteOpenDialog(QWidget*, QString& AFileName) override {
    if (!OpenAnswer) return false;
    AFileName = *OpenAnswer;
    return true;
  }
  void OpenUrl(const QString& AAddress) override { Urls.push_back(AAddress); }
  qv::TqvCertificateAnswer AcceptServerCertificate(QWidget*, const qv::TqvCertificateQuestion& AQuestion) override {
    Certificates.push_back(AQuestion);
    if (!AcceptCertificate) return qv::TqvCertificateAnswer::caReject;
    return AlwaysTrust ? qv::TqvCertificateAnswer::caAlways : qv::TqvCertificateAnswer::caThisSession;
  }
  void WarnCertificateChanged(QWidget*, const qv::TqvCertificateChange& AChange) override {
    CertificateChanges.push_back(AChange);
  }

  bool AskText(QWidget*, const QString& ATitle, const QString&, QString& AValue) override {
    TextQuestions.push_back({ATitle, AValue});
    if (TextAnswers.empty()) return false;
    AValue = TextAnswers.front();
    TextAnswers.erase(TextAnswers.begin());
    return true;
  }
  bool AskPassword(QWidget*, const QString& APrompt, QString& APassword) override {
    PasswordPrompts.push_back(APrompt);
    if (!PasswordAnswer) return false;
    APassword = *PasswordAnswer;
    return true;
  }
  bool Confirm(QWidget*, const QString& AText) override {
    Confirmations.push_back(AText);
    return ConfirmAnswer;
  }

  void Reset() { *this = FakeDialogs(); }

  std::vector<QString> Messages, Errors, Urls, SavePresets;
  std::optional<QString> SaveAnswer, OpenAnswer;  // nullopt: the user cancels
  std::vector<qv::TqvCertificateQuestion> Certificates;  // the certificate questions asked
  bool AcceptCertificate = false;
  bool AlwaysTrust = false;  // with AcceptCertificate: "Always trust" ticked
  std::vector<qv::TqvCertificateChange> CertificateChanges;  // the warnings shown
  std::vector<std::pair<QString, QString>> TextQuestions;  // title and preset
  std::vector<QString> TextAnswers;  // given in turn; none left: cancelled
  std::vector<QString> PasswordPrompts;
  std::optional<QString> PasswordAnswer;  // nullopt: cancelled
  std::vector<QString> Confirmations;
  bool ConfirmAnswer = false;
};

// The secret store of tests: a map, answering later (from the event loop)
// as the real one does; Available false behaves as when no secret service
// runs.
class FakePasswords : public qv::TqvPasswordStore {
public:
  void Read(const QString& AId, qv::TqvSecretKind AKind, TqvReadDone ADone) override {
    const QString key = KeyOf(AId, AKind);
    Later([this, key, ADone] {
      ++Reads;
      if (!Available) return ADone(std::nullopt, "no secret service");
      const auto found = Secrets.find(key);
      ADone(found == Secrets.end() ? std::nullopt : std::optional<QString>(found->second), {});
    });
  }
  void Write(const QString& AId, qv::TqvSecretKind AKind, const QString& ASecret, TqvWriteDone ADone) override {
    const QString key = KeyOf(AId, AKind);
    Later([this, key, ASecret, ADone] {
      if (!Available) return ADone("no secret service");
      Secrets[key] = ASecret;
      ADone({});
    });
  }
  void Remove(const QString& AId, qv::TqvSecretKind AKind, TqvWriteDone ADone) override {
    const QString key = KeyOf(AId, AKind);
    Later([this, key, ADone] {
      if (!Available) return ADone("no secret service");
      Secrets.erase(key);
      ADone({});
    });
  }

  std::map<QString, QString> Secrets;  // by KeyOf
  bool Available = true;
  int Reads = 0;

private:
  static void Later(std::function<void()> AAction) { QTimer::singleShot(0, qApp, std::move(AAction)); }
};

// The queue's target-exists question: records each one and gives the
// answers in order (none left: skip).
class RecordingQuestions : public qv::TqvQueueQuestions {
public:
  qv::TqvTargetAnswer AskTargetExists(QWidget*, const qv::TqvTargetQuestion& AQuestion) override {
    Asked.push_back(AQuestion);
    if (Answers.empty()) return {};
    const qv::TqvTargetAnswer answer = Answers.front();
    Answers.erase(Answers.begin());
    return answer;
  }

  std::vector<qv::TqvTargetQuestion> Asked;
  std::vector<qv::TqvTargetAnswer> Answers;
};

inline FakeDialogs& Dialogs() {
  static FakeDialogs dialogs;
  return dialogs;
}

// The application and the pump, once per process (Qt allows one of each),
// made before the first test and destroyed after the last: destroyed from a
// static destructor, Qt's own globals would already be gone.
class AppEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");  // run by hand
    // The user's own files (trusted certificates, sites) stay out of tests.
    FConfig = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", FConfig->path().toLocal8Bit());
    // Nor does a desktop's secret store get test passwords: no session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/portulan-test-bus");
    FApp = std::make_unique<qv::TqvApplication>(FArgc, FArgv, Dialogs());
    FApp->setQuitOnLastWindowClosed(false);
    FPump = std::make_unique<qv::TqvQtMessagePump>();
  }
  void TearDown() override {
    FPump.reset();
    FApp.reset();
    FConfig.reset();
  }
  static qv::TqvApplication& App() { return *Instance().FApp; }
  static AppEnvironment& Instance() {
    static AppEnvironment* env =
        static_cast<AppEnvironment*>(::testing::AddGlobalTestEnvironment(new AppEnvironment));
    return *env;
  }

private:
  int FArgc = 1;
  char FName[9] = "test_app";
  char* FArgv[2] = {FName, nullptr};
  std::unique_ptr<qv::TqvApplication> FApp;
  std::unique_ptr<qv::TqvQtMessagePump> FPump;
  std::unique_ptr<QTemporaryDir> FConfig;
};

inline qv::TqvApplication& App() { return AppEnvironment::App(); }

inline qv::TqvAppSettings ShippedSettings() { return qv::TqvAppSettings::Load(QV_APP_CONFIG); }

inline std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Window {
public:
  explicit Window(const qv::TqvAppSettings& ASettings = ShippedSettings()) {
    App();
    Dialogs().Reset();
    Form = std::make_unique<qv::TMainForm>(ASettings, Dialogs());
    // Every network wait of a test is bounded, also when the code hangs.
    Form->Ftp().SetTimeOut(15000);
    Form->Ftp().SetConnectTimeOut(10000);
    Form->show();
    // Mouse input reaches only an exposed window.
    if (!QTest::qWaitForWindowExposed(Form.get())) ADD_FAILURE() << "the window was not exposed";
  }

  template <class T = QWidget>
  T* Get(const char* AName) const {
    T* w = Form->findChild<T*>(AName);
    if (!w) ADD_FAILURE() << "no control " << AName;
    return w;
  }
  QLineEdit* Edit(const char* AName) const { return Get<QLineEdit>(AName); }
  QPushButton* Button(const char* AName) const { return Get<QPushButton>(AName); }
  QListWidget* List() const { return Get<QListWidget>("lbList"); }
  QProgressBar* Progress() const { return Get<QProgressBar>("ProgressBar"); }

  void Click(const char* AButton) { Button(AButton)->click(); }

  // The login fields for a server on loopback, no proxy.
  void Fill(int APort, const std::string& AUser, const std::string& APassword, const QString& AStartDir = {}) {
    Edit("edtServer")->setText("127.0.0.1");
    Edit("edtPort")->setText(QString::number(APort));
    Edit("edtUser")->setText(QString::fromStdString(AUser));
    Edit("edtPassword")->setText(QString::fromStdString(APassword));
    Edit("edtStartDir")->setText(AStartDir);
    Get<QComboBox>("cbProxyType")->setCurrentIndex(qv::ptNone);
  }

  std::vector<QString> Entries() const {
    std::vector<QString> out;
    for (int i = 0; i < List()->count(); ++i) out.push_back(List()->item(i)->text());
    return out;
  }
  QListWidgetItem* Find(const QString& AText) const {
    const auto items = List()->findItems(AText, Qt::MatchExactly);
    return items.isEmpty() ? nullptr : items.first();
  }
  // Selects the entry; false when the list does not show it.
  bool Select(const QString& AText) {
    QListWidgetItem* item = Find(AText);
    if (!item) return false;
    List()->setCurrentItem(item);
    item->setSelected(true);
    return true;
  }

  // As a mouse does it: the view only takes a double click on the item the
  // press was on.
  void DoubleClick(const QString& AText) {
    QListWidgetItem* item = Find(AText);
    if (!item) {
      ADD_FAILURE() << "no entry " << AText.toStdString();
      return;
    }
    const QPoint at = List()->visualItemRect(item).center();
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, at);
  }

  std::unique_ptr<qv::TMainForm> Form;
};

}  // namespace qvtest
