/*
 * Checks the file server's router and handler against real files in a temporary folder, then
 * checks the pure path, escaping, name-check and error helpers on their own. OwnedRequest builds
 * each request the way the server would parse it. The request goes to routeRequest, or straight to
 * serveFileRequest. The resulting Reply is flattened into an Outcome of status, header map and
 * body bytes, reading memory segments and file sections in order. The "/" route is registered once
 * per suite, and SetUp writes a fresh set of entries for each test. FakeFileSystem wraps the real
 * platform file system to inject open and look-up failures and to record which names were opened.
 */
#include "fileserver/routing.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fileserver/escaping.hpp"
#include "fileserver/replies.hpp"
#include "log/process_log.hpp"
#include "tests/unit/temp_folder.hpp"

namespace cobaltine::fileserver {
namespace {

using platform::FailureClass;
using testing::TempFolder;
namespace fs = std::filesystem;

// ---- Helpers: requests as the server would deliver them, replies as bytes ----

int hexValue(char c) {
  // Maps one hex digit to its value, taking lowercase and uppercase letters alike, so "%4a" and
  // "%4A" both give 4*16+10 = 74.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The server's one decoding of the path: every %XX becomes its byte, nothing else changes.
std::string decodeOnce(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two characters after it, so one in the last two positions is copied as it is.
    // Decoding happens only once, so "%252e" ends up as "%2e" rather than ".", which lets the
    // tests probe double-encoded spellings.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Owns the bytes that the request's views point into.
struct OwnedRequest {
  std::string method;
  std::string target;
  http::Request request;

  OwnedRequest(std::string_view m, std::string_view t, int major = 1, int minor = 1)
      : method(m), target(t) {
    request.method = method;
    request.target = target;
    request.versionMajor = major;
    request.versionMinor = minor;
    std::string_view rest = target;
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
      // The query is everything after the first '?' and stays undecoded; only the path part goes
      // through decodeOnce.
      request.rawQuery = rest.substr(question + 1);
      rest = rest.substr(0, question);
    }
    // The asterisk form leaves the path empty; the router answers it with 400.
    if (rest == "*") return;
    if (rest.starts_with("http://")) {
      std::size_t slash = rest.find('/', 7);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (!rest.starts_with('/')) {
      // Any other target not starting with '/', such as CONNECT's "example.com:443", also gets an
      // empty path.
      rest = {};  // authority form
    }
    request.path = decodeOnce(rest);
  }
};

// The body as the connection would send it: memory bytes and file sections in order.
std::string bodyOf(const http::Reply& reply) {
  std::string body;
  for (const http::BodySegment& segment : reply.segments()) {
    // Memory segments come straight from the reply's buffer. A file segment is read from the open
    // entry at its own offset and length, so the result matches what would go on the wire.
    if (segment.file == nullptr) {
      body.append(reply.bytesOf(segment));
      continue;
    }
    std::string section(static_cast<std::size_t>(segment.length), '\0');
    auto n = segment.file->readAt(std::as_writable_bytes(std::span(section)), segment.offset);
    // A short read trims the section to the bytes actually read.
    if (n.ok()) section.resize(*n);
    body += section;
  }
  return body;
}

// A copy of what a reply carried, which outlives the Reply and its open entries. Headers go into a
// map keyed by field name, so a repeated name keeps only its last value.
struct Outcome {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Runs one request through the registered router. Every path through routeRequest must have sent a
// status, and the expectation's message names the request if it did not.
Outcome routed(std::string_view method, std::string_view target, int major = 1, int minor = 1) {
  OwnedRequest owned(method, target, major, minor);
  http::Reply reply;
  routeRequest(owned.request, reply);
  EXPECT_TRUE(reply.statusSent()) << method << " " << target;
  Outcome outcome{reply.status(), {}, bodyOf(reply)};
  for (const auto& [name, value] : reply.headers()) outcome.headers[name] = value;
  return outcome;
}

// Returns nullopt rather than an empty string when the field is absent, so tests can tell a
// missing Location from an empty one.
std::optional<std::string> field(const Outcome& outcome, const std::string& name) {
  auto it = outcome.headers.find(name);
  if (it == outcome.headers.end()) return std::nullopt;
  return it->second;
}

class RoutingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every routed request in these tests reaches the file handler bound to the real system file
    // system.
    registerRoute("/", makeFileServingHandler(platform::systemFileSystem()));
  }

  void SetUp() override {
    // The secret file is written to the temporary folder's parent rather than into it, so any
    // reply containing its text means a path left the folder.
    TempFolder::writeFile(folder_.parent() / "secret.txt", secret);
    TempFolder::writeFile("notes.txt", "some notes");
    TempFolder::writeFile("Index.html", "<p>capital</p>");
    // com0 and con.txt exist so that rows can show these names are served, while a bare "con" is
    // refused.
    TempFolder::writeFile("com0", "not a device here");
    TempFolder::writeFile("con.txt", "an ordinary name here");
    fs::create_directories("docs");
    TempFolder::writeFile("docs/a.txt", "a");
    fs::create_directories("my docs");
    // These two names hold the characters that would read as a fragment, an escape and a query if
    // put into a Location unescaped.
    fs::create_directories("#1 50% off?");
    TempFolder::writeFile("#2 100%?.txt", "tricky");
    fs::create_directories("a");
    // This file is what "/a%2Fb" reaches, since the escaped slash is decoded before routing.
    TempFolder::writeFile("a/b", "a slash b");
    // A FIFO that has no writer, used to show that non-regular entries are reported as not found
    // without blocking.
    ASSERT_EQ(::mkfifo("pipe", 0644), 0);
  }

  // Searched for in reply bodies; its text only has to be unlikely to appear otherwise.
  static constexpr std::string_view secret = "TOP-SECRET-9f3a71c2";
  TempFolder folder_;
};

// The Allow value that every 405 reply and every OPTIONS reply must carry.
constexpr std::string_view allowed = "OPTIONS, GET, HEAD";
constexpr const char* plainText = "text/plain; charset=utf-8";
constexpr const char* html = "text/html; charset=utf-8";

// ---- The router and the handler, row by row ----

struct Row {
  const char* method;
  const char* target;
  int status;
  std::optional<const char*> location = std::nullopt;  // nullopt: no Location field
  std::optional<const char*> contentType = std::nullopt;
  std::optional<const char*> body = std::nullopt;  // nullopt: not checked
  // When set, the reply's Allow field must equal allowed.
  bool allow = false;
};

// These bodies end in a newline that statusForError's text lacks; sendErrorResponse adds it.
constexpr const char* notFound = "404 page not found\n";
constexpr const char* serverError = "500 Internal Server Error\n";
constexpr const char* readOnly = "read-only\n";

// In the redirects, the Location re-escapes the path with uppercase hex. The query keeps its
// bytes, except that non-ASCII query bytes get lowercase escapes, and an empty query after '?' is
// dropped. The body's href holds the unescaped query, HTML-escaped. GET and HEAD clean-path
// redirects carry an HTML type; other methods and local redirects carry none. Method names match
// case-sensitively, so "get" is refused. Local redirects leave spaces raw but escape '%', '#' and
// '?'. Reserved device names give 500 whether or not such a file exists.
const Row routingRows[] = {
    // Clean-path redirects, for every method and before the method gate.
    {"GET", "/a/./b?x=1", 301, "/a/b?x=1", html, "<a href=\"/a/b?x=1\">Moved Permanently</a>.\n\n"},
    {"HEAD", "/a/./b", 301, "/a/b", html, ""},
    {"POST", "//x", 301, "/x", std::nullopt, ""},
    {"OPTIONS", "/a/../b", 301, "/b", std::nullopt, ""},
    {"GET", "/a/..", 301, "/", html},
    {"GET", "/a/../", 301, "/", html},
    {"GET", "/a//b/", 301, "/a/b/", html},
    {"GET", "/%2e%2e/x", 301, "/x", html},
    {"GET", "/a%20b/./", 301, "/a%20b/", html, "<a href=\"/a%20b/\">Moved Permanently</a>.\n\n"},
    {"GET", "/a%3Fb/./", 301, "/a%3Fb/", html},
    {"GET", "/./?q=\xC3\xA9", 301, "/?q=%c3%a9", html,
     "<a href=\"/?q=\xC3\xA9\">Moved Permanently</a>.\n\n"},
    {"GET", "/x/..?a=1&b=2", 301, "/?a=1&b=2", html,
     "<a href=\"/?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
    {"GET", "/x/..?", 301, "/", html, "<a href=\"/\">Moved Permanently</a>.\n\n"},
    {"GET", "/x/..?<'\">", 301, "/?<'\">", html,
     "<a href=\"/?&lt;&#39;&#34;&gt;\">Moved Permanently</a>.\n\n"},
    {"GET", "http://example.com", 301, "/", html},
    {"GET", "http://example.com/a/../b", 301, "/b", html},
    // CONNECT: no canonical form, no redirect.
    {"CONNECT", "example.com:443", 404, std::nullopt, plainText, notFound},
    {"CONNECT", "/a/../b", 405, std::nullopt, plainText, readOnly, true},
    // The method gate.
    {"POST", "/", 405, std::nullopt, plainText, readOnly, true},
    {"PUT", "/x", 405, std::nullopt, plainText, readOnly, true},
    {"DELETE", "/x", 405, std::nullopt, plainText, readOnly, true},
    {"get", "/", 405, std::nullopt, plainText, readOnly, true},
    {"OPTIONS", "/no/such/file", 200, std::nullopt, std::nullopt, "", true},
    // Local redirects: relative, unescaped, query carried.
    {"GET", "/index.html?v=1", 301, "./?v=1", std::nullopt, ""},
    {"GET", "/index%2Ehtml", 301, "./", std::nullopt, ""},
    {"HEAD", "/docs/index.html", 301, "./", std::nullopt, ""},
    {"GET", "/docs", 301, "docs/", std::nullopt, ""},
    {"GET", "/docs?sort=1", 301, "docs/?sort=1", std::nullopt, ""},
    {"GET", "/my%20docs", 301, "my docs/", std::nullopt, ""},
    {"GET", "/notes.txt/", 301, "../notes.txt", std::nullopt, ""},
    // "%", "#" and "?" in a name would otherwise read as an escape, a fragment or a query.
    {"GET", "/%231%2050%25%20off%3F?x=1", 301, "%231 50%25 off%3F/?x=1", std::nullopt, ""},
    {"GET", "/%232%20100%25%3F.txt/", 301, "../%232 100%25%3F.txt", std::nullopt, ""},
    // What the disk holds.
    {"GET", "/Index.html", 200},
    {"GET", "/notes.txt", 200},
    {"GET", "/a%2Fb", 200},
    {"GET", "/", 200},
    {"GET", "/docs/", 200},
    {"GET", "/missing", 404, std::nullopt, plainText, notFound},
    {"GET", "/missing/", 404, std::nullopt, plainText, notFound},
    {"GET", "/notes.txt/x", 404, std::nullopt, plainText, notFound},
    {"GET", "/pipe", 404, std::nullopt, plainText, notFound},
    // The name check.
    {"GET", "/con", 500, std::nullopt, plainText, serverError},
    {"GET", "/AUX", 500, std::nullopt, plainText, serverError},
    {"GET", "/Com1", 500, std::nullopt, plainText, serverError},
    {"GET", "/lpt9", 500, std::nullopt, plainText, serverError},
    {"GET", "/docs/nul", 500, std::nullopt, plainText, serverError},
    {"GET", "/com0", 200},
    {"GET", "/lpt10", 404, std::nullopt, plainText, notFound},
    {"GET", "/console", 404, std::nullopt, plainText, notFound},
    {"GET", "/con_x", 404, std::nullopt, plainText, notFound},
    {"GET", "/con.txt", 200},
    {"GET", "/a%5Cb", 500, std::nullopt, plainText, serverError},
    {"GET", "/..%5C..%5Cwindows", 500, std::nullopt, plainText, serverError},
    {"GET", "/a:b", 500, std::nullopt, plainText, serverError},
    {"GET", "/C:/x", 500, std::nullopt, plainText, serverError},
    {"GET", "/a%00b", 500, std::nullopt, plainText, serverError},
    {"GET", "/%FF", 500, std::nullopt, plainText, serverError},
};

TEST_F(RoutingTest, EachRowGetsItsReply) {
  for (const Row& row : routingRows) {
    // Each row gets its own trace, so a failure names its method and target.
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    Outcome outcome = routed(row.method, row.target);
    EXPECT_EQ(outcome.status, row.status);
    // A row without a location requires the field to be absent, not merely unchecked.
    EXPECT_EQ(field(outcome, "Location"), row.location ? std::optional<std::string>(*row.location)
                                                       : std::nullopt);
    if (row.contentType) {
      EXPECT_EQ(field(outcome, "Content-Type"), *row.contentType);
    } else if (outcome.status == 301) {
      EXPECT_EQ(field(outcome, "Content-Type"), std::nullopt);
    }
    if (row.body) {
      EXPECT_EQ(outcome.body, *row.body);
    }
    if (row.allow) {
      EXPECT_EQ(field(outcome, "Allow"), allowed);
    }
    // Every plain-text reply in the table must also forbid content sniffing.
    if (row.contentType && std::string_view(*row.contentType) == plainText) {
      EXPECT_EQ(field(outcome, "X-Content-Type-Options"), "nosniff");
    }
  }
}

// Reuses only the GET rows. HEAD must give the identical status and header map, and an empty body
// on redirects; the bodies of other statuses are not compared.
TEST_F(RoutingTest, HeadGetsTheSameStatusAndFieldsAsGet) {
  for (const Row& row : routingRows) {
    if (std::string_view(row.method) != "GET") continue;
    SCOPED_TRACE(row.target);
    Outcome get = routed("GET", row.target);
    Outcome head = routed("HEAD", row.target);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers, get.headers);
    if (get.status == 301) {
      EXPECT_EQ(head.body, "");
    }
  }
}

TEST_F(RoutingTest, AsteriskTargetIsRefusedWithoutRouting) {
  // An HTTP/1.1 request gets 400 with Connection: close and an empty body.
  Outcome http11 = routed("GET", "*");
  EXPECT_EQ(http11.status, 400);
  EXPECT_EQ(field(http11, "Connection"), "close");
  EXPECT_EQ(http11.body, "");

  Outcome http10 = routed("GET", "*", 1, 0);
  EXPECT_EQ(http10.status, 400);
  // An HTTP/1.0 reply carries no Connection field.
  EXPECT_EQ(field(http10, "Connection"), std::nullopt);
  EXPECT_EQ(http10.body, "");

  // A PRI request with version 2.0 is closed as well.
  Outcome preface = routed("PRI", "*", 2, 0);
  EXPECT_EQ(preface.status, 400);
  EXPECT_EQ(field(preface, "Connection"), "close");
}

TEST_F(RoutingTest, FilesReachTheContentReplyAndFoldersTheListing) {
  Outcome file = routed("GET", "/notes.txt");
  EXPECT_EQ(file.status, 200);
  // A file's body is exactly its bytes, and the root folder's listing names the files in it.
  EXPECT_EQ(file.body, "some notes");
  Outcome root = routed("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("notes.txt"), std::string::npos);
}

TEST_F(RoutingTest, PipeIsNotFoundWithoutBlocking) {
  // Nobody ever writes to the pipe; an open that waited for a writer would hang here.
  auto pending = std::async(std::launch::async, [] { return routed("GET", "/pipe").status; });
  // The route runs on another thread, so a blocking open shows up as a timeout after ten seconds.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get(), 404);
}

TEST_F(RoutingTest, EntryClosesWhenTheReplyIsDone) {
  OwnedRequest owned("GET", "/notes.txt");
  // Stays -1 unless the reply holds a file segment.
  int fd = -1;
  {
    http::Reply reply;
    routeRequest(owned.request, reply);
    ASSERT_EQ(reply.status(), 200);
    for (const auto& segment : reply.segments())
      if (segment.file != nullptr) fd = static_cast<int>(segment.file->native());
    ASSERT_GE(fd, 0) << "the file's bytes go out as a section of the open entry";
    // F_GETFD succeeds only on an open descriptor, so this shows the entry is still open while the
    // reply lives.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  }
  // Once the reply goes out of scope the descriptor is closed: the reply owns the entry's
  // lifetime.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(RoutingTest, SemicolonInTheQueryIsLoggedOncePerRequest) {
  std::vector<std::string> lines;
  // Every log line lands in lines until the sink is reset, which happens before the assertions
  // run.
  log::setSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  routed("GET", "/x/..?a=1;b=2");  // a redirect
  routed("GET", "/missing?;");     // an error response
  routed("GET", "/notes.txt?a;b");  // a file
  routed("GET", "/notes.txt?a=1&b=2");
  log::setSinkForTesting({});
  // The three requests with a semicolon take the redirect, error and file paths and give one line
  // each; the query using '&' gives none.
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines)
    EXPECT_TRUE(line.ends_with(
        " http: URL query contains semicolon, which is no longer a supported separator; parts "
        "of the query may be stripped when parsed; see https://bugs.python.org/issue42967\n"))
        << line;
}

TEST_F(RoutingTest, HandlerBehindNoRouterRootsThePath) {
  OwnedRequest owned("GET", "x");
  // The path has no leading slash, as can happen when the handler runs without the router.
  owned.request.path = "notes.txt";
  http::Reply reply;
  serveFileRequest(platform::systemFileSystem(), owned.request, reply);
  // serveFileRequest rewrites the request's path in place to a rooted one, then serves it.
  EXPECT_EQ(owned.request.path, "/notes.txt");
  EXPECT_EQ(reply.status(), 200);
}

// ---- Hostile spellings never leave the served folder ----

// Follows redirects whose location is absolute, as a client would, and collects every body.
std::string everyBodyAlongTheWay(std::string method, std::string target) {
  std::string bodies;
  // Hops are capped at five so that a redirect loop ends. A relative Location such as "docs/" is
  // not followed.
  for (int hop = 0; hop < 5; ++hop) {
    Outcome outcome = routed(method, target);
    // Bodies from every hop are joined, so secret text in a redirect page counts as much as secret
    // text in the final reply.
    bodies += outcome.body;
    auto location = field(outcome, "Location");
    if (outcome.status != 301 || !location || !location->starts_with('/')) break;
    target = *location;
  }
  return bodies;
}

TEST_F(RoutingTest, NoSpellingOfParentReachesOutside) {
  // The targets mix single and double percent-encoding, backslashes, NUL bytes, overlong byte
  // forms, extra dots and absolute-form targets. "/" and "/.." check that the root listing does
  // not show the parent's contents.
  const char* targets[] = {
      "/../secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2e%2Fsecret.txt",
      "/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/%252e%252e/secret.txt",
      "/%252e%252e%252fsecret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/.%2e/secret.txt",
      "/%00/../secret.txt",
      "/..%00/secret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/%c0%af..%c0%afsecret.txt",
      "/....//secret.txt",
      "/.../secret.txt",
      "//../secret.txt",
      "/./../secret.txt",
      "/docs/../../secret.txt",
      "/docs/%2e%2e/%2e%2e/secret.txt",
      "/con/../../secret.txt",
      "/served/../secret.txt",
      "http://example.com/../secret.txt",
      "http://example.com/%2e%2e/secret.txt",
      "/" ,
      "/..",
  };
  for (const char* target : targets) {
    // CONNECT skips the clean-path redirect, so its paths reach the handling after it uncleaned.
    for (const char* method : {"GET", "HEAD", "CONNECT"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      EXPECT_EQ(everyBodyAlongTheWay(method, target).find(secret), std::string::npos);
    }
  }
  // Names handed straight to the opener, as the folder reply does.
  for (const char* name : {"../secret.txt", "/../secret.txt", "/../../secret.txt", "..", "/.."}) {
    // openServedName may refuse these names. When it does open one, the result must be the served
    // folder itself, under the system name ".".
    auto opened = openServedName(platform::systemFileSystem(), name);
    if (!opened.ok()) continue;
    auto attributes = opened->attributes("x");
    ASSERT_TRUE(attributes.ok());
    EXPECT_TRUE(attributes->isFolder) << name;  // only the served folder itself
    EXPECT_EQ(opened->systemName(), ".") << name;
  }
}

// ---- Failures injected through the platform interface ----

class FakeFileSystem final : public platform::FileSystem {
 public:
  // Failures are keyed by system name, which has no leading slash: "/docs/deep/x" is looked up as
  // "docs/deep/x".
  std::map<std::string, platform::FileError> openFailures;
  std::map<std::string, bool> folders;  // attributesByName answers; absent ones fail
  // The answer namesDevice gives for every name.
  bool device = false;
  // Every name passed to openForReading, including those that then fail; it is mutable because
  // opening is a const member.
  mutable std::vector<std::string> opened;
  // When set, each open not listed in openFailures returns a default-constructed EntryHandle.
  bool giveUnreadableHandle = false;

  Result<platform::EntryHandle, platform::FileError> openForReading(
      const std::string& systemName) const override {
    opened.push_back(systemName);
    auto it = openFailures.find(systemName);
    if (it != openFailures.end()) return fail(it->second);
    if (giveUnreadableHandle) return platform::EntryHandle();
    // Names with no injected failure open on the real disk, so the fixture's files are still
    // served through the fake.
    return platform::systemFileSystem().openForReading(systemName);
  }
  Result<platform::NameAttributes, platform::FileError> attributesByName(
      const std::string& systemName) const override {
    auto it = folders.find(systemName);
    // Any name missing from folders fails its look-up with FailureClass::other.
    if (it == folders.end())
      return fail(platform::FileError{FailureClass::other, "stat " + systemName + ": failed"});
    return platform::NameAttributes{it->second};
  }
  bool namesDevice(std::string_view) const override { return device; }
  Result<std::vector<platform::FolderEntry>, platform::FileError> readFolderEntries(
      const platform::EntryHandle& folder) const override {
    return platform::systemFileSystem().readFolderEntries(folder);
  }
};

// Bypasses the router, so no clean-path redirect or method gate applies, and statusSent is not
// checked.
Outcome served(const platform::FileSystem& files, std::string_view target) {
  OwnedRequest owned("GET", target);
  http::Reply reply;
  serveFileRequest(files, owned.request, reply);
  Outcome outcome{reply.status(), {}, bodyOf(reply)};
  for (const auto& [name, value] : reply.headers()) outcome.headers[name] = value;
  return outcome;
}

TEST_F(RoutingTest, FailureClassesBecomeStatuses) {
  FakeFileSystem files;
  files.openFailures["denied"] = {FailureClass::accessDenied, "open denied: Permission denied"};
  files.openFailures["held.txt"] = {FailureClass::other, "open held.txt: busy"};
  // held.txt fails to open and looks up as a file.
  files.folders["held.txt"] = false;
  files.openFailures["busy"] = {FailureClass::other, "open busy: busy"};
  // busy fails to open but looks up as a folder.
  files.folders["busy"] = true;
  files.openFailures["docs/deep/x"] = {FailureClass::other, "open docs/deep/x: busy"};
  files.folders["docs"] = true;
  // docs is a folder and docs/deep a file, so docs/deep/x runs through a file.
  files.folders["docs/deep"] = false;
  // gone has no entry in folders, so looking up this prefix fails.
  files.openFailures["gone/x"] = {FailureClass::other, "open gone/x: busy"};

  Outcome denied = served(files, "/denied");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "403 Forbidden\n");
  EXPECT_EQ(field(denied, "Content-Type"), plainText);
  // An existing file that cannot be opened for another reason, or a name running through a
  // file, is not found; an existing folder that cannot be opened is a server error.
  EXPECT_EQ(served(files, "/held.txt").status, 404);
  EXPECT_EQ(served(files, "/docs/deep/x").status, 404);
  EXPECT_EQ(served(files, "/busy").status, 500);
  // A prefix whose look-up fails leaves the open failure as it was.
  EXPECT_EQ(served(files, "/gone/x").status, 500);
}

TEST_F(RoutingTest, UnreadableAttributesAreAServerError) {
  FakeFileSystem files;
  files.giveUnreadableHandle = true;
  // The default handle's attributes cannot be read, which gives 500 with the standard body.
  Outcome outcome = served(files, "/notes.txt");
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.body, serverError);
}

TEST_F(RoutingTest, RefusedNamesAreNeverOpened) {
  FakeFileSystem files;
  files.device = true;  // as Windows answers for con.txt
  // With namesDevice true, names whose part before the first dot is reserved are refused along
  // with bare device names, backslashes and invalid bytes.
  for (const char* target : {"/con.txt", "/con", "/a%5Cb", "/%FF", "/docs/AUX.tar.gz"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(served(files, target).status, 500);
  }
  // Each refusal happens before any open, so the recorded list stays empty.
  EXPECT_TRUE(files.opened.empty());
  // This name passes the check and opens on the real disk, where it does not exist.
  EXPECT_EQ(served(files, "/console.txt").status, 404);  // the stem is not reserved
}

TEST_F(RoutingTest, IndexRedirectOpensNothing) {
  FakeFileSystem files;
  // The index.html redirect is decided from the path alone, before anything is opened.
  EXPECT_EQ(served(files, "/docs/index.html").status, 301);
  EXPECT_TRUE(files.opened.empty());
}

// ---- Pure pieces ----

TEST(CleanSlashPath, Table) {
  // Rooted results never climb above "/", while unrooted ones keep their leading ".." parts. An
  // empty result becomes "." and a trailing slash is dropped.
  const std::pair<const char*, const char*> rows[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./abc", "abc"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../abc", "/abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // Only ".", ".." and "/" are special.
      {"/.../a", "/.../a"},
      {"/.a/..b/a..", "/.a/..b/a.."},
      {"/a\\..\\b", "/a\\..\\b"},
      {"/a/..\\b", "/a/..\\b"},
  };
  for (const auto& [input, expected] : rows) {
    EXPECT_EQ(cleanSlashPath(input), expected) << input;
    // Cleaning an already cleaned path must return it unchanged, so each expected value is also
    // checked as an input.
    EXPECT_EQ(cleanSlashPath(expected), expected) << expected;
  }
}

TEST(CanonicalRequestPath, Table) {
  // Unlike cleanSlashPath, every result here is rooted and keeps a trailing slash: "../x/" gives
  // "/x/", and "" gives "/".
  const std::pair<const char*, const char*> rows[] = {
      {"", "/"},         {"/", "/"},          {"a", "/a"},           {"a/", "/a/"},
      {"/a/", "/a/"},    {"/a/./b", "/a/b"},  {"/a/..", "/"},        {"/a/../", "/"},
      {"/a//b/", "/a/b/"}, {"//", "/"},       {"/./", "/"},          {"/..", "/"},
      {"/../", "/"},     {"/a/b//", "/a/b/"}, {"/../x", "/x"},       {"../x/", "/x/"},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(canonicalRequestPath(input), expected) << input;
}

TEST(Escaping, PathKeepsOnlyItsSafeBytes) {
  // Letters, digits and "-._~$&+,/:;=@" pass through. Every other byte becomes %XX with uppercase
  // hex, including each byte of a multibyte sequence.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"/a b?c#d%e", "/a%20b%3Fc%23d%25e"},
      {"-._~$&+,/:;=@", "-._~$&+,/:;=@"},
      {"AZaz09", "AZaz09"},
      {std::string_view("\x00\x1f\x7f\xc3\xa9\xff", 6), "%00%1F%7F%C3%A9%FF"},
      {"!'()*\"<>\\^`{|}[]", "%21%27%28%29%2A%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
  };
  for (const auto& [input, expected] : rows) {
    // The prefix shows that appendEscapedPath appends rather than replacing the string.
    std::string out = "prefix:";
    appendEscapedPath(out, input);
    EXPECT_EQ(out, "prefix:" + std::string(expected));
  }
}

TEST(Escaping, HtmlTextInOnePass) {
  // Escaping is a single pass, so an existing "&amp;" is escaped again. Both quote characters
  // become numeric references, and bytes above ASCII pass through unchanged.
  const std::pair<const char*, const char*> rows[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9 /x?y=1", "caf\xC3\xA9 /x?y=1"},
      {"", ""},
  };
  for (const auto& [input, expected] : rows) {
    std::string out;
    appendHtmlEscaped(out, input);
    EXPECT_EQ(out, expected);
  }
}

TEST(IsReservedDeviceName, Table) {
  // Matching ignores case, and COM and LPT take exactly one digit from 1 to 9.
  for (const char* stem : {"CON", "con", "cOn", "PRN", "AUX", "NUL", "nul", "COM1", "com9", "LPT1",
                           "Lpt9"})
    EXPECT_TRUE(isReservedDeviceName(stem)) << stem;
  // Only exact stems count: a trailing space, an extra character, 0 or 10 as the digit, or a
  // non-ASCII byte in the digit's place each fail.
  for (const char* stem : {"", "CO", "CONS", "COM0", "LPT0", "COM", "LPT10", "COMA", "CONIN$",
                           "CLOCK$", "NUL ", "CON ", "COM\xC2\xB9", "C0N"})
    EXPECT_FALSE(isReservedDeviceName(stem)) << stem;
}

TEST(CheckServedName, Table) {
  FakeFileSystem plain;
  FakeFileSystem devices;
  devices.device = true;
  struct NameRow {
    std::string_view name;
    bool passes;
    // The expected result when namesDevice reports a device for every name.
    bool passesWhereDotNamesMapToDevices;
  };
  // A component equal to a reserved name fails under both file systems. A component whose part
  // before a dot is reserved, like "con.txt", fails only where names are reported as devices.
  // Backslash, colon, NUL and invalid UTF-8 fail under both.
  const NameRow rows[] = {
      {"/", true, true},
      {"/docs/a.txt", true, true},
      {"/caf\xC3\xA9/\xF0\x9F\x98\x80", true, true},
      {"/con", false, false},
      {"/docs/nul", false, false},
      {"/Com1/x", false, false},
      {"/con.txt", true, false},
      {"/docs/aux.tar.gz", true, false},
      {"/com0", true, true},
      {"/lpt10", true, true},
      {"/console", true, true},
      {"/con_x", true, true},
      {"/con ", true, true},
      {"/conin$", true, true},
      {"/a\\b", false, false},
      {"/a:b", false, false},
      {std::string_view("/a\0b", 4), false, false},
      {"/\xFF", false, false},
      {"/\xC0\xAE", false, false},          // overlong "."
      {"/\xED\xA0\x80", false, false},      // a surrogate
      {"/\xF4\x90\x80\x80", false, false},  // above U+10FFFF
      {"/\xE2\x82", false, false},          // cut short
  };
  for (const NameRow& row : rows) {
    EXPECT_EQ(checkServedName(plain, row.name), row.passes) << row.name;
    EXPECT_EQ(checkServedName(devices, row.name), row.passesWhereDotNamesMapToDevices)
        << row.name;
  }
}

TEST(StatusForError, ThreeClasses) {
  // These texts carry no trailing newline; the bodies sent with them add one.
  EXPECT_EQ(statusForError({FailureClass::notFound, ""}).status, 404);
  EXPECT_EQ(statusForError({FailureClass::notFound, ""}).text, "404 page not found");
  EXPECT_EQ(statusForError({FailureClass::accessDenied, ""}).status, 403);
  EXPECT_EQ(statusForError({FailureClass::accessDenied, ""}).text, "403 Forbidden");
  EXPECT_EQ(statusForError({FailureClass::other, ""}).status, 500);
  EXPECT_EQ(statusForError({FailureClass::other, ""}).text, "500 Internal Server Error");
}

TEST(SendErrorResponse, KeepsEarlierFieldsAndReplacesTheType) {
  http::Reply reply;
  reply.setHeader("Content-Type", "text/html");
  reply.setHeader("Last-Modified", "Tue, 01 Jan 2030 00:00:00 GMT");
  // The call replaces Content-Type with plain text and adds nosniff, but leaves earlier fields
  // such as Last-Modified in place, and the body is the message plus a newline.
  sendErrorResponse(reply, "Error reading directory", 500);
  EXPECT_EQ(reply.status(), 500);
  EXPECT_EQ(reply.header("Content-Type"), plainText);
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.header("Last-Modified"), "Tue, 01 Jan 2030 00:00:00 GMT");
  EXPECT_EQ(bodyOf(reply), "Error reading directory\n");
}

}  // namespace
}  // namespace cobaltine::fileserver
