#pragma once
// HTTP dates (RFC 9110 section 5.6.7, formerly RFC 7231 section 7.1.1.1).

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cobaltine::http {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Length of every IMF-fixdate that formatHttpDate writes.
inline constexpr std::size_t httpDateLength = 29;

// IMF-fixdate in UTC, fraction of a second dropped: "Sun, 06 Nov 1994 08:49:37 GMT".
// The fraction is always dropped toward the earlier second, also before 1970, so the text
// names the second that holds the instant. Every Instant (years 1677 to 2262) can be written.
std::string formatHttpDate(Instant instant);

// The same text written into a caller's buffer, without allocating.
void formatHttpDateInto(Instant instant, std::span<char, httpDateLength> out);

// Reads the three forms (IMF-fixdate, RFC 850, asctime), tried in that order; nullopt when
// none matches the whole text.
//
// Day and month names match without regard to ASCII case, and the day name is not checked
// against the date. Every space of a form stands for one or more spaces. The hour has one or
// two digits; a fraction of a second (a period or comma and at least one digit) may follow the
// seconds and is kept to the nanosecond. The hour must be below 24, minute and second below
// 60, and the day must exist in its month (proleptic Gregorian calendar). A two-digit RFC 850
// year of 69 or more is 19xx, below 69 is 20xx; its zone must be GMT or UTC (other zone words
// are refused). Also nullopt when the date is valid but lies outside what an Instant holds.
std::optional<Instant> parseRequestDate(std::string_view text);

// The same rules, giving the date to the whole second (any fraction dropped) over every year
// that the forms can write (0000 to 9999). Comparisons at whole-second precision use this one,
// so a far-future date still counts as a date.
std::optional<std::chrono::sys_seconds> parseRequestDateSeconds(std::string_view text);

}  // namespace cobaltine::http
