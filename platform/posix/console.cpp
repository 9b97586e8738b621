/*
 * Sends bytes to standard output or error by raw descriptor writes, with no stream buffering in
 * between.
 */
#include "platform/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace cobaltine::platform {
namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error but an interrupt drops the unwritten rest, and nothing reports it.
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeStandardError(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }
void writeStandardOutput(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

}  // namespace cobaltine::platform
