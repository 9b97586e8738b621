// Load and fault tests of the engine with the real file-serving handler, in process: many idle
// keep-alive connections, many busy ones, and a file that shrinks while it is being sent.

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fileserver/routing.hpp"
#include "platform/file_system.hpp"
#include "platform/host.hpp"
#include "tests/engine/running_server.hpp"
#include "tests/engine/test_client.hpp"
#include "tests/unit/temp_folder.hpp"

namespace cobaltine::testing {
namespace {

namespace fs = std::filesystem;

// Bytes that differ at every offset in a 251-byte cycle, so a shifted or repeated section
// never compares equal.
std::string patterned(std::size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + seed) % 251);
  return bytes;
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}

// A served folder and a server over it for the whole suite.
class Load : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As the program does at start: room for thousands of sockets (both ends live in this
    // process), and a write to a closed connection is an error, not the end of the process.
    platform::prepareProcess();
    folder_ = new TempFolder;
    small_ = new std::string(patterned(1000));
    medium_ = new std::string(patterned(300 * 1024, 7));
    TempFolder::writeFile(folder_->served() / "small.txt", *small_);
    TempFolder::writeFile(folder_->served() / "medium.bin", *medium_);
    fs::create_directory(folder_->served() / "sub");
    server_ = new RunningServer(fileserver::makeFileServingHandler(platform::systemFileSystem()));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
    delete small_;
    delete medium_;
  }

  static std::uint16_t port() { return server_->port(); }

  static TempFolder* folder_;
  static RunningServer* server_;
  static std::string* small_;
  static std::string* medium_;
};

TempFolder* Load::folder_ = nullptr;
RunningServer* Load::server_ = nullptr;
std::string* Load::small_ = nullptr;
std::string* Load::medium_ = nullptr;

// Parked connections cost the server a pending read each; none of them may hold up a
// newcomer, and each must still answer when its client comes back.
TEST_F(Load, ThousandsOfIdleKeepAliveConnectionsLeaveRoomForNewClients) {
  constexpr int idleCount = 2000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * idleCount + 200)
    GTEST_SKIP() << "needs " << 2 * idleCount + 200 << " descriptors; the limit is "
                 << limit.rlim_cur;
  std::vector<std::unique_ptr<TestClient>> idle;
  idle.reserve(idleCount);
  for (int i = 0; i < idleCount; ++i) {
    auto client = std::make_unique<TestClient>(port());
    ASSERT_TRUE(client->connected()) << "connection " << i;
    client->send(get("/small.txt"));
    auto reply = client->readReply();
    ASSERT_TRUE(reply) << "connection " << i;
    ASSERT_EQ(reply->status, 200);
    ASSERT_EQ(reply->body, *small_);
    idle.push_back(std::move(client));
  }

  for (int round = 0; round < 3; ++round) {
    auto fresh = fetch(port(), get("/medium.bin"));
    ASSERT_TRUE(fresh) << "a new client was not served beside the idle ones";
    EXPECT_EQ(fresh->status, 200);
    EXPECT_TRUE(fresh->body == *medium_);
  }

  // A sample of the parked connections, woken in an order unrelated to their arrival.
  for (int i = idleCount - 1; i >= 0; i -= 97) {
    idle[i]->send(get("/small.txt", "Range: bytes=10-19\r\n"));
    auto reply = idle[i]->readReply();
    ASSERT_TRUE(reply) << "parked connection " << i << " did not answer";
    EXPECT_EQ(reply->status, 206);
    EXPECT_EQ(reply->body, small_->substr(10, 10));
  }
}

