// Request smuggling and framing through a real server with the real router: every message that
// two readers could frame differently is refused, every body is skipped exactly, and bytes of a
// body never become a request. Each case sends its bytes on one connection, half-closes, and
// compares the whole answer: one reply per request the server may see, or a close.

#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fileserver/routing.hpp"
#include "http/request_parser.hpp"
#include "platform/file_system.hpp"
#include "tests/engine/running_server.hpp"
#include "tests/engine/test_client.hpp"
#include "tests/unit/temp_folder.hpp"

namespace cobaltine::testing {
namespace {

using http::Refusal;

// A request that must only ever be read as body bytes, and the content it would fetch.
const std::string smuggled = "GET /secret.txt HTTP/1.1\r\nHost: h\r\n\r\n";
// secret.txt holds this text. run fails a case if any reply body contains it, so a smuggled GET
// that got served is caught.
constexpr std::string_view secretContent = "smuggled-secret-7Q4Z";
// A request that must be answered when the connection survives.
const std::string probe = "GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n";

// Writes lowercase hex without a prefix. The 37-byte smuggled request gives "25", the chunk size
// used below.
std::string hex(std::size_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

// Splits a byte stream into replies (none of them to HEAD). False when bytes are left that do
// not make a complete reply.
bool splitReplies(std::string_view stream, std::vector<RawReply>& replies) {
  // Each pass takes one status line, its header fields and a body framed by length, by chunks, or
  // by the end of the stream.
  while (!stream.empty()) {
    RawReply reply;
    const std::size_t headEnd = stream.find("\r\n\r\n");
    if (headEnd == std::string_view::npos || !stream.starts_with("HTTP/1.1 ")) return false;
    std::string_view head = stream.substr(0, headEnd + 2);
    stream.remove_prefix(headEnd + 4);
    const std::size_t lineEnd = head.find("\r\n");
    reply.statusLine = std::string(head.substr(0, lineEnd));
    // The three status digits sit at offsets 9 to 11, right after "HTTP/1.1 ".
    reply.status = std::stoi(reply.statusLine.substr(9, 3));
    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
      const std::size_t end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      // A header line must have exactly ": " between name and value, or the stream counts as
      // unparseable.
      const std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos) return false;
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      head.remove_prefix(end + 2);
    }
    // 304 and 204 replies carry no body, so nothing after their head is taken.
    if (reply.status == 304 || reply.status == 204) {
    } else if (auto length = reply.header("Content-Length")) {
      const std::size_t size = std::stoul(*length);
      if (stream.size() < size) return false;
      reply.body = std::string(stream.substr(0, size));
      stream.remove_prefix(size);
    } else if (reply.header("Transfer-Encoding") == "chunked") {
      for (;;) {
        const std::size_t end = stream.find("\r\n");
        if (end == std::string_view::npos) return false;
        // The chunk size is read as hex. After the zero-size chunk, a CRLF must follow directly,
        // so a reply with trailers would fail to split.
        const std::size_t size = std::stoul(std::string(stream.substr(0, end)), nullptr, 16);
        stream.remove_prefix(end + 2);
        if (stream.size() < size + 2 || stream.substr(size, 2) != "\r\n") return false;
        reply.body += stream.substr(0, size);
        stream.remove_prefix(size + 2);
        if (size == 0) break;
      }
    } else {
      // With no framing header, the body runs to the end of the stream. No reply can follow it.
      reply.body = std::string(stream);  // until the connection ends
      stream = {};
    }
    replies.push_back(std::move(reply));
  }
  return true;
}

// One server with the real router and file handler serves every case. It and its folder are made
// once per suite and held in static pointers, because RunningServer cannot be copied.
class Smuggling : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    TempFolder::writeFile(folder_->served() / "hello.txt", "hello\n");
    TempFolder::writeFile(folder_->served() / "secret.txt", std::string(secretContent) + "\n");
    // Serves the temporary folder at "/". The cases expect 405 when a POST names a file and 200
    // for a GET of hello.txt.
    fileserver::registerRoute(
        "/", fileserver::makeFileServingHandler(platform::systemFileSystem()));
    server_ = new RunningServer(fileserver::routeRequest);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }

  struct Case {
    std::string name;
    std::string bytes;
    // The expected statuses must match the replies one for one, including their count. A missing
    // reply or an extra reply both fail.
    std::vector<int> statuses;  // every reply, in order; the connection then closes
    Refusal refusal = Refusal::none;  // when set, the last reply is exactly this refusal
  };

  static void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TestClient client(server_->port());
      ASSERT_TRUE(client.connected());
      client.send(c.bytes);
      ::shutdown(client.fd(), SHUT_WR);  // the server sees the end, so it must close
      // After the half-close the server sees the end of input, so readUntilClose returns once the
      // server closes.
      const std::string stream = client.readUntilClose();
      std::vector<RawReply> replies;
      EXPECT_TRUE(splitReplies(stream, replies)) << stream;
      std::vector<int> statuses;
      for (const RawReply& reply : replies) {
        statuses.push_back(reply.status);
        // No reply, whatever its status, may carry the secret text.
        EXPECT_EQ(reply.body.find(secretContent), std::string::npos);
      }
      EXPECT_EQ(statuses, c.statuses) << stream;
      if (c.refusal != Refusal::none) {
        EXPECT_TRUE(stream.ends_with(http::refusalBytes(c.refusal)));
      }
      // A final 200 can only be the answer to the probe, so its body must be hello.txt's content.
      if (!replies.empty() && replies.back().status == 200) {
        EXPECT_EQ(replies.back().body, "hello\n");
      }
    }
  }

  static TempFolder* folder_;
  static RunningServer* server_;
};

