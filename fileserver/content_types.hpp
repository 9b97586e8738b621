#pragma once
// Content types by file-name extension: 16 built-in rows with the host's own types laid over
// them, built once on first use and only read afterwards.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/host_content_types.hpp"
#include "platform/result.hpp"

namespace cobaltine::fileserver {

// The extension of a file name: the suffix from the last "." that stands after the last "/" or
// "\", dot included ("x." gives ".", ".profile" gives ".profile"); empty when there is none.
std::string_view extensionOf(std::string_view name);

// The content type for an extension, or empty when the table has none. The first call builds
// the table; concurrent first callers wait for that one build. An ASCII extension of up to
// 10 bytes is looked up without allocating.
std::string_view typeForExtension(std::string_view extension);

struct ContentTypeRow {
  std::string_view extension;
  std::string_view contentType;
};

// The rows every table starts from. Keys are lower case.
inline constexpr std::array<ContentTypeRow, 16> builtInContentTypes{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// The type that one host row lays over the table, or nullopt when the row is skipped:
// - the key must be at least 2 bytes and begin with ".";
// - the value must be present; it ends at its first NUL byte;
// - ".js" (exactly) with "text/plain" or "text/plain; charset=utf-8" is skipped, so scripts
//   keep their JavaScript type on hosts that register them as plain text;
// - the value must parse as a media type (see parseMediaType);
// - a value that begins with "text/" and has no charset, or an empty one, is rewritten in
//   canonical form with charset=utf-8 added, so every text type we send names its charset;
//   any other value is used byte for byte as stored.
std::optional<std::string> overlayContentType(std::string_view key,
                                              std::optional<std::string_view> value);

// Lower-cases an extension: ASCII letters only when every byte is below 0x80; otherwise each
// well-formed UTF-8 character by Unicode simple case mapping (all of Unicode 14.0), with
// ill-formed bytes copied unchanged.
std::string lowerCaseExtension(std::string_view extension);

// One content-type table: an exact map, keyed by extensions as registered, and a lower-case
// map, keyed by the lower-cased extensions. Only read once built.
class ContentTypeTable {
 public:
  // The built-in rows alone.
  ContentTypeTable();
  // The built-in rows with `overlay` laid over them in order (see overlayContentType); a later
  // row replaces an earlier one under the same key in both maps.
  explicit ContentTypeTable(std::span<const platform::HostContentTypeRow> overlay);

  // Exact map first, then the lower-case map under lowerCaseExtension(extension); empty when
  // neither has it, and always for the empty extension.
  std::string_view lookup(std::string_view extension) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  void put(std::string_view key, std::string_view lowerKey, std::string_view type);

  Map exact_;
  Map lowerCase_;
};

// A table built from the built-in rows and a host source on the first get(), exactly once:
// callers that arrive during the build wait for it and then read the finished table. A source
// that fails contributes no rows.
class LazyContentTypeTable {
 public:
  using Source = std::function<
      Result<std::vector<platform::HostContentTypeRow>, platform::HostContentTypesError>()>;

  explicit LazyContentTypeTable(Source source) : source_(std::move(source)) {}

  const ContentTypeTable& get();

 private:
  Source source_;
  std::once_flag once_;
  std::optional<ContentTypeTable> table_;
};

}  // namespace cobaltine::fileserver
