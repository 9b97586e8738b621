/*
 * Writes instants as IMF-fixdate text and reads the three HTTP date forms back. parseDate tries
 * each scanner, a DateScanner walk over the whole text, in turn, checks the clock fields and the
 * day, and turns the date into seconds with daysFromCivil. parseRequestDate also checks the result
 * against the nanosecond range of an Instant, while parseRequestDateSeconds does not. Writing
 * splits an instant into days and a second of day by floor division and converts the days with
 * civilFromDays.
 */
#include "http/http_date.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace cobaltine::http {
namespace {

constexpr std::int64_t nanosPerSecond = 1'000'000'000;
constexpr std::int64_t secondsPerDay = 86'400;

// Index 0 is Sunday, matching the weekday arithmetic below.
constexpr std::array<std::string_view, 7> shortDayNames{"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> fullDayNames{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds toward negative infinity, unlike C++ truncation: floorDiv(-1, 1000000000) is -1 where -1
// / 1000000000 is 0, which puts an instant one nanosecond before the epoch in second -1.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// The remainder that matches floorDiv, taking the sign of b: floorMod(-1, 7) is 6, so weekday
// indexes stay in [0, 6] before 1970.
constexpr std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 in the proleptic Gregorian calendar, counted in 400-year eras of
// 146097 days with years starting in March, so the leap day is the last day of a year
// (H. Hinnant, "chrono-Compatible Low-Level Date Algorithms").
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floorDiv(y, 400);
  const auto yearOfEra = static_cast<unsigned>(y - era * 400);  // [0, 399]
  // (153 * m + 2) / 5 gives the days of the shifted months before month m; for April m is 1 and
  // the result is 31, the days of March.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // The final constant moves the count so that 1970-01-01 is day 0. Tracing 2000-03-01: y is 2000,
  // era 5, yearOfEra 0, dayOfYear 0, dayOfEra 0, and 5 * 146097 - 719468 gives 11017, as the
  // second static_assert checks.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

constexpr CivilDate civilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto dayOfEra = static_cast<unsigned>(z - era * 146097);  // [0, 146096]
  // Subtracting the leap days counted up to dayOfEra leaves a count that divides by 365 into the
  // year of the era. Tracing day -1: z is 719467, era 4, dayOfEra 135079, and (135079 - 92 + 3 -
  // 0) / 365 gives year 369.
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;  // March = 0
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // Continuing day -1: dayOfYear is 305, mp is 9, day is 305 - 275 + 1 = 31 and month is 12, so
  // the year is 369 + 1600 with nothing added for December, giving 1969-12-31.
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(2000, 3, 1) == 11017);
static_assert(civilFromDays(-1).year == 1969 && civilFromDays(-1).day == 31);

constexpr bool isLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr int daysInMonth(int year, int month) {
  constexpr std::array<int, 12> lengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : lengths[static_cast<std::size_t>(month - 1)];
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct DateFields {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;
};

// Walks one candidate form left to right; every step consumes on success only.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  bool literal(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }

  // One or more spaces (only the space byte; a tab is not a space here).
  bool spaces() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    return pos_ > start;
  }

