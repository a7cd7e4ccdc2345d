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

// The line of a job of many files: "files 12/1000  3.4 MiB / 10.0 MiB
// 1.2 MiB/s  ETA 0:05". ATotalsFinal: the totals will not grow any more
// (no folder left to walk), so a time left can be told.
std::string FormatJobProgressLine(int AFilesDone, int AFilesTotal, std::int64_t ABytesDone, std::int64_t ABytesTotal,
                                  bool ATotalsFinal, double ARate, int AWidth);

// One line on a terminal that is redrawn at most ten times a second and can
// make room for a message.
class StatusLine {
public:
  using Clock = std::chrono::steady_clock;
  // AOut nullptr: disabled.
  explicit StatusLine(std::FILE* AOut) : FOut(AOut) {}
  ~StatusLine() { Finish(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // AMake gives the text for the terminal's width; called only when it is
  // time to draw (or AForce).
  template <typename F>
  void Update(F&& AMake, bool AForce = false) {
    if (!FOut) return;
    const Clock::time_point now = Clock::now();
    if (!AForce && FDrawn && now - FLastDraw < RedrawInterval) return;
    FLastDraw = now;
    Draw(AMake(Width()));
  }
  // Blanks the line, so that a message can take it.
  void Clear();
  // The line stays, the cursor goes to the next one.
  void Finish();

  static constexpr std::chrono::milliseconds RedrawInterval{100};

private:
  int Width() const;
  void Draw(const std::string& AText);

  std::FILE* FOut;
  bool FDrawn = false;
  Clock::time_point FLastDraw{};
};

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