TempFolder* Smuggling::folder_ = nullptr;
RunningServer* Smuggling::server_ = nullptr;

// Every field passed in must end with CRLF. The CRLF added here is the blank line that ends the
// head, so post("") gives a head with only Host.
std::string post(std::string_view fields) {
  return "POST /hello.txt HTTP/1.1\r\nHost: h\r\n" + std::string(fields) + "\r\n";
}

TEST_F(Smuggling, ConflictingOrUnclearFramingIsRefusedAndNothingAfterItIsRead) {
  // 42 is 5 + 37, the exact length of chunkedSmuggle. A reader that trusts the length swallows the
  // smuggled request as body. A reader that trusts chunked ends the body at "0\r\n\r\n" and would
  // then read the smuggled request as a new request.
  const std::string length = std::to_string(smuggled.size() + 5);
  const std::string chunkedSmuggle = "0\r\n\r\n" + smuggled;
  // Each case expects one refusal and a close, so nothing sent after the bad head is ever
  // answered.
  run({
      {"length and chunked", post("Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n") + chunkedSmuggle,
       {400}, Refusal::badRequest},
      {"chunked and length", post("Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n") + chunkedSmuggle,
       {400}, Refusal::badRequest},
      {"two lengths", post("Content-Length: 5\r\nContent-Length: 41\r\n") + "hello" + smuggled, {400},
       Refusal::badRequest},
      {"length list", post("Content-Length: 5, 5\r\n") + "hello" + smuggled, {400}, Refusal::badRequest},
      {"signed length", post("Content-Length: +5\r\n") + "hello" + smuggled, {400}, Refusal::badRequest},
      {"negative length", post("Content-Length: -1\r\n") + smuggled, {400}, Refusal::badRequest},
      {"hex length", post("Content-Length: 0x5\r\n") + "hello" + smuggled, {400}, Refusal::badRequest},
      {"fraction", post("Content-Length: 5.0\r\n") + "hello" + smuggled, {400}, Refusal::badRequest},
      {"exponent", post("Content-Length: 1e1\r\n") + smuggled, {400}, Refusal::badRequest},
      {"empty length", post("Content-Length: \r\n") + smuggled, {400}, Refusal::badRequest},
      {"length beyond 64 bits", post("Content-Length: 18446744073709551616\r\n") + smuggled, {400},
       Refusal::badRequest},
      {"two numbers", post("Content-Length: 5 5\r\n") + "hello" + smuggled, {400}, Refusal::badRequest},
      {"chunked twice in one line", post("Transfer-Encoding: chunked, chunked\r\n") + chunkedSmuggle, {501},
       Refusal::unsupportedTransferCoding},
      {"chunked on two lines", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunkedSmuggle,
       {501}, Refusal::unsupportedTransferCoding},
      {"gzip then chunked", post("Transfer-Encoding: gzip, chunked\r\n") + chunkedSmuggle, {501},
       Refusal::unsupportedTransferCoding},
      {"identity", post("Transfer-Encoding: identity\r\n") + smuggled, {501}, Refusal::unsupportedTransferCoding},
      {"chunked then identity", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n") + chunkedSmuggle,
       {501}, Refusal::unsupportedTransferCoding},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n") + chunkedSmuggle, {501},
       Refusal::unsupportedTransferCoding},
      {"blank before the colon", post("Transfer-Encoding : chunked\r\n") + chunkedSmuggle, {400},
       Refusal::invalidHeaderName},
      {"length with blank before the colon", post("Content-Length : 41\r\n") + smuggled, {400},
       Refusal::invalidHeaderName},
      {"folded line", post("X-A: a\r\n Transfer-Encoding: chunked\r\n") + chunkedSmuggle, {400}, Refusal::badRequest},
      {"vertical tab in the value", post("Transfer-Encoding: \x0b" "chunked\r\n") + chunkedSmuggle, {400},
       Refusal::invalidHeaderValue},
      {"NUL in a value", post(std::string("X-A: a\0b\r\n", 10)) + smuggled, {400}, Refusal::invalidHeaderValue},
      {"two hosts", "GET /hello.txt HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n" + smuggled, {400},
       Refusal::malformedHost},
      {"no host", "GET /hello.txt HTTP/1.1\r\n\r\n" + smuggled, {400}, Refusal::missingHost},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n" + probe, {400}, Refusal::badRequest},
      {"HTTP/3.0", "GET /hello.txt HTTP/3.0\r\nHost: h\r\n\r\n" + probe, {505}, Refusal::unsupportedVersion},
      {"unknown expectation", "GET /hello.txt HTTP/1.1\r\nHost: h\r\nExpect: x\r\n\r\n" + probe, {417},
       Refusal::expectationFailed},
  });
}