// Many clients at once, each with a run of mixed keep-alive requests: every body byte-exact,
// every HEAD without body bytes (a stray byte would break the next reply's parse).
TEST_F(Load, ConcurrentKeepAliveClientsGetExactReplies) {
  constexpr int clientCount = 200;
  constexpr int requestsEach = 50;
  auto listing = fetch(port(), get("/"));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->status, 200);
  ASSERT_NE(listing->body.find("medium.bin"), std::string::npos);

  struct Kind {
    std::string request;
    bool head;
    int status;
    std::string body;
    std::optional<std::string> contentLength;
  };
  const std::vector<Kind> kinds = {
      {get("/small.txt"), false, 200, *small_, std::nullopt},
      {get("/medium.bin", "Range: bytes=1000-70999\r\n"), false, 206, medium_->substr(1000, 70000),
       "70000"},
      {get("/"), false, 200, listing->body, std::nullopt},
      {"HEAD /medium.bin HTTP/1.1\r\nHost: h\r\n\r\n", true, 200, "",
       std::to_string(medium_->size())},
      {get("/medium.bin"), false, 200, *medium_, std::to_string(medium_->size())},
  };

  std::atomic<int> served{0};
  std::vector<std::string> failures(clientCount);
  std::vector<std::thread> threads;
  for (int c = 0; c < clientCount; ++c) {
    threads.emplace_back([&, c] {
      TestClient client(port());
      if (!client.connected()) {
        failures[c] = "no connection";
        return;
      }
      for (int r = 0; r < requestsEach; ++r) {
        const Kind& kind = kinds[(c + r) % kinds.size()];
        client.send(kind.request);
        auto reply = client.readReply(kind.head);
        std::string where = "request " + std::to_string(r) + ": " + kind.request.substr(0, 20);
        if (!reply) {
          failures[c] = where + ": no reply";
          return;
        }
        if (reply->status != kind.status || reply->body != kind.body ||
            (kind.contentLength && reply->header("Content-Length") != kind.contentLength)) {
          failures[c] = where + ": status " + std::to_string(reply->status) + ", " +
                        std::to_string(reply->body.size()) + " body bytes";
          return;
        }
        ++served;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int c = 0; c < clientCount; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
  EXPECT_EQ(served.load(), clientCount * requestsEach);
}

// A connected socket with a small receive window, so the server soon waits on it.
int slowReader(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int window = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads into `into` until it holds `until` bytes, the peer closes, or nothing arrives for
// five seconds. False only on the time-out.
bool readSome(int fd, std::string& into, std::size_t until) {
  char chunk[65536];
  while (into.size() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, until - into.size()), 0);
    if (n <= 0) return true;
    into.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// The reply announced the whole file; when the file shrinks under it the server sends what is
// left, then closes, so the client sees a short body and never bytes from elsewhere. The
// server keeps serving.
TEST_F(Load, FileTruncatedWhileBeingSentEndsTheReplyEarly) {
  constexpr std::size_t fullSize = 32 * 1024 * 1024;
  constexpr std::size_t keptSize = fullSize / 4;
  const fs::path path = folder_->served() / "shrinking.bin";
  const std::string content = patterned(fullSize, 3);
  TempFolder::writeFile(path, content);

  int fd = slowReader(port());
  ASSERT_GE(fd, 0);
  const std::string request = get("/shrinking.bin");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  std::string received;
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    ASSERT_TRUE(readSome(fd, received, received.size() + 1)) << "no reply head";
    headEnd = received.find("\r\n\r\n");
  }
  const std::string head = received.substr(0, headEnd + 4);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  ASSERT_NE(head.find("Content-Length: " + std::to_string(fullSize) + "\r\n"), std::string::npos)
      << head;
  received.erase(0, headEnd + 4);

  // A slow start: the server fills the window and waits, far short of the kept size.
  for (int step = 0; step < 16; ++step) {
    ASSERT_TRUE(readSome(fd, received, received.size() + 64 * 1024));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_LT(received.size(), keptSize);
  fs::resize_file(path, keptSize);

  bool closed = readSome(fd, received, fullSize + 1);
  ::close(fd);
  ASSERT_TRUE(closed) << "the server neither sent nor closed after the file shrank";
  EXPECT_EQ(received.size(), keptSize);
  EXPECT_TRUE(received == content.substr(0, received.size()))
      << "the short body is not the start of the file";

  auto next = fetch(port(), get("/small.txt"));
  ASSERT_TRUE(next) << "the server stopped serving after the short reply";
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, *small_);
}

// A client that sends more after a request that ends the connection: the reply must still
// arrive whole. Closing a socket with unread input resets the connection at once, and the
// reset throws away reply bytes still in flight to the client.
TEST_F(Load, InputAfterAClosingRequestDoesNotCutTheReplyShort) {
  const std::string content = patterned(4 * 1024 * 1024, 5);
  TempFolder::writeFile(folder_->served() / "closing.bin", content);
  TestClient client(port());
  ASSERT_TRUE(client.connected());
  client.send(get("/closing.bin", "Connection: close\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.send(std::string(100, 'X'));  // never read: the server is done with this connection
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto reply = client.readReply();
  ASSERT_TRUE(reply) << "the reply was cut short";
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body == content);
}

}  // namespace
}  // namespace cobaltine::testing
