/*
 * Builds one-line progress texts and redraws them in place on a terminal. The Format functions
 * turn byte counts, a rate and a width into text without any output. StatusLine and ProgressBar
 * write such text after a carriage return, padded with spaces so that a shorter line covers a
 * longer one. Both remember whether something was drawn or started, so that ending them without
 * any output leaves the terminal untouched.
 */
#include "cli/qvCliProgress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace qv::cli {

namespace {

// AFormat must take the double first and then, if at all, the string; a format without %s simply
// ignores AUnit.
std::string Printf(const char* AFormat, double AValue, const char* AUnit) {
  char buf[32];
  std::snprintf(buf, sizeof buf, AFormat, AValue, AUnit);
  return buf;
}

std::string FormatDuration(double ASeconds) {
  if (ASeconds >= 100 * 3600.0) return "--:--";
  // Adding 0.5 rounds to the nearest second before the split, so 3599.6 becomes 1:00:00 and not
  // 59:60.
  const long s = static_cast<long>(ASeconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

int TerminalWidth(std::FILE* AOut) {
  winsize ws{};
  // The ioctl fails when the output is no terminal, and some terminals report 0 columns; both fall
  // back to 80.
  if (ioctl(fileno(AOut), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::string FormatBytes(std::int64_t ABytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (ABytes < 1024) return std::to_string(ABytes) + " B";
  double value = static_cast<double>(ABytes) / 1024;
  int unit = 0;
  // Stopping at unit 3 keeps the index inside the table, so larger values stay in TiB. 1536 bytes
  // skip the loop and give "1.5 KiB".
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return Printf("%.1f %s", value, units[unit]);
}

std::string FormatProgressLine(std::int64_t ABytes, std::int64_t ATotal, double ARate, int AWidth) {
  std::string left;
  std::string right = FormatBytes(ABytes);
  if (ATotal > 0) {
    const double fraction = std::clamp(static_cast<double>(ABytes) / static_cast<double>(ATotal), 0.0, 1.0);
    left = Printf("%3.0f%%", fraction * 100, "");
    right += " / " + FormatBytes(ATotal);
  }
  right += "  " + (ARate > 0 ? FormatBytes(static_cast<std::int64_t>(ARate)) + "/s" : std::string("--- B/s"));
  if (ATotal > 0) {
    const std::int64_t remaining = std::max<std::int64_t>(ATotal - ABytes, 0);
    right += "  ETA " + (ARate > 0 ? FormatDuration(static_cast<double>(remaining) / ARate) : std::string("--:--"));
  }
  // The bar takes what the numbers leave, if that is worth drawing.
  if (ATotal > 0) {
    // The 5 is the space and two brackets around the bar, the space after it, and one free last
    // column. With a width of 80, 4 characters on the left and 42 on the right, the bar gets 29
    // cells, and at 50% 14 of them are filled.
    const int barWidth = AWidth - static_cast<int>(left.size() + right.size()) - 5;
    if (barWidth >= 10) {
      const double fraction = std::clamp(static_cast<double>(ABytes) / static_cast<double>(ATotal), 0.0, 1.0);
      const int filled = static_cast<int>(fraction * barWidth);
      left += " [" + std::string(static_cast<std::size_t>(filled), '#') +
              std::string(static_cast<std::size_t>(barWidth - filled), ' ') + "]";
    }
  }
  std::string line = left.empty() ? right : left + " " + right;
  // The max keeps a width of 0 from turning into a huge size_t.
  if (static_cast<int>(line.size()) > AWidth - 1) line.resize(static_cast<std::size_t>(std::max(AWidth - 1, 0)));
  return line;
}

std::string FormatJobProgressLine(int AFilesDone, int AFilesTotal, std::int64_t ABytesDone, std::int64_t ABytesTotal,
                                  bool ATotalsFinal, double ARate, int AWidth) {
  std::string line = "files " + std::to_string(AFilesDone) + "/" + std::to_string(AFilesTotal) + (ATotalsFinal ? "" : "+") +
                     "  " + FormatBytes(ABytesDone) + " / " + FormatBytes(ABytesTotal) + "  " +
                     (ARate > 0 ? FormatBytes(static_cast<std::int64_t>(ARate)) + "/s" : std::string("--- B/s"));
  // While the totals still grow, marked by the "+", the remaining bytes are unknown and no ETA is
  // computed.
  if (ATotalsFinal && ARate > 0)
    line += "  ETA " + FormatDuration(static_cast<double>(std::max<std::int64_t>(ABytesTotal - ABytesDone, 0)) / ARate);
  else
    line += "  ETA --:--";
  if (static_cast<int>(line.size()) > AWidth - 1) line.resize(static_cast<std::size_t>(std::max(AWidth - 1, 0)));
  return line;
}

int StatusLine::Width() const { return TerminalWidth(FOut); }

void StatusLine::Draw(const std::string& AText) {
  std::string line = AText;
  // Cut or padded to one column less than the width, so the terminal does not wrap and the next
  // "\r" returns to the same row.
  line.resize(static_cast<std::size_t>(std::max(Width() - 1, 0)), ' ');
  std::fprintf(FOut, "\r%s", line.c_str());
  std::fflush(FOut);
  FDrawn = true;
}

void StatusLine::Clear() {
  if (!FOut || !FDrawn) return;
  std::fprintf(FOut, "\r%s\r", std::string(static_cast<std::size_t>(std::max(Width() - 1, 0)), ' ').c_str());
  std::fflush(FOut);
  FDrawn = false;
}

// Unlike Clear, keeps the last text on screen and moves below it.
void StatusLine::Finish() {
  if (!FOut || !FDrawn) return;
  std::fputc('\n', FOut);
  std::fflush(FOut);
  FDrawn = false;
}

void ProgressBar::Update(std::int64_t ABytes, std::int64_t ATotal) {
  if (!FOut || FFinished) return;
  const Clock::time_point now = Clock::now();
  if (!FStarted) {
    FStarted = true;
    FStart = now;
    // Bytes present at the first call are left out of the rate: starting at 1000000 and reaching
    // 3000000 after 4 s gives 500000 B/s.
    FStartBytes = ABytes;
  }
  // Stored before the redraw check, so the last drawing in Finish shows the newest numbers even if
  // this call draws nothing.
  FBytes = ABytes;
  FTotal = ATotal;
  if (FDrawn && now - FLastDraw < RedrawInterval) return;
  Draw(now);
}

void ProgressBar::Finish() {
  if (!FOut || FFinished) return;
  // Set even when nothing was started, so later Update calls stay silent.
  FFinished = true;
  if (!FStarted) return;
  Draw(Clock::now());
  std::fputc('\n', FOut);
  std::fflush(FOut);
}

void ProgressBar::Draw(Clock::time_point ANow) {
  FLastDraw = ANow;
  FDrawn = true;
  const double seconds = std::chrono::duration<double>(ANow - FStart).count();
  // The first moments give no honest rate.
  const double rate = seconds >= 0.2 ? static_cast<double>(FBytes - FStartBytes) / seconds : 0;
  const int width = TerminalWidth(FOut);
  std::string line = FormatProgressLine(FBytes, FTotal, rate, width);
  line.resize(static_cast<std::size_t>(std::max(width - 1, 0)), ' ');  // overwrite a longer previous line
  std::fprintf(FOut, "\r%s", line.c_str());
  std::fflush(FOut);
}

}  // namespace qv::cli
