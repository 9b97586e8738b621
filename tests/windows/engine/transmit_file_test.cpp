// The server on Windows: file sections go out through TransmitFile, over IPv4 and IPv6.
#include "http/server.hpp"

#include <winsock2.h>
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "fileserver/routing.hpp"
#include "platform/file_system.hpp"
#include "platform/windows/file_sections.hpp"
#include "tests/engine/running_server.hpp"
#include "tests/engine/test_client.hpp"

namespace cobaltine::http {
namespace {

namespace fs = std::filesystem;
using testing::RunningServer;
using testing::TestClient;

// Each test gets its own working folder under the temp directory, so the relative names used by
// writeFile, writeSparse and the routers resolve inside it. The folder name comes from one
// random_device draw.
class TransmitFileTest : public ::testing::Test {
 protected:
  TransmitFileTest() {
    previous_ = fs::current_path();
    std::random_device random;
    root_ = fs::temp_directory_path() / ("cobaltine-engine-" + std::to_string(random()));
    fs::create_directories(root_);
    fs::current_path(root_);
  }
  // Errors go into `ignored` so the destructor never throws. The old working directory is restored
  // before removal, so the folder being deleted is no longer the current one.
  ~TransmitFileTest() override {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
    fs::remove_all(root_, ignored);
  }

  // Seeding with the size makes the bytes repeatable: the same size always gives the same content.
  // Each char keeps the low 8 bits of a 64-bit draw.
  static std::string randomBytes(std::size_t size) {
    std::mt19937_64 generator(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
  }
  static void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // A sparse file of `size` bytes with `marker` written at `offset`: large sections cost no disk.
  static void writeSparse(const fs::path& path, std::int64_t size, std::int64_t offset,
                          const std::string& marker) {
    HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    // In a void helper, a failing ASSERT returns from the helper only, not from the calling test.
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = size;
    // Setting the end of file grows it to `size` without writing any data. Only the marker is
    // written afterwards.
    ASSERT_TRUE(::SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(file));
    OVERLAPPED at{};
    // A synchronous handle still takes its write position from OVERLAPPED, split into 32-bit
    // halves. For example, 5 GiB + 7 = 0x140000007 gives Offset 0x40000007 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file, marker.data(), static_cast<DWORD>(marker.size()), &written, &at));
    ::CloseHandle(file);
  }

  // Serves one section of one file, with the head and a bit of memory before it.
  static RequestRouter sectionRouter(std::string name, std::int64_t offset, std::int64_t length,
                                     std::int64_t announced) {
    // The file is reopened on every request. The reply adopts it and returns the handle that
    // writeFileSection names. Content-Length is `announced` + 3 to cover the "<<<" written from
    // memory. When `announced` equals `length`, the framing is exact.
    return [=](Request&, Reply& reply) {
      auto opened = platform::systemFileSystem().openForReading(name);
      ASSERT_TRUE(opened.ok());
      const auto& handle = reply.adopt(std::move(opened.value()));
      reply.setHeader("Content-Length", std::to_string(announced + 3));
      reply.write("<<<");
      reply.writeFileSection(handle, offset, length);
    };
  }

  fs::path previous_;
  fs::path root_;
};

// The same server is asked over IPv4 and then IPv6 loopback. Each connection carries four requests
// in turn.
TEST_F(TransmitFileTest, FilesRangesAndPartsArriveIntactOverBothFamilies) {
  const std::string content = randomBytes(3'000'017);
  writeFile("big.bin", content);
  writeFile("empty", "");
  RunningServer server(fileserver::makeFileServingHandler(platform::systemFileSystem()));
  for (const char* host : {"127.0.0.1", "::1"}) {
    TestClient client(server.port(), host);
    ASSERT_TRUE(client.connected()) << host;
    client.send("GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
    auto whole = client.readReply();
    ASSERT_TRUE(whole) << host;
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == content) << host;  // not EXPECT_EQ: 3 MB in a failure message

    // The same connection goes on after a file section.
    client.send("GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=2999990-\r\n\r\n");
    // "2999990-" runs to the end of the file: 3,000,017 − 2,999,990 = 27 bytes.
    auto tail = client.readReply();
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_EQ(tail->body, content.substr(2'999'990));

    // Two ranges give a multipart body. Each part's bytes sit between the blank line ending its
    // headers and the "\r\n--" of the next boundary. This is 5 bytes for 5-9 and 10 for
    // 1000000-1000009.
    client.send("GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=5-9,1000000-1000009\r\n\r\n");
    auto parts = client.readReply();
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->status, 206);
    EXPECT_NE(parts->body.find("\r\n\r\n" + content.substr(5, 5) + "\r\n--"), std::string::npos);
    EXPECT_NE(parts->body.find("\r\n\r\n" + content.substr(1'000'000, 10) + "\r\n--"),
              std::string::npos);

    // An empty file must still be answered with a Content-Length of 0 and no body.
    client.send("GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
    auto empty = client.readReply();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->header("Content-Length"), "0");
    EXPECT_EQ(empty->body, "");
  }
}

TEST_F(TransmitFileTest, ASliceBeyondFourGibibytesUsesTheHighOffset) {
  // 5 GiB + 7 = 5,368,709,127, which exceeds 32 bits. The sparse file is 100 bytes longer, and
  // only the marker holds data.
  const std::int64_t offset = (std::int64_t{5} << 30) + 7;
  const std::string marker = "slice-beyond-4GiB";
  writeSparse("sparse", offset + 100, offset, marker);
  const auto length = static_cast<std::int64_t>(marker.size());
  RunningServer server(sectionRouter("sparse", offset, length, length));
  auto reply = testing::fetch(server.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "<<<" + marker);
}

// Sends one section through the piece loop on a loopback connection and returns what the
// peer received together with the outcome.
std::pair<platform::SendOutcome, std::string> sendInPieces(const std::string& name,
                                                           std::int64_t offset,
                                                           std::int64_t length,
                                                           std::int64_t piece) {
  // The acceptor binds port 0 to get a free port. The blocking connect completes before accept
  // because the listening socket queues the connection.
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::tcp::v4(), 0});
  asio::ip::tcp::socket client(context);
  client.connect({asio::ip::address_v4::loopback(), acceptor.local_endpoint().port()});
  asio::ip::tcp::socket sender = acceptor.accept();
  auto file = platform::systemFileSystem().openForReading(name);
  EXPECT_TRUE(file.ok());
  // If the coroutine never assigns the outcome, it stays `failed`.
  platform::SendOutcome outcome = platform::SendOutcome::failed;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        outcome = co_await platform::windows::sendFileSectionInPieces(sender, *file, offset,
                                                                      length, piece);
        // Shutting down the send side gives the reader end of stream, which ends its loop.
        sender.shutdown(asio::ip::tcp::socket::shutdown_send);
      },
      asio::detached);
  // The context runs on its own thread while this thread reads. Without a concurrent reader, the
  // sender would stall once the socket buffers filled.
  std::thread running([&] { context.run(); });
  std::string received;
  std::array<char, 65536> chunk;
  asio::error_code ec;
  for (;;) {
    // The loop stops on the first error, normally end of stream after shutdown_send.
    std::size_t n = client.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    received.append(chunk.data(), n);
  }
  running.join();
  return {outcome, received};
}

