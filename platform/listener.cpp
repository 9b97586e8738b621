/*
 * Opens the listening socket on every interface. It tries a dual-stack IPv6 socket first and falls
 * back to IPv4 only when no IPv6 socket can be created. Each failure names its step and carries
 * the system's code. After a bind or listen failure the acceptor is closed, so the next attempt
 * starts closed.
 */
#include "platform/network.hpp"

#include <string_view>

#include <asio/ip/v6_only.hpp>

namespace cobaltine::platform {
namespace {

Result<void, ListenError> listenOn(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp protocol,
                                   std::uint16_t port) {
  asio::error_code ec;
  acceptor.open(protocol, ec);
  if (ec) return fail(ListenError{"socket", ec.value()});
  // Clearing v6_only lets the single IPv6 socket take IPv4 clients as well. An error from this
  // option is overwritten by bind, so it does not stop the attempt.
  if (protocol == asio::ip::tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  setListenerOptions(acceptor);
  acceptor.bind(asio::ip::tcp::endpoint(protocol, port), ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
    return fail(ListenError{"bind", ec.value()});
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
    return fail(ListenError{"listen", ec.value()});
  }
  return {};
}

}  // namespace

Result<void, ListenError> openListener(asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  auto dualStack = listenOn(acceptor, asio::ip::tcp::v6(), port);
  if (dualStack.ok()) return dualStack;
  // Only a system without IPv6 sockets falls back to IPv4; any other failure is the answer.
  if (std::string_view(dualStack.error().step) != "socket") return dualStack;
  return listenOn(acceptor, asio::ip::tcp::v4(), port);
}

}  // namespace cobaltine::platform
