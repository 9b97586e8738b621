#include "platform/local_time.hpp"

namespace cobaltine::platform {

std::tm localTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The C library's conversion honours TZ, like localtime_r does elsewhere.
  ::localtime_s(&local, &now);
  return local;
}

}  // namespace cobaltine::platform
