#pragma once
// The default request router and the file-serving handler over the served folder.

#include <functional>
#include <string>
#include <string_view>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "platform/file_system.hpp"
#include "platform/result.hpp"

namespace cobaltine::fileserver {

using RequestHandler = std::function<void(http::Request&, http::Reply&)>;

// The route table: written before serving starts, read under a shared lock afterwards.
void registerRoute(std::string pattern, RequestHandler handler);
// Routes one request; the reply is complete when it returns.
void routeRequest(http::Request& request, http::Reply& reply);

// Canonical form of a decoded request path: begins with "/", no empty, "." or ".." element,
// ends in "/" exactly when the path did (or is the root).
std::string canonicalRequestPath(std::string_view path);
// Lexical cleaning of a slash-separated path; never looks at the disk.
std::string cleanSlashPath(std::string_view path);

// The file-serving handler over a served folder.
RequestHandler makeFileServingHandler(const platform::FileSystem& files);
void serveFileRequest(const platform::FileSystem& files, http::Request& request,
                      http::Reply& reply);

// The name check of a cleaned name that begins with "/": refuses invalid UTF-8, NUL,
// backslash, colon and reserved device names.
bool checkServedName(const platform::FileSystem& files, std::string_view name);
bool isReservedDeviceName(std::string_view stem);

// Opens a name below the served folder ("/" is the folder itself).
Result<platform::EntryHandle, platform::FileError> openServedName(
    const platform::FileSystem& files, std::string_view name);

}  // namespace cobaltine::fileserver
