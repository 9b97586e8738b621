#include "http/request_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace cobaltine::http {
namespace {

using CharTable = std::array<bool, 256>;

constexpr CharTable makeTable(std::string_view extra, bool alphanumerics) {
  CharTable table{};
  if (alphanumerics) {
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  }
  for (char c : extra) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// tchar of RFC 9110 section 5.6.2.
constexpr CharTable tokenChars = makeTable("!#$%&'*+-.^_`|~", true);
// reg-name, IP-literal and port characters of RFC 3986 section 3.2 ("%" is checked for two
// hex digits separately).
constexpr CharTable hostChars = makeTable("-._~!$&'()*+,;=:[]%", true);
// The authority of an absolute-form target may also carry userinfo.
constexpr CharTable authorityChars = makeTable("-._~!$&'()*+,;=:[]%@", true);
constexpr CharTable schemeChars = makeTable("+-.", true);

constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allIn(std::string_view text, const CharTable& table) {
  for (char c : text)
    if (!table[static_cast<unsigned char>(c)]) return false;
  return true;
}

bool isToken(std::string_view text) { return !text.empty() && allIn(text, tokenChars); }

// Every "%" is followed by two hex digits.
bool escapesWellFormed(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A field value holds no control bytes other than HTAB, and no DEL (RFC 9110 section 5.5).
bool validFieldValue(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Host = uri-host [ ":" port ] (RFC 9110 section 7.2); empty is allowed.
bool validHost(std::string_view host) {
  return allIn(host, hostChars) && escapesWellFormed(host);
}

// Calls `each` with every element of a comma-separated list, blanks trimmed, empty ones skipped.
template <class F>
void forEachListElement(std::string_view list, F&& each) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view element = trimBlanks(list.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Writes the percent-decoded `raw` into `out`; false on a malformed escape.
bool decodePath(std::string_view raw, std::string& out) {
  out.clear();
  std::size_t percent = raw.find('%');
  if (percent == std::string_view::npos) {
    out.assign(raw);
    return true;
  }
  out.reserve(raw.size());
  std::size_t from = 0;
  while (percent != std::string_view::npos) {
    if (percent + 2 >= raw.size()) return false;
    const int high = hexValue(raw[percent + 1]);
    const int low = hexValue(raw[percent + 2]);
    if (high < 0 || low < 0) return false;
    out.append(raw.substr(from, percent - from));
    out.push_back(static_cast<char>(high * 16 + low));
    from = percent + 3;
    percent = raw.find('%', from);
  }
  out.append(raw.substr(from));
  return true;
}

// authority-form = uri-host ":" port (RFC 9112 section 3.2.3).
bool validAuthorityForm(std::string_view target) {
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = target.substr(colon + 1);
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return validHost(target.substr(0, colon));
}

// Fills the path and raw query from the request-target (RFC 9112 section 3.2); false when the
// target is malformed.
bool parseTarget(std::string_view method, std::string_view target, Request& request) {
  request.path.clear();
  request.rawQuery = {};
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    // Fragments are never part of a request-target; bytes of 0x80 and above are kept as sent.
    if (c <= 0x20 || c == 0x7F || c == '#') return false;
  }
  if (target == "*") return true;

  std::string_view beforeQuery = target;
  if (const std::size_t question = target.find('?'); question != std::string_view::npos) {
    beforeQuery = target.substr(0, question);
    request.rawQuery = target.substr(question + 1);
  }
  if (target.front() == '/') return decodePath(beforeQuery, request.path);

  if (method == "CONNECT") {
    request.rawQuery = {};
    return validAuthorityForm(target);
  }

  // absolute-form: scheme "://" authority path-abempty [ "?" query ]
  const std::size_t colon = beforeQuery.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = beforeQuery.substr(0, colon);
  const char first = scheme.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  if (!allIn(scheme, schemeChars)) return false;
  std::string_view rest = beforeQuery.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (!allIn(authority, authorityChars) || !escapesWellFormed(authority)) return false;
  if (slash == std::string_view::npos) return true;  // no path: it stays empty
  return decodePath(rest.substr(slash), request.path);
}

ParseResult refuse(Refusal refusal) {
  ParseResult result;
  result.status = ParseResult::Status::refused;
  result.refusal = refusal;
  return result;
}

enum class HeadScan { found, needMore, tooLarge };

// Finds the end of the header section: the first empty line after the request line, lines
// ending in CRLF or a bare LF (RFC 9112 section 2.2). Only the first maxHeaderBytes +
// headerSlackBytes bytes are looked at; an end beyond them is over the limit anyway.
HeadScan findHeadEnd(std::string_view input, HeaderScan& scan, std::size_t& end) {
  const std::string_view window =
      input.substr(0, std::min(input.size(), maxHeaderBytes + headerSlackBytes));
  const HeadScan notFound =
      input.size() > maxHeaderBytes + headerSlackBytes ? HeadScan::tooLarge : HeadScan::needMore;
  if (scan.scanned > window.size()) scan = HeaderScan{};

  if (!scan.startFound) {
    // Empty lines before the request line are skipped (RFC 9112 section 2.2).
    std::size_t p = scan.scanned;
    while (p < window.size()) {
      if (window[p] == '\n') {
        ++p;
      } else if (window[p] == '\r' && p + 1 == window.size()) {
        break;
      } else if (window[p] == '\r' && window[p + 1] == '\n') {
        p += 2;
      } else {
        scan.startFound = true;
        scan.requestStart = p;
        break;
      }
    }
    scan.scanned = p;
    if (!scan.startFound) return notFound;
  }

  std::size_t p = scan.scanned;
  while (p < window.size()) {
    const void* found = std::memchr(window.data() + p, '\n', window.size() - p);
    if (found == nullptr) {
      scan.scanned = window.size();
      return notFound;
    }
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - window.data());
    if (lf + 1 == window.size()) {
      scan.scanned = lf;
      return notFound;
    }
    if (window[lf + 1] == '\n') {
      end = lf + 2;
      scan.scanned = lf;
      return HeadScan::found;
    }
    if (window[lf + 1] == '\r') {
      if (lf + 2 == window.size()) {
        scan.scanned = lf;
        return notFound;
      }
      if (window[lf + 2] == '\n') {
        end = lf + 3;
        scan.scanned = lf;
        return HeadScan::found;
      }
    }
    p = lf + 1;
  }
  scan.scanned = window.size();
  return notFound;
}

// Takes the next line off `head` (which ends with the empty line), without its CRLF or LF.
// False when the line holds a CR that is not part of its line end.
bool nextLine(std::string_view& head, std::string_view& line) {
  const std::size_t lf = head.find('\n');  // always found: the head ends with a line end
  line = head.substr(0, lf);
  head.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::memchr(line.data(), '\r', line.size()) == nullptr;
}

// Content-Length = 1*DIGIT (RFC 9110 section 8.6), fitting in 64 bits.
bool parseContentLength(std::string_view value, std::uint64_t& length) {
  if (value.empty() || value.size() > 20) return false;
  std::uint64_t total = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (total > (UINT64_MAX - digit) / 10) return false;
    total = total * 10 + digit;
  }
  length = total;
  return true;
}

}  // namespace

std::string_view refusalBytes(Refusal refusal) {
#define COBALTINE_PLAIN_HEADERS "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define COBALTINE_WITH_REASON(code, text, reason) \
  "HTTP/1.1 " code " " text ": " reason "\r\n" COBALTINE_PLAIN_HEADERS code " " text ": " reason
  switch (refusal) {
    case Refusal::none:
      return {};
    case Refusal::headerTooLarge:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\n" COBALTINE_PLAIN_HEADERS
             "431 Request Header Fields Too Large";
    case Refusal::unsupportedTransferCoding:
      return "HTTP/1.1 501 Not Implemented\r\n" COBALTINE_PLAIN_HEADERS
             "Unsupported transfer encoding";
    case Refusal::unsupportedVersion:
      return COBALTINE_WITH_REASON("505", "HTTP Version Not Supported", "unsupported protocol version");
    case Refusal::missingHost:
      return COBALTINE_WITH_REASON("400", "Bad Request", "missing required Host header");
    case Refusal::malformedHost:
      return COBALTINE_WITH_REASON("400", "Bad Request", "malformed Host header");
    case Refusal::invalidHeaderName:
      return COBALTINE_WITH_REASON("400", "Bad Request", "invalid header name");
    case Refusal::invalidHeaderValue:
      return COBALTINE_WITH_REASON("400", "Bad Request", "invalid header value");
    case Refusal::badRequest:
      return "HTTP/1.1 400 Bad Request\r\n" COBALTINE_PLAIN_HEADERS "400 Bad Request";
    case Refusal::expectationFailed:
      return "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n\r\n";
  }
#undef COBALTINE_WITH_REASON
#undef COBALTINE_PLAIN_HEADERS
  return {};
}

ParseResult parseRequest(std::string_view input, Request& request) {
  HeaderScan scan;
  return parseRequest(input, request, scan);
}

ParseResult parseRequest(std::string_view input, Request& request, HeaderScan& scan) {
  std::size_t end = 0;
  switch (findHeadEnd(input, scan, end)) {
    case HeadScan::needMore:
      return {};
    case HeadScan::tooLarge:
      return refuse(Refusal::headerTooLarge);
    case HeadScan::found:
      break;
  }
  if (end > maxHeaderBytes) return refuse(Refusal::headerTooLarge);
  std::string_view head = input.substr(scan.requestStart, end - scan.requestStart);

  // request-line = method SP request-target SP HTTP-version (RFC 9112 section 3)
  std::string_view line;
  if (!nextLine(head, line)) return refuse(Refusal::badRequest);
  const std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return refuse(Refusal::badRequest);
  const std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return refuse(Refusal::badRequest);
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  if (!isToken(method) || target.empty()) return refuse(Refusal::badRequest);
  // HTTP-version = "HTTP/" DIGIT "." DIGIT (RFC 9112 section 2.3)
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' || version[5] > '9' ||
      version[6] != '.' || version[7] < '0' || version[7] > '9')
    return refuse(Refusal::badRequest);

