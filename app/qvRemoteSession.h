// The window's browsing session: one TqvFtp on a thread of its own that
// logs in, lists folders and runs the folder commands (MKD, RNFR/RNTO,
// DELE, RMD, a recursive delete, SITE CHMOD). The window calls it from the
// UI thread; each call queues a command, and the results come back as
// signals on the UI thread. Transfers do not run here (the queue's engine
// has sessions of its own).
//
// A server that closed the connection (idle time-out: a 421, or just the
// close) is reconnected once with the site and secrets of the connect
// (kept in memory for this connection only), back in the folder it was
// in, and the command runs; a command that may have changed something
// before the connection went is not repeated.
//
// Stopping: Disconnect cuts what runs at once (no QUIT inside the wait of
// another command, as a server that hangs would never answer it) and ends
// an idle session with QUIT; what the cut call then fails with is ours and
// is not reported.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/qvSites.h"
#include "base/qvMessageQueue.h"

namespace qv {

class TqvCertificate;
class TqvFtp;

// One entry of a remote folder, as the listing gave it.
struct TqvRemoteEntry {
  QString Name;
  bool Folder = false;
  bool Link = false;
  qint64 Size = -1;  // -1: not known
  QDateTime Modified;  // invalid: not known
  QString Permissions;  // "drwxr-xr-x" from LIST, "0755" from MLSD's unix.mode
  QString Owner;
  QString LinkTarget;
};

// What the protocol log shows of a line.
enum class TqvLogKind : int { lkCommand, lkReply, lkEvent, lkError };

// Whether the server takes SITE CHMOD: it says so (SITE HELP) or refused it.
enum class TqvChmodSupport : int { csUnknown, csOffered, csRefused };

// The answer to a certificate that failed verification. cvWarned: refused,
// and the user was told why already (a trusted certificate changed), so the
// failed login that follows says nothing new.
enum class TqvCertificateVerdict : int { cvAccepted, cvRejected, cvWarned };

// The certificate check of a session: called on the session's thread while
// the TLS handshake waits.
using TqvRemoteCertificateCheck = std::function<TqvCertificateVerdict(
    const TqvSite& ASite, TqvCertificate& ACertificate, const std::string& AStatusText)>;

class TqvRemoteSession : public QObject {
  Q_OBJECT
public:
  explicit TqvRemoteSession(QObject* AParent = nullptr);
  // Cuts what runs and waits for the thread (bounded by the cut).
  ~TqvRemoteSession() override;

  // Before Connect; called on the session's thread.
  void SetCertificateCheck(TqvRemoteCertificateCheck ACheck);
  // Time-outs of the following connects, in ms (0: the library's).
  void SetTimeOuts(int AConnectMs, int AReplyMs);

  // Logs in and lists ARemoteDir (empty: the folder of the login).
  void Connect(const TqvSite& ASite, const TqvSiteSecrets& ASecrets, const QString& ARemoteDir);
  void Disconnect();
  // CWD into the folder, PWD, and the listing.
  void List(const QString& APath);
  void MakeFolder(const QString& APath);
  void Rename(const QString& AFrom, const QString& ATo);
  // A folder with ARecursive: everything in it first.
  void Delete(const QString& APath, bool AFolder, bool ARecursive);
  // SITE CHMOD with an octal mode ("644").
  void ChangeMode(const QString& APath, const QString& AMode);

  bool Connected() const { return FConnected; }
  // A command runs or waits.
  bool Busy() const { return FBusy; }
  const TqvSite& Site() const { return FSite; }
  QString CurrentDir() const { return FCurrentDir; }
  TqvChmodSupport ChmodSupport() const { return FChmod; }

  // Called on the UI thread when Disconnect cuts what runs (a certificate
  // question that waits for the UI thread ends with it).
  std::function<void()> OnCut;

signals:
  void StateChanged();
  void LoggedIn(const QString& AHomeDir);
  void Listed(const QString& APath, const QVector<qv::TqvRemoteEntry>& AEntries);
  // A folder command is done: the listing of AFolder is out of date.
  void Changed(const QString& AFolder);
  // In words for the user: host, file and the server's reply.
  void Failed(const QString& AText);
  void Disconnected();
  // The server had closed the connection and it was opened again.
  void Reconnected(const QString& AText);
  // Lines of the listing of APath that could not be read (ACount of them).
  void ListingSkipped(const QString& APath, int ACount);
  void LogLine(qv::TqvLogKind AKind, const QString& AText);

private:
  struct TqvCommand {
    std::function<void()> Run;
    int Epoch = 0;
  };
  void Queue(std::function<void()> ARun);
  void ThreadMain();
  void OnMessage(TqvMessage& AMessage);
  void CutConnection();
  // The running command was cut by a Disconnect after it was queued.
  bool Cut() const { return FRunningEpoch != FEpoch; }
  // Runs on the session's thread: the steps of the commands.
  void DoConnect(const TqvSite& ASite, const TqvSiteSecrets& ASecrets, const QString& ARemoteDir);
  // A new FFtp with the site, the secrets and the session's hooks.
  void MakeFtp(const TqvSite& ASite, const TqvSiteSecrets& ASecrets);
  // Runs ABody as the command AWhat, reconnecting once when the server had
  // closed the connection. AChanges: the folder it may change (empty: it
  // changes nothing), so it is not repeated unless the server refused it
  // (421) before it did anything; ARefreshOnFailure: that folder is listed
  // again after any failure.
  void RunCommand(const QString& AWhat, const QString& AChanges, bool ARefreshOnFailure,
                  const std::function<void()>& ABody);
  // The connection was closed (or is closing) by the server while idle.
  bool ClosedWhileIdle();
  // AIdle: the server closed it between commands (a 421 to the next one too).
  bool Reconnect(bool AIdle);
  void DoList(const QString& APath);
  void ListNow(const QString& APath);
  void LogSkippedLines(const QString& APath, const std::vector<std::string>& AUnread);
  void DoDeleteTree(const std::string& APath);
  void DoClose();
  void Fail(const QString& AWhat, const std::exception& AError);
  bool CheckConnected(const QString& AWhat);
  void Post(std::function<void()> AOnUi);
  void Log(TqvLogKind AKind, const QString& AText);
  void SetConnected(bool AValue);

  // Owned by the UI thread.
  TqvSite FSite;
  QString FCurrentDir;
  TqvChmodSupport FChmod = TqvChmodSupport::csUnknown;
  bool FConnected = false;
  bool FBusy = false;
  int FPending = 0;  // commands queued or running, as the UI thread counts them

  // Shared.
  std::mutex FLock;
  std::deque<TqvCommand> FCommands;
  bool FStop = false;
  std::atomic<int> FEpoch{0};  // one more for each cut
  std::atomic<int> FRunningEpoch{0};
  std::atomic<TqvMessageWindow> FWindow{0};
  std::atomic<int> FConnectTimeOut{0}, FReplyTimeOut{0};
  TqvRemoteCertificateCheck FCertificateCheck;

  // The session's thread only.
  std::unique_ptr<TqvFtp> FFtp;
  TqvSite FThreadSite;
  TqvSiteSecrets FThreadSecrets;  // for a reconnect; cleared with the connection
  QString FThreadDir;  // the folder listed last
  int FSentInCommand = 0;  // lines sent since the command began
  bool FServerSpoke = false;  // the server sent something while idle
  QStringList FSecretsToMask;
  bool FInOperation = false;
  bool FCertificateWarned = false;
  std::thread FThread;
};

}  // namespace qv

Q_DECLARE_METATYPE(qv::TqvRemoteEntry)
