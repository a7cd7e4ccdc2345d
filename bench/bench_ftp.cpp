// TqvFtp against vsftpd on loopback, next to curl in the same run: a 1 GiB
// download (batch 64 KiB and the default 8 KiB) and upload, one session
// that lists a folder of small files and fetches every one, the 1 GiB
// download again through an HTTP CONNECT proxy (squid), and once more over
// explicit FTPS with protected data (PROT P).
//
// Our side runs in a child process of its own (this program again, with
// --child=...), as curl does: both are timed the same way, from fork to
// exit, and the child's peak memory is its own and not the parent's.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/qvStreams.h"
#include "base/qvStringList.h"
#include "bench/benchPeer.h"
#include "bench/benchSupport.h"
#include "ftp/qvFtp.h"
#include "ftp/qvFtpFileInfo.h"
#include "ftp/qvFtpUtils.h"
#include "tls/qvTlsStream.h"

using namespace qvbench;

namespace {

constexpr std::int64_t kBlockSize = 1 << 20;
const char* const kBigName = "big1g.bin";
const char* const kManyDir = "many";
// The children get the password here rather than on their command line.
const char* const kPassEnv = "QVBENCH_FTP_PASS";

// ---------------------------------------------------------------------------
// Small helpers

std::uint64_t Fnv1a(const std::uint8_t* AData, std::size_t ACount) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < ACount; ++i) h = (h ^ AData[i]) * 1099511628211ull;
  return h;
}

// "key=value key=value" after "RESULT " on a line of AText.
std::map<std::string, std::string> ParseResult(const std::string& AText) {
  std::map<std::string, std::string> r;
  std::istringstream lines(AText);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("RESULT ", 0) != 0) continue;
    std::istringstream words(line.substr(7));
    std::string w;
    while (words >> w) {
      const std::size_t eq = w.find('=');
      if (eq != std::string::npos) r[w.substr(0, eq)] = w.substr(eq + 1);
    }
  }
  return r;
}

double Num(const std::map<std::string, std::string>& AMap, const char* AKey) {
  auto it = AMap.find(AKey);
  return it == AMap.end() ? -1 : std::strtod(it->second.c_str(), nullptr);
}

// ---------------------------------------------------------------------------
// Our side (the child process)

struct ChildOptions {
  std::string Mode;
  int Port = 0;
  std::string User;
  std::string Pass;
  std::string Remote;
  std::string Local;
  int Batch = 0;
  int ProxyPort = 0;  // > 0: through the HTTP CONNECT proxy on 127.0.0.1
  std::string CaFile;  // not empty: explicit TLS, data protected, this CA trusted
  int TlsMinor = 3;    // TLS 1.x, the only version offered
};

void Configure(qv::TqvFtp& AFtp, const ChildOptions& O) {
  AFtp.SetServer("127.0.0.1");
  AFtp.SetPort(O.Port);
  AFtp.SetUserName(O.User);
  AFtp.SetPassword(O.Pass);
  AFtp.SetPassiveMode(true);
  AFtp.SetTransferType(qv::ttBinary);
  if (O.Batch > 0) AFtp.SetBatchSize(O.Batch);
  if (O.ProxyPort > 0) {
    qv::TqvFtpProxySettings& proxy = AFtp.ProxySettings();
    proxy.SetProxyType(qv::ptHttpConnect);
    proxy.SetServer("127.0.0.1");
    proxy.SetPort(O.ProxyPort);
  }
  if (!O.CaFile.empty()) {
    // The peer's certificate is checked against its own CA, as curl's --cacert.
    setenv("SSL_CERT_FILE", O.CaFile.c_str(), 1);
    AFtp.SetUseTLS(qv::TqvClientTlsMode::ctExplicit);  // also turns on PROT P
    AFtp.SetUseSystemTLSFlags(false);  // else TLSFlags is not applied
    AFtp.SetTLSFlags(qv::TqvTlsFlags{O.TlsMinor == 2 ? qv::TqvTlsFlag::tfUseTLS12 : qv::TqvTlsFlag::tfUseTLS13});
  }
}

// The protocol version the control connection negotiated (0x0304: TLS 1.3).
int NegotiatedTls(qv::TqvFtp& AFtp) {
  auto* tls = dynamic_cast<qv::TqvTlsNetworkStream*>(AFtp.GetConnection().NetworkStreamOrNull());
  qv::TqvTlsSspi* engine = tls ? tls->GetEngine() : nullptr;
  return engine ? engine->ProtocolVersion() : 0;
}

