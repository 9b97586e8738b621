/*
 * Tests serveFileContent end to end on real files in a temporary folder: full replies, single
 * ranges, multipart/byteranges, 412, 416 and 500 outcomes, HEAD, type detection and failure of the
 * random source used for boundaries. Each test writes a file, opens it, hands the handle to the
 * reply with adopt, and calls serveFileContent with a request, facts carrying a fixed 1994 time,
 * and a random-fill function. render rebuilds the body as the engine would send it, copying stored
 * bytes and reading file sections at their offsets, and parseMultipart splits a multipart body
 * back into parts for comparison.
 */
#include "fileserver/content.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/temp_folder.hpp"

namespace cobaltine::fileserver {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view plainText = "text/plain; charset=utf-8";
// The facts' time includes 500 ms, so this value also shows that the fraction is dropped.
constexpr std::string_view lastModified = "Sun, 06 Nov 1994 08:49:37 GMT";

// A file of 10-byte blocks, each spelling its own offset: "000000000\n000000010\n...".
std::string blocks(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char block[16];
    std::snprintf(block, sizeof block, "%09d\n", i * 10);
    // snprintf also writes a terminating NUL; only the first ten characters are appended.
    text.append(block, 10);
  }
  return text;
}

// The body the engine would send: bytes as stored, file sections read from their files.
std::string render(const http::Reply& reply) {
  std::string body;
  for (const http::BodySegment& segment : reply.segments()) {
    // Sections without a file keep their bytes in the reply itself.
    if (segment.file == nullptr) {
      body += reply.bytesOf(segment);
      continue;
    }
    std::string section(static_cast<std::size_t>(segment.length), '\0');
    std::size_t got = 0;
    // readAt may return fewer bytes than asked, so reading continues from the new offset; an error
    // or zero bytes stops the loop, and the shortened section then fails the comparison.
    while (got < section.size()) {
      auto n = segment.file->readAt(
          std::as_writable_bytes(std::span(section)).subspan(got),
          segment.offset + static_cast<std::int64_t>(got));
      if (!n || *n == 0) break;
      got += *n;
    }
    section.resize(got);
    body += section;
  }
  return body;
}

std::string headerOf(const http::Reply& reply, std::string_view name) {
  auto value = reply.header(name);
  return value ? std::string(*value) : "<none>";
}

// Every reply adopts its handle, so the open file lives exactly as long as the reply that reads
// from it.
class ServeFileContent : public ::testing::Test {
 protected:
  // Writes `content` under `name`, opens it and answers a request for it.
  http::Reply serve(const std::string& name, std::string_view content,
                    const Headers& headers = {}, std::string_view method = "GET") {
    cobaltine::testing::TempFolder::writeFile(folder_.served() / name, content);
    // The bare name is expected to resolve to the file just written into the served folder.
    auto opened = platform::systemFileSystem().openForReading(name);
    EXPECT_TRUE(opened.ok());
    http::Reply reply;
    const platform::EntryHandle& file = reply.adopt(std::move(opened.value()));
    serveOpen(reply, file, name, static_cast<std::int64_t>(content.size()), headers, method);
    return reply;
  }

  // Kept separate from serve so tests can pass their own handle, a size that disagrees with the
  // file, even -1, and a different random-fill function.
  void serveOpen(http::Reply& reply, const platform::EntryHandle& file, const std::string& name,
                 std::int64_t size, const Headers& headers, std::string_view method = "GET",
                 RandomFill randomFill = &platform::fillSecureRandom) {
    http::Request request;
    request.method = method;
    for (const auto& [field, value] : headers) request.headers.push_back({field, value});
    platform::FileFacts facts;
    facts.name = name;
    facts.size = size;
    // 08:49:37.5, which Last-Modified reports as 08:49:37.
    facts.modificationTime =
        platform::FileTime(std::chrono::sys_days(std::chrono::year(1994) / 11 / 6)) + 8h +
        49min + 37s + 500ms;
    serveFileContent(reply, request, facts, file, randomFill);
  }

  cobaltine::testing::TempFolder folder_;
};

