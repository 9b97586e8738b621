#include "platform/secure_random.hpp"

#include <windows.h>
// ntsecapi.h declares RtlGenRandom, exported by advapi32 as SystemFunction036.
#include <ntsecapi.h>

#include <algorithm>
#include <climits>

namespace cobaltine::platform {

Result<void, RandomError> fillSecureRandom(std::span<std::byte> buffer) {
  // One call takes a ULONG count; a larger buffer is filled in pieces.
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(buffer.size() - filled, ULONG_MAX));
    if (!RtlGenRandom(buffer.data() + filled, piece))
      return fail(RandomError{"RtlGenRandom: the system random source failed"});
    filled += piece;
  }
  return {};
}

}  // namespace cobaltine::platform
