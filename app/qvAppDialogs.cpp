#include "app/qvAppDialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace qv {

namespace {

QString DialogTitle(QWidget* AParent) { return AParent ? AParent->windowTitle() : QString("Portulan"); }

bool RunFileDialog(QFileDialog& ADialog, QString& AFileName) {
  if (ADialog.exec() != QDialog::Accepted || ADialog.selectedFiles().isEmpty()) return false;
  AFileName = ADialog.selectedFiles().first();
  return true;
}

}  // namespace

void TqvQtDialogs::ShowMessage(QWidget* AParent, const QString& AText) {
  QMessageBox::information(AParent, DialogTitle(AParent), AText, QMessageBox::Ok);
}

void TqvQtDialogs::ShowError(QWidget* AParent, const QString& AText) {
  QMessageBox::critical(AParent, DialogTitle(AParent), AText, QMessageBox::Ok);
}

bool TqvQtDialogs::ExecuteSaveDialog(QWidget* AParent, QString& AFileName) {
  QFileDialog dialog(AParent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.selectFile(AFileName);
  return RunFileDialog(dialog, AFileName);
}

bool TqvQtDialogs::ExecuteOpenDialog(QWidget* AParent, QString& AFileName) {
  QFileDialog dialog(AParent);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setSizeGripEnabled(true);
  return RunFileDialog(dialog, AFileName);
}

void TqvQtDialogs::OpenUrl(const QString& AAddress) { QDesktopServices::openUrl(QUrl(AAddress)); }

}  // namespace qv
