#pragma once
// Reason phrases for the status lines this server writes.

#include <string_view>

namespace cobaltine::http {

// The reason phrase for a status code; empty for a code the table does not hold.
std::string_view statusText(int status);

}  // namespace cobaltine::http
