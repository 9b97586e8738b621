/*
 * Tests the file server's conditional-request checks: evaluatePreconditions on a reply prepared as
 * a file reply would be, the single-header tests, the entity-tag list walks and scanner, and
 * Last-Modified stamping. Each case builds a TestRequest that owns the header strings the request
 * refers to, stamps Last-Modified, runs evaluatePreconditions, and checkCase then verifies whether
 * the reply was ended with a status or left for normal serving, and which Range specification was
 * kept. The file time carries a fraction of a second, so the equal-date cases show that
 * comparisons work on whole seconds, while the epoch and nullopt times show how an unset time
 * turns date conditions off.
 */
#include "fileserver/conditional.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_date.hpp"

namespace cobaltine::fileserver {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Outcome = ConditionOutcome;

// 1994-11-06 08:49:37.9 UTC: a file time with a fraction of a second.
const platform::FileTime fileTime = sys_days(year(1994) / 11 / 6) + 8h + 49min + 37s + 900ms;
// fileTime formatted to its whole second; the two neighbours below sit one second either side of
// it.
const char* const lastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
const char* const oneSecondEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
const char* const oneSecondLater = "Sun, 06 Nov 1994 08:49:38 GMT";
// A date past the nanosecond range of file times; the cases expect it to compare as later than any
// file time.
const char* const farFuture = "Fri, 31 Dec 9999 23:59:59 GMT";
const char* const epochDate = "Thu, 01 Jan 1970 00:00:00 GMT";
// A time of exactly zero counts as unset, like no time at all: no Last-Modified is stamped and
// date conditions are ignored.
const platform::FileTime epoch{};
// Half a second before the epoch: Last-Modified names the second that holds it.
const platform::FileTime beforeEpoch = epoch - 500ms;
// Minus 500 ms lies in the second that starts at 23:59:59 on 31 Dec 1969, so the date is floored,
// not truncated toward zero, which would give 00:00:00 on 1 Jan 1970.
const char* const beforeEpochDate = "Wed, 31 Dec 1969 23:59:59 GMT";

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request whose views point into `fields`, which the object keeps alive.
class TestRequest {
 public:
  // fields_ takes ownership first, and the request's headers are then filled from the member
  // rather than from the argument, so they refer to strings that live as long as this object.
  explicit TestRequest(Headers fields) : fields_(std::move(fields)) {
    request_.method = "GET";
    request_.target = "/file";
    request_.path = "/file";
    for (const auto& [name, value] : fields_) request_.headers.push_back({name, value});
  }
  const http::Request& get() const { return request_; }

