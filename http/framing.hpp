#pragma once
// How a finished reply goes on the wire: its head, and how its body is delimited.
//
// A reply that sets no Content-Length and whose body fits the 2,048-byte output buffer gets a
// Content-Length; a longer one is chunked on HTTP/1.1 and ends with the connection on HTTP/1.0.
// HEAD sends no body bytes; past 2,048 it then carries neither a length nor chunking.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/reply.hpp"

namespace cobaltine::http {

inline constexpr std::int64_t outputBufferBytes = 2048;

struct RequestFacts {
  bool head = false;       // method exactly HEAD
  bool http11 = true;      // version 1.1 or later
  bool keepAlive = false;  // what the request and the connection allow
};

struct Framing {
  enum class Body { none, exact, chunked, untilClose } body = Body::none;
  std::int64_t length = 0;  // bytes to send for Body::exact
  bool keepAlive = false;   // whether the connection stays open after this reply
};

// Writes the status line and header section (ending with the blank line) into `head` and
// decides the framing. Header values are written with control bytes percent-escaped, so
// nothing taken from a request or a file name can split the head.
Framing frameReply(const Reply& reply, const RequestFacts& request, std::string_view dateText,
                   std::string& head);

}  // namespace cobaltine::http
