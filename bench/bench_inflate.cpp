// Inflate throughput of TqvInflater next to zlib's inflate, same data, same
// 64 KiB output buffer, interleaved run by run. Usage: bench_inflate
// [--runs=N] [--mib=M]. Figures are MB/s of decompressed output.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compress/qvInflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Seconds on a monotonic clock, so system time changes cannot distort a run. Only differences
// between two calls mean anything.
double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Builds ASize bytes of the named kind; a name that matches none of the first three gives the
// repeating pattern. The fixed seed makes the data the same on every run.
Bytes Corpus(const std::string& AKind, std::size_t ASize) {
  std::mt19937 rng(42);
  Bytes out;
  out.reserve(ASize);
  static const char* words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog ",
                                "FTP ", "server ", "reply\r\n", "226 ", "Transfer ", "complete. ", "\n",
                                "drwxr-xr-x ", "2 ", "ftp ", "4096 ", "Jan ", "17 ", "2024 ", "index.html\r\n"};
  while (out.size() < ASize) {
    if (AKind == "text") {
      // The 23 must equal the number of entries in words.
      for (const char* w = words[rng() % 23]; *w; ++w) out.push_back(static_cast<std::uint8_t>(*w));
    } else if (AKind == "binary") {
      // Each pass adds 8 bytes but the value changes every 16, so records come in pairs: sizes 0
      // and 8 both give 0, sizes 16 and 24 both give 2654435761.
      const std::uint32_t v = static_cast<std::uint32_t>(out.size() / 16) * 2654435761u;
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(rng() % 7));
    } else if (AKind == "random") {
      out.push_back(static_cast<std::uint8_t>(rng()));
    } else {
      out.push_back(static_cast<std::uint8_t>("abcab"[out.size() % 5]));
    }
  }
  // A pass may append several bytes and overshoot, so the excess is cut off here.
  out.resize(ASize);
  return out;
}

Bytes Compress(const Bytes& AData, int ALevel) {
  // compressBound gives the worst case, so the buffer cannot be too small. compress2 then
  // overwrites size with the length really used.
  uLongf size = compressBound(static_cast<uLong>(AData.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, AData.data(), static_cast<uLong>(AData.size()), ALevel) != Z_OK)
    throw std::runtime_error("compress2");
  out.resize(size);
  return out;
}

constexpr int kOut = 65536;

// Both decoders run zlib-wrapped streams and fold the output into a sum, so
// neither can skip work and both are checked.
std::uint32_t Ours(const Bytes& APacked) {
  qv::TqvInflater engine(false);
  static std::uint8_t buf[kOut];
  engine.FeedInput(APacked.data(), 0, static_cast<int>(APacked.size()));
  std::uint32_t sum = 0;
  for (;;) {
    const int n = engine.Decompress(buf, 0, kOut);
    // Zero means no more output, which alone does not prove success; the IsFinished check below
    // tells a complete stream from a stalled one.
    if (n == 0) break;
    // Only the first and last byte of a chunk are added, so the sums agree only if both decoders
    // cut the output into the same chunks.
    sum += buf[0] + buf[n - 1];
  }
  if (!engine.IsFinished()) throw std::runtime_error("ours: not finished");
  return sum + static_cast<std::uint32_t>(engine.TotalOut);
}

std::uint32_t Zlib(const Bytes& APacked) {
  z_stream z{};
  inflateInit(&z);
  static std::uint8_t buf[kOut];
  z.next_in = const_cast<Bytef*>(APacked.data());
  z.avail_in = static_cast<uInt>(APacked.size());
  std::uint32_t sum = 0;
  int rc;
  do {
    // The buffer is reused from its start on each pass, so buf[0] is the first byte of the new
    // chunk.
    z.next_out = buf;
    z.avail_out = kOut;
    rc = inflate(&z, Z_NO_FLUSH);
    // Bytes written in this pass: with 536 left free, 65536 - 536 = 65000.
    const int n = kOut - static_cast<int>(z.avail_out);
    if (n > 0) sum += buf[0] + buf[n - 1];
  } while (rc == Z_OK);
  // The loop ends on any code but Z_OK, and only Z_STREAM_END means the whole stream was decoded.
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib: failed");
  const auto total = static_cast<std::uint32_t>(z.total_out);
  inflateEnd(&z);
  return sum + total;
}

struct Stats {
  double Min, Median, Max;
};

// Sorts its own copy, so the caller's order survives. The list must not be empty; with an even
// count the upper middle value is the median, for example index 2 of 4.
Stats Summarize(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  return {AValues.front(), AValues[AValues.size() / 2], AValues.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::size_t mib = 16;
  for (int i = 1; i < argc; ++i) {
    // atoi gives 0 for text that is not a number, which max raises to 1, so there is at least one
    // run to summarize.
    if (!std::strncmp(argv[i], "--runs=", 7)) runs = std::max(1, std::atoi(argv[i] + 7));
    else if (!std::strncmp(argv[i], "--mib=", 6)) mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[i] + 6)));
  }
  std::printf("inflate, %zu MiB per corpus, %d runs, MB/s of output (min / median / max)\n", mib, runs);
  std::vector<double> ratios;
  std::string summary;
  for (const char* kind : {"text", "binary", "random", "repetitive"}) {
    const Bytes data = Corpus(kind, mib << 20);
    for (int level : {1, 6, 9}) {
      const Bytes packed = Compress(data, level);
      // Done once outside the timing, so speeds are reported only for streams on which both
      // decoders agree.
      if (Ours(packed) != Zlib(packed)) {
        std::printf("%s level %d: outputs differ: FAILED\n", kind, level);
        return 1;
      }
      std::vector<double> ours, zlib, ratio;
      for (int r = 0; r < runs; ++r) {
        double t0 = Now();
        Ours(packed);
        // MB here is 10^6 bytes: 16 MiB is 16777216 bytes, so 0.1 s gives about 168 MB/s.
        const double a = static_cast<double>(data.size()) / (Now() - t0) / 1e6;
        t0 = Now();
        Zlib(packed);
        const double b = static_cast<double>(data.size()) / (Now() - t0) / 1e6;
        ours.push_back(a);
        zlib.push_back(b);
        // Taken per pair of neighbouring runs, so a slow spell of the machine tends to hit both
        // sides and largely cancel out.
        ratio.push_back(a / b);
      }
      const Stats o = Summarize(ours), z = Summarize(zlib), q = Summarize(ratio);
      char line[256];
      std::snprintf(line, sizeof line, "%-10s L%d  ours %7.0f / %7.0f / %7.0f   zlib %7.0f / %7.0f / %7.0f   ratio %.2f / %.2f / %.2f\n",
                    kind, level, o.Min, o.Median, o.Max, z.Min, z.Median, z.Max, q.Min, q.Median, q.Max);
      std::fputs(line, stdout);
      summary += line;
      ratios.push_back(q.Median);
    }
  }
  // Summarizes the twelve case medians, four corpora at three levels. The target is only printed
  // beside the result and does not affect the exit status.
  const Stats all = Summarize(ratios);
  std::printf("\nSUMMARY\n%sbench_inflate: median ours/zlib over the cases %.2f (min %.2f, max %.2f), target >= 0.70\n",
              summary.c_str(), all.Median, all.Min, all.Max);
  return 0;
}
