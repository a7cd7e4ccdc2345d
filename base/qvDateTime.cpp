#include "base/qvDateTime.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "base/qvException.h"

namespace qv {

namespace {

constexpr std::int64_t kMSecsPerDay = 86400000;
constexpr std::int64_t kSecsPerDay = 86400;

// Days from 1970-01-01 to the given civil date, proleptic Gregorian
// (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& AYear, int& AMonth, int& ADay) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  AYear = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
  AMonth = static_cast<int>(m);
  ADay = static_cast<int>(d);
}

// A day count split the way the run time reads it: the whole days (signed,
// truncated towards zero) and the milliseconds of the day taken from the
// absolute fraction, so -1.25 is 29 December 1899, 06:00. Rounding the whole
// value to milliseconds first lets 23:59:59.9999 roll over into the next day.
struct TStamp {
  std::int64_t Days = 0;   // relative to 30 December 1899
  std::int64_t MSecs = 0;  // 0 .. kMSecsPerDay - 1
  bool Valid = false;
};

TStamp ToStamp(TqvDateTime AValue) {
  TStamp stamp;
  const double ms = std::round(AValue * MSecsPerDay);
  // Beyond about 290 million years the milliseconds do not fit in 64 bits.
  if (!std::isfinite(ms) || std::fabs(ms) > 9.0e18) return stamp;
  const auto total = static_cast<std::int64_t>(ms);
  stamp.Days = total / kMSecsPerDay;
  stamp.MSecs = (total < 0 ? -total : total) % kMSecsPerDay;
  stamp.Valid = true;
  return stamp;
}

// A day count to a linear one (a plain number line of days), and back.
double ToLinear(TqvDateTime AValue) {
  if (AValue >= 0) return AValue;
  const double days = std::trunc(AValue);
  return days + (days - AValue);  // -1.25 -> -0.75
}

TqvDateTime FromLinear(double ALinear) {
  if (ALinear >= 0) return ALinear;
  const double days = std::floor(ALinear);
  const double fraction = ALinear - days;
  return days - fraction;  // -0.75 -> -1.25
}

std::string Two(int AValue) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%02d", AValue);
  return buf;
}

TqvDateTime LocalFromTm(const std::tm& ATm, int AMSec) {
  return EncodeDateTime(ATm.tm_year + 1900, ATm.tm_mon + 1, ATm.tm_mday, ATm.tm_hour, ATm.tm_min,
                        // A leap second is shown as the last second of its minute.
                        ATm.tm_sec > 59 ? 59 : ATm.tm_sec, AMSec);
}

}  // namespace

bool IsLeapYear(int AYear) { return AYear % 4 == 0 && (AYear % 100 != 0 || AYear % 400 == 0); }

int DaysInMonth(int AYear, int AMonth) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (AMonth < 1 || AMonth > 12) return 0;
  return (AMonth == 2 && IsLeapYear(AYear)) ? 29 : kDays[AMonth - 1];
}

bool TryEncodeDate(int AYear, int AMonth, int ADay, TqvDateTime& ADate) {
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1 || ADay > DaysInMonth(AYear, AMonth))
    return false;
  ADate = static_cast<double>(DaysFromCivil(AYear, static_cast<unsigned>(AMonth), static_cast<unsigned>(ADay))) +
          UnixDateDelta;
  return true;
}

bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TqvDateTime& ATime) {
  if (AHour < 0 || AHour > 23 || AMin < 0 || AMin > 59 || ASec < 0 || ASec > 59 || AMSec < 0 || AMSec > 999)
    return false;
  ATime = static_cast<double>(((AHour * 60 + AMin) * 60 + ASec) * 1000 + AMSec) / MSecsPerDay;
  return true;
}

TqvDateTime EncodeDate(int AYear, int AMonth, int ADay) {
  TqvDateTime result = 0;
  if (!TryEncodeDate(AYear, AMonth, ADay, result))
    throw EConvertError("Invalid argument to date encode: " + std::to_string(AYear) + "-" + Two(AMonth) + "-" +
                        Two(ADay));
  return result;
}

TqvDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec) {
  TqvDateTime result = 0;
  if (!TryEncodeTime(AHour, AMin, ASec, AMSec, result))
    throw EConvertError("Invalid argument to time encode: " + Two(AHour) + ":" + Two(AMin) + ":" + Two(ASec) + "." +
                        std::to_string(AMSec));
  return result;
}

TqvDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec) {
  const TqvDateTime date = EncodeDate(AYear, AMonth, ADay);
  const TqvDateTime time = EncodeTime(AHour, AMin, ASec, AMSec);
  // Before 30 December 1899 the time of day is the absolute fraction.
  return date >= 0 ? date + time : date - time;
}

void DecodeDate(TqvDateTime ADate, int& AYear, int& AMonth, int& ADay) {
  const TStamp stamp = ToStamp(ADate);
  if (!stamp.Valid) {
    AYear = AMonth = ADay = 0;
    return;
  }
  CivilFromDays(stamp.Days - static_cast<std::int64_t>(UnixDateDelta), AYear, AMonth, ADay);
}

void DecodeTime(TqvDateTime ATime, int& AHour, int& AMin, int& ASec, int& AMSec) {
  const std::int64_t ms = ToStamp(ATime).MSecs;
  AHour = static_cast<int>(ms / 3600000);
  AMin = static_cast<int>(ms / 60000 % 60);
  ASec = static_cast<int>(ms / 1000 % 60);
  AMSec = static_cast<int>(ms % 1000);
}

int DayOfWeek(TqvDateTime ADate) {
  // 30 December 1899 was a Saturday.
  const std::int64_t days = ToStamp(ADate).Days;
  const std::int64_t fromSunday = ((days + 6) % 7 + 7) % 7;
  return static_cast<int>(fromSunday) + 1;
}

TqvDateTime Now() {
  timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm {};
  const time_t secs = ts.tv_sec;
  if (!localtime_r(&secs, &tm)) return UnixToDateTime(ts.tv_sec);
  return LocalFromTm(tm, static_cast<int>(ts.tv_nsec / 1000000));
}

TqvDateTime Date() { return std::trunc(Now()); }

int CurrentYear() {
  const time_t secs = std::time(nullptr);
  std::tm tm {};
  if (!localtime_r(&secs, &tm)) gmtime_r(&secs, &tm);
  return tm.tm_year + 1900;
}

TqvDateTime UnixToDateTime(std::int64_t AUnixTime) {
  return FromLinear(static_cast<double>(AUnixTime) / kSecsPerDay + UnixDateDelta);
}

std::int64_t DateTimeToUnix(TqvDateTime ADateTime) {
  const double secs = std::round((ToLinear(ADateTime) - UnixDateDelta) * kSecsPerDay);
  if (!std::isfinite(secs) || std::fabs(secs) > 9.0e18) return 0;
  return static_cast<std::int64_t>(secs);
}

TqvDateTime UtcToLocal(TqvDateTime AUtc) {
  // Rounded to milliseconds first: 01:00:00 must not become 00:59:59.999...
  // and pick the offset of the wrong side of a daylight saving switch.
  const double utcMs = std::round((ToLinear(AUtc) - UnixDateDelta) * MSecsPerDay);
  if (!std::isfinite(utcMs) || std::fabs(utcMs) > 9.0e15) return AUtc;
  const auto ms = static_cast<std::int64_t>(utcMs);
  const auto secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm {};
  if (!localtime_r(&secs, &tm)) return AUtc;
  // The zone's offset at that instant, daylight saving included.
  const time_t localAsUtc = timegm(&tm);
  const double offsetSecs = static_cast<double>(localAsUtc - secs);
  return FromLinear(ToLinear(AUtc) + offsetSecs / kSecsPerDay);
}

}  // namespace qv
