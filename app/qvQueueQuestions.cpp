/*
 * Asks the user what to do when a transfer's target exists and hands the choice back as a
 * TqvTargetAnswer. AskTargetExists runs the dialog modally and reads its answer afterwards. The
 * buttons lead to Choose, directly or through the prompt for a new name, and Choose fills in the
 * answer and closes the dialog.
 */
#include "app/qvQueueQuestions.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {

QString SizeOrUnknown(qint64 ABytes) {
  return ABytes < 0 ? QString("unknown size") : QString("%1 bytes").arg(ABytes);
}

}  // namespace

TqvTargetExistsDialog::TqvTargetExistsDialog(const TqvTargetQuestion& AQuestion, QWidget* AParent)
    : QDialog(AParent), FQuestion(AQuestion) {
  setWindowTitle("The target exists");
  setObjectName("dlgTargetExists");
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(QString("%1 exists already:\n%2\n\nIt holds %3; the %4 has %5.")
                              .arg(AQuestion.Name, AQuestion.TargetPath, SizeOrUnknown(AQuestion.TargetSize),
                                   AQuestion.Upload ? QString("local file") : QString("file on the server"),
                                   SizeOrUnknown(AQuestion.SourceSize)),
                          this);
  text->setObjectName("lblQuestion");
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(text);
  FApplyToAll = new QCheckBox("Apply to all", this);
  FApplyToAll->setObjectName("cbApplyToAll");
  layout->addWidget(FApplyToAll);
  auto* buttons = new QHBoxLayout;
  const struct {
    const char* Name;
    const char* Caption;
    TqvTargetAction Action;
  } choices[] = {{"btnOverwrite", "Overwrite", TqvTargetAction::taOverwrite},
                 {"btnResume", "Resume", TqvTargetAction::taResume},
                 {"btnSkip", "Skip", TqvTargetAction::taSkip},
                 {"btnRename", "Rename…", TqvTargetAction::taRename}};
  for (const auto& c : choices) {
    auto* b = new QPushButton(c.Caption, this);
    b->setObjectName(c.Name);
    // Without this a focused button would become the default, and Enter could overwrite instead of
    // skip.
    b->setAutoDefault(false);
    buttons->addWidget(b);
    // Copied because the click comes long after the loop variable is gone.
    const TqvTargetAction action = c.Action;
    connect(b, &QPushButton::clicked, this, [this, action] {
      if (action == TqvTargetAction::taRename)
        ChooseRename();
      else
        Choose(action);
    });
    // Nothing is lost by the default answer.
    if (action == TqvTargetAction::taSkip) b->setDefault(true);
  }
  layout->addLayout(buttons);
  // Closing bypasses Choose, so this value stands and ApplyToAll stays false even when the box is
  // ticked.
  FAnswer.Action = TqvTargetAction::taSkip;  // Escape, closing
}

void TqvTargetExistsDialog::Choose(TqvTargetAction AAction) {
  FAnswer.Action = AAction;
  FAnswer.ApplyToAll = FApplyToAll->isChecked();
  accept();
}

void TqvTargetExistsDialog::ChooseRename() {
  bool ok = false;
  const QString name = QInputDialog::getText(this, "Rename", "New name (empty: the first free one):",
                                             QLineEdit::Normal, FQuestion.Name.section('/', -1), &ok);
  if (!ok) return;  // back to the question
  // Only the last part of the name is offered and compared: for "docs/a.txt" the prompt shows
  // "a.txt", and leaving it, or adding only outer spaces, yields an empty NewName, which asks for
  // the first free name.
  FAnswer.NewName = name.trimmed() == FQuestion.Name.section('/', -1) ? QString() : name.trimmed();
  Choose(TqvTargetAction::taRename);
}

TqvTargetAnswer TqvQueueDialogs::AskTargetExists(QWidget* AParent, const TqvTargetQuestion& AQuestion) {
  TqvTargetExistsDialog dialog(AQuestion, AParent);
  // The result of exec is not needed, as the answer is valid however the dialog ends.
  dialog.exec();
  return dialog.Answer();
}

}  // namespace qv
