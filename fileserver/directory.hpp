#pragma once
// The reply for a folder: its index.html page, or a sorted HTML listing.

#include <string_view>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "platform/file_system.hpp"

namespace cobaltine::fileserver {

// `cleanedName` begins with "/" and has no trailing "/" except for the root.
void serveFolder(const platform::FileSystem& files, http::Request& request, http::Reply& reply,
                 std::string_view cleanedName, const platform::EntryHandle& folder,
                 const platform::EntryAttributes& attributes);

// Reads, sorts and writes the listing, or the 500 "Error reading directory" reply.
void listFolder(const platform::FileSystem& files, http::Reply& reply,
                const http::Request& request, const platform::EntryHandle& folder);

}  // namespace cobaltine::fileserver
