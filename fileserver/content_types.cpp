/*
 * Maps file extensions to content types. A table starts from built-in rows, then takes host rows
 * that overlayContentType accepts and normalises. Every entry is stored twice, under its exact key
 * and under a lower-cased key. A lookup tries the exact key first, then the lower-cased one,
 * lowering ASCII on the stack and anything else through Unicode simple lower-casing.
 * typeForExtension keeps one process-wide table, built on the first call; if the host rows cannot
 * be read, it holds the built-in rows only.
 */
#include "fileserver/content_types.hpp"

#include <algorithm>

#include "fileserver/media_type.hpp"
#include "fileserver/simple_lower_case.hpp"

namespace cobaltine::fileserver {

namespace {

// Extensions up to this length are lower-cased on the stack.
constexpr std::size_t scratchSize = 10;

// An all-ASCII extension can be lowered byte by byte; an empty one counts as ASCII.
bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Decodes one well-formed UTF-8 character at the start of `text` (no overlong forms, no
// surrogates, nothing above U+10FFFF); returns its length, or 0 when the bytes are ill-formed.
std::size_t decodeUtf8(std::string_view text, char32_t& out) {
  // byte(0) is read unconditionally, so the callers pass non-empty text.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is ill-formed.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // For E2 82 AC: value starts at 0x2, then becomes 0x82, then 0x20AC, which is at least 0x800,
    // so the length is 3.
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

// Writes the shortest encoding of c, chosen by its size: U+00E9 is below 0x800 and gives C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// The result starts at the last dot and keeps it. It is empty when a slash or backslash follows
// that dot, as in "a.b/c". "archive.tar.gz" gives ".gz".
std::string_view extensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const auto separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos && separator > dot) return {};
  return name.substr(dot);
}

std::string lowerCaseExtension(std::string_view extension) {
  std::string out;
  out.reserve(extension.size());
  if (isAscii(extension)) {
    for (char c : extension) out += asciiLower(c);
    return out;
  }
  while (!extension.empty()) {
    char32_t c = 0;
    const std::size_t length = decodeUtf8(extension, c);
    // Copying the ill-formed byte unchanged means no input byte is ever dropped.
    if (length == 0) {  // ill-formed: keep the byte as it is
      out += extension.front();
      extension.remove_prefix(1);
      continue;
    }
    appendUtf8(out, simpleLowerCase(c));
    extension.remove_prefix(length);
  }
  return out;
}

// A nullopt return leaves whatever the table already holds for the key. A host row counts only
// with a key of a dot plus at least one character and a value.
std::optional<std::string> overlayContentType(std::string_view key,
                                              std::optional<std::string_view> value) {
  if (key.size() < 2 || key.front() != '.' || !value) return std::nullopt;
  // Without a NUL, find returns npos and the whole value is kept.
  std::string_view stored = value->substr(0, value->find('\0'));
  // A host mapping of .js to plain text is refused, so the built-in type stays.
  if (key == ".js" && (stored == "text/plain" || stored == "text/plain; charset=utf-8")) {
    return std::nullopt;
  }
  std::optional<MediaType> parsed = parseMediaType(stored);
  if (!parsed) return std::nullopt;
  if (stored.starts_with("text/")) {
    const auto charset = parsed->parameter("charset");
    // A text type with no charset, or an empty one, gets charset=utf-8 and is re-formatted; any
    // other type keeps its stored text verbatim.
    if (!charset || charset->empty()) {
      auto& parameters = parsed->parameters;
      const auto it = std::find_if(parameters.begin(), parameters.end(),
                                   [](const MediaTypeParameter& p) { return p.name == "charset"; });
      if (it != parameters.end()) {
        it->value = "utf-8";
      } else {
        parameters.push_back({"charset", "utf-8"});
      }
      return formatMediaType(*parsed);
    }
  }
  return std::string(stored);
}

ContentTypeTable::ContentTypeTable() {
  for (const ContentTypeRow& row : builtInContentTypes) put(row.extension, row.extension, row.contentType);
}

// Host rows are applied after the built-ins, so insert_or_assign lets them replace built-in
// entries.
ContentTypeTable::ContentTypeTable(std::span<const platform::HostContentTypeRow> overlay)
    : ContentTypeTable() {
  for (const platform::HostContentTypeRow& row : overlay) {
    std::optional<std::string_view> value;
    if (row.value) value = *row.value;
    if (const auto type = overlayContentType(row.key, value)) {
      put(row.key, lowerCaseExtension(row.key), *type);
    }
  }
}

void ContentTypeTable::put(std::string_view key, std::string_view lowerKey, std::string_view type) {
  exact_.insert_or_assign(std::string(key), std::string(type));
  lowerCase_.insert_or_assign(std::string(lowerKey), std::string(type));
}

// The exact map is tried first, so a host key with its own capitals wins over its lower-cased
// form.
std::string_view ContentTypeTable::lookup(std::string_view extension) const {
  if (extension.empty()) return {};
  if (const auto hit = exact_.find(extension); hit != exact_.end()) return hit->second;
  Map::const_iterator hit;
  // Extensions of up to 10 ASCII bytes are lowered on the stack without an allocation: ".JPG" is
  // looked up as ".jpg".
  if (extension.size() <= scratchSize && isAscii(extension)) {
    char scratch[scratchSize];
    std::transform(extension.begin(), extension.end(), scratch, asciiLower);
    hit = lowerCase_.find(std::string_view(scratch, extension.size()));
  } else {
    hit = lowerCase_.find(std::string_view(lowerCaseExtension(extension)));
  }
  // The view points into the table's own storage and stays valid as long as the table does.
  return hit == lowerCase_.end() ? std::string_view{} : std::string_view(hit->second);
}

const ContentTypeTable& LazyContentTypeTable::get() {
  // source_ runs once; when it fails, the table is built from the built-in rows alone.
  std::call_once(once_, [this] {
    auto rows = source_();
    if (rows) {
      table_.emplace(std::span<const platform::HostContentTypeRow>(rows.value()));
    } else {
      table_.emplace();
    }
  });
  return *table_;
}

std::string_view typeForExtension(std::string_view extension) {
  // The static table lives for the whole process, and the host rows are read on the first call.
  static LazyContentTypeTable table(&platform::readHostContentTypes);
  return table.get().lookup(extension);
}

}  // namespace cobaltine::fileserver
