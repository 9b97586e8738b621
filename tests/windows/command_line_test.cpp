#include "platform/windows/command_line.hpp"

#include <gtest/gtest.h>

namespace cobaltine::platform::windows {
namespace {

TEST(CommandLine, EachArgumentComesBackWhole) {
  struct Row {
    const char* argument;
    const char* quoted;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\b"},                       // backslashes not before a quote stay single
      {"a\\\"b", "a\\\\\\\"b"},               // a\"b: the backslash doubled, the quote escaped
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // the closing quote stays a quote
      {"end\\\\", "end\\\\"},
  };
  for (const Row& row : rows) EXPECT_EQ(quoteArgument(row.argument), row.quoted) << row.argument;
}

TEST(CommandLine, ArgumentsAreJoinedBySingleBlanks) {
  EXPECT_EQ(commandLineOf({"cmd", "/c", "start", "http://192.0.2.1:8080"}),
            "cmd /c start http://192.0.2.1:8080");
  EXPECT_EQ(commandLineOf({"", "a b", ""}), "\"\" \"a b\" \"\"");
}

}  // namespace
}  // namespace cobaltine::platform::windows
