// One session of the transfer engine's pool: its thread, its message queue
// and its TqvFtp, and how it runs each kind of item.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <map>

#include "base/qvScopeGuard.h"
#include "base/qvText.h"
#include "client/qvTcpClient.h"
#include "ftp/qvFtp.h"
#include "ftp/qvFtpAhead.h"
#include "ftp/qvFtpMlsd.h"
#include "transfer/qvJobLocal.h"
#include "transfer/qvJobPaths.h"
#include "transfer/qvJobRemote.h"
#include "transfer/qvTransferJobPrivate.h"
#include "net/qvSocket.h"
#include "tls/qvSspi.h"

namespace qv {

namespace {

// Posted by Wake to a session waiting for work. No handler acts on it: its arrival alone ends the
// wait in Run, and the loop then looks at the queue again.
constexpr std::uint32_t kMsgWake = WM_USER + 1;
// Posted by Interrupt. OnMessage hands it to ApplyCancel on the session's own thread, so no other
// thread has to touch the client.
constexpr std::uint32_t kMsgInterrupt = WM_USER + 2;
// While a cancel waits to take effect it is applied again this often: a
// transfer may begin just after the first attempt.
constexpr std::uintptr_t kCancelTimer = 1;
// ApplyCancel starts the timer once per step; Connect and RunItem stop it when the step ends.
constexpr std::uint32_t kCancelRepeatMs = 100;
// A session idle this long checks its connection before new work: the
// server may have closed it meanwhile.
constexpr std::uint64_t kIdleCheckMs = 15000;
// FTP times have whole seconds.
constexpr double kTimeSlack = 1.0 / 86400.0;

// The item's cancel has taken effect.
struct TqvCancelled {};

// An item failure the session itself determines.
struct TqvItemFailure {
  TqvJobErrorKind Kind;
  std::string Text;
};

// The session's FTP client: progress without OnProgress (with it a
// download asks SIZE first), and whether the login had begun when an open
// failed.
class TqvJobFtp : public TqvFtpAhead {
public:
  // Run binds this to OnTransferProgress. The argument is the byte count of the transfer so far,
  // not the step since the last call.
  std::function<void(std::int64_t)> Progress;
  // Connect clears this before each Open, and the first USER command sets it. It lets Classify
  // tell a refused login (jeLogin) from a refusal that came before it.
  bool LoginSent = false;
  // The last item went through, so no stale reply is on its way: a command
  // may go ahead of the exchange that takes its reply.
  bool InStep = false;

  // MDTM of ARemote goes now and travels with the transfer's first command
  // (PASV), whose exchange takes its reply first, as servers answer in
  // order: the round trip a time after the transfer would cost is saved.
  // Not again when it went ahead with the last item already.
  void SendTimeAhead(const std::string& ARemote) {
    // The command's text is the key under which its reply is found again, so it must be spelled
    // exactly as in TakeAheadTime.
    const std::string command = "MDTM " + ARemote;
    if (!IsAhead(command) && !HasReply(command)) SendAhead(command);
  }
  // The time its reply told (0: refused or none); false when it was not
  // taken (the transfer stopped before any exchange).
  bool TakeAheadTime(const std::string& ARemote, TqvDateTime& ATime) {
    // Cleared first, so that a refused MDTM gives true with time 0. The caller then knows the
    // question was answered and does not ask a second time.
    ATime = 0;
    int code = 0;
    std::string text;
    if (!TakeReply("MDTM " + ARemote, code, text)) return false;
    // The text still starts with the reply code: "213 20240131120000" leaves "20240131120000"
    // after the cut and the trim. A bare "213" is too short and keeps the time at 0.
    if (code == 213 && text.size() > 3) ParseFtpTimeVal(TrimText(text.substr(3)), ATime);
    return true;
  }

  // The next file's MDTM and the PASV of its transfer, sent while this
  // one's local file is finished: the server answers meanwhile. PASV only
  // where the transfer would send PASV itself.
  void SendNextAhead(const std::string& ARemote, bool AWithTime) {
    // The order matters: replies come back in the order of the commands, and the time question has
    // to be answered before the PASV that opens the next transfer.
    if (AWithTime) SendAhead("MDTM " + ARemote);
    if (SendsPlainPasv()) SendAhead("PASV");
    // Remembered only when something really went out; otherwise BeginItem would keep replies that
    // do not exist for this path.
    if (AnyAhead()) FAheadPath = ARemote;
  }
  // An item starts: what went ahead for another one is answered first and
  // forgotten.
  void BeginItem(const std::string& ARemote) {
    // The same file: its replies stay for the transfer to take. The path is cleared so that it
    // matches once. An empty path, as folders and uploads pass, never matches.
    if (!ARemote.empty() && ARemote == FAheadPath) {
      FAheadPath.clear();
      return;
    }
    // Another item: replies still on their way would be read as answers to its own commands, so
    // they are taken off the connection first.
    FAheadPath.clear();
    Settle();
  }
  // Takes the replies of everything sent ahead and forgets them.
  void Settle() {
    // Taking comes before forgetting: a reply that was forgotten but not yet read would still
    // arrive and answer the wrong command.
    TakeAheadReplies();
    ForgetReplies();
  }

protected:
  // A new connection owes no replies, so what was noted about the old one is dropped before the
  // base class opens it.
  void PerformOpen() override {
    FAheadPath.clear();
    InStep = false;
    TqvFtpAhead::PerformOpen();
  }
  // The base class does its own accounting first; then the count goes to the session, if it has
  // set Progress.
  void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) override {
    TqvFtp::DoProgress(ABytesProceed, ATotalBytes);
    if (Progress) Progress(ABytesProceed);
  }
  // Looks at each command on its way out and notes the first "USER " followed by at least one
  // character. Nothing is changed in the command.
  void DoSendCommand(const std::string& AText) override {
    if (AText.size() > 5 && SameTextAscii(std::string_view(AText).substr(0, 5), "USER ")) LoginSent = true;
    TqvFtp::DoSendCommand(AText);
  }

private:
  std::string FAheadPath;  // the file whose commands went ahead ("" none)
};

// Rethrows the stored exception to sort it by type. The first handler that matches decides, so the
// specific types stand before Exception, std::exception and the catch-all. ALogin is true only
// when Connect asks after USER went out; it turns a refusal into jeLogin.
TqvItemFailure Classify(std::exception_ptr AError, bool ALogin) {
  try {
    std::rethrow_exception(AError);
  } catch (const TqvItemFailure& e) {
    return e;
  } catch (const EqvJobUnsafePath& e) {
    return {jeUnsafeName, e.Message()};
  } catch (const EqvFileStreamError& e) {
    return {jeLocalIO, e.Message()};
  } catch (const EqvTcpClientReplyError& e) {
    // 425 and 426 concern the data connection. All three codes give jeConnection, which makes
    // RunItem close the connection; a 550 gives jeRemoteRefused and the session goes on with it.
    // The check comes before ALogin, so a 421 during the login is no login failure.
    const int code = e.ErrorCode();
    // 421: the server ends the session (also "too many connections").
    if (code == 421 || code == 425 || code == 426) return {jeConnection, e.Message()};
    return {ALogin ? jeLogin : jeRemoteRefused, e.Message()};
  } catch (const EqvFtpError& e) {
    // The listed codes concern a single command or file and leave the connection usable. Any other
    // client error counts as a connection failure, so the next item starts on a new one.
    switch (e.ErrorCode()) {
      case qvUnsafeCommandCode: return {jeUnsafeName, e.Message()};
      case qvRemoteFileLargerCode:
      case qvRemoteSizeUnknownCode:
      case qvInvalidMlstReplyCode:
      case qvFeatureNotOfferedCode: return {jeRemoteRefused, e.Message()};
      default: return {jeConnection, e.Message()};
    }
  } catch (const EqvSocketError& e) {
    return {jeConnection, e.Message()};
  } catch (const EqvSSPIError& e) {
    return {jeConnection, e.Message()};
  } catch (const Exception& e) {
    // What is left has no network type and is reported as a local failure, which does not close
    // the connection.
    return {jeLocalIO, e.Message()};
  } catch (const std::exception& e) {
    return {jeLocalIO, e.what()};
  } catch (...) {
    return {jeLocalIO, "Unknown error"};
  }
}

std::string ByteCount(std::int64_t ABytes) { return std::to_string(ABytes); }

// "name (N).ext": the extension stays last, a leading dot is no extension.
std::string NumberedName(const std::string& AName, int ANumber) {
  // With number 2, "a.tar.gz" becomes "a.tar (2).gz", since the last dot counts, while ".profile"
  // becomes ".profile (2)" and "notes" becomes "notes (2)".
  const std::size_t dot = AName.rfind('.');
  const std::string suffix = " (" + std::to_string(ANumber) + ")";
  if (dot == std::string::npos || dot == 0) return AName + suffix;
  return AName.substr(0, dot) + suffix + AName.substr(dot);
}

// What to do with an item whose target exists: write it whole, continue it, leave it, let it wait
// for an answer, or write under another name.
enum TqvPlanAction { plTransfer, plResume, plSkip, plPark, plRename };

// The outcome of PlanExisting. Reason is filled for plSkip and plPark and becomes the item's text.
// NewName belongs to plRename; when it is empty the file method looks for a free numbered name
// itself.
struct TqvPlan {
  TqvPlanAction Action = plTransfer;
  std::string Reason;
  std::string NewName;
};

}  // namespace