// One session: log in, one transfer (or a listing and its files), quit.
// Prints one RESULT line; the parent times the whole process.
int ChildMain(const ChildOptions& O) {
  const long hwmBefore = StatusKiB("VmHWM");
  double session = 0, transfer = 0, perFile = 0;
  std::int64_t bytes = 0;
  int files = 0;
  int tlsVersion = 0;
  std::uint64_t hashSum = 0;
  std::vector<std::unique_ptr<qv::TqvMemoryStream>> contents;
  try {
    qv::TqvFtp ftp;
    Configure(ftp, O);
    const double t0 = NowSeconds();
    ftp.Open();
    tlsVersion = NegotiatedTls(ftp);
    double t1 = NowSeconds();
    if (O.Mode == "download") {
      qv::TqvFileStream out(O.Local, qv::fmCreate);
      ftp.Download(O.Remote, out);
      bytes = out.Size();
    } else if (O.Mode == "upload") {
      qv::TqvFileStream in(O.Local, qv::fmOpenRead);
      ftp.Upload(in, O.Remote);
      bytes = in.Size();
    } else if (O.Mode == "many") {
      // A window's way: change into the folder, list it, fetch what it lists.
      ftp.ChangeDir(O.Remote);
      qv::TqvStringList listing;
      ftp.GetListing(listing, "", true);
      std::vector<std::string> names;
      qv::TqvFtpFileInfo info;
      for (int i = 0; i < listing.Count(); ++i) {
        info.Parse(listing[i]);
        if (!info.IsDirectory() && !info.FileName().empty()) names.push_back(info.FileName());
      }
      // Checked after Close: hashing is not the client's work.
      double tFirst = 0;
      for (const std::string& name : names) {
        if (contents.size() == 1) tFirst = NowSeconds();
        contents.push_back(std::make_unique<qv::TqvMemoryStream>());
        ftp.Download(name, *contents.back());
      }
      if (contents.size() > 1) perFile = (NowSeconds() - tFirst) / static_cast<double>(contents.size() - 1);
    } else if (O.Mode != "login") {
      std::fprintf(stderr, "unknown --child=%s\n", O.Mode.c_str());
      return 2;
    }
    transfer = NowSeconds() - t1;
    ftp.Close();
    session = NowSeconds() - t0;
    for (const auto& m : contents) {
      bytes += m->Size();
      hashSum += Fnv1a(m->Memory(), static_cast<std::size_t>(m->Size()));
      ++files;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ours (%s): %s\n", O.Mode.c_str(), e.what());
    return 1;
  }
  std::printf("RESULT session=%.6f transfer=%.6f per_file=%.7f bytes=%" PRId64 " files=%d hash=%" PRIu64
              " hwm_before_kib=%ld hwm_after_kib=%ld tls=%#x\n",
              session, transfer, perFile, bytes, files, hashSum, hwmBefore, StatusKiB("VmHWM"), tlsVersion);
  return 0;
}

// ---------------------------------------------------------------------------
// Processes

// The CPUs of the clients (ours and curl alike) and of vsftpd (its session
// processes inherit the listener's mask); -1: the scheduler decides.
int gClientCpu = -1;
int gServerCpu = -1;

// ---------------------------------------------------------------------------
// The peer and its files

// The slots of Leftovers, in the order the peers are stopped.
constexpr int kTlsSlot = 0, kProxySlot = 1, kPlainSlot = 2;

void WriteFileOrFail(const std::string& APath, const std::uint8_t* AData, std::int64_t ACount, int ARepeat) {
  const int fd = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail(APath.c_str());
  for (int i = 0; i < ARepeat; ++i)
    if (write(fd, AData, static_cast<std::size_t>(ACount)) != ACount) Fail(APath.c_str());
  close(fd);
}

// True when APath holds ASize bytes of ABlock repeated.
bool FileMatches(const std::string& APath, const std::vector<std::uint8_t>& ABlock, std::int64_t ASize) {
  const int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::uint8_t> buf(ABlock.size());
  std::int64_t total = 0;
  bool ok = true;
  for (;;) {
    std::size_t got = 0;
    ssize_t n = 0;
    while (got < buf.size() && (n = read(fd, buf.data() + got, buf.size() - got)) > 0) got += static_cast<std::size_t>(n);
    if (n < 0) ok = false;
    if (got == 0 || !ok) break;
    if (std::memcmp(buf.data(), ABlock.data(), got) != 0) ok = false;
    total += static_cast<std::int64_t>(got);
    if (!ok || got < buf.size()) break;
  }
  close(fd);
  return ok && total == ASize;
}

// The served tree and the downloads live on tmpfs when it has room: on a
// disk, vsftpd's ftruncate(0) before every STOR makes ext4 flush the file on
// close, and that writeback slows whichever run comes next.
std::string DefaultWorkBase(std::int64_t ANeeded) {
  struct statfs fs{};
  struct statvfs vfs{};
  constexpr long kTmpfsMagic = 0x01021994;
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == kTmpfsMagic && statvfs("/dev/shm", &vfs) == 0 &&
      static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize) > ANeeded)
    return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Starts squid (no proxy authentication) for the tunnelled figure; its