TEST_F(ServeFileContent, FullContentIsOneFileSection) {
  const std::string content = blocks(10);
  http::Reply reply = serve("blocks", content);
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(headerOf(reply, "Last-Modified"), lastModified);
  EXPECT_EQ(headerOf(reply, "Content-Type"), plainText);
  EXPECT_EQ(headerOf(reply, "Accept-Ranges"), "bytes");
  EXPECT_EQ(headerOf(reply, "Content-Length"), "100");
  EXPECT_EQ(headerOf(reply, "Content-Range"), "<none>");
  ASSERT_EQ(reply.segments().size(), 1u);
  EXPECT_NE(reply.segments()[0].file, nullptr);
  EXPECT_EQ(render(reply), content);
}

TEST_F(ServeFileContent, HeadGetsTheHeadersOfGetAndNoBody) {
  const std::string content = blocks(10);
  // The specifications cover full content, one range, two ranges, no overlap and an invalid value.
  for (std::string range : {"", "bytes=5-14", "bytes=0-1,5-6", "bytes=200-", "bytes=x"}) {
    Headers headers;
    if (!range.empty()) headers.emplace_back("Range", range);
    http::Reply get = serve("blocks", content, headers, "GET");
    http::Reply head = serve("blocks", content, headers, "HEAD");
    EXPECT_EQ(head.status(), get.status()) << range;
    ASSERT_EQ(head.headers().size(), get.headers().size()) << range;
    for (std::size_t i = 0; i < get.headers().size(); ++i) {
      EXPECT_EQ(head.headers()[i].first, get.headers()[i].first) << range;
      // The multipart boundary is drawn anew; everything else must match.
      if (!get.headers()[i].second.starts_with("multipart/")) {
        EXPECT_EQ(head.headers()[i].second, get.headers()[i].second) << range;
      }
    }
    // Error statuses carry a text body, so only replies below 400 are checked for an empty HEAD
    // body.
    if (get.status() < 400) {
      EXPECT_TRUE(head.segments().empty()) << range;
    }
  }
}

TEST_F(ServeFileContent, SingleRangeIsOneFileSectionOfThatRange) {
  const std::string content = blocks(10);
  struct Case {
    std::string range;
    std::int64_t first;
    std::int64_t last;
  };
  // On 100 bytes, "-3" gives 97-99 and "-200" is clamped to 0-99; "0-4,200-300" keeps just its
  // overlapping element, and empty elements with blanks around them are ignored.
  const std::vector<Case> cases = {
      {"bytes=0-0", 0, 0},     {"bytes=-3", 97, 99},     {"bytes=-200", 0, 99},
      {"bytes=50-", 50, 99},   {"bytes=55-1000", 55, 99}, {"bytes=+12-+23", 12, 23},
      {"bytes=0-4,200-300", 0, 4}, {"bytes=, 30-39 ,", 30, 39},
  };
  for (const Case& c : cases) {
    http::Reply reply = serve("blocks", content, {{"Range", c.range}});
    const std::int64_t length = c.last - c.first + 1;
    EXPECT_EQ(reply.status(), 206) << c.range;
    EXPECT_EQ(headerOf(reply, "Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/100")
        << c.range;
    EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(length)) << c.range;
    EXPECT_EQ(headerOf(reply, "Content-Type"), plainText) << c.range;
    EXPECT_EQ(headerOf(reply, "Accept-Ranges"), "bytes") << c.range;
    ASSERT_EQ(reply.segments().size(), 1u) << c.range;
    EXPECT_NE(reply.segments()[0].file, nullptr) << c.range;
    EXPECT_EQ(render(reply), content.substr(static_cast<std::size_t>(c.first),
                                            static_cast<std::size_t>(length)))
        << c.range;
  }
}

struct Part {
  std::string headers;  // the header block, lines joined by CRLF, without the empty line
  std::string bytes;
};