// The part of a session that lives on its thread.
class TqvJobSession::TqvRunner {
public:
  // FOptions refers to the job's own options, so the job has to outlive the runner. The listing
  // settings are copied, because each session learns for itself what its server refuses.
  TqvRunner(TqvJobSession& ASession, TqvTransferJob::TqvImpl& AJob)
      : FSession(ASession), FJob(AJob), FOptions(AJob.Options()) {
    FListing.Command = FOptions.Listing;
    FListing.Hidden = FOptions.HiddenFiles;
  }

  void Run();

private:
  void OnMessage(TqvMessage& AMessage);
  void ApplyCancel();
  void CloseForCancel();
  void CloseQuietly();
  bool Connected();
  bool Connect();
  void RunItem(TqvJobEntryState& AEntry);
  void RunDownloadFolder(TqvJobEntryState& AEntry);
  void RunUploadFolder(TqvJobEntryState& AEntry);
  // A walked folder's entries into the queue; the folder is done.
  void QueueChildren(TqvJobItem& AFolder, std::vector<TqvJobEntryState> AFolders,
                     std::vector<TqvJobEntryState> AFiles);
  void RunDownloadFile(TqvJobEntryState& AEntry);
  void RunUploadFile(TqvJobEntryState& AEntry);
  TqvPlan PlanExisting(TqvJobEntryState& AEntry, const TqvJobTarget& ATarget,
                       const std::function<TqvDateTime()>& ASourceTime, const std::function<TqvDateTime()>& ATargetTime);
  void CheckCancel(const TqvJobEntryState& AEntry);
  void BeginTransfer(std::int64_t AStart);
  void EndTransfer();
  void OnTransferProgress(std::int64_t ABytes);
  void Warn(TqvJobWarningKind AKind, const TqvJobEntryState& AEntry, const std::string& APath,
            const std::string& AText);
  std::string Absolute(const std::string& APath) const;
  // SIZE: -1 when refused or without a number.
  std::int64_t RemoteSize(const std::string& APath);
  // MDTM where offered; 0 otherwise and when refused.
  TqvDateTime RemoteTime(const std::string& APath);
  // The next item's questions while this one's file is finished.
  void SendNextAhead();
  TqvJobEntryState MakeChild(const TqvJobEntryState& AParent, const std::string& ARemote, const std::string& ALocal);

  TqvJobSession& FSession;
  TqvTransferJob::TqvImpl& FJob;
  const TqvJobOptions& FOptions;
  TqvMessageWindow FWindow = 0;
  std::unique_ptr<TqvJobFtp> FFtp;
  // Kept for the whole session and passed to each listing by reference, so a refused "-a" is
  // remembered for the folders after it, also over a reconnect.
  TqvRemoteListing FListing;
  // The base for relative remote paths, read again by each successful Connect. "/" when the server
  // does not tell its folder.
  std::string FLoginDir;
  std::uint64_t FLastUse = 0;
  // Inside a network step (connecting, an item): a cancel interrupts it.
  bool FInOperation = false;
  // Decides how a cancel works: true means Abort, which keeps the session; false means the
  // connection is closed. It also lets progress through only during file transfers.
  bool FInTransfer = false;
  bool FTimerSet = false;
  // The id of the running item, 0 between items and while connecting. With 0 only a stop of the
  // whole job interrupts a step, not the cancel of an item.
  std::uint64_t FCurrent = 0;
  // The last count the transfer reported. The difference to the next one is what was newly moved.
  std::int64_t FLastBytes = 0;
  // Bytes moved but not yet told to the job. They are sent with the next progress post, and the
  // rest when the item ends.
  std::int64_t FPendingBytes = 0;
  std::uint64_t FLastPost = 0;
};

