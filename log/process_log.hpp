#pragma once
// The process log: every diagnostic line of the program goes through here.
//
// A line is "YYYY/MM/DD hh:mm:ss " in local time, then the message; a line feed is added only
// when the message does not already end with one. Each line is one write to standard error,
// made under one lock, so lines from concurrent tasks never interleave. Write failures are
// ignored.
//
// Messages are formats with `%s` (text), `%d` (integer) and `%v` (a value in its text form);
// `%%` is a percent sign.

#include <chrono>
#include <concepts>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace cobaltine::log {

// One argument of a log format, already in its text form.
struct LogArg {
  std::string text;

  LogArg(std::string_view s) : text(s) {}
  LogArg(const std::string& s) : text(s) {}
  LogArg(const char* s) : text(s) {}
  template <std::integral I>
  LogArg(I value) : text(std::to_string(value)) {}
  // Durations read as Go writes them: 5ms, 640ms, 1s.
  LogArg(std::chrono::milliseconds pause);
};

// Fills `format` with `args` in order. Unknown verbs and missing arguments are kept visibly.
std::string formatMessage(std::string_view format, std::initializer_list<LogArg> args);

// The line prefix for a local time: "2026/12/17 01:21:22 ".
std::string linePrefix(const std::tm& localTime);

// Writes one line: prefix, message, and a line feed unless the message ends with one.
void writeLine(std::string_view message);

template <class... Args>
void printf(std::string_view format, const Args&... args) {
  writeLine(formatMessage(format, {LogArg(args)...}));
}

// For tests: replace the clock (local broken-down time) and where whole lines go.
// Passing empty functions restores the defaults.
void setClockForTesting(std::function<std::tm()> clock);
void setSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace cobaltine::log
