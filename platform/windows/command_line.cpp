/*
 * Joins arguments into one Windows command line, quoting each one only as much as the child's
 * runtime needs to split it back.
 */
#include "platform/windows/command_line.hpp"

namespace cobaltine::platform::windows {

std::string quoteArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  bool needsBackslash = false;
  bool hasBlank = false;
  for (char c : argument) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasBlank = true;
  }
  if (!needsBackslash && !hasBlank) return std::string(argument);
  std::string out;
  if (hasBlank) out.push_back('"');
  if (!needsBackslash) {
    out.append(argument);
    out.push_back('"');
    return out;
  }
  std::size_t slashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++slashes;
    } else {
      // A run of n backslashes before a quote becomes 2n+1. For example, one backslash then a
      // quote is written as three backslashes and the quote.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out.push_back(c);
  }
  if (hasBlank) {
    // Trailing backslashes are doubled so that the closing quote stays a delimiter; each one was
    // already written once above.
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string commandLineOf(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line.push_back(' ');
    line.append(quoteArgument(argument));
  }
  return line;
}

}  // namespace cobaltine::platform::windows
