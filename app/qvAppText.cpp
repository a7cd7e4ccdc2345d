/*
 * Turns byte counts and day-count dates into the short texts the window shows, keeping no state.
 */
#include "app/qvAppText.h"

namespace qv {

QString SizeText(std::int64_t ABytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (ABytes < 1024) return QString("%1 B").arg(ABytes);
  double value = static_cast<double>(ABytes) / 1024;
  int unit = 0;
  // 3355443 bytes are 3276.8 KiB, divided once more to "3.2 MiB"; the limit of 3 keeps the index
  // at TiB.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return QString::asprintf("%.1f %s", value, units[unit]);
}

QString DateTimeText(TqvDateTime AValue) {
  if (AValue == 0) return "unknown";
  int year, month, day, hour, minute, second, msec;
  DecodeDate(AValue, year, month, day);
  DecodeTime(AValue, hour, minute, second, msec);
  return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
}

}  // namespace qv
