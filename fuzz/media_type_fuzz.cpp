// Media-type parser: whatever parses must write back in canonical form, parse again to the
// same value, and (through the content-type overlay) never yield a value that could break a
// header line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fileserver/content_types.hpp"
#include "fileserver/media_type.hpp"

using namespace cobaltine::fileserver;

namespace {

// Compares type, subtype and each parameter name and value pairwise in order, so two values whose
// parameters differ only in order count as different.
bool sameValue(const MediaType& a, const MediaType& b) {
  if (a.type != b.type || a.subtype != b.subtype || a.parameters.size() != b.parameters.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.parameters.size(); ++i) {
    if (a.parameters[i].name != b.parameters[i].name ||
        a.parameters[i].value != b.parameters[i].value) {
      return false;
    }
  }
  return true;
}

// Rejects every byte below 0x20 except tab, and DEL, so no CR or LF can end a header line early;
// bytes from 0x80 up pass.
bool safeInHeader(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Any input the parser accepts must already be header-safe with a non-empty type, and writing it
  // out then parsing again must reach a fixed point.
  if (const auto parsed = parseMediaType(input)) {
    if (!safeInHeader(input) || parsed->type.empty()) std::abort();
    const std::string written = formatMediaType(*parsed);
    if (!safeInHeader(written)) std::abort();
    const auto again = parseMediaType(written);
    if (!again || !sameValue(*parsed, *again) || formatMediaType(*again) != written) std::abort();
  }
  // Whatever the overlay yields for extension ".x" from this text must itself be header-safe and
  // parse as a media type.
  if (const auto type = overlayContentType(".x", input)) {
    if (type->empty() || !safeInHeader(*type) || !parseMediaType(*type)) std::abort();
    // value_or("") treats a missing charset like an empty one, so both abort for text/ types.
    if (type->starts_with("text/") && parseMediaType(*type)->parameter("charset").value_or("").empty()) {
      std::abort();
    }
  }
  return 0;
}
