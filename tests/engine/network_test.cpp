/*
 * Checks how the listener from platform/network is set up. A listener opened on port 0 must accept
 * a local TestClient, and a socket passed through tuneAcceptedSocket must report no-delay and
 * keep-alive settings when read back with getsockopt. A second test connects over IPv4 and IPv6
 * loopback to the one port.
 */
#include "platform/network.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/engine/test_client.hpp"

namespace cobaltine::platform {
namespace {

// Reads one integer socket option. If getsockopt fails, the starting value of -1 is returned,
// which none of the expectations below accept.
int optionOf(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST(Listener, AcceptedConnectionsHaveNoDelayAndKeepAliveProbesEvery15Seconds) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  ASSERT_TRUE(openListener(acceptor, 0).ok());
  // Port 0 lets the system pick a free port, so the client must ask the acceptor which one it got.
  // The connection is made before accept, so accept finds it already waiting.
  testing::TestClient client(acceptor.local_endpoint().port());
  ASSERT_TRUE(client.connected());
  asio::ip::tcp::socket accepted(context);
  acceptor.accept(accepted);
  tuneAcceptedSocket(accepted);
  int fd = accepted.native_handle();
  EXPECT_EQ(optionOf(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(optionOf(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(optionOf(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(optionOf(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

TEST(Listener, TakesIPv4AndIPv6OnOneSocket) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  ASSERT_TRUE(openListener(acceptor, 0).ok());
  testing::TestClient v4(acceptor.local_endpoint().port(), "127.0.0.1");
  testing::TestClient v6(acceptor.local_endpoint().port(), "::1");
  EXPECT_TRUE(v4.connected());
  EXPECT_TRUE(v6.connected());
}

}  // namespace
}  // namespace cobaltine::platform
