// Date-time values: days since 30 December 1899 as a double, so 0 means "none".
#pragma once

#include <cstdint>
#include <ctime>

namespace qv {

using TqvDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double UnixDateDelta = 25569.0;  // 1970-01-01 as a day count

bool IsLeapYear(int AYear);
int DaysInMonth(int AYear, int AMonth);

bool TryEncodeDate(int AYear, int AMonth, int ADay, TqvDateTime& ADate);
bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TqvDateTime& ATime);
// Raise EConvertError for an invalid date or time.
TqvDateTime EncodeDate(int AYear, int AMonth, int ADay);
TqvDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec);
TqvDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec);

void DecodeDate(TqvDateTime ADate, int& AYear, int& AMonth, int& ADay);
void DecodeTime(TqvDateTime ATime, int& AHour, int& AMin, int& ASec, int& AMSec);
int DayOfWeek(TqvDateTime ADate);  // 1 = Sunday .. 7 = Saturday

TqvDateTime Now();   // local time
TqvDateTime Date();  // local date, time 0
int CurrentYear();

// Seconds since 1970 (UTC) to and from the day count; no zone change.
TqvDateTime UnixToDateTime(std::int64_t AUnixTime);
std::int64_t DateTimeToUnix(TqvDateTime ADateTime);
// UTC day count to local day count, using the system's time zone rules.
TqvDateTime UtcToLocal(TqvDateTime AUtc);

}  // namespace qv
