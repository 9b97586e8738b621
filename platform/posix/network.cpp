/*
 * Linux socket services built on the raw descriptors behind Asio sockets. Options are set once on
 * the listener so that each accepted socket inherits them, which is why tuneAcceptedSocket has
 * nothing left to do. The processor count comes from the CPU affinity mask. File sections go out
 * through sendfile on a non-blocking socket. When the socket is full, the coroutine waits for
 * writability; when the kernel refuses the file, the rest passes to copyFileSection.
 */
#include "platform/network.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace cobaltine::platform {
namespace {

// Each awaited operation yields its error as a tuple element instead of throwing, so failures
// become SendOutcome values.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

void setListenerOptions(asio::ip::tcp::acceptor& acceptor) {
  asio::error_code ec;
  // A failure to set reuse is ignored; the error code only stops it from throwing.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Linux hands these to every accepted socket, which saves four calls per connection.
  int fd = acceptor.native_handle();
  int on = 1;
  int seconds = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

void tuneAcceptedSocket(asio::ip::tcp::socket&) {
  // Nothing to do: the accepted socket inherited no-delay and keep-alive from the listener.
}

bool isTemporaryAcceptFailure(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM ||
         code == ECONNABORTED;
}

unsigned usableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Affinity can make the count smaller than the machine's processor count. If the call fails or
  // counts zero, hardware_concurrency is used, floored at 1 because it may report 0.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int moreDataFlag() { return MSG_MORE; }

bool hasUnreadInput(asio::ip::tcp::socket& socket) {
  char byte;
  // MSG_PEEK leaves the byte queued for the real read. A return of 0 (peer closed) or an error,
  // EAGAIN included, counts as no input.
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

asio::awaitable<SendOutcome> sendFileSection(asio::ip::tcp::socket& socket,
                                             const EntryHandle& file, std::int64_t offset,
                                             std::int64_t length) {
  // On a blocking socket sendfile would stall the thread. Non-blocking, it returns EAGAIN instead,
  // which the loop turns into an awaited write wait.
  if (!socket.native_non_blocking()) {
    asio::error_code ec;
    socket.native_non_blocking(true, ec);
  }
  const int out = socket.native_handle();
  const int in = static_cast<int>(file.native());
  // sendfile advances position itself, so after partial sends it still names the next byte, which
  // is where the fallback resumes.
  off_t position = static_cast<off_t>(offset);
  std::int64_t remaining = length;
  while (remaining > 0) {
    // The kernel caps one call near 2 GiB; larger sections loop.
    std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(remaining, 1 << 30));
    ssize_t sent = ::sendfile(out, in, &position, chunk);
    if (sent > 0) {
      remaining -= sent;
      continue;
    }
    if (sent == 0) co_return SendOutcome::fileEndedEarly;  // the file shrank
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, asTuple);
      if (ec) co_return SendOutcome::failed;
      continue;
    }
    // Only EINVAL or ENOSYS, meaning sendfile cannot serve this descriptor pair, lead to the copy
    // fallback; other errors end the send.
    if (errno != EINVAL && errno != ENOSYS) co_return SendOutcome::failed;
    // This file cannot be sent by the kernel directly: copy it through a buffer instead.
    co_return co_await copyFileSection(socket, file, position, remaining);
  }
  co_return SendOutcome::complete;
}

}  // namespace cobaltine::platform
