/*
 * Checks range-specification parsing against a table of header values and file sizes, each paired
 * with the ranges or the failure it must give, and checks the multipart body length against a body
 * built byte for byte. Each parse result is turned into text by describe, so the expected and
 * actual outcomes compare as strings and a mismatch prints readably. A second pass over the same
 * table checks that every returned range lies inside its file. The multipart tests compare
 * multipartLength with renderedLength, which lays out the framing with a boundary of
 * boundaryLength filler characters.
 */
#include "fileserver/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace cobaltine::fileserver {
namespace {

// Lets the size-limit rows use a file as large as a signed 64-bit size can be, so a range ending
// on the very last byte is covered.
constexpr std::int64_t maxInt64 = std::numeric_limits<std::int64_t>::max();

// One row of the table; an empty ranges list with no error means the whole content is served.
struct RangeCase {
  std::string spec;
  std::int64_t size;
  // Either the ranges, or the failure.
  std::vector<ByteRange> ranges;
  std::optional<RangeError> error;
};

// Failures become "invalid" or "noOverlap"; a success becomes a list such as "[{0,2}{3,2}]", and
// an empty success becomes "[]".
std::string describe(const Result<std::vector<ByteRange>, RangeError>& result) {
  if (!result) return result.error() == RangeError::invalid ? "invalid" : "noOverlap";
  std::string text = "[";
  for (const ByteRange& r : result.value())
    text.append("{").append(std::to_string(r.first)).append(",")
        .append(std::to_string(r.length)).append("}");
  return text + "]";
}

// Short names keep each row of the table on one line.
const RangeError invalid = RangeError::invalid;
const RangeError noOverlap = RangeError::noOverlap;

// On a size of 0 every well-formed element fails to overlap, yet a malformed element anywhere
// still gives invalid, as in "bytes=-5,x".
const std::vector<RangeCase> rangeCases = {
    // Full content.
    {"", 10, {}, {}},
    {"bytes=", 10, {}, {}},
    {"bytes=,, ,\t,", 10, {}, {}},
    // Single ranges on a 10-byte file.
    {"bytes=0-0", 10, {{0, 1}}, {}},
    {"bytes=-3", 10, {{7, 3}}, {}},
    {"bytes=-20", 10, {{0, 10}}, {}},
    {"bytes=5-", 10, {{5, 5}}, {}},
    {"bytes=5-100", 10, {{5, 5}}, {}},
    {"bytes=+2-+3", 10, {{2, 2}}, {}},
    {"bytes=-+4", 10, {{6, 4}}, {}},
    {"bytes=9-9", 10, {{9, 1}}, {}},
    // Blanks (space, tab, CR, LF) around elements and around each number.
    {"bytes= \t0 - 1 \r\n, 3-4 ", 10, {{0, 2}, {3, 2}}, {}},
    {"bytes=\n-3\r", 10, {{7, 3}}, {}},
    // Lists keep their order, duplicates and overlaps.
    {"bytes=0-1,0-1", 10, {{0, 2}, {0, 2}}, {}},
    {"bytes=5-6,0-1", 10, {{5, 2}, {0, 2}}, {}},
    {"bytes=0-,0-", 10, {{0, 10}, {0, 10}}, {}},
    // Elements that do not overlap are skipped when another one does.
    {"bytes=0-4,20-30", 10, {{0, 5}}, {}},
    {"bytes=-0,5-", 10, {{5, 5}}, {}},
    // No overlap at all.
    {"bytes=10-", 10, {}, noOverlap},
    {"bytes=-0", 10, {}, noOverlap},
    {"bytes=100-abc", 10, {}, noOverlap},  // the last part is not looked at
    {"bytes=10-,20-30", 10, {}, noOverlap},
    {"bytes=0-0", 0, {}, noOverlap},
    {"bytes=-5", 0, {}, noOverlap},
    {"bytes=", 0, {}, {}},
    // Invalid.
    {"bytes=3-2", 10, {}, invalid},
    {"bytes=abc", 10, {}, invalid},
    {"bytes=5", 10, {}, invalid},
    {"Bytes=0-1", 10, {}, invalid},
    {"BYTES=0-1", 10, {}, invalid},
    {"bytes0-1", 10, {}, invalid},
    {"bytes 0-1", 10, {}, invalid},
    {"bytes =0-1", 10, {}, invalid},
    {" bytes=0-1", 10, {}, invalid},
    {"items=0-1", 10, {}, invalid},
    {"bytes=-", 10, {}, invalid},
    {"bytes=--5", 10, {}, invalid},
    {"bytes=-5-", 10, {}, invalid},
    {"bytes=-1-2", 10, {}, invalid},
    {"bytes=0--1", 10, {}, invalid},
    {"bytes=+-1-2", 10, {}, invalid},
    {"bytes=1-+-2", 10, {}, invalid},
    {"bytes=+-3", 10, {}, invalid},
    {"bytes=++1-2", 10, {}, invalid},
    {"bytes=1 2-3", 10, {}, invalid},
    {"bytes=0x1-2", 10, {}, invalid},
    {"bytes=1.0-2", 10, {}, invalid},
    {"bytes=0-1;x", 10, {}, invalid},
    // The first invalid element decides, before or after good or non-overlapping ones.
    {"bytes=0-1,abc", 10, {}, invalid},
    {"bytes=abc,0-1", 10, {}, invalid},
    {"bytes=20-30,abc", 10, {}, invalid},
    {"bytes=0-1,20-,3-2", 10, {}, invalid},
    {"bytes=-5,x", 0, {}, invalid},
    // 64-bit limits: the largest value is a number, one more is not.
    {"bytes=9223372036854775807-", 10, {}, noOverlap},
    {"bytes=9223372036854775808-", 10, {}, invalid},
    {"bytes=0-9223372036854775807", 10, {{0, 10}}, {}},
    {"bytes=0-9223372036854775808", 10, {}, invalid},
    {"bytes=0-99999999999999999999999", 10, {}, invalid},
    {"bytes=-9223372036854775807", 10, {{0, 10}}, {}},
    {"bytes=-9223372036854775808", 10, {}, invalid},
    {"bytes=0-", maxInt64, {{0, maxInt64}}, {}},
    {"bytes=-1", maxInt64, {{maxInt64 - 1, 1}}, {}},
    {"bytes=9223372036854775806-9223372036854775807", maxInt64, {{maxInt64 - 1, 1}}, {}},
};

TEST(ParseRangeSpec, FollowsEveryRuleOfTheTable) {
  for (const RangeCase& c : rangeCases) {
    auto result = parseRangeSpec(c.spec, c.size);
    std::string expected;
    if (c.error) {
      expected = *c.error == RangeError::invalid ? "invalid" : "noOverlap";
    } else {
      // Wraps the expected ranges in a Result, so success rows go through the same describe as the
      // parser's output.
      Result<std::vector<ByteRange>, RangeError> wanted(c.ranges);
      expected = describe(wanted);
    }
    EXPECT_EQ(describe(result), expected) << "spec \"" << c.spec << "\" size " << c.size;
  }
}

TEST(ParseRangeSpec, EveryRangeLiesInsideTheFile) {
  for (const RangeCase& c : rangeCases) {
    auto result = parseRangeSpec(c.spec, c.size);
    // Failures carry no ranges to check.
    if (!result) continue;
    for (const ByteRange& r : result.value()) {
      EXPECT_GE(r.length, 1) << c.spec;
      EXPECT_GE(r.first, 0) << c.spec;
      // For a size of 10 the last byte index may be at most 9.
      EXPECT_LE(r.last(), c.size - 1) << c.spec;
    }
  }
}

// The body laid out byte for byte the plain way, to hold multipartLength's arithmetic against.
std::int64_t renderedLength(const std::vector<ByteRange>& ranges, std::string_view type,
                            std::int64_t size) {
  // Only the boundary's length matters for the count, so any filler character will do.
  const std::string boundary(boundaryLength, 'f');
  std::string body;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Each delimiter after the first starts with CRLF, and so does the closing one below.
    if (i > 0) body += "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Range: bytes " + std::to_string(ranges[i].first) + "-" +
            std::to_string(ranges[i].last()) + "/" + std::to_string(size) + "\r\n";
    body += "Content-Type: " + std::string(type) + "\r\n\r\n";
    body += std::string(static_cast<std::size_t>(ranges[i].length), 'x');
  }
  body += "\r\n--" + boundary + "--\r\n";
  return static_cast<std::int64_t>(body.size());
}

