#pragma once
// The system's own text for an error code, for error messages and the process log.

#include <string>

namespace cobaltine::platform {

// The message the system gives for `code` (an errno value on POSIX, a system error code on
// Windows), without trailing line breaks. Never fails: an unknown code still gets a text.
std::string systemMessage(int code);

}  // namespace cobaltine::platform