// port in AProxyPort. Exit status 77 of the script: not here.
bool StartProxy(int& AProxyPort, std::string& AWhyNot) {
  const std::string script = Leftovers::PeersDir() + "/squid/start.sh";
  setenv("AUTH", "none", 1);
  const ProcResult r = RunProcess({script, "0"}, gServerCpu);
  unsetenv("AUTH");
  if (r.Status != 0) {
    AWhyNot = r.Status == 77 ? "squid peer not available here (needs root and scripts/install-peers.sh)"
                             : "tests/peers/squid/start.sh failed with status " + std::to_string(r.Status);
    return false;
  }
  auto kv = ParseKeyValues(r.Out);
  AProxyPort = std::atoi(kv["PORT"].c_str());
  std::string& state = Leftovers::State(kProxySlot);
  state = kv["STATE"];
  if (AProxyPort <= 0 || state.empty()) {
    AWhyNot = "squid/start.sh printed no PORT/STATE";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The runs

struct Sample {
  bool Ok = false;
  double Seconds = 0;     // process, fork to exit
  double Inner = 0;       // ours: Open to Close; curl: its own time_total
  double CpuSeconds = 0;
  long PeakDeltaKiB = 0;  // ours: VmHWM growth during the session
  long MaxRssKiB = 0;
  double PerFile = 0;     // small files, after the first: ours Download, curl time_total
  std::string Error;
};

struct Context {
  Peer P;
  std::string Self;
  std::string Served;
  std::string Local;
  std::vector<std::uint8_t> Block;
  std::int64_t BigSize = 0;
  int Files = 0;
  int FileSize = 0;
  std::uint64_t ManyHash = 0;
  int ProxyPort = 0;
  Peer TlsP;         // a second vsftpd, explicit TLS
  int TlsMinor = 3;  // both clients offer TLS 1.<this> only
  std::string Url(const std::string& APath) const {
    return "ftp://127.0.0.1:" + std::to_string(P.Port) + "/" + APath;
  }
  std::string UserPass() const { return P.User + ":" + P.Pass; }
};

Sample FromOurs(const ProcResult& R, std::int64_t AExpectedBytes) {
  Sample s;
  s.Seconds = R.Seconds;
  s.CpuSeconds = R.CpuSeconds;
  s.MaxRssKiB = R.MaxRssKiB;
  const auto m = ParseResult(R.Out);
  if (R.Status != 0 || m.empty()) {
    s.Error = "exit status " + std::to_string(R.Status);
    return s;
  }
  s.Inner = Num(m, "session");
  s.PerFile = Num(m, "per_file");
  s.PeakDeltaKiB = static_cast<long>(Num(m, "hwm_after_kib") - Num(m, "hwm_before_kib"));
  if (static_cast<std::int64_t>(Num(m, "bytes")) != AExpectedBytes) {
    s.Error = "moved " + m.at("bytes") + " bytes, expected " + std::to_string(AExpectedBytes);
    return s;
  }
  s.Ok = true;
  return s;
}

// curl prints its time_total after every transfer (-w); their sum is its own
// view of the work, without the process start.
Sample FromCurl(const ProcResult& R) {
  Sample s;
  s.Seconds = R.Seconds;
  s.CpuSeconds = R.CpuSeconds;
  s.MaxRssKiB = R.MaxRssKiB;
  std::istringstream in(R.Out);
  double t;
  int n = 0;
  for (; in >> t; ++n) {
    s.Inner += t;
    if (n > 0) s.PerFile += t;
  }
  if (n > 1) s.PerFile /= n - 1;
  if (R.Status != 0) {
    s.Error = "curl exit status " + std::to_string(R.Status);
    return s;
  }
  s.Ok = true;
  return s;
}

// Our child against APeer; AExtra after the common options.
std::vector<std::string> ChildArgv(const Context& C, const Peer& APeer, const char* AMode, const std::string& ARemote,
                                   const std::string& ALocal, int ABatch, const std::vector<std::string>& AExtra = {}) {
  std::vector<std::string> argv = {C.Self,
                                   std::string("--child=") + AMode,
                                   "--port=" + std::to_string(APeer.Port),
                                   "--user=" + APeer.User,
                                   "--remote=" + ARemote,
                                   "--local=" + ALocal,
                                   "--batch=" + std::to_string(ABatch)};
  argv.insert(argv.end(), AExtra.begin(), AExtra.end());
  return argv;
}

// The transferred file against the served content; removed either way.
Sample CheckDownloaded(Sample S, const Context& C, const std::string& ALocal) {
  if (S.Ok && !FileMatches(ALocal, C.Block, C.BigSize)) {
    S.Ok = false;
    S.Error = "downloaded file differs";
  }
  unlink(ALocal.c_str());
  return S;
}

Sample CheckUploaded(Sample S, const Context& C) {
  const std::string stored = C.Served + "/upload/" + kBigName;
  if (S.Ok && !FileMatches(stored, C.Block, C.BigSize)) {
    S.Ok = false;
    S.Error = "uploaded file differs";
  }
  unlink(stored.c_str());
  return S;
}

Sample DownloadOurs(const Context& C, int ABatch, int AProxyPort = 0) {
  const std::string local = C.Local + "/down-ours.bin";
  std::vector<std::string> extra;
  if (AProxyPort > 0) extra.push_back("--proxy-port=" + std::to_string(AProxyPort));
  return CheckDownloaded(
      FromOurs(RunProcess(ChildArgv(C, C.P, "download", kBigName, local, ABatch, extra), gClientCpu), C.BigSize), C,
      local);
}

// Explicit FTPS with protected data from the TLS peer, the only TLS version
// both clients offer being 1.<TlsMinor>; the child reports what it got.
Sample DownloadTlsOurs(const Context& C, int ABatch) {
  const std::string local = C.Local + "/down-ours.bin";
  const ProcResult r = RunProcess(ChildArgv(C, C.TlsP, "download", kBigName, local, ABatch,
                                            {"--cafile=" + C.TlsP.Cert, "--tls=" + std::to_string(C.TlsMinor)}),
                                  gClientCpu);
  Sample s = FromOurs(r, C.BigSize);
  const int expected = 0x0301 + C.TlsMinor;
  if (s.Ok && static_cast<int>(Num(ParseResult(r.Out), "tls")) != expected) {
    s.Ok = false;
    s.Error = "negotiated " + ParseResult(r.Out)["tls"] + " instead of TLS 1." + std::to_string(C.TlsMinor);
  }
  return CheckDownloaded(s, C, local);
}

Sample DownloadTlsCurl(const Context& C) {
  const std::string local = C.Local + "/down-curl.bin";
  const std::string version = "1." + std::to_string(C.TlsMinor);
  return CheckDownloaded(
      FromCurl(RunProcess({"curl", "-sS", "-w", "%{time_total}\\n", "--ssl-reqd", "--cacert", C.TlsP.Cert,
                           "--tlsv" + version, "--tls-max", version, "-o", local, "-u",
                           C.TlsP.User + ":" + C.TlsP.Pass,
                           "ftp://127.0.0.1:" + std::to_string(C.TlsP.Port) + "/" + kBigName},
                          gClientCpu)),
      C, local);
}

// AProxyPort > 0: FTP through squid, control and data in CONNECT tunnels (-p).
Sample DownloadCurl(const Context& C, int AProxyPort = 0) {
  const std::string local = C.Local + "/down-curl.bin";
  std::vector<std::string> argv = {"curl", "-sS", "-w", "%{time_total}\\n"};
  if (AProxyPort > 0) argv.insert(argv.end(), {"-p", "-x", "http://127.0.0.1:" + std::to_string(AProxyPort)});
  argv.insert(argv.end(), {"-o", local, "-u", C.UserPass(), C.Url(kBigName)});
  return CheckDownloaded(FromCurl(RunProcess(argv, gClientCpu)), C, local);
}

Sample UploadOurs(const Context& C, int ABatch) {
  const std::string source = C.Served + "/" + kBigName;
  return CheckUploaded(
      FromOurs(RunProcess(ChildArgv(C, C.P, "upload", std::string("upload/") + kBigName, source, ABatch), gClientCpu),
               C.BigSize),
      C);
}

Sample UploadCurl(const Context& C) {
  const std::string source = C.Served + "/" + kBigName;
  return CheckUploaded(FromCurl(RunProcess({"curl", "-sS", "-w", "%{time_total}\\n", "-u", C.UserPass(), "-T",
                                            source, C.Url("upload/")},
                                           gClientCpu)),
                       C);
}

Sample ManyOurs(const Context& C, int ABatch) {
  const ProcResult r = RunProcess(ChildArgv(C, C.P, "many", kManyDir, "", ABatch), gClientCpu);
  Sample s = FromOurs(r, static_cast<std::int64_t>(C.Files) * C.FileSize);
  const auto m = ParseResult(r.Out);
  if (s.Ok && (static_cast<int>(Num(m, "files")) != C.Files || m.at("hash") != std::to_string(C.ManyHash))) {
    s.Ok = false;
    s.Error = "files or their content differ";
  }
  return s;
}

Sample ManyCurl(const Context& C) {
  std::vector<std::string> argv = {"curl", "-sS", "-w", "%{time_total}\\n", "-u", C.UserPass()};
  for (int i = 0; i < C.Files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s/f%03d.bin", kManyDir, i);
    argv.insert(argv.end(), {C.Url(name), "-o", "/dev/null"});
  }
  return FromCurl(RunProcess(argv, gClientCpu));
}

// ---------------------------------------------------------------------------
// Report

struct Variant {
  std::string Name;
  std::function<Sample()> Run;
  std::vector<Sample> Samples;
};

std::vector<double> Pick(const Variant& V, double (*AValue)(const Sample&)) {
  std::vector<double> v;
  for (const Sample& s : V.Samples) v.push_back(AValue(s));
  return v;
}

// Runs the variants ARuns times, interleaved and in a rotating order, so
// drift of the machine and "who goes first" hit all alike.
bool RunInterleaved(std::vector<Variant>& AVariants, int ARuns, std::int64_t ABytes) {
  std::printf("  %-4s", "run");
  for (const Variant& v : AVariants) std::printf(" %18s", v.Name.c_str());
  std::printf("\n");
  for (int r = 0; r < ARuns; ++r) {
    std::vector<const Sample*> row(AVariants.size());
    for (std::size_t k = 0; k < AVariants.size(); ++k) {
      Variant& v = AVariants[(k + static_cast<std::size_t>(r)) % AVariants.size()];
      Sample s = v.Run();
      if (!s.Ok) {
        std::printf("  %s FAILED: %s\n", v.Name.c_str(), s.Error.c_str());
        return false;
      }
      v.Samples.push_back(s);
    }
    std::printf("  %-4d", r + 1);
    for (const Variant& v : AVariants) {
      const Sample& s = v.Samples.back();
      if (ABytes > 0)
        std::printf(" %11.1f MiB/s", static_cast<double>(ABytes) / (1 << 20) / s.Seconds);
      else
        std::printf(" %14.1f ms", s.Seconds * 1e3);
    }
    std::printf("\n");
  }
  return true;
}

void PrintStatsLine(const char* AName, const std::vector<double>& AValues, const char* AFormat, const char* AUnit) {
  const Stats s = Summarize(AValues);
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, AFormat, s.Min);
  std::snprintf(b, sizeof b, AFormat, s.Median);
  std::snprintf(c, sizeof c, AFormat, s.Max);
  std::printf("  %-34s min %9s  median %9s  max %9s %s\n", AName, a, b, c, AUnit);
}

// Throughput figures of a variant: process wall, inner, CPU, memory.
void PrintTransferVariant(const Variant& V, std::int64_t ABytes, bool AOurs) {
  const double mib = static_cast<double>(ABytes) / (1 << 20);
  std::vector<double> wall, inner, cpu, mem;
  for (const Sample& s : V.Samples) {
    wall.push_back(mib / s.Seconds);
    inner.push_back(mib / s.Inner);
    cpu.push_back(s.CpuSeconds / (static_cast<double>(ABytes) / (1 << 30)));
    mem.push_back(static_cast<double>(AOurs ? s.PeakDeltaKiB : s.MaxRssKiB) / 1024);
  }
  PrintStatsLine((V.Name + " MiB/s (process)").c_str(), wall, "%.1f", "");
  PrintStatsLine((V.Name + (AOurs ? " MiB/s (Open..Close)" : " MiB/s (its time_total)")).c_str(), inner, "%.1f", "");
  PrintStatsLine((V.Name + " cpu s/GiB (user+sys)").c_str(), cpu, "%.3f", "");
  PrintStatsLine((V.Name + (AOurs ? " peak RSS growth MiB" : " peak RSS MiB")).c_str(), mem, "%.2f", "");
  if (AOurs) {
    std::vector<double> peak;
    for (const Sample& s : V.Samples) peak.push_back(static_cast<double>(s.MaxRssKiB) / 1024);
    PrintStatsLine((V.Name + " peak RSS MiB").c_str(), peak, "%.2f", "");
  }
}

double MedianOf(const Variant& V, double (*AValue)(const Sample&)) { return Summarize(Pick(V, AValue)).Median; }
double Wall(const Sample& S) { return S.Seconds; }
double InnerTime(const Sample& S) { return S.Inner; }

std::string Verdict(bool AMet) { return AMet ? "met" : "NOT met"; }

// Speed of ours relative to curl (curl's time / ours), round by round: the
// two ran back to back, so a slow phase of the machine hits both.
Stats RoundRatios(const Variant& AOurs, const Variant& ACurl, double (*AValue)(const Sample&)) {
  std::vector<double> r;
  for (std::size_t i = 0; i < std::min(AOurs.Samples.size(), ACurl.Samples.size()); ++i)
    r.push_back(AValue(ACurl.Samples[i]) / AValue(AOurs.Samples[i]));
  return Summarize(r);
}

// The summary line: AFigures, then the per-round speed ratio against ATarget.
std::string CompareLine(const std::string& AFigures, const Variant& AOurs, const Variant& ACurl, double ATarget) {
  const Stats r = RoundRatios(AOurs, ACurl, Wall), inner = RoundRatios(AOurs, ACurl, InnerTime);
  std::printf("  speed %s/curl per round: median %.3f [%.3f..%.3f]; inner median %.3f [%.3f..%.3f]\n",
              AOurs.Name.c_str(), r.Median, r.Min, r.Max, inner.Median, inner.Min, inner.Max);
  char line[400];
  std::snprintf(line, sizeof line, "%s; speed ours/curl median %.3f [%.3f..%.3f], inner %.3f (target >= %.2f: %s)",
                AFigures.c_str(), r.Median, r.Min, r.Max, inner.Median, ATarget, Verdict(r.Median >= ATarget).c_str());
  return line;
}

std::string TransferSummary(const char* ATitle, const Variant& AOurs, const Variant& ACurl, double ATarget,
                            std::int64_t ABytes) {
  const double mib = static_cast<double>(ABytes) / (1 << 20);
  char figures[200];
  std::snprintf(figures, sizeof figures, "%s: ours %.0f MiB/s, curl %.0f MiB/s (medians)", ATitle,
                mib / MedianOf(AOurs, Wall), mib / MedianOf(ACurl, Wall));
  return CompareLine(figures, AOurs, ACurl, ATarget);
}

}  // namespace