// With a 60-character boundary, part one is 64 (delimiter line) + 29 (Content-Range line) + 43
// (Content-Type line and empty line) + 2 bytes = 138, part two adds a leading CRLF for 140, and
// the closing delimiter is 68: 346 in all.
TEST(MultipartLength, TwoSmallRangesOfATextFileAre346Bytes) {
  std::vector<ByteRange> ranges = {{0, 2}, {5, 2}};
  EXPECT_EQ(multipartLength(ranges, "text/plain; charset=utf-8", 10), 346);
}

TEST(MultipartLength, EqualsTheLaidOutBody) {
  struct Case {
    std::vector<ByteRange> ranges;
    std::string type;
    std::int64_t size;
  };
  // The cases mix duplicate ranges, offsets with one to five digits, an empty type and an empty
  // list, which leaves only the closing delimiter.
  const std::vector<Case> cases = {
      {{{0, 2}, {5, 2}}, "text/plain; charset=utf-8", 10},
      {{{0, 1}, {0, 1}, {9, 1}}, "application/octet-stream", 10},
      // Offsets of differing digit counts.
      {{{0, 1}, {9, 2}, {99, 1}, {999, 9001}, {12344, 1}}, "image/png", 12345},
      {{{5, 1}}, "", 100000},
      {{}, "text/html; charset=utf-8", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(multipartLength(c.ranges, c.type, c.size), renderedLength(c.ranges, c.type, c.size))
        << c.type << " " << c.size;
}

}  // namespace
}  // namespace cobaltine::fileserver
