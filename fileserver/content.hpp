#pragma once
// The reply for a regular file: full content, one range, or multipart/byteranges.

#include <cstddef>
#include <span>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "platform/file_system.hpp"
#include "platform/result.hpp"
#include "platform/secure_random.hpp"

namespace cobaltine::fileserver {

// Writes the whole reply: Last-Modified and the preconditions, the content type (by extension,
// else sniffed from the first bytes), then 200 with the full content, 206 with one range, 206
// with a multipart/byteranges body, or 416/500 as an error response. Content-Length is always
// set. Body bytes are sections of `file`, so `file` must stay open until the reply is complete
// (the reply or the caller owns it). For HEAD the headers are the same and no body is added.
// When no multipart boundary can be drawn, the reply is abandoned before any status.
void serveFileContent(http::Reply& reply, const http::Request& request,
                      const platform::FileFacts& facts, const platform::EntryHandle& file);

// Where the random bytes of a multipart boundary come from.
using RandomFill = Result<void, platform::RandomError> (*)(std::span<std::byte> buffer);

// The same, with the boundary drawn from `randomFill` instead of the system source.
void serveFileContent(http::Reply& reply, const http::Request& request,
                      const platform::FileFacts& facts, const platform::EntryHandle& file,
                      RandomFill randomFill);

}  // namespace cobaltine::fileserver