// A POST to a file expects 405 and then the probe's 200, which shows that the body was skipped to
// its exact end. GET and OPTIONS with a body expect 200 twice.
TEST_F(Smuggling, BodiesAreSkippedExactlyAndNeverReadAsRequests) {
  // "25" is the hex form of the smuggled request's 37 bytes.
  const std::string size = hex(smuggled.size());
  run({
      {"length", post("Content-Length: " + std::to_string(smuggled.size()) + "\r\n") + smuggled + probe,
       {405, 200}},
      {"the same length twice",
       "GET /hello.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 37\r\nContent-Length: 37\r\n\r\n" + smuggled + probe,
       {200, 200}},
      {"length with leading zeros", post("Content-Length: 0037\r\n") + smuggled + probe, {405, 200}},
      {"chunked", post("Transfer-Encoding: chunked\r\n") + size + "\r\n" + smuggled + "\r\n0\r\n\r\n" + probe,
       {405, 200}},
      {"chunked in capitals", post("Transfer-Encoding: CHUNKED\r\n") + size + "\r\n" + smuggled + "\r\n0\r\n\r\n" + probe,
       {405, 200}},
      {"chunked after a tab", post("Transfer-Encoding:\tchunked\r\n") + size + "\r\n" + smuggled + "\r\n0\r\n\r\n" + probe,
       {405, 200}},
      {"extensions", post("Transfer-Encoding: chunked\r\n") + size + ";a=b;c=\"GET /secret.txt\"\r\n" + smuggled +
                         "\r\n0;last\r\n\r\n" + probe,
       {405, 200}},
      {"blanks before an extension", post("Transfer-Encoding: chunked\r\n") + size + " \t;x\r\n" + smuggled +
                                         "\r\n0\r\n\r\n" + probe,
       {405, 200}},
      {"trailers that spell a request", post("Transfer-Encoding: chunked\r\n") + "0\r\n" + smuggled + probe,
       {405, 200}},
      {"bare LF line ends", "POST /hello.txt HTTP/1.1\nHost: h\nTransfer-Encoding: chunked\n\n" + size + "\n" +
                                smuggled + "\n0\nX-T: 1\n\n" + probe,
       {405, 200}},
      {"leading empty lines", "\r\n\n\r\n" + probe + "\r\n" + probe, {200, 200}},
      {"GET with a body", "GET /hello.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 37\r\n\r\n" + smuggled + probe,
       {200, 200}},
      {"OPTIONS * with a body", "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 37\r\n\r\n" + smuggled + probe,
       {200, 200}},
      {"chunked on HTTP/1.0 ends the connection",
       "POST /hello.txt HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + probe,
       {405}},
  });
}

