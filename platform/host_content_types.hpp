#pragma once
// The host's own table of content types by file-name extension, read once when the
// content-type table is built. On Windows it is the registry (HKEY_CLASSES_ROOT\.ext, value
// "Content Type"); on POSIX systems it is /etc/mime.types.

#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace cobaltine::platform {

struct HostContentTypeRow {
  std::string key;  // the extension as the host names it, dot included (".pdf"), UTF-8
  // The content type as stored; nullopt when the host has no usable text for it (the value is
  // missing or is not a string).
  std::optional<std::string> value;
};

struct HostContentTypesError {
  std::string text;  // the step that failed and the system's message
};

// Every row the host offers, in the host's own order. A failure means that the host's table
// could not be read as a whole, and none of it is to be used.
Result<std::vector<HostContentTypeRow>, HostContentTypesError> readHostContentTypes();

}  // namespace cobaltine::platform
