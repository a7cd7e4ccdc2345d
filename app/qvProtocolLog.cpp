/*
 * Shows session events as plain text lines, each with a time and a mark for its kind, and drops
 * the oldest lines beyond MaxLines.
 */
#include "app/qvProtocolLog.h"

#include <QFontDatabase>
#include <QTime>

namespace qv {

TqvProtocolLog::TqvProtocolLog(QWidget* AParent) : QPlainTextEdit(AParent) {
  setObjectName("ProtocolLog");
  setReadOnly(true);
  setUndoRedoEnabled(false);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setMaximumBlockCount(MaxLines);
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void TqvProtocolLog::AddLine(TqvLogKind AKind, const QString& AText) {
  static const char* const marks[] = {"> ", "< ", "* ", "! "};
  const QString time = QTime::currentTime().toString("HH:mm:ss");
  // A text of several lines becomes several entries with the same time and mark, since the time is
  // taken once before the loop.
  for (const QString& line : AText.split('\n'))
    appendPlainText(time + ' ' + marks[static_cast<int>(AKind)] + line);
}

void TqvProtocolLog::Restart() { clear(); }

}  // namespace qv
