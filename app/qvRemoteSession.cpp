/*
 * Carries each public call from the UI thread to a worker thread and its results back. Queue
 * stores a closure with the current epoch in FCommands, ThreadMain takes closures one at a time,
 * and Post sends results to the UI thread in order, so a command's signals come before its end is
 * counted. The folder commands and listings pass through RunCommand, which checks the connection,
 * reconnects at most once and reports failures. A cut raises FEpoch; the running command, still
 * holding the older number, then sees Cut() as true and ends quietly. FLock guards the queue, the
 * stop flag and the certificate check, while FFtp and the thread's site and secrets belong to the
 * worker alone.
 */
#include "app/qvRemoteSession.h"

#include <QMetaObject>
#include <QTimeZone>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/qvDateTime.h"
#include "base/qvException.h"
#include "base/qvScopeGuard.h"
#include "client/qvTcpCommandClient.h"
#include "ftp/qvFtp.h"
#include "ftp/qvFtpFileInfo.h"
#include "ftp/qvFtpMlsd.h"
#include "tls/qvCertificate.h"
#include "transfer/qvJobPaths.h"
#include "transfer/qvJobRemote.h"

namespace qv {

namespace {

// OnMessage has no branch for this message: its arrival alone ends the wait in ThreadMain, which
// then looks at FCommands again.
constexpr std::uint32_t kMsgWake = WM_USER + 1;
constexpr std::uint32_t kMsgInterrupt = WM_USER + 2;

std::string Bytes(const QString& AText) { return AText.toUtf8().toStdString(); }
QString Text(const std::string& ABytes) { return QString::fromUtf8(ABytes); }

QDateTime ToQDateTime(TqvDateTime AValue) {
  // Zero stands for "no date" and becomes an invalid QDateTime. Other values are read as UTC, and
  // their milliseconds are dropped.
  if (AValue == 0) return {};
  int year, month, day, hour, minute, second, msec;
  DecodeDate(AValue, year, month, day);
  DecodeTime(AValue, hour, minute, second, msec);
  return QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone::utc());
}

// "fact=value;...; name": the value of AFact (case ignored), empty when absent.
QString MlsdFact(const std::string& ALine, const char* AFact) {
  // The facts end at the first space, so a name with ';' or '=' in it is not searched. From
  // "type=file;UNIX.mode=0644; a.txt" the fact "unix.mode" gives "0644". With no space the whole
  // line counts as facts.
  const std::size_t space = ALine.find(' ');
  const QString facts = Text(ALine.substr(0, space));
  for (const QString& fact : facts.split(';', Qt::SkipEmptyParts)) {
    const int eq = fact.indexOf('=');
    if (eq > 0 && fact.left(eq).compare(AFact, Qt::CaseInsensitive) == 0) return fact.mid(eq + 1);
  }
  return {};
}

// A LIST line in the Unix layout: its mode and owner fields.
void UnixFields(const std::string& ALine, QString& APermissions, QString& AOwner) {
  const QStringList fields = Text(ALine).split(' ', Qt::SkipEmptyParts);
  // In "-rw-r--r-- 1 bob users 12 Jan 1 10:00 a.txt" the first field has ten characters and field
  // 2 is "bob". A line of another shape leaves both strings as they were, which is empty for a new
  // entry.
  if (fields.size() < 4 || fields[0].size() != 10 || !QString("-dlbcps").contains(fields[0][0])) return;
  APermissions = fields[0];
  AOwner = fields[2];
}

TqvRemoteEntry MakeEntry(TqvFtpFileInfo& AInfo, const std::string& ASource) {
  TqvRemoteEntry e;
  e.Name = Text(AInfo.FileName());
  e.Folder = AInfo.IsDirectory();
  e.Link = AInfo.IsLink();
  e.Size = e.Folder ? -1 : AInfo.Size();
  e.Modified = ToQDateTime(AInfo.ModifiedDate());
  e.LinkTarget = Text(AInfo.LinkTarget());
  // The class of the parsed entry tells which format the source line has. For MLSD the numeric
  // unix.uid stands in for a missing owner name, and the "perm" letters for a missing mode.
  if (dynamic_cast<TqvFtpMlsdFileInfo*>(&AInfo)) {
    e.Permissions = MlsdFact(ASource, "unix.mode");
    e.Owner = MlsdFact(ASource, "unix.owner");
    if (e.Owner.isEmpty()) e.Owner = MlsdFact(ASource, "unix.uid");
    if (e.Permissions.isEmpty()) e.Permissions = MlsdFact(ASource, "perm");
  } else {
    UnixFields(ASource, e.Permissions, e.Owner);
  }
  return e;
}

// The error of a command whose connection the server closed: its 421, or
// the connection gone before (or during) the reply.
bool ClosedByServer(const std::exception& AError) {
  // A reply error counts as a close only with code 421; another code, such as 550, is the server's
  // answer to the command. The limit error is tested before the socket errors, so it does not
  // count as a close whatever code it carries.
  if (const auto* reply = dynamic_cast<const EqvTcpClientReplyError*>(&AError)) return reply->ErrorCode() == 421;
  if (dynamic_cast<const EqvTcpClientLimitError*>(&AError)) return false;
  if (const auto* socket = dynamic_cast<const EqvSocketError*>(&AError)) {
    const int code = socket->ErrorCode();
    return code == qvConnectionNotActiveCode || code == qvClosedDuringReplyCode || code == ECONNRESET ||
           code == EPIPE;
  }
  return false;
}

// A listing line as the log shows it: bounded, and the bytes no name can
// hold made visible.
QString ShownLine(const std::string& ALine) {
  constexpr std::size_t kMax = 200;
  // The limit counts bytes, so it can fall inside a multi-byte character; fromUtf8 then shows a
  // replacement character there.
  std::string line = ALine.substr(0, kMax);
  QString text;
  // A tab, for example, is shown as \x09 and a DEL as \x7f.
  for (const QChar c : QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())))
    text += c.unicode() < 0x20 || c.unicode() == 0x7F ? QString("\\x%1").arg(c.unicode(), 2, 16, QChar('0'))
                                                       : QString(c);
  return ALine.size() > kMax ? text + "…" : text;
}

}  // namespace

