// A soak run against vsftpd on loopback: many transfers (downloads into
// memory and into a file, uploads from both, LIST and NLST listings, a
// refused download) in one process, once through one session and once
// through a fresh session each (connect, log in, transfer, log out). The
// process's resident memory and open descriptors are taken after a warm-up
// and at the end: they must stay flat.
//
// Not a test (it takes minutes and needs root for the peer): bench/run.sh
// runs it, or by hand (bench/README.md).
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/qvStreams.h"
#include "base/qvStringList.h"
#include "bench/benchPeer.h"
#include "bench/benchSupport.h"
#include "ftp/qvFtp.h"
#include "ftp/qvFtpFileInfo.h"

using namespace qvbench;

namespace {

constexpr int kPlainSlot = 0, kTlsSlot = 1;
// What the target allows to grow between the warm-up and the end.
constexpr long kRssLimitKiB = 1024;

// ---------------------------------------------------------------------------
// The process's own resources

// The open descriptors and what they are (the directory's own is left out).
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) Fail("opendir /proc/self/fd");
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  }
  closedir(dir);
  return fds;
}

struct Sample {
  long Transfers = 0;
  long RssKiB = 0;
  long AnonKiB = 0;
  std::map<int, std::string> Fds;
};

Sample Take(long ATransfers) {
  return {ATransfers, StatusKiB("VmRSS"), StatusKiB("RssAnon"), OpenDescriptors()};
}

void PrintSample(const Sample& S, const char* ANote = "") {
  std::printf("  %10ld %10ld %10ld %6zu  %s\n", S.Transfers, S.RssKiB, S.AnonKiB, S.Fds.size(), ANote);
}

// The descriptors of ANow that ABefore did not have.
std::string NewDescriptors(const Sample& ABefore, const Sample& ANow) {
  std::string text;
  for (const auto& [fd, target] : ANow.Fds)
    if (!ABefore.Fds.count(fd)) text.append(" ").append(std::to_string(fd)).append("=").append(target);
  return text;
}

// ---------------------------------------------------------------------------
// The served tree and the transfers

struct Tree {
  std::string Served, Local, Uploads;
  std::vector<std::string> Names;                  // files/<name>
  std::vector<std::vector<std::uint8_t>> Contents;  // of each name, and the upload sources
  std::vector<std::string> LocalSources;            // the same contents as local files
  int ListEntries = 0;                              // entries of list/
  bool Refusals = true;                             // else the round's refused download is a plain one
};

void WriteFileOrFail(const std::string& APath, const std::vector<std::uint8_t>& AData) {
  const int fd = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail(APath.c_str());
  if (!AData.empty() && write(fd, AData.data(), AData.size()) != static_cast<ssize_t>(AData.size()))
    Fail(APath.c_str());
  close(fd);
}

std::vector<std::uint8_t> ReadFileOrEmpty(const std::string& APath) {
  std::vector<std::uint8_t> data;
  const int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  std::uint8_t buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.insert(data.end(), buf, buf + n);
  close(fd);
  return data;
}

Tree MakeTree(const std::string& AWork) {
  Tree t;
  t.Served = MakeDir(AWork + "/served", 0755);
  t.Local = MakeDir(AWork + "/local", 0755);
  t.Uploads = MakeDir(t.Served + "/upload", 0755);
  const std::string files = MakeDir(t.Served + "/files", 0755);
  const std::string list = MakeDir(t.Served + "/list", 0755);
  // Sizes around the batch sizes and up to a MiB, empty included.
  const std::size_t sizes[] = {0, 1, 1000, 8192, 65543, 300000, 1 << 20};
  std::mt19937_64 rng(20261225);
  for (std::size_t size : sizes) {
    std::vector<std::uint8_t> data(size);
    for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(rng() >> 56);
    const std::string name = std::string("f").append(std::to_string(size)).append(".bin");
    WriteFileOrFail(files + "/" + name, data);
    t.LocalSources.push_back(t.Local + "/source-" + name);
    WriteFileOrFail(t.LocalSources.back(), data);
    t.Names.push_back(name);
    t.Contents.push_back(std::move(data));
  }
  for (int i = 0; i < 100; ++i) WriteFileOrFail(list + "/entry-" + std::to_string(i) + ".txt", {});
  for (int i = 0; i < 5; ++i) MakeDir(list + "/dir-" + std::to_string(i), 0755);
  t.ListEntries = 105;
  return t;
}

