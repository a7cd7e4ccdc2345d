/*
 * Pins down a date-time value held as a double that counts days from 1899-12-30, with the time of
 * day as its fraction. The cases go from the calendar through encoding and decoding to Unix
 * seconds and local time, many of them as tables of literal values run through one loop. Decode
 * gathers what the date and time decoders return into one TFields, so a case compares whole
 * moments at once. The zone cases change the process's TZ variable, so they share a fixture that
 * puts it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "base/qvDateTime.h"
#include "base/qvException.h"

namespace qv {
namespace {

constexpr double kOneMs = 1.0 / MSecsPerDay;

struct TFields {
  int Year, Month, Day, Hour, Min, Sec, MSec;
  bool operator==(const TFields&) const = default;
};

// Lets gtest and the SCOPED_TRACE messages print a readable moment; it has to stay in the
// namespace of TFields to be found by argument lookup.
std::ostream& operator<<(std::ostream& AOut, const TFields& F) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", F.Year, F.Month, F.Day, F.Hour, F.Min, F.Sec,
                F.MSec);
  return AOut << buf;
}

// Date and time come from two separate calls that must round alike: if the time rounds up to
// midnight, the date has to move on a day as well.
TFields Decode(TqvDateTime AValue) {
  TFields f {};
  DecodeDate(AValue, f.Year, f.Month, f.Day);
  DecodeTime(AValue, f.Hour, f.Min, f.Sec, f.MSec);
  return f;
}

// ------------------------------------------------------------ calendar

TEST(DateTimeCalendar, LeapYearsAndMonthLengths) {
  for (int y : {1600, 2000, 2024, 4, 2400}) EXPECT_TRUE(IsLeapYear(y)) << y;
  // 1700, 1900 and 2100 divide by 100 but not by 400, so they are common years, while 1600, 2000
  // and 2400 above are leap years.
  for (int y : {1700, 1900, 2100, 2023, 1}) EXPECT_FALSE(IsLeapYear(y)) << y;
  struct Case {
    int Year, Month, Days;
  };
  // Months 0 and 13 have 0 days rather than raising an error.
  const Case cases[] = {{2023, 1, 31}, {2023, 2, 28}, {2024, 2, 29}, {1900, 2, 28}, {2000, 2, 29},
                        {2023, 4, 30}, {2023, 12, 31}, {2023, 0, 0},  {2023, 13, 0}};
  for (const Case& c : cases) EXPECT_EQ(DaysInMonth(c.Year, c.Month), c.Days) << c.Year << "-" << c.Month;
}

// --------------------------------------------------------------- encode

TEST(DateTimeEncode, KnownDayCounts) {
  struct Case {
    int Year, Month, Day;
    double Value;
  };
  // The 61 for 1900-03-01 shows that 1900 has no 29 February: 1 January is 2, 1 February is 33,
  // and 28 days later is 61. The years 1 and 9999 mark the two ends of the range.
  const Case cases[] = {
      {1899, 12, 30, 0},      {1899, 12, 31, 1},    {1900, 1, 1, 2},        {1900, 3, 1, 61},
      {1970, 1, 1, 25569},    {2000, 1, 1, 36526},  {2000, 2, 29, 36585},   {2024, 2, 29, 45351},
      {1899, 12, 29, -1},     {1800, 1, 1, -36522}, {1600, 2, 29, -109512}, {1, 1, 1, -693593},
      {9999, 12, 31, 2958465},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Year << "-" << c.Month << "-" << c.Day);
    // Exact comparison works here because a double holds whole day counts of this size without
    // rounding.
    EXPECT_EQ(EncodeDate(c.Year, c.Month, c.Day), c.Value);
    const TFields f = Decode(c.Value);
    EXPECT_EQ(f, (TFields{c.Year, c.Month, c.Day, 0, 0, 0, 0}));
  }
}

TEST(DateTimeEncode, TimesAreFractionsOfADay) {
  EXPECT_EQ(EncodeTime(0, 0, 0, 0), 0.0);
  // Halves and quarters of a day are exact in binary, so these compare with EXPECT_EQ; the
  // thousandths below are not and need EXPECT_DOUBLE_EQ.
  EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
  EXPECT_DOUBLE_EQ(EncodeTime(23, 59, 59, 999), 86399999.0 / MSecsPerDay);
  EXPECT_DOUBLE_EQ(EncodeTime(0, 0, 1, 0), 1000.0 / MSecsPerDay);
}

TEST(DateTimeEncode, BeforeTheEpochTheTimeIsTheAbsoluteFraction) {
  // The time is taken away from a negative day: 1899-12-29 is day -1 and 06:00 is 0.25, giving
  // -1.25. Plain addition would give -0.75, so such values do not grow steadily with time.
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
  EXPECT_EQ(EncodeDateTime(1899, 12, 28, 18, 0, 0, 0), -2.75);
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 6, 0, 0, 0), 0.25);
  EXPECT_EQ(EncodeDateTime(2000, 1, 1, 18, 0, 0, 0), 36526.75);
}

TEST(DateTimeEncode, InvalidValuesAreRefused) {
  struct DateCase {
    int Year, Month, Day;
  };
  const DateCase dates[] = {{1900, 2, 29}, {2023, 2, 29}, {2023, 4, 31}, {2023, 13, 1}, {2023, 0, 1},
                            {2023, 1, 0},  {2023, 1, 32}, {0, 1, 1},     {10000, 1, 1}, {-5, 1, 1}};
  for (const DateCase& c : dates) {
    SCOPED_TRACE(testing::Message() << c.Year << "-" << c.Month << "-" << c.Day);
    // A marker value that shows a refused call leaves its output alone.
    double value = 123;
    EXPECT_FALSE(TryEncodeDate(c.Year, c.Month, c.Day, value));
    EXPECT_EQ(value, 123);  // untouched
    try {
      EncodeDate(c.Year, c.Month, c.Day);
      ADD_FAILURE() << "encoded";
    } catch (const EConvertError& e) {
      EXPECT_NE(e.Message().find(std::to_string(c.Year)), std::string::npos) << e.Message();
    }
    // The time is valid here, so only the date can cause the exception; the time cases below pair
    // a bad time with a good date for the same reason.
    EXPECT_THROW(EncodeDateTime(c.Year, c.Month, c.Day, 0, 0, 0, 0), EConvertError);
  }
  struct TimeCase {
    int Hour, Min, Sec, MSec;
  };
  // Each row puts one field just outside its range. Second 60 is refused, so a leap second cannot
  // be encoded.
  const TimeCase times[] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}, {0, 0, 0, -1}};
  for (const TimeCase& c : times) {
    SCOPED_TRACE(testing::Message() << c.Hour << ":" << c.Min << ":" << c.Sec << "." << c.MSec);
    double value = 0;
    EXPECT_FALSE(TryEncodeTime(c.Hour, c.Min, c.Sec, c.MSec, value));
    EXPECT_THROW(EncodeTime(c.Hour, c.Min, c.Sec, c.MSec), EConvertError);
    EXPECT_THROW(EncodeDateTime(2020, 1, 1, c.Hour, c.Min, c.Sec, c.MSec), EConvertError);
  }
}

// --------------------------------------------------------------- decode

TEST(DateTimeDecode, FieldsOfValues) {
  struct Case {
    double Value;
    TFields Expected;
  };
  // Decoding rounds to the nearest millisecond: 0.4 ms past midnight drops to 0, while 86399999.6
  // ms reaches the full 86400000 and becomes the next day. For negative values the whole part
  // gives the day and the absolute fraction the time, so -2.75 is day -2 at 18:00.
  const Case cases[] = {
      {0, {1899, 12, 30, 0, 0, 0, 0}},
      {0.5, {1899, 12, 30, 12, 0, 0, 0}},
      {-1.25, {1899, 12, 29, 6, 0, 0, 0}},
      {-0.25, {1899, 12, 30, 6, 0, 0, 0}},  // the classic reading of (-1, 0)
      {-2.75, {1899, 12, 28, 18, 0, 0, 0}},
      {36526.75, {2000, 1, 1, 18, 0, 0, 0}},
      {45351 + 86399999.0 * kOneMs, {2024, 2, 29, 23, 59, 59, 999}},
      {45351 + 86399999.6 * kOneMs, {2024, 3, 1, 0, 0, 0, 0}},  // rounds into the next day
      {45351 + 0.4 * kOneMs, {2024, 2, 29, 0, 0, 0, 0}},
      {45351 + 1.5 * kOneMs + 1e-12, {2024, 2, 29, 0, 0, 0, 2}},
      {2958465 + 86399000.0 * kOneMs, {9999, 12, 31, 23, 59, 59, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(Decode(c.Value), c.Expected);
  }
}

TEST(DateTimeDecode, EveryDayOfTheRangeRoundTrips) {
  int year = 0, month = 0, day = 0;
  // The bounds are the day counts of 0001-01-01 and 9999-12-31. ASSERT inside the loop stops at
  // the first bad day instead of reporting millions.
  for (int count = -693593; count <= 2958465; ++count) {
    DecodeDate(count, year, month, day);
    double back = 0;
    ASSERT_TRUE(TryEncodeDate(year, month, day, back)) << count;
    ASSERT_EQ(back, count) << year << "-" << month << "-" << day;
  }
}

TEST(DateTimeDecode, EveryMinuteOfADayRoundTripsOnBothSidesOfTheEpoch) {
  // One date on each side of day 0, since the time is subtracted on one side and added on the
  // other.
  for (const int date : {-700, 45351}) {
    int y = 0, mo = 0, d = 0;
    DecodeDate(date, y, mo, d);
    for (int minute = 0; minute < 24 * 60; ++minute) {
      const TFields expected {y, mo, d, minute / 60, minute % 60, 30, 125};
      const double value = EncodeDateTime(y, mo, d, expected.Hour, expected.Min, 30, 125);
      ASSERT_EQ(Decode(value), expected) << value;
    }
  }
}

TEST(DateTimeDecode, DayOfWeekStartsOnSunday) {
  struct Case {
    double Value;
    int Day;
  };
  // Sunday is 1 and Saturday 7, so day 0 gives 7. The fraction is cut towards zero: -1.25 still
  // belongs to day -1, a Friday, where rounding down would give day -2, a Thursday.
  const Case cases[] = {
      {0, 7},     {1, 1},          {2, 2},     {25569, 5},     {45351, 5}, {45351.99, 5},
      {-1, 6},    {-1.25, 6},      {-36522, 4}, {-693593, 2}, {2958465, 6},
  };
  for (const Case& c : cases) EXPECT_EQ(DayOfWeek(c.Value), c.Day) << c.Value;
}

TEST(DateTimeDecode, UnrepresentableValuesGiveZeros) {
  const double kInf = std::numeric_limits<double>::infinity();
  for (double value : {std::numeric_limits<double>::quiet_NaN(), kInf, -kInf, 1e300}) {
    SCOPED_TRACE(value);
    // Month 0 and day 0 never occur in a real date, so this result cannot be confused with the
    // decoded value 0, which is 1899-12-30.
    EXPECT_EQ(Decode(value), (TFields{0, 0, 0, 0, 0, 0, 0}));
    (void)DayOfWeek(value);
    // Here 0 is also the valid answer for 1970-01-01, so the result alone does not reveal a bad
    // value.
    EXPECT_EQ(DateTimeToUnix(value), 0);
  }
}

// ----------------------------------------------------------------- unix

TEST(DateTimeUnix, SecondsSince1970BothWays) {
  struct Case {
    std::int64_t Unix;
    TFields Fields;
  };
  // -2209161600 is -25569 days of 86400 seconds, which is day 0. The rows 6 and 30 hours before it
  // cross into negative days, where the fraction runs the other way.
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0}},
      {43200, {1970, 1, 1, 12, 0, 0, 0}},
      {-86400, {1969, 12, 31, 0, 0, 0, 0}},
      {1700000000, {2023, 11, 14, 22, 13, 20, 0}},
      {-2209161600, {1899, 12, 30, 0, 0, 0, 0}},
      {-2209161600 - 6 * 3600, {1899, 12, 29, 18, 0, 0, 0}},
      {-2209161600 - 30 * 3600, {1899, 12, 28, 18, 0, 0, 0}},
      {-2209161600 + 6 * 3600, {1899, 12, 30, 6, 0, 0, 0}},
      {-5364662400, {1800, 1, 1, 0, 0, 0, 0}},
      {253402300799, {9999, 12, 31, 23, 59, 59, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Unix);
    const double value = UnixToDateTime(c.Unix);
    EXPECT_EQ(Decode(value), c.Fields);
    EXPECT_EQ(DateTimeToUnix(value), c.Unix);
    // Encoding from the fields checks DateTimeToUnix without relying on UnixToDateTime.
    const double encoded =
        EncodeDateTime(c.Fields.Year, c.Fields.Month, c.Fields.Day, c.Fields.Hour, c.Fields.Min, c.Fields.Sec, 0);
    EXPECT_EQ(DateTimeToUnix(encoded), c.Unix);
  }
  EXPECT_EQ(UnixToDateTime(0), UnixDateDelta);
  // Six hours before day 0 is 18:00 on day -1, hence -1 - 0.75 and not -0.25.
  EXPECT_EQ(UnixToDateTime(-2209161600 - 6 * 3600), -1.75);
}

// ----------------------------------------------------------- time zones

// Runs with a POSIX TZ rule, which needs no zone database, and puts the
// process's zone back afterwards.
class DateTimeZone : public ::testing::Test {
protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer from getenv; the
    // optional stays empty if TZ was unset, which differs from set but empty.
    if (const char* tz = std::getenv("TZ")) FSaved = tz;
  }
  void TearDown() override {
    if (FSaved)
      setenv("TZ", FSaved->c_str(), 1);
    else
      unsetenv("TZ");
    // The C library must reread TZ after the change, or later tests could keep the zone of this
    // one.
    tzset();
  }
  static void Zone(const char* ARule) {
    setenv("TZ", ARule, 1);
    tzset();
  }

private:
  std::optional<std::string> FSaved;
};

TEST_F(DateTimeZone, UtcToLocalAppliesTheOffsetInForceAtThatInstant) {
  struct Case {
    const char* Zone;
    TFields Utc;
    TFields Local;
  };
  // POSIX offsets count westwards, so CET-1 is one hour ahead of UTC. Summer time runs from the
  // last Sunday of March to the last Sunday of October.
  const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";
  const char* us = "EST5EDT,M3.2.0,M11.1.0";
  // The XYZ rows shift across day 0. 20:00 on 1899-12-29 is about -1.833; adding 5/24 directly
  // would give -1.625, which reads as 15:00 the same day instead of 01:00 on the next.
  const Case cases[] = {
      {"UTC0", {2024, 1, 15, 12, 0, 0, 0}, {2024, 1, 15, 12, 0, 0, 0}},
      {cet, {2024, 1, 15, 12, 0, 0, 250}, {2024, 1, 15, 13, 0, 0, 250}},
      {cet, {2024, 7, 15, 12, 0, 0, 0}, {2024, 7, 15, 14, 0, 0, 0}},
      {cet, {2024, 3, 31, 0, 59, 59, 0}, {2024, 3, 31, 1, 59, 59, 0}},  // the last winter second
      {cet, {2024, 3, 31, 1, 0, 0, 0}, {2024, 3, 31, 3, 0, 0, 0}},      // the first summer one
      {cet, {2024, 12, 31, 23, 30, 0, 0}, {2025, 1, 1, 0, 30, 0, 0}},
      {us, {2024, 1, 15, 3, 0, 0, 0}, {2024, 1, 14, 22, 0, 0, 0}},
      {us, {2024, 7, 4, 3, 0, 0, 0}, {2024, 7, 3, 23, 0, 0, 0}},
      {"XYZ-5", {1899, 12, 29, 6, 0, 0, 0}, {1899, 12, 29, 11, 0, 0, 0}},
      {"XYZ-5", {1899, 12, 29, 20, 0, 0, 0}, {1899, 12, 30, 1, 0, 0, 0}},
      {"XYZ5", {1899, 12, 30, 3, 0, 0, 0}, {1899, 12, 29, 22, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Zone << " " << c.Utc);
    Zone(c.Zone);
    const TFields& u = c.Utc;
    const double local = UtcToLocal(EncodeDateTime(u.Year, u.Month, u.Day, u.Hour, u.Min, u.Sec, u.MSec));
    EXPECT_EQ(Decode(local), c.Local);
  }
}

TEST_F(DateTimeZone, NowAndDateAreLocal) {
  Zone("XYZ-5");
  const double before = UtcToLocal(UnixToDateTime(std::time(nullptr)));
  const double now = Now();
  const double date = Date();
  // std::time drops the part of a second that Now may carry, so the upper bound needs one second
  // more.
  const double after = UtcToLocal(UnixToDateTime(std::time(nullptr) + 1));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  // Either day is accepted, as midnight may pass between the calls; the year check below allows
  // for New Year likewise.
  EXPECT_TRUE(date == std::trunc(before) || date == std::trunc(after)) << date;
  int year = 0, month = 0, day = 0;
  DecodeDate(now, year, month, day);
  EXPECT_LE(std::abs(CurrentYear() - year), 1);
}

}  // namespace
}  // namespace qv
