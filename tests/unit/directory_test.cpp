/*
 * Unit tests for serving a folder. The fixture makes a fresh temp folder the working directory,
 * creates files and folders with chosen modification times, and then drives openServedName and
 * serveFolder the way a handler would. Each test checks the status, the headers and the listing
 * body, which is held in memory. ScriptedFolderFileSystem forwards everything to the system file
 * system except folder enumeration, so a test can force a read failure, count reads, or feed exact
 * entries to listFolder. The cases cover byte-order sorting, link and text escaping, index.html
 * served as a file with its own preconditions, and If-Modified-Since choosing between 304 and a
 * listing.
 */
#include "fileserver/directory.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fileserver/routing.hpp"
#include "log/process_log.hpp"

namespace cobaltine::fileserver {
namespace {

namespace fs = std::filesystem;
using platform::EntryAttributes;
using platform::EntryHandle;
using platform::FileError;
using platform::FolderEntry;

// Thu, 04 Mar 2021 05:06:07 UTC plus half a second, for the folder under test.
constexpr std::time_t folderSeconds = 1614834367;
// The Last-Modified text expected for folderSeconds. The half second that makeExampleFolder adds
// to the folder does not show, because HTTP dates carry whole seconds only.
constexpr const char* folderDate = "Thu, 04 Mar 2021 05:06:07 GMT";
// Sat, 01 Jan 2022 00:00:00 UTC, for an index page: later than the folder.
constexpr std::time_t pageSeconds = 1640995200;
// Expected Last-Modified text for an index page stamped with pageSeconds.
constexpr const char* pageDate = "Sat, 01 Jan 2022 00:00:00 GMT";

// Sets both the access and the modification time to the same instant. With AT_SYMLINK_NOFOLLOW a
// link's own times are set, not its target's. Because the ASSERT sits inside a void helper, a
// failure ends only this helper; the calling test still records the failure.
void setModificationTime(const fs::path& path, std::time_t seconds, long nanoseconds = 0) {
  // utimensat reads slot 0 as the access time and slot 1 as the modification time.
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Binary mode keeps the bytes exact, with no newline translation, and any existing file is
// truncated.
void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh temp folder that is the working directory while a test runs.
class DirectoryTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the trailing X's in the buffer itself, so root_ is taken from pattern only
  // after the call succeeds.
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "cobaltine-dir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::current_path(root_);
  }
  // The earlier working directory is restored before root_ is removed. The error_code overloads
  // keep teardown from throwing even if the tree is already gone.
  void TearDown() override {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
    fs::remove_all(root_, ignored);
  }

  // Hands the folder `cleanedName` ("/" or "/docs") to serveFolder the way the handler does.
  http::Reply serve(std::string_view cleanedName, std::string_view method = "GET",
                    std::vector<http::HeaderField> headers = {},
                    const platform::FileSystem& files = platform::systemFileSystem()) {
    http::Request request;
    request.method = method;
    // The folder's request path gets a trailing slash except at the root, so "/docs" becomes
    // "/docs/" and "/" stays "/".
    request.path = cleanedName == "/" ? std::string("/") : std::string(cleanedName) + "/";
    request.target = request.path;
    request.headers = std::move(headers);
    http::Reply reply;
    auto opened = openServedName(files, cleanedName);
    EXPECT_TRUE(opened.ok());
    // After a failed expectation an empty reply is returned, so the calling test keeps running and
    // reports its own mismatches.
    if (!opened.ok()) return reply;
    // The reply takes ownership of the opened folder and hands back a reference. This keeps the
    // handle alive as long as the reply, which the index-page test relies on when it reads a file
    // section after serveFolder returns.
    const EntryHandle& folder = reply.adopt(std::move(opened).value());
    // This takes the last path element: "/docs" has its last '/' at 0, giving "docs", while "/"
    // gives an empty view and is asked for as "/".
    std::string_view last = cleanedName.substr(cleanedName.rfind('/') + 1);
    auto attributes = folder.attributes(last.empty() ? "/" : last);
    EXPECT_TRUE(attributes.ok());
    if (!attributes.ok()) return reply;
    EXPECT_TRUE(attributes->isFolder);
    serveFolder(files, request, reply, cleanedName, folder, attributes.value());
    return reply;
  }

