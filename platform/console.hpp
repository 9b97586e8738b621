#pragma once
// The program's two output streams. Text is UTF-8; a backend that writes to a console may
// convert it. Failures are ignored.

#include <string_view>

namespace cobaltine::platform {

void writeStandardError(std::string_view bytes);
void writeStandardOutput(std::string_view bytes);

}  // namespace cobaltine::platform
