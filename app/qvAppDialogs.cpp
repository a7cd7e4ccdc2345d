/*
 * Builds the client's modal dialogs with Qt and turns what the user did into plain return values.
 * Certificate data is first made into display strings, then laid out by one of two dialog classes:
 * one asks whether to accept, the other only warns. TqvQtDialogs creates each dialog on the stack,
 * runs it to its end and reads the result before it is destroyed. Where a text or file name is
 * passed by reference, it is written only after the user confirms, so a cancel leaves the caller's
 * value as it was.
 */
#include "app/qvAppDialogs.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/qvAppText.h"
#include "tls/qvCertificate.h"

namespace qv {

// Copies everything out as text, so the question does not depend on the certificate object
// afterwards.
TqvCertificateQuestion TqvCertificateQuestion::Of(const TqvCertificate& ACertificate, const std::string& AServer,
                                                  const std::string& AReason, const std::string& ASha256) {
  TqvCertificateQuestion question;
  question.Server = QString::fromStdString(AServer);
  question.Reason = QString::fromStdString(AReason);
  question.Subject = QString::fromStdString(ACertificate.SubjectDisplayName());
  question.Issuer = QString::fromStdString(ACertificate.IssuerDisplayName());
  question.ValidFrom = DateTimeText(ACertificate.NotBeforeTime());
  question.ValidTo = DateTimeText(ACertificate.NotAfterTime());
  // Only the SHA-1 is computed and grouped here; the SHA-256 is taken over exactly as the caller
  // wrote it.
  question.Sha1 = QString::fromStdString(GroupedThumbprint(ACertificate.Sha1Thumbprint()));
  question.Sha256 = QString::fromStdString(ASha256);
  return question;
}

namespace {

// The fallback is for a missing parent only; a parent with an empty title gives an empty title.
QString DialogTitle(QWidget* AParent) { return AParent ? AParent->windowTitle() : QString("Portulan"); }

bool RunFileDialog(QFileDialog& ADialog, QString& AFileName) {
  // The second test covers an accepted dialog without a file, for which first() would have nothing
  // to return.
  if (ADialog.exec() != QDialog::Accepted || ADialog.selectedFiles().isEmpty()) return false;
  AFileName = ADialog.selectedFiles().first();
  return true;
}

// The certificate's texts come from the server: never read as rich text.
QLabel* AddValue(QWidget* AParent, const char* AName, const QString& AText) {
  auto* label = new QLabel(AText, AParent);
  label->setObjectName(AName);
  label->setTextFormat(Qt::PlainText);
  // Selectable, so that a fingerprint or name can be copied and compared elsewhere.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

// A fingerprint on one line: broken at a colon it reads as two.
QLabel* AddFingerprint(QWidget* AParent, const char* AName, const QString& AText) {
  QLabel* label = AddValue(AParent, AName, AText);
  label->setWordWrap(false);
  return label;
}

}  // namespace

// The widgets get this dialog as their parent and are deleted with it. The object names let code
// find a widget with findChild, so renaming one breaks such lookups.
TqvCertificateDialog::TqvCertificateDialog(const TqvCertificateQuestion& AQuestion, QWidget* AParent)
    : QDialog(AParent) {
  setObjectName("CertificateDialog");
  setWindowTitle("Server certificate");
  setModal(true);
  auto* column = new QVBoxLayout(this);
  auto* intro = AddValue(this, "lblServer", QString("The certificate of %1 failed verification.").arg(AQuestion.Server));
  column->addWidget(intro);
  auto* reason = AddValue(this, "lblReason", AQuestion.Reason);
  // Starts from the label's own font, so only the weight changes.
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
  form->addRow("SHA-256:", AddFingerprint(this, "lblSha256", AQuestion.Sha256));
  column->addLayout(form);
  column->addWidget(AddValue(this, "lblAdvice",
                             "Accept it only if you know this certificate is the server's. Accepted, it is not "
                             "asked about again until Portulan ends; always trusted, not even then."));
  // Kept in a field because AlwaysTrust reads it after exec has returned.
  FAlways = new QCheckBox("Always trust this certificate for this server", this);
  FAlways->setObjectName("chkAlwaysTrust");
  column->addWidget(FAlways);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* accept = buttons->addButton("Accept for this session", QDialogButtonBox::AcceptRole);
  accept->setObjectName("btnAccept");
  QPushButton* reject = buttons->addButton("Reject", QDialogButtonBox::RejectRole);
  reject->setObjectName("btnReject");
  // Default and focus both go to Reject, so a hasty Enter or Space refuses the certificate.
  reject->setDefault(true);
  reject->setFocus();
  // The box emits accepted or rejected by the role of the clicked button, which is why the roles
  // above decide the result of exec.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  column->addWidget(buttons);
}

// Reports the tick alone, whatever button ended the dialog; ask only after exec returned Accepted.
bool TqvCertificateDialog::AlwaysTrust() const { return FAlways->isChecked(); }

// The single button has the reject role and accept is not connected, so this dialog offers no way
// to go on with the new certificate.
TqvCertificateChangedDialog::TqvCertificateChangedDialog(const TqvCertificateChange& AChange, QWidget* AParent)
    : QDialog(AParent) {
  setObjectName("CertificateChangedDialog");
  setWindowTitle("Server certificate changed");
  setModal(true);
  auto* column = new QVBoxLayout(this);
  auto* warning = AddValue(this, "lblWarning",
                           QString("WARNING: the certificate of %1 has changed. The login was refused.").arg(AChange.Server));
  QFont big = warning->font();
  big.setBold(true);
  // Scaled from the label's own size: 10 points become 12.5.
  big.setPointSizeF(big.pointSizeF() * 1.25);
  warning->setFont(big);
  warning->setStyleSheet("color: #b00020");
  column->addWidget(warning);
  column->addWidget(AddValue(this, "lblExplanation",
                             "The server presents another certificate than the one you chose to always trust. "
                             "Someone may be intercepting the connection, or the server got a new certificate."));
  auto* form = new QFormLayout;
  // The captions above the fingerprints, which need the whole width.
  form->setRowWrapPolicy(QFormLayout::WrapAllRows);
  form->addRow("Subject:", AddValue(this, "lblSubject", AChange.Subject));
  // Remembered first, presented second, one above the other on unbroken lines, so that a
  // difference can be found by eye.
  form->addRow("Trusted certificate (SHA-256):", AddFingerprint(this, "lblRemembered", AChange.Remembered));
  form->addRow("Presented now (SHA-256):", AddFingerprint(this, "lblPresented", AChange.Presented));
  column->addLayout(form);
  // Both values go into one arg call, which fills the markers in a single pass; chained calls
  // would also replace a %2 that happened to be in the server's text.
  column->addWidget(AddValue(this, "lblAdvice",
                             QString("Only if you know the server's certificate changed: remove the line of %1 from "
                                     "%2 and log in again to be asked about the new one.")
                                 .arg(AChange.Server, AChange.StoreFile)));
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* close = buttons->addButton("Close", QDialogButtonBox::RejectRole);
  close->setObjectName("btnClose");
  close->setDefault(true);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  column->addWidget(buttons);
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
  // The incoming name is offered as the preset; RunFileDialog then overwrites it with the choice.
  dialog.selectFile(AFileName);
  return RunFileDialog(dialog, AFileName);
}

// Unlike the save dialog, this one does not preselect the incoming name; AFileName serves only as
// output here.
bool TqvQtDialogs::ExecuteOpenDialog(QWidget* AParent, QString& AFileName) {
  QFileDialog dialog(AParent);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setSizeGripEnabled(true);
  return RunFileDialog(dialog, AFileName);
}

void TqvQtDialogs::OpenUrl(const QString& AAddress) { QDesktopServices::openUrl(QUrl(AAddress)); }

TqvCertificateAnswer TqvQtDialogs::AcceptServerCertificate(QWidget* AParent, const TqvCertificateQuestion& AQuestion) {
  TqvCertificateDialog dialog(AQuestion, AParent);
  // The result is checked before the tick box: ticking "Always trust" and then pressing Reject is
  // still a rejection.
  if (dialog.exec() != QDialog::Accepted) return TqvCertificateAnswer::caReject;
  return dialog.AlwaysTrust() ? TqvCertificateAnswer::caAlways : TqvCertificateAnswer::caThisSession;
}

void TqvQtDialogs::WarnCertificateChanged(QWidget* AParent, const TqvCertificateChange& AChange) {
  TqvCertificateChangedDialog dialog(AChange, AParent);
  dialog.exec();
}

bool TqvQtDialogs::AskText(QWidget* AParent, const QString& ATitle, const QString& ALabel, QString& AValue) {
  bool ok = false;
  // The flag is needed to tell an empty answer, which is accepted as such, from a cancel, since
  // both give an empty text.
  const QString text = QInputDialog::getText(AParent, ATitle, ALabel, QLineEdit::Normal, AValue, &ok);
  if (!ok) return false;
  AValue = text;
  return true;
}

bool TqvQtDialogs::AskPassword(QWidget* AParent, const QString& APrompt, QString& APassword) {
  bool ok = false;
  // Echoes masked characters and starts with an empty field; what APassword held before is not
  // shown.
  const QString text = QInputDialog::getText(AParent, "Password", APrompt, QLineEdit::Password, QString(), &ok);
  if (!ok) return false;
  APassword = text;
  return true;
}

bool TqvQtDialogs::Confirm(QWidget* AParent, const QString& AText) {
  // Anything but an explicit Yes counts as no, including closing the box with Escape.
  return QMessageBox::question(AParent, DialogTitle(AParent), AText, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace qv
