// The everyday client window: a quick-connect bar, the local and the remote
// pane side by side, the transfer queue and the protocol log below, a
// status bar. Every FTP operation runs on other threads: browsing on the
// window's TqvRemoteSession, transfers on the queue's engine sessions; the
// UI thread only shows their state.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "app/qvAppSettings.h"
#include "app/qvPasswordStore.h"
#include "app/qvRemoteSession.h"
#include "app/qvSites.h"
#include "transfer/qvTransferJob.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTimer;
class QTreeView;

namespace qv {

class TqvAppDialogs;
class TqvClientCertificates;
class TqvClientLocalModel;
class TqvClientTransfers;
class TqvProtocolLog;
class TqvQueueQuestions;
class TqvRemoteModel;

class TqvClientWindow : public QMainWindow {
  Q_OBJECT
public:
  // AQueueQuestions: the queue's target-exists question; null: the dialog.
  TqvClientWindow(const TqvAppSettings& ASettings, TqvAppDialogs& ADialogs, TqvPasswordStore& APasswords,
                  TqvQueueQuestions* AQueueQuestions = nullptr, QWidget* AParent = nullptr);
  ~TqvClientWindow() override;

  // Connects to a site: its password from the secret store, else asked
  // (ASecrets as given when their password is set).
  void ConnectSite(const TqvSite& ASite, const TqvSiteSecrets& ASecrets = {});
  // The quick-connect bar's fields.
  void QuickConnect();
  void Disconnect();
  void OpenSiteManager();
  // A password for the next connect to the site named AName (once).
  void SetStartPassword(const QString& ASiteName, const QString& APassword);

  void SetLocalFolder(const QString& APath);
  QString LocalFolder() const;
  void OpenRemoteFolder(const QString& APath);
  QString RemoteFolder() const;

  TqvRemoteSession& Session() { return *FSession; }
  TqvRemoteModel& RemoteModel() { return *FRemoteModel; }
  TqvClientLocalModel& LocalModel() { return *FLocalModel; }
  TqvClientTransfers& Transfers() { return *FTransfers; }
  TqvProtocolLog& Log() { return *FLog; }
  TqvClientCertificates& Certificates() { return *FCertificates; }
  // The site of the last connect.
  const TqvSite& CurrentSite() const { return FSite; }
  QStringList RecentSites() const;
  // ftp://user@host:port/path of a remote path (never a password).
  QString UrlOf(const QString& ARemotePath) const;
  // The remote entry named AName is selected (false: none of that name).
  bool SelectRemote(const QString& AName);
  bool SelectLocal(const QString& AName);
  // The pane the keys and the menu's commands act on.
  void ActivatePane(bool ARemote);
  // What the context menu of a pane offers (nullptr: a separator).
  QList<QAction*> ContextActions(bool ARemote, bool AOnEntry);
  void ShowLogTab();
  void ShowQueueTab();

  // Time-outs of the following connects (ms), also of the transfers.
  void SetTimeOuts(int AConnectMs, int AReplyMs);
  // More set-up of the queue's engine sessions, after the window's own
  // (tests: a slower link), for the following connects.
  void SetTransferSetup(TqvJobSessionSetup ASetup) { FTransferSetup = std::move(ASetup); }

signals:
  // The window is closed for good.
  void Closed();
  void RemoteListed();
  void LocalListed();

protected:
  void closeEvent(QCloseEvent* AEvent) override;
  bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
  void CreateActions();
  void CreateMenus();
  QWidget* CreateConnectBar();
  QWidget* CreateLocalPane();
  QWidget* CreateRemotePane();
  void ConnectSession();
  void UpdateControls();
  void ConnectWithSecrets(const TqvSite& ASite, const TqvSiteSecrets& ASecrets);
  void RememberRecent(const TqvSite& ASite);
  void FillSitesMenus();
  void ShowStatus(const QString& AText);
  void ShowError(const QString& AText);

  // The pane that last had the focus, or the one a context menu is for.
  bool RemoteActive() const { return FRemoteActive; }
  QStringList SelectedLocalPaths() const;
  std::vector<int> SelectedRemoteRows() const;
  void OpenSelected();
  void GoUp();
  void Refresh();
  void RefreshRemote();
  void Download();
  void Upload();
  void RenameSelected();
  void DeleteSelected();
  void NewFolder();
  void ChangePermissions();
  void CopyUrl();
  void DownloadEntries(const QStringList& AEntries, const QString& ALocalFolder);
  void UploadPaths(const QStringList& ALocalPaths, const QString& ARemoteFolder);
  void ShowContextMenu(bool ARemote, const QPoint& AAt);
  void TransferFinished(const QString& ALocalPath, const QString& ARemotePath, bool AUpload, bool AOk);

  TqvAppSettings FSettings;
  TqvAppDialogs& FDialogs;
  TqvPasswordStore& FPasswords;
  TqvSiteFile FSiteFile;
  TqvSite FSite;
  TqvSiteSecrets FSecrets;
  QString FStartPasswordSite, FStartPassword;
  int FConnectTimeOut = 0, FReplyTimeOut = 0;
  TqvJobSessionSetup FTransferSetup;
  bool FRemoteActive = false;
  bool FClosing = false;
  // Secrets being read for a connect; a newer connect makes an older
  // answer stale.
  int FConnectTicket = 0;
  // For the status of the next listing: a reconnect, unreadable lines.
  QStringList FStatusNotes;
  // Uploads finished: the remote pane is listed again, once for a burst.
  QTimer* FRemoteRefresh;

  TqvClientCertificates* FCertificates;
  // What the queue's engine sessions reach on their threads; cleared when
  // the window goes, as a job that does not end in time outlives it.
  struct TqvSessionHooks;
  std::shared_ptr<TqvSessionHooks> FHooks;
  std::unique_ptr<TqvRemoteSession> FSession;
  std::unique_ptr<TqvClientTransfers> FTransfers;
  TqvRemoteModel* FRemoteModel;
  TqvClientLocalModel* FLocalModel;
  TqvProtocolLog* FLog;

  QLineEdit *edtHost, *edtUser, *edtPassword, *edtLocalPath, *edtRemotePath;
  QSpinBox* spnPort;
  QPushButton *btnConnect, *btnDisconnect;
  QTreeView *tvLocal, *tvRemote;
  QTabWidget* tabBottom;
  QLabel* lblState;
  QMenu *mnuRecent, *mnuSites;
  QAction *actSiteManager, *actDisconnect, *actQuit, *actRefresh, *actUp, *actOpen, *actDownload, *actUpload,
      *actRename, *actDelete, *actNewFolder, *actPermissions, *actCopyUrl, *actShowLog;
};

}  // namespace qv