  // Concatenates every segment and expects each one to come from memory rather than a file, since
  // a listing is built in memory.
  static std::string memoryBody(const http::Reply& reply) {
    std::string body;
    for (const auto& segment : reply.segments()) {
      EXPECT_EQ(segment.file, nullptr) << "a listing is written from memory";
      body.append(reply.bytesOf(segment));
    }
    return body;
  }

  // Protected so that tests can build their trees under the temp folder.
  fs::path root_;

 private:
  fs::path previous_;
};

// The folder with notes.txt, Zeta, #hash.md, ... and no index page; answered in 411 bytes.
constexpr std::string_view exampleListing =
    "<pre>\n"
    "<a href=\"%23hash.md\">#hash.md</a>\n"
    "<a href=\"100%25.txt\">100%.txt</a>\n"
    "<a href=\"My%20Docs/\">My Docs/</a>\n"
    "<a href=\"Zeta\">Zeta</a>\n"
    "<a href=\"%5B1%5D.txt\">[1].txt</a>\n"
    "<a href=\"a/\">a/</a>\n"
    "<a href=\"a-b\">a-b</a>\n"
    "<a href=\"a.txt\">a.txt</a>\n"
    "<a href=\"cat%27s%20&%20dog%27s.txt\">cat&#39;s &amp; dog&#39;s.txt</a>\n"
    "<a href=\"notes.txt\">notes.txt</a>\n"
    "<a href=\"sub/\">sub/</a>\n"
    "<a href=\"%C3%A9t%C3%A9.txt\">\xC3\xA9t\xC3\xA9.txt</a>\n"
    "</pre>\n";

// The names exercise '#', '%', '[', ']', an apostrophe, '&', a space and non-ASCII bytes, mixed
// with three folders. The folder time gets half a second added on top of folderSeconds.
void makeExampleFolder(const fs::path& docs) {
  fs::create_directory(docs);
  for (const char* name : {"notes.txt", "Zeta", "#hash.md", "100%.txt", "[1].txt", "a-b", "a.txt",
                           "cat's & dog's.txt", "\xC3\xA9t\xC3\xA9.txt"})
    writeFile(docs / name, "x");
  for (const char* name : {"My Docs", "sub", "a"}) fs::create_directory(docs / name);
  setModificationTime(docs, folderSeconds, 500'000'000);
}

// HEAD is expected to carry the same 411-byte body as GET. Dropping the body for HEAD is left to
// whatever frames the reply.
TEST_F(DirectoryTest, ListsExampleFolderSortedByBytesForGetAndHead) {
  makeExampleFolder(root_ / "docs");
  // Guards the expected text itself, so that an edit to exampleListing cannot silently drift from
  // the 411 checked below.
  ASSERT_EQ(exampleListing.size(), 411u);
  for (std::string_view method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    http::Reply reply = serve("/docs", method);
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.header("Last-Modified"), folderDate);
    // Framing, ranges and tags are not this unit's business for a listing.
    EXPECT_FALSE(reply.header("Content-Length"));
    EXPECT_FALSE(reply.header("Accept-Ranges"));
    EXPECT_FALSE(reply.header("ETag"));
    EXPECT_EQ(memoryBody(reply), exampleListing);
    EXPECT_EQ(reply.bodyLength(), 411);
  }
}

// "<pre>\n" is 6 bytes and "</pre>\n" is 7, which makes 13 for a folder with no entries.
TEST_F(DirectoryTest, EmptyFolderGivesThirteenBytes) {
  http::Reply reply = serve("/");
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(memoryBody(reply), "<pre>\n</pre>\n");
  EXPECT_EQ(reply.bodyLength(), 13);
}