int main(int argc, char** argv) {
  ChildOptions child;
  child.Mode = ArgString(argc, argv, "child", "");
  if (!child.Mode.empty()) {
    child.Port = static_cast<int>(ArgLong(argc, argv, "port", 21));
    child.User = ArgString(argc, argv, "user", "anonymous");
    const char* pass = std::getenv(kPassEnv);
    child.Pass = pass ? pass : "";
    child.Remote = ArgString(argc, argv, "remote", "");
    child.Local = ArgString(argc, argv, "local", "");
    child.Batch = static_cast<int>(ArgLong(argc, argv, "batch", 0));
    child.ProxyPort = static_cast<int>(ArgLong(argc, argv, "proxy-port", 0));
    child.CaFile = ArgString(argc, argv, "cafile", "");
    child.TlsMinor = static_cast<int>(ArgLong(argc, argv, "tls", 3));
    return ChildMain(child);
  }

  // Each run shows as it ends, also through run.sh's tee.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = static_cast<int>(ArgLong(argc, argv, "runs", 5));
  const std::int64_t mib = ArgLong(argc, argv, "mib", 1024);
  // A round of the small-file figure takes under half a second, and its
  // round-to-round spread is the largest: more rounds for a steadier median.
  const int manyRounds = static_cast<int>(ArgLong(argc, argv, "many-runs", std::max(9, runs)));
  Context c;
  c.Files = static_cast<int>(ArgLong(argc, argv, "files", 200));
  c.FileSize = static_cast<int>(ArgLong(argc, argv, "file-kib", 4) << 10);
  c.BigSize = mib * kBlockSize;
  // --tls=1.2: both clients of the FTPS figure at TLS 1.2 (default 1.3).
  c.TlsMinor = ArgString(argc, argv, "tls", "1.3") == "1.2" ? 2 : 3;
  // --only=squid,download,...: run just these figures (login, download,
  // upload, many, squid, ftps); all by default.
  const std::string only = "," + ArgString(argc, argv, "only", "") + ",";
  auto wanted = [&only](const char* AFigure) {
    return only == ",," || only.find("," + std::string(AFigure) + ",") != std::string::npos;
  };
  // Served file, one upload and one download at a time, and some room.
  const std::string tmp = ArgString(argc, argv, "tmp", DefaultWorkBase(3 * c.BigSize + (512 << 20)).c_str());
  char self[4096];
  const ssize_t selfLen = readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLen <= 0) Fail("readlink /proc/self/exe");
  c.Self.assign(self, static_cast<std::size_t>(selfLen));

  if (ArgFlag(argc, argv, "pin")) {
    auto [client, server] = PickCpuPair();
    gClientCpu = static_cast<int>(ArgLong(argc, argv, "client-cpu", client));
    gServerCpu = static_cast<int>(ArgLong(argc, argv, "server-cpu", server));
  }
  std::printf("bench_ftp: TqvFtp and curl against vsftpd (and through squid) on 127.0.0.1, %d runs per variant\n",
              runs);
  if (gClientCpu >= 0)
    std::printf("clients pinned to cpu %d, vsftpd to cpu %d\n", gClientCpu, gServerCpu);
  if (RunProcess({"curl", "--version"}).Status != 0) {
    std::printf("\nSUMMARY\n  ftp: SKIPPED (curl not found)\n");
    return 0;
  }

  Leftovers::Init(ArgString(argc, argv, "peers", QV_SOURCE_DIR "/tests/peers"));
  std::vector<std::string> summary;
  bool allOk = true;
  try {
    std::string work = tmp + "/bench-ftp.XXXXXX";
    if (!mkdtemp(work.data())) Fail("mkdtemp");
    Leftovers::WorkDir() = work;
    chmod(work.c_str(), 0755);
    c.Served = MakeDir(work + "/served", 0755);
    c.Local = MakeDir(work + "/local", 0755);
    const std::string upload = MakeDir(c.Served + "/upload", 0755);
    const std::string many = MakeDir(c.Served + "/" + kManyDir, 0755);

    // A repeated random block: incompressible enough, made in a second.
    c.Block.resize(kBlockSize);
    std::mt19937_64 rng(20240601);
    for (std::size_t i = 0; i < c.Block.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(c.Block.data() + i, &v, 8);
    }
    const double tMake = NowSeconds();
    WriteFileOrFail(c.Served + "/" + kBigName, c.Block.data(), kBlockSize, static_cast<int>(mib));
    for (int i = 0; i < c.Files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/f%03d.bin", i);
      const std::uint8_t* data = c.Block.data() + (static_cast<std::int64_t>(i) * c.FileSize) % (kBlockSize - c.FileSize);
      WriteFileOrFail(many + name, data, c.FileSize, 1);
      c.ManyHash += Fnv1a(data, static_cast<std::size_t>(c.FileSize));
    }
    std::printf("served tree in %s: %s %lld MiB, %d files of %d KiB (made in %.1f s)\n", c.Served.c_str(), kBigName,
                static_cast<long long>(mib), c.Files, c.FileSize >> 10, NowSeconds() - tMake);

    std::string whyNot;
    if (!StartVsftpd(c.Served, kPlainSlot, c.P, whyNot, false, gServerCpu)) {
      std::printf("%s\n\nSUMMARY\n  ftp: SKIPPED (%s)\n", whyNot.c_str(), whyNot.c_str());
      Leftovers::StopAll();
      return 0;
    }
    // vsftpd stores uploads as the logged-in user.
    if (passwd* pw = getpwnam(c.P.User.c_str()))
      if (chown(upload.c_str(), pw->pw_uid, pw->pw_gid) != 0) Fail("chown upload");
    setenv(kPassEnv, c.P.Pass.c_str(), 1);
    std::printf("vsftpd on port %d (state %s), user %s\n", c.P.Port, c.P.State.c_str(), c.P.User.c_str());

    // What a process start costs before any transfer: login and quit alone.
    Variant loginOurs{
        "ours", [&] { return FromOurs(RunProcess(ChildArgv(c, c.P, "login", "", "", 0), gClientCpu), 0); }, {}};
    Variant loginCurl{"curl",
                      [&] {
                        return FromCurl(RunProcess({"curl", "-sS", "-w", "%{time_total}\\n", "-o", "/dev/null",
                                                    "-u", c.UserPass(), "-I", c.Url("")},
                                                   gClientCpu));
                      },
                      {}};
    std::vector<Variant> login = {loginOurs, loginCurl};
    if (wanted("login")) {
      std::printf("\nlog in and quit (process start included; informational)\n");
      if (!RunInterleaved(login, runs, 0)) throw std::runtime_error("login failed");
      for (const Variant& v : login) {
        std::vector<double> ms;
        for (const Sample& s : v.Samples) ms.push_back(s.Seconds * 1e3);
        PrintStatsLine((v.Name + " ms (process)").c_str(), ms, "%.1f", "");
      }
    }

    // 1. Download.
    if (wanted("download")) {
      std::printf("\n1. download of %lld MiB into a local file\n", static_cast<long long>(mib));
      std::vector<Variant> down = {
          {"ours 64 KiB", [&] { return DownloadOurs(c, 65536); }, {}},
          {"ours 8 KiB", [&] { return DownloadOurs(c, 0); }, {}},
          {"curl", [&] { return DownloadCurl(c); }, {}},
      };
      if (RunInterleaved(down, runs, c.BigSize)) {
        for (std::size_t k = 0; k < down.size(); ++k) PrintTransferVariant(down[k], c.BigSize, k < 2);
        summary.push_back(TransferSummary("download 64 KiB", down[0], down[2], 1.0, c.BigSize));
        summary.push_back(TransferSummary("download  8 KiB", down[1], down[2], 0.8, c.BigSize));
        double peak = 0;
        for (std::size_t k = 0; k < 2; ++k)
          for (const Sample& s : down[k].Samples) peak = std::max(peak, static_cast<double>(s.PeakDeltaKiB) / 1024);
        char line[200];
        std::snprintf(line, sizeof line, "download memory: peak RSS growth of our process %.2f MiB (worst run; target < 32: %s)",
                      peak, Verdict(peak < 32).c_str());
        summary.push_back(line);
      } else {
        allOk = false;
        summary.push_back("download: FAILED (see above)");
      }
    }

    // 2. Upload.
    if (wanted("upload")) {
      std::printf("\n2. upload of %lld MiB from a local file\n", static_cast<long long>(mib));
      std::vector<Variant> up = {
          {"ours 64 KiB", [&] { return UploadOurs(c, 65536); }, {}},
          {"curl", [&] { return UploadCurl(c); }, {}},
      };
      if (RunInterleaved(up, runs, c.BigSize)) {
        PrintTransferVariant(up[0], c.BigSize, true);
        PrintTransferVariant(up[1], c.BigSize, false);
        summary.push_back(TransferSummary("upload   64 KiB", up[0], up[1], 1.0, c.BigSize));
      } else {
        allOk = false;
        summary.push_back("upload: FAILED (see above)");
      }
    }

    // 3. One session, many small files.
    if (wanted("many")) {
      std::printf("\n3. one session: list %s/ and fetch its %d files of %d KiB (curl: one invocation, %d URLs), "
                  "%d runs\n",
                  kManyDir, c.Files, c.FileSize >> 10, c.Files, manyRounds);
      std::vector<Variant> manyRuns = {
          {"ours", [&] { return ManyOurs(c, 0); }, {}},
          {"curl", [&] { return ManyCurl(c); }, {}},
      };
      if (RunInterleaved(manyRuns, manyRounds, 0)) {
        for (const Variant& v : manyRuns) {
          std::vector<double> wall, inner, cpu, perFile;
          for (const Sample& s : v.Samples) {
            wall.push_back(s.Seconds * 1e3);
            inner.push_back(s.Inner * 1e3);
            cpu.push_back(s.CpuSeconds * 1e3);
            perFile.push_back(s.PerFile * 1e6);
          }
          PrintStatsLine((v.Name + " ms (process)").c_str(), wall, "%.1f", "");
          PrintStatsLine((v.Name + (&v == &manyRuns[0] ? " ms (Open..Close)" : " ms (sum of time_total)")).c_str(),
                         inner, "%.1f", "");
          PrintStatsLine((v.Name + " cpu ms (user+sys)").c_str(), cpu, "%.1f", "");
          PrintStatsLine((v.Name + " us per file after the first").c_str(), perFile, "%.0f", "");
        }
        char figures[200];
        std::snprintf(figures, sizeof figures, "list + %d files: ours %.1f ms, curl %.1f ms (medians)", c.Files,
                      MedianOf(manyRuns[0], Wall) * 1e3, MedianOf(manyRuns[1], Wall) * 1e3);
        const std::string line = CompareLine(figures, manyRuns[0], manyRuns[1], 1.0);
        summary.push_back(line);
      } else {
        allOk = false;
        summary.push_back("many files: FAILED (see above)");
      }
    }

    // 4. Download through squid: control and data connections both tunnelled
    // with CONNECT.
    std::printf("\n4. download of %lld MiB through squid (HTTP CONNECT tunnels)\n", static_cast<long long>(mib));
    std::string proxyWhyNot;
    if (!wanted("squid")) {
      std::printf("  not asked for (--only)\n");
    } else if (!StartProxy(c.ProxyPort, proxyWhyNot)) {
      std::printf("  SKIPPED: %s\n", proxyWhyNot.c_str());
      summary.push_back("download via squid: SKIPPED (" + proxyWhyNot + ")");
    } else {
      std::printf("squid on port %d (state %s)\n", c.ProxyPort, Leftovers::State(kProxySlot).c_str());
      std::vector<Variant> proxied = {
          {"ours 64 KiB", [&] { return DownloadOurs(c, 65536, c.ProxyPort); }, {}},
          {"curl", [&] { return DownloadCurl(c, c.ProxyPort); }, {}},
      };
      if (RunInterleaved(proxied, runs, c.BigSize)) {
        PrintTransferVariant(proxied[0], c.BigSize, true);
        PrintTransferVariant(proxied[1], c.BigSize, false);
        summary.push_back(TransferSummary("via squid 64 KiB", proxied[0], proxied[1], 1.0, c.BigSize));
      } else {
        allOk = false;
        summary.push_back("download via squid: FAILED (see above)");
      }
    }

    // 5. Explicit FTPS, data protected: a vsftpd of its own (TLS=explicit).
    std::printf("\n5. download of %lld MiB over explicit FTPS (AUTH TLS, PROT P, TLS 1.%d)\n",
                static_cast<long long>(mib), c.TlsMinor);
    std::string tlsWhyNot;
    if (!wanted("ftps")) {
      std::printf("  not asked for (--only)\n");
    } else if (!StartVsftpd(c.Served, kTlsSlot, c.TlsP, tlsWhyNot, true, gServerCpu)) {
      std::printf("  SKIPPED: %s\n", tlsWhyNot.c_str());
      summary.push_back("download over FTPS: SKIPPED (" + tlsWhyNot + ")");
    } else {
      std::printf("vsftpd (TLS) on port %d (state %s), certificate %s\n", c.TlsP.Port, c.TlsP.State.c_str(),
                  c.TlsP.Cert.c_str());
      std::vector<Variant> ftps = {
          {"ours 64 KiB", [&] { return DownloadTlsOurs(c, 65536); }, {}},
          {"curl", [&] { return DownloadTlsCurl(c); }, {}},
      };
      if (RunInterleaved(ftps, runs, c.BigSize)) {
        PrintTransferVariant(ftps[0], c.BigSize, true);
        PrintTransferVariant(ftps[1], c.BigSize, false);
        const std::string title = "FTPS TLS 1." + std::to_string(c.TlsMinor) + " 64 KiB";
        summary.push_back(TransferSummary(title.c_str(), ftps[0], ftps[1], 1.0, c.BigSize));
      } else {
        allOk = false;
        summary.push_back("download over FTPS: FAILED (see above)");
      }
    }
  } catch (const std::exception& e) {
    std::printf("FAILED: %s\n", e.what());
    summary.push_back(std::string("ftp: FAILED (") + e.what() + ")");
    allOk = false;
  }
  Leftovers::StopAll();
  std::printf("\nSUMMARY\n");
  for (const std::string& s : summary) std::printf("  %s\n", s.c_str());
  return allOk ? 0 : 1;
}
