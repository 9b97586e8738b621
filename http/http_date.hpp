#pragma once
// HTTP dates (RFC 9110 section 5.6.7, formerly RFC 7231 section 7.1.1.1).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace cobaltine::http {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// IMF-fixdate in UTC, fraction of a second dropped: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(Instant instant);

// Reads the three forms (IMF-fixdate, RFC 850, asctime), tried in that order; nullopt when
// none matches the whole text.
std::optional<Instant> parseRequestDate(std::string_view text);

}  // namespace cobaltine::http
