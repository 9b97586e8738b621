// The range parser on arbitrary headers and sizes. Every range it returns must lie wholly
// inside the file, and the multipart length must cover at least the ranges' bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fileserver/byte_ranges.hpp"

using cobaltine::fileserver::ByteRange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 8 bytes choose the file size (small sizes are the interesting ones most of the
  // time, so the high bit picks between a full 63-bit size and a small one).
  if (size < 8) return 0;
  std::uint64_t raw;
  std::memcpy(&raw, data, 8);
  std::int64_t fileSize = (raw >> 63) ? static_cast<std::int64_t>(raw & 0x7fffffffffffffffULL)
                                      : static_cast<std::int64_t>(raw % 1000);
  std::string_view spec(reinterpret_cast<const char*>(data + 8), size - 8);

  auto result = cobaltine::fileserver::parseRangeSpec(spec, fileSize);
  if (!result) return 0;
  std::int64_t sum = 0;
  for (const ByteRange& range : result.value()) {
    if (range.length < 1 || range.first < 0 || range.last() > fileSize - 1) std::abort();
    if (range.length > fileSize - sum) return 0;  // too much to lay out; served in full
    sum += range.length;
  }
  if (fileSize < (std::int64_t{1} << 50) &&
      cobaltine::fileserver::multipartLength(result.value(), "text/plain", fileSize) <= sum)
    std::abort();
  return 0;
}
