#include "platform/system_message.hpp"

#include <string.h>

namespace cobaltine::platform {
namespace {

// strerror_r comes in two shapes: the XSI one returns an int and fills the buffer, the GNU
// one returns a pointer that may or may not point into the buffer. Overloads pick the right
// reading whichever the C library declares.
[[maybe_unused]] const char* messageFrom(int result, const char* buffer, int code) {
  if (result != 0) return nullptr;
  (void)code;
  return buffer;
}

[[maybe_unused]] const char* messageFrom(const char* result, const char*, int) {
  return result;
}

}  // namespace

std::string systemMessage(int code) {
  char buffer[256] = {};
  const char* text = messageFrom(::strerror_r(code, buffer, sizeof buffer), buffer, code);
  std::string message = (text != nullptr && *text != '\0')
                            ? std::string(text)
                            : "Unknown error " + std::to_string(code);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
    message.pop_back();
  return message;
}

}  // namespace cobaltine::platform
