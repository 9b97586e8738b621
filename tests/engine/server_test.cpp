/*
 * Drives a real http::Server over loopback with raw bytes and checks what reaches the wire. It
 * covers how a reply is framed (length, chunked or close), pipelining and exact skipping of
 * request bodies, the server's own answer to OPTIONS *, body limits, refusals with their exact
 * bytes, abandoned replies, file sections past 4 GiB or from a file that shrank, and a socket
 * handed in from outside. Most tests start a RunningServer, connect a TestClient, send bytes and
 * parse what comes back. A framing mistake therefore shows up as a wrong status, header, body
 * length or connection state.
 */
#include "http/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/request_parser.hpp"
#include "log/process_log.hpp"
#include "tests/engine/running_server.hpp"
#include "tests/engine/test_client.hpp"

namespace cobaltine::http {
namespace {

using testing::RawReply;
using testing::RunningServer;
using testing::TestClient;

// Answers /N with N bytes of "x", everything else with its method and path.
void sizedBodyRouter(Request& request, Reply& reply) {
  std::string_view path = request.path;
  // Only a digit right after the slash selects a sized body, so std::stoul never sees a non-digit
  // start. "/" and "/a" fall through to the echo.
  if (path.size() > 1 && path[1] >= '0' && path[1] <= '9') {
    reply.write(std::string(std::stoul(std::string(path.substr(1))), 'x'));
    return;
  }
  // The echo body is the method and path, for example "POST /b", which is 7 bytes.
  std::string text = std::string(request.method) + " " + request.path;
  reply.setHeader("Content-Type", "text/plain");
  reply.write(text);
}

// The table puts a boundary at 2048 bytes. /2048 gets a Content-Length, while /2049 on HTTP/1.1 is
// expected to be chunked. On HTTP/1.0, where chunked cannot be used, /2049 is expected to end by
// closing. HEAD expects the same length header as GET at 2048, none at 2049, and never a body.
TEST(ServerFraming, LengthChunkedOrCloseDecidedFromTheFinishedReply) {
  RunningServer server(sizedBodyRouter);
  struct Case {
    const char* request;
    bool head;
    const char* contentLength;  // nullptr: none expected
    bool chunked;
    std::size_t bodyBytes;
    bool closes;
  };
  const Case cases[] = {
      {"GET /0 HTTP/1.1\r\nHost: h\r\n\r\n", false, "0", false, 0, false},
      {"GET /2048 HTTP/1.1\r\nHost: h\r\n\r\n", false, "2048", false, 2048, false},
      {"GET /2049 HTTP/1.1\r\nHost: h\r\n\r\n", false, nullptr, true, 2049, false},
      {"HEAD /2048 HTTP/1.1\r\nHost: h\r\n\r\n", true, "2048", false, 0, false},
      {"HEAD /2049 HTTP/1.1\r\nHost: h\r\n\r\n", true, nullptr, false, 0, false},
      {"GET /2049 HTTP/1.0\r\n\r\n", false, nullptr, false, 2049, true},
      {"GET /10 HTTP/1.0\r\n\r\n", false, "10", false, 10, true},
      {"GET /10 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "10", false, 10, false},
      {"GET /10 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, "10", false, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    TestClient client(server.port());
    client.send(c.request);
    // Passing the HEAD flag stops readReply from waiting for a body that is never sent.
    auto reply = client.readReply(c.head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->header("Date"));
    EXPECT_EQ(reply->header("Content-Length").value_or("none"),
              c.contentLength ? c.contentLength : "none");
    EXPECT_EQ(reply->chunked, c.chunked);
    // The Transfer-Encoding header must be present exactly when chunked framing is expected, and
    // absent otherwise.
    EXPECT_FALSE(c.chunked ^ reply->header("Transfer-Encoding").has_value());
    EXPECT_EQ(reply->body.size(), c.bodyBytes);
    // A closing case must show an orderly close. A kept-open case must answer a second request on
    // the same connection, which also proves that the first reply left no stray bytes behind.
    if (c.closes) {
      EXPECT_TRUE(client.closedByPeer());
    } else {
      client.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
      auto next = client.readReply();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "x");
    }
  }
}

TEST(ServerConnection, PipelinedRequestsAreAnsweredInOrderAndBodiesSkipped) {
  RunningServer server(sizedBodyRouter);
  TestClient client(server.port());
  // The 6-byte body of /b is "GET /x" and matches its Content-Length, so it must be skipped, not
  // served. The chunked body of /c carries "GET" along with a chunk extension and a trailer, all
  // of which must be consumed.
  client.send(
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nGET /x"
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nGET\r\n0\r\nTrailer: x\r\n\r\n"
      "HEAD /d HTTP/1.1\r\nHost: h\r\n\r\n");
  for (const char* expected : {"GET /a", "POST /b", "POST /c"}) {
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, expected);
  }
  // The HEAD reply is read separately because it has a length header but no body. Its length of 7
  // is that of "HEAD /d", the echo a GET would produce.
  auto head = client.readReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "7");
  client.send("GET /e HTTP/1.1\r\nHost: h\r\n\r\n");
  auto last = client.readReply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "GET /e");
}