  request.method = method;
  request.target = target;
  request.versionMajor = version[5] - '0';
  request.versionMinor = version[7] - '0';
  request.headers.clear();

  if (request.versionMajor != 1) {
    // The HTTP/2 connection preface begins with "PRI * HTTP/2.0" and an empty header section
    // (RFC 9113 section 3.4). It is handed on as a request of its own so that it gets a
    // reply; the bytes after it are never read, since the connection closes.
    const bool preface = method == "PRI" && target == "*" && request.versionMajor == 2 &&
                         request.versionMinor == 0 && head.find('\n') == head.size() - 1;
    if (!preface) return refuse(Refusal::unsupportedVersion);
    if (!nextLine(head, line)) return refuse(Refusal::badRequest);
    request.path.clear();
    request.rawQuery = {};
    ParseResult result;
    result.status = ParseResult::Status::complete;
    result.consumed = end;
    return result;
  }

  if (!parseTarget(method, target, request)) return refuse(Refusal::badRequest);

  std::size_t hostLines = 0;
  bool hostMalformed = false;
  bool framingBad = false;
  bool haveLength = false;
  std::uint64_t length = 0;
  std::size_t transferEncodingLines = 0;
  bool chunked = false;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
  bool expectContinue = false;
  bool expectOther = false;

