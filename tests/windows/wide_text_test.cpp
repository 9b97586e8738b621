/*
 * Checks the UTF-8/UTF-16 conversions widen and narrow, and the path form systemFormOf.
 * Well-formed text must come back exactly in both directions. Broken input in either direction
 * must turn into U+FFFD instead of failing.
 */
#include "platform/windows/wide_text.hpp"

#include <gtest/gtest.h>

namespace cobaltine::platform::windows {
namespace {

TEST(WideText, WellFormedTextGoesBothWaysUnchanged) {
  struct Row {
    const char* utf8;
    std::wstring utf16;
  };
  const Row rows[] = {
      {"", L""},
      {"plain.txt", L"plain.txt"},
      {"\xC3\xA9t\xC3\xA9", L"\u00E9t\u00E9"},                     // été
      {"\xE2\x9C\x85 ok", L"\u2705 ok"},                            // check mark
      {"\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},  // outside the BMP
      {"\xEF\xBF\xBF", L"\uFFFF"},
  };
  // Each row is checked both ways, so a conversion that only works in one direction still fails;
  // the surrogate-pair row is a character needing two UTF-16 units.
  for (const Row& row : rows) {
    EXPECT_EQ(widen(row.utf8), row.utf16) << row.utf8;
    EXPECT_EQ(narrow(row.utf16), row.utf8) << row.utf8;
  }
}

TEST(WideText, BrokenSurrogatesBecomeReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  const wchar_t high = wchar_t(0xD83D), low = wchar_t(0xDE00);
  EXPECT_EQ(narrow(std::wstring{high}), replacement);
  EXPECT_EQ(narrow(std::wstring{low}), replacement);
  EXPECT_EQ(narrow(std::wstring{L'a', high, L'b'}), "a" + replacement + "b");
  EXPECT_EQ(narrow(std::wstring{low, high}), replacement + replacement);
  // The first high surrogate has no low one after it and is replaced; the second pairs with the
  // low surrogate and yields one four-byte character.
  EXPECT_EQ(narrow(std::wstring{high, high, low}), replacement + "\xF0\x9F\x98\x80");
}

TEST(WideText, MalformedUtf8BecomesOneReplacementPerBadByte) {
  struct Row {
    std::string utf8;
    std::wstring utf16;
  };
  const Row rows[] = {
      {"\xFF", L"\uFFFD"},
      {"a\x80" "b", L"a\uFFFDb"},
      {"\xC3", L"\uFFFD"},                          // cut short
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                // overlong "/"
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},      // an encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  // Each rejected byte gets its own replacement, so an encoded surrogate of three bytes gives
  // three U+FFFD, not one.
  for (const Row& row : rows) EXPECT_EQ(widen(row.utf8), row.utf16);
}

TEST(WideText, SystemFormTurnsSlashesIntoBackslashes) {
  EXPECT_EQ(systemFormOf("."), ".");
  EXPECT_EQ(systemFormOf("docs/a.txt"), "docs\\a.txt");
  EXPECT_EQ(systemFormOf("a/b/c"), "a\\b\\c");
}

}  // namespace
}  // namespace cobaltine::platform::windows
