// The window's side of the transfer queue (app/qvTransferQueue): the queue
// pane, the connection its engine sessions use, and the items the panes
// add. One seam, so the window does not care how the queue is built.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "app/qvSites.h"
#include "transfer/qvTransferJob.h"

class QWidget;

namespace qv {

class TqvAppDialogs;

class TqvClientTransfers : public QObject {
  Q_OBJECT
public:
  TqvClientTransfers(TqvAppDialogs& ADialogs, QWidget* AWindow);
  ~TqvClientTransfers() override;

  // The queue pane.
  QWidget* View() const { return FView; }
  // The server of the items added next; AExtra runs after the site's
  // settings on every engine session.
  void SetConnection(const TqvSite& ASite, const TqvSiteSecrets& ASecrets, TqvJobSessionSetup AExtra);
  void AddDownload(const QString& ARemotePath, const QString& ALocalPath, bool AFolder);
  void AddUpload(const QString& ALocalPath, const QString& ARemotePath, bool AFolder);
  bool Busy() const;
  void CancelAll();
  // Ends what runs and waits for it (bounded), before the window goes.
  void Shutdown();

signals:
  void ItemFinished(const QString& ALocalPath, const QString& ARemotePath, bool AUpload, bool AOk);
  void Finished();

private:
  TqvAppDialogs& FDialogs;
  QWidget* FWindow;
  QWidget* FView;
};

}  // namespace qv
