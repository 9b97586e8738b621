#pragma once
// The text of a mime.types file: lines of `type ext ext ...`, blank-separated, where "#"
// starts a comment that runs to the end of the line.

#include <string_view>
#include <vector>

#include "platform/host_content_types.hpp"

namespace cobaltine::platform {

// One row per extension, in file order: key "." + ext, value the type of its line. A line with
// a type and no extension gives no row. Pure; header-only so that it builds on every platform.
inline std::vector<HostContentTypeRow> parseMimeTypesText(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  std::vector<HostContentTypeRow> rows;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::string_view type;
    while (!line.empty()) {
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
      std::size_t length = 0;
      while (length < line.size() && !isBlank(line[length])) ++length;
      if (length == 0) break;
      const std::string_view field = line.substr(0, length);
      line.remove_prefix(length);
      if (type.empty()) {
        type = field;
      } else {
        std::string key = ".";
        key += field;
        rows.push_back({std::move(key), std::string(type)});
      }
    }
  }
  return rows;
}

}  // namespace cobaltine::platform