// The head is accepted and answered with 405. When the body then cannot be framed, the connection
// is expected to close, so the probe after it is never answered.
TEST_F(Smuggling, ABodyThatCannotBeReadEndsTheConnectionAfterTheReply) {
  const std::string chunked = post("Transfer-Encoding: chunked\r\n");
  run({
      {"size not hex", chunked + "zz\r\n" + smuggled + probe, {405}},
      {"negative size", chunked + "-5\r\nhello\r\n0\r\n\r\n" + smuggled, {405}},
      {"0x prefix", chunked + "0x25\r\n" + smuggled + "\r\n0\r\n\r\n" + probe, {405}},
      {"seventeen hex digits", chunked + "10000000000000025\r\n" + smuggled + "\r\n0\r\n\r\n" + probe, {405}},
      {"bare CR after the size", chunked + "25\r" + smuggled + "\r\n0\r\n\r\n" + probe, {405}},
      {"blank without an extension", chunked + "25 \r\n" + smuggled + "\r\n0\r\n\r\n" + probe, {405}},
      {"data longer than its size", chunked + "3\r\n" + smuggled + "\r\n0\r\n\r\n" + probe, {405}},
      {"control byte in an extension", chunked + "25;\x01\r\n" + smuggled + "\r\n0\r\n\r\n" + probe, {405}},
      {"bare CR in a trailer", chunked + "0\r\nX-T: 1\r" + smuggled + probe, {405}},
      {"a chunk larger than what follows", chunked + "ffffffffffff\r\n" + smuggled + probe, {405}},
      {"a length larger than what follows", post("Content-Length: 1000\r\n") + smuggled + probe, {405}},
  });
}

// A CR not followed by LF anywhere in the head is expected to be refused. A lone LF is accepted as
// a line end.
TEST_F(Smuggling, BareCarriageReturnsInTheHeadAreRefused) {
  run({
      {"after the request line", "GET /hello.txt HTTP/1.1\rHost: h\r\n\r\n" + probe, {400}, Refusal::badRequest},
      {"inside a field", "GET /hello.txt HTTP/1.1\r\nHost: h\r\nX-A: a\rContent-Length: 37\r\n\r\n" + smuggled,
       {400}, Refusal::badRequest},
      {"before the blank line", "GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\r\n" + smuggled, {400},
       Refusal::badRequest},
      {"bare LF alone is a line end", "GET /hello.txt HTTP/1.1\nHost: h\n\n" + probe, {200, 200}},
  });
}

}  // namespace
}  // namespace cobaltine::testing
