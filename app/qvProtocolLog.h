// The protocol log pane: the conversation of the current session
// (commands, replies, connection and TLS events) as the session reports
// it, secrets masked there already. Read-only, copyable, bounded: the
// oldest lines go first.
#pragma once

#include <QPlainTextEdit>

#include "app/qvRemoteSession.h"

namespace qv {

class TqvProtocolLog : public QPlainTextEdit {
  Q_OBJECT
public:
  explicit TqvProtocolLog(QWidget* AParent = nullptr);

  void AddLine(TqvLogKind AKind, const QString& AText);
  // A new session starts with an empty log.
  void Restart();

  static constexpr int MaxLines = 5000;
};

}  // namespace qv
