/*
 * Turns a finished reply into its status line and header section and decides how its body is
 * delimited. frameReply first settles the Framing from the status, the request facts, any
 * Content-Length the reply set and the body size. It then writes the reply's own fields, a Date
 * field and the fields that this framing needs. Every field value goes through appendField, which
 * escapes control bytes.
 */
#include "http/framing.hpp"

#include <algorithm>
#include <charconv>

#include "http/request.hpp"
#include "http/status_text.hpp"

namespace cobaltine::http {
namespace {

// Twenty-four bytes hold any int64 in decimal, so to_chars always fits here.
void appendNumber(std::string& out, std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

bool isControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // Most values hold no control byte and are appended in one piece; otherwise each control byte
  // other than TAB becomes %XX, so a value of a, CR, LF, b is written as "a%0D%0Ab".
  if (std::none_of(value.begin(), value.end(), isControl)) {
    out.append(value);
    out.append("\r\n");
    return;
  }
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out.append("\r\n");
}

// Only a whole non-negative decimal is accepted: "12a" stops early, "-5" is negative and a value
// past int64 makes from_chars fail, and each of these gives nullopt.
std::optional<std::int64_t> parseLength(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

Framing frameReply(const Reply& reply, const RequestFacts& request, std::string_view dateText,
                   std::string& head) {
  const int status = reply.status();
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  Framing framing;
  framing.keepAlive = request.keepAlive;
  if (auto connection = reply.header("Connection"); connection && equalsIgnoringCase(*connection, "close"))
    framing.keepAlive = false;

  const auto declared = reply.header("Content-Length");
  std::optional<std::int64_t> declaredLength;
  if (declared) declaredLength = parseLength(*declared);
  bool addLength = false;
  bool addChunked = false;

  if (!bodyAllowed) {
    framing.body = Framing::Body::none;
  } else if (declaredLength) {
    framing.body = request.head ? Framing::Body::none : Framing::Body::exact;
    framing.length = *declaredLength;
    // A body shorter than announced can only end with the connection.
    if (!request.head && reply.bodyLength() < *declaredLength) framing.keepAlive = false;
  } else if (reply.bodyLength() <= outputBufferBytes) {
    framing.body = request.head ? Framing::Body::none : Framing::Body::exact;
    framing.length = reply.bodyLength();
    addLength = true;
  } else if (request.head) {
    framing.body = Framing::Body::none;
  } else if (request.http11) {
    framing.body = Framing::Body::chunked;
    addChunked = true;
  } else {
    framing.body = Framing::Body::untilClose;
    framing.keepAlive = false;
  }

  head.clear();
  head.append("HTTP/1.1 ");
  appendNumber(head, status);
  head += ' ';
  head.append(statusText(status));
  head.append("\r\n");
  for (const auto& [name, value] : reply.headers()) {
    // A Content-Length that parseLength refused is left out, so the head never announces a length
    // other than the framing's; a readable one stays and is not added a second time.
    if (declared && !declaredLength && equalsIgnoringCase(name, "Content-Length")) continue;
    // Connection is never copied; the end of the head writes it from the decided keep-alive.
    if (equalsIgnoringCase(name, "Connection")) continue;
    appendField(head, name, value);
  }
  appendField(head, "Date", dateText);
  if (addLength) {
    head.append("Content-Length: ");
    appendNumber(head, framing.length);
    head.append("\r\n");
  }
  if (addChunked) head.append("Transfer-Encoding: chunked\r\n");
  // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so only a departure from
  // the version's default is announced.
  if (!framing.keepAlive && request.http11) head.append("Connection: close\r\n");
  if (framing.keepAlive && !request.http11) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  return framing;
}

}  // namespace cobaltine::http
