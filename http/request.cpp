/*
 * Compares names ignoring ASCII case by lowering only A to Z, so every other byte must match
 * exactly, and finds a request header by returning the first field whose name matches.
 */
#include "http/request.hpp"

namespace cobaltine::http {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const HeaderField& field : headers)
    if (equalsIgnoringCase(field.name, name)) return field.value;
  return std::nullopt;
}

}  // namespace cobaltine::http
