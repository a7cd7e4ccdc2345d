// The queue's question about a target that exists already: overwrite,
// resume, skip or rename, with "Apply to all". Behind an interface so
// tests answer it.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QWidget;

namespace qv {

struct TqvTargetQuestion {
  QString Name;        // the file's name, as the queue shows it
  QString TargetPath;  // local path (download) or remote path (upload)
  qint64 SourceSize = -1;
  qint64 TargetSize = -1;
  bool Upload = false;
};

enum class TqvTargetAction { taOverwrite, taResume, taSkip, taRename };

struct TqvTargetAnswer {
  TqvTargetAction Action = TqvTargetAction::taSkip;
  QString NewName;  // taRename: a name in the same folder; empty: the first free "name (1).ext"
  bool ApplyToAll = false;  // the answer stands for the queue's later targets that exist
};

class TqvQueueQuestions {
public:
  virtual ~TqvQueueQuestions() = default;
  virtual TqvTargetAnswer AskTargetExists(QWidget* AParent, const TqvTargetQuestion& AQuestion) = 0;
};

// The question as a dialog: both sizes, Overwrite / Resume / Skip /
// Rename… and "Apply to all". Rename… asks for the new name (left as it is
// or empty: the first free one). Escape or closing it skips.
class TqvTargetExistsDialog : public QDialog {
  Q_OBJECT
public:
  explicit TqvTargetExistsDialog(const TqvTargetQuestion& AQuestion, QWidget* AParent = nullptr);
  const TqvTargetAnswer& Answer() const { return FAnswer; }

private:
  void Choose(TqvTargetAction AAction);
  void ChooseRename();

  TqvTargetQuestion FQuestion;
  TqvTargetAnswer FAnswer;
  QCheckBox* FApplyToAll = nullptr;
};

class TqvQueueDialogs : public TqvQueueQuestions {
public:
  TqvTargetAnswer AskTargetExists(QWidget* AParent, const TqvTargetQuestion& AQuestion) override;
};

}  // namespace qv
