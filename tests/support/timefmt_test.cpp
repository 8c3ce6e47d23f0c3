/*
 * Checks the conversions between calendar fields, Unix seconds and text for a Time, which holds an
 * instant plus the offset and zone name it is shown with. Tables pair inputs with expected text or
 * with values built by makeUTC and withOffset, and loops run them through the formatters and
 * parsers. The zone-name and local-time tests rely on the process zone, which a global GoogleTest
 * environment sets before the tests run.
 */
#include "support/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace kerv {
namespace {

// Runs the whole test binary in a fixed local zone (+03:00, "MSK") so local-zone behaviour is
// predictable.
class LocalZone : public ::testing::Environment {
 public:
  void SetUp() override {
    // The POSIX sign counts hours west of UTC, so MSK-3 is three hours east, +03:00 or 10800
    // seconds. No daylight rule follows, so the offset is the same on every date.
    setenv("TZ", "MSK-3", 1);  // POSIX form: needs no zone database
    // setenv changes only the environment; tzset makes the C library take the new zone from it.
    tzset();
  }
};
// Registration runs during static initialisation, before the tests start. GoogleTest takes
// ownership of the environment object and deletes it, so nothing here may free it.
const auto* const kZoneEnv = ::testing::AddGlobalTestEnvironment(new LocalZone);

// Leaves the instant alone and changes only how it is shown, so callers pass the UTC clock time:
// 07:20:30 UTC with offset 10800 prints as 10:20:30+03:00.
Time withOffset(Time t, int32_t offset, std::string name) {
  t.OffsetSeconds = offset;
  t.ZoneName = std::move(name);
  return t;
}

TEST(TimeCivil, MakeUTCAgreesWithUnixSeconds) {
  struct Case {
    int y, mo, d, h, mi, s;
    int64_t unix;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2025, 6, 1, 12, 0, 0, 1748779200},
      {2000, 2, 29, 23, 59, 59, 951868799},
      {1969, 12, 31, 23, 59, 59, -1},
      {1, 1, 1, 0, 0, 0, kZeroTimeUnix},
      {9999, 12, 31, 23, 59, 59, 253402300799},
  };
  for (const auto& c : cases) {
    Time t = makeUTC(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(t.UnixSeconds, c.unix) << c.y << "-" << c.mo << "-" << c.d;
  }
  // The zero Time is the start of year 1, not the Unix epoch. One nanosecond later is no longer
  // zero, so isZero has to consider the fraction as well as the seconds.
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_TRUE(makeUTC(1, 1, 1).isZero());
  EXPECT_FALSE(makeUTC(1, 1, 1, 0, 0, 0, 1).isZero());
}

TEST(TimeFormat, RFC3339) {
  struct Case {
    Time t;
    const char* rfc;
    const char* seconds;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {makeUTC(2025, 3, 1, 10, 20, 30), "2025-03-01T10:20:30Z", "2025-03-01T10:20:30Z"},
      {withOffset(makeUTC(2025, 3, 1, 7, 20, 30, 500000000), 3 * 3600, ""),
       "2025-03-01T10:20:30.5+03:00", "2025-03-01T10:20:30+03:00"},
      {makeUTC(2025, 3, 1, 10, 20, 30, 1), "2025-03-01T10:20:30.000000001Z",
       "2025-03-01T10:20:30Z"},
      {makeUTC(2025, 3, 1, 10, 20, 30, 120000000), "2025-03-01T10:20:30.12Z",
       "2025-03-01T10:20:30Z"},
      // Offset west of UTC crossing the day and year boundary.
      {withOffset(makeUTC(2025, 1, 1, 2, 0, 0), -(5 * 3600 + 30 * 60), ""),
       "2024-12-31T20:30:00-05:30", "2024-12-31T20:30:00-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.rfc);
    EXPECT_EQ(formatRFC3339Seconds(c.t), c.seconds);
  }
}

// Both formatters apply the offset first, so 12:00 UTC at 10800 shows as 15:00. The stored form
// then carries the offset without a colon and a zone part; the date-time form drops fraction,
// offset and name.
TEST(TimeFormat, StoredTimeAndDateTime) {
  struct Case {
    Time t;
    const char* stored;
    const char* dateTime;
  } cases[] = {
      {makeUTC(2025, 6, 1, 12), "2025-06-01 12:00:00 +0000 UTC", "2025-06-01 12:00:00"},
      {withOffset(makeUTC(2025, 6, 1, 12, 0, 0, 500000000), 3 * 3600, ""),
       "2025-06-01 15:00:00.5 +0300 +0300", "2025-06-01 15:00:00"},
      {withOffset(makeUTC(2025, 6, 1, 12), 3 * 3600, "MSK"), "2025-06-01 15:00:00 +0300 MSK",
       "2025-06-01 15:00:00"},
      {Time{}, "0001-01-01 00:00:00 +0000 UTC", "0001-01-01 00:00:00"},
      {withOffset(makeUTC(2025, 6, 1, 12), -(4 * 3600), ""), "2025-06-01 08:00:00 -0400 -0400",
       "2025-06-01 08:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatStoredTime(c.t), c.stored);
    EXPECT_EQ(formatDateTime(c.t), c.dateTime);
  }
}

// The -23:59 row crosses midnight: 23:59:59 plus 23:59 is 47:58:59 counted from 29 February, which
// is 23:58:59 on 1 March. Its offset is -(23 * 3600 + 59 * 60) = -86340.
TEST(TimeParse, RFC3339Accepts) {
  struct Case {
    const char* text;
    Time want;  // instant and offset compared
  } cases[] = {
      {"2025-03-01T10:20:30Z", makeUTC(2025, 3, 1, 10, 20, 30)},
      {"2025-03-01T10:20:30.5+03:00",
       withOffset(makeUTC(2025, 3, 1, 7, 20, 30, 500000000), 10800, "")},
      {"2025-03-01T10:20:30.123456789Z", makeUTC(2025, 3, 1, 10, 20, 30, 123456789)},
      {"2025-03-01T10:20:30-00:00", makeUTC(2025, 3, 1, 10, 20, 30)},
      {"0001-01-01T00:00:00Z", Time{}},
      {"2024-02-29T23:59:59-23:59", withOffset(makeUTC(2024, 3, 1, 23, 58, 59), -86340, "")},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_TRUE(t->sameInstant(c.want)) << c.text;
    // sameInstant ignores the offset, so the offset is compared on its own. The zone name is left
    // out because +03:00 comes back as MSK while the table has an empty name.
    EXPECT_EQ(t->OffsetSeconds, c.want.OffsetSeconds) << c.text;
  }
  // Round trip of the canonical forms.
  for (const char* text : {"2025-03-01T10:20:30Z", "2025-03-01T10:20:30.5+03:00",
                           "2025-12-31T23:59:59.000000001-07:30"}) {
    EXPECT_EQ(formatRFC3339(*parseRFC3339(text)), text);
  }
}

TEST(TimeParse, RFC3339ZoneNames) {
  // "Z" is UTC; an offset the local zone (+03:00) has at that instant takes its name;
  // any other offset has no name and is stored with the offset repeated.
  EXPECT_EQ(parseRFC3339("2025-06-01T12:00:00Z")->ZoneName, "UTC");
  EXPECT_EQ(parseRFC3339("2025-06-01T15:00:00+03:00")->ZoneName, "MSK");
  EXPECT_EQ(parseRFC3339("2025-06-01T16:00:00+04:00")->ZoneName, "");
  EXPECT_EQ(formatStoredTime(*parseRFC3339("2025-06-01T16:00:00.5+04:00")),
            "2025-06-01 16:00:00.5 +0400 +0400");
  // This result depends on LocalZone: with a local offset other than +03:00 the name would be
  // empty and the text would end in "+0300 +0300".
  EXPECT_EQ(formatStoredTime(*parseRFC3339("2025-06-01T15:00:00+03:00")),
            "2025-06-01 15:00:00 +0300 MSK");
  EXPECT_EQ(formatStoredTime(*parseRFC3339("2025-06-01T12:00:00Z")),
            "2025-06-01 12:00:00 +0000 UTC");
}

// The range rows sit just past the limit: hour 24, minute 60, second 60 and offset +24:00. Second
// 60 is refused too, so a leap second cannot be read.
TEST(TimeParse, RFC3339Rejects) {
  const char* bad[] = {
      "",
      "2025-03-01",                       // date alone
      "2025-03-01 10:20:30Z",             // blank instead of T
      "2025-03-01t10:20:30Z",             // lower-case t
      "2025-03-01T10:20:30z",             // lower-case z
      "2025-03-01T10:20:30",              // no zone
      "2025-03-01T10:20Z",                // no seconds
      "2025-03-01T10:20:30.Z",            // empty fraction
      "2025-03-01T10:20:30.1234567891Z",  // ten digits
      "2025-03-01T10:20:30,5Z",           // comma fraction
      "2025-03-01T10:20:30+0300",         // offset without colon
      "2025-03-01T10:20:30+24:00",        // offset hour out of range
      "2025-03-01T10:20:30+03:60",
      "2025-02-29T10:20:30Z",  // not a leap year
      "2025-13-01T10:20:30Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T10:60:00Z",
      "2025-03-01T10:20:60Z",
      "2025-3-01T10:20:30Z",
      "2025-03-01T10:20:30Z ",  // trailing blank
      " 2025-03-01T10:20:30Z",
      "\"2025-03-01T10:20:30Z\"",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parseRFC3339(text).has_value()) << text;
  }
  auto err = parseRFC3339("2025-03-01");
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().message.find("2025-03-01"), std::string::npos);
}

// want fixes the instant alone, so it is written in UTC even for rows with an offset; storedAgain
// checks offset and name. Rewriting also shows what is normalised: outer blanks and the "m="
// suffix vanish, and missing seconds become 00.
TEST(TimeParse, StoredForms) {
  struct Case {
    const char* text;
    Time want;
    const char* storedAgain;  // formatStoredTime of the result
  } cases[] = {
      {"2025-06-01 12:00:00 +0000 UTC", makeUTC(2025, 6, 1, 12), "2025-06-01 12:00:00 +0000 UTC"},
      {"2025-06-01 15:00:00.5 +0300 +0300", makeUTC(2025, 6, 1, 12, 0, 0, 500000000),
       "2025-06-01 15:00:00.5 +0300 +0300"},
      {"2025-06-01 15:00:00 +0300 MSK", makeUTC(2025, 6, 1, 12), "2025-06-01 15:00:00 +0300 MSK"},
      // The numeric offset fixes the instant, whatever the name says.
      {"2025-06-01 15:00:00 +0300 UTC", makeUTC(2025, 6, 1, 12), "2025-06-01 15:00:00 +0300 UTC"},
      {"2025-06-01 12:00:00.123 +0000 UTC m=+12.000000001",
       makeUTC(2025, 6, 1, 12, 0, 0, 123000000), "2025-06-01 12:00:00.123 +0000 UTC"},
      {"  2025-06-01 12:00:00 +0000 UTC  ", makeUTC(2025, 6, 1, 12),
       "2025-06-01 12:00:00 +0000 UTC"},
      {"0001-01-01 00:00:00 +0000 UTC", Time{}, "0001-01-01 00:00:00 +0000 UTC"},
      // SQLite's own form and its relatives; no offset means UTC.
      {"2025-06-01 12:00:00", makeUTC(2025, 6, 1, 12), "2025-06-01 12:00:00 +0000 UTC"},
      {"2025-06-01T12:00:00", makeUTC(2025, 6, 1, 12), "2025-06-01 12:00:00 +0000 UTC"},
      {"2025-06-01T12:00:00Z", makeUTC(2025, 6, 1, 12), "2025-06-01 12:00:00 +0000 UTC"},
      {"2025-06-01 12:00:00.25", makeUTC(2025, 6, 1, 12, 0, 0, 250000000),
       "2025-06-01 12:00:00.25 +0000 UTC"},
      {"2025-06-01 16:00:00+04:00", makeUTC(2025, 6, 1, 12), "2025-06-01 16:00:00 +0400 +0400"},
      {"2025-06-01T16:00:00.5+04:00", makeUTC(2025, 6, 1, 12, 0, 0, 500000000),
       "2025-06-01 16:00:00.5 +0400 +0400"},
      {"2025-06-01 12:30", makeUTC(2025, 6, 1, 12, 30), "2025-06-01 12:30:00 +0000 UTC"},
      {"2025-06-01T12:30Z", makeUTC(2025, 6, 1, 12, 30), "2025-06-01 12:30:00 +0000 UTC"},
      {"2025-06-01", makeUTC(2025, 6, 1), "2025-06-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    auto t = parseStoredTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_TRUE(t->sameInstant(c.want)) << c.text << " -> " << formatRFC3339(*t);
    EXPECT_EQ(formatStoredTime(*t), c.storedAgain) << c.text;
  }
}

// The two offset styles do not mix: after a blank the offset has no colon and needs a zone part,
// while an offset joined to the time needs the colon. Strings of digits alone are refused, so Unix
// seconds are not read as a stored time.
TEST(TimeParse, StoredFormsReject) {
  const char* bad[] = {
      "",
      "hello",
      "2025-06-01 12:00:00 +0000",  // offset without a zone part
      "2025-06-01 12:00:00 +0000 UTC x",
      "2025-06-01 12:00:00 UTC",
      "2025-06-01 12",
      "2025-06-31",
      "2025-06-01ZZ",
      "2025-06-01 12:00:00+0400",  // offset needs a colon here
      "2025-06-01 25:00:00",
      "20250601",
      "1748779200",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parseStoredTime(text).has_value()) << text;
  }
}

TEST(TimeZones, LocalAndUTC) {
  Time u = makeUTC(2025, 6, 1, 12);
  Time l = toLocal(u);
  EXPECT_TRUE(l.sameInstant(u));
  EXPECT_EQ(l.OffsetSeconds, 3 * 3600);
  EXPECT_EQ(l.ZoneName, "MSK");
  EXPECT_EQ(formatRFC3339(l), "2025-06-01T15:00:00+03:00");
  EXPECT_EQ(formatDateTime(l), "2025-06-01 15:00:00");
  Time back = toUTC(l);
  EXPECT_EQ(back.OffsetSeconds, 0);
  EXPECT_EQ(back.ZoneName, "UTC");
  EXPECT_EQ(formatStoredTime(back), "2025-06-01 12:00:00 +0000 UTC");

  Time now = timeNow();
  EXPECT_EQ(now.OffsetSeconds, 3 * 3600);
  EXPECT_GT(now.UnixSeconds, makeUTC(2024, 1, 1).UnixSeconds);
  // The two clock readings happen at different moments and may straddle a second, so a difference
  // of up to four seconds either way is accepted.
  EXPECT_LT(std::llabs(now.UnixSeconds - ::time(nullptr)), 5);

  EXPECT_EQ(addSeconds(l, -3600).UnixSeconds, u.UnixSeconds - 3600);
  EXPECT_EQ(addSeconds(l, -3600).ZoneName, "MSK");
  // Both values share the same second, so before has to fall back on the nanoseconds to order
  // them.
  EXPECT_TRUE(makeUTC(2025, 1, 1).before(makeUTC(2025, 1, 1, 0, 0, 0, 1)));
}

}  // namespace
}  // namespace kerv
