/*
 * Checks the Windows socket helpers. openListener must make one dual-stack listener that a second
 * listener cannot share. tuneAcceptedSocket must switch on keep-alive and no-delay, and
 * isTemporaryAcceptFailure must sort accept error codes. Objects that server threads keep in
 * thread_local storage must be destroyed when their thread ends.
 */
#include "platform/network.hpp"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>

namespace cobaltine::platform {
namespace {

TEST(WindowsNetwork, ListenerIsDualStackAndAdmitsNoSecondListener) {
  asio::io_context context;
  asio::ip::tcp::acceptor first(context);
  // Port 0 lets the system choose a free port, read back from the local endpoint for the rest of
  // the test.
  ASSERT_TRUE(openListener(first, 0).ok());
  // The option starts as true, so the check shows get_option really read false from the socket.
  asio::ip::v6_only v6Only(true);
  first.get_option(v6Only);
  EXPECT_FALSE(v6Only.value());
  const std::uint16_t port = first.local_endpoint().port();

  // No address-reuse option anywhere: the port stays this listener's.
  asio::ip::tcp::acceptor second(context);
  // Binding the taken port again must fail at the bind step with WSAEADDRINUSE.
  auto refused = openListener(second, port);
  ASSERT_FALSE(refused.ok());
  EXPECT_STREQ(refused.error().step, "bind");
  EXPECT_EQ(refused.error().code, WSAEADDRINUSE);

  // Both families reach it.
  for (const char* address : {"127.0.0.1", "::1"}) {
    asio::ip::tcp::socket client(context);
    asio::error_code ec;
    // The IPv4 and IPv6 loopback clients reach the one listener; each connection is accepted and
    // tuned, then both options are read back through getsockopt.
    client.connect({asio::ip::make_address(address), port}, ec);
    EXPECT_FALSE(ec) << address << ": " << ec.message();
    asio::ip::tcp::socket accepted(context);
    first.accept(accepted, ec);
    ASSERT_FALSE(ec);
    tuneAcceptedSocket(accepted);
    BOOL on = FALSE;
    int size = sizeof on;
    ::getsockopt(accepted.native_handle(), SOL_SOCKET, SO_KEEPALIVE,
                 reinterpret_cast<char*>(&on), &size);
    EXPECT_TRUE(on);
    BOOL noDelay = FALSE;
    size = sizeof noDelay;
    ::getsockopt(accepted.native_handle(), IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<char*>(&noDelay), &size);
    EXPECT_TRUE(noDelay);
  }
}

TEST(WindowsNetwork, TemporaryAcceptFailuresAndProcessors) {
  for (int code : {WSAEMFILE, WSAENOBUFS, WSAECONNABORTED, WSAECONNRESET,
                   int(ERROR_NOT_ENOUGH_MEMORY)})
    EXPECT_TRUE(isTemporaryAcceptFailure(code)) << code;
  for (int code : {0, WSAEINVAL, WSAENOTSOCK, WSAEACCES, int(ERROR_OPERATION_ABORTED)})
    EXPECT_FALSE(isTemporaryAcceptFailure(code)) << code;
  EXPECT_GE(usableProcessorCount(), 1u);
  EXPECT_EQ(moreDataFlag(), 0);
}

// Server threads keep per-thread pools; ending such a thread must destroy the pool while its
// storage is still there (the program would crash on thread exit otherwise).
TEST(WindowsNetwork, ThreadLocalObjectsAreDestroyedBeforeTheirStorageIsFreed) {
  struct Held {
    std::string text = std::string(200, 'a');
    std::vector<char> bytes = std::vector<char>(1000);
  };
  // Static, so the destructor of a type local to this test can reach it without a capture; it is
  // reset before the rounds start.
  static std::atomic<int> destroyed{0};
  struct Pool {
    std::vector<std::unique_ptr<Held>> items;
    ~Pool() { destroyed += static_cast<int>(items.size()); }
  };
  destroyed = 0;
  // 50 rounds of 4 threads each add 5 items to their own pool, so the pool destructors must count
  // 1000 items; the churn vector adds heap allocations on each thread before it ends.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([] {
        thread_local Pool pool;
        for (int k = 0; k < 5; ++k) pool.items.push_back(std::make_unique<Held>());
        std::vector<std::string> churn(100, std::string(100, 'x'));
      });
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(destroyed, 50 * 4 * 5);
}

}  // namespace
}  // namespace cobaltine::platform