// The page and an unlisted file are written in the root and in docs. The page is stamped later
// than its folder, so its own date can be seen in Last-Modified.
TEST_F(DirectoryTest, IndexPageIsAnsweredAsFileForRootAndSubfolder) {
  const std::string page = "<html>hello</html>\n";
  fs::create_directory(root_ / "docs");
  for (const fs::path& folder : {root_, root_ / "docs"}) {
    writeFile(folder / "index.html", page);
    writeFile(folder / "other.txt", "not listed");
    setModificationTime(folder / "index.html", pageSeconds);
    setModificationTime(folder, folderSeconds);
  }
  for (std::string_view name : {"/", "/docs"}) {
    SCOPED_TRACE(name);
    // The folder's own time plays no part: this date would make the folder a 304.
    http::Reply reply = serve(name, "GET", {{"If-Modified-Since", folderDate}});
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.header("Last-Modified"), pageDate);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    // The whole page is expected as a single segment that points into the opened file, not as a
    // copy in memory.
    ASSERT_EQ(reply.segments().size(), 1u);
    const http::BodySegment& section = reply.segments().front();
    ASSERT_NE(section.file, nullptr) << "the page goes out as a file section";
    ASSERT_EQ(section.length, static_cast<std::int64_t>(page.size()));
    // The handle the section points at is still open after serveFolder returned.
    std::string bytes(page.size(), '\0');
    // Reads at the segment's own offset through the handle the reply still owns.
    auto read = section.file->readAt(std::as_writable_bytes(std::span(bytes)), section.offset);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(bytes, page);
  }
}

// An If-Modified-Since equal to the page's time gives 304. Unlike a folder's 304, this one keeps
// Last-Modified.
TEST_F(DirectoryTest, IndexPageHonoursItsOwnPreconditions) {
  writeFile(root_ / "index.html", "page");
  setModificationTime(root_ / "index.html", pageSeconds);
  http::Reply reply = serve("/", "GET", {{"If-Modified-Since", pageDate}});
  EXPECT_EQ(reply.status(), 304);
  EXPECT_EQ(reply.header("Last-Modified"), pageDate);
}

// Only a regular file named exactly index.html replaces the listing; index.htm, default.html and a
// folder called index.html do not.
TEST_F(DirectoryTest, OtherIndexNamesAndAnIndexFolderLeaveTheFolderListed) {
  // A folder named index.html is listed as an entry of the requested folder; its own entries
  // never stand in for the requested folder's.
  fs::create_directories(root_ / "index.html" / "inner");
  writeFile(root_ / "index.htm", "x");
  writeFile(root_ / "default.html", "x");
  http::Reply reply = serve("/");
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(memoryBody(reply),
            "<pre>\n"
            "<a href=\"default.html\">default.html</a>\n"
            "<a href=\"index.htm\">index.htm</a>\n"
            "<a href=\"index.html/\">index.html/</a>\n"
            "</pre>\n");
}

// No link gets a slash, not even one to a folder, and a dangling link is still listed. Only the
// real folder "target" ends in "/".
TEST_F(DirectoryTest, SymbolicLinksAreListedWithoutSlash) {
  fs::create_directory(root_ / "target");
  writeFile(root_ / "file", "x");
  fs::create_directory_symlink("target", root_ / "link");
  fs::create_symlink("file", root_ / "link-to-file");
  fs::create_symlink("nowhere", root_ / "broken");
  http::Reply reply = serve("/");
  EXPECT_EQ(memoryBody(reply),
            "<pre>\n"
            "<a href=\"broken\">broken</a>\n"
            "<a href=\"file\">file</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"link-to-file\">link-to-file</a>\n"
            "<a href=\"target/\">target/</a>\n"
            "</pre>\n");
}

