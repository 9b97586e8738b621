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
//
// Returns complete once the whole header section has arrived and passed every check (`consumed`
// is then the length of the request line and header section, leading empty lines included);
// needMore while the end of the header section has not arrived; refused with the reason
// otherwise. Refusals are only given once the header section is whole (or over the size
// limit), so a prefix of any request gives needMore. The request's header vector and path
// string are cleared and refilled, keeping their capacity.
ParseResult parseRequest(std::string_view input, Request& request);

// Where the search for the end of the header section stopped. A caller that hands the parser
// the same growing input again and again keeps one of these per request, so each call only
// looks at the bytes that are new; it starts from a default value for every request.
struct HeaderScan {
  std::size_t scanned = 0;       // resume the search here
  std::size_t requestStart = 0;  // after the empty lines that may precede the request line
  bool startFound = false;
};

// The same as above, resuming the search where `scan` says. Gives exactly the results of the
// two-argument form as long as `input` only ever grows by appending.
ParseResult parseRequest(std::string_view input, Request& request, HeaderScan& scan);

// Reads and discards a chunked body (RFC 9112 section 7.1): sizes, extensions, data and
// trailers. Incremental: feed it bytes as they come.
class ChunkedBodySkipper {
 public:
  struct Step {
    std::size_t consumed = 0;  // bytes of the input used up
    bool done = false;         // the last chunk and the trailer section are through
    bool malformed = false;    // the body cannot be read; the connection must close
  };
  // Consumes what it can of `input`. Once done, the bytes after `consumed` belong to the next
  // request. Once malformed, every later call reports malformed again.
  Step feed(std::string_view input);

  // Longest chunk-size line (size, blanks and extensions) and longest trailer line accepted.
  static constexpr std::size_t maxLineBytes = 4096;

 private:
  enum class State {
    size,            // hex digits of the chunk size
    sizeBlank,       // blanks after the size, which must lead to an extension
    extension,       // ";" seen: skipping to the end of the line
    sizeLineEnd,     // CR seen, LF expected
    data,            // `remaining_` bytes of chunk data
    dataEnd,         // CR or LF expected after the data
    dataEndLf,       // CR after the data seen, LF expected
    trailer,         // a trailer line, or the empty line that ends the body
    trailerLineEnd,  // CR in the trailer section seen, LF expected
    done,
    malformed,
  };
  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  int sizeDigits_ = 0;
  std::size_t lineBytes_ = 0;
  bool trailerLineEmpty_ = true;
};

}  // namespace cobaltine::http