TEST(ServerConnection, BodyArrivingInPiecesIsSkippedBeforeTheNextRequest) {
  RunningServer server(sizedBodyRouter);
  TestClient client(server.port());
  // Only 5 of the 10 body bytes are sent. The reply must arrive anyway, and the other 5 bytes,
  // sent later, must be skipped before "GET /next" is parsed.
  client.send("PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234");
  auto first = client.readReply();
  ASSERT_TRUE(first);
  client.send("56789GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  auto second = client.readReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET /next");
}

TEST(ServerConnection, OptionsStarIsAnsweredByTheServer) {
  bool routed = false;
  // The router would answer 500 and set routed, so the expected 200 with no router call shows that
  // OPTIONS * never reaches it.
  RunningServer server([&](Request&, Reply& reply) {
    routed = true;
    reply.sendStatus(500);
  });
  auto reply = testing::fetch(server.port(), "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Length"), "0");
  EXPECT_FALSE(routed);
}

TEST(ServerConnection, ABodyPastItsLimitIsAnnouncedAsTheLastReply) {
  RunningServer server(sizedBodyRouter);
  struct Case {
    const char* method;
    const char* target;
    std::size_t bodyBytes;
    bool keptOpen;
  };
  // The limits in the table are 4096 bytes for OPTIONS * and 262144 for POST. One byte over either
  // limit is expected to mark the first reply as the last one.
  const Case cases[] = {
      {"OPTIONS", "*", 4096, true},     {"OPTIONS", "*", 4097, false},
      {"OPTIONS", "*", 5000, false},    {"POST", "/a", 262144, true},
      {"POST", "/a", 262145, false},    {"POST", "/a", 270000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.bodyBytes));
    TestClient client(server.port());
    client.send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                std::to_string(c.bodyBytes) + "\r\n\r\n" + std::string(c.bodyBytes, 'x') +
                "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    auto first = client.readReply();
    ASSERT_TRUE(first);
    // A Connection header is expected only when the connection will not stay open. In that case no
    // second reply is read.
    EXPECT_EQ(first->header("Connection").has_value(), !c.keptOpen);
    if (c.keptOpen) {
      auto second = client.readReply();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "GET /next");
    }
  }
}

TEST(ServerRefusals, GoOutExactlyAndCloseTheConnection) {
  RunningServer server(sizedBodyRouter);
  struct Case {
    std::string request;
    Refusal refusal;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", Refusal::missingHost},
      {"GET / HTTP/3.0\r\nHost: h\r\n\r\n", Refusal::unsupportedVersion},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       Refusal::unsupportedTransferCoding},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       Refusal::badRequest},
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: teapot\r\n\r\n", Refusal::expectationFailed},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    TestClient client(server.port());
    client.send(c.request);
    // Everything up to the close must equal the refusal bytes, with nothing before or after them.
    EXPECT_EQ(client.readUntilClose(), refusalBytes(c.refusal));
  }
}