  // Header fields (RFC 9112 section 5), up to the empty line.
  for (;;) {
    if (!nextLine(head, line)) return refuse(Refusal::badRequest);
    if (line.empty()) break;
    // Obsolete line folding, or blanks before the first field (RFC 9112 sections 2.2, 5.2).
    if (isBlank(line.front())) return refuse(Refusal::badRequest);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(Refusal::badRequest);
    const std::string_view name = line.substr(0, colon);
    // Blanks between the name and the colon make the name invalid (RFC 9112 section 5.1).
    if (!isToken(name)) return refuse(Refusal::invalidHeaderName);
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!validFieldValue(value)) return refuse(Refusal::invalidHeaderValue);
    request.headers.push_back(HeaderField{name, value});

    switch (name.size()) {
      case 4:
        if (equalsIgnoringCase(name, "host")) {
          ++hostLines;
          if (!validHost(value)) hostMalformed = true;
        }
        break;
      case 6:
        if (equalsIgnoringCase(name, "expect") && !value.empty()) {
          if (equalsIgnoringCase(value, "100-continue"))
            expectContinue = true;
          else
            expectOther = true;
        }
        break;
      case 10:
        if (equalsIgnoringCase(name, "connection")) {
          forEachListElement(value, [&](std::string_view option) {
            if (equalsIgnoringCase(option, "close")) connectionClose = true;
            if (equalsIgnoringCase(option, "keep-alive")) connectionKeepAlive = true;
          });
        }
        break;
      case 14:
        if (equalsIgnoringCase(name, "content-length")) {
          std::uint64_t lineLength = 0;
          if (!parseContentLength(value, lineLength) || (haveLength && lineLength != length))
            framingBad = true;
          haveLength = true;
          length = lineLength;
        }
        break;
      case 17:
        if (equalsIgnoringCase(name, "transfer-encoding")) {
          ++transferEncodingLines;
          chunked = equalsIgnoringCase(value, "chunked");
        }
        break;
      default:
        break;
    }
  }

  if (request.atLeastHttp11() && hostLines == 0) return refuse(Refusal::missingHost);
  if (hostLines > 1 || hostMalformed) return refuse(Refusal::malformedHost);

  // Message body length (RFC 9112 section 6.3), strictly: anything that two readers could
  // frame differently is refused, so no second request can hide in a body.
  ParseResult result;
  if (transferEncodingLines > 0) {
    if (haveLength) return refuse(Refusal::badRequest);
    if (transferEncodingLines > 1 || !chunked) return refuse(Refusal::unsupportedTransferCoding);
    result.body.kind = BodyFraming::Kind::chunked;
  } else if (haveLength) {
    if (framingBad) return refuse(Refusal::badRequest);
    result.body.kind = BodyFraming::Kind::length;
    result.body.length = length;
  }

  if (expectOther) return refuse(Refusal::expectationFailed);
  // A 100-continue expectation in an HTTP/1.0 request is ignored (RFC 9110 section 10.1.1).
  result.expectContinue = expectContinue && request.atLeastHttp11();

  if (request.atLeastHttp11())
    result.keepAlive = !connectionClose;
  else
    result.keepAlive = connectionKeepAlive && !connectionClose;
  // Transfer-Encoding in an HTTP/1.0 request means faulty framing: the body is read, then the
  // connection closes (RFC 9112 section 6.1).
  if (!request.atLeastHttp11() && transferEncodingLines > 0) result.keepAlive = false;

  result.status = ParseResult::Status::complete;
  result.consumed = end;
  return result;
}

