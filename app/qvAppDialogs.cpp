#include "app/qvAppDialogs.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace qv {

namespace {

QString DialogTitle(QWidget* AParent) { return AParent ? AParent->windowTitle() : QString("Portulan"); }

bool RunFileDialog(QFileDialog& ADialog, QString& AFileName) {
  if (ADialog.exec() != QDialog::Accepted || ADialog.selectedFiles().isEmpty()) return false;
  AFileName = ADialog.selectedFiles().first();
  return true;
}

// The certificate's texts come from the server: never read as rich text.
QLabel* AddValue(QWidget* AParent, const char* AName, const QString& AText) {
  auto* label = new QLabel(AText, AParent);
  label->setObjectName(AName);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

}  // namespace

TqvCertificateDialog::TqvCertificateDialog(const TqvCertificateQuestion& AQuestion, QWidget* AParent)
    : QDialog(AParent) {
  setObjectName("CertificateDialog");
  setWindowTitle("Server certificate");
  setModal(true);
  auto* column = new QVBoxLayout(this);
  auto* intro = AddValue(this, "lblServer", QString("The certificate of %1 failed verification.").arg(AQuestion.Server));
  column->addWidget(intro);
  auto* reason = AddValue(this, "lblReason", AQuestion.Reason);
  QFont bold = reason->font();
  bold.setBold(true);
  reason->setFont(bold);
  column->addWidget(reason);
  auto* form = new QFormLayout;
  form->addRow("Subject:", AddValue(this, "lblSubject", AQuestion.Subject));
  form->addRow("Issuer:", AddValue(this, "lblIssuer", AQuestion.Issuer));
  form->addRow("Valid from:", AddValue(this, "lblValidFrom", AQuestion.ValidFrom));
  form->addRow("Valid until:", AddValue(this, "lblValidTo", AQuestion.ValidTo));
  form->addRow("SHA-1:", AddValue(this, "lblSha1", AQuestion.Sha1));
  column->addLayout(form);
  column->addWidget(AddValue(this, "lblAdvice",
                             "Accept it only if you know this certificate is the server's. Accepted, it is not "
                             "asked about again until Portulan ends."));
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* accept = buttons->addButton("Accept for this session", QDialogButtonBox::AcceptRole);
  accept->setObjectName("btnAccept");
  QPushButton* reject = buttons->addButton("Reject", QDialogButtonBox::RejectRole);
  reject->setObjectName("btnReject");
  reject->setDefault(true);
  reject->setFocus();
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  column->addWidget(buttons);
  setMinimumWidth(540);  // the thumbprint on one line
}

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

bool TqvQtDialogs::AcceptServerCertificate(QWidget* AParent, const TqvCertificateQuestion& AQuestion) {
  TqvCertificateDialog dialog(AQuestion, AParent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace qv