TqvRemoteSession::TqvRemoteSession(QObject* AParent) : QObject(AParent) {
  // Qt needs these types registered before a queued connection can carry them as signal arguments.
  qRegisterMetaType<TqvRemoteEntry>();
  qRegisterMetaType<QVector<TqvRemoteEntry>>();
  qRegisterMetaType<TqvLogKind>();
  // Started in the constructor's body, when the members that ThreadMain uses have been
  // initialized.
  FThread = std::thread([this] { ThreadMain(); });
}

// The order matters: with FStop set and the queue emptied under the lock, the thread finds nothing
// more to run once the cut ends its current command. OnCut is cleared first so that the cut does
// not call back into its owner, and the join keeps the members alive until the thread has left
// them.
TqvRemoteSession::~TqvRemoteSession() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
    FCommands.clear();
  }
  OnCut = nullptr;
  CutConnection();
  FThread.join();
}

// MakeFtp copies the check when it builds a connection, so a new one takes effect at the next
// connect or reconnect and not on the connection already open.
void TqvRemoteSession::SetCertificateCheck(TqvRemoteCertificateCheck ACheck) {
  std::lock_guard<std::mutex> g(FLock);
  FCertificateCheck = std::move(ACheck);
}

void TqvRemoteSession::SetTimeOuts(int AConnectMs, int AReplyMs) {
  FConnectTimeOut = AConnectMs;
  FReplyTimeOut = AReplyMs;
}

// ---------------------------------------------------------------------------
// The UI thread's side

void TqvRemoteSession::Queue(std::function<void()> ARun) {
  // FPending and FBusy need no lock because only the UI thread touches them: here, in Disconnect
  // and in the closure posted at the command's end.
  ++FPending;
  if (!FBusy) {
    FBusy = true;
    emit StateChanged();
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    // The epoch is taken when the command is queued, not when it starts. A Disconnect that comes
    // between the two therefore still marks it as cut.
    FCommands.push_back({[this, ARun = std::move(ARun)] {
      ARun();
      // The UI thread learns the command ended after its results.
      Post([this] {
        FPending = std::max(FPending - 1, 0);
        const bool busy = FPending > 0;
        if (busy != FBusy) {
          FBusy = busy;
          emit StateChanged();
        }
      });
    }, FEpoch});
  }
  // Without a window yet there is nobody to wake: ThreadMain looks at FCommands before it first
  // sleeps and finds the command there.
  if (const TqvMessageWindow w = FWindow) PostMessage(w, kMsgWake, 0, 0);
}

void TqvRemoteSession::Connect(const TqvSite& ASite, const TqvSiteSecrets& ASecrets, const QString& ARemoteDir) {
  // The UI's own fields change at once, so Site() names the new site while the login still waits.
  // The closure takes copies, as it runs later on the other thread.
  FSite = ASite;
  FChmod = TqvChmodSupport::csUnknown;
  FCurrentDir.clear();
  Queue([this, ASite, ASecrets, ARemoteDir] { DoConnect(ASite, ASecrets, ARemoteDir); });
}

