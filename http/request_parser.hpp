#pragma once
// The request parser: a pure function over the bytes received so far.
//
// It is handed everything that has arrived since the request began (it may be called again
// with more). It reads the request line and the header section, checks them, and says how the
// body is framed; it never reads the body itself (see ChunkedBodySkipper).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.hpp"

namespace cobaltine::http {

// Largest request line plus header section, and how far past it the server reads before
// refusing.
inline constexpr std::size_t maxHeaderBytes = 1 << 20;
inline constexpr std::size_t headerSlackBytes = 4096;

enum class Refusal {
  none,
  headerTooLarge,              // 431, then half-close and a 500 ms wait
  unsupportedTransferCoding,   // 501
  unsupportedVersion,          // 505
  missingHost,                 // 400 "missing required Host header"
  malformedHost,               // 400 "malformed Host header"
  invalidHeaderName,           // 400 "invalid header name"
  invalidHeaderValue,          // 400 "invalid header value"
  badRequest,                  // 400 Bad Request (every other malformed request)
  expectationFailed,           // 417
};

// The exact bytes the server sends for a refusal; the connection is closed afterwards.
std::string_view refusalBytes(Refusal refusal);

struct BodyFraming {
  enum class Kind { none, length, chunked } kind = Kind::none;
  std::uint64_t length = 0;  // for Kind::length
};

struct ParseResult {
  enum class Status { complete, needMore, refused } status = Status::needMore;
  std::size_t consumed = 0;  // bytes of request line and header section, when complete
  Refusal refusal = Refusal::none;
  BodyFraming body;
  bool keepAlive = false;       // what the request's version and Connection field allow
  bool expectContinue = false;  // Expect: 100-continue
};

// Parses one request from the start of `input` into `request` (views point into `input`).
ParseResult parseRequest(std::string_view input, Request& request);

// Reads and discards a chunked body (RFC 9112 section 7.1): sizes, extensions, data and
// trailers. Incremental: feed it bytes as they come.
class ChunkedBodySkipper {
 public:
  struct Step {
    std::size_t consumed = 0;  // bytes of the input used up
    bool done = false;         // the last chunk and the trailer section are through
    bool malformed = false;    // the body cannot be read; the connection must close
  };
  Step feed(std::string_view input);

 private:
  enum class State { size, extension, sizeLineEnd, data, dataEnd, trailer, trailerLineEnd };
  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  int sizeDigits_ = 0;
  bool lastChunk_ = false;
  bool trailerLineEmpty_ = true;
  // implementation details may be extended by the parser's owner
};

}  // namespace cobaltine::http
