// The dialogs and message boxes the window uses, behind one interface so
// tests can answer them and record what the window said.
#pragma once

#include <QDialog>
#include <QString>

class QWidget;

namespace qv {

// A server certificate that failed verification, as the window shows it.
struct TqvCertificateQuestion {
  QString Server;
  QString Reason;
  QString Subject;
  QString Issuer;
  QString ValidFrom;
  QString ValidTo;
  QString Sha1;
};

// Subject, issuer, validity, SHA-1 thumbprint and the reason; "Accept for
// this session" accepts, "Reject" (the default, also Escape) rejects.
class TqvCertificateDialog : public QDialog {
public:
  explicit TqvCertificateDialog(const TqvCertificateQuestion& AQuestion, QWidget* AParent = nullptr);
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
  // True when the user accepts the certificate for this session.
  virtual bool AcceptServerCertificate(QWidget* AParent, const TqvCertificateQuestion& AQuestion) = 0;
};

// The real ones: QMessageBox, QFileDialog, QDesktopServices.
class TqvQtDialogs : public TqvAppDialogs {
public:
  void ShowMessage(QWidget* AParent, const QString& AText) override;
  void ShowError(QWidget* AParent, const QString& AText) override;
  bool ExecuteSaveDialog(QWidget* AParent, QString& AFileName) override;
  bool ExecuteOpenDialog(QWidget* AParent, QString& AFileName) override;
  void OpenUrl(const QString& AAddress) override;
  bool AcceptServerCertificate(QWidget* AParent, const TqvCertificateQuestion& AQuestion) override;
};

}  // namespace qv