// Dropped commands never run and so never post their end, which is why they are subtracted here.
// With one running and two waiting, FPending goes from 3 to 1, and the running one is cut. The
// close must be queued after the cut: it then carries the new epoch and is not cut itself.
void TqvRemoteSession::Disconnect() {
  int dropped = 0;
  {
    std::lock_guard<std::mutex> g(FLock);
    dropped = static_cast<int>(FCommands.size());
    FCommands.clear();
  }
  FPending = std::max(FPending - dropped, 0);
  // Whatever runs now ends with the connection; the QUIT below only for an
  // idle session.
  if (FPending > 0) CutConnection();
  Queue([this] { DoClose(); });
}

void TqvRemoteSession::CutConnection() {
  // Raised before the message is posted, because OnMessage ignores an interrupt while Cut() is
  // still false. A command queued at epoch 0 is cut once this makes it 1; one queued afterwards
  // carries 1 and runs normally.
  ++FEpoch;
  if (const TqvMessageWindow w = FWindow) PostMessage(w, kMsgInterrupt, 0, 0);
  if (OnCut) OnCut();
}

void TqvRemoteSession::List(const QString& APath) {
  Queue([this, APath] { DoList(APath); });
}

void TqvRemoteSession::MakeFolder(const QString& APath) {
  Queue([this, APath] {
    const QString parent = Text(ParentPath(Bytes(APath)));
    RunCommand("make the folder " + APath, parent, false, [this, APath, parent] {
      FFtp->SendCommand("MKD " + Bytes(APath), {257, 250});
      Post([this, parent] { emit Changed(parent); });
    });
  });
}

void TqvRemoteSession::Rename(const QString& AFrom, const QString& ATo) {
  Queue([this, AFrom, ATo] {
    const QString parent = Text(ParentPath(Bytes(AFrom)));
    RunCommand(QString("rename %1 to %2").arg(AFrom, ATo), parent, false, [this, AFrom, ATo, parent] {
      FFtp->SendCommand("RNFR " + Bytes(AFrom), {350});
      // By now two lines have been sent, so a 421 to RNTO no longer passes for a refusal of the
      // first line in RunCommand, and the rename is not repeated.
      FFtp->SendCommand("RNTO " + Bytes(ATo), {250});
      Post([this, parent] { emit Changed(parent); });
    });
  });
}

void TqvRemoteSession::Delete(const QString& APath, bool AFolder, bool ARecursive) {
  Queue([this, APath, AFolder, ARecursive] {
    // Changed names the parent, whose listing shows the deleted entry. It is posted by the body on
    // success, and by RunCommand after a failure because of the true passed below.
    const QString parent = Text(ParentPath(Bytes(APath)));
    // Part of a tree may be gone after a failure: the folder shows what is left.
    RunCommand("delete " + APath, parent, true,
               [this, APath, AFolder, ARecursive, parent] {
                 if (!AFolder)
                   FFtp->SendCommand("DELE " + Bytes(APath), {250});
                 else if (ARecursive)
                   DoDeleteTree(Bytes(APath));
                 else
                   FFtp->SendCommand("RMD " + Bytes(APath), {250});
                 Post([this, parent] { emit Changed(parent); });
               });
  });
}

void TqvRemoteSession::ChangeMode(const QString& APath, const QString& AMode) {
  Queue([this, APath, AMode] {
    const QString parent = Text(ParentPath(Bytes(APath)));
    RunCommand("change the permissions of " + APath, parent, false, [this, APath, AMode, parent] {
      try {
        FFtp->SendCommand("SITE CHMOD " + Bytes(AMode) + " " + Bytes(APath), {200, 250});
      } catch (const EqvTcpClientReplyError&) {
        // 500/502: the server does not know the command at all; the window
        // stops offering it for this session.
        const int code = FFtp ? FFtp->LastResponseCode() : 0;
        if (code == 500 || code == 502) Post([this] { FChmod = TqvChmodSupport::csRefused; });
        // Thrown on so that RunCommand still reports the failure; only the refusal itself is
        // remembered here.
        throw;
      }
      Post([this, parent] { emit Changed(parent); });
    });
  });
}