// The session's life: window, client, then a loop that keeps a connection, takes an item, runs it,
// and waits when there is none. The client is created, used and destroyed on this thread.
void TqvJobSession::TqvRunner::Run() {
  TqvMessageQueue& queue = TqvMessageQueue::Current();
  FWindow = AllocateMessageWindow([this](TqvMessage& AMessage) { OnMessage(AMessage); });
  FSession.SetWindow(FWindow);
  // The window is withdrawn from the session before it is released. In the other order Wake or
  // Interrupt could post to a window that is gone.
  auto release = OnScopeExit([this] {
    FSession.SetWindow(0);
    ReleaseMessageWindow(FWindow);
  });
  FFtp = std::make_unique<TqvJobFtp>();
  try {
    // The caller's setup configures the client before anything is opened. If it throws, the
    // session ends here as a connection failure and no item is taken.
    FJob.Setup()(*FFtp, FSession.Index());
  } catch (...) {
    const TqvItemFailure failure = Classify(std::current_exception(), false);
    FFtp.reset();
    FJob.SessionChanged(FSession, ssFailed, jeConnection, "The session could not be set up: " + failure.Text);
    return;
  }
  // A cancel reaches a waiting session as a message.
  FFtp->SetDisableGuiProcessing(false);
  FFtp->Progress = [this](std::int64_t ABytes) { OnTransferProgress(ABytes); };
  bool failed = false;
  while (!FJob.Stopping()) {
    // Connect also returns false when the job is stopping. That is a normal end, so failed stays
    // false and the session is reported as closed below.
    if (!Connected() && !Connect()) {
      failed = !FJob.Stopping();
      break;
    }
    TqvJobEntryState entry;
    if (FJob.TakeWork(FSession, entry)) {
      RunItem(entry);
      continue;
    }
    // Idle: nothing may stay on its way (the idle check reads the
    // connection). The wait for the replies may have taken the wake-up:
    // the loop looks again.
    if (FFtp->AnyAhead()) {
      // Takes the outstanding replies. If that fails the connection is dropped, and the next round
      // of the loop opens a new one.
      try {
        FFtp->Settle();
      } catch (...) {
        CloseQuietly();
      }
      continue;
    }
    // There are no handles to wait for, so a message ends the wait. Afterwards the loop tests the
    // stop, the connection and the queue again, whichever message it was.
    MsgWaitForObjects(nullptr, 0, -1, true);
    queue.DispatchPending();
  }
  // QUIT, unless the session failed; the client goes on this thread.
  if (!failed)
    IgnoreErrors<TqvAnyError>("a failed goodbye changes nothing at the end", [this] {
      // Replies to commands sent ahead are read first; otherwise the goodbye would get one of them
      // as its answer.
      FFtp->Settle();
      FFtp->Close();
    });
  FFtp.reset();
  // After a failure ssFailed has been reported already, and ssClosed must not replace it.
  if (!failed) FJob.SessionChanged(FSession, ssClosed);
}

void TqvJobSession::TqvRunner::OnMessage(TqvMessage& AMessage) {
  // The first attempt and its repetitions take the same way. Both arrive while the client waits
  // with message processing on.
  if (AMessage.Msg == kMsgInterrupt || (AMessage.Msg == WM_TIMER && AMessage.WParam == kCancelTimer)) ApplyCancel();
  // kMsgWake only ends the idle wait.
}

// On this thread, inside a wait of the client: a transfer is aborted as the
// library's Abort does it (the session stays usable); any other step ends
// with the connection.
void TqvJobSession::TqvRunner::ApplyCancel() {
  // Between steps there is nothing to interrupt. A cancel that arrives then is found by
  // CheckCancel or by the loop's test for a stop.
  if (!FFtp || !FInOperation) return;
  // Asks the job again instead of relying on the message: one that was posted for an item already
  // finished must not hit the item running now.
  if (!FJob.Stopping() && !(FCurrent != 0 && FJob.CancelRequested(FCurrent))) return;
  if (FInTransfer)
    FFtp->Abort();
  else
    CloseForCancel();
  // One timer per step is enough. It calls this method again until the step has ended, and the
  // flag keeps repeated calls from starting another.
  if (!FTimerSet) {
    TqvMessageQueue::Current().SetTimer(FWindow, kCancelTimer, kCancelRepeatMs);
    FTimerSet = true;
  }
}

void TqvJobSession::TqvRunner::CloseForCancel() {
  // No QUIT from inside the wait of another command.
  const bool busy = FFtp->InProgress();
  FFtp->SetInProgress(true);
  IgnoreErrors<TqvAnyError>("the step it interrupts reports the end", [this] { FFtp->Close(); });
  FFtp->SetInProgress(busy);
}

// After a connection error: no QUIT over a connection that failed.
void TqvJobSession::TqvRunner::CloseQuietly() { CloseForCancel(); }

bool TqvJobSession::TqvRunner::Connected() {
  if (!FFtp->Active()) return false;
  // After 14,999 ms without use the connection is taken as alive; from 15,000 ms on a NOOP asks
  // the server first.
  if (GetTickCount64() - FLastUse < kIdleCheckMs) return true;
  // Only EqvSocketError is absorbed here and leads to a reconnect. Other exceptions leave the
  // runner and end the session.
  if (IgnoreErrors<EqvSocketError>("a session the server closed meanwhile is opened again", [this] { FFtp->Noop(); })) {
    FLastUse = GetTickCount64();
    return true;
  }
  CloseQuietly();
  return false;
}

// Opens the connection and logs in. False means that the session ends: either the job is stopping,
// or the failure has been reported as ssFailed.
bool TqvJobSession::TqvRunner::Connect() {
  FJob.SessionChanged(FSession, ssConnecting);
  // From here a stop of the job can break off a connect that hangs. The guard below takes this
  // back on each way out, together with the timer.
  FInOperation = true;
  auto end = OnScopeExit([this] {
    FInOperation = false;
    if (FTimerSet) TqvMessageQueue::Current().KillTimer(FWindow, kCancelTimer);
    FTimerSet = false;
  });
  FFtp->LoginSent = false;
  try {
    FFtp->Open();
    std::string dir;
    IgnoreErrors<EqvTcpClientReplyError>("without PWD, paths are taken from the root",
                                         [&] { dir = FFtp->GetCurrentDir(); });
    FLoginDir = dir.empty() ? "/" : NormalizeSlashes(dir);
  } catch (...) {
    // A stop closes the connection under Open, so the error seen here is its consequence and is
    // not reported as a failure.
    if (FJob.Stopping()) return false;
    const TqvItemFailure failure = Classify(std::current_exception(), FFtp->LoginSent);
    CloseQuietly();
    // A session that cannot connect knows just two kinds: login refused, or everything else as a
    // connection error, whatever Classify found.
    FJob.SessionChanged(FSession, ssFailed, failure.Kind == jeLogin ? jeLogin : jeConnection, failure.Text);
    return false;
  }
  FLastUse = GetTickCount64();
  FJob.SessionChanged(FSession, ssIdle);
  return true;
}

