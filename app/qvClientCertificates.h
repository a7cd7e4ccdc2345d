// Server certificates that fail verification, for the client window's
// sessions, which run on threads of their own: the browsing session asks the
// user (on the UI thread, while the session's thread waits), the queue's
// engine sessions only take what was accepted for the connection. Trusted
// certificates (tls/qvTrustedCertificates) pass without a question; one
// that differs from the trusted one is refused with the warning that names
// both fingerprints.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "app/qvRemoteSession.h"
#include "tls/qvTrustedCertificates.h"

namespace qv {

class TqvAppDialogs;
class TqvCertificate;

class TqvClientCertificates : public QObject {
  Q_OBJECT
public:
  // AStoreFile empty: the user's store.
  TqvClientCertificates(TqvAppDialogs& ADialogs, QWidget* AWindow, const QString& AStoreFile);
  ~TqvClientCertificates() override;

  // On a session's thread (never the UI thread): true when the
  // certificate was accepted before, is trusted, or the user accepts it
  // now. Waits for the answer.
  TqvCertificateVerdict Check(const std::string& AHost, int APort, TqvCertificate& ACertificate,
                              const std::string& AStatusText);
  // On an engine session's thread: only a certificate accepted for the
  // server (or trusted) passes; nobody is asked.
  bool CheckAccepted(const std::string& AHost, int APort, TqvCertificate& ACertificate);

  // UI thread: the questions waiting now are answered with a rejection.
  void CancelQuestions();
  QString StoreFile() const;

  // Reports store errors and refusals to the protocol log (any thread).
  std::function<void(const QString& AText)> OnNote;

private:
  // UI thread: one question to the user.
  void Ask(int ATicket, const struct TqvCertificateQuestion& AQuestion, const std::string& AHost, int APort,
           const std::string& AFingerprint);
  void Note(const QString& AText);

  TqvAppDialogs& FDialogs;
  QPointer<QWidget> FWindow;
  TqvTrustedCertificates FTrusted;
  std::mutex FLock;
  std::condition_variable FAnswered;
  // host:port and SHA-256 accepted while Portulan runs.
  std::set<std::pair<std::string, std::string>> FAccepted;
  int FEpoch = 0;  // one more for each cancel
  int FNextTicket = 0;
  int FCancelledBelow = 0;
  int FAnswerTicket = -1;
  bool FAnswer = false;
  bool FClosing = false;
};

}  // namespace qv