void TqvRemoteSession::Post(std::function<void()> AOnUi) {
  // Queued, so the closure runs later in the UI thread's event loop and in the order of posting.
  // It must hold copies of what it needs, not references to the worker's locals.
  QMetaObject::invokeMethod(this, std::move(AOnUi), Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// The session's thread

void TqvRemoteSession::ThreadMain() {
  TqvMessageQueue& queue = TqvMessageQueue::Current();
  // Made on this thread, so its messages are handled here, either while idle or inside the waits
  // of a command. FWindow is set only when the window exists.
  const TqvMessageWindow window = AllocateMessageWindow([this](TqvMessage& AMessage) { OnMessage(AMessage); });
  FWindow = window;
  for (;;) {
    TqvCommand command;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FStop) break;
      if (!FCommands.empty()) {
        command = std::move(FCommands.front());
        FCommands.pop_front();
      }
    }
    if (command.Run) {
      // Set before the command runs, since Cut() compares this number with FEpoch. If a Disconnect
      // came after the command left the queue, Cut() is true from its first step.
      FRunningEpoch = command.Epoch;
      IgnoreErrors<TqvAnyError>("every command reports its own failure", command.Run);
      continue;
    }
    // Idle: asleep until a command, a cut or a timer (keep-alive) wakes us.
    MsgWaitForObjects(nullptr, 0, queue.MsUntilNextTimer(), true);
    queue.DispatchPending();
  }
  if (FFtp) {
    // The window goes: no QUIT that could wait for a server.
    FFtp->SetInProgress(true);
    IgnoreErrors<TqvAnyError>("the window is closing", [this] { FFtp->Close(); });
    FFtp.reset();
  }
  // Cleared before the release, so that later calls to Queue or CutConnection find no window to
  // post to.
  FWindow = 0;
  ReleaseMessageWindow(window);
}

void TqvRemoteSession::OnMessage(TqvMessage& AMessage) {
  // An interrupt can arrive late, when its command has ended or the next one runs. FInOperation
  // rules out the first case and Cut() the second, so an idle or newer connection is not closed by
  // it.
  if (AMessage.Msg != kMsgInterrupt || !FFtp || !FInOperation || !Cut()) return;
  // Inside the wait of a command: closed as during a transfer, without
  // QUIT, so the wait ends at once.
  const bool busy = FFtp->InProgress();
  FFtp->SetInProgress(true);
  IgnoreErrors<TqvAnyError>("the command it interrupts ends quietly", [this] { FFtp->Close(); });
  FFtp->SetInProgress(busy);
}

void TqvRemoteSession::Log(TqvLogKind AKind, const QString& AText) {
  QString text = AText;
  // The library masks PASS already; what a proxy or account login sends
  // in other words is masked by the secrets themselves.
  static const char* const secretCommands[] = {"PASS ", "ACCT "};
  // Both prefixes are five characters long, so left(5) keeps the command word and its space and
  // drops the rest.
  for (const char* command : secretCommands)
    if (AKind == TqvLogKind::lkCommand && text.startsWith(command, Qt::CaseInsensitive))
      text = text.left(5) + "****";
  for (const QString& secret : FSecretsToMask)
    if (!secret.isEmpty()) text.replace(secret, "****");
  Post([this, AKind, text] { emit LogLine(AKind, text); });
}

void TqvRemoteSession::SetConnected(bool AValue) {
  // The comparison is made on the UI thread, which owns FConnected. Repeated reports of the same
  // state emit nothing, so one loss gives one Disconnected.
  Post([this, AValue] {
    if (FConnected == AValue) return;
    FConnected = AValue;
    emit StateChanged();
    if (!AValue) emit Disconnected();
  });
}

void TqvRemoteSession::Fail(const QString& AWhat, const std::exception& AError) {
  // A lost connection is recorded even for a cut command; only the message to the user is held
  // back.
  const bool cut = Cut();
  const bool lost = FFtp && !FFtp->Active();
  if (lost) SetConnected(false);
  // The failure of a call we cut is no news: the user asked for it.
  if (cut) return;
  QString reason = QString::fromUtf8(AError.what()).trimmed();
  if (reason.isEmpty()) reason = "no reason given";
  const QString text = QString("Could not %1 on %2: %3").arg(AWhat, FThreadSite.Host, reason) +
                       (lost ? QString("\nThe connection to %1 is closed.").arg(FThreadSite.Host) : QString());
  Log(TqvLogKind::lkError, text);
  Post([this, text] { emit Failed(text); });
}

bool TqvRemoteSession::CheckConnected(const QString& AWhat) {
  if (FFtp && FFtp->Active()) return true;
  if (!Cut()) {
    const QString text = QString("Could not %1: not connected.").arg(AWhat);
    Post([this, text] { emit Failed(text); });
  }
  return false;
}