// The kinds of transfer, in the order a round of ten runs them.
enum Kind { kGetMemory, kGetFile, kPutMemory, kList, kGetMemory2, kPutFile, kNameList, kGetMemory3, kRefused, kList2 };
constexpr int kRound = 10;
const char* const kMix =
    "per 10: 3 downloads into memory, 1 into a local file, 1 refused (550), 1 upload from memory, "
    "1 from a local file, 2 LIST, 1 NLST";
const char* const kMixWithoutRefusals =
    "per 10: 4 downloads into memory, 1 into a local file, 1 upload from memory, 1 from a local file, 2 LIST, "
    "1 NLST";

struct Totals {
  std::int64_t Bytes = 0;
  long Errors = 0;
};

void Check(bool AOk, const std::string& AWhat) {
  if (!AOk) throw std::runtime_error(AWhat);
}

// Transfer AIndex of a run on an open session; throws on a wrong result.
void Transfer(qv::TqvFtp& AFtp, const Tree& T, long AIndex, Totals& ATotals) {
  const std::size_t pick = static_cast<std::size_t>(AIndex / kRound) % T.Names.size();
  const std::vector<std::uint8_t>& content = T.Contents[pick];
  const std::string remote = "files/" + T.Names[pick];
  const std::string uploaded = "upload/u" + std::to_string(AIndex % 50) + ".bin";
  Kind kind = static_cast<Kind>(AIndex % kRound);
  if (kind == kRefused && !T.Refusals) kind = kGetMemory;
  switch (kind) {
    case kGetMemory:
    case kGetMemory2:
    case kGetMemory3: {
      qv::TqvMemoryStream into;
      AFtp.Download(remote, into);
      Check(static_cast<std::size_t>(into.Size()) == content.size() &&
                (content.empty() || std::memcmp(into.Memory(), content.data(), content.size()) == 0),
            "download of " + remote + " differs");
      ATotals.Bytes += into.Size();
      break;
    }
    case kGetFile: {
      const std::string local = T.Local + "/download.bin";
      {
        qv::TqvFileStream into(local, qv::fmCreate);
        AFtp.Download(remote, into);
      }
      Check(ReadFileOrEmpty(local) == content, "download of " + remote + " into a file differs");
      ATotals.Bytes += static_cast<std::int64_t>(content.size());
      break;
    }
    case kPutMemory:
    case kPutFile: {
      if (AIndex % kRound == kPutMemory) {
        qv::TqvMemoryStream from;
        if (!content.empty()) from.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
        from.SetPosition(0);
        AFtp.Upload(from, uploaded);
      } else {
        qv::TqvFileStream from(T.LocalSources[pick], qv::fmOpenRead);
        AFtp.Upload(from, uploaded);
      }
      Check(ReadFileOrEmpty(T.Served + "/" + uploaded) == content, "upload to " + uploaded + " differs");
      ATotals.Bytes += static_cast<std::int64_t>(content.size());
      break;
    }
    case kList:
    case kList2:
    case kNameList: {
      const bool details = AIndex % kRound != kNameList;
      qv::TqvStringList lines;
      AFtp.GetListing(lines, "list", details);
      int entries = 0;
      qv::TqvFtpFileInfo info;
      for (int i = 0; i < lines.Count(); ++i) {
        if (details) {
          info.Parse(lines[i]);
          if (!info.FileName().empty()) ++entries;
        } else if (!lines[i].empty()) {
          ++entries;
        }
      }
      Check(entries == T.ListEntries, std::string(details ? "LIST" : "NLST") + " of list/ gave " +
                                          std::to_string(entries) + " entries, not " + std::to_string(T.ListEntries));
      break;
    }
    case kRefused: {
      qv::TqvMemoryStream into;
      int code = 0;
      try {
        AFtp.Download("files/no-such-file", into);
      } catch (const qv::EqvTcpClientReplyError& e) {
        code = e.ErrorCode();
      }
      Check(code == 550, "a download of a missing file ended with " + std::to_string(code) + ", not 550");
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// The two ways through the transfers

struct Options {
  long Transfers = 10000;
  long Warmup = 500;
  long Every = 1000;
};

struct Connection {
  const Peer* P = nullptr;
  bool Tls = false;
};

void Configure(qv::TqvFtp& AFtp, const Connection& C) {
  AFtp.SetServer("127.0.0.1");
  AFtp.SetPort(C.P->Port);
  AFtp.SetUserName(C.P->User);
  AFtp.SetPassword(C.P->Pass);
  AFtp.SetPassiveMode(true);
  AFtp.SetTransferType(qv::ttBinary);
  if (C.Tls) AFtp.SetUseTLS(qv::TqvClientTlsMode::ctExplicit);  // also protects the data
}

struct Result {
  std::string Title;
  bool Ran = false;
  double Seconds = 0;
  long Done = 0;
  Totals T;
  Sample Warm, End, After, Before;
  std::string FirstError;
};

void Record(Result& R, const std::exception& AError, long AIndex) {
  if (R.T.Errors++ == 0) R.FirstError = "transfer " + std::to_string(AIndex) + ": " + AError.what();
  if (R.T.Errors <= 5) std::printf("  transfer %ld FAILED: %s\n", AIndex, AError.what());
}

// After the warm-up and every AEvery transfers: a line of figures.
void Measure(Result& R, const Options& O, long ADone) {
  if (ADone == O.Warmup) {
    R.Warm = Take(ADone);
    PrintSample(R.Warm, "after the warm-up");
  } else if (ADone % O.Every == 0 || ADone == O.Transfers) {
    PrintSample(Take(ADone));
  }
}

// Every transfer through one session, opened once.
Result RunOneSession(const Tree& T, const Connection& C, const Options& O) {
  Result r;
  r.Title = std::string("one session") + (C.Tls ? " (FTPS)" : "");
  r.Before = Take(0);
  const double t0 = NowSeconds();
  {
    qv::TqvFtp ftp;
    Configure(ftp, C);
    ftp.Open();
    for (long i = 0; i < O.Transfers; ++i) {
      try {
        Transfer(ftp, T, i, r.T);
      } catch (const std::exception& e) {
        Record(r, e, i);
        if (!ftp.Active()) ftp.Open();
      }
      Measure(r, O, i + 1);
    }
    r.End = Take(O.Transfers);
    ftp.Close();
  }
  r.Seconds = NowSeconds() - t0;
  r.After = Take(O.Transfers);
  r.Done = O.Transfers;
  r.Ran = true;
  return r;
}

// Each transfer through a session of its own: every other one on a TqvFtp
// made for it, the others on one that is opened and closed again each time.
Result RunFreshSessions(const Tree& T, const Connection& C, const Options& O) {
  Result r;
  r.Title = std::string("fresh sessions") + (C.Tls ? " (FTPS)" : "");
  r.Before = Take(0);
  const double t0 = NowSeconds();
  {
    qv::TqvFtp reused;
    Configure(reused, C);
    for (long i = 0; i < O.Transfers; ++i) {
      try {
        if (i % 2) {
          qv::TqvFtp ftp;
          Configure(ftp, C);
          ftp.Open();
          Transfer(ftp, T, i, r.T);
          ftp.Close();
        } else {
          reused.Open();
          Transfer(reused, T, i, r.T);
          reused.Close();
        }
      } catch (const std::exception& e) {
        Record(r, e, i);
        if (reused.Active()) reused.Close();
      }
      Measure(r, O, i + 1);
    }
    r.End = Take(O.Transfers);
  }
  r.Seconds = NowSeconds() - t0;
  r.After = Take(O.Transfers);
  r.Done = O.Transfers;
  r.Ran = true;
  return r;
}

// One transfer of every kind in a session of its own, before anything is
// measured: what the process sets up once (the thread's message queue, the
// TLS library) is not a leak.
void Prime(const Tree& T, const Connection& C) {
  for (long i = 0; i < kRound; ++i) {
    qv::TqvFtp ftp;
    Configure(ftp, C);
    ftp.Open();
    Totals ignored;
    Transfer(ftp, T, i, ignored);
    ftp.Close();
  }
}

std::string SummaryLine(const Result& R, bool& AOk) {
  const long rss = R.End.RssKiB - R.Warm.RssKiB;
  const long anon = R.End.AnonKiB - R.Warm.AnonKiB;
  const long fds = static_cast<long>(R.End.Fds.size()) - static_cast<long>(R.Warm.Fds.size());
  const long left = static_cast<long>(R.After.Fds.size()) - static_cast<long>(R.Before.Fds.size());
  const bool ok = R.T.Errors == 0 && rss < kRssLimitKiB && fds <= 0 && left <= 0;
  AOk = AOk && ok;
  char line[512];
  std::snprintf(line, sizeof line,
                "%s, %ld transfers: %.0f transfers/s, %.2f GiB; after the warm-up RSS %+ld KiB (anon %+ld), "
                "descriptors %+ld; %ld left behind after the close; %ld errors (target: RSS growth < 1 MiB, "
                "no descriptor left: %s)",
                R.Title.c_str(), R.Done, static_cast<double>(R.Done) / R.Seconds,
                static_cast<double>(R.T.Bytes) / (1 << 30), rss, anon, fds, left, R.T.Errors, ok ? "PASS" : "FAIL");
  std::string text = line;
  if (fds > 0) text += "; new descriptors:" + NewDescriptors(R.Warm, R.End);
  if (left > 0) text += "; left:" + NewDescriptors(R.Before, R.After);
  if (!R.FirstError.empty()) text += "; first error: " + R.FirstError;
  return text;
}

std::string DefaultWorkBase() {
  struct statfs fs{};
  constexpr long kTmpfsMagic = 0x01021994;
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == kTmpfsMagic) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  o.Transfers = ArgLong(argc, argv, "transfers", 10000);
  o.Warmup = std::clamp(ArgLong(argc, argv, "warmup", 500), 1L, o.Transfers);
  o.Every = std::max(1L, ArgLong(argc, argv, "every", 1000));
  // --modes=session,fresh (default), also session-tls and fresh-tls.
  const std::string modes = "," + ArgString(argc, argv, "modes", "session,fresh") + ",";
  auto wanted = [&modes](const char* AMode) {
    return modes.find(std::string(",").append(AMode).append(",")) != std::string::npos;
  };
  const bool tls = wanted("session-tls") || wanted("fresh-tls");
  Leftovers::Init(ArgString(argc, argv, "peers", QV_SOURCE_DIR "/tests/peers"));
  const std::string base = ArgString(argc, argv, "tmp", DefaultWorkBase().c_str());
  // --refused=0: no refused downloads (over FTPS each one now waits for the
  // time-out of the data connection's handshake).
  const bool refusals = ArgLong(argc, argv, "refused", 1) != 0;

  std::printf("bench_soak: %ld transfers per mode against vsftpd on 127.0.0.1, measured after %ld and at the end\n",
              o.Transfers, o.Warmup);
  std::printf("mix %s; files of 0 B to 1 MiB\n", refusals ? kMix : kMixWithoutRefusals);
  std::vector<std::string> summary;
  bool allOk = true;
  try {
    std::string work = base + "/bench-soak.XXXXXX";
    if (!mkdtemp(work.data())) Fail("mkdtemp");
    Leftovers::WorkDir() = work;
    chmod(work.c_str(), 0755);
    Tree tree = MakeTree(work);
    tree.Refusals = refusals;

    Peer plain, secure;
    std::string whyNot;
    if (!StartVsftpd(tree.Served, kPlainSlot, plain, whyNot) ||
        (tls && !StartVsftpd(tree.Served, kTlsSlot, secure, whyNot, true))) {
      std::printf("%s\n\nSUMMARY\n  soak: SKIPPED (%s)\n", whyNot.c_str(), whyNot.c_str());
      Leftovers::StopAll();
      return 0;
    }
    // vsftpd stores uploads as the logged-in user.
    if (passwd* pw = getpwnam(plain.User.c_str()))
      if (chown(tree.Uploads.c_str(), pw->pw_uid, pw->pw_gid) != 0) Fail("chown upload");
    // Our TLS client trusts the peer's own certificate, as a user's CA file.
    if (tls) setenv("SSL_CERT_FILE", secure.Cert.c_str(), 1);
    std::printf("vsftpd on port %d (state %s)%s\n", plain.Port, plain.State.c_str(),
                tls ? (", with TLS on port " + std::to_string(secure.Port)).c_str() : "");

    struct Mode {
      const char* Name;
      bool Tls;
      bool Fresh;
    };
    const Mode all[] = {{"session", false, false}, {"fresh", false, true}, {"session-tls", true, false},
                        {"fresh-tls", true, true}};
    for (const Mode& m : all) {
      if (!wanted(m.Name)) continue;
      const Connection c{m.Tls ? &secure : &plain, m.Tls};
      std::printf("\n%s: %ld transfers%s\n", m.Name, o.Transfers,
                  m.Fresh ? ", each in a session of its own" : " in one session");
      Prime(tree, c);
      std::printf("  %10s %10s %10s %6s\n", "transfers", "RSS KiB", "anon KiB", "fds");
      const Result r = m.Fresh ? RunFreshSessions(tree, c, o) : RunOneSession(tree, c, o);
      PrintSample(r.After, "after the close");
      std::printf("  %.1f s, %.0f transfers/s\n", r.Seconds, static_cast<double>(r.Done) / r.Seconds);
      summary.push_back(SummaryLine(r, allOk));
    }
  } catch (const std::exception& e) {
    std::printf("FAILED: %s\n", e.what());
    summary.push_back(std::string("soak: FAILED (") + e.what() + ")");
    allOk = false;
  }
  Leftovers::StopAll();
  std::printf("\nSUMMARY\n");
  for (const std::string& s : summary) std::printf("  %s\n", s.c_str());
  return allOk ? 0 : 1;
}
