// Sniffing: always a type, and only the first 512 bytes decide it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fileserver/sniffing.hpp"

using namespace cobaltine::fileserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view type = sniffContentType(input);
  if (type.empty()) std::abort();
  if (size > sniffWindowSize && sniffContentType(input.substr(0, sniffWindowSize)) != type) {
    std::abort();
  }
  return 0;
}