void TqvRemoteSession::MakeFtp(const TqvSite& ASite, const TqvSiteSecrets& ASecrets) {
  FFtp = std::make_unique<TqvFtp>();
  TqvFtp& ftp = *FFtp;
  // A cut reaches the waits as a message of this thread.
  ftp.SetDisableGuiProcessing(false);
  ApplySite(ASite, ftp);
  ApplySecrets(ASite, ASecrets, ftp);
  if (FConnectTimeOut > 0) ftp.SetConnectTimeOut(FConnectTimeOut);
  if (FReplyTimeOut > 0) ftp.SetTimeOut(FReplyTimeOut);
  ftp.SetListingCommand(lcAuto);
  // The reply list grows through a transfer (150, then 226): each line
  // is logged once.
  auto logged = std::make_shared<int>(0);
  // The counter is shared by both hooks and starts again with each line sent. For a transfer the
  // 150 makes the list one line long and sets it to 1; when the 226 makes it two, only index 1 is
  // logged.
  ftp.OnSendCommand = [this, logged](void*, const std::string& AText) {
    *logged = 0;
    ++FSentInCommand;
    Log(TqvLogKind::lkCommand, Text(AText.substr(0, AText.find_last_not_of("\r\n") + 1)));
  };
  ftp.OnReceiveResponse = [this, logged](void*, TqvStringList& AList) {
    if (AList.Count() < *logged) *logged = 0;
    for (int i = *logged; i < AList.Count(); ++i) Log(TqvLogKind::lkReply, Text(AList[i]));
    *logged = AList.Count();
  };
  // Copied so that the check runs without FLock. It may wait for the UI thread, which itself needs
  // that lock in Queue and Disconnect; holding it meanwhile could block both.
  TqvRemoteCertificateCheck check;
  {
    std::lock_guard<std::mutex> g(FLock);
    check = FCertificateCheck;
  }
  ftp.OnVerifyServer = [this, check](void*, TqvCertificate* ACertificate, const std::string& AStatusText, int,
                                     bool& AVerified) {
    if (AVerified || !ACertificate) return;
    Log(TqvLogKind::lkEvent, QString("TLS: the certificate of %1 (%2) did not pass verification: %3")
                                 .arg(FThreadSite.Host, Text(ACertificate->SubjectDisplayName()), Text(AStatusText)));
    // With no check set, or after a cut, the certificate is refused without a question.
    const TqvCertificateVerdict verdict =
        check && !Cut() ? check(FThreadSite, *ACertificate, AStatusText) : TqvCertificateVerdict::cvRejected;
    AVerified = verdict == TqvCertificateVerdict::cvAccepted;
    if (verdict == TqvCertificateVerdict::cvWarned) FCertificateWarned = true;
    Log(TqvLogKind::lkEvent, AVerified ? "TLS: certificate accepted" : "TLS: certificate refused");
  };
}