void TqvJobSession::TqvRunner::CheckCancel(const TqvJobEntryState& AEntry) {
  // The exception unwinds to RunItem, which marks the item as cancelled. Calls stand between the
  // steps, so that no new step begins for a cancelled item.
  if (FJob.CancelRequested(AEntry.Item.Id)) throw TqvCancelled();
}

// Runs one item from its first check to its report. The methods it calls set the state on success,
// skip or wait; failures reach it as exceptions and are turned into a state here, so each item
// taken from the queue is also handed back.
void TqvJobSession::TqvRunner::RunItem(TqvJobEntryState& AEntry) {
  FCurrent = AEntry.Item.Id;
  FInOperation = true;
  TqvJobItem& item = AEntry.Item;
  try {
    // Only the file whose questions went ahead takes their replies.
    const bool file = item.Kind == ikFile && item.Direction == jdDownload && !AEntry.FollowedLink;
    // The path is made absolute, as SendNextAhead does it, because BeginItem compares the two
    // texts. Folders, uploads and followed links pass an empty path and so settle everything.
    FFtp->BeginItem(file ? Absolute(item.RemotePath) : std::string());
    CheckCancel(AEntry);
    if (item.Kind == ikFolder)
      item.Direction == jdDownload ? RunDownloadFolder(AEntry) : RunUploadFolder(AEntry);
    else
      item.Direction == jdDownload ? RunDownloadFile(AEntry) : RunUploadFile(AEntry);
    // Reached also when the item was skipped or parked: no exchange was broken off, and the next
    // download may send its time question ahead.
    FFtp->InStep = true;
  } catch (const TqvCancelled&) {
    FFtp->InStep = false;
    item.State = jsCancelled;
    item.ErrorKind = jeCancelled;
    item.ErrorText = "Cancelled";
  } catch (...) {
    FFtp->InStep = false;
    // Determined even for a cancelled item, because its kind decides below whether the connection
    // is dropped.
    const TqvItemFailure failure = Classify(std::current_exception(), false);
    // A cancel often shows up as a connection error or an aborted transfer. The request is looked
    // at first, so that the user sees a cancelled item and not a failed one.
    if (FJob.CancelRequested(item.Id)) {
      item.State = jsCancelled;
      item.ErrorKind = jeCancelled;
      item.ErrorText = "Cancelled";
    } else {
      // An unsafe name is a decision not to touch the file, so it counts as skipped; all other
      // kinds are failures.
      item.State = failure.Kind == jeUnsafeName ? jsSkipped : jsFailed;
      item.ErrorKind = failure.Kind;
      item.ErrorText = failure.Text;
    }
    // The next item starts on a new connection.
    if (failure.Kind == jeConnection) CloseQuietly();
  }
  FInOperation = false;
  FInTransfer = false;
  if (FTimerSet) TqvMessageQueue::Current().KillTimer(FWindow, kCancelTimer);
  FTimerSet = false;
  // A cancel closed the connection: the next item opens a new one.
  FLastUse = GetTickCount64();
  // Delivers the bytes that OnTransferProgress held back because its interval had not passed yet.
  // Without this the job's total would fall short.
  FJob.ItemProgress(item.Id, item.BytesDone, FPendingBytes, false);
  FPendingBytes = 0;
  FCurrent = 0;
  // Comes last: the entry's state, texts and byte counts must be final when the job takes it back.
  FJob.ItemFinished(FSession, AEntry);
}

// ---------------------------------------------------------------------------
// Helpers

std::string TqvJobSession::TqvRunner::Absolute(const std::string& APath) const {
  // With the login folder "/home/u", "a/b" becomes "/home/u/a/b", "/srv//a" is only normalized,
  // and "" or "." gives the login folder itself.
  if (!APath.empty() && APath.front() == '/') return NormalizeSlashes(APath);
  if (APath.empty() || APath == ".") return FLoginDir;
  return NormalizeSlashes(JoinPath(FLoginDir, APath));
}

std::int64_t TqvJobSession::TqvRunner::RemoteSize(const std::string& APath) {
  std::int64_t size = -1;
  // Only a refusal is absorbed. A broken connection goes on to the caller, so it is not mistaken
  // for a file without a size.
  IgnoreErrors<EqvTcpClientReplyError>("a size the server does not give is unknown",
                                       [&] { size = FFtp->GetFileSize(APath); });
  return size;
}

TqvDateTime TqvJobSession::TqvRunner::RemoteTime(const std::string& APath) {
  if (!FFtp->HasFeature("MDTM")) return 0;
  TqvDateTime time = 0;
  IgnoreErrors<EqvTcpClientReplyError>("a time the server does not give is unknown",
                                       [&] { time = FFtp->GetModifiedTime(APath); });
  return time;
}

void TqvJobSession::TqvRunner::Warn(TqvJobWarningKind AKind, const TqvJobEntryState& AEntry, const std::string& APath,
                                    const std::string& AText) {
  TqvJobWarning w;
  w.Kind = AKind;
  // Only unsafe names have an error category of their own; the other warnings carry jeNone.
  w.Category = AKind == wkUnsafeName ? jeUnsafeName : jeNone;
  w.Session = FSession.Index();
  // For an entry met during a folder walk this is the folder's id, as the entry itself has no
  // item. The path tells which entry is meant.
  w.ItemId = AEntry.Item.Id;
  w.Path = APath;
  w.Text = AText;
  FJob.Warn(w);
}

void TqvJobSession::TqvRunner::SendNextAhead() {
  // With several sessions another one may take it.
  if (FOptions.Sessions != 1) return;
  std::string next;
  // Set when the next file's exact time is already known from its listing; asking MDTM for it
  // would be wasted.
  bool exact = false;
  if (!FJob.NextQueuedDownload(next, exact)) return;
  // A name that cannot be sent, or a connection that fails now, is the
  // next item's business: it asks again.
  IgnoreErrors<TqvAnyError>("the next item asks again", [&] {
    FFtp->SendNextAhead(Absolute(next), FOptions.PreserveTimes && !exact && FFtp->HasFeature("MDTM"));
  });
}

TqvJobEntryState TqvJobSession::TqvRunner::MakeChild(const TqvJobEntryState& AParent, const std::string& ARemote,
                                                     const std::string& ALocal) {
  TqvJobEntryState child;
  child.Item.Direction = AParent.Item.Direction;
  child.Item.RemotePath = ARemote;
  child.Item.LocalPath = ALocal;
  // The whole tree shares the resolved root, so that each file and folder below is checked against
  // the same place on disk.
  child.RootReal = AParent.RootReal;
  // Marks the name as coming from a listing. RunDownloadFile then checks the target's folder
  // against the root and does not follow links there.
  child.FromListing = true;
  child.Depth = AParent.Depth + 1;
  return child;
}

void TqvJobSession::TqvRunner::BeginTransfer(std::int64_t AStart) {
  // Starts at the resume position, so bytes already present are not counted as moved.
  FLastBytes = AStart;
  FLastPost = GetTickCount64();
  FInTransfer = true;
}

