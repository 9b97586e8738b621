#pragma once
// Content types from a file's first bytes, by an ordered table of signatures.

#include <cstddef>
#include <string_view>

namespace cobaltine::fileserver {

inline constexpr std::size_t sniffWindowSize = 512;

// Only the first 512 bytes are examined. Never empty: "application/octet-stream" when no row
// matches.
std::string_view sniffContentType(std::string_view firstBytes);

}  // namespace cobaltine::fileserver