void TqvRemoteSession::DoConnect(const TqvSite& ASite, const TqvSiteSecrets& ASecrets, const QString& ARemoteDir) {
  // Must come before the assignments below: DoClose empties the thread's secrets and folder, and
  // its log line names the old host.
  if (FFtp && FFtp->Active()) DoClose();
  FThreadSite = ASite;
  FThreadSecrets = ASecrets;
  FThreadDir.clear();
  FCertificateWarned = false;
  FSecretsToMask.clear();
  // Shorter values are left out, as Log replaces them wherever they occur: masking "a" would make
  // the log unreadable. The list is filled before Open, so the login lines are masked too.
  for (const QString& s : {ASecrets.Password, ASecrets.Account, ASecrets.ProxyPassword, ASecrets.FirewallPassword})
    if (s.size() >= 3) FSecretsToMask << s;
  MakeFtp(ASite, ASecrets);
  TqvFtp& ftp = *FFtp;
  Log(TqvLogKind::lkEvent, QString("Connecting to %1 port %2%3")
                               .arg(ASite.Host)
                               .arg(ASite.Port)
                               .arg(ASite.Protocol == TqvSiteProtocol::spFtp          ? ""
                                    : ASite.Protocol == TqvSiteProtocol::spExplicitFtps ? " (explicit TLS)"
                                                                                        : " (implicit TLS)"));
  FInOperation = true;
  auto end = OnScopeExit([this] { FInOperation = false; });
  std::string home;
  try {
    ftp.Open();
    Log(TqvLogKind::lkEvent, QString("Logged in to %1 as %2").arg(ASite.Host, Text(ftp.UserName())));
    IgnoreErrors<EqvTcpClientReplyError>("without PWD, paths start at the root", [&] { home = ftp.GetCurrentDir(); });
    if (home.empty()) home = "/";
  } catch (const std::exception& e) {
    FInOperation = false;
    // A half-made connection goes without QUIT.
    ftp.SetInProgress(true);
    IgnoreErrors<TqvAnyError>("the login failed already", [&] { ftp.Close(); });
    ftp.SetInProgress(false);
    if (!Cut()) {
      QString reason = QString::fromUtf8(e.what()).trimmed();
      const QString text = QString("Could not log in to %1 port %2 as %3: %4")
                               .arg(ASite.Host)
                               .arg(ASite.Port)
                               .arg(Text(ftp.UserName()), reason);
      Log(TqvLogKind::lkError, text);
      // After the warning about a changed certificate the error is no news.
      if (!FCertificateWarned) Post([this, text] { emit Failed(text); });
    } else {
      Log(TqvLogKind::lkEvent, "Login stopped");
    }
    FThreadSecrets = {};
    Post([this] { emit Disconnected(); });
    return;
  }
  // SITE HELP names the SITE commands on most servers; a server that
  // does not answer it is asked by trying (a 500/502 refusal is kept).
  TqvChmodSupport chmod = TqvChmodSupport::csUnknown;
  IgnoreErrors<EqvSocketError>("without SITE HELP, SITE CHMOD is tried", [&] {
    ftp.SendCommand("SITE HELP", {211, 214});
    chmod = QString::fromStdString(ftp.Response().Text()).contains("CHMOD", Qt::CaseInsensitive)
                ? TqvChmodSupport::csOffered
                : TqvChmodSupport::csRefused;
  });
  if (!ftp.Active()) {
    Fail("log in", EqvSocketError("The server closed the connection", -6));
    return;
  }
  const QString homeDir = Text(home);
  FThreadDir = homeDir;
  Post([this, homeDir, chmod] {
    FChmod = chmod;
    FConnected = true;
    FCurrentDir = homeDir;
    emit StateChanged();
    emit LoggedIn(homeDir);
  });
  // The login is over; the listing below goes through RunCommand, which sets the flag again for
  // itself.
  FInOperation = false;
  DoList(ARemoteDir.isEmpty() ? homeDir : ARemoteDir);
}

void TqvRemoteSession::DoList(const QString& APath) {
  // Listing changes nothing: after a reconnect it runs again.
  RunCommand("list " + APath, QString(), false, [this, APath] { ListNow(APath); });
}

void TqvRemoteSession::ListNow(const QString& APath) {
  TqvFtp& ftp = *FFtp;
  // Local to each run, so when RunCommand repeats the listing after a reconnect, entries from the
  // broken first run do not appear twice.
  QVector<TqvRemoteEntry> entries;
  // Lines with no name the parsers could read; a "total" line is no entry.
  std::vector<std::string> unread;
  ftp.OnDirectoryListing = [&](void*, TqvFtpFileInfo& AInfo, const std::string& ASource) {
    const std::string& name = AInfo.FileName();
    if (name.empty()) {
      const QString line = Text(ASource).trimmed();
      if (!line.isEmpty() && !line.startsWith("total ", Qt::CaseInsensitive)) unread.push_back(ASource);
      return;
    }
    if (name == "." || name == "..") return;
    entries.push_back(MakeEntry(AInfo, ASource));
  };
  // The hook refers to locals of this method, so it must be gone on every way out, also when a
  // command below throws.
  auto unhook = OnScopeExit([&] { ftp.OnDirectoryListing = nullptr; });
  ftp.ChangeDir(Bytes(APath));
  std::string dir = Bytes(APath);
  IgnoreErrors<EqvTcpClientReplyError>("without PWD, the path asked for", [&] { dir = ftp.GetCurrentDir(); });
  // The empty argument lists the current folder, so the ChangeDir above has to succeed first. The
  // path shown is the one PWD gave, which may differ from the one asked for.
  ftp.ListDirectory("");
  const TqvStringList& skipped = ftp.SkippedListingLines();
  for (int i = 0; i < skipped.Count(); ++i) unread.push_back(skipped[i]);
  const QString path = Text(dir);
  FThreadDir = path;
  if (!unread.empty()) LogSkippedLines(path, unread);
  Post([this, path, entries, count = static_cast<int>(unread.size())] {
    FCurrentDir = path;
    if (count > 0) emit ListingSkipped(path, count);
    emit Listed(path, entries);
  });
}