 private:
  // Declared before request_, so it is built before request_ and is destroyed after it.
  Headers fields_;
  http::Request request_;
};

// One scenario: the request's header lines, the file's time, the status evaluatePreconditions must
// send and whether the Range survives.
struct Case {
  const char* name;
  Headers headers;
  ModificationTime modified;
  int status;         // 200: not done, served normally
  bool rangeKept;     // whether "bytes=0-9" survives (only when the case sends Range)
};

// The reply first gets the fields a file reply carries before preconditions run, so each case can
// see which of them a decided status removes and which it keeps.
void checkCase(const Case& c) {
  SCOPED_TRACE(c.name);
  TestRequest request(c.headers);
  http::Reply reply;
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("Content-Length", "100");
  reply.setHeader("Content-Encoding", "identity");
  reply.setHeader("Accept-Ranges", "bytes");
  stampLastModified(reply, c.modified);
  const PreconditionResult result = evaluatePreconditions(reply, request.get(), c.modified);

  // Both a missing time and a time of exactly zero must leave Last-Modified off.
  const bool unset = !c.modified || *c.modified == epoch;
  if (unset) {
    EXPECT_FALSE(reply.header("Last-Modified").has_value());
  } else {
    EXPECT_EQ(reply.header("Last-Modified"),
              std::optional<std::string_view>(http::formatHttpDate(*c.modified)));
  }
  // No outcome, decided or not, may put a body on the reply.
  EXPECT_EQ(reply.bodyLength(), 0);
  EXPECT_TRUE(reply.segments().empty());
  // Accept-Ranges stays even on 304 and 412.
  EXPECT_EQ(reply.header("Accept-Ranges"), std::optional<std::string_view>("bytes"));

  if (c.status == 200) {
    EXPECT_FALSE(result.done);
    EXPECT_FALSE(reply.statusSent());
    EXPECT_TRUE(reply.header("Content-Type").has_value());
    EXPECT_EQ(result.rangeSpec, c.rangeKept ? "bytes=0-9" : "");
    return;
  }
  // Any decided status returns an empty range specification, so no range is served after a 304 or
  // 412.
  EXPECT_TRUE(result.done);
  EXPECT_TRUE(reply.statusSent());
  EXPECT_EQ(reply.status(), c.status);
  EXPECT_TRUE(result.rangeSpec.empty());
  // A 304 strips the content fields; for 412 the test leaves them unchecked.
  if (c.status == 304) {
    EXPECT_FALSE(reply.header("Content-Type").has_value());
    EXPECT_FALSE(reply.header("Content-Length").has_value());
    EXPECT_FALSE(reply.header("Content-Encoding").has_value());
  }
}

// A 304 is sent when the date is at or after the file's second; all three HTTP date forms are
// accepted, including a fraction, but a lower-case zone is not a date, and only the first header
// line is read.
TEST(EvaluatePreconditions, IfModifiedSince) {
  const Case cases[] = {
      {"no conditions", {}, fileTime, 200, false},
      {"equal to Last-Modified despite the fraction", {{"If-Modified-Since", lastModified}},
       fileTime, 304, false},
      {"one second earlier", {{"If-Modified-Since", oneSecondEarlier}}, fileTime, 200, false},
      {"one second later", {{"If-Modified-Since", oneSecondLater}}, fileTime, 304, false},
      {"far future beyond the nanosecond range", {{"If-Modified-Since", farFuture}}, fileTime,
       304, false},
      {"unparseable is ignored", {{"If-Modified-Since", "1994-11-06 08:49:37"}}, fileTime, 200,
       false},
      {"empty is ignored", {{"If-Modified-Since", ""}}, fileTime, 200, false},
      {"RFC 850 form in lower case", {{"If-Modified-Since", "sunday, 06-nov-94 08:49:37 GMT"}},
       fileTime, 304, false},
      {"asctime form with a padded day", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}},
       fileTime, 304, false},
      {"fraction in the date", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37.1 GMT"}},
       fileTime, 304, false},
      {"lower-case zone is not a date", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 gmt"}},
       fileTime, 200, false},
      {"header name in another case", {{"if-modified-since", lastModified}}, fileTime, 304,
       false},
      {"only the first line counts",
       {{"If-Modified-Since", oneSecondEarlier}, {"If-Modified-Since", lastModified}}, fileTime,
       200, false},
      {"time before 1970 echoed back", {{"If-Modified-Since", beforeEpochDate}}, beforeEpoch, 304,
       false},
      {"epoch time: no Last-Modified, date ignored", {{"If-Modified-Since", epochDate}}, epoch,
       200, false},
      {"epoch time: future date ignored", {{"If-Modified-Since", farFuture}}, epoch, 200, false},
      {"no time at all: date ignored", {{"If-Modified-Since", farFuture}}, std::nullopt, 200,
       false},
  };
  for (const Case& c : cases) checkCase(c);
}

// The reply has no Etag here, so a tag list never matches and the condition is met, which skips
// If-Modified-Since; an asterisk fails it with 304 even on an epoch file, and an empty value
// counts as absent.
TEST(EvaluatePreconditions, IfNoneMatch) {
  const Case cases[] = {
      {"asterisk", {{"If-None-Match", "*"}}, fileTime, 304, false},
      {"asterisk after a tag", {{"If-None-Match", "\"a\", *"}}, fileTime, 304, false},
      {"asterisk on an epoch file", {{"If-None-Match", "*"}}, epoch, 304, false},
      {"a tag never matches, so If-Modified-Since is not looked at",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", lastModified}}, fileTime, 200, false},
      {"malformed list is met", {{"If-None-Match", "abc"}, {"If-Modified-Since", lastModified}},
       fileTime, 200, false},
      {"empty counts as absent", {{"If-None-Match", ""}, {"If-Modified-Since", lastModified}},
       fileTime, 304, false},
      {"only the first line counts", {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}},
       fileTime, 200, false},
      {"only the first line counts, asterisk first", {{"If-None-Match", "*"},
       {"If-None-Match", "\"a\""}}, fileTime, 304, false},
  };
  for (const Case& c : cases) checkCase(c);
}

