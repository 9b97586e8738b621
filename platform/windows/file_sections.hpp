#pragma once
// File sections through TransmitFile, in pieces of a chosen size (one call takes a 32-bit
// count; the program uses 1 GiB pieces, tests use small ones to see the loop at work).

#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/network.hpp"

namespace cobaltine::platform::windows {

asio::awaitable<SendOutcome> sendFileSectionInPieces(asio::ip::tcp::socket& socket,
                                                     const EntryHandle& file, std::int64_t offset,
                                                     std::int64_t length, std::int64_t piece);

}  // namespace cobaltine::platform::windows