void TqvRemoteSession::LogSkippedLines(const QString& APath, const std::vector<std::string>& AUnread) {
  constexpr std::size_t kShown = 5;
  const int count = static_cast<int>(AUnread.size());
  Log(TqvLogKind::lkError, QString("%1 %2 of the listing of %3 could not be read:")
                               .arg(count)
                               .arg(count == 1 ? "line" : "lines", APath));
  // With seven unread lines, five are logged and the last line says "… and 2 more".
  for (std::size_t i = 0; i < AUnread.size() && i < kShown; ++i)
    Log(TqvLogKind::lkError, "  " + ShownLine(AUnread[i]));
  if (AUnread.size() > kShown) Log(TqvLogKind::lkError, QString("  … and %1 more").arg(AUnread.size() - kShown));
}

bool TqvRemoteSession::ClosedWhileIdle() {
  FServerSpoke = false;
  if (!FFtp) return false;
  if (!FFtp->Active()) return true;
  const int fd = FFtp->GetConnection().NetworkEvent().Handle();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A zero time-out makes this a look, not a wait: nothing to read means the connection is still
  // taken as open.
  if (::poll(&p, 1, 0) <= 0) return false;
  // Idle, a server speaks only to say goodbye: a 421 or the close. What
  // TLS hides is left to the command's reply.
  FServerSpoke = true;
  char head[4] = {};
  // Peeked, not read: the bytes stay in the socket for the library, which would otherwise miss the
  // start of a reply.
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (p.revents & (POLLHUP | POLLERR))) return true;
  // Only plain FTP shows its reply code here; under TLS the bytes are encrypted. FServerSpoke then
  // stays true with a false result, and RunCommand uses it if the command fails.
  return FThreadSite.Protocol == TqvSiteProtocol::spFtp && n >= 3 && std::string(head, 3) == "421";
}

bool TqvRemoteSession::Reconnect(bool AIdle) {
  const QString why =
      AIdle ? QString("the server had closed the idle connection") : QString("the server had closed the connection");
  Log(TqvLogKind::lkEvent,
      QString("The connection to %1 was closed by the server; reconnecting").arg(FThreadSite.Host));
  if (FFtp) {
    // What is left of it goes without QUIT.
    FFtp->SetInProgress(true);
    IgnoreErrors<TqvAnyError>("the server closed it already", [this] { FFtp->Close(); });
    FFtp.reset();
  }
  FCertificateWarned = false;
  MakeFtp(FThreadSite, FThreadSecrets);
  TqvFtp& ftp = *FFtp;
  FInOperation = true;
  auto end = OnScopeExit([this] { FInOperation = false; });
  try {
    ftp.Open();
    // Back in the folder it was in; one that went meanwhile is the listing's to report.
    if (!FThreadDir.isEmpty())
      IgnoreErrors<EqvTcpClientReplyError>("the command names its own paths",
                                           [&] { ftp.ChangeDir(Bytes(FThreadDir)); });
  } catch (const std::exception& e) {
    ftp.SetInProgress(true);
    IgnoreErrors<TqvAnyError>("the reconnect failed already", [&] { ftp.Close(); });
    // Read before the reset, because ftp refers to the object that FFtp owns.
    const QString user = Text(ftp.UserName());
    FFtp.reset();
    FThreadSecrets = {};
    FSecretsToMask.clear();
    if (Cut()) {
      Log(TqvLogKind::lkEvent, "Reconnect stopped");
    } else {
      const QString text = QString("Could not reconnect to %1 port %2 as %3: %4\nThe connection to %1 is closed (%5).")
                               .arg(FThreadSite.Host)
                               .arg(FThreadSite.Port)
                               .arg(user, QString::fromUtf8(e.what()).trimmed(), why);
      // The log takes only the first line of the text; the user's message keeps the second, with
      // the reason for the close.
      Log(TqvLogKind::lkError, text.section('\n', 0, 0));
      if (!FCertificateWarned) Post([this, text] { emit Failed(text); });
    }
    SetConnected(false);
    // Posted after SetConnected, so handlers of Disconnected can still read the folder the session
    // was in.
    Post([this] { FCurrentDir.clear(); });
    return false;
  }
  const QString text = "Reconnected: " + why;
  Log(TqvLogKind::lkEvent, QString("%1 (%2 as %3)").arg(text, FThreadSite.Host, Text(ftp.UserName())));
  Post([this, text] { emit Reconnected(text); });
  return true;
}