  // Exactly `count` digits.
  bool digits(int count, int& value) {
    int result = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || !isDigit(text_[pos_])) return false;
      result = result * 10 + (text_[pos_++] - '0');
    }
    value = result;
    return true;
  }

  // A second digit is taken when present, so "8" and "08" both give 8, and "123" gives 12 with the
  // 3 left for the next step to reject.
  bool oneOrTwoDigits(int& value) {
    if (!digits(1, value)) return false;
    int second = 0;
    if (pos_ < text_.size() && isDigit(text_[pos_]) && digits(1, second))
      value = value * 10 + second;
    return true;
  }

  // Which of `names` comes next, ignoring ASCII case; the 1-based index, 0 when none.
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    // Names are tried in array order and the first match at pos_ wins; the 1-based result is
    // stored directly as a month number.
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view candidate = text_.substr(pos_, names[i].size());
      if (equalsIgnoringAsciiCase(candidate, names[i])) {
        pos_ += names[i].size();
        return static_cast<int>(i) + 1;
      }
    }
    return 0;
  }

  // H[H]:MM:SS with an optional fraction ("." or "," and at least one digit).
  bool time(DateFields& fields) {
    if (!oneOrTwoDigits(fields.hour) || !literal(":") || !digits(2, fields.minute) ||
        !literal(":") || !digits(2, fields.second))
      return false;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == ',')) {
      ++pos_;
      if (pos_ >= text_.size() || !isDigit(text_[pos_])) return false;
      std::int64_t nanos = 0;
      std::int64_t scale = nanosPerSecond;
      // Each digit adds its value times the next lower power of ten: ",5" gives 500000000
      // nanoseconds, and only the first nine digits count because scale stops at 1.
      for (; pos_ < text_.size() && isDigit(text_[pos_]); ++pos_) {
        // Digits past the nanosecond are read and dropped.
        if (scale > 1) {
          scale /= 10;
          nanos += (text_[pos_] - '0') * scale;
        }
      }
      fields.nanos = nanos;
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Sun, 06 Nov 1994 08:49:37 GMT
bool scanImfFixdate(std::string_view text, DateFields& fields) {
  DateScanner s(text);
  // The month is assigned inside the chain, so a scan that fails later can leave month, day, year
  // or time fields already set.
  return s.name(shortDayNames) != 0 && s.literal(",") && s.spaces() && s.digits(2, fields.day) &&
         s.spaces() && (fields.month = s.name(monthNames)) != 0 && s.spaces() &&
         s.digits(4, fields.year) && s.spaces() && s.time(fields) && s.spaces() &&
         s.literal("GMT") && s.atEnd();
}

// Sunday, 06-Nov-94 08:49:37 GMT
bool scanRfc850Date(std::string_view text, DateFields& fields) {
  DateScanner s(text);
  int shortYear = 0;
  if (!(s.name(fullDayNames) != 0 && s.literal(",") && s.spaces() && s.digits(2, fields.day) &&
        s.literal("-") && (fields.month = s.name(monthNames)) != 0 && s.literal("-") &&
        s.digits(2, shortYear) && s.spaces() && s.time(fields) && s.spaces() &&
        (s.literal("GMT") || s.literal("UTC")) && s.atEnd()))
    return false;
  // Two-digit years split at 69: "94" gives 1994 and "05" gives 2005.
  fields.year = shortYear >= 69 ? 1900 + shortYear : 2000 + shortYear;
  return true;
}

// Sun Nov  6 08:49:37 1994
bool scanAsctimeDate(std::string_view text, DateFields& fields) {
  DateScanner s(text);
  return s.name(shortDayNames) != 0 && s.spaces() && (fields.month = s.name(monthNames)) != 0 &&
         s.spaces() && s.oneOrTwoDigits(fields.day) && s.spaces() && s.time(fields) &&
         s.spaces() && s.digits(4, fields.year) && s.atEnd();
}

struct WholeAndFraction {
  std::int64_t seconds;  // since the Unix epoch
  std::int64_t nanos;    // [0, 1e9)
};

std::optional<WholeAndFraction> parseDate(std::string_view text) {
  DateFields fields;
  if (!scanImfFixdate(text, fields)) {
    // The fields are reset between tries because a failed scanner may already have written some of
    // them.
    fields = {};
    if (!scanRfc850Date(text, fields)) {
      fields = {};
      if (!scanAsctimeDate(text, fields)) return std::nullopt;
    }
  }
  // Every field has a fixed number of digits, so none can be large; only the ranges remain.
  if (fields.hour >= 24 || fields.minute >= 60 || fields.second >= 60) return std::nullopt;
  if (fields.day < 1 || fields.day > daysInMonth(fields.year, fields.month)) return std::nullopt;
  const std::int64_t days = daysFromCivil(fields.year, static_cast<unsigned>(fields.month),
                                          static_cast<unsigned>(fields.day));
  // For "Sun, 06 Nov 1994 08:49:37 GMT" this gives 784111777; years 0000 to 9999 keep days * 86400
  // well inside 64 bits.
  const std::int64_t seconds =
      days * secondsPerDay + fields.hour * 3600 + fields.minute * 60 + fields.second;
  return WholeAndFraction{seconds, fields.nanos};
}

// The first and last whole seconds of the Instant range, with the nanoseconds they allow.
constexpr std::int64_t instantMinNanos = std::numeric_limits<Instant::rep>::min();
constexpr std::int64_t instantMaxNanos = std::numeric_limits<Instant::rep>::max();
// For the int64 nanosecond count these come to second -9223372037, starting at nanosecond
// 145224192, and second 9223372036, ending at nanosecond 854775807.
constexpr std::int64_t firstSecond = floorDiv(instantMinNanos, nanosPerSecond);
constexpr std::int64_t firstSecondMinNanos = floorMod(instantMinNanos, nanosPerSecond);
constexpr std::int64_t lastSecond = floorDiv(instantMaxNanos, nanosPerSecond);
constexpr std::int64_t lastSecondMaxNanos = floorMod(instantMaxNanos, nanosPerSecond);

// Writes the last two decimal digits of value, so the year goes out as value / 100 then value %
// 100: 1994 as "19" and "94".
void writeTwoDigits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void formatHttpDateInto(Instant instant, std::span<char, httpDateLength> out) {
  // Floor division drops the fraction toward the earlier second even before 1970: one nanosecond
  // before the epoch becomes second -1, that is 23:59:59 on 1969-12-31.
  const std::int64_t seconds = floorDiv(instant.time_since_epoch().count(), nanosPerSecond);
  const std::int64_t days = floorDiv(seconds, secondsPerDay);
  const auto secondOfDay = static_cast<unsigned>(seconds - days * secondsPerDay);
  const CivilDate date = civilFromDays(days);
  // Day 0, 1970-01-01, was a Thursday, index 4; day -1 gives floorMod(3, 7) = 3, Wednesday.
  const std::string_view dayName = shortDayNames[static_cast<std::size_t>(floorMod(days + 4, 7))];
  const std::string_view monthName = monthNames[date.month - 1];
  // An Instant spans the years 1677 to 2262, so four digits always hold the year.
  const auto year = static_cast<unsigned>(date.year);

  char* p = out.data();
  p[0] = dayName[0];
  p[1] = dayName[1];
  p[2] = dayName[2];
  p[3] = ',';
  p[4] = ' ';
  writeTwoDigits(p + 5, date.day);
  p[7] = ' ';
  p[8] = monthName[0];
  p[9] = monthName[1];
  p[10] = monthName[2];
  p[11] = ' ';
  writeTwoDigits(p + 12, year / 100);
  writeTwoDigits(p + 14, year % 100);
  p[16] = ' ';
  writeTwoDigits(p + 17, secondOfDay / 3600);
  p[19] = ':';
  writeTwoDigits(p + 20, secondOfDay / 60 % 60);
  p[22] = ':';
  writeTwoDigits(p + 23, secondOfDay % 60);
  p[25] = ' ';
  p[26] = 'G';
  p[27] = 'M';
  p[28] = 'T';
}

std::string formatHttpDate(Instant instant) {
  std::string text(httpDateLength, '\0');
  formatHttpDateInto(instant, std::span<char, httpDateLength>(text.data(), httpDateLength));
  return text;
}

std::optional<Instant> parseRequestDate(std::string_view text) {
  const std::optional<WholeAndFraction> date = parseDate(text);
  if (!date) return std::nullopt;
  const auto [seconds, nanos] = *date;
  if (seconds < firstSecond || seconds > lastSecond) return std::nullopt;
  if (seconds == firstSecond && nanos < firstSecondMinNanos) return std::nullopt;
  if (seconds == lastSecond && nanos > lastSecondMaxNanos) return std::nullopt;
  // For the first second, seconds * 1e9 alone would already be below the range.
  const std::int64_t count = seconds < 0 && nanos > 0
                                 ? (seconds + 1) * nanosPerSecond - (nanosPerSecond - nanos)
                                 : seconds * nanosPerSecond + nanos;
  // Tracing the earliest instant: seconds -9223372037 and nanos 145224192 give
  // -9223372036000000000 - 854775808, exactly the int64 minimum, with no intermediate overflow.
  return Instant(std::chrono::nanoseconds(count));
}

std::optional<std::chrono::sys_seconds> parseRequestDateSeconds(std::string_view text) {
  const std::optional<WholeAndFraction> date = parseDate(text);
  if (!date) return std::nullopt;
  // No range check is needed: the seconds of years 0000 to 9999 fit sys_seconds, so dates past
  // 2262 still parse here.
  return std::chrono::sys_seconds(std::chrono::seconds(date->seconds));
}

}  // namespace cobaltine::http
