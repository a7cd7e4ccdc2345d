/*
 * Saves, fetches and deletes site secrets in the desktop's keychain through QtKeychain jobs. Each
 * operation builds a key from the site and the kind of secret, makes a job for it, connects the
 * callback to the job's finished signal and then starts the job. The operation returns before the
 * answer is known, and the callback later turns the job's error code into the result.
 */
#include "app/qvPasswordStore.h"

#include <qt6keychain/keychain.h>

namespace qv {

namespace {

// Every job: deleted once finished, and never written to a file when the
// platform's store is missing.
template <class TJob>
TJob* MakeJob(const QString& AKey) {
  auto* job = new TJob(TqvKeychainPasswords::Service);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(AKey);
  return job;
}

// Callbacks take an empty error as success, or as nothing stored, so a failure without a text of
// its own gets a fixed one.
QString ErrorText(const QKeychain::Job& AJob) {
  return AJob.errorString().isEmpty() ? QString("the secret store failed") : AJob.errorString();
}

}  // namespace

QString TqvPasswordStore::KeyOf(const QString& ASiteId, TqvSecretKind AKind) {
  // Indexed by the enum's value, so the order must match TqvSecretKind: site "7" with
  // skProxyPassword (2) gives "site/7/proxy-password". Changing a name orphans the secrets already
  // stored under it.
  static const char* const names[] = {"password", "account", "proxy-password", "firewall-password"};
  return QString("site/%1/%2").arg(ASiteId, names[static_cast<int>(AKind)]);
}

void TqvKeychainPasswords::Read(const QString& ASiteId, TqvSecretKind AKind, TqvReadDone ADone) {
  auto* job = MakeJob<QKeychain::ReadPasswordJob>(KeyOf(ASiteId, AKind));
  QObject::connect(job, &QKeychain::Job::finished, [ADone = std::move(ADone)](QKeychain::Job* AJob) {
    auto* read = static_cast<QKeychain::ReadPasswordJob*>(AJob);
    if (read->error() == QKeychain::NoError)
      ADone(read->textData(), {});
    else
      ADone(std::nullopt, read->error() == QKeychain::EntryNotFound ? QString() : ErrorText(*read));
  });
  job->start();
}

void TqvKeychainPasswords::Write(const QString& ASiteId, TqvSecretKind AKind, const QString& ASecret,
                                 TqvWriteDone ADone) {
  auto* job = MakeJob<QKeychain::WritePasswordJob>(KeyOf(ASiteId, AKind));
  job->setTextData(ASecret);
  QObject::connect(job, &QKeychain::Job::finished, [ADone = std::move(ADone)](QKeychain::Job* AJob) {
    ADone(AJob->error() == QKeychain::NoError ? QString() : ErrorText(*AJob));
  });
  job->start();
}

void TqvKeychainPasswords::Remove(const QString& ASiteId, TqvSecretKind AKind, TqvWriteDone ADone) {
  auto* job = MakeJob<QKeychain::DeletePasswordJob>(KeyOf(ASiteId, AKind));
  QObject::connect(job, &QKeychain::Job::finished, [ADone = std::move(ADone)](QKeychain::Job* AJob) {
    const bool gone = AJob->error() == QKeychain::NoError || AJob->error() == QKeychain::EntryNotFound;
    ADone(gone ? QString() : ErrorText(*AJob));
  });
  job->start();
}

}  // namespace qv