void TqvRemoteSession::RunCommand(const QString& AWhat, const QString& AChanges, bool ARefreshOnFailure,
                                  const std::function<void()>& ABody) {
  const QString refresh = ARefreshOnFailure ? AChanges : QString();
  bool reconnected = false;
  // A close noticed here costs nothing: no line of the command has gone out, so even a changing
  // command can follow the reconnect.
  if (FFtp && ClosedWhileIdle() && !Cut()) {
    if (!Reconnect(true)) return;
    reconnected = true;
  }
  if (!CheckConnected(AWhat)) return;
  // Set only now, because Reconnect clears the flag when it returns. Without it OnMessage would
  // ignore a cut during the body.
  FInOperation = true;
  auto end = OnScopeExit([this] { FInOperation = false; });
  FSentInCommand = 0;
  try {
    ABody();
    return;
  } catch (const std::exception& e) {
    // A command that already had its reconnect gets no second one, so a server that keeps closing
    // cannot cause a loop.
    if (reconnected || Cut() || !ClosedByServer(e)) {
      Fail(AWhat, e);
      if (!refresh.isEmpty() && FFtp && FFtp->Active()) Post([this, refresh] { emit Changed(refresh); });
      return;
    }
    // Nothing was done when the server refused the first line with its
    // 421, or it had spoken (TLS: its goodbye) before that line went.
    const bool refusedFirst = FSentInCommand <= 1 &&
                              (dynamic_cast<const EqvTcpClientReplyError*>(&e) || FServerSpoke);
    // An MKD answered with 421 counts one line sent and a reply error, so it is repeated. An MKD
    // that meets a reset with no earlier word from the server may have been done, so it is not. A
    // listing has no AChanges and is always repeated.
    if (!AChanges.isEmpty() && !refusedFirst) {
      // It may have been done before the connection went: not repeated,
      // the folder shows what happened.
      QString reason = QString::fromUtf8(e.what()).trimmed();
      const QString text = QString("Could not %1 on %2: %3\nThe connection was closed during the command; it was "
                                   "not repeated, check the folder.")
                               .arg(AWhat, FThreadSite.Host, reason.isEmpty() ? QString("no reason given") : reason);
      Log(TqvLogKind::lkError, text.section('\n', 0, 0));
      Post([this, text] { emit Failed(text); });
      FInOperation = false;
      if (Reconnect(false)) Post([this, AChanges] { emit Changed(AChanges); });
      return;
    }
  }
  FInOperation = false;
  // A failed Reconnect has told the user already, so nothing is reported here.
  if (!Reconnect(true)) return;
  FInOperation = true;
  FSentInCommand = 0;
  try {
    ABody();
  } catch (const std::exception& e) {
    Fail(AWhat, e);
    if (!refresh.isEmpty() && FFtp && FFtp->Active()) Post([this, refresh] { emit Changed(refresh); });
  }
}

void TqvRemoteSession::DoDeleteTree(const std::string& APath) {
  TqvRemoteListing listing;
  const std::vector<TqvJobEntry> entries = ListRemoteFolder(*FFtp, APath, listing);
  // The folder's listing is complete before the first DELE goes out. A refused name or a failed
  // command throws out of all levels at once; what was deleted before stays deleted.
  for (const TqvJobEntry& entry : entries) {
    // A name that is no single entry ("a/b", "..") could reach outside the folder.
    if (!IsSafeEntryName(entry.Name)) throw Exception("refused the entry name " + EscapedName(entry.Name));
    const std::string path = JoinPath(APath, entry.Name);
    if (entry.Type == etFolder)
      DoDeleteTree(path);
    else
      FFtp->SendCommand("DELE " + path, {250});
  }
  // Last, because RMD is normally refused for a folder that still has entries.
  FFtp->SendCommand("RMD " + APath, {250});
}

void TqvRemoteSession::DoClose() {
  if (FFtp) {
    // Read before the close, which ends the active state; a connection that was already gone is
    // not logged as a disconnect.
    const bool wasActive = FFtp->Active();
    // Lets a further Disconnect interrupt this close too, if the server does not answer the QUIT.
    FInOperation = true;
    IgnoreErrors<TqvAnyError>("a session that broke has nothing left to say", [this] { FFtp->Close(); });
    FInOperation = false;
    FFtp.reset();
    if (wasActive) Log(TqvLogKind::lkEvent, QString("Disconnected from %1").arg(FThreadSite.Host));
  }
  FSecretsToMask.clear();
  FThreadSecrets = {};
  FThreadDir.clear();
  Post([this] {
    FCurrentDir.clear();
    const bool was = FConnected;
    FConnected = false;
    emit StateChanged();
    if (was) emit Disconnected();
  });
}

}  // namespace qv