// Splits a multipart/byteranges body, taking each part's length from its Content-Range.
std::vector<Part> parseMultipart(std::string_view body, const std::string& boundary) {
  std::vector<Part> parts;
  std::string delimiter = "--" + boundary + "\r\n";
  if (!body.starts_with(delimiter)) {
    ADD_FAILURE() << "body does not open with the delimiter";
    return parts;
  }
  body.remove_prefix(delimiter.size());
  while (true) {
    std::size_t end = body.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "part without an empty line";
      return parts;
    }
    Part part;
    part.headers = body.substr(0, end);
    body.remove_prefix(end + 4);
    // The header block opens with Content-Range, so the first slash is the one before the size,
    // ahead of the one in the content type.
    std::size_t slash = part.headers.find('/');
    // Searching from "bytes " skips the hyphen in the name Content-Range.
    std::size_t hyphen = part.headers.find('-', part.headers.find("bytes "));
    std::int64_t first = 0, last = 0;
    std::from_chars(part.headers.data() + part.headers.find("bytes ") + 6,
                    part.headers.data() + hyphen, first);
    std::from_chars(part.headers.data() + hyphen + 1, part.headers.data() + slash, last);
    std::size_t length = static_cast<std::size_t>(last - first + 1);
    if (body.size() < length) {
      ADD_FAILURE() << "part shorter than its range";
      return parts;
    }
    part.bytes = body.substr(0, length);
    body.remove_prefix(length);
    parts.push_back(std::move(part));
    std::string next = "\r\n--" + boundary + "\r\n";
    std::string close = "\r\n--" + boundary + "--\r\n";
    if (body == close) return parts;
    if (!body.starts_with(next)) {
      ADD_FAILURE() << "no delimiter after a part";
      return parts;
    }
    body.remove_prefix(next.size());
  }
}

std::string boundaryOf(const http::Reply& reply) {
  std::string type = headerOf(reply, "Content-Type");
  constexpr std::string_view prefix = "multipart/byteranges; boundary=";
  EXPECT_TRUE(type.starts_with(prefix)) << type;
  // min keeps substr in range when the prefix is missing; the failed expectation above has already
  // been recorded.
  std::string boundary = type.substr(std::min(prefix.size(), type.size()));
  // The boundary is expected to be 60 lower-case hexadecimal characters.
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  return boundary;
}

// The same 346 bytes worked out in byte_ranges_test, now produced by a real reply and its rendered
// body.
TEST_F(ServeFileContent, TwoSmallRangesOfATenByteFileMake346Bytes) {
  const std::string content = blocks(1);
  http::Reply reply = serve("small", content, {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(reply.status(), 206);
  EXPECT_EQ(headerOf(reply, "Content-Length"), "346");
  EXPECT_EQ(headerOf(reply, "Accept-Ranges"), "bytes");
  EXPECT_EQ(reply.bodyLength(), 346);
  std::string body = render(reply);
  EXPECT_EQ(body.size(), 346u);
  std::vector<Part> parts = parseMultipart(body, boundaryOf(reply));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers, "Content-Range: bytes 0-1/10\r\nContent-Type: " +
                                  std::string(plainText));
  EXPECT_EQ(parts[0].bytes, "00");
  EXPECT_EQ(parts[1].headers, "Content-Range: bytes 5-6/10\r\nContent-Type: " +
                                  std::string(plainText));
  EXPECT_EQ(parts[1].bytes, "00");
}

TEST_F(ServeFileContent, MultipartPartsFollowTheRequestOrderAsFileSections) {
  // Parts keep the request order and its duplicates, the blank after the comma is ignored, and
  // "-5" becomes 995-999.
  const std::string content = blocks(100);  // 1000 bytes
  http::Reply reply =
      serve("blocks", content, {{"Range", "bytes=990-, 0-9,455-544,-5,0-9,100-100"}});
  EXPECT_EQ(reply.status(), 206);
  EXPECT_EQ(headerOf(reply, "Last-Modified"), lastModified);
  EXPECT_EQ(headerOf(reply, "Content-Range"), "<none>");
  std::string body = render(reply);
  EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(body.size()));

  struct Expected {
    std::size_t first, last;
  };
  const std::vector<Expected> expected = {{990, 999}, {0, 9},   {455, 544},
                                          {995, 999}, {0, 9}, {100, 100}};
  std::vector<Part> parts = parseMultipart(body, boundaryOf(reply));
  ASSERT_EQ(parts.size(), expected.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].headers, "Content-Range: bytes " + std::to_string(expected[i].first) +
                                    "-" + std::to_string(expected[i].last) +
                                    "/1000\r\nContent-Type: " + std::string(plainText))
        << i;
    EXPECT_EQ(parts[i].bytes,
              content.substr(expected[i].first, expected[i].last - expected[i].first + 1))
        << i;
  }
  // File bytes travel as file sections, one per part; only framing is held in memory.
  std::size_t fileSections = 0;
  for (const http::BodySegment& segment : reply.segments())
    if (segment.file != nullptr) ++fileSections;
  EXPECT_EQ(fileSections, expected.size());
}

