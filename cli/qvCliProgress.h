// The progress bar of portulan-ftp on a terminal: bytes, percentage, rate and
// time left, redrawn at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qv::cli {

// "10.0 MiB", "512 B".
std::string FormatBytes(std::int64_t ABytes);
// One line of at most AWidth columns. ATotal 0: unknown (no percentage, no
// time left); ARate bytes per second, 0 while unknown.
std::string FormatProgressLine(std::int64_t ABytes, std::int64_t ATotal, double ARate, int AWidth);

class ProgressBar {
public:
  using Clock = std::chrono::steady_clock;

  // AOut nullptr: disabled.
  explicit ProgressBar(std::FILE* AOut) : FOut(AOut) {}
  ~ProgressBar() { Finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(std::int64_t ABytes, std::int64_t ATotal);
  // The last state drawn in full, then a line break.
  void Finish();

  static constexpr std::chrono::milliseconds RedrawInterval{100};

private:
  void Draw(Clock::time_point ANow);

  std::FILE* FOut;
  bool FStarted = false;
  bool FDrawn = false;
  bool FFinished = false;
  Clock::time_point FStart{};
  Clock::time_point FLastDraw{};
  std::int64_t FStartBytes = 0;  // a resumed download starts past zero
  std::int64_t FBytes = 0;
  std::int64_t FTotal = 0;
};

}  // namespace qv::cli
