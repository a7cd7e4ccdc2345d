/*
 * Builds the transfer queue and its pane, keeps the number of parallel transfers in client.ini,
 * and passes the window's calls and the queue's signals through. SetConnection has to come before
 * the items for that server are added. Shutdown ends the queue; Busy and CancelAll may still be
 * called then, while items can be added only before it.
 */
#include "app/qvClientTransfers.h"

#include <QFileInfo>
#include <QSettings>

#include "app/qvAppSettings.h"
#include "app/qvQueueQuestions.h"
#include "app/qvQueueView.h"
#include "app/qvTransferQueue.h"

namespace qv {

// The window holds this object by unique_ptr, so AWindow does not become its parent.
TqvClientTransfers::TqvClientTransfers(const TqvAppSettings& ASettings, TqvQueueQuestions* AQuestions,
                                       QWidget* AWindow)
    : QObject(nullptr) {
  (void)AWindow;
  if (!AQuestions) {
    FOwnQuestions = std::make_unique<TqvQueueDialogs>();
    AQuestions = FOwnQuestions.get();
  }
  FQueue = std::make_unique<TqvTransferQueue>(*AQuestions);
  FQueue->SetLimits(ASettings);
  {
    QSettings settings(SettingsFileName(), QSettings::IniFormat);
    FQueue->SetParallel(settings.value("Transfers/Parallel", 2).toInt());
  }
  FView = new TqvQueueView(*FQueue);
  FView->setObjectName("QueueView");
  // A changed number is written at once and read back at the next start.
  connect(FView, &TqvQueueView::ParallelChanged, this, [](int ASessions) {
    QSettings settings(SettingsFileName(), QSettings::IniFormat);
    settings.setValue("Transfers/Parallel", ASessions);
  });
  connect(FQueue.get(), &TqvTransferQueue::ItemFinished, this, &TqvClientTransfers::ItemFinished);
  connect(FQueue.get(), &TqvTransferQueue::Finished, this, &TqvClientTransfers::Finished);
}

TqvClientTransfers::~TqvClientTransfers() { Shutdown(); }

QWidget* TqvClientTransfers::View() const { return FView; }

QString TqvClientTransfers::SettingsFileName() {
  return QFileInfo(TqvSiteFile::DefaultFileName()).absolutePath() + "/client.ini";
}

void TqvClientTransfers::SetConnection(const TqvSite& ASite, const TqvSiteSecrets& ASecrets,
                                       TqvJobSessionSetup AExtra) {
  FQueue->SetConnection(ASite, ASecrets, std::move(AExtra));
}

void TqvClientTransfers::AddDownload(const QString& ARemotePath, const QString& ALocalPath, bool AFolder) {
  FQueue->AddDownload(ARemotePath, ALocalPath, AFolder);
}

void TqvClientTransfers::AddUpload(const QString& ALocalPath, const QString& ARemotePath, bool AFolder) {
  FQueue->AddUpload(ALocalPath, ARemotePath, AFolder);
}

bool TqvClientTransfers::Busy() const { return FQueue && FQueue->Busy(); }

void TqvClientTransfers::CancelAll() {
  if (FQueue) FQueue->CancelAll();
}

// May run twice, as from the window and then from the destructor: deleting the pane sets the
// QPointer to null, and a second pass finds nothing to do.
void TqvClientTransfers::Shutdown() {
  // The pane first: it shows the queue's model.
  delete FView;
  FQueue.reset();
}

}  // namespace qv
