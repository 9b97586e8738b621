#pragma once
// The local date and time, as the C library sees it (the TZ variable is honoured).

#include <ctime>

namespace cobaltine::platform {

std::tm localTimeNow();

}  // namespace cobaltine::platform
