/*
 * Turns Windows error codes, enumeration attributes and FILETIME counts into the program's failure
 * classes, folder flags and instants, using plain arithmetic and bit tests with no shared state.
 */
#include "platform/windows/file_records.hpp"

#include <limits>

namespace cobaltine::platform::windows {

FailureClass failureClassFor(std::uint32_t code) {
  switch (code) {
    case 2:   // ERROR_FILE_NOT_FOUND
    case 3:   // ERROR_PATH_NOT_FOUND
    case 53:  // ERROR_BAD_NETPATH
      return FailureClass::notFound;
    case 5:  // ERROR_ACCESS_DENIED
      return FailureClass::accessDenied;
    default:
      return FailureClass::other;
  }
}

bool isListedAsFolder(std::uint32_t attributes, std::uint32_t reparseTag) {
  constexpr std::uint32_t directory = 0x10;       // FILE_ATTRIBUTE_DIRECTORY
  constexpr std::uint32_t reparsePoint = 0x400;   // FILE_ATTRIBUTE_REPARSE_POINT
  constexpr std::uint32_t symlinkTag = 0xA000000C;
  constexpr std::uint32_t mountPointTag = 0xA0000003;
  if ((attributes & directory) == 0) return false;
  // The tag is compared only when the reparse bit is set, since the tag value means nothing for
  // other entries.
  if ((attributes & reparsePoint) != 0 && (reparseTag == symlinkTag || reparseTag == mountPointTag))
    return false;
  return true;
}

std::optional<FileTime> fileTimeFromTicks(std::uint64_t ticks) {
  // 1601-01-01 to 1970-01-01 in 100 ns units.
  constexpr std::int64_t unixEpochTicks = 116'444'736'000'000'000;
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 100;
  // Larger counts would turn negative when cast to a signed value.
  if (ticks > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  // For example, 116'444'736'000'000'000 ticks gives 0, the 1970 instant.
  const std::int64_t sinceEpoch = static_cast<std::int64_t>(ticks) - unixEpochTicks;
  if (sinceEpoch > limit || sinceEpoch < -limit) return std::nullopt;
  return FileTime(std::chrono::nanoseconds(sinceEpoch * 100));
}

}  // namespace cobaltine::platform::windows