// Two identical requests must not share a boundary, so each reply draws a fresh one.
TEST_F(ServeFileContent, BoundaryIsDrawnAnewForEveryReply) {
  const std::string content = blocks(10);
  http::Reply one = serve("blocks", content, {{"Range", "bytes=0-1,5-6"}});
  http::Reply two = serve("blocks", content, {{"Range", "bytes=0-1,5-6"}});
  EXPECT_NE(boundaryOf(one), boundaryOf(two));
}

// "0-,0-" asks for 200 bytes of a 100-byte file, more than the whole file, and is answered with
// the plain full content; a total exactly equal to the size is still served as two parts.
TEST_F(ServeFileContent, RangesLongerThanTheFileTogetherGiveTheFullContent) {
  const std::string content = blocks(10);
  http::Reply whole = serve("blocks", content, {{"Range", "bytes=0-,0-"}});
  EXPECT_EQ(whole.status(), 200);
  EXPECT_EQ(headerOf(whole, "Content-Length"), "100");
  EXPECT_EQ(headerOf(whole, "Content-Type"), plainText);
  EXPECT_EQ(render(whole), content);

  // A sum equal to the size is honoured.
  http::Reply exact = serve("blocks", content, {{"Range", "bytes=0-49,50-99"}});
  EXPECT_EQ(exact.status(), 206);
  std::vector<Part> parts = parseMultipart(render(exact), boundaryOf(exact));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].bytes + parts[1].bytes, content);
}