TEST(ServerRefusals, OversizedHeaderGets431ThenTheSendingSideCloses) {
  RunningServer server(sizedBodyRouter);
  TestClient client(server.port());
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
  // maxHeaderBytes + headerSlackBytes of value bytes puts the head past any allowance the server
  // has.
  request.append(maxHeaderBytes + headerSlackBytes, 'a');
  client.send(request);
  EXPECT_EQ(client.readUntilClose(), refusalBytes(Refusal::headerTooLarge));
}

TEST(ServerConnection, AbandonedRequestIsLoggedAndClosedWithoutAReply) {
  std::mutex lock;
  std::string logged;
  // The server thread writes log lines, so appends are guarded. The sink is cleared before the
  // captured text is read.
  log::setSinkForTesting([&](std::string_view line) {
    std::lock_guard guard(lock);
    logged.append(line);
  });
  RunningServer server([](Request&, Reply& reply) { reply.abandon("no randomness"); });
  TestClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // An empty string means the connection closed with no reply bytes at all.
  EXPECT_EQ(client.readUntilClose(), "");
  log::setSinkForTesting({});
  std::lock_guard guard(lock);
  EXPECT_NE(logged.find("no randomness"), std::string::npos);
}

TEST(ServerFileSections, ASliceBeyondFourGibibytesOfASparseFileArrivesIntact) {
  auto path = std::filesystem::temp_directory_path() / "cobaltine-sparse-test.bin";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The offset is (5 << 30) + 7 = 5368709127, which needs more than 32 bits. Writing there with
  // pwrite makes a sparse file whose earlier bytes take no space.
  const std::int64_t offset = (std::int64_t{5} << 30) + 7;
  const std::string marker = "slice-beyond-4GiB";
  ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), offset),
            static_cast<ssize_t>(marker.size()));
  ::close(fd);
  RunningServer server([&](Request&, Reply& reply) {
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto& handle = reply.adopt(platform::EntryHandle(file, "sparse"));
    // The length is set by hand: 3 for "<<<" plus the 17-byte marker, giving 20.
    reply.setHeader("Content-Length", std::to_string(marker.size() + 3));
    reply.write("<<<");
    reply.writeFileSection(handle, offset, static_cast<std::int64_t>(marker.size()));
  });
  auto reply = testing::fetch(server.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The file is removed before any assertion can end the test early, so it is never left behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "<<<" + marker);
}

TEST(ServerFileSections, AFileThatShrankEndsTheReplyAndTheConnection) {
  auto path = std::filesystem::temp_directory_path() / "cobaltine-shrunk-test.bin";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The file holds 10 bytes, but the reply below promises 100.
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ::close(fd);
  RunningServer server([&](Request&, Reply& reply) {
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto& handle = reply.adopt(platform::EntryHandle(file, "shrunk"));
    reply.setHeader("Content-Length", "100");
    reply.writeFileSection(handle, 0, 100);  // the size once seen, before the file shrank
  });
  TestClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string all = client.readUntilClose();
  std::filesystem::remove(path);
  // The 10 bytes that exist must follow the blank line, and then the connection must close with
  // nothing more sent.
  EXPECT_NE(all.find("\r\n\r\n0123456789"), std::string::npos);
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "0123456789");
}

}  // namespace
}  // namespace cobaltine::http

namespace cobaltine::http {
namespace {

// serve runs with no listen call, and the only connection is one end of a socketpair given to
// serveConnection. Because the request says Connection: close, the server ends the connection, so
// the read loop reaches end of file.
TEST(ServerConnection, AnAdoptedSocketPairIsServedLikeAnAcceptedConnection) {
  Server server(sizedBodyRouter);
  std::thread running([&] { server.serve(); });
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  server.serveConnection(ends[0]);
  std::string request = "GET /abc HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(ends[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string received;
  char chunk[4096];
  // Reads until read returns 0 at close, or an error.
  for (ssize_t n; (n = ::read(ends[1], chunk, sizeof chunk)) > 0;)
    received.append(chunk, static_cast<std::size_t>(n));
  ::close(ends[1]);
  server.stop();
  running.join();
  // "HTTP/1.1 200 OK\r\n" is 17 bytes. The last 8 bytes are the echo "GET /abc".
  EXPECT_EQ(received.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(received.substr(received.size() - 8), "GET /abc");
}

}  // namespace
}  // namespace cobaltine::http