void TqvJobSession::TqvRunner::EndTransfer() { FInTransfer = false; }

void TqvJobSession::TqvRunner::OnTransferProgress(std::int64_t ABytes) {
  // Listings use data connections too; what they report belongs to no file and is dropped.
  if (!FInTransfer) return;
  // Starting at 1000, reports of 1500 and 2300 add 500 and 800, so 1300 bytes are pending. Posts
  // come at most once per interval, with the item's count and this sum.
  FPendingBytes += ABytes - FLastBytes;
  FLastBytes = ABytes;
  const std::uint64_t now = GetTickCount64();
  if (now - FLastPost < static_cast<std::uint64_t>(FOptions.ProgressIntervalMs)) return;
  FLastPost = now;
  FJob.ItemProgress(FCurrent, ABytes, FPendingBytes, true);
  FPendingBytes = 0;
}

// ---------------------------------------------------------------------------
// Existing targets

TqvPlan TqvJobSession::TqvRunner::PlanExisting(TqvJobEntryState& AEntry, const TqvJobTarget& ATarget,
                                               const std::function<TqvDateTime()>& ASourceTime,
                                               const std::function<TqvDateTime()>& ATargetTime) {
  const std::int64_t size = AEntry.Item.Size;
  const std::int64_t have = ATarget.Size;
  // An item that continues its own partial file needs no question. A complete or longer target
  // falls through to the rules below.
  if (AEntry.ContinuePartial && size >= 0 && have < size) return {plResume, {}, {}};
  // Times are compared only when the sizes match. Different sizes go on to the resume rule and
  // then to the decision.
  if (FOptions.Newer && size >= 0 && have == size) {
    // The times come through callbacks because one of them may cost a round trip to the server,
    // which is spent only when the comparison needs it.
    const TqvDateTime source = ASourceTime();
    const TqvDateTime target = ATargetTime();
    if (source == 0 || target == 0) return {plSkip, "The target has the same size (no times to compare)", {}};
    // Times are counted in days, so the slack is one second. A source of 12:00:10 and a target of
    // 12:00:09.5 count as equal; a target of 12:00:08 is older and is replaced.
    if (target >= source - kTimeSlack) return {plSkip, "The target is up to date", {}};
    return {plTransfer, {}, {}};  // the same size, but older
  }
  if (FOptions.Resume && size >= 0) {
    // A target longer than the source cannot be its beginning, so neither line applies and the
    // decision below is used.
    if (have < size) return {plResume, {}, {}};
    if (have == size) return {plSkip, "The target is complete", {}};
  }
  TqvOverwriteDecision decision;
  // An answer already stored with the entry comes first, then the job's handler, then the general
  // option.
  if (AEntry.HasDecision)
    decision = AEntry.Decision;
  else if (FJob.HasTargetExistsHandler())
    decision = FJob.AskTargetExists(AEntry, ATarget);
  else
    decision.Answer = FOptions.IfExists;
  switch (decision.Answer) {
    case oaOverwrite: return {plTransfer, {}, {}};
    case oaResume:
      // With 100 bytes at the source, a target of 40 is resumed, one of 100 is complete, and one
      // of 120 is written anew. An unknown source size (below 0) leads to a resume.
      if (size < 0 || have < size) return {plResume, {}, {}};
      if (have == size) return {plSkip, "The target is complete", {}};
      return {plTransfer, {}, {}};
    case oaSkip: return {plSkip, "Skipped: the target exists", {}};
    case oaRename: return {plRename, {}, decision.NewName};
    case oaAsk: break;
  }
  // No answer yet: the item is put aside as waiting, and the session is free for other work.
  return {plPark, "The target exists", {}};
}

// ---------------------------------------------------------------------------
// Folders

void TqvJobSession::TqvRunner::QueueChildren(TqvJobItem& AFolder, std::vector<TqvJobEntryState> AFolders,
                                              std::vector<TqvJobEntryState> AFiles) {
  // Folders first: their walks run while the files transfer.
  for (auto& f : AFiles) AFolders.push_back(std::move(f));
  // The children are handed over in one call, under the folder's id, before the folder is marked
  // as done.
  FJob.AddChildren(AFolder.Id, std::move(AFolders));
  AFolder.State = jsDone;
}

void TqvJobSession::TqvRunner::RunDownloadFolder(TqvJobEntryState& AEntry) {
  TqvJobItem& item = AEntry.Item;
  const std::string remote = Absolute(item.RemotePath);
  // The absolute form is kept in the item, so the children's paths build on it and not on the
  // login folder.
  item.RemotePath = remote;
  auto makeLocal = [&] {
    // The root is the caller's own path: missing parents are made, and its resolved form becomes
    // the limit for the whole tree. It must exist before it can be resolved.
    if (AEntry.TreeRoot) {
      MakeLocalFolders(item.LocalPath);
      AEntry.RootReal = LocalRealPath(item.LocalPath);
      if (AEntry.RootReal.empty())
        throw EqvFileStreamError("Cannot resolve the folder \"" + item.LocalPath + "\"", errno);
    } else {
      // Below the root a folder is made only where its parent still resolves inside the tree, so a
      // link on disk cannot lead the download elsewhere.
      MakeLocalFolderInside(AEntry.RootReal, ParentPath(item.LocalPath), LastComponent(item.LocalPath));
    }
  };
  std::vector<TqvJobEntry> entries;
  if (AEntry.FollowedLink) {
    // A link to a file is no folder to list: it is downloaded as a file.
    try {
      // Listed before the local folder is made; otherwise a link to a file would leave an empty
      // folder with the file's name.
      entries = ListRemoteFolder(*FFtp, remote, FListing);
    } catch (const EqvTcpClientReplyError&) {
      item.Kind = ikFile;
      RunDownloadFile(AEntry);
      return;
    }
    makeLocal();
    FJob.ItemStarted(AEntry);
  } else {
    makeLocal();
    FJob.ItemStarted(AEntry);
    CheckCancel(AEntry);
    entries = ListRemoteFolder(*FFtp, remote, FListing);
  }
  CheckCancel(AEntry);
  std::vector<TqvJobEntryState> folders, files;
  for (const TqvJobEntry& entry : entries) {
    const std::string path = JoinPath(remote, entry.Name);
    // The name is the server's and could hold more than a name. It is checked before a local path
    // is built from it; a bad one costs a warning, and the other entries go on.
    const TqvNameVerdict verdict = CheckEntryName(entry.Name);
    if (verdict != nvSafe) {
      Warn(wkUnsafeName, AEntry, path, NameVerdictText(verdict));
      continue;
    }
    TqvJobEntryState child = MakeChild(AEntry, path, JoinPath(item.LocalPath, entry.Name));
    switch (entry.Type) {
      case etOther:
        Warn(wkOtherSkipped, AEntry, path, "Not a file or folder");
        continue;
      case etLink:
        if (!FOptions.FollowLinks) {
          Warn(wkLinkSkipped, AEntry, path, "A symbolic link (to \"" + entry.LinkTarget + "\"), not followed");
          continue;
        }
        // The listing does not tell what the link points to. The child is queued as a folder, and
        // its own run turns it into a file if the listing is refused.
        child.FollowedLink = true;
        [[fallthrough]];
      case etFolder:
        // This also ends walks that would go round in circles, as with a followed link to a folder
        // above it.
        if (child.Depth > FOptions.MaxDepth) {
          Warn(wkOtherSkipped, AEntry, path, "Deeper than " + std::to_string(FOptions.MaxDepth) + " folders");
          continue;
        }
        child.Item.Kind = ikFolder;
        folders.push_back(std::move(child));
        break;
      case etFile:
        child.Item.Kind = ikFile;
        child.Item.Size = entry.Size;
        child.Item.Modified = entry.Modified;
        // An exact time from the listing saves the MDTM for this file later.
        child.ModifiedExact = entry.ModifiedExact;
        files.push_back(std::move(child));
        break;
    }
  }
  QueueChildren(item, std::move(folders), std::move(files));
}

