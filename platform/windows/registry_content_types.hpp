#pragma once
// The registry side of the host's content types, for any root key (tests use a key of their
// own; the program reads HKEY_CLASSES_ROOT).

#include <windows.h>

#include "platform/host_content_types.hpp"

namespace cobaltine::platform::windows {

// One row per subkey of `root` whose name is at least two bytes long and starts with ".",
// in enumeration order, with its "Content Type" value: a string or expandable string taken as
// stored (no variables expanded) up to its first NUL, else nullopt. A subkey that cannot be
// opened gives no row. A failed enumeration fails the whole read.
Result<std::vector<HostContentTypeRow>, HostContentTypesError> readContentTypesUnder(HKEY root);

}  // namespace cobaltine::platform::windows
