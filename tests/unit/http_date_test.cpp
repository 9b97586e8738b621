#include "http/http_date.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace cobaltine::http {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Built from std::chrono's own calendar, independent of the code under test.
constexpr Instant at(int y, unsigned m, unsigned d, hours h, minutes mi, seconds s,
                     nanoseconds ns = 0ns) {
  return Instant(sys_days(year(y) / month(m) / day(d))) + h + mi + s + ns;
}

TEST(FormatHttpDate, WritesImfFixdateAndDropsTheFraction) {
  struct Row {
    Instant instant;
    const char* text;
  };
  const Row rows[] = {
      {at(1994, 11, 6, 8h, 49min, 37s, 900ms), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {at(1994, 11, 6, 8h, 49min, 37s, 999'999'999ns), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {Instant{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      // Before 1970 the fraction still goes toward the earlier second.
      {Instant{} - 1ns, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {at(1969, 12, 31, 23h, 59min, 59s, 500ms), "Wed, 31 Dec 1969 23:59:59 GMT"},
      {at(2000, 2, 29, 23h, 59min, 59s), "Tue, 29 Feb 2000 23:59:59 GMT"},
      {at(1900, 3, 1, 0h, 0min, 0s), "Thu, 01 Mar 1900 00:00:00 GMT"},
      {Instant::min(), "Tue, 21 Sep 1677 00:12:43 GMT"},
      {Instant::max(), "Fri, 11 Apr 2262 23:47:16 GMT"},
  };
  for (const Row& row : rows) EXPECT_EQ(formatHttpDate(row.instant), row.text);
}

// Every day of the Instant range, checked against std::chrono's calendar; each day at a
// different second of the day, and every text read back to the same second.
TEST(FormatHttpDate, AgreesWithChronoCalendarOverTheWholeRange) {
  constexpr std::array<const char*, 7> dayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  constexpr std::array<const char*, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_days first = sys_days(year(1677) / 9 / 22);
  const sys_days last = sys_days(year(2262) / 4 / 10);
  int failures = 0;
  for (sys_days d = first; d <= last && failures < 5; d += days(1)) {
    const seconds offset((d.time_since_epoch().count() * 7919) % 86400 + 86400 * 2);
    const Instant instant = Instant(d) + offset % 86400 + 123ms;
    const year_month_day ymd(d);
    const hh_mm_ss<seconds> clock(offset % 86400);
    char expected[40];
    std::snprintf(expected, sizeof expected, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  dayNames[weekday(d).c_encoding()], static_cast<unsigned>(ymd.day()),
                  monthNames[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    const std::string text = formatHttpDate(instant);
    if (text != expected) {
      ADD_FAILURE() << text << " != " << expected;
      ++failures;
    }
    const auto back = parseRequestDate(text);
    if (!back || *back != floor<seconds>(instant)) {
      ADD_FAILURE() << "reading back " << text;
      ++failures;
    }
  }
}

TEST(FormatHttpDate, BufferFormMatchesStringForm) {
  std::array<char, httpDateLength> buffer{};
  const Instant instant = at(2024, 2, 29, 13h, 5min, 9s);
  formatHttpDateInto(instant, buffer);
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), formatHttpDate(instant));
}

TEST(ParseRequestDate, AcceptsTheThreeForms) {
  struct Row {
    const char* text;
    Instant instant;
  };
  const Instant example = at(1994, 11, 6, 8h, 49min, 37s);
  const Row rows[] = {
      // The three forms of RFC 7231 section 7.1.1.1.
      {"Sun, 06 Nov 1994 08:49:37 GMT", example},
      {"Sunday, 06-Nov-94 08:49:37 GMT", example},
      {"Sun Nov  6 08:49:37 1994", example},
      // Names in any letter case, the day name never checked against the date.
      {"sunday, 06-nov-94 08:49:37 GMT", example},
      {"SUNDAY, 06-NOV-94 08:49:37 UTC", example},
      {"sUn, 06 nOV 1994 08:49:37 GMT", example},
      {"Mon, 06 Nov 1994 08:49:37 GMT", example},
      {"Friday, 06-Nov-94 08:49:37 GMT", example},
      {"Wed Nov  6 08:49:37 1994", example},
      // Runs of spaces, one-digit hour, one- or two-digit asctime day.
      {"Sun,   06  Nov   1994  08:49:37    GMT", example},
      {"Sunday,  06-Nov-94  08:49:37  UTC", example},
      {"Sun  Nov 6  08:49:37  1994", example},
      {"Sun Nov 06 08:49:37 1994", example},
      {"Sun, 06 Nov 1994 8:49:37 GMT", example},
      {"Sun Nov 6 8:49:37 1994", example},
      // Fractions of a second, with period or comma, kept to the nanosecond.
      {"Sun, 06 Nov 1994 08:49:37.5 GMT", example + 500ms},
      {"Sun, 06 Nov 1994 08:49:37,25 GMT", example + 250ms},
      {"Sunday, 06-Nov-94 08:49:37.000000001 GMT", example + 1ns},
      {"Sun Nov  6 08:49:37.999999999999 1994", example + 999'999'999ns},
      // Boundaries of the fields.
      {"Thu, 01 Jan 1970 00:00:00 GMT", Instant{}},
      {"Fri, 31 Dec 1999 23:59:59 GMT", at(1999, 12, 31, 23h, 59min, 59s)},
      {"Tue, 29 Feb 2000 00:00:00 GMT", at(2000, 2, 29, 0h, 0min, 0s)},
      {"Thu, 29 Feb 1996 12:00:00 GMT", at(1996, 2, 29, 12h, 0min, 0s)},
      {"Tuesday, 29-Feb-00 00:00:00 GMT", at(2000, 2, 29, 0h, 0min, 0s)},
      {"Thu Feb 29 00:00:00 2024", at(2024, 2, 29, 0h, 0min, 0s)},
      // Two-digit years: 69 and above are 19xx, below are 20xx.
      {"Wednesday, 01-Jan-69 00:00:00 GMT", at(1969, 1, 1, 0h, 0min, 0s)},
      {"Sunday, 31-Dec-68 23:59:59 GMT", at(2068, 12, 31, 23h, 59min, 59s)},
      {"Saturday, 01-Jan-00 00:00:00 GMT", at(2000, 1, 1, 0h, 0min, 0s)},
      {"Friday, 31-Dec-99 00:00:00 GMT", at(1999, 12, 31, 0h, 0min, 0s)},
      // The first and last instants that fit.
      {"Tue, 21 Sep 1677 00:12:44 GMT", Instant::min() + 854'775'808ns},
      {"Tue, 21 Sep 1677 00:12:43.145224192 GMT", Instant::min()},
      {"Fri, 11 Apr 2262 23:47:16.854775807 GMT", Instant::max()},
  };
  for (const Row& row : rows) {
    const auto parsed = parseRequestDate(row.text);
    ASSERT_TRUE(parsed.has_value()) << row.text;
    EXPECT_EQ(*parsed, row.instant) << row.text;
    const auto whole = parseRequestDateSeconds(row.text);
    ASSERT_TRUE(whole.has_value()) << row.text;
    EXPECT_EQ(*whole, floor<seconds>(row.instant)) << row.text;
  }
}

TEST(ParseRequestDate, RefusesMalformedAndImpossibleDates) {
  using namespace std::string_literals;
  const std::string rows[] = {
      "",
      "GMT",
      // The zone of an IMF-fixdate is exactly "GMT".
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37",
      "Sun, 06 Nov 1994 08:49:37 +0000",
      // Range checks.
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 23:60:00 GMT",
      "Sun, 06 Nov 1994 23:59:60 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",
      "Sun, 32 Jan 1994 08:49:37 GMT",
      "Thu, 29 Feb 1900 00:00:00 GMT",
      "Tue, 29 Feb 1994 00:00:00 GMT",
      "Thursday, 29-Feb-01 00:00:00 GMT",
      "Thu Feb 29 00:00:00 2100",
      "Sun Nov  0 08:49:37 1994",
      // Digit counts: absurd numbers never reach arithmetic.
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Nov 01994 08:49:37 GMT",
      "Sun, 06 Nov 99999999999999999999 08:49:37 GMT",
      "Sun, 06 Nov 1994 008:49:37 GMT",
      "Sun, 06 Nov 1994 99999999999999999999:00:00 GMT",
      "Sun, 06 Nov 1994 08:4:37 GMT",
      "Sun, 06 Nov 1994 08:49:7 GMT",
      "Sun, 06 Nov 1994 08:49:370 GMT",
      "Sun, 06 Nov 1994 -1:49:37 GMT",
      "Sun, 06 Nov +994 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov 106 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      // Fractions need a digit and sit right after the seconds.
      "Sun, 06 Nov 1994 08:49:37. GMT",
      "Sun, 06 Nov 1994 08:49:37.x GMT",
      "Sun, 06 Nov 1994 08:49:37 .5 GMT",
      "Sun, 06 Nov 1994 08:49.5:37 GMT",
      // Spacing: spaces only, at least one, nothing around the text.
      "Sun,06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37GMT",
      "Sun, 06 Nov 1994\t08:49:37 GMT",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      "Sun , 06 Nov 1994 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994 ",
      "Sunday, 06 -Nov-94 08:49:37 GMT",
      // Names.
      "Sux, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nox 1994 08:49:37 GMT",
      "Sun, 06 November 1994 08:49:37 GMT",
      "Sundays, 06-Nov-94 08:49:37 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",
      // Zones of the RFC 850 form other than GMT and UTC, and the asctime form has none.
      "Sunday, 06-Nov-94 08:49:37 EST",
      "Sunday, 06-Nov-94 08:49:37 gmt",
      "Sunday, 06-Nov-94 08:49:37 utc",
      "Sunday, 06-Nov-94 08:49:37",
      "Sun Nov  6 08:49:37 1994 GMT",
      // Other shapes and trailing bytes.
      "1994-11-06T08:49:37Z",
      "784111777",
      "Sun, 06 Nov 1994 08:49:37 GMT\0"s,
      "Sun, 06 Nov 1994 08:49:37 GMTx",
      "Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT",
  };
  for (const std::string& text : rows) {
    EXPECT_FALSE(parseRequestDate(text).has_value()) << '"' << text << '"';
    EXPECT_FALSE(parseRequestDateSeconds(text).has_value()) << '"' << text << '"';
  }
}

// Valid dates that lie outside the nanosecond Instant: refused there, never wrapped, while the
// whole-second reading keeps them.
TEST(ParseRequestDate, DatesBeyondTheInstantRangeAreRefusedButReadAsSeconds) {
  struct Row {
    const char* text;
    sys_seconds whole;
  };
  const Row rows[] = {
      {"Fri, 31 Dec 9999 23:59:59 GMT", sys_days(year(9999) / 12 / 31) + 86399s},
      {"Sat, 01 Jan 0000 00:00:00 GMT", sys_seconds(sys_days(year(0) / 1 / 1))},
      {"Tue, 29 Feb 0000 00:00:00 GMT", sys_seconds(sys_days(year(0) / 2 / 29))},
      {"Mon Jan  1 00:00:00 1600", sys_seconds(sys_days(year(1600) / 1 / 1))},
      {"Tue, 21 Sep 1677 00:12:42 GMT", sys_days(year(1677) / 9 / 21) + 12min + 42s},
      {"Tue, 21 Sep 1677 00:12:43.145224191 GMT", sys_days(year(1677) / 9 / 21) + 12min + 43s},
      {"Fri, 11 Apr 2262 23:47:16.854775808 GMT", sys_days(year(2262) / 4 / 11) + 23h + 47min + 16s},
      {"Fri, 11 Apr 2262 23:47:17 GMT", sys_days(year(2262) / 4 / 11) + 23h + 47min + 17s},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(parseRequestDate(row.text).has_value()) << row.text;
    const auto whole = parseRequestDateSeconds(row.text);
    ASSERT_TRUE(whole.has_value()) << row.text;
    EXPECT_EQ(*whole, row.whole) << row.text;
  }
}

}  // namespace
}  // namespace cobaltine::http