ChunkedBodySkipper::Step ChunkedBodySkipper::feed(std::string_view input) {
  Step step;
  std::size_t i = 0;
  auto lineDone = [this] {
    lineBytes_ = 0;
    sizeDigits_ = 0;
    if (remaining_ == 0) {
      state_ = State::trailer;  // the last chunk: the trailer section follows
      trailerLineEmpty_ = true;
    } else {
      state_ = State::data;
    }
  };

  while (i < input.size() && state_ != State::done && state_ != State::malformed) {
    const char c = input[i];
    const auto byte = static_cast<unsigned char>(c);
    switch (state_) {
      case State::size:
        if (const int digit = hexValue(c); digit >= 0) {
          // Sixteen hex digits fill 64 bits, so a seventeenth could only overflow.
          if (sizeDigits_ == 16) {
            state_ = State::malformed;
            break;
          }
          remaining_ = remaining_ << 4 | static_cast<std::uint64_t>(digit);
          ++sizeDigits_;
          ++lineBytes_;
          ++i;
        } else if (sizeDigits_ == 0) {
          state_ = State::malformed;
        } else if (c == ';') {
          state_ = State::extension;
          ++i;
        } else if (isBlank(c)) {
          state_ = State::sizeBlank;
          ++i;
        } else if (c == '\r') {
          state_ = State::sizeLineEnd;
          ++i;
        } else if (c == '\n') {
          lineDone();
          ++i;
        } else {
          state_ = State::malformed;
        }
        break;
      case State::sizeBlank:
        // chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
        if (c == ';') {
          state_ = State::extension;
        } else if (!isBlank(c)) {
          state_ = State::malformed;
          break;
        }
        ++lineBytes_;
        ++i;
        break;
      case State::extension:
        if (c == '\r') {
          state_ = State::sizeLineEnd;
        } else if (c == '\n') {
          lineDone();
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
          state_ = State::malformed;
          break;
        } else {
          ++lineBytes_;
        }
        ++i;
        break;
      case State::sizeLineEnd:
        if (c != '\n') {
          state_ = State::malformed;
          break;
        }
        lineDone();
        ++i;
        break;
      case State::data: {
        const std::uint64_t available = input.size() - i;
        const std::size_t take = static_cast<std::size_t>(std::min(remaining_, available));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::dataEnd;
        break;
      }
      case State::dataEnd:
        if (c == '\r') {
          state_ = State::dataEndLf;
        } else if (c == '\n') {
          state_ = State::size;
        } else {
          state_ = State::malformed;
          break;
        }
        ++i;
        break;
      case State::dataEndLf:
        if (c != '\n') {
          state_ = State::malformed;
          break;
        }
        state_ = State::size;
        ++i;
        break;
      case State::trailer:
        if (c == '\r') {
          state_ = State::trailerLineEnd;
        } else if (c == '\n') {
          if (trailerLineEmpty_) {
            state_ = State::done;
          } else {
            trailerLineEmpty_ = true;
            lineBytes_ = 0;
          }
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
          state_ = State::malformed;
          break;
        } else {
          trailerLineEmpty_ = false;
          ++lineBytes_;
        }
        ++i;
        break;
      case State::trailerLineEnd:
        if (c != '\n') {
          state_ = State::malformed;
          break;
        }
        if (trailerLineEmpty_) {
          state_ = State::done;
        } else {
          state_ = State::trailer;
          trailerLineEmpty_ = true;
          lineBytes_ = 0;
        }
        ++i;
        break;
      case State::done:
      case State::malformed:
        break;
    }
    if (lineBytes_ > maxLineBytes) state_ = State::malformed;
  }

  step.consumed = i;
  step.done = state_ == State::done;
  step.malformed = state_ == State::malformed;
  return step;
}

}  // namespace cobaltine::http