void TqvJobSession::TqvRunner::RunUploadFolder(TqvJobEntryState& AEntry) {
  TqvJobItem& item = AEntry.Item;
  const std::string remote = Absolute(item.RemotePath);
  item.RemotePath = remote;
  // Links are followed here, so a link to a folder can be the source as well.
  const TqvLocalFileInfo self = GetLocalFileInfo(item.LocalPath, true);
  if (!self.Exists) throw EqvFileStreamError("Cannot read the folder \"" + item.LocalPath + "\": no such folder", ENOENT);
  if (self.Type != etFolder)
    throw EqvFileStreamError("Cannot read the folder \"" + item.LocalPath + "\": not a folder", ENOTDIR);
  // Read before anything is made on the server.
  const std::vector<TqvJobEntry> entries = ListLocalFolder(item.LocalPath);
  FJob.ItemStarted(AEntry);
  CheckCancel(AEntry);
  const bool existed = MakeRemoteFolder(*FFtp, remote, AEntry.TreeRoot);
  std::map<std::string, TqvJobEntry> there;
  // Only files and links need to know what is on the server. With folders alone, or in a folder
  // just made, the listing is saved.
  const bool anyFile = std::any_of(entries.begin(), entries.end(), [](const TqvJobEntry& e) { return e.Type != etFolder; });
  if (existed && anyFile)
    for (TqvJobEntry& e : ListRemoteFolder(*FFtp, remote, FListing)) there[e.Name] = std::move(e);
  CheckCancel(AEntry);
  std::vector<TqvJobEntryState> folders, files;
  for (const TqvJobEntry& entry : entries) {
    const std::string local = JoinPath(item.LocalPath, entry.Name);
    const TqvNameVerdict verdict = CheckEntryName(entry.Name);
    if (verdict != nvSafe) {
      Warn(wkUnsafeName, AEntry, local, NameVerdictText(verdict));
      continue;
    }
    TqvJobEntryState child = MakeChild(AEntry, JoinPath(remote, entry.Name), local);
    // For a followed link this becomes the type of its target, and the link is then queued like a
    // plain file or folder.
    TqvJobEntryType type = entry.Type;
    TqvLocalFileInfo info;
    info.Size = entry.Size;
    info.Modified = entry.Modified;
    if (type == etLink) {
      if (!FOptions.FollowLinks) {
        Warn(wkLinkSkipped, AEntry, local, "A symbolic link (to \"" + entry.LinkTarget + "\"), not followed");
        continue;
      }
      info = GetLocalFileInfo(local, true);
      // The link exists but its target does not: it is reported and the walk continues.
      if (!info.Exists) {
        Warn(wkLinkSkipped, AEntry, local, "A symbolic link to nothing (\"" + entry.LinkTarget + "\")");
        continue;
      }
      type = info.Type;
      child.FollowedLink = true;
    }
    switch (type) {
      case etFolder:
        if (child.Depth > FOptions.MaxDepth) {
          Warn(wkOtherSkipped, AEntry, local, "Deeper than " + std::to_string(FOptions.MaxDepth) + " folders");
          continue;
        }
        child.Item.Kind = ikFolder;
        folders.push_back(std::move(child));
        break;
      case etFile: {
        child.Item.Kind = ikFile;
        child.Item.Size = info.Size;
        child.Item.Modified = info.Modified;
        child.ModifiedExact = true;
        // Set also when the name is not in the listing: its absence is an answer too, and
        // RunUploadFile need not ask SIZE for each file.
        child.TargetKnown = true;
        auto it = there.find(entry.Name);
        if (it != there.end()) {
          child.TargetExists = true;
          child.TargetSize = it->second.Size;
          child.TargetModified = it->second.Modified;
          child.TargetModifiedExact = it->second.ModifiedExact;
        }
        files.push_back(std::move(child));
        break;
      }
      default:
        Warn(wkOtherSkipped, AEntry, local, "Not a file or folder");
        continue;
    }
  }
  QueueChildren(item, std::move(folders), std::move(files));
}

// ---------------------------------------------------------------------------
// Files

