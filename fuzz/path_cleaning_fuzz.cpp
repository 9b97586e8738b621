// Invariants of path cleaning, the canonical request path, the escaped form and the name
// check, over arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fileserver/escaping.hpp"
#include "fileserver/routing.hpp"
#include "platform/file_system.hpp"

namespace {

using namespace cobaltine;

void check(bool condition) {
  if (!condition) std::abort();
}

// Every element between slashes is non-empty and neither "." nor "..". A trailing "/" is
// allowed when `trailingSlashAllowed`.
bool hasOnlyPlainElements(std::string_view path, bool trailingSlashAllowed) {
  if (path == "/") return true;
  if (trailingSlashAllowed && path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t begin = path.starts_with('/') ? 1 : 0;
  for (;;) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(begin, end - begin);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == path.size()) return true;
    begin = end + 1;
  }
}

class NoDisk final : public platform::FileSystem {
 public:
  Result<platform::EntryHandle, platform::FileError> openForReading(
      const std::string&) const override {
    return fail(platform::FileError{});
  }
  Result<platform::NameAttributes, platform::FileError> attributesByName(
      const std::string&) const override {
    return fail(platform::FileError{});
  }
  bool namesDevice(std::string_view) const override { return true; }
  Result<std::vector<platform::FolderEntry>, platform::FileError> readFolderEntries(
      const platform::EntryHandle&) const override {
    return fail(platform::FileError{});
  }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Canonical request path.
  const std::string canonical = fileserver::canonicalRequestPath(input);
  check(canonical.starts_with('/'));
  check(hasOnlyPlainElements(canonical, true));
  check(fileserver::canonicalRequestPath(canonical) == canonical);
  const bool inputEndsInSlash = input.ends_with('/');
  check(canonical.ends_with('/') == (inputEndsInSlash || canonical == "/"));

  // Lexical cleaning.
  const std::string cleaned = fileserver::cleanSlashPath(input);
  check(!cleaned.empty());
  check(fileserver::cleanSlashPath(cleaned) == cleaned);
  check(cleaned == "/" || !cleaned.ends_with('/'));
  if (!input.empty()) check(cleaned.starts_with('/') == input.starts_with('/'));
  if (input.starts_with('/')) check(hasOnlyPlainElements(cleaned, false));
  // The name the handler opens is the canonical path without its trailing "/".
  std::string_view trimmed = canonical;
  if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  check(fileserver::cleanSlashPath(canonical) == trimmed);

  // The escaped form keeps only safe bytes and decodes back to the input.
  std::string escaped;
  fileserver::appendEscapedPath(escaped, input);
  std::string decoded;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    auto byte = static_cast<unsigned char>(escaped[i]);
    check(byte > 0x20 && byte < 0x7F && byte != '?' && byte != '#');
    if (escaped[i] == '%') {
      check(i + 2 < escaped.size());
      int high = hexValue(escaped[i + 1]);
      int low = hexValue(escaped[i + 2]);
      check(high >= 0 && low >= 0);
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      decoded += escaped[i];
    }
  }
  check(decoded == input);

  // HTML escaping leaves no markup byte behind.
  std::string html;
  fileserver::appendHtmlEscaped(html, input);
  for (char c : html) check(c != '<' && c != '>' && c != '"' && c != '\'');

  // The name check never lets NUL, backslash or colon through.
  static const NoDisk noDisk;
  if (fileserver::checkServedName(noDisk, cleaned))
    for (char c : cleaned) check(c != '\0' && c != '\\' && c != ':');
  return 0;
}