// Without an own tag only an asterisk satisfies If-Match, and any malformed element before it
// fails the list. If-Unmodified-Since applies only when If-Match is absent and an unset time
// ignores it; the last row shows 412 is decided before If-None-Match.
TEST(EvaluatePreconditions, IfMatchAndIfUnmodifiedSince) {
  const Case cases[] = {
      {"a tag", {{"If-Match", "\"abc\""}}, fileTime, 412, false},
      {"a weak tag", {{"If-Match", "W/\"abc\""}}, fileTime, 412, false},
      {"asterisk", {{"If-Match", "*"}}, fileTime, 200, false},
      {"tag, comma, asterisk", {{"If-Match", "\"abc\", *"}}, fileTime, 200, false},
      {"tag and asterisk without comma", {{"If-Match", "\"abc\" *"}}, fileTime, 200, false},
      {"single comma", {{"If-Match", ","}}, fileTime, 412, false},
      {"malformed element before the asterisk", {{"If-Match", "abc, *"}}, fileTime, 412, false},
      {"tag with If-Unmodified-Since in the future",
       {{"If-Match", "\"abc\""}, {"If-Unmodified-Since", farFuture}}, fileTime, 412, false},
      {"asterisk hides an If-Unmodified-Since in the past",
       {{"If-Match", "*"}, {"If-Unmodified-Since", oneSecondEarlier}}, fileTime, 200, false},
      {"If-Unmodified-Since earlier", {{"If-Unmodified-Since", oneSecondEarlier}}, fileTime, 412,
       false},
      {"If-Unmodified-Since equal despite the fraction",
       {{"If-Unmodified-Since", lastModified}}, fileTime, 200, false},
      {"If-Unmodified-Since far future", {{"If-Unmodified-Since", farFuture}}, fileTime, 200,
       false},
      {"If-Unmodified-Since unparseable", {{"If-Unmodified-Since", "yesterday"}}, fileTime, 200,
       false},
      {"If-Unmodified-Since on an epoch file",
       {{"If-Unmodified-Since", "Wed, 31 Dec 1969 00:00:00 GMT"}}, epoch, 200, false},
      {"If-Unmodified-Since without a time", {{"If-Unmodified-Since", oneSecondEarlier}},
       std::nullopt, 200, false},
      {"412 comes before 304",
       {{"If-Unmodified-Since", oneSecondEarlier}, {"If-None-Match", "*"}}, fileTime, 412, false},
  };
  for (const Case& c : cases) checkCase(c);
}