// The folder time is folderSeconds plus 0.9 s. A date equal to the whole second counts as not
// modified, one second earlier gives a listing, and an unparsable or empty date is ignored.
TEST_F(DirectoryTest, IfModifiedSinceDecidesBetween304AndListing) {
  fs::create_directory(root_ / "docs");
  writeFile(root_ / "docs" / "a", "x");
  setModificationTime(root_ / "docs", folderSeconds, 900'000'000);
  struct Case {
    std::vector<http::HeaderField> headers;
    int status;
  };
  const Case cases[] = {
      {{{"If-Modified-Since", folderDate}}, 304},  // the fraction of a second is dropped
      {{{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Thu, 04 Mar 2021 05:06:06 GMT"}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      {{{"If-Modified-Since", ""}}, 200},
      // A folder has no tag to match, yet If-None-Match never sets the date test aside here.
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", folderDate}}, 304},
      {{{"If-None-Match", "*"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers.front().value));
    for (std::string_view method : {"GET", "HEAD"}) {
      http::Reply reply = serve("/docs", method, c.headers);
      EXPECT_EQ(reply.status(), c.status) << method;
      // A folder's 304 carries neither Last-Modified nor Content-Type and has an empty body.
      if (c.status == 304) {
        EXPECT_FALSE(reply.header("Last-Modified"));
        EXPECT_FALSE(reply.header("Content-Type"));
        EXPECT_EQ(reply.bodyLength(), 0);
      } else {
        EXPECT_EQ(reply.header("Last-Modified"), folderDate);
        EXPECT_EQ(memoryBody(reply), "<pre>\n<a href=\"a\">a</a>\n</pre>\n");
      }
    }
  }
}

// For a folder, Range, If-Range, a failing If-Match and an old If-Unmodified-Since all still give
// a plain 200 listing with no Content-Range.
TEST_F(DirectoryTest, RangeAndOtherPreconditionsAreIgnored) {
  fs::create_directory(root_ / "docs");
  writeFile(root_ / "docs" / "a", "x");
  setModificationTime(root_ / "docs", folderSeconds);
  const std::vector<http::HeaderField> cases[] = {
      {{"Range", "bytes=0-3"}},
      {{"Range", "bytes=0-1,5-6"}, {"If-Range", folderDate}},
      {{"Range", "bytes=999-"}},
      {{"If-Match", "\"nope\""}},
      {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:01 GMT"}},
  };
  for (const auto& headers : cases) {
    SCOPED_TRACE(::testing::PrintToString(headers.front().value));
    http::Reply reply = serve("/docs", "GET", headers);
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.header("Last-Modified"), folderDate);
    EXPECT_FALSE(reply.header("Content-Range"));
    EXPECT_EQ(memoryBody(reply), "<pre>\n<a href=\"a\">a</a>\n</pre>\n");
  }
}

// A modification time of 0 is treated as unset. No Last-Modified is sent, and If-Modified-Since
// cannot turn the answer into a 304.
TEST_F(DirectoryTest, FolderWithUnsetTimeHasNoLastModified) {
  fs::create_directory(root_ / "docs");
  setModificationTime(root_ / "docs", 0);
  http::Reply reply = serve("/docs", "GET", {{"If-Modified-Since", folderDate}});
  EXPECT_EQ(reply.status(), 200);
  EXPECT_FALSE(reply.header("Last-Modified"));
  EXPECT_EQ(memoryBody(reply), "<pre>\n</pre>\n");
}

// The served folder's file system, with the folder enumeration replaced.
class ScriptedFolderFileSystem final : public platform::FileSystem {
 public:
  // Apart from readFolderEntries, each override forwards to the system file system, so opening and
  // attributes act on the real temp folder.
  Result<EntryHandle, FileError> openForReading(const std::string& name) const override {
    return platform::systemFileSystem().openForReading(name);
  }
  Result<platform::NameAttributes, FileError> attributesByName(
      const std::string& name) const override {
    return platform::systemFileSystem().attributesByName(name);
  }
  bool namesDevice(std::string_view element) const override {
    return platform::systemFileSystem().namesDevice(element);
  }
  // The folder handle is ignored, which lets the listFolder tests pass a default EntryHandle. Each
  // call is counted, and the set failure, if any, wins over the entries.
  Result<std::vector<FolderEntry>, FileError> readFolderEntries(
      const EntryHandle& /*folder*/) const override {
    ++reads;
    if (failure) return fail(*failure);
    return entries;
  }

  std::optional<FileError> failure;
  std::vector<FolderEntry> entries;
  // Mutable because readFolderEntries is a const override and must still count its calls.
  mutable int reads = 0;
};

TEST_F(DirectoryTest, EnumerationFailureGives500WithLastModifiedAndLogLine) {
  fs::create_directory(root_ / "docs");
  setModificationTime(root_ / "docs", folderSeconds);
  ScriptedFolderFileSystem files;
  files.failure = FileError{platform::FailureClass::other,
                            "readdir docs: Input/output error"};
  std::vector<std::string> lines;
  // The sink captures into a local vector.
  log::setSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  http::Reply reply = serve("/docs", "GET", {}, files);
  // The sink is cleared right after serving, so it never outlives the vector it writes into.
  log::setSinkForTesting({});

  EXPECT_EQ(reply.status(), 500);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("Last-Modified"), folderDate);
  EXPECT_EQ(memoryBody(reply), "Error reading directory\n");
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "http: error reading directory: readdir docs: Input/output error\n";
  // Only the end of the line is compared, so whatever the log puts before the message does not
  // matter.
  ASSERT_GE(lines[0].size(), expected.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - expected.size()), expected);
}

// The 304 decision comes before enumeration, so an unchanged folder is never read and reads stays
// 0.
TEST_F(DirectoryTest, NotModifiedFolderIsNotRead) {
  fs::create_directory(root_ / "docs");
  setModificationTime(root_ / "docs", folderSeconds);
  ScriptedFolderFileSystem files;
  http::Reply reply = serve("/docs", "GET", {{"If-Modified-Since", folderDate}}, files);
  EXPECT_EQ(reply.status(), 304);
  EXPECT_EQ(files.reads, 0);
}

TEST(ListFolderTest, EntryLinksAndTexts) {
  struct Case {
    FolderEntry entry;
    std::string_view line;
  };
  const Case cases[] = {
      // A colon before the first "/" would make the link read as a scheme.
      {{"a:b", false}, "<a href=\"./a:b\">a:b</a>\n"},
      {{"x:y", true}, "<a href=\"./x:y/\">x:y/</a>\n"},
      {{"c", false}, "<a href=\"c\">c</a>\n"},
      // Only a bare "*" stays unescaped; a folder "*" is "*/" and is escaped as usual.
      {{"*", false}, "<a href=\"*\">*</a>\n"},
      {{"*", true}, "<a href=\"%2A/\">*/</a>\n"},
      {{"**", false}, "<a href=\"%2A%2A\">**</a>\n"},
      {{"<b>\"q\"?", false}, "<a href=\"%3Cb%3E%22q%22%3F\">&lt;b&gt;&#34;q&#34;?</a>\n"},
      {{"\xFF", false}, "<a href=\"%FF\">\xFF</a>\n"},
      // An ampersand that could start a character reference is written as &amp; so the
      // browser follows the name itself; one that cannot stays as it is.
      {{"a&amp;b.txt", false}, "<a href=\"a&amp;amp;b.txt\">a&amp;amp;b.txt</a>\n"},
      {{"a&copy", false}, "<a href=\"a&amp;copy\">a&amp;copy</a>\n"},
      {{"x&#60;y", true}, "<a href=\"x&%2360;y/\">x&amp;#60;y/</a>\n"},
      {{"a & b&", false}, "<a href=\"a%20&%20b&\">a &amp; b&amp;</a>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    ScriptedFolderFileSystem files;
    files.entries = {c.entry};
    http::Request request;
    request.method = "GET";
    http::Reply reply;
    // A default EntryHandle is enough here because the scripted enumeration never looks at it.
    listFolder(files, reply, request, EntryHandle());
    ASSERT_EQ(reply.segments().size(), 1u);
    EXPECT_EQ(reply.bytesOf(reply.segments().front()),
              "<pre>\n" + std::string(c.line) + "</pre>\n");
  }
}

// The expected order shows that names compare as unsigned bytes without the folder's slash. With
// the slash, "a-b" ('-' is 0x2D) would come before "a/" ('/' is 0x2F), and "a\0" would come before
// it too. Instead, "a" comes first, and "\x7F", "\xC3\xA9" and "\xFF" come after every ASCII
// letter.
TEST(ListFolderTest, SortsAsUnsignedBytesIgnoringFolderFlag) {
  ScriptedFolderFileSystem files;
  // Long names that share their first eight bytes, and ones that end inside them, check the
  // order past and at the end of a shared prefix.
  files.entries = {{"\xC3\xA9", false},       {"b", false},          {"a.txt", false},
                   {"a-b", false},             {"a", true},           {"_", false},
                   {"B", false},               {"\x7F", false},       {"ab", true},
                   {"\xFF", false},            {"abcdefgh\x80", false}, {"abcdefghZ", false},
                   {"abcdefgh", false},        {"abcdefgg\xFF", true},  {"abcdefg", false},
                   {std::string("a\0", 2), false}};
  http::Request request;
  request.method = "GET";
  http::Reply reply;
  listFolder(files, reply, request, EntryHandle());
  std::string body(reply.bytesOf(reply.segments().front()));
  std::vector<std::string> texts;
  // Each link text lies between the tag's closing "\">" and the next "</a>".
  for (std::size_t at = body.find("\">"); at != std::string::npos; at = body.find("\">", at + 1))
    texts.push_back(body.substr(at + 2, body.find("</a>", at) - at - 2));
  EXPECT_EQ(texts, (std::vector<std::string>{"B", "_", "a/", std::string("a\0", 2), "a-b",
                                             "a.txt", "ab/", "abcdefg", "abcdefgg\xFF/",
                                             "abcdefgh", "abcdefghZ", "abcdefgh\x80", "b",
                                             "\x7F", "\xC3\xA9", "\xFF"}));
}

TEST(ListFolderTest, LongListingIsWrittenWhole) {
  ScriptedFolderFileSystem files;
  std::string expected = "<pre>\n";
  // "f%05d & x" is at most 10 characters, well inside the 16-byte buffer. Even numbers become
  // folders, and the input is reversed so that sorting has to restore the order.
  for (int i = 0; i < 5000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d & x", i);
    files.entries.push_back({name, i % 2 == 0});
  }
  std::reverse(files.entries.begin(), files.entries.end());
  for (int i = 0; i < 5000; ++i) {
    char line[80];
    const char* slash = i % 2 == 0 ? "/" : "";
    // "%%" makes snprintf write a literal '%', so the expected href holds "%20" where the name has
    // a space.
    std::snprintf(line, sizeof line, "<a href=\"f%05d%%20&%%20x%s\">f%05d &amp; x%s</a>\n", i,
                  slash, i, slash);
    expected += line;
  }
  expected += "</pre>\n";
  http::Request request;
  request.method = "GET";
  http::Reply reply;
  listFolder(files, reply, request, EntryHandle());
  EXPECT_EQ(reply.status(), 200);
  // Even 5000 entries are expected to come out as one memory segment holding the whole listing.
  ASSERT_EQ(reply.segments().size(), 1u);
  EXPECT_EQ(reply.bytesOf(reply.segments().front()), expected);
}

}  // namespace
}  // namespace cobaltine::fileserver
