#pragma once
// The reply for a regular file: full content, one range, or multipart/byteranges.

#include "http/reply.hpp"
#include "http/request.hpp"
#include "platform/file_system.hpp"

namespace cobaltine::fileserver {

// Writes the whole reply. `file` must stay open until the reply is complete (the reply or the
// caller owns it).
void serveFileContent(http::Reply& reply, const http::Request& request,
                      const platform::FileFacts& facts, const platform::EntryHandle& file);

}  // namespace cobaltine::fileserver
