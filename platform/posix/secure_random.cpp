#include "platform/secure_random.hpp"

#include <cerrno>
#include <cstdlib>

#if defined(__linux__)
#include <sys/random.h>
#endif

#include "platform/system_message.hpp"

namespace cobaltine::platform {

#if defined(__linux__)

Result<void, RandomError> fillSecureRandom(std::span<std::byte> buffer) {
  // getrandom may return fewer bytes than asked for (above 256 bytes, or when a signal arrives
  // while it waits for the pool to be initialised), so keep asking for the rest.
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(RandomError{"getrandom: " + systemMessage(errno)});
    }
    if (n == 0) return fail(RandomError{"getrandom: no bytes delivered"});
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

#else

Result<void, RandomError> fillSecureRandom(std::span<std::byte> buffer) {
  // The BSDs and macOS have no getrandom; arc4random_buf draws from the kernel source and
  // cannot fail.
  ::arc4random_buf(buffer.data(), buffer.size());
  return {};
}

#endif

}  // namespace cobaltine::platform
