#pragma once
// The pure pieces of the Windows file-system backend: how system records and codes become the
// program's values. Kept apart from the system calls so each rule can be checked on its own.

#include <cstdint>
#include <optional>

#include "platform/file_system.hpp"

namespace cobaltine::platform::windows {

// 2 (file not found), 3 (path not found) and 53 (bad network path) are not found; 5 (access
// denied) is access denied; every other code is other.
FailureClass failureClassFor(std::uint32_t code);

// Whether an enumerated entry is listed as a folder: it has the directory attribute and is
// not a symbolic link (reparse tag A000000C) or junction (A0000003). Entries with any other
// reparse tag keep their directory attribute.
bool isListedAsFolder(std::uint32_t attributes, std::uint32_t reparseTag);

// A FILETIME count (100 ns units since 1601-01-01 UTC) as an instant; nullopt when the
// instant cannot be held in nanoseconds since 1970 (before 1677 or after 2262, which is where
// a zero FILETIME lands).
std::optional<FileTime> fileTimeFromTicks(std::uint64_t ticks);

}  // namespace cobaltine::platform::windows
