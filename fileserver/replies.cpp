#include "fileserver/replies.hpp"

#include <string>

#include "fileserver/escaping.hpp"

namespace cobaltine::fileserver {

ErrorStatus statusForError(const platform::FileError& error) {
  switch (error.failureClass) {
    case platform::FailureClass::notFound:
      return {"404 page not found", 404};
    case platform::FailureClass::accessDenied:
      return {"403 Forbidden", 403};
    case platform::FailureClass::other:
      break;
  }
  return {"500 Internal Server Error", 500};
}

void sendErrorResponse(http::Reply& reply, std::string_view text, int status) {
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.sendStatus(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  reply.write(body);
}

void sendLocalRedirect(http::Reply& reply, const http::Request& request,
                       std::string_view target) {
  // The target comes from a decoded path, so a name may hold "%", "#" or "?". Written raw,
  // a client would read them as an escape, a fragment or a query and land somewhere else
  // ("#1 folder/" would even redirect to itself forever), so exactly these three are
  // escaped. Everything else stays as it is; clients escape blanks and non-ASCII bytes
  // themselves.
  std::string location;
  location.reserve(target.size() + request.rawQuery.size() + 1);
  for (char c : target) {
    switch (c) {
      case '%': location.append("%25"); break;
      case '#': location.append("%23"); break;
      case '?': location.append("%3F"); break;
      default: location += c;
    }
  }
  if (!request.rawQuery.empty()) location.append("?").append(request.rawQuery);
  reply.setHeader("Location", location);
  reply.sendStatus(301);
}

void sendCleanPathRedirect(http::Reply& reply, const http::Request& request,
                           std::string_view canonicalPath) {
  std::string target;
  appendEscapedPath(target, canonicalPath);
  if (!request.rawQuery.empty()) target.append("?").append(request.rawQuery);

  // The path is fully escaped by now; only the raw query can still hold bytes of 80 and up,
  // and a Location field must be ASCII.
  static constexpr char hex[] = "0123456789abcdef";
  std::string location;
  location.reserve(target.size());
  for (char c : target) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      location += c;
    } else {
      location += '%';
      location += hex[byte >> 4];
      location += hex[byte & 0x0F];
    }
  }

  reply.setHeader("Location", location);
  bool getOrHead = request.method == "GET" || request.method == "HEAD";
  if (getOrHead) reply.setHeader("Content-Type", "text/html; charset=utf-8");
  reply.sendStatus(301);
  if (request.method == "GET") {
    std::string body = "<a href=\"";
    appendHtmlEscaped(body, target);
    body.append("\">Moved Permanently</a>.\n\n");
    reply.write(body);
  }
}

}  // namespace cobaltine::fileserver
