/*
 * Current time split into local fields by the thread-safe localtime_r.
 */
#include "platform/local_time.hpp"

namespace cobaltine::platform {

std::tm localTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace cobaltine::platform
