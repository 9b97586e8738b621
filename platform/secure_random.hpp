#pragma once
// The operating system's cryptographically secure random source.

#include <cstddef>
#include <span>
#include <string>

#include "platform/result.hpp"

namespace cobaltine::platform {

struct RandomError {
  std::string text;  // the system step that failed and the system's message
};

// Fills every byte of `buffer` from the system source, or reports why it could not. Never
// aborts; a buffer that was only partly filled on failure must not be used.
Result<void, RandomError> fillSecureRandom(std::span<std::byte> buffer);

}  // namespace cobaltine::platform
