// The dialogs and message boxes the window uses, behind one interface so
// tests can answer them and record what the window said.
#pragma once

#include <QString>

class QWidget;

namespace qv {

class TqvAppDialogs {
public:
  virtual ~TqvAppDialogs() = default;
  virtual void ShowMessage(QWidget* AParent, const QString& AText) = 0;
  virtual void ShowError(QWidget* AParent, const QString& AText) = 0;
  // AFileName: the preset name in, the chosen one out; false when cancelled.
  virtual bool ExecuteSaveDialog(QWidget* AParent, QString& AFileName) = 0;
  virtual bool ExecuteOpenDialog(QWidget* AParent, QString& AFileName) = 0;
  virtual void OpenUrl(const QString& AAddress) = 0;
};

// The real ones: QMessageBox, QFileDialog, QDesktopServices.
class TqvQtDialogs : public TqvAppDialogs {
public:
  void ShowMessage(QWidget* AParent, const QString& AText) override;
  void ShowError(QWidget* AParent, const QString& AText) override;
  bool ExecuteSaveDialog(QWidget* AParent, QString& AFileName) override;
  bool ExecuteOpenDialog(QWidget* AParent, QString& AFileName) override;
  void OpenUrl(const QString& AAddress) override;
};

}  // namespace qv