TEST_F(TransmitFileTest, ASectionLargerThanOnePieceIsSentInPieces) {
  const std::string content = randomBytes(1'000'003);
  writeFile("pieces", content);
  // 7 pieces of 150,000 bytes and a last one of 49,998: every piece starts where the last ended.
  auto [outcome, received] = sendInPieces("pieces", 5, 999'998, 150'000);
  // Here the section ends exactly at the file's end: 5 + 999,998 = 1,000,003.
  EXPECT_EQ(outcome, platform::SendOutcome::complete);
  EXPECT_TRUE(received == content.substr(5, 999'998)) << received.size();

  // A file that ends inside a later piece: what it has is sent, and the end is reported.
  auto [shortOutcome, shortReceived] = sendInPieces("pieces", 400'000, 900'000, 150'000);
  // The request would need bytes up to 1,300,000, but the file ends at 1,000,003. So 600,003 bytes
  // arrive, and the outcome reports the early end.
  EXPECT_EQ(shortOutcome, platform::SendOutcome::fileEndedEarly);
  EXPECT_TRUE(shortReceived == content.substr(400'000)) << shortReceived.size();
}

TEST_F(TransmitFileTest, AFileShorterThanItsSectionEndsTheConnection) {
  writeFile("short", "0123456789");
  // The header promises 103 bytes, but only "<<<" and 10 file bytes exist. The server can only end
  // the connection.
  RunningServer server(sectionRouter("short", 0, 100, 100));
  TestClient client(server.port());
  ASSERT_TRUE(client.connected());
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // readUntilClose is used rather than readReply because the body never reaches its announced
  // length.
  std::string all = client.readUntilClose();
  ASSERT_NE(all.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "<<<0123456789");
}

}  // namespace
}  // namespace cobaltine::http