void TqvJobSession::TqvRunner::RunDownloadFile(TqvJobEntryState& AEntry) {
  TqvJobItem& item = AEntry.Item;
  const std::string remote = Absolute(item.RemotePath);
  item.RemotePath = remote;
  const bool guarded = AEntry.FromListing;
  // A file of a tree is written only where its folder resolves inside the
  // tree; the caller's own path is taken as it is.
  auto openPath = [&](const std::string& ALocal) {
    if (!guarded) return ALocal;
    // Returns the path through the resolved folder, so the file is opened at the place that was
    // checked.
    return JoinPath(CheckLocalFolderInside(AEntry.RootReal, ParentPath(ALocal)), LastComponent(ALocal));
  };
  std::string path = openPath(item.LocalPath);
  // Asked only when no listing gave the size. If the server refuses, it stays below 0, and
  // completeness can then not be judged by count.
  if (item.Size < 0) item.Size = RemoteSize(remote);
  CheckCancel(AEntry);
  TqvDateTime remoteTime = AEntry.ModifiedExact ? item.Modified : 0;
  bool remoteTimeAsked = AEntry.ModifiedExact;
  // Asks the server at most once. The plan, the reply taken ahead and the final date share the
  // result, even if it is 0.
  auto exactRemoteTime = [&] {
    if (!remoteTimeAsked) {
      remoteTimeAsked = true;
      remoteTime = RemoteTime(remote);
    }
    return remoteTime;
  };
  std::int64_t start = 0;
  // For a file of a tree the link itself is looked at, so that it can be refused; the caller's own
  // path is followed.
  const TqvLocalFileInfo target = GetLocalFileInfo(path, !guarded);
  if (target.Exists) {
    if (target.Type == etLink) throw EqvJobUnsafePath("\"" + item.LocalPath + "\" is a symbolic link");
    if (target.Type == etFolder) throw EqvFileStreamError("Cannot write to \"" + item.LocalPath + "\": a folder", EISDIR);
    // Devices and the like are allowed only as the caller's own target, not inside a downloaded
    // tree.
    if (target.Type == etOther && guarded)
      throw EqvFileStreamError("Cannot write to \"" + item.LocalPath + "\": not a regular file", EINVAL);
    if (target.Type == etFile) {
      TqvJobTarget t{item.LocalPath, target.Size, target.Modified};
      const TqvPlan plan = PlanExisting(AEntry, t, exactRemoteTime, [&] { return target.Modified; });
      switch (plan.Action) {
        case plSkip:
          item.State = jsSkipped;
          item.ErrorText = plan.Reason;
          // What is there counts as the item's bytes, though nothing was transferred.
          item.BytesDone = target.Size;
          return;
        case plPark:
          item.State = jsWaiting;
          item.ErrorText = plan.Reason;
          return;
        case plResume:
          start = target.Size;
          break;
        case plRename: {
          std::string name = plan.NewName;
          if (name.empty()) {
            // Takes the first free number: "a.txt" gives "a (1).txt", then "a (2).txt", up to
            // 9999. If none is free the name stays empty and goes to the check below as it is.
            for (int n = 1; n < 10000 && name.empty(); ++n) {
              const std::string candidate = NumberedName(LastComponent(item.LocalPath), n);
              if (!GetLocalFileInfo(JoinPath(ParentPath(path), candidate), false).Exists) name = candidate;
            }
          }
          // Applies also to a name the handler supplied: it has to be a plain name in the same
          // folder, not a path.
          const TqvNameVerdict verdict = CheckEntryName(name);
          if (verdict != nvSafe) throw EqvJobUnsafePath(std::string("The new name is refused: ") + NameVerdictText(verdict));
          item.LocalPath = JoinPath(ParentPath(item.LocalPath), name);
          // The new path goes through the same folder check as the first one, and the start stays
          // 0, since the file is new.
          path = openPath(item.LocalPath);
          if (GetLocalFileInfo(path, false).Type == etLink)
            throw EqvJobUnsafePath("\"" + item.LocalPath + "\" is a symbolic link");
          break;
        }
        case plTransfer:
          break;
      }
    }
  }
  CheckCancel(AEntry);
  TqvJobLocalFile file(path, guarded, start);
  item.Resumed = start > 0;
  item.BytesDone = start;
  FJob.ItemStarted(AEntry);
  // A device (/dev/null) keeps no bytes to count: the transfer's count it is.
  const bool counted = target.Exists && target.Type == etOther;
  auto held = [&] {
    // BeginTransfer sets FLastBytes and progress updates it, so for a device this is the number of
    // bytes received.
    if (counted) return FLastBytes;
    // If the file was not opened, what was there before is still all there is.
    std::int64_t bytes = start;
    if (file.Opened())
      IgnoreErrors<EqvFileStreamError>("the transfer's own error says more", [&] { bytes = file.File().Size(); });
    return bytes;
  };
  // For a size of 100, 40 bytes are partial, 0 and 100 are not. With an unknown size any byte
  // counts as partial.
  auto partial = [&](std::int64_t ABytes) { return ABytes > 0 && (item.Size < 0 || ABytes < item.Size); };
  BeginTransfer(start);
  const bool timeAhead =
      FOptions.PreserveTimes && !counted && !remoteTimeAsked && FFtp->InStep && FFtp->HasFeature("MDTM");
  if (timeAhead) FFtp->SendTimeAhead(remote);
  auto takeAheadTime = [&] {
    TqvDateTime time = 0;
    // A taken reply counts as asked even if it was a refusal, so the server is not asked again at
    // the end.
    if (timeAhead && FFtp->TakeAheadTime(remote, time)) {
      remoteTimeAsked = true;
      remoteTime = time;
    }
  };
  try {
    FFtp->Download(remote, file);
  } catch (...) {
    // Done on the failing path too, so the reply does not stay stored for a file that is finished
    // with.
    takeAheadTime();
    EndTransfer();
    item.BytesDone = held();
    item.Partial = partial(item.BytesDone);
    throw;
  }
  takeAheadTime();
  EndTransfer();
  const std::int64_t have = held();
  item.BytesDone = have;
  // Read once, so that the decisions below agree even if a cancel arrives meanwhile. A file of
  // known size that is complete ends as done in spite of a cancel.
  const bool cancelled = FJob.CancelRequested(item.Id);
  // Aborted before the server accepted it, or cut short: never done.
  const bool complete = item.Size >= 0 ? file.Opened() && have == item.Size : file.Opened() && !cancelled;
  if (!complete) {
    item.Partial = partial(have);
    if (cancelled) throw TqvCancelled();
    if (have > item.Size)
      throw TqvItemFailure{jeConnection, "The download has " + ByteCount(have) + " bytes, the server listed " +
                                             ByteCount(item.Size)};
    throw TqvItemFailure{jeConnection,
                         "The download ended at byte " + ByteCount(have) + " of " + ByteCount(item.Size)};
  }
  const bool dated = FOptions.PreserveTimes && !counted;
  // After a cancel no new command is sent: the time is used only if it is already known.
  const TqvDateTime time = !dated ? 0 : cancelled ? remoteTime : exactRemoteTime();
  // Stands after the time question, which may need an exchange of its own; commands sent ahead
  // before it would put their replies in between.
  if (!cancelled) SendNextAhead();
  if (dated) {
    // The time is set through the open handle, so it reaches the file just written, whatever its
    // path means by now. Time 0 means unknown and sets nothing.
    if (time != 0 && !IgnoreErrors<EqvFileStreamError>("a time not kept is a warning, the file is whole",
                                                         [&] { SetLocalFileTime(file.File().Handle(), time); }))
      Warn(wkTimeNotSet, AEntry, item.LocalPath, "The file's time could not be set");
  }
  item.State = jsDone;
}

