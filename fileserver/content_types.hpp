#pragma once
// Content types by file-name extension: 16 built-in rows with the host's own types laid over
// them, built once on first use and only read afterwards.

#include <string_view>

namespace cobaltine::fileserver {

// The extension of a file name: the suffix from the last "." that stands after the last "/" or
// "\", dot included ("x." gives ".", ".profile" gives ".profile"); empty when there is none.
std::string_view extensionOf(std::string_view name);

// The content type for an extension, or empty when the table has none. The first call builds
// the table; concurrent first callers wait for that one build. An ASCII extension of up to
// 10 bytes is looked up without allocating.
std::string_view typeForExtension(std::string_view extension);

}  // namespace cobaltine::fileserver
