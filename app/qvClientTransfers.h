// The window's side of the transfer queue (app/qvTransferQueue): the queue
// pane, the connection its engine sessions use, and the items the panes
// add. One seam, so the window does not care how the queue is built.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "app/qvSites.h"
#include "app/qvQueueView.h"
#include "transfer/qvTransferJob.h"

class QWidget;

namespace qv {

class TqvQueueQuestions;
class TqvTransferQueue;
struct TqvAppSettings;

class TqvClientTransfers : public QObject {
  Q_OBJECT
public:
  // AQuestions: the target-exists question; null: the real dialog. How
  // many transfers run at once is the user's setting (ParallelFileName()).
  TqvClientTransfers(const TqvAppSettings& ASettings, TqvQueueQuestions* AQuestions, QWidget* AWindow);
  ~TqvClientTransfers() override;

  // The queue pane.
  QWidget* View() const;
  TqvTransferQueue& Queue() const { return *FQueue; }
  // The server of the items added next; AExtra runs after the site's
  // settings on every engine session.
  void SetConnection(const TqvSite& ASite, const TqvSiteSecrets& ASecrets, TqvJobSessionSetup AExtra);
  void AddDownload(const QString& ARemotePath, const QString& ALocalPath, bool AFolder);
  void AddUpload(const QString& ALocalPath, const QString& ARemotePath, bool AFolder);
  bool Busy() const;
  void CancelAll();
  // Ends what runs and waits for it (bounded), before the window goes.
  void Shutdown();

  // The client's settings file in the user's config folder (client.ini
  // beside the saved sites), [Transfers] Parallel (1 to 16, default 2).
  static QString SettingsFileName();

signals:
  void ItemFinished(const QString& ALocalPath, const QString& ARemotePath, bool AUpload, bool AOk);
  void Finished();

private:
  std::unique_ptr<TqvQueueQuestions> FOwnQuestions;
  std::unique_ptr<TqvTransferQueue> FQueue;
  QPointer<TqvQueueView> FView;
};

}  // namespace qv