void TqvJobSession::TqvRunner::RunUploadFile(TqvJobEntryState& AEntry) {
  TqvJobItem& item = AEntry.Item;
  std::string remote = Absolute(item.RemotePath);
  item.RemotePath = remote;
  const TqvLocalFileInfo source = GetLocalFileInfo(item.LocalPath, true);
  if (!source.Exists) throw EqvFileStreamError("Cannot open file \"" + item.LocalPath + "\": no such file", ENOENT);
  if (source.Type != etFile)
    throw EqvFileStreamError("Cannot open file \"" + item.LocalPath + "\": not a regular file", EINVAL);
  // Read again now: the file may have changed since its folder was walked, and the check after the
  // upload compares with this size.
  item.Size = source.Size;
  item.Modified = source.Modified;
  AEntry.ModifiedExact = true;
  CheckCancel(AEntry);

  bool exists = AEntry.TargetExists;
  std::int64_t targetSize = AEntry.TargetSize;
  // A plain overwrite does not care what is on the server, so SIZE is saved. Each option or answer
  // that depends on the target makes the question necessary.
  const bool mustKnow = FOptions.Resume || FOptions.Newer || FJob.HasTargetExistsHandler() ||
                        FOptions.IfExists != oaOverwrite || AEntry.ContinuePartial || AEntry.HasDecision;
  if (!AEntry.TargetKnown && mustKnow) {
    targetSize = RemoteSize(remote);
    // A refused SIZE is taken as "no such file".
    exists = targetSize >= 0;
  }
  bool resume = false;
  if (exists) {
    // A time from the listing is used if it is exact; otherwise MDTM is asked, and only if the
    // plan compares times.
    auto targetTime = [&] { return AEntry.TargetModifiedExact ? AEntry.TargetModified : RemoteTime(remote); };
    TqvJobTarget t{remote, targetSize, AEntry.TargetModified};
    const TqvPlan plan = PlanExisting(AEntry, t, [&] { return source.Modified; }, targetTime);
    switch (plan.Action) {
      case plSkip:
        item.State = jsSkipped;
        item.ErrorText = plan.Reason;
        item.BytesDone = item.Size;
        return;
      case plPark:
        item.State = jsWaiting;
        item.ErrorText = plan.Reason;
        return;
      case plResume:
        resume = true;
        break;
      case plRename: {
        std::string name = plan.NewName;
        if (name.empty()) {
          for (int n = 1; n < 10000 && name.empty(); ++n) {
            const std::string candidate = NumberedName(LastComponent(remote), n);
            // Each candidate costs one SIZE, and the first one without an answer is taken as free.
            if (RemoteSize(JoinPath(ParentPath(remote), candidate)) < 0) name = candidate;
          }
        }
        const TqvNameVerdict verdict = CheckEntryName(name);
        if (verdict != nvSafe) throw EqvJobUnsafePath(std::string("The new name is refused: ") + NameVerdictText(verdict));
        remote = JoinPath(ParentPath(remote), name);
        item.RemotePath = remote;
        break;
      }
      case plTransfer:
        break;
    }
  }
  CheckCancel(AEntry);
  // Opened only after the plan is settled, so skipped and parked items do not touch the file.
  TqvFileStream stream(item.LocalPath, fmOpenRead);
  item.Resumed = resume && targetSize > 0;
  // The listing may not know the target's size; a value below 0 then counts as 0.
  item.BytesDone = resume ? std::max<std::int64_t>(targetSize, 0) : 0;
  FJob.ItemStarted(AEntry);
  auto partial = [&](std::int64_t ABytes) { return ABytes > 0 && ABytes < item.Size; };
  BeginTransfer(item.BytesDone);
  try {
    if (resume)
      FFtp->ResumeUpload(stream, remote);
    else
      FFtp->Upload(stream, remote);
  } catch (...) {
    EndTransfer();
    // A failure before the position was set must not lose the bytes already on the server, so the
    // larger value is kept.
    item.BytesDone = std::max(item.BytesDone, FFtp->RestartPosition());
    item.Partial = partial(item.BytesDone);
    throw;
  }
  EndTransfer();
  const std::int64_t sent = FFtp->RestartPosition();
  item.BytesDone = sent;
  const bool cancelled = FJob.CancelRequested(item.Id);
  // The position reached decides, not the cancel: a fully sent file is done even if the cancel
  // came at its end.
  if (sent != item.Size) {
    item.Partial = partial(sent);
    if (cancelled) throw TqvCancelled();
    throw TqvItemFailure{jeConnection, "The upload ended at byte " + ByteCount(sent) + " of " + ByteCount(item.Size)};
  }
  // Only where the server offers MFMT. A failure here is a warning, as the content has already
  // arrived.
  if (FOptions.PreserveTimes && !cancelled && FFtp->HasFeature("MFMT")) {
    if (!IgnoreErrors<EqvSocketError>("a time not kept is a warning, the file is whole",
                                      [&] { FFtp->SetModifiedTime(remote, item.Modified); }))
      Warn(wkTimeNotSet, AEntry, remote, "The server did not set the file's time");
  }
  item.State = jsDone;
}

// ---------------------------------------------------------------------------
// TqvJobSession

TqvJobSession::TqvJobSession(TqvTransferJob::TqvImpl& AJob, int AIndex) : FJob(AJob), FIndex(AIndex) {
  Info.Index = AIndex;
  Info.State = ssConnecting;
}

// Join only waits; it does not stop the session. The job has to be stopping or the session has to
// have ended by itself, or this blocks.
TqvJobSession::~TqvJobSession() { Join(); }

void TqvJobSession::Start() {
  // From here on the runner works on the new thread, and this object must stay alive until Join
  // returns.
  FThread = std::thread([this] { Run(); });
}

void TqvJobSession::Join() {
  // Does nothing if the thread was not started or has been joined already, so it can be called
  // more than once.
  if (FThread.joinable()) FThread.join();
}

void TqvJobSession::Run() {
  // Nothing may leave the thread: what does ends the session.
  try {
    // An exception leaving a std::thread's function would end the whole process. The runner is
    // destroyed before the handler reports, so its window is released by then.
    TqvRunner runner(*this, FJob);
    runner.Run();
  } catch (...) {
    FJob.SessionChanged(*this, ssFailed, jeLocalIO, Classify(std::current_exception(), false).Text);
  }
}

void TqvJobSession::SetWindow(TqvMessageWindow AWindow) {
  // The same lock covers Wake and Interrupt, so the window cannot be withdrawn between their test
  // and their post.
  std::lock_guard<std::mutex> g(FWindowLock);
  FWindow = AWindow;
}

void TqvJobSession::Wake() {
  std::lock_guard<std::mutex> g(FWindowLock);
  // Without a window the session has not begun its loop or has left it. Nothing is lost: the loop
  // looks for work before it first waits.
  if (FWindow) PostMessage(FWindow, kMsgWake, 0, 0);
}

void TqvJobSession::Interrupt() {
  std::lock_guard<std::mutex> g(FWindowLock);
  // Only posts and returns at once. The cancel itself takes effect later, when the session's
  // thread handles the message.
  if (FWindow) PostMessage(FWindow, kMsgInterrupt, 0, 0);
}

}  // namespace qv
