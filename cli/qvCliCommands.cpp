#include "cli/qvCliCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "base/qvDateTime.h"
#include "base/qvScopeGuard.h"
#include "base/qvStreams.h"
#include "base/qvStringList.h"
#include "base/qvText.h"
#include "cli/qvCliJob.h"
#include "cli/qvCliListing.h"
#include "cli/qvCliOutput.h"
#include "cli/qvCliProgress.h"
#include "cli/qvCliProxy.h"
#include "cli/qvCliTls.h"
#include "ftp/qvFtpAhead.h"
#include "ftp/qvFtpMlsd.h"
#include "net/qvSocket.h"
#include "tls/qvSspi.h"

namespace qv::cli {

namespace {

// One line: a multi-line reply joined with spaces.
std::string OneLine(const std::string& AText) {
  std::string out;
  bool pendingSpace = false;
  for (char c : AText) {
    if (c == '\r' || c == '\n') {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}


void AppendEscaped(std::string& AOut, unsigned char AByte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", AByte);
  AOut += buf;
}

std::string StripLineEnd(std::string AText) {
  while (!AText.empty() && (AText.back() == '\n' || AText.back() == '\r')) AText.pop_back();
  return AText;
}

// SIZE, or nothing when the server does not tell: a refusal (vsftpd
// refuses SIZE in ASCII mode, some servers always) neither stops a download
// nor fails an upload the server confirmed.
std::optional<std::int64_t> RemoteSize(TqvFtp& AFtp, const std::string& APath) {
  try {
    const std::int64_t size = AFtp.GetFileSize(APath);
    if (size >= 0) return size;
  } catch (const EqvTcpClientReplyError&) {
  }
  return std::nullopt;
}

// "60 s", "1.5 s".
std::string Seconds(int AMs) {
  std::string text = std::to_string(AMs / 1000);
  if (const int ms = AMs % 1000; ms != 0) {
    std::string fraction = std::to_string(1000 + ms).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + " s";
}

// A wait's error with the step it ended: "no data for 60 s during RETR
// big.bin: Timeout error occured"; a limit's text names the limit itself:
// "Time limit of 5000 ms exceeded during RETR big.bin".
std::string WithStep(const EqvFtpWaitError& AError) {
  const std::string& command = AError.Command();
  if (AError.ErrorCode() == qvTimeoutErrorCode) {
    const std::string time = Seconds(AError.TimeOut());
    std::string step;
    switch (AError.Step()) {
      case fsConnect: step = "no connection for " + time + " to " + command; break;
      case fsReply:
        step = command.empty() ? "no greeting for " + time : "no reply for " + time + " to " + command;
        break;
      case fsDataConnection: step = "no data connection for " + time + " for " + command; break;
      case fsData: step = "no data for " + time + " during " + command; break;
      case fsFinalReply: step = "no final reply for " + time + " to " + command; break;
    }
    return step + ": " + AError.Message();
  }
  std::string step;
  switch (AError.Step()) {
    case fsConnect: step = "while connecting to " + command; break;
    case fsReply:
      step = command.empty() ? "while waiting for the greeting" : "while waiting for the reply to " + command;
      break;
    case fsDataConnection: step = "while opening the data connection for " + command; break;
    case fsData: step = "during " + command; break;
    case fsFinalReply: step = "while waiting for the final reply to " + command; break;
  }
  return AError.Message() + " " + step;
}

bool FileExists(const std::string& APath) {
  struct stat st {};
  return stat(APath.c_str(), &st) == 0;
}

// The remote file's modification time (UTC, milliseconds since 1970): MDTM,
// or MLST's modify fact where FEAT offers no MDTM or MDTM tells no time;
// nothing when the server tells none. Only commands FEAT offers are sent.
std::optional<std::int64_t> RemoteModifiedTime(TqvFtp& AFtp, const std::string& APath) {
  TqvDateTime time = 0;
  try {
    if (AFtp.HasFeature("MDTM")) time = AFtp.GetModifiedTime(APath);
  } catch (const EqvTcpClientReplyError&) {
  }
  try {
    if (time == 0 && AFtp.HasFeature("MLST")) {
      TqvFtpMlsdFileInfo info;
      AFtp.GetFileInfo(APath, info);
      time = info.ModifiedDate();
    }
  } catch (const EqvTcpClientReplyError&) {
  } catch (const EqvFtpError&) {
    // A facts line we cannot read tells no time either.
  }
  if (time == 0) return std::nullopt;
  return std::llround((time - UnixToDateTime(0)) * 86400000.0);
}

// Whole seconds as a file's st_mtim.tv_sec has them: the fraction dropped.
std::int64_t Seconds(std::int64_t AMilliseconds) {
  return AMilliseconds / 1000 - (AMilliseconds % 1000 < 0 ? 1 : 0);
}

std::string UtcText(std::int64_t ASeconds) {
  const std::time_t t = static_cast<std::time_t>(ASeconds);
  std::tm tm{};
  char text[32] = "?";
  if (gmtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}


std::string BaseName(const std::string& APath) {
  const std::size_t slash = APath.find_last_of('/');
  return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

// "pub/" of "pub/a.iso", "" of "a.iso".
std::string FolderOf(const std::string& APath) {
  const std::size_t slash = APath.find_last_of('/');
  return slash == std::string::npos ? std::string() : APath.substr(0, slash + 1);
}

std::string WithoutTrailingSlashes(const std::string& APath) {
  const std::size_t last = APath.find_last_not_of('/');
  return last == std::string::npos ? APath.substr(0, 1) : APath.substr(0, last + 1);
}

// The session's client. Once a session is in step (its last transfer went
// through, its type is set), a file's SIZE and MDTM need not cost round
// trips of their own: sent ahead, they travel with the transfer's first
// command (PASV), whose exchange takes their replies first, in order, as
// servers answer; for a resume, whose plan needs them first, they go out
// together and are read at once.
class SessionFtp : public TqvFtpAhead {
public:
  struct Facts {
    std::optional<std::int64_t> Size;
    TqvDateTime Modified = 0;  // 0: none told
  };

  Facts SizeAndTime(const std::string& APath, bool AWithTime) {
    OperationScope operation(*this);
    SendAhead("SIZE " + APath);
    if (AWithTime) SendAhead("MDTM " + APath);
    TakeAheadReplies();
    return AheadFacts(APath);
  }

  // What the replies to SIZE and MDTM of APath sent ahead told (a refusal
  // of either leaves its fact unknown, as the single exchanges do); the
  // replies are forgotten.
  Facts AheadFacts(const std::string& APath) {
    Facts facts;
    int code = 0;
    std::string text;
    if (TakeReply("SIZE " + APath, code, text) && code == 213) {
      std::int64_t size = 0;
      // Digits only, at most 18 of them, as GetFileSize reads them.
      const std::string digits = text.size() > 3 ? TrimText(text.substr(3)) : std::string();
      if (digits.size() <= 18 && ParseDecimal(digits, size)) facts.Size = size;
    }
    TqvDateTime time = 0;
    if (TakeReply("MDTM " + APath, code, text) && code == 213 && text.size() > 3 &&
        ParseFtpTimeVal(TrimText(text.substr(3)), time))
      facts.Modified = time;
    ForgetReplies();
    return facts;
  }

  // The path whose SIZE and MDTM went ahead last ("" none).
  const std::string& AheadPath() const { return FAheadPath; }
  void SetAheadPath(const std::string& APath) { FAheadPath = APath; }

protected:
  void PerformOpen() override {
    FAheadPath.clear();
    TqvFtpAhead::PerformOpen();
  }

private:
  std::string FAheadPath;
};

// One session per server: its client, its TLS handlers and trace, and the
// failure of its login, which the server's other files share.
class ServerSession {
public:
  ServerSession(const Settings& ASettings, const FtpAddress& AAddress, const Settings::Login& ALogin,
                std::FILE* AErr, const TqvCertificate* AClientCertificate, int AMaxTimeLeft)
      : S(ASettings), Address(AAddress), Login(ALogin), Err(AErr), ClientCertificate(AClientCertificate) {
    ApplySettings(S, Address, Login, Ftp);
    if (S.MaxTime > 0) Ftp.SetMaxTime(std::max(AMaxTimeLeft, 1));
    // --max-time covers the whole run, the closing QUIT included.
    Ftp.BeginOperation();
    if (S.Tls.Mode != TqvClientTlsMode::ctNone) PrepareTls();
    if (S.Verbose) Trace();
  }

  bool Serves(const FtpAddress& AAddress, const Settings::Login& ALogin) const {
    return AAddress.Host == Address.Host && AAddress.Port == Address.Port && ALogin.UserName == Login.UserName &&
           ALogin.Password == Login.Password;
  }

  // Connected and logged in (again, when the connection was lost); a
  // failed login is the answer for every later file of this server.
  TqvFtp& Ready() {
    if (OpenFailure) std::rethrow_exception(OpenFailure);
    if (!Ftp.Active()) {
      InStep = false;
      try {
        Ftp.Open();
      } catch (...) {
        OpenFailure = std::current_exception();
        throw;
      }
    }
    return Ftp;
  }

  void Close() {
    if (Ftp.Active()) Ftp.Close();
  }

  std::optional<CertificateRefusal> Refusal() const { return Trust.Refusal(); }

private:
  void PrepareTls() {
    // Raised for the control connection and for every protected data
    // connection.
    Ftp.OnVerifyServer = [this](void*, TqvCertificate* ACertificate, const std::string& AStatusText, int,
                                bool& AVerified) {
      Trust.Verify(Ftp.Server(), Ftp.Port(), ACertificate, AStatusText, AVerified);
    };
    if (ClientCertificate)
      Ftp.OnGetCertificate = [this](void*, TqvCertificate*& ACertificate, TqvCertificateList&, bool& AHandled) {
        ACertificate = const_cast<TqvCertificate*>(ClientCertificate);
        AHandled = true;
      };
  }

  void Trace() {
    const std::string proxy = ProxyInUse(S, Address.Host);
    if (!proxy.empty()) std::fprintf(Err, "* proxy %s\n", Filter.Clean(proxy).c_str());
    Ftp.OnSendCommand = [this](void*, const std::string& AText) {
      Traced.clear();
      std::fprintf(Err, "> %s\n", Filter.Clean(StripLineEnd(AText)).c_str());
    };
    // The FTP client reports the replies of one exchange (150 ... 226) as a
    // growing list: print only the lines not printed since the last command.
    Ftp.OnReceiveResponse = [this](void*, TqvStringList& AList) {
      int from = 0;
      if (AList.Count() >= static_cast<int>(Traced.size())) {
        from = static_cast<int>(Traced.size());
        for (int i = 0; i < from; ++i)
          if (AList[i] != Traced[static_cast<std::size_t>(i)]) from = 0;
      }
      if (from == 0) Traced.clear();
      for (int i = from; i < AList.Count(); ++i) {
        Traced.push_back(AList[i]);
        std::fprintf(Err, "< %s\n", Filter.Clean(AList[i]).c_str());
      }
    };
  }

  const Settings& S;
  FtpAddress Address;
  Settings::Login Login;
  std::FILE* Err;
  const TqvCertificate* ClientCertificate;
  OutputFilter Filter;
  std::vector<std::string> Traced;
  ServerTrust Trust{S.Tls, S.Verbose, S.Hushed(), Err};
  std::exception_ptr OpenFailure;

public:
  // The last transfer went through and the type is set: the next file's
  // facts may be asked in one go.
  bool InStep = false;
  // Last: it is closed (QUIT) while everything it may use still lives.
  SessionFtp Ftp;
};

class Runner {
public:
  Runner(const Settings& ASettings, std::FILE* AOut, std::FILE* AErr)
      : S(ASettings), Out(AOut), Err(AErr), Start(std::chrono::steady_clock::now()) {
    // A run of one item reports as it always did; several name each failure.
    Many = (S.Addresses.size() > 1 && S.Cmd != Command::Mv) || S.LocalFiles.size() > 1;
  }

  ExitCode Run() {
    for (const std::string& w : S.Warnings) Warn(w);
    // The files are read before connecting: a bad one fails at once.
    if (!Attempt("", nullptr, [&] { PrepareTls(); })) return Worst;
    switch (S.Cmd) {
      case Command::List: OnEach([&](ServerSession& AS, const FtpAddress& A) { List(AS, A); }); break;
      case Command::Pwd: OnEach([&](ServerSession& AS, const FtpAddress& A) { Pwd(AS, A); }); break;
      case Command::Get:
        if (S.Recursive)
          RunTree();
        else if (S.Parallel > 1)
          RunParallel();
        else
          RunGets();
        break;
      case Command::Put:
        if (S.Recursive)
          RunTree();
        else if (S.Parallel > 1)
          RunParallel();
        else
          RunPuts();
        break;
      case Command::Mv: Move(); break;
      default: OnEach([&](ServerSession& AS, const FtpAddress& A) { Simple(AS, A); }); break;
    }
    for (auto& session : Sessions) Attempt("", session.get(), [&] { session->Close(); });
    return Worst;
  }

private:
  void PrepareTls() {
    if (S.Tls.Mode == TqvClientTlsMode::ctNone) return;
    if (!S.Tls.CaFile.empty()) CheckCaFile(S.Tls.CaFile);
    if (!S.Tls.CertFile.empty()) ClientCertificate = LoadClientCertificate(S.Tls);
  }

  ServerSession& SessionFor(std::size_t AIndex) {
    const FtpAddress& address = S.Addresses[AIndex];
    const Settings::Login& login = S.Logins[AIndex];
    for (auto& s : Sessions)
      if (s->Serves(address, login)) return *s;
    int left = 0;
    if (S.MaxTime > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
      left = S.MaxTime - static_cast<int>(spent.count());
    }
    Sessions.push_back(std::make_unique<ServerSession>(S, address, login, Err, ClientCertificate.get(), left));
    return *Sessions.back();
  }

  // Runs AAction; a failure is reported (naming AWhat when the run has
  // several items) and counted. False when it failed.
  template <typename F>
  bool Attempt(const std::string& AWhat, ServerSession* ASession, F&& AAction) {
    try {
      AAction();
      return true;
    } catch (const std::exception& e) {
      std::string line;
      ExitCode code = ClassifyFailure(e, line);
      // The handshake's error is only the consequence of the rejection.
      if (ASession)
        if (const std::optional<CertificateRefusal> refusal = ASession->Refusal()) {
          line = refusal->Line;
          code = refusal->Code;
        }
      const std::string what = Many && !AWhat.empty() ? AWhat + ": " : std::string();
      std::fprintf(Err, "portulan-ftp: %s\n", Filter.Clean(what + line).c_str());
      if (!Note.empty()) std::fprintf(Err, "portulan-ftp: %s\n", Filter.Clean(Note).c_str());
      Note.clear();
      Worst = WorstExit(Worst, code);
      return false;
    }
  }

  template <typename F>
  void OnEach(F&& AAction) {
    for (std::size_t i = 0; i < S.Addresses.size(); ++i) {
      ServerSession& session = SessionFor(i);
      Attempt(S.Addresses[i].Path, &session, [&] { AAction(session, S.Addresses[i]); });
    }
  }

  void Warn(const std::string& AText) {
    if (!S.Hushed()) std::fprintf(Err, "portulan-ftp: warning: %s\n", Filter.Clean(AText).c_str());
  }

  bool OutTerminal() const { return isatty(fileno(Out)); }

  void PrintLine(const std::string& AText) {
    const std::string line = OutTerminal() ? Filter.Clean(AText) : AText;
    std::fprintf(Out, "%s\n", line.c_str());
  }

  // ---------------------------------------------------------------------
  // list, pwd, mkdir, rmdir, rm, size, mtime, mv

  void List(ServerSession& ASession, const FtpAddress& AAddress) {
    TqvFtp& ftp = ASession.Ready();
    // CWD first, so a directory name is never read as LIST options.
    if (!AAddress.Path.empty()) ftp.ChangeDir(AAddress.Path);
    if (S.Format == ListFormat::Lines || S.Format == ListFormat::Names) {
      TqvStringList lines;
      ftp.GetListing(lines, "", S.Format == ListFormat::Lines);
      for (int i = 0; i < lines.Count(); ++i) PrintLine(lines[i]);
    } else {
      std::vector<ListEntry> entries;
      std::vector<std::string> unread;
      ReadEntries(ftp, "", entries, unread);
      for (const std::string& line : unread) Warn("left out a listing line that could not be read: " + line);
      if (S.Format == ListFormat::Json) {
        for (const ListEntry& e : entries) std::fprintf(Out, "%s\n", JsonLine(e).c_str());
      } else {
        for (const std::string& line : LongLines(entries)) PrintLine(line);
      }
    }
    std::fflush(Out);
    const TqvStringList& skipped = ftp.SkippedListingLines();
    for (int i = 0; i < skipped.Count(); ++i) Warn("left out a listing line with a NUL byte: " + skipped[i]);
  }

  // The parsed entries of AFolder (MLSD when offered, LIST otherwise).
  static void ReadEntries(TqvFtp& AFtp, const std::string& AFolder, std::vector<ListEntry>& AEntries,
                          std::vector<std::string>& AUnread) {
    const TqvFtpListingCommand saved = AFtp.ListingCommand();
    auto restore = OnScopeExit([&] {
      AFtp.OnDirectoryListing = nullptr;
      AFtp.SetListingCommand(saved);
    });
    AFtp.SetListingCommand(lcAuto);
    AFtp.OnDirectoryListing = [&](void*, TqvFtpFileInfo& AInfo, const std::string& ALine) {
      if (std::optional<ListEntry> e = EntryOf(AInfo)) {
        if (e->Name != "." && e->Name != "..") AEntries.push_back(std::move(*e));
      } else if (ALine.rfind("total ", 0) != 0) {
        AUnread.push_back(ALine);
      }
    };
    AFtp.ListDirectory(AFolder);
  }

  void Pwd(ServerSession& ASession, const FtpAddress& AAddress) {
    TqvFtp& ftp = ASession.Ready();
    if (!AAddress.Path.empty()) ftp.ChangeDir(AAddress.Path);
    PrintLine(ftp.GetCurrentDir());
    std::fflush(Out);
  }

  void Simple(ServerSession& ASession, const FtpAddress& AAddress) {
    TqvFtp& ftp = ASession.Ready();
    const std::string path = WithoutTrailingSlashes(AAddress.Path);
    // With several addresses each answer names its path.
    const std::string tail = S.Addresses.size() > 1 ? " " + path : std::string();
    switch (S.Cmd) {
      case Command::Mkdir: ftp.SendCommand("MKD " + path, {257, 250}); break;
      case Command::Rmdir: ftp.SendCommand("RMD " + path, {250, 200}); break;
      case Command::Rm: ftp.SendCommand("DELE " + path, {250, 200}); break;
      case Command::Size: {
        const std::int64_t size = ftp.GetFileSize(path);
        if (size < 0) throw EqvTcpClientReplyError("The server's SIZE reply holds no number for " + path, ftp.LastResponseCode());
        PrintLine(std::to_string(size) + tail);
        break;
      }
      case Command::Mtime: {
        TqvDateTime time = 0;
        if (ftp.HasFeature("MLST") && !ftp.HasFeature("MDTM")) {
          TqvFtpMlsdFileInfo info;
          ftp.GetFileInfo(path, info);
          time = info.ModifiedDate();
        } else {
          time = ftp.GetModifiedTime(path);
        }
        if (time == 0) throw EqvTcpClientReplyError("The server tells no modification time of " + path, 0);
        PrintLine(IsoTime(Seconds(static_cast<std::int64_t>(std::llround((time - UnixToDateTime(0)) * 86400000.0)))) + tail);
        break;
      }
      default: break;
    }
    std::fflush(Out);
  }

  void Move() {
    ServerSession& session = SessionFor(0);
    Attempt(S.Addresses[0].Path, &session, [&] {
      TqvFtp& ftp = session.Ready();
      ftp.SendCommand("RNFR " + WithoutTrailingSlashes(S.Addresses[0].Path), {350});
      ftp.SendCommand("RNTO " + WithoutTrailingSlashes(S.Addresses[1].Path), {250, 200});
    });
  }

  // ---------------------------------------------------------------------
  // On the engine: trees, and several files at once

  void RunTree() {
    JobWork work;
    work.Tree = true;
    Worst = WorstExit(Worst, RunJob(S, work, Err, ClientCertificate.get()));
  }

  bool SameServer(std::size_t A, std::size_t B) const {
    const FtpAddress& a = S.Addresses[A];
    const FtpAddress& b = S.Addresses[B];
    return a.Host == b.Host && a.Port == b.Port && S.Logins[A].UserName == S.Logins[B].UserName &&
           S.Logins[A].Password == S.Logins[B].Password;
  }

  // One job per server; patterns are matched on a session of the server
  // first, which is closed before the job's sessions log in.
  void RunParallel() {
    std::vector<JobWork> works;
    auto workFor = [&](std::size_t AIndex) -> JobWork& {
      for (JobWork& w : works)
        if (SameServer(w.Address, AIndex)) return w;
      works.push_back(JobWork{AIndex, {}, {}, false});
      return works.back();
    };
    if (S.Cmd == Command::Put) {
      const std::string& target = S.Addresses.front().Path;
      const bool folder = target.empty() || target.back() == '/';
      for (const std::string& local : S.LocalFiles)
        workFor(0).Uploads.emplace_back(local, folder ? target + BaseName(local) : target);
    } else {
      for (std::size_t i = 0; i < S.Addresses.size(); ++i) {
        const std::string& path = S.Addresses[i].Path;
        JobWork& work = workFor(i);
        if (!S.Glob || !HasGlob(BaseName(path))) {
          work.Downloads.emplace_back(path, LocalFor(path));
          continue;
        }
        ServerSession& session = SessionFor(i);
        std::vector<ListEntry> matches;
        if (!Attempt(path, &session, [&] { matches = Matches(session, path); })) continue;
        if (matches.empty()) work.Downloads.emplace_back(path, LocalFor(path));
        for (const ListEntry& m : matches) {
          const std::string file = FolderOf(path) + m.Name;
          work.Downloads.emplace_back(file, LocalFor(file));
        }
      }
      if (!S.OutputDir.empty() &&
          !Attempt(S.OutputDir, nullptr, [&] {
            std::error_code ec;
            std::filesystem::create_directories(S.OutputDir, ec);
            if (ec) throw LocalFileError("Cannot make the folder " + S.OutputDir + ": " + ec.message());
          }))
        return;
    }
    for (auto& session : Sessions) Attempt("", session.get(), [&] { session->Close(); });
    for (const JobWork& work : works)
      if (!work.Downloads.empty() || !work.Uploads.empty())
        Worst = WorstExit(Worst, RunJob(S, work, Err, ClientCertificate.get()));
  }

  // ---------------------------------------------------------------------
  // get

  void RunGets() {
    for (std::size_t i = 0; i < S.Addresses.size(); ++i) {
      const FtpAddress& address = S.Addresses[i];
      ServerSession& session = SessionFor(i);
      const std::string name = BaseName(address.Path);
      if (!S.Glob || !HasGlob(name)) {
        // The next file of the same session, when it is a plain name.
        std::string next;
        if (i + 1 < S.Addresses.size() && SameServer(i, i + 1) &&
            !(S.Glob && HasGlob(BaseName(S.Addresses[i + 1].Path))))
          next = S.Addresses[i + 1].Path;
        Attempt(address.Path, &session, [&] { Get(session, address.Path, LocalFor(address.Path), next); });
        continue;
      }
      std::vector<ListEntry> matches;
      if (!Attempt(address.Path, &session, [&] { matches = Matches(session, address.Path); })) continue;
      // As a shell leaves a pattern that matches nothing: the name itself.
      if (matches.empty()) {
        Attempt(address.Path, &session, [&] { Get(session, address.Path, LocalFor(address.Path)); });
        continue;
      }
      Many |= matches.size() > 1;
      for (std::size_t k = 0; k < matches.size(); ++k) {
        const std::string path = FolderOf(address.Path) + matches[k].Name;
        const std::string next = k + 1 < matches.size() ? FolderOf(address.Path) + matches[k + 1].Name : "";
        Attempt(path, &session, [&] { Get(session, path, LocalFor(path), next); });
      }
    }
  }

  // The files of the listing whose names match the pattern, by name.
  std::vector<ListEntry> Matches(ServerSession& ASession, const std::string& APattern) {
    TqvFtp& ftp = ASession.Ready();
    std::vector<ListEntry> entries;
    std::vector<std::string> unread;
    ReadEntries(ftp, WithoutTrailingSlashes(FolderOf(APattern)), entries, unread);
    const std::string pattern = BaseName(APattern);
    std::vector<ListEntry> out;
    for (ListEntry& e : entries)
      if (e.Type != EntryType::Dir && e.Name.find('/') == std::string::npos && GlobMatches(pattern, e.Name))
        out.push_back(std::move(e));
    std::sort(out.begin(), out.end(), [](const ListEntry& A, const ListEntry& B) { return A.Name < B.Name; });
    if (out.size() > 1 && !S.OutputFile.empty() && !S.ToStdout && S.OutputDir.empty())
      throw UsageError(pattern + " matches " + std::to_string(out.size()) + " files; -o FILE takes one (-o DIR/ for several)");
    return out;
  }

  std::string LocalFor(const std::string& APath) const {
    if (S.ToStdout) return "-";
    if (!S.OutputDir.empty()) return S.OutputDir + BaseName(APath);
    if (!S.OutputFile.empty()) return S.OutputFile;
    return BaseName(APath);
  }

  // ANext: the session's next file, whose questions may go ahead once this
  // one's data is in.
  void Get(ServerSession& ASession, const std::string& APath, const std::string& ALocal,
           const std::string& ANext = {}) {
    if (!S.OutputDir.empty() && !OutputDirMade) {
      std::error_code ec;
      std::filesystem::create_directories(S.OutputDir, ec);
      if (ec) throw LocalFileError("Cannot make the folder " + S.OutputDir + ": " + ec.message());
      OutputDirMade = true;
    }
    SessionFtp& ftp = static_cast<SessionFtp&>(ASession.Ready());
    // Out of step until this one went through.
    const bool inStep = ASession.InStep;
    ASession.InStep = false;
    if (IsStreamTarget(ALocal) || S.Range) {
      GetPart(ftp, APath, ALocal);
      return;  // an aborted range leaves replies to sort out
    }
    const std::string nextLocal = ANext.empty() ? std::string() : LocalFor(ANext);
    const bool nextPlain = !ANext.empty() && !S.Range && !IsStreamTarget(nextLocal);
    GetFile(ftp, APath, ALocal, inStep, nextPlain ? ANext : std::string());
    ASession.InStep = true;
  }

  // The next file's SIZE, MDTM and the PASV of its transfer, while this
  // one's file is closed and dated: the server answers meanwhile. PASV only
  // where the client would send PASV (not EPSV, PORT, or a proxy's way).
  void SendNextAhead(SessionFtp& AFtp, const std::string& ANext) {
    AFtp.SendAhead("SIZE " + ANext);
    if (AFtp.HasFeature("MDTM")) AFtp.SendAhead("MDTM " + ANext);
    if (AFtp.SendsPlainPasv()) AFtp.SendAhead("PASV");
    AFtp.SetAheadPath(ANext);
  }

  void GetFile(SessionFtp& AFtp, const std::string& APath, const std::string& ALocal, bool AInStep,
               const std::string& ANext) {
    const bool binary = S.TransferType == ttBinary;
    std::optional<std::int64_t> remote;
    std::optional<std::int64_t> remoteTime;
    auto take = [&](const SessionFtp::Facts& AFacts) {
      remote = AFacts.Size;
      if (AFacts.Modified != 0)
        remoteTime = std::llround((AFacts.Modified - UnixToDateTime(0)) * 86400000.0);
      else if (AFtp.HasFeature("MLST"))
        remoteTime = RemoteModifiedTime(AFtp, APath);
    };
    const bool mdtm = AFtp.HasFeature("MDTM");
    // A proxy's login convention relays a conversation: one line at a time.
    const bool together = AInStep && S.FtpProxy.Type == ptNone && (mdtm || !AFtp.HasFeature("MLST"));
    // Without --resume the facts are wanted only afterwards: they go with
    // the transfer's first exchange.
    const bool ahead = together && !S.Resume;
    const bool sentAlready = AFtp.AheadPath() == APath;
    AFtp.SetAheadPath("");
    // What went ahead for another file is answered first.
    if (!sentAlready) AFtp.TakeAheadReplies();
    if (ahead) {
      if (!sentAlready) {
        AFtp.SendAhead("SIZE " + APath);
        if (mdtm) AFtp.SendAhead("MDTM " + APath);
      }
    } else if (together) {
      take(AFtp.SizeAndTime(APath, mdtm));
    } else {
      remote = RemoteSize(AFtp, APath);
      remoteTime = RemoteModifiedTime(AFtp, APath);
    }
    const bool existed = FileExists(ALocal);
    std::unique_ptr<TqvStream> file;
    if (S.Resume && existed) {
      CheckUnchanged(APath, ALocal, remoteTime);
      file = std::make_unique<TqvFileStream>(ALocal, fmOpenReadWrite);
      const std::int64_t have = file->Seek(0, soEnd);
      if (binary && remote && have > *remote)
        throw LocalFileError(ALocal + " is larger than the remote file (" + std::to_string(have) + " > " +
                             std::to_string(*remote) + " bytes); not a part of it");
      if (binary && remote && have == *remote) return;  // already complete
    } else {
      // Made when the server accepts RETR: a missing remote file leaves an
      // existing local one as it was.
      file = std::make_unique<TqvFtpDownloadFile>(ALocal);
    }
    try {
      Transfer(AFtp, [&] { AFtp.Download(APath, *file); });
    } catch (...) {
      if (ahead) take(AFtp.AheadFacts(APath));
      LeaveLocalFile(ALocal, file, existed, true, remoteTime);
      throw;
    }
    if (ahead) take(AFtp.AheadFacts(APath));
    // In step now: the next file's questions can go while this one is
    // finished here.
    if (S.FtpProxy.Type == ptNone && !S.Resume && (mdtm || !AFtp.HasFeature("MLST")) && !ANext.empty())
      SendNextAhead(AFtp, ANext);
    LeaveLocalFile(ALocal, file, existed, false, remoteTime);
    if (binary && remote && AFtp.RestartPosition() != *remote)
      throw TransferIncompleteError("The download ended at byte " + std::to_string(AFtp.RestartPosition()) + " of " +
                                    std::to_string(*remote) + "; run again with --resume");
  }

  // A stream (stdout, a pipe, a device) or a --range: the bytes counted
  // tell whether all arrived.
  void GetPart(TqvFtp& AFtp, const std::string& APath, const std::string& ALocal) {
    const bool stream = IsStreamTarget(ALocal);
    if (stream && S.Resume) throw LocalFileError("--resume needs a file to continue, not a stream (" + ALocal + ")");
    const bool binary = S.TransferType == ttBinary;
    const std::optional<std::int64_t> remote = RemoteSize(AFtp, APath);
    std::int64_t start = 0, wanted = -1;
    if (S.Range) {
      start = S.Range->first;
      if (S.Range->second >= 0) wanted = S.Range->second - start + 1;
      if (remote && binary) {
        if (start >= *remote)
          throw LocalFileError("--range starts at byte " + std::to_string(start) + ", past the end of " + APath +
                               " (" + std::to_string(*remote) + " bytes)");
        if (wanted < 0 || start + wanted > *remote) wanted = *remote - start;
      }
    } else if (remote && binary) {
      wanted = *remote;
    }
    int fd = -1;
    auto closeFd = OnScopeExit([&] {
      if (fd >= 0 && ALocal != "-") ::close(fd);
    });
    std::unique_ptr<TqvStream> file;
    const bool existed = !stream && FileExists(ALocal);
    if (ALocal == "-") {
      std::fflush(Out);
      fd = fileno(Out);
    } else if (stream) {
      fd = ::open(ALocal.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) throw EqvFileStreamError("Cannot open " + ALocal + ": " + std::strerror(errno), errno);
    } else {
      file = std::make_unique<TqvFtpDownloadFile>(ALocal);
    }
    // The last byte wanted ends the transfer (ABOR): the rest is not needed.
    SinkStream sink(fd, file.get(), start, S.Range ? wanted : -1, [&AFtp] { AFtp.Abort(); });
    try {
      Transfer(AFtp, [&] { AFtp.Download(APath, sink); });
    } catch (...) {
      if (file) LeaveLocalFile(ALocal, file, existed, true, std::nullopt);
      throw;
    }
    if (file) LeaveLocalFile(ALocal, file, existed, false, std::nullopt);
    if (wanted >= 0 && sink.Count() != wanted)
      throw TransferIncompleteError("The download of " + APath + " ended after " + std::to_string(sink.Count()) +
                                    " of " + std::to_string(wanted) + " bytes");
  }

  // The partial file goes on only when the remote file is not newer: a
  // download gives its file the remote time, and a file written after that
  // time holds bytes of that version too.
  void CheckUnchanged(const std::string& APath, const std::string& ALocal,
                      const std::optional<std::int64_t>& ARemoteTime) {
    if (!ARemoteTime) {
      if (!S.ForceResume)
        Warn("the server tells no modification time of " + APath + "; resuming " + ALocal +
             " without knowing whether the remote file changed");
      return;
    }
    struct stat st {};
    const std::int64_t remote = Seconds(*ARemoteTime);
    if (stat(ALocal.c_str(), &st) != 0 || remote <= st.st_mtim.tv_sec) return;
    const std::string what = APath + " changed on the server (modified " + UtcText(remote) +
                             ") after the partial file " + ALocal + " (" + UtcText(st.st_mtim.tv_sec) + ")";
    if (!S.ForceResume) throw RemoteChangedError(what + "; not resumed (--force-resume resumes it anyway)");
    Warn(what + "; resuming it as --force-resume asks");
  }

  // What a download leaves: a file this run made and that received nothing is
  // removed after a failure (a file that was there before never is); any
  // other file gets the remote file's time, which a later --resume compares.
  static void LeaveLocalFile(const std::string& ALocal, std::unique_ptr<TqvStream>& AFile, bool AExisted,
                             bool AFailed, const std::optional<std::int64_t>& ARemoteTime) {
    const auto* download = dynamic_cast<const TqvFtpDownloadFile*>(AFile.get());
    const bool made = !download || download->Created();
    AFile.reset();  // closed first: nothing writes after its time is set
    struct stat st {};
    if (!made || stat(ALocal.c_str(), &st) != 0) return;
    if (AFailed && !AExisted && st.st_size == 0) {
      unlink(ALocal.c_str());
      return;
    }
    if (!ARemoteTime) return;
    const std::int64_t seconds = Seconds(*ARemoteTime);
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<std::time_t>(seconds), (*ARemoteTime - seconds * 1000) * 1000000}};
    // Best effort: a file that keeps its write time still passes the check
    // unless the remote file is newer.
    utimensat(AT_FDCWD, ALocal.c_str(), times, 0);
  }

  // ---------------------------------------------------------------------
  // put

  void RunPuts() {
    const std::string& target = S.Addresses.front().Path;
    const bool folder = target.empty() || target.back() == '/';
    for (const std::string& local : S.LocalFiles) {
      const std::string remote = folder ? target + BaseName(local) : target;
      // A local file that cannot be read fails before any connection.
      std::unique_ptr<TqvFileStream> source;
      if (!Attempt(local, nullptr, [&] { source = std::make_unique<TqvFileStream>(local, fmOpenRead); })) continue;
      ServerSession& session = SessionFor(0);
      Attempt(local, &session, [&] { Put(session, *source, remote); });
    }
  }

  void Put(ServerSession& ASession, TqvFileStream& ASource, const std::string& ARemote) {
    TqvFtp& ftp = ASession.Ready();
    const std::int64_t size = ASource.Size();
    bool moved = false;
    try {
      Transfer(
          ftp,
          [&] {
            if (S.Resume)
              ftp.ResumeUpload(ASource, ARemote);
            else
              ftp.Upload(ASource, ARemote);
          },
          &moved);
    } catch (const EqvSocketError&) {
      // Refused before any byte (550, 553, a resume not permitted): the
      // server's file is as it was.
      if (moved) TellKept(ASession, ARemote, size);
      throw;
    }
    if (S.TransferType != ttBinary) return;
    if (const std::optional<std::int64_t> stored = RemoteSize(ftp, ARemote); stored && *stored != size)
      throw TransferIncompleteError("The server holds " + std::to_string(*stored) + " of " + std::to_string(size) +
                                    " bytes of " + ARemote + " after the upload; put --resume continues it");
  }

  // After a put cut short: what the server kept, under which name.
  void TellKept(ServerSession& ASession, const std::string& ARemote, std::int64_t ASize) {
    std::optional<std::int64_t> kept;
    IgnoreErrors<std::exception>("a second failure says nothing more", [&] {
      TqvFtp& ftp = ASession.Ready();
      kept = RemoteSize(ftp, ARemote);
    });
    // Said after the failure's own line.
    Note = (kept ? "the server kept " + std::to_string(*kept) + " of " + std::to_string(ASize) + " bytes as " + ARemote
                 : "the server may keep part of the upload as " + ARemote) +
           "; put --resume continues it";
  }

  // ---------------------------------------------------------------------

  std::FILE* ProgressOut() const { return !S.Hushed() && isatty(fileno(Err)) ? Err : nullptr; }

  // AMoved (uploads only: for a download the progress event costs a SIZE)
  // tells whether any data went over the data connection.
  template <typename F>
  void Transfer(TqvFtp& AFtp, F ARun, bool* AMoved = nullptr) {
    ProgressBar bar(ProgressOut());
    const bool shown = ProgressOut() != nullptr;
    if (shown || AMoved)
      AFtp.OnProgress = [&bar, shown, AMoved](void*, std::int64_t ABytes, std::int64_t ATotal) {
        if (AMoved) *AMoved = true;
        if (shown) bar.Update(ABytes, ATotal);
      };
    auto done = OnScopeExit([&] {
      AFtp.OnProgress = nullptr;
      bar.Finish();
    });
    ARun();
  }

  const Settings& S;
  std::FILE* Out;
  std::FILE* Err;
  std::chrono::steady_clock::time_point Start;
  OutputFilter Filter;
  bool Many = false;
  bool OutputDirMade = false;
  std::string Note;  // a second line for the failure being reported
  ExitCode Worst = ExitOk;
  std::unique_ptr<TqvCertificate> ClientCertificate;
  // After the certificate: the sessions may use it until they are closed.
  std::vector<std::unique_ptr<ServerSession>> Sessions;
};
}  // namespace

std::string OutputFilter::Clean(const std::string& AText) const {
  std::string out;
  out.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size();) {
    const auto u = static_cast<unsigned char>(AText[i]);
    if (u < 0x80) {
      if (u < 0x20 || u == 0x7F)
        AppendEscaped(out, u);
      else
        out += AText[i];
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(AText, i);
    if (length == 0) {
      // A byte outside UTF-8: in an 8-bit terminal 0x80-0x9F are C1 controls.
      if (u <= 0x9F)
        AppendEscaped(out, u);
      else
        out += AText[i];
      ++i;
      continue;
    }
    // U+0080-U+009F, encoded C2 80-C2 9F: the C1 controls as characters.
    const bool c1 = u == 0xC2 && static_cast<unsigned char>(AText[i + 1]) <= 0x9F;
    for (std::size_t k = 0; k < length; ++k) {
      if (c1)
        AppendEscaped(out, static_cast<unsigned char>(AText[i + k]));
      else
        out += AText[i + k];
    }
    i += length;
  }
  return out;
}

void ApplySettings(const Settings& S, TqvFtp& AFtp) {
  ApplySettings(S, S.Address, {S.UserName, S.Password}, AFtp);
}

void ApplySettings(const Settings& S, const FtpAddress& AAddress, const Settings::Login& ALogin, TqvFtp& AFtp) {
  AFtp.SetServer(AAddress.Host);
  AFtp.SetPort(AAddress.Port);
  AFtp.SetUserName(ALogin.UserName);
  AFtp.SetPassword(ALogin.Password);
  AFtp.SetAccount(S.Account);
  // No window: the waits need not watch a message queue.
  AFtp.SetDisableGuiProcessing(true);

  // Before the passive mode and the data protection: switching TLS on sets
  // both, the command line has the last word.
  AFtp.SetUseTLS(S.Tls.Mode);
  if (S.Tls.Mode != TqvClientTlsMode::ctNone) {
    AFtp.SetDataProtection(S.Tls.DataProtection);
    AFtp.SetTrustedCAFile(S.Tls.CaFile);
    if (S.Tls.Versions) {
      AFtp.SetUseSystemTLSFlags(false);
      AFtp.SetTLSFlags(*S.Tls.Versions);
    }
  }
  AFtp.SetPassiveMode(S.Passive);
  AFtp.SetExtendedMode(S.ExtendedMode);
  AFtp.SetDataPortBegin(S.DataPortBegin);
  AFtp.SetDataPortEnd(S.DataPortEnd);
  AFtp.SetDataHost(S.DataHost);
  AFtp.SetTransferType(S.TransferType);

  FtpProxyOptions ftpProxy = S.FtpProxy;
  SocksSettings socks = S.Socks;
  if (S.UrlProxy && !NoProxyMatches(S.NoProxy, AAddress.Host)) {
    const ProxyUrl& p = *S.UrlProxy;
    if (p.Http) {
      ftpProxy.Type = ptHttpConnect;
      ftpProxy.Server = p.Server;
      ftpProxy.Port = p.Port;
      ftpProxy.UserName = p.UserName;
      ftpProxy.Password = p.Password;
    } else {
      socks.Enabled = true;
      socks.Type = p.Socks;
      socks.Server = p.Server;
      socks.Port = p.Port;
      socks.UserName = p.UserName;
      socks.Password = p.Password;
      socks.ResolveLocally = p.ResolveLocally;
    }
  }
  TqvFtpProxySettings& proxy = AFtp.ProxySettings();
  proxy.SetProxyType(ftpProxy.Type);
  proxy.SetServer(ftpProxy.Server);
  proxy.SetPort(ftpProxy.Port);
  proxy.SetUserName(ftpProxy.UserName);
  proxy.SetPassword(ftpProxy.Password);

  if (socks.Enabled) {
    TqvFirewallSettings& firewall = AFtp.FirewallSettings();
    firewall.SetFirewallType(socks.Type);
    firewall.SetServer(socks.Server);
    firewall.SetPort(socks.Port);
    firewall.SetUserName(socks.UserName);
    firewall.SetPassword(socks.Password);
    firewall.SetNeedResolveIP(!socks.ResolveLocally);
  }

  if (S.TimeOut) AFtp.SetTimeOut(*S.TimeOut);
  if (S.ConnectTimeOut) AFtp.SetConnectTimeOut(*S.ConnectTimeOut);
  AFtp.SetBatchSize(S.BatchSize.value_or(kDefaultBatchSize));
  AFtp.SetBitsPerSec(S.BitsPerSec);
  AFtp.SetMaxTime(S.MaxTime);
  AFtp.SetMinBytesPerSec(S.MinBytesPerSec);
  AFtp.SetMinSpeedTime(S.MinSpeedTime);
}

std::string ProxyInUse(const Settings& S, const std::string& AHost) {
  auto hostPort = [](const std::string& AServer, int APort) {
    return (AServer.find(':') != std::string::npos ? "[" + AServer + "]" : AServer) + ":" + std::to_string(APort);
  };
  if (S.UrlProxy && !NoProxyMatches(S.NoProxy, AHost)) return DescribeProxy(*S.UrlProxy);
  if (S.FtpProxy.Type == ptHttpConnect) return "http://" + hostPort(S.FtpProxy.Server, S.FtpProxy.Port);
  if (S.Socks.Enabled) {
    const char* scheme = S.Socks.Type == ftSocks4 ? "socks4" : S.Socks.Type == ftSocks4a ? "socks4a" : "socks5";
    return std::string(scheme) + "://" + hostPort(S.Socks.Server, S.Socks.Port);
  }
  if (S.FtpProxy.Type != ptNone && !S.FtpProxy.Server.empty())
    return "ftp proxy " + hostPort(S.FtpProxy.Server, S.FtpProxy.Port);
  return "";
}

ExitCode ClassifyFailure(const std::exception& AError, std::string& ALine) {
  auto withCode = [&](const std::string& AMessage, int ACode) {
    ALine = OneLine(AMessage) + " (code " + std::to_string(ACode) + ")";
  };
  if (const auto* e = dynamic_cast<const UsageError*>(&AError)) {
    ALine = OneLine(e->what()) + " (see --help)";
    return ExitUsage;
  }
  if (const auto* e = dynamic_cast<const EqvFileStreamError*>(&AError)) {
    withCode(e->Message(), e->ErrorCode());
    return ExitLocalFile;
  }
  if (const auto* e = dynamic_cast<const LocalFileError*>(&AError)) {
    ALine = OneLine(e->Message());
    return ExitLocalFile;
  }
  if (const auto* e = dynamic_cast<const TransferIncompleteError*>(&AError)) {
    ALine = OneLine(e->Message());
    return ExitTransport;
  }
  if (const auto* e = dynamic_cast<const RemoteChangedError*>(&AError)) {
    ALine = OneLine(e->Message());
    return ExitRemoteChanged;
  }

  // Only a reply error is the server's refusal; every other socket error,
  // errno values in the reply codes' range included, is the transport's.
  if (const auto* e = dynamic_cast<const EqvTcpClientReplyError*>(&AError)) {
    withCode(e->Message(), e->ErrorCode());
    return ExitRefused;
  }
  if (const auto* e = dynamic_cast<const EqvSocketError*>(&AError)) {
    if (const auto* w = dynamic_cast<const EqvFtpWaitError*>(e))
      withCode(WithStep(*w), w->ErrorCode());
    else
      withCode(e->Message(), e->ErrorCode());
    return ExitTransport;
  }
  // A TLS failure: security statuses read best in hex (0x80090325).
  if (const auto* e = dynamic_cast<const EqvSSPIError*>(&AError)) {
    if (e->ErrorCode() < -0xFFFF) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(e->ErrorCode()));
      ALine = OneLine(e->Message()) + " (code " + hex + ")";
    } else {
      withCode(e->Message(), e->ErrorCode());
    }
    return ExitTransport;
  }
  ALine = OneLine(AError.what());
  return ExitOther;
}

ExitCode WorstExit(ExitCode A, ExitCode B) {
  // From the worst down: what stops every file before what stops one.
  static const ExitCode order[] = {ExitUsage,       ExitCertificate,   ExitTransport, ExitLocalFile, ExitRefused,
                                   ExitRemoteChanged, ExitOther,       ExitUnsafeName, ExitOk};
  for (ExitCode c : order)
    if (A == c || B == c) return c;
  return A;
}

ExitCode RunCommand(const Settings& ASettings, std::FILE* AOut, std::FILE* AErr) {
  Runner runner(ASettings, AOut, AErr);
  return runner.Run();
}

}  // namespace qv::cli
