#pragma once
// The replies shared by the file-serving units: error response and the two redirects.

#include <string_view>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "platform/file_system.hpp"

namespace cobaltine::fileserver {

struct ErrorStatus {
  std::string_view text;
  int status;
};

// 404 "404 page not found", 403 "403 Forbidden", or 500 "500 Internal Server Error".
ErrorStatus statusForError(const platform::FileError& error);

// text/plain error reply: nosniff, the status, and the text plus a line feed as body. Fields
// already set (Allow, Last-Modified) go out with it.
void sendErrorResponse(http::Reply& reply, std::string_view text, int status);

// 301 to a relative target, the raw query appended; nothing is escaped.
void sendLocalRedirect(http::Reply& reply, const http::Request& request,
                       std::string_view target);

// 301 to a canonical request path in escaped form, with an HTML body for GET.
void sendCleanPathRedirect(http::Reply& reply, const http::Request& request,
                           std::string_view canonicalPath);

}  // namespace cobaltine::fileserver
