/*
 * Tests a media-type parser and its formatter. parseMediaType turns header text into a lowercased
 * type and subtype plus a parameter list whose names are lowercased, ordered by name and merged
 * when repeated, and whose RFC 2231 extended or continued values are decoded into one value.
 * formatMediaType writes such a value back in one canonical form. The tables check what is
 * accepted, what is refused, the exact text written, and that parse, format and parse again keep
 * the same value.
 */
#include "fileserver/media_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltine::fileserver {
namespace {

using namespace std::string_literals;
using Parameters = std::vector<std::pair<std::string, std::string>>;

// Copies each parameter into a plain pair so that whole lists compare with EXPECT_EQ and print on
// failure; the parser's order is kept, so expected lists must be ordered as the parser orders
// them.
Parameters parametersOf(const MediaType& m) {
  Parameters out;
  for (const auto& p : m.parameters) out.emplace_back(p.name, p.value);
  return out;
}

// One accepted input and what it must give; parameters are listed by lowercased name in ascending
// order, as the charset-before-format row shows.
struct Accepted {
  std::string text;
  std::string type;
  std::string subtype;
  Parameters parameters;
};

// Type and subtype are lowercased but parameter values keep their case; a missing subtype comes
// back empty; a trailing ';' is allowed; quoted-string escapes are removed. A repeated name with
// an equal value folds into one entry. Continuations are joined by section number, not by order in
// the text or as strings: "t*1=bar; t*0=foo" gives "foobar", and t*10 follows t*9.
TEST(ParseMediaType, Accepts) {
  const std::vector<Accepted> cases{
      {"text/plain", "text", "plain", {}},
      {" \tText/HTML ", "text", "html", {}},
      {"text", "text", "", {}},
      {"application/vnd.ms-excel", "application", "vnd.ms-excel", {}},
      {"text/plain;", "text", "plain", {}},
      {"text/plain; a=b;", "text", "plain", {{"a", "b"}}},
      {"text/plain ;a = b ; c=d", "text", "plain", {{"a", "b"}, {"c", "d"}}},
      {"text/plain; Charset=UTF-8", "text", "plain", {{"charset", "UTF-8"}}},
      {"text/x; Format=flowed; charset=x", "text", "x", {{"charset", "x"}, {"format", "flowed"}}},
      {R"(text/plain; a="x \"y\" \\z;=")", "text", "plain", {{"a", R"(x "y" \z;=)"}}},
      {"text/plain; a=\"\"", "text", "plain", {{"a", ""}}},
      {"text/plain; a=\"tab\there\"", "text", "plain", {{"a", "tab\there"}}},
      {"text/plain; a=\"caf\xC3\xA9\"", "text", "plain", {{"a", "caf\xC3\xA9"}}},
      // A name given again with the same value, in any case or form.
      {"text/plain; a=b; A=\"b\"", "text", "plain", {{"a", "b"}}},
      {"text/plain; t=ab; t*=utf-8''ab", "text", "plain", {{"t", "ab"}}},
      // RFC 2231 extended and continued values.
      {"a/b; title*=utf-8'en'%E2%82%AC%20rates", "a", "b", {{"title", "\xE2\x82\xAC rates"}}},
      {"a/b; title*=''plain", "a", "b", {{"title", "plain"}}},
      {"a/b; Title*=US-ASCII''x%2a", "a", "b", {{"title", "x*"}}},
      {"a/b; t*1=bar; t*0=foo", "a", "b", {{"t", "foobar"}}},
      {"a/b; t*0*=utf-8''%C3%A9; t*1=\"x y\"; t*2*=%20", "a", "b", {{"t", "\xC3\xA9x y "}}},
      {"a/b; t*0=a; t*1=b; t*2=c; t*3=d; t*4=e; t*5=f; t*6=g; t*7=h; t*8=i; t*9=j; t*10=k",
       "a", "b", {{"t", "abcdefghijk"}}},
  };
  for (const Accepted& c : cases) {
    const auto parsed = parseMediaType(c.text);
    // ASSERT_TRUE returns from the whole test, so a refused row hides every row after it.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->type, c.type) << c.text;
    EXPECT_EQ(parsed->subtype, c.subtype) << c.text;
    EXPECT_EQ(parametersOf(*parsed), c.parameters) << c.text;
  }
}

// Besides malformed syntax, a name repeated with a different value is refused, including "t"
// against "t*". Control bytes are refused even inside quotes. For RFC 2231 sections, refusals
// cover a missing *0, a gap, leading zeros, a duplicate section, an oversized section number, a
// charset other than the two shown, and a bad or cut-off percent escape.
TEST(ParseMediaType, Refuses) {
  const std::vector<std::string> cases{
      "", " ", "text/", "/plain", "text/plain/x", "te xt/plain", "text /plain", "text/pl@in",
      "t\xC3\xA9xt/plain", ";a=b",
      // Malformed parameters.
      "text/plain; a", "text/plain; =b", "text/plain; a=", "text/plain;;", "text/plain; ;",
      "text/plain; a=b;;", "text/plain; a=b c", "text/plain; a=b c=d", "text/plain; a=\"open",
      "text/plain; a=\"x\\", "text/plain; a=b;; c=d", "text/plain; a=(b)", "text/plain; a b=c",
      // A name given twice with different values.
      "text/plain; a=b; a=c", "text/plain; Charset=utf-8; charset=UTF-8",
      "text/plain; t=a; t*=utf-8''b", "a/b; t*0=a; t*0=b; t*1=c",
      // Control bytes anywhere, even quoted: the value could not stand in a header.
      "text/plain\r\n", "text/plain\r\nX-Injected: 1", "text/plain; a=\"x\r\ny\"",
      "text/plain; a=\"\x01\"", "text/plain; a=\"\x7F\"", "text/plain\0"s,
      // Malformed RFC 2231 forms.
      "a/b; t*1=a", "a/b; t*0=a; t*2=b", "a/b; t*00=a", "a/b; t*0=a; t*01=b", "a/b; *=x",
      "a/b; *0=x", "a/b; t**=x", "a/b; t*0*x=y", "a/b; t*x=y", "a/b; t*99999=x",
      "a/b; t*=abc", "a/b; t*=utf-8'abc", "a/b; t*=iso-8859-1''a", "a/b; t*=utf-8''%G1",
      "a/b; t*=utf-8''%4", "a/b; t*=utf-8''a%", "a/b; t*=utf-8''a*b", "a/b; t*=\"utf-8''a b\"",
      "a/b; t*0*=utf-8''a; t*1*=%zz",
  };
  for (const std::string& text : cases) {
    // PrintToString shows control bytes and the embedded NUL escaped, so the failing row stays
    // readable.
    EXPECT_FALSE(parseMediaType(text)) << testing::PrintToString(text);
  }
}

// Parameters come out sorted by name and joined with "; ". A value that is a token stands bare.
// Other printable values are quoted, with a backslash before each '"' and '\'. A value with any
// control byte, DEL or non-ASCII byte switches to name*=utf-8'' and percent-encodes, in upper-case
// hex, every byte that is not an attribute character. For example "\xFF *'%\"\t;" becomes
// %FF%20%2A%27%25%22%09%3B, where even the space and the '*' are escaped.
TEST(FormatMediaType, CanonicalForm) {
  const std::vector<std::pair<MediaType, std::string>> cases{
      {{"text", "plain", {{"charset", "utf-8"}}}, "text/plain; charset=utf-8"},
      {{"text", "", {}}, "text"},
      {{"text", "x", {{"format", "flowed"}, {"charset", "utf-8"}, {"b", "B"}}},
       "text/x; b=B; charset=utf-8; format=flowed"},
      // Tokens stand unchanged; other printable values are quoted.
      {{"a", "b", {{"v", "x y"}}}, "a/b; v=\"x y\""},
      {{"a", "b", {{"v", R"(say "hi" \o/)"}}}, R"(a/b; v="say \"hi\" \\o/")"},
      {{"a", "b", {{"v", ""}}}, "a/b; v=\"\""},
      {{"a", "b", {{"v", "tab\there"}}}, "a/b; v=\"tab\there\""},
      // Controls, DEL and non-ASCII bytes take the extended form; only attribute characters
      // stay literal.
      {{"a", "b", {{"v", "caf\xC3\xA9"}}}, "a/b; v*=utf-8''caf%C3%A9"},
      {{"a", "b", {{"v", "a\nb"}}}, "a/b; v*=utf-8''a%0Ab"},
      {{"a", "b", {{"v", "\x7F"}}}, "a/b; v*=utf-8''%7F"},
      {{"a", "b", {{"v", "\xFF *'%\"\t;"}}}, "a/b; v*=utf-8''%FF%20%2A%27%25%22%09%3B"},
  };
  for (const auto& [mediaType, expected] : cases) {
    EXPECT_EQ(formatMediaType(mediaType), expected);
  }
}

// Formatting a parsed value must give text that parses back to the same type, subtype and
// parameters.
TEST(FormatMediaType, ParsesBackToTheSameValue) {
  const std::vector<std::string> texts{
      "Text/X-Log; Format=flowed; a=\"x \\\"y\\\"\"",
      "a/b; title*=utf-8''%E2%82%AC%0A; t*0=x; t*1=\"y z\"",
      "a/b; v=\"\"; w=\"tab\there\"",
      "a/b; v=\"\xC3\xA9\"",
  };
  for (const std::string& text : texts) {
    const auto first = parseMediaType(text);
    ASSERT_TRUE(first) << text;
    const std::string written = formatMediaType(*first);
    const auto second = parseMediaType(written);
    ASSERT_TRUE(second) << written;
    EXPECT_EQ(second->type, first->type);
    EXPECT_EQ(second->subtype, first->subtype);
    EXPECT_EQ(parametersOf(*second), parametersOf(*first)) << written;
    // Formatting the reparsed value must repeat the same bytes, so canonical output is stable
    // after one pass.
    EXPECT_EQ(formatMediaType(*second), written);
  }
}

}  // namespace
}  // namespace cobaltine::fileserver
