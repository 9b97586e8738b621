#pragma once
// Socket services the HTTP engine needs beyond what Asio offers portably.

#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/file_system.hpp"

namespace cobaltine::platform {

// Opens a listening socket on every interface: one dual-stack IPv6 socket where the system has
// one, else IPv4. Address reuse only lets the port be bound again over connections in TIME_WAIT
// (it never admits a second live listener). The error is the failing step ("socket", "bind",
// "listen") and the system's message.
struct ListenError {
  const char* step = "";
  int code = 0;
};
Result<void, ListenError> openListener(asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

// The system's own options for an open listener before it is bound (used by openListener).
void setListenerOptions(asio::ip::tcp::acceptor& acceptor);

// Nagle off; TCP keep-alive probes after 15 s idle, every 15 s.
void tuneAcceptedSocket(asio::ip::tcp::socket& socket);

// Whether an accept failure is a temporary shortage (descriptors, buffers, memory, an aborted
// handshake) worth retrying after a pause.
bool isTemporaryAcceptFailure(int code);

// How many threads serve connections: the processors this process may run on.
unsigned usableProcessorCount();

enum class SendOutcome { complete, fileEndedEarly, failed };

// Sends `length` bytes of `file` from `offset` to the socket without passing them through user
// memory where the system allows it; falls back to reading and writing where it does not.
asio::awaitable<SendOutcome> sendFileSection(asio::ip::tcp::socket& socket,
                                             const EntryHandle& file, std::int64_t offset,
                                             std::int64_t length);

// The fallback of sendFileSection: reads the section in bounded pieces and writes them.
asio::awaitable<SendOutcome> copyFileSection(asio::ip::tcp::socket& socket,
                                             const EntryHandle& file, std::int64_t position,
                                             std::int64_t remaining);

// Whether input has arrived on the socket that nobody has read yet. Never waits.
bool hasUnreadInput(asio::ip::tcp::socket& socket);

// Marks the next write as not the last one, so a reply head and the file section after it
// leave in one packet where the system supports it. Returns the flags for async_send.
int moreDataFlag();

}  // namespace cobaltine::platform