TEST_F(ServeFileContent, UnsatisfiableRangesAre416WithoutTheFileHeaders) {
  const std::string content = blocks(10);
  struct Case {
    std::string range;
    std::string text;
    std::string contentRange;
  };
  const std::string noOverlap = "invalid range: failed to overlap";
  const std::vector<Case> cases = {
      {"bytes=100-", noOverlap, "bytes */100"},
      {"bytes=-0", noOverlap, "bytes */100"},
      {"bytes=1000-abc", noOverlap, "bytes */100"},
      {"bytes=100-,200-300", noOverlap, "bytes */100"},
      {"bytes=3-2", "invalid range", "<none>"},
      {"bytes=abc", "invalid range", "<none>"},
      {"bytes=5", "invalid range", "<none>"},
      {"Bytes=0-1", "invalid range", "<none>"},
      {"bytes0-1", "invalid range", "<none>"},
      {"bytes=0-1,abc", "invalid range", "<none>"},
      {"bytes=100-,abc", "invalid range", "<none>"},
      {"bytes=99999999999999999999-", "invalid range", "<none>"},
  };
  for (const Case& c : cases) {
    http::Reply reply = serve("blocks", content, {{"Range", c.range}});
    EXPECT_EQ(reply.status(), 416) << c.range;
    EXPECT_EQ(render(reply), c.text + "\n") << c.range;
    EXPECT_EQ(headerOf(reply, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(headerOf(reply, "Last-Modified"), lastModified) << c.range;
    EXPECT_EQ(headerOf(reply, "Content-Type"), plainText) << c.range;
    EXPECT_EQ(headerOf(reply, "Accept-Ranges"), "<none>") << c.range;
    for (const http::BodySegment& segment : reply.segments())
      EXPECT_EQ(segment.file, nullptr) << c.range;
  }
}

// A tag in If-Range cannot match here, so the range is dropped and the whole file is served; a
// matching date keeps it.
TEST_F(ServeFileContent, IfRangeDecidesWhetherTheRangeIsHonoured) {
  const std::string content = blocks(10);
  http::Reply dropped =
      serve("blocks", content, {{"Range", "bytes=0-1"}, {"If-Range", "\"some-tag\""}});
  EXPECT_EQ(dropped.status(), 200);
  EXPECT_EQ(headerOf(dropped, "Content-Range"), "<none>");
  EXPECT_EQ(headerOf(dropped, "Content-Length"), "100");
  EXPECT_EQ(render(dropped), content);

  // An invalid range behind a failed If-Range is never looked at.
  http::Reply ignored =
      serve("blocks", content, {{"Range", "bytes=abc"}, {"If-Range", "\"some-tag\""}});
  EXPECT_EQ(ignored.status(), 200);

  http::Reply kept = serve("blocks", content,
                           {{"Range", "bytes=10-19"}, {"If-Range", std::string(lastModified)}});
  EXPECT_EQ(kept.status(), 206);
  EXPECT_EQ(render(kept), "000000010\n");
}

// The 412 ends the reply after Last-Modified is stamped but before the type and Accept-Ranges are
// set, and before any body.
TEST_F(ServeFileContent, FailedPreconditionEndsTheReplyBeforeTheContent) {
  http::Reply reply = serve("blocks", blocks(10), {{"If-Match", "\"x\""}, {"Range", "bytes=0-1"}});
  EXPECT_EQ(reply.status(), 412);
  EXPECT_EQ(headerOf(reply, "Last-Modified"), lastModified);
  EXPECT_EQ(headerOf(reply, "Content-Type"), "<none>");
  EXPECT_EQ(headerOf(reply, "Accept-Ranges"), "<none>");
  EXPECT_TRUE(reply.segments().empty());
}

// On an empty file every well-formed specification, including ones that fail to overlap, gives the
// full empty content with 200.
TEST_F(ServeFileContent, EmptyFileIsAlwaysTheFullEmptyContent) {
  for (std::string range : {"", "bytes=0-0", "bytes=-5", "bytes=", "bytes=3-"}) {
    Headers headers;
    if (!range.empty()) headers.emplace_back("Range", range);
    http::Reply reply = serve("empty", "", headers);
    EXPECT_EQ(reply.status(), 200) << range;
    EXPECT_EQ(headerOf(reply, "Content-Length"), "0") << range;
    EXPECT_EQ(headerOf(reply, "Content-Type"), plainText) << range;
    EXPECT_EQ(headerOf(reply, "Accept-Ranges"), "bytes") << range;
    EXPECT_EQ(headerOf(reply, "Content-Range"), "<none>") << range;
    EXPECT_EQ(reply.bodyLength(), 0) << range;
  }
  // An invalid specification is still refused.
  EXPECT_EQ(serve("empty", "", {{"Range", "bytes=x"}}).status(), 416);
}

TEST_F(ServeFileContent, TypeComesFromTheExtensionBeforeSniffing) {
  // The bytes alone would be sniffed as plain text.
  http::Reply reply = serve("page.html", blocks(1));
  EXPECT_EQ(headerOf(reply, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(render(reply), blocks(1));
}

// Placing the handle at offset 100 first shows that sniffing reads from byte 0 and the handle is
// returned to the start afterwards: the full page is served, and the next plain read begins with
// "<html>".
TEST_F(ServeFileContent, SniffedFileIsRewoundAndServedFromItsStart) {
  const std::string page = "<html><body>" + std::string(600, 'a') + "</body></html>";
  cobaltine::testing::TempFolder::writeFile(folder_.served() / "page", page);
  auto opened = platform::systemFileSystem().openForReading("page");
  ASSERT_TRUE(opened.ok());
  http::Reply reply;
  const platform::EntryHandle& file = reply.adopt(std::move(opened.value()));
  ASSERT_TRUE(file.seek(100).ok());  // wherever the file was left, sniffing starts at 0

  serveOpen(reply, file, "page", static_cast<std::int64_t>(page.size()), {});
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(headerOf(reply, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(render(reply), page);
  std::array<std::byte, 6> start;
  auto n = file.read(start);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(start.data()), *n), "<html>");
}

// An entry handle on a pipe: it reads, but can be neither positioned nor read at an offset.
class UnseekableFile {
 public:
  // The handle owns the read end; the write end is kept here until the destructor closes it.
  UnseekableFile() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    writeEnd_ = fds[1];
    handle_ = platform::EntryHandle(fds[0], "pipe");
  }
  ~UnseekableFile() { ::close(writeEnd_); }
  const platform::EntryHandle& handle() const { return handle_; }

 private:
  int writeEnd_ = -1;
  platform::EntryHandle handle_;
};

// The name has no extension, so the type must be sniffed, and returning the pipe to its start then
// fails; Last-Modified has already been stamped, but Accept-Ranges never is.
TEST_F(ServeFileContent, RewindFailureAfterSniffingIs500) {
  UnseekableFile pipe;
  http::Reply reply;
  serveOpen(reply, pipe.handle(), "pipe", 10, {});
  EXPECT_EQ(reply.status(), 500);
  EXPECT_EQ(render(reply), "seeker can't seek\n");
  EXPECT_EQ(headerOf(reply, "Last-Modified"), lastModified);
  EXPECT_EQ(headerOf(reply, "Accept-Ranges"), "<none>");
}

// The .html name supplies the type without sniffing, so the reply gets as far as positioning for
// the range, and that failure turns into 416 carrying the seek error's text.
TEST_F(ServeFileContent, PositioningFailureForOneRangeIs416WithItsText) {
  UnseekableFile pipe;
  // The same handle's own seek error supplies the text the body must carry.
  auto seekFailure = pipe.handle().seek(3);
  ASSERT_FALSE(seekFailure.ok());
  http::Reply reply;
  serveOpen(reply, pipe.handle(), "pipe.html", 10, {{"Range", "bytes=3-4"}});
  EXPECT_EQ(reply.status(), 416);
  EXPECT_EQ(render(reply), seekFailure.error().text + "\n");
  EXPECT_EQ(headerOf(reply, "Content-Range"), "<none>");
  EXPECT_EQ(headerOf(reply, "Accept-Ranges"), "<none>");
}

// A size of -1 gives 500 before Content-Length is set; the error body still gets its plain-text
// type.
TEST_F(ServeFileContent, NegativeSizeIs500) {
  UnseekableFile pipe;
  http::Reply reply;
  serveOpen(reply, pipe.handle(), "pipe.html", -1, {{"Range", "bytes=0-1"}});
  EXPECT_EQ(reply.status(), 500);
  EXPECT_EQ(render(reply), "negative content size computed\n");
  EXPECT_EQ(headerOf(reply, "Content-Type"), plainText);
  EXPECT_EQ(headerOf(reply, "Content-Length"), "<none>");
}

TEST_F(ServeFileContent, RandomSourceFailureAbandonsTheReplyBeforeItsStatus) {
  const std::string content = blocks(10);
  cobaltine::testing::TempFolder::writeFile(folder_.served() / "blocks", content);
  // Replaces fillSecureRandom with a source that always fails.
  auto failing = [](std::span<std::byte>) -> Result<void, platform::RandomError> {
    return fail(platform::RandomError{"getrandom: Function not implemented"});
  };
  for (std::string range : {"bytes=0-1,5-6", "bytes=0-1"}) {
    auto opened = platform::systemFileSystem().openForReading("blocks");
    ASSERT_TRUE(opened.ok());
    http::Reply reply;
    const platform::EntryHandle& file = reply.adopt(std::move(opened.value()));
    serveOpen(reply, file, "blocks", 100, {{"Range", range}}, "GET", failing);
    if (range == "bytes=0-1") {
      // One range needs no boundary, so the source is never asked.
      EXPECT_FALSE(reply.abandoned().has_value());
      EXPECT_EQ(reply.status(), 206);
      continue;
    }
    // With two ranges a boundary must be drawn, so the failure abandons the reply with the
    // source's message, before any status or body is set.
    ASSERT_TRUE(reply.abandoned().has_value());
    EXPECT_NE(reply.abandoned()->find("Function not implemented"), std::string::npos);
    EXPECT_FALSE(reply.statusSent());
    EXPECT_TRUE(reply.segments().empty());
  }
}

}  // namespace
}  // namespace cobaltine::fileserver
