/*
 * Builds and writes process log lines. formatMessage fills a format with argument texts that are
 * already rendered. writeLine takes the log lock, reads the time from the test clock or the local
 * clock, adds the prefix and a trailing line feed, and hands the whole line to the test sink or to
 * standard error. The clock and sink overrides are statics guarded by that same lock, so tests can
 * swap them while other threads write.
 */
#include "log/process_log.hpp"

#include <cstdio>
#include <mutex>

#include "platform/console.hpp"
#include "platform/local_time.hpp"

namespace cobaltine::log {
namespace {

std::mutex& logLock() {
  static std::mutex lock;
  return lock;
}

std::function<std::tm()>& clockOverride() {
  static std::function<std::tm()> clock;
  return clock;
}

std::function<void(std::string_view)>& sinkOverride() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

LogArg::LogArg(std::chrono::milliseconds pause) {
  // Only a non-zero whole number of seconds reads as seconds: 2000 gives "2s", 1500 gives
  // "1500ms", and 0 gives "0ms".
  if (pause.count() % 1000 == 0 && pause.count() != 0)
    text = std::to_string(pause.count() / 1000) + "s";
  else
    text = std::to_string(pause.count()) + "ms";
}

std::string formatMessage(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' as the last character has no verb after it, so it is copied as is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (verb == 's' || verb == 'd' || verb == 'v') {
      if (next != args.end()) {
        out += next->text;
        ++next;
      } else {
        // A verb with no argument left shows as, for example, "%!d(MISSING)". Arguments left over
        // after the last verb are dropped.
        out += "%!";
        out += verb;
        out += "(MISSING)";
      }
    } else {
      // An unknown verb such as "%x" is copied through and uses up no argument.
      out += '%';
      out += verb;
    }
  }
  return out;
}

std::string linePrefix(const std::tm& t) {
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

void writeLine(std::string_view message) {
  std::lock_guard guard(logLock());
  std::tm now = clockOverride() ? clockOverride()() : platform::localTimeNow();
  std::string line = linePrefix(now);
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  if (sinkOverride())
    sinkOverride()(line);
  else
    platform::writeStandardError(line);
}

void setClockForTesting(std::function<std::tm()> clock) {
  std::lock_guard guard(logLock());
  clockOverride() = std::move(clock);
}

void setSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard guard(logLock());
  sinkOverride() = std::move(sink);
}

}  // namespace cobaltine::log