// An If-Range date keeps the range only when it names the same second as Last-Modified; earlier
// and later dates both drop it, as do tags, unparseable values and a date on a file with no time.
// A 304 overrides the range entirely.
TEST(EvaluatePreconditions, RangeAndIfRange) {
  const Case cases[] = {
      {"range alone", {{"Range", "bytes=0-9"}}, fileTime, 200, true},
      {"If-Range equal to Last-Modified", {{"Range", "bytes=0-9"}, {"If-Range", lastModified}},
       fileTime, 200, true},
      {"If-Range in the same second with a fraction",
       {{"Range", "bytes=0-9"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37.2 GMT"}}, fileTime, 200,
       true},
      {"If-Range one second earlier", {{"Range", "bytes=0-9"}, {"If-Range", oneSecondEarlier}},
       fileTime, 200, false},
      {"If-Range one second later", {{"Range", "bytes=0-9"}, {"If-Range", oneSecondLater}},
       fileTime, 200, false},
      {"If-Range with a tag", {{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}}, fileTime, 200,
       false},
      {"If-Range unparseable", {{"Range", "bytes=0-9"}, {"If-Range", "soon"}}, fileTime, 200,
       false},
      {"If-Range empty counts as absent", {{"Range", "bytes=0-9"}, {"If-Range", ""}}, fileTime,
       200, true},
      {"If-Range epoch date on an epoch file", {{"Range", "bytes=0-9"}, {"If-Range", epochDate}},
       epoch, 200, true},
      {"If-Range date on a file without a time",
       {{"Range", "bytes=0-9"}, {"If-Range", epochDate}}, std::nullopt, 200, false},
      {"If-Range before 1970 echoed back",
       {{"Range", "bytes=0-9"}, {"If-Range", beforeEpochDate}}, beforeEpoch, 200, true},
      {"If-Range without Range", {{"If-Range", oneSecondEarlier}}, fileTime, 200, false},
      {"range with a modified file", {{"Range", "bytes=0-9"},
       {"If-Modified-Since", oneSecondEarlier}}, fileTime, 200, true},
      {"304 wins over the range", {{"Range", "bytes=0-9"}, {"If-Modified-Since", lastModified}},
       fileTime, 304, false},
  };
  for (const Case& c : cases) checkCase(c);
}

TEST(EvaluatePreconditions, RangeSpecIsTheFirstRangeLine) {
  // Two Range lines; the expected result is the first line's value.
  TestRequest request(Headers{{"Range", "bytes=5-"}, {"Range", "bytes=0-9"}});
  http::Reply reply;
  const PreconditionResult result = evaluatePreconditions(reply, request.get(), fileTime);
  EXPECT_FALSE(result.done);
  EXPECT_EQ(result.rangeSpec, "bytes=5-");
}

// The 304 reply drops Content-Type, Content-Length and Content-Encoding and keeps the remaining
// fields in their original order.
TEST(ReplyNotModified, RemovesContentFieldsAndKeepsTheRest) {
  http::Reply reply;
  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  reply.setHeader("Content-Length", "12");
  reply.setHeader("Content-Encoding", "gzip");
  reply.setHeader("Last-Modified", lastModified);
  reply.setHeader("Allow", "GET, HEAD, OPTIONS");
  replyNotModified(reply);
  EXPECT_TRUE(reply.statusSent());
  EXPECT_EQ(reply.status(), 304);
  EXPECT_EQ(reply.bodyLength(), 0);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Last-Modified", lastModified}, {"Allow", "GET, HEAD, OPTIONS"}};
  EXPECT_EQ(std::vector(reply.headers().begin(), reply.headers().end()), expected);
}

// Folders call the If-Modified-Since test first and reply before stamping, so their 304 has
// no Last-Modified.
TEST(ReplyNotModified, FolderOrderLeavesNoLastModified) {
  TestRequest request(Headers{{"If-Modified-Since", lastModified}});
  http::Reply reply;
  // failed here means the file has not changed since the date, so the 304 is sent before any
  // Last-Modified is stamped.
  ASSERT_EQ(testIfModifiedSince(request.get(), fileTime), Outcome::failed);
  replyNotModified(reply);
  EXPECT_EQ(reply.status(), 304);
  EXPECT_FALSE(reply.header("Last-Modified").has_value());
}

// Stamping replaces an earlier value instead of adding a second line, so one header remains.
TEST(StampLastModified, ReplacesAnEarlierValueAndSkipsUnsetTimes) {
  http::Reply reply;
  reply.setHeader("Last-Modified", "stale");
  stampLastModified(reply, fileTime);
  EXPECT_EQ(reply.header("Last-Modified"), std::optional<std::string_view>(lastModified));
  EXPECT_EQ(reply.headers().size(), 1u);

  // Both nullopt and the zero time are unset, and neither adds a field.
  for (const ModificationTime& unset : {ModificationTime{}, ModificationTime{epoch}}) {
    http::Reply fresh;
    stampLastModified(fresh, unset);
    EXPECT_TRUE(fresh.headers().empty());
  }
  // One nanosecond away from the epoch is a real time.
  http::Reply justAfter;
  // A single nanosecond past zero is stamped, and formats to the epoch's second.
  stampLastModified(justAfter, epoch + 1ns);
  EXPECT_EQ(justAfter.header("Last-Modified"), std::optional<std::string_view>(epochDate));
}

// The reply never carries an Etag today; the walks still compare against one when it does.
TEST(EntityTagLists, CompareWithTheReplysOwnTag) {
  // Expected outcomes of both walks for one list against the reply's own tag.
  struct Row {
    const char* list;
    const char* ownTag;
    Outcome ifMatch;
    Outcome ifNoneMatch;
  };
  // Comparison is strong, so a weak tag on either side never matches, and it is case-sensitive.
  // Tags may follow each other without a comma, empty elements are skipped, and one malformed
  // element fails If-Match and meets If-None-Match. An empty own tag matches nothing, not even "".
  const Row rows[] = {
      {"\"a\"", "\"a\"", Outcome::met, Outcome::failed},
      {"W/\"a\"", "\"a\"", Outcome::failed, Outcome::failed},
      {"\"a\"", "W/\"a\"", Outcome::failed, Outcome::failed},
      {"W/\"a\"", "W/\"a\"", Outcome::failed, Outcome::failed},
      {"\"b\", \"a\"", "\"a\"", Outcome::met, Outcome::failed},
      {"\"b\"\"a\"", "\"a\"", Outcome::met, Outcome::failed},
      {" , ,\t\"a\" ", "\"a\"", Outcome::met, Outcome::failed},
      {"\"b\", junk, \"a\"", "\"a\"", Outcome::failed, Outcome::met},
      {"\"b\",", "\"a\"", Outcome::failed, Outcome::met},
      {"\"A\"", "\"a\"", Outcome::failed, Outcome::met},
      {"\"b\" *", "\"a\"", Outcome::met, Outcome::failed},
      {"*junk", "", Outcome::met, Outcome::failed},
      {"\"\"", "", Outcome::failed, Outcome::met},
      {"\"a\"", "", Outcome::failed, Outcome::met},
      {" ", "\"a\"", Outcome::failed, Outcome::met},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.list) + " vs " + row.ownTag);
    EXPECT_EQ(walkIfMatchList(row.list, row.ownTag), row.ifMatch);
    EXPECT_EQ(walkIfNoneMatchList(row.list, row.ownTag), row.ifNoneMatch);

    // The same through the request and reply.
    TestRequest request(Headers{{"If-Match", row.list}, {"If-None-Match", row.list}});
    http::Reply reply;
    // An empty own tag means the reply gets no Etag field at all.
    if (*row.ownTag != '\0') reply.setHeader("Etag", row.ownTag);
    if (*row.list != ' ') {
      EXPECT_EQ(testIfMatch(request.get(), reply), row.ifMatch);
      EXPECT_EQ(testIfNoneMatch(request.get(), reply), row.ifNoneMatch);
    }
  }
}

