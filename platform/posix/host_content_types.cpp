#include "platform/host_content_types.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "platform/mime_types_text.hpp"

namespace cobaltine::platform {

namespace {

constexpr const char* mimeTypesPath = "/etc/mime.types";
// A real mime.types is well under 100 KiB; anything far larger is not one, and a link to a
// device such as /dev/zero must not keep the first file response reading for ever.
constexpr std::size_t maximumSize = 16 * 1024 * 1024;

HostContentTypesError systemError(const char* step, int code) {
  return {std::string(step) + " " + mimeTypesPath + ": " + std::strerror(code)};
}

}  // namespace

Result<std::vector<HostContentTypeRow>, HostContentTypesError> readHostContentTypes() {
  const int fd = ::open(mimeTypesPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(systemError("open", errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(systemError("fstat", code));
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return fail(HostContentTypesError{std::string(mimeTypesPath) + " is not a regular file"});
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return fail(systemError("read", code));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > maximumSize) {
      ::close(fd);
      return fail(HostContentTypesError{std::string(mimeTypesPath) + " is too large"});
    }
  }
  ::close(fd);
  return parseMimeTypesText(text);
}

}  // namespace cobaltine::platform
