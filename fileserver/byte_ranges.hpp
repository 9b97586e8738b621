#pragma once
// Byte-range specifications (RFC 7233 section 2.1) and the multipart/byteranges layout.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace cobaltine::fileserver {

struct ByteRange {
  std::int64_t first = 0;
  std::int64_t length = 0;  // at least 1; the range lies wholly inside the file
  std::int64_t last() const { return first + length - 1; }
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError { invalid, noOverlap };

// Ranges in the order named, neither sorted nor merged. An empty list means the full content.
Result<std::vector<ByteRange>, RangeError> parseRangeSpec(std::string_view spec,
                                                          std::int64_t size);

// Length of the multipart/byteranges body for these ranges, computed without any file data.
std::int64_t multipartLength(std::span<const ByteRange> ranges, std::string_view contentType,
                             std::int64_t size);

inline constexpr std::size_t boundaryLength = 60;

}  // namespace cobaltine::fileserver
