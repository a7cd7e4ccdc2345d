// The dialogs and message boxes the window uses, behind one interface so
// tests can answer them and record what the window said.
#pragma once

#include <QDialog>
#include <QString>

#include <string>

class QCheckBox;
class QWidget;

namespace qv {

class TqvCertificate;

// A server certificate that failed verification, as the window shows it.
struct TqvCertificateQuestion {
  QString Server;
  QString Reason;
  QString Subject;
  QString Issuer;
  QString ValidFrom;
  QString ValidTo;
  QString Sha1;
  QString Sha256;

  // The question about ACertificate of AServer: its names, validity and
  // SHA-1; ASha256 as the trust store writes it.
  static TqvCertificateQuestion Of(const TqvCertificate& ACertificate, const std::string& AServer,
                                   const std::string& AReason, const std::string& ASha256);
};

// The user's answer to a certificate question.
enum class TqvCertificateAnswer { caReject, caThisSession, caAlways };

// Subject, issuer, validity, SHA-1 and SHA-256 fingerprints and the
// reason; "Accept for this session" accepts, "Reject" (the default, also
// Escape) rejects; "Always trust this certificate for this server" ticked,
// an accepted certificate is remembered.
class TqvCertificateDialog : public QDialog {
public:
  explicit TqvCertificateDialog(const TqvCertificateQuestion& AQuestion, QWidget* AParent = nullptr);
  bool AlwaysTrust() const;

private:
  QCheckBox* FAlways = nullptr;
};

// A server whose certificate is not the one the user chose to trust.
struct TqvCertificateChange {
  QString Server;  // host:port
  QString Subject;
  QString Remembered;  // SHA-256 fingerprints
  QString Presented;
  QString StoreFile;  // where the trusted one is remembered
};

// The warning that a remembered certificate changed: both fingerprints
// and what to do; one button, nothing to accept.
class TqvCertificateChangedDialog : public QDialog {
public:
  explicit TqvCertificateChangedDialog(const TqvCertificateChange& AChange, QWidget* AParent = nullptr);
};

class TqvAppDialogs {
public:
  virtual ~TqvAppDialogs() = default;
  virtual void ShowMessage(QWidget* AParent, const QString& AText) = 0;
  virtual void ShowError(QWidget* AParent, const QString& AText) = 0;
  // AFileName: the preset name in, the chosen one out; false when cancelled.
  virtual bool ExecuteSaveDialog(QWidget* AParent, QString& AFileName) = 0;
  virtual bool ExecuteOpenDialog(QWidget* AParent, QString& AFileName) = 0;
  virtual void OpenUrl(const QString& AAddress) = 0;
  virtual TqvCertificateAnswer AcceptServerCertificate(QWidget* AParent, const TqvCertificateQuestion& AQuestion) = 0;
  // The login was refused: tells the user why.
  virtual void WarnCertificateChanged(QWidget* AParent, const TqvCertificateChange& AChange) = 0;
  // A line of text (a new name, a folder name, a mode): AValue the preset
  // in, the answer out; false when cancelled.
  virtual bool AskText(QWidget* AParent, const QString& ATitle, const QString& ALabel, QString& AValue) = 0;
  // A password that is not stored, typed for this connect only.
  virtual bool AskPassword(QWidget* AParent, const QString& APrompt, QString& APassword) = 0;
  // Yes or No (No the default), before something that cannot be undone.
  virtual bool Confirm(QWidget* AParent, const QString& AText) = 0;
};

// The real ones: QMessageBox, QFileDialog, QDesktopServices.
class TqvQtDialogs : public TqvAppDialogs {
public:
  void ShowMessage(QWidget* AParent, const QString& AText) override;
  void ShowError(QWidget* AParent, const QString& AText) override;
  bool ExecuteSaveDialog(QWidget* AParent, QString& AFileName) override;
  bool ExecuteOpenDialog(QWidget* AParent, QString& AFileName) override;
  void OpenUrl(const QString& AAddress) override;
  TqvCertificateAnswer AcceptServerCertificate(QWidget* AParent, const TqvCertificateQuestion& AQuestion) override;
  void WarnCertificateChanged(QWidget* AParent, const TqvCertificateChange& AChange) override;
  bool AskText(QWidget* AParent, const QString& ATitle, const QString& ALabel, QString& AValue) override;
  bool AskPassword(QWidget* AParent, const QString& APrompt, QString& APassword) override;
  bool Confirm(QWidget* AParent, const QString& AText) override;
};

}  // namespace qv
