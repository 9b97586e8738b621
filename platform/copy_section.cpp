/*
 * Sends a byte range of an open file to a TCP socket in 64 KiB chunks. Each chunk is read at an
 * explicit offset, so the handle's own position is left alone. The result tells whether the whole
 * range went out, the file ran short, or a read or write failed.
 */
#include "platform/network.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace cobaltine::platform {

asio::awaitable<SendOutcome> copyFileSection(asio::ip::tcp::socket& socket,
                                             const EntryHandle& file, std::int64_t position,
                                             std::int64_t remaining) {
  constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::vector<std::byte> buffer(64 * 1024);
  while (remaining > 0) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
    auto got = file.readAt(std::span(buffer.data(), want), position);
    if (!got.ok()) co_return SendOutcome::failed;
    // A zero-byte read while bytes remain means the file holds fewer bytes than the range asked
    // for.
    if (*got == 0) co_return SendOutcome::fileEndedEarly;
    auto [ec, written] =
        co_await asio::async_write(socket, asio::buffer(buffer.data(), *got), asTuple);
    if (ec) co_return SendOutcome::failed;
    position += static_cast<std::int64_t>(written);
    remaining -= static_cast<std::int64_t>(written);
  }
  co_return SendOutcome::complete;
}

}  // namespace cobaltine::platform
