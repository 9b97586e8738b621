#include "platform/network.hpp"

// winsock2.h must come before windows.h; asio includes both in the right order.
#include <winsock2.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cxxabi.h>

#include <algorithm>
#include <bit>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/write.hpp>

#include "platform/windows/file_sections.hpp"

namespace cobaltine::platform {
namespace {

// MinGW-w64 keeps thread_local objects in emulated TLS, and both the emulated storage and the
// C++ thread-exit destructors are freed through thread keys, which run in the order the keys
// were made. The storage key comes into being at the first thread_local access and the
// destructor key at the first thread_local with a destructor, so by default the storage of a
// server thread is freed before its thread_local objects are destroyed, and those destructors
// then read freed memory. Registering one empty destructor before any static initializer runs
// makes the destructor key first, so destructors run while their storage still exists.
void nothingAtThreadExit(void*) {}
__attribute__((constructor(101))) void orderThreadExitBeforeStorageRelease() {
  __cxxabiv1::__cxa_thread_atexit(&nothingAtThreadExit, nullptr, nullptr);
}

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One TransmitFile call takes a 32-bit byte count; sections are sent in pieces of this size.
constexpr std::int64_t transmitPiece = std::int64_t{1} << 30;

// Sends up to one piece of a file with TransmitFile; the completion arrives through the
// socket's I/O completion port like any other overlapped operation.
template <typename Token>
auto asyncTransmit(asio::ip::tcp::socket& socket, HANDLE file, std::int64_t offset, DWORD count,
                   Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
      [&socket, file, offset, count](auto handler) {
        asio::windows::overlapped_ptr operation(socket.get_executor(), std::move(handler));
        OVERLAPPED* at = operation.get();
        at->Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
        at->OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        BOOL ok = ::TransmitFile(socket.native_handle(), file, count, 0, at, nullptr, 0);
        DWORD code = ::WSAGetLastError();
        if (!ok && code != ERROR_IO_PENDING && code != WSA_IO_PENDING)
          operation.complete(asio::error_code(static_cast<int>(code), asio::system_category()), 0);
        else
          operation.release();  // also on immediate success: the port still reports it
      },
      token);
}

}  // namespace

void setListenerOptions(asio::ip::tcp::acceptor&) {
  // No address-reuse option: on Windows SO_REUSEADDR would let a second program bind the
  // same port while this one listens.
}

void tuneAcceptedSocket(asio::ip::tcp::socket& socket) {
  SOCKET s = socket.native_handle();
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  // Idle time and interval in one call, on every Windows version (TCP_KEEPIDLE and
  // TCP_KEEPINTVL exist only from Windows 10 1709 on).
  tcp_keepalive values{1, 15'000, 15'000};
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
}

bool isTemporaryAcceptFailure(int code) {
  switch (code) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return true;
    default:
      return false;
  }
}

unsigned usableProcessorCount() {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) &&
      processMask != 0) {
    // An unrestricted process may run on every group of a machine with more than 64
    // processors; one mask only describes the first group.
    if (processMask == systemMask) {
      DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
      if (all > 0) return static_cast<unsigned>(all);
    }
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(processMask)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int moreDataFlag() { return 0; }  // Windows has no such flag; Nagle is off anyway

bool hasUnreadInput(asio::ip::tcp::socket& socket) {
  u_long pending = 0;
  return ::ioctlsocket(socket.native_handle(), FIONREAD, &pending) == 0 && pending > 0;
}

asio::awaitable<SendOutcome> sendFileSection(asio::ip::tcp::socket& socket,
                                             const EntryHandle& file, std::int64_t offset,
                                             std::int64_t length) {
  return windows::sendFileSectionInPieces(socket, file, offset, length, transmitPiece);
}

asio::awaitable<SendOutcome> windows::sendFileSectionInPieces(asio::ip::tcp::socket& socket,
                                                              const EntryHandle& file,
                                                              std::int64_t offset,
                                                              std::int64_t length,
                                                              std::int64_t pieceSize) {
  HANDLE handle = reinterpret_cast<HANDLE>(file.native());
  std::int64_t position = offset;
  std::int64_t remaining = length;
  while (remaining > 0) {
    const DWORD piece = static_cast<DWORD>(std::min(remaining, pieceSize));
    auto [ec, sent] = co_await asyncTransmit(socket, handle, position, piece, asTuple);
    if (ec) {
      const int code = ec.value();
      // A socket from a layered provider may not take TransmitFile; nothing was sent then.
      if (code == WSAEOPNOTSUPP || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION)
        co_return co_await copyFileSection(socket, file, position, remaining);
      co_return SendOutcome::failed;
    }
    // TransmitFile stops at the end of the file and reports success with what it sent.
    if (sent == 0) co_return SendOutcome::fileEndedEarly;
    position += static_cast<std::int64_t>(sent);
    remaining -= static_cast<std::int64_t>(sent);
    if (sent < piece) co_return SendOutcome::fileEndedEarly;
  }
  co_return SendOutcome::complete;
}

}  // namespace cobaltine::platform
