// The main window: login fields, proxy fields, the remote directory list and
// the transfer buttons over one TqvFtp. Every handler calls the FTP client
// directly; its waits keep the window's events flowing (TqvQtMessagePump), so
// Abort, Logout and closing work while an operation runs.
#pragma once

#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "app/DemoBaseFormUnit.h"
#include "app/qvAppOptions.h"
#include "app/qvAppSettings.h"
#include "ftp/qvFtp.h"
#include "tls/qvTrustedCertificates.h"

namespace qv {

class TqvAppDialogs;
class TqvCertificate;
class TqvFtpFileInfo;

class TMainForm : public TqvDemoBaseForm {
  Q_OBJECT
public:
  TMainForm(const TqvAppSettings& ASettings, TqvAppDialogs& ADialogs, QWidget* AParent = nullptr);
  ~TMainForm() override;

  void ApplyPreset(const TqvSessionPreset& APreset);
  TqvFtp& Ftp() { return qvFTP; }
  // An FTP operation of a handler is running (we are inside its wait).
  bool Busy() const { return FDepth > 0; }

  // The raw bytes of a list entry as the server sent them.
  static constexpr int RawNameRole = Qt::UserRole;

signals:
  // The window is closed for good (after a running operation unwound).
  void Closed();

protected:
  QString GetSupportAddress() const override { return FSettings.SupportAddress; }
  void showEvent(QShowEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;

private:
  void CreateControls();
  void CreateLoginControls();
  void CreateProxyControls();
  void SelectProxyType(TqvFtpProxyType AType);
  void CreateEncryptionControls();
  void CreateListControls();
  void CreateButtons();
  QLabel* AddLabel(const char* AName, const char* ACaption, int ALeft, int ATop);
  QLineEdit* AddEdit(const char* AName, const QString& AText, const QRect& AGeometry);
  QPushButton* AddButton(const char* AName, const char* ACaption, int ATop, void (TMainForm::*AHandler)(),
                         bool AExclusive);
  void ConnectFtpEvents();

  // Runs one handler: exceptions go to an error box, a logout or close
  // asked for meanwhile is finished once the outermost handler returns. An
  // exclusive handler does nothing while another operation runs (one FTP
  // conversation at a time); its buttons are disabled meanwhile.
  void RunHandler(const std::function<void()>& AHandler, bool AExclusive);
  void ShowException(const std::exception& AError);
  void ShowMessage(const QString& AText);
  void FinishClose();
  // Ends every wait of the running operation at once (a login or command
  // that hangs, a transfer): the errors that follow are our own doing.
  void CutConnection();
  void Logout();

  void UpdateControls();
  void btnLoginClick();
  void AssignSessionFields();
  void AssignProxyFields();
  void FillStartDir();
  void OpenStartDir();
  void btnLogoutClick();
  void btnOpenDirClick();
  void lbListDblClick();
  void btnGoUpClick();
  void btnAbortClick();
  void btnDownloadClick();
  void DownloadInto(const QByteArray& AEntry, const QString& AFileName);
  void btnUploadClick();
  void UploadFrom(const QString& AFileName);
  // The user stopped a transfer that had not moved all its bytes.
  bool StoppedShort(std::int64_t ADone, std::int64_t ATotal) const;
  QString KeepPartOnServer(const std::string& ARemoteName);
  void OpenDir(QByteArray APath);
  void RefreshList();
  QByteArray SelectedEntry() const;
  void StartProgress(std::int64_t AMaximum);
  void qvFTPDirectoryListing(TqvFtpFileInfo& AFileInfo);
  void qvFTPProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
  void qvFTPVerifyServer(TqvCertificate* ACertificate, const std::string& AStatusText, bool& AVerified);
  // The store's verdict; a store that cannot be read is reported and
  // knows nothing.
  TqvTrustLookup LookupTrusted(const std::string& AFingerprint);
  void RememberTrusted(const std::string& AFingerprint);
  bool AskAboutCertificate(TqvCertificate& ACertificate, const std::string& AStatusText,
                           const std::string& AFingerprint);

  TqvAppSettings FSettings;
  TqvFtp qvFTP;
  int FDepth = 0;
  bool FCloseRequested = false;
  bool FClosed = false;
  // Abort, Logout or closing asked the running operation to stop.
  bool FStopRequested = false;
  // We cut the connection under the running operation.
  bool FConnectionCut = false;
  // Logout was clicked while an operation ran: done once it returned.
  bool FLogoutPending = false;
  // A download, upload or listing runs: Abort sends ABOR.
  bool FTransferring = false;
  std::int64_t FProgressBytes = 0;
  // Bits the 64-bit progress values are shifted by to fit the bar's int.
  int FProgressShift = 0;
  // Server certificates accepted for this session (server and SHA-1), so
  // data connections and later logins do not ask again.
  std::set<std::pair<std::string, std::string>> FAcceptedCertificates;
  // Certificates the user chose to always trust, shared with portulan-ftp.
  TqvTrustedCertificates FTrusted;
  // The login was refused for a changed certificate, and the user told so:
  // the verification error that follows says nothing new.
  bool FCertificateRefused = false;

  QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label7, *Label8, *Label9, *Label10, *Label11, *Label12;
  QLineEdit *edtServer, *edtPort, *edtUser, *edtPassword, *edtStartDir;
  QLineEdit *edtProxyServer, *edtProxyPort, *edtProxyUser, *edtProxyPassword;
  QCheckBox *cbPassiveMode, *cbAsciiMode;
  QComboBox *cbProxyType, *cbEncryption;
  QFrame* Bevel1;
  QListWidget* lbList;
  QProgressBar* ProgressBar;
  QPushButton *btnLogin, *btnLogout, *btnOpenDir, *btnGoUp, *btnDownload, *btnUpload, *btnAbort;
};

}  // namespace qv
