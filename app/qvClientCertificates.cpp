/*
 * Decides whether a server certificate may be used, for callers on session threads. Check goes
 * through the certificates accepted in this run, then the trusted store, and at last posts a
 * question to the UI thread and sleeps until Ask answers or CancelQuestions gives up;
 * CheckAccepted stops after the first two steps. FLock guards the accepted set and the ticket,
 * answer and epoch fields that connect the two threads.
 */
#include "app/qvClientCertificates.h"

#include <QFile>
#include <QMetaObject>

#include "app/qvAppDialogs.h"
#include "base/qvDateTime.h"
#include "tls/qvCertificate.h"

namespace qv {

TqvClientCertificates::TqvClientCertificates(TqvAppDialogs& ADialogs, QWidget* AWindow, const QString& AStoreFile)
    : QObject(AWindow), FDialogs(ADialogs), FWindow(AWindow), FTrusted(QFile::encodeName(AStoreFile).toStdString()) {}

// A new epoch ends a wait in Check, which then rejects.
TqvClientCertificates::~TqvClientCertificates() {
  std::lock_guard<std::mutex> g(FLock);
  FClosing = true;
  ++FEpoch;
  FAnswered.notify_all();
}

QString TqvClientCertificates::StoreFile() const {
  return QFile::decodeName(QByteArray::fromStdString(FTrusted.FileName()));
}

void TqvClientCertificates::Note(const QString& AText) {
  if (OnNote) OnNote(AText);
}

bool TqvClientCertificates::CheckAccepted(const std::string& AHost, int APort, TqvCertificate& ACertificate) {
  const std::string key = TqvTrustedCertificates::Key(AHost, APort);
  const std::string fingerprint = Sha256Fingerprint(ACertificate);
  {
    std::lock_guard<std::mutex> g(FLock);
    // Keyed by server and fingerprint together: the same certificate on another port has to be
    // accepted anew.
    if (FAccepted.count({key, fingerprint})) return true;
  }
  try {
    if (FTrusted.Lookup(AHost, APort, fingerprint).Verdict == TqvTrustVerdict::tvTrusted) return true;
  } catch (const EqvTrustStoreError& e) {
    Note(QString("The trusted certificates cannot be read: %1").arg(QString::fromUtf8(e.what())));
  }
  Note(QString("TLS: %1 presents a certificate (SHA-256 %2) other than the one accepted for this connection; refused")
           .arg(QString::fromStdString(key), QString::fromStdString(fingerprint)));
  return false;
}

TqvCertificateVerdict TqvClientCertificates::Check(const std::string& AHost, int APort,
                                                   TqvCertificate& ACertificate, const std::string& AStatusText) {
  using enum TqvCertificateVerdict;
  const std::string key = TqvTrustedCertificates::Key(AHost, APort);
  const std::string fingerprint = Sha256Fingerprint(ACertificate);
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FClosing) return cvRejected;
    if (FAccepted.count({key, fingerprint})) return cvAccepted;
  }
  TqvTrustLookup trusted;
  try {
    trusted = FTrusted.Lookup(AHost, APort, fingerprint);
  } catch (const EqvTrustStoreError& e) {
    Note(QString("The trusted certificates cannot be read: %1").arg(QString::fromUtf8(e.what())));
  }
  if (trusted.Verdict == TqvTrustVerdict::tvTrusted) {
    std::lock_guard<std::mutex> g(FLock);
    // Remembered for this run, so later checks pass without reading the store.
    FAccepted.insert({key, fingerprint});
    return cvAccepted;
  }
  if (trusted.Verdict == TqvTrustVerdict::tvChanged) {
    TqvCertificateChange change;
    change.Server = QString::fromStdString(key);
    change.Subject = QString::fromStdString(ACertificate.SubjectDisplayName());
    change.Remembered = QString::fromStdString(trusted.Remembered);
    change.Presented = QString::fromStdString(fingerprint);
    change.StoreFile = StoreFile();
    Note(QString("TLS: the certificate of %1 changed (remembered %2, presented %3); refused")
             .arg(change.Server, change.Remembered, change.Presented));
    // Nothing to answer: the session goes on failing meanwhile.
    QMetaObject::invokeMethod(
        this, [this, change] { FDialogs.WarnCertificateChanged(FWindow, change); }, Qt::QueuedConnection);
    return cvWarned;
  }
  // ACertificate stays on this thread; the posted call carries copies made here.
  const TqvCertificateQuestion question =
      TqvCertificateQuestion::Of(ACertificate, AHost, AStatusText, fingerprint);

  std::unique_lock<std::mutex> lock(FLock);
  // The lock is held from drawing the ticket until wait releases it, so Ask cannot store its
  // answer before this thread waits. The ticket ties an answer to its question, and the epoch read
  // here reveals a later cancel.
  const int ticket = FNextTicket++;
  const int epoch = FEpoch;
  QMetaObject::invokeMethod(
      this, [this, ticket, question, AHost, APort, fingerprint] { Ask(ticket, question, AHost, APort, fingerprint); },
      Qt::QueuedConnection);
  // The session's thread waits; the UI thread's loop goes on.
  FAnswered.wait(lock, [&] { return FAnswerTicket == ticket || FEpoch != epoch; });
  // Woken by a cancel, not by an answer.
  if (FAnswerTicket != ticket) return cvRejected;
  FAnswerTicket = -1;
  if (FAnswer) FAccepted.insert({key, fingerprint});
  return FAnswer ? cvAccepted : cvRejected;
}

void TqvClientCertificates::Ask(int ATicket, const TqvCertificateQuestion& AQuestion, const std::string& AHost,
                                int APort, const std::string& AFingerprint) {
  {
    // Cancelled before it came up: the session stopped waiting.
    std::lock_guard<std::mutex> g(FLock);
    // After a cancel with FNextTicket at 5, ticket 4 is dropped here and ticket 5 still comes up.
    if (ATicket < FCancelledBelow || FClosing) return;
  }
  const TqvCertificateAnswer answer = FDialogs.AcceptServerCertificate(FWindow, AQuestion);
  // If the store cannot be written, the answer below still goes out as accepted.
  if (answer == TqvCertificateAnswer::caAlways) {
    try {
      FTrusted.Add(AHost, APort, AFingerprint);
    } catch (const EqvTrustStoreError& e) {
      FDialogs.ShowMessage(FWindow, QString("The certificate is accepted for this session only: %1")
                                        .arg(QString::fromUtf8(e.what())));
    }
  }
  // The dialog ran without FLock, so CancelQuestions could be called meanwhile; the answer to a
  // cancelled ticket then matches no waiting thread.
  std::lock_guard<std::mutex> g(FLock);
  FAnswerTicket = ATicket;
  FAnswer = answer != TqvCertificateAnswer::caReject;
  FAnswered.notify_all();
}

void TqvClientCertificates::CancelQuestions() {
  std::lock_guard<std::mutex> g(FLock);
  ++FEpoch;
  FCancelledBelow = FNextTicket;
  FAnswered.notify_all();
}

}  // namespace qv
