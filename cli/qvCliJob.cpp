#include "cli/qvCliJob.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "cli/qvCliProgress.h"
#include "cli/qvCliTls.h"
#include "transfer/qvJobPaths.h"

namespace qv::cli {

namespace {

std::string StripLineEnd(std::string AText) {
  while (!AText.empty() && (AText.back() == '\n' || AText.back() == '\r')) AText.pop_back();
  return AText;
}

std::string SecondsText(double ASeconds) {
  char text[32];
  std::snprintf(text, sizeof text, ASeconds < 10 ? "%.2f s" : "%.1f s", ASeconds);
  return text;
}

class JobRunner {
public:
  JobRunner(const Settings& ASettings, const JobWork& AWork, std::FILE* AErr, const TqvCertificate* ACertificate)
      : S(ASettings),
        Work(AWork),
        Err(AErr),
        ClientCertificate(ACertificate),
        Line(!S.Hushed() && !S.Verbose && isatty(fileno(AErr)) ? AErr : nullptr) {}

  ExitCode Run() {
    TqvJobOptions options;
    options.Sessions = S.Parallel;
    options.Resume = S.Resume;
    options.Newer = S.Newer;
    options.FollowLinks = S.FollowLinks;
    TqvTransferJob job([this](TqvFtp& AFtp, int ASession) { Setup(AFtp, ASession); }, options);
    job.OnProgress = [this](void*, const TqvJobProgress& AProgress) { ShowProgress(AProgress, false); };
    job.OnWarning = [this](void*, const TqvJobWarning& AWarning) { Warned(AWarning); };
    job.OnItemFinished = [this](void*, const TqvJobItem& AItem) { Finished(AItem); };
    const FtpAddress& address = S.Addresses[Work.Address];
    if (S.Verbose)
      if (const std::string proxy = ProxyInUse(S, address.Host); !proxy.empty())
        std::fprintf(Err, "* proxy %s\n", Filter.Clean(proxy).c_str());
    if (Work.Tree) {
      if (S.Cmd == Command::Get)
        job.AddDownloadTree(TreeRoot(address.Path), S.LocalFiles.front());
      else
        job.AddUploadTree(S.LocalFiles.front(), TreeRoot(address.Path));
    }
    for (const auto& [remote, local] : Work.Downloads) job.AddDownload(remote, local);
    for (const auto& [local, remote] : Work.Uploads) job.AddUpload(local, remote);
    Start = std::chrono::steady_clock::now();
    job.Start();
    // --max-time is the whole job's: what is not done by then is cancelled.
    if (!job.Wait(S.MaxTime > 0 ? S.MaxTime : -1)) {
      TimedOut = true;
      job.Cancel();
      job.Wait();
    }
    const TqvJobProgress progress = job.Progress();
    ShowProgress(progress, true);
    Line.Finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (TimedOut) {
      std::fprintf(Err, "portulan-ftp: Time limit of %d ms exceeded; the rest of the job was cancelled\n", S.MaxTime);
      Worst = WorstExit(Worst, ExitTransport);
    }
    if (const std::optional<CertificateRefusal> refusal = Trust.Refusal()) {
      std::fprintf(Err, "portulan-ftp: %s\n", Filter.Clean(refusal->Line).c_str());
      Worst = WorstExit(Worst, refusal->Code);
    }
    if (progress.UnsafeNames > 0) Worst = WorstExit(Worst, ExitUnsafeName);
    if (!S.Hushed()) std::fprintf(Err, "portulan-ftp: %s\n", FormatJobSummary(progress, seconds).c_str());
    return Worst;
  }

private:
  // On the session's thread: everything but the transfers.
  void Setup(TqvFtp& AFtp, int ASession) {
    ApplySettings(S, S.Addresses[Work.Address], S.Logins[Work.Address], AFtp);
    AFtp.SetMaxTime(0);  // the job's own limit
    if (S.Tls.Mode != TqvClientTlsMode::ctNone) {
      AFtp.OnVerifyServer = [this, &AFtp](void*, TqvCertificate* ACertificate, const std::string& AStatusText, int,
                                          bool& AVerified) {
        Trust.Verify(AFtp.Server(), AFtp.Port(), ACertificate, AStatusText, AVerified);
      };
      if (ClientCertificate)
        AFtp.OnGetCertificate = [this](void*, TqvCertificate*& ACertificate, TqvCertificateList&, bool& AHandled) {
          ACertificate = const_cast<TqvCertificate*>(ClientCertificate);
          AHandled = true;
        };
    }
    if (!S.Verbose) return;
    // Each session's trace, its lines marked with its number.
    std::string mark = std::to_string(ASession + 1);
    mark.insert(mark.begin(), '[');
    mark += "] ";
    auto traced = std::make_shared<std::vector<std::string>>();
    AFtp.OnSendCommand = [this, mark, traced](void*, const std::string& AText) {
      traced->clear();
      std::fprintf(Err, "%s> %s\n", mark.c_str(), Filter.Clean(StripLineEnd(AText)).c_str());
    };
    AFtp.OnReceiveResponse = [this, mark, traced](void*, TqvStringList& AList) {
      std::size_t from = 0;
      if (static_cast<std::size_t>(AList.Count()) >= traced->size()) {
        from = traced->size();
        for (std::size_t i = 0; i < from; ++i)
          if (AList[static_cast<int>(i)] != (*traced)[i]) from = 0;
      }
      if (from == 0) traced->clear();
      for (int i = static_cast<int>(from); i < AList.Count(); ++i) {
        traced->push_back(AList[i]);
        std::fprintf(Err, "%s< %s\n", mark.c_str(), Filter.Clean(AList[i]).c_str());
      }
    };
  }

