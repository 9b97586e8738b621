// Date parser: never crashes, agrees with its whole-second form, and every date it reads
// survives formatting and reading again at the same second.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cobaltine::http;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto parsed = parseRequestDate(text);
  const auto whole = parseRequestDateSeconds(text);
  if (parsed && (!whole || *whole != std::chrono::floor<std::chrono::seconds>(*parsed))) abort();
  if (!parsed) return 0;

  const auto second = std::chrono::floor<std::chrono::seconds>(*parsed);
  const std::string formatted = formatHttpDate(*parsed);
  if (formatted.size() != httpDateLength) abort();
  if (formatHttpDate(second) != formatted) abort();
  const auto again = parseRequestDate(formatted);
  if (!again || *again != second) abort();
  return 0;
}