// An If-Range tag keeps the range only when it strongly equals the reply's own tag; weak tags and
// a reply without a tag both fail.
TEST(TestIfRange, TagNeedsAStrongMatch) {
  struct Row {
    const char* ifRange;
    const char* ownTag;
    Outcome expected;
  };
  const Row rows[] = {
      {"\"a\"", "\"a\"", Outcome::met},
      {"W/\"a\"", "W/\"a\"", Outcome::failed},
      {"\"a\"", "", Outcome::failed},
      {"\"b\"", "\"a\"", Outcome::failed},
  };
  for (const Row& row : rows) {
    TestRequest request(Headers{{"If-Range", row.ifRange}});
    http::Reply reply;
    if (*row.ownTag != '\0') reply.setHeader("Etag", row.ownTag);
    EXPECT_EQ(testIfRange(request.get(), reply, fileTime), row.expected) << row.ifRange;
  }
}

// Blanks before the tag are skipped, and W/ is kept as part of it; the rest begins right after the
// closing quote and comes out empty when only blanks follow. Space, tab, DEL, control bytes and
// NUL end the scan with no tag, bytes from 0x80 up are allowed, and a lower-case w/ or a bare
// asterisk is not a tag.
TEST(ScanEntityTag, FindsATagAtTheStart) {
  struct Row {
    std::string text;
    std::string tag;
    std::string rest;
  };
  using namespace std::string_literals;
  const Row rows[] = {
      {"\"abc\"", "\"abc\"", ""},
      {"W/\"abc\"", "W/\"abc\"", ""},
      {"\"\"", "\"\"", ""},
      {"W/\"\"", "W/\"\"", ""},
      {" \t\r\n\"x\" \r\n", "\"x\"", ""},
      {"\"x\" , \"y\"", "\"x\"", " , \"y\""},
      {"\"a\"b", "\"a\"", "b"},
      {"\"!#~\x80\xff\"", "\"!#~\x80\xff\"", ""},
      // No tag.
      {"", "", ""},
      {"   ", "", ""},
      {"\"", "", ""},
      {"W/", "", ""},
      {"W/\"", "", ""},
      {"w/\"x\"", "", ""},
      {"W \"x\"", "", ""},
      {"x\"a\"", "", ""},
      {"\"abc", "", ""},
      {"\"a b\"", "", ""},
      {"\"a\tb\"", "", ""},
      {"\"a\x7f\"", "", ""},
      {"\"a\x01\"", "", ""},
      {"\"a\0\""s, "", ""},
      {"*", "", ""},
  };
  for (const Row& row : rows) {
    const ScannedTag scanned = scanEntityTag(row.text);
    EXPECT_EQ(scanned.tag, row.tag) << row.text;
    EXPECT_EQ(scanned.rest, row.rest) << row.text;
  }
}

}  // namespace
}  // namespace cobaltine::fileserver
