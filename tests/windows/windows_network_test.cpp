#include "platform/network.hpp"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>

namespace cobaltine::platform {
namespace {

TEST(WindowsNetwork, ListenerIsDualStackAndAdmitsNoSecondListener) {
  asio::io_context context;
  asio::ip::tcp::acceptor first(context);
  ASSERT_TRUE(openListener(first, 0).ok());
  asio::ip::v6_only v6Only(true);
  first.get_option(v6Only);
  EXPECT_FALSE(v6Only.value());
  const std::uint16_t port = first.local_endpoint().port();

  // No address-reuse option anywhere: the port stays this listener's.
  asio::ip::tcp::acceptor second(context);
  auto refused = openListener(second, port);
  ASSERT_FALSE(refused.ok());
  EXPECT_STREQ(refused.error().step, "bind");
  EXPECT_EQ(refused.error().code, WSAEADDRINUSE);

  // Both families reach it.
  for (const char* address : {"127.0.0.1", "::1"}) {
    asio::ip::tcp::socket client(context);
    asio::error_code ec;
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

}  // namespace
}  // namespace cobaltine::platform
