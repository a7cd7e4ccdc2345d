#include "cli/qvCliCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <set>

#include "base/qvStreams.h"
#include "base/qvStringList.h"
#include "cli/qvCliProgress.h"
#include "cli/qvCliTls.h"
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

// The length of the well-formed UTF-8 sequence at AText[AAt] (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF); 0 when there is none.
std::size_t Utf8SequenceLength(const std::string& AText, std::size_t AAt) {
  const auto byte = [&](std::size_t AIndex) {
    return AIndex < AText.size() ? static_cast<unsigned char>(AText[AIndex]) : 0u;
  };
  const unsigned lead = byte(AAt);
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byte(AAt + 1) < low || byte(AAt + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(AAt + i) < 0x80 || byte(AAt + i) > 0xBF) return 0;
  return length;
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

std::string RejectionLine(const CertificateReport& AReport) {
  return "The server certificate failed verification: " + AReport.Reason + " (" + DescribeCertificate(AReport) +
         "); --ca-file FILE trusts its issuer, --insecure-accept-certificate accepts it";
}

class Session {
public:
  Session(const Settings& ASettings, std::FILE* AOut, std::FILE* AErr, std::optional<CertificateReport>& ARejected)
      : S(ASettings), Out(AOut), Err(AErr), Rejected(ARejected) {}

  void Run() {
    ApplySettings(S, Ftp);
    // --max-time covers the whole run, the closing QUIT included.
    Ftp.BeginOperation();
    if (S.Tls.Mode != TqvClientTlsMode::ctNone) PrepareTls();
    if (S.Verbose) Trace();
    // A local file that cannot be read fails before any connection.
    std::unique_ptr<TqvFileStream> source;
    if (S.Cmd == Command::Put) source = std::make_unique<TqvFileStream>(S.LocalFile, fmOpenRead);
    Ftp.Open();
    switch (S.Cmd) {
      case Command::List: List(); break;
      case Command::Get: Get(); break;
      case Command::Put: Put(*source); break;
    }
    Ftp.Close();
  }

private:
  // The files are read before connecting: a bad one fails at once.
  void PrepareTls() {
    if (!S.Tls.CaFile.empty()) CheckCaFile(S.Tls.CaFile);
    if (!S.Tls.CertFile.empty()) ClientCertificate = LoadClientCertificate(S.Tls);
    Ftp.OnVerifyServer = [this](void*, TqvCertificate* ACertificate, const std::string& AStatusText, int,
                                bool& AVerified) { VerifyServer(ACertificate, AStatusText, AVerified); };
    if (ClientCertificate)
      Ftp.OnGetCertificate = [this](void*, TqvCertificate*& ACertificate, TqvCertificateList&, bool& AHandled) {
        ACertificate = ClientCertificate.get();
        AHandled = true;
      };
  }

  // Raised for the control connection and for every protected data
  // connection.
  void VerifyServer(TqvCertificate* ACertificate, const std::string& AStatusText, bool& AVerified) {
    if (AVerified) return;
    const CertificateReport report = ReportOf(ACertificate, AStatusText);
    if (S.Tls.AcceptAnyCertificate && ACertificate) {
      AVerified = true;
      // Once per certificate, not once per data connection.
      if (Warned.insert(report.Sha1).second && !S.Quiet)
        std::fprintf(Err, "portulan-ftp: warning: accepting a server certificate that failed verification: %s (%s)\n",
                     Filter.Clean(report.Reason).c_str(), Filter.Clean(DescribeCertificate(report)).c_str());
      return;
    }
    if (!Rejected) Rejected = report;
  }

  void Trace() {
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

  void List() {
    // CWD first, so a directory name is never read as LIST options.
    if (!S.Address.Path.empty()) Ftp.ChangeDir(S.Address.Path);
    TqvStringList lines;
    Ftp.GetListing(lines, "", !S.NamesOnly);
    const bool terminal = isatty(fileno(Out));
    for (int i = 0; i < lines.Count(); ++i) {
      const std::string line = terminal ? Filter.Clean(lines[i]) : lines[i];
      std::fprintf(Out, "%s\n", line.c_str());
    }
    std::fflush(Out);
    const TqvStringList& skipped = Ftp.SkippedListingLines();
    for (int i = 0; i < skipped.Count(); ++i)
      Warn("left out a listing line with a NUL byte: " + skipped[i]);
  }

  void Warn(const std::string& AText) {
    if (!S.Quiet) std::fprintf(Err, "portulan-ftp: warning: %s\n", Filter.Clean(AText).c_str());
  }

  std::FILE* ProgressOut() const { return !S.Quiet && isatty(fileno(Err)) ? Err : nullptr; }

  void Get() {
    const std::string& path = S.Address.Path;
    const bool binary = S.TransferType == ttBinary;
    const std::optional<std::int64_t> remote = RemoteSize(Ftp, path);
    const std::optional<std::int64_t> remoteTime = RemoteModifiedTime(Ftp, path);
    const bool existed = FileExists(S.LocalFile);
    std::unique_ptr<TqvStream> file;
    if (S.Resume && existed) {
      CheckUnchanged(remoteTime);
      file = std::make_unique<TqvFileStream>(S.LocalFile, fmOpenReadWrite);
      const std::int64_t have = file->Seek(0, soEnd);
      if (binary && remote && have > *remote)
        throw LocalFileError(S.LocalFile + " is larger than the remote file (" + std::to_string(have) + " > " +
                             std::to_string(*remote) + " bytes); not a part of it");
      if (binary && remote && have == *remote) return;  // already complete
    } else {
      // Made when the server accepts RETR: a missing remote file leaves an
      // existing local one as it was.
      file = std::make_unique<TqvFtpDownloadFile>(S.LocalFile);
    }
    try {
      Transfer([&] { Ftp.Download(path, *file); });
    } catch (...) {
      LeaveLocalFile(file, existed, true, remoteTime);
      throw;
    }
    LeaveLocalFile(file, existed, false, remoteTime);
    if (binary && remote && Ftp.RestartPosition() != *remote)
      throw TransferIncompleteError("The download ended at byte " + std::to_string(Ftp.RestartPosition()) + " of " +
                                    std::to_string(*remote) + "; run again with --resume");
  }

  // The partial file goes on only when the remote file is not newer: a
  // download gives its file the remote time, and a file written after that
  // time holds bytes of that version too.
  void CheckUnchanged(const std::optional<std::int64_t>& ARemoteTime) {
    const std::string& path = S.Address.Path;
    if (!ARemoteTime) {
      if (!S.ForceResume) Warn("the server tells no modification time of " + path + "; resuming " + S.LocalFile +
                               " without knowing whether the remote file changed");
      return;
    }
    struct stat st {};
    const std::int64_t remote = Seconds(*ARemoteTime);
    if (stat(S.LocalFile.c_str(), &st) != 0 || remote <= st.st_mtim.tv_sec) return;
    const std::string what = path + " changed on the server (modified " + UtcText(remote) +
                             ") after the partial file " + S.LocalFile + " (" + UtcText(st.st_mtim.tv_sec) + ")";
    if (!S.ForceResume) throw RemoteChangedError(what + "; not resumed (--force-resume resumes it anyway)");
    Warn(what + "; resuming it as --force-resume asks");
  }

  // What a download leaves: a file this run made and that received nothing is
  // removed after a failure (a file that was there before never is); any
  // other file gets the remote file's time, which a later --resume compares.
  void LeaveLocalFile(std::unique_ptr<TqvStream>& AFile, bool AExisted, bool AFailed,
                      const std::optional<std::int64_t>& ARemoteTime) {
    const auto* download = dynamic_cast<const TqvFtpDownloadFile*>(AFile.get());
    const bool made = !download || download->Created();
    AFile.reset();  // closed first: nothing writes after its time is set
    struct stat st {};
    if (!made || stat(S.LocalFile.c_str(), &st) != 0) return;
    if (AFailed && !AExisted && st.st_size == 0) {
      unlink(S.LocalFile.c_str());
      return;
    }
    if (!ARemoteTime) return;
    const std::int64_t seconds = Seconds(*ARemoteTime);
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<std::time_t>(seconds), (*ARemoteTime - seconds * 1000) * 1000000}};
    // Best effort: a file that keeps its write time still passes the check
    // unless the remote file is newer.
    utimensat(AT_FDCWD, S.LocalFile.c_str(), times, 0);
  }

  void Put(TqvFileStream& ASource) {
    const std::int64_t size = ASource.Size();
    Transfer([&] { Ftp.Upload(ASource, S.Address.Path); });
    if (S.TransferType != ttBinary) return;
    if (const std::optional<std::int64_t> stored = RemoteSize(Ftp, S.Address.Path); stored && *stored != size)
      throw TransferIncompleteError("The server holds " + std::to_string(*stored) + " of " + std::to_string(size) +
                                    " bytes after the upload");
  }

  template <typename F>
  void Transfer(F ARun) {
    ProgressBar bar(ProgressOut());
    if (ProgressOut()) Ftp.OnProgress = [&bar](void*, std::int64_t ABytes, std::int64_t ATotal) { bar.Update(ABytes, ATotal); };
    try {
      ARun();
    } catch (...) {
      Ftp.OnProgress = nullptr;
      bar.Finish();
      throw;
    }
    Ftp.OnProgress = nullptr;
    bar.Finish();
  }

  const Settings& S;
  std::FILE* Out;
  std::FILE* Err;
  OutputFilter Filter;
  std::vector<std::string> Traced;
  std::optional<CertificateReport>& Rejected;
  std::unique_ptr<TqvCertificate> ClientCertificate;
  std::set<std::string> Warned;
  // Last: it is closed (QUIT) while the certificate it may use still lives.
  TqvFtp Ftp;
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
  AFtp.SetServer(S.Address.Host);
  AFtp.SetPort(S.Address.Port);
  AFtp.SetUserName(S.UserName);
  AFtp.SetPassword(S.Password);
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

  TqvFtpProxySettings& proxy = AFtp.ProxySettings();
  proxy.SetProxyType(S.FtpProxy.Type);
  proxy.SetServer(S.FtpProxy.Server);
  proxy.SetPort(S.FtpProxy.Port);
  proxy.SetUserName(S.FtpProxy.UserName);
  proxy.SetPassword(S.FtpProxy.Password);

  if (S.Socks.Enabled) {
    TqvFirewallSettings& socks = AFtp.FirewallSettings();
    socks.SetFirewallType(S.Socks.Type);
    socks.SetServer(S.Socks.Server);
    socks.SetPort(S.Socks.Port);
    socks.SetUserName(S.Socks.UserName);
    socks.SetPassword(S.Socks.Password);
    socks.SetNeedResolveIP(!S.Socks.ResolveLocally);
  }

  if (S.TimeOut) AFtp.SetTimeOut(*S.TimeOut);
  if (S.ConnectTimeOut) AFtp.SetConnectTimeOut(*S.ConnectTimeOut);
  if (S.BatchSize) AFtp.SetBatchSize(*S.BatchSize);
  AFtp.SetBitsPerSec(S.BitsPerSec);
  AFtp.SetMaxTime(S.MaxTime);
  AFtp.SetMinBytesPerSec(S.MinBytesPerSec);
  AFtp.SetMinSpeedTime(S.MinSpeedTime);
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

ExitCode RunCommand(const Settings& ASettings, std::FILE* AOut, std::FILE* AErr) {
  const OutputFilter filter;
  std::optional<CertificateReport> rejected;
  try {
    Session session(ASettings, AOut, AErr, rejected);
    session.Run();
    return ExitOk;
  } catch (const std::exception& e) {
    std::string line;
    ExitCode code = ClassifyFailure(e, line);
    // The handshake's error is only the consequence of the rejection.
    if (rejected) {
      line = RejectionLine(*rejected);
      code = ExitCertificate;
    }
    std::fprintf(AErr, "portulan-ftp: %s\n", filter.Clean(line).c_str());
    return code;
  }
}

}  // namespace qv::cli