  // The events below come on the job's event thread, one at a time.

  void ShowProgress(const TqvJobProgress& AProgress, bool AForce) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    // The first moments give no honest rate.
    const double rate = seconds >= 0.2 ? static_cast<double>(AProgress.BytesTransferred) / seconds : 0;
    Line.Update(
        [&](int AWidth) {
          return FormatJobProgressLine(AProgress.FilesDone + AProgress.FilesSkipped, AProgress.FilesTotal,
                                       AProgress.BytesDone, AProgress.BytesTotal, AProgress.FoldersPending == 0, rate,
                                       AWidth);
        },
        AForce);
  }

  void Say(const std::string& AText) {
    Line.Clear();
    std::fprintf(Err, "portulan-ftp: %s\n", Filter.Clean(AText).c_str());
  }

  void Warned(const TqvJobWarning& AWarning) {
    if (S.Hushed()) return;
    const std::string path = EscapedName(AWarning.Path);
    switch (AWarning.Kind) {
      case wkUnsafeName: Say("warning: skipped " + path + ": " + AWarning.Text); break;
      case wkLinkSkipped: Say("warning: skipped " + path + ": " + AWarning.Text + " (--follow-links follows it)"); break;
      case wkSessionFailed:
        Say("warning: session " + std::to_string(AWarning.Session + 1) + ": " + AWarning.Text +
            " (the other sessions go on)");
        break;
      default: Say("warning: " + path + ": " + AWarning.Text); break;
    }
  }

  void Finished(const TqvJobItem& AItem) {
    const std::string name = AItem.Direction == jdDownload ? AItem.RemotePath : AItem.LocalPath;
    if (AItem.State == jsFailed || (AItem.State == jsCancelled && !TimedOut)) {
      Say(EscapedName(name) + ": " + AItem.ErrorText);
      Worst = WorstExit(Worst, ExitOfJobError(AItem.ErrorKind));
    } else if (AItem.State == jsSkipped && AItem.ErrorKind == jeUnsafeName) {
      // Its warning (wkUnsafeName) has named it already.
      Worst = WorstExit(Worst, ExitUnsafeName);
    }
  }

  const Settings& S;
  const JobWork& Work;
  std::FILE* Err;
  const TqvCertificate* ClientCertificate;
  OutputFilter Filter;
  // Shared by the sessions, on their own threads.
  ServerTrust Trust{S.Tls, S.Verbose, S.Hushed(), Err};
  StatusLine Line;
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
  std::atomic<bool> TimedOut{false};
  ExitCode Worst = ExitOk;
};

}  // namespace

ExitCode ExitOfJobError(TqvJobErrorKind AKind) {
  switch (AKind) {
    case jeNone: return ExitOk;
    case jeLogin:
    case jeRemoteRefused: return ExitRefused;
    case jeLocalIO: return ExitLocalFile;
    case jeUnsafeName: return ExitUnsafeName;
    case jeConnection:
    case jeCancelled: return ExitTransport;
  }
  return ExitOther;
}

std::string FormatJobSummary(const TqvJobProgress& P, double ASeconds) {
  const double rate = ASeconds > 0 ? static_cast<double>(P.BytesTransferred) / ASeconds : 0;
  std::string text = std::to_string(P.FilesDone) + (P.FilesDone == 1 ? " file (" : " files (") +
                     FormatBytes(P.BytesTransferred) + ") in " + SecondsText(ASeconds) + ", " +
                     FormatBytes(static_cast<std::int64_t>(rate)) + "/s";
  std::vector<std::string> parts;
  if (P.FilesSkipped > 0) parts.push_back(std::to_string(P.FilesSkipped) + " skipped");
  if (P.FilesFailed + P.FoldersFailed > 0) parts.push_back(std::to_string(P.FilesFailed + P.FoldersFailed) + " failed");
  if (P.FilesCancelled > 0) parts.push_back(std::to_string(P.FilesCancelled) + " cancelled");
  if (P.UnsafeNames > 0)
    parts.push_back(std::to_string(P.UnsafeNames) + (P.UnsafeNames == 1 ? " unsafe name skipped" : " unsafe names skipped"));
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "; " : ", ") + parts[i];
  return text;
}

std::string TreeRoot(const std::string& APath) {
  std::string path = APath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

ExitCode RunJob(const Settings& S, const JobWork& AWork, std::FILE* AErr, const TqvCertificate* AClientCertificate) {
  JobRunner runner(S, AWork, AErr, AClientCertificate);
  return runner.Run();
}

}  // namespace qv::cli
