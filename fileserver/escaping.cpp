#include "fileserver/escaping.hpp"

#include <array>

namespace cobaltine::fileserver {
namespace {

// The bytes that a path keeps unescaped: letters, digits and - . _ ~ $ & + , / : ; = @.
constexpr std::array<bool, 256> keptInPath = [] {
  std::array<bool, 256> kept{};
  for (int c = 'a'; c <= 'z'; ++c) kept[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) kept[c] = true;
  for (int c = '0'; c <= '9'; ++c) kept[c] = true;
  for (unsigned char c : std::string_view("-._~$&+,/:;=@")) kept[c] = true;
  return kept;
}();

}  // namespace

// Both escapings copy runs of bytes that need no escaping in one append; most names are
// such a run from end to end. No reserve() here: callers append many names to one buffer,
// and an exact reserve per call would reallocate it every time.
void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t run = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto byte = static_cast<unsigned char>(path[i]);
    if (keptInPath[byte]) continue;
    out.append(path.data() + run, i - run);
    const char escaped[3] = {'%', hex[byte >> 4], hex[byte & 0x0F]};
    out.append(escaped, 3);
    run = i + 1;
  }
  out.append(path.data() + run, path.size() - run);
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    switch (text[i]) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = "&#34;"; break;
      case '\'': replacement = "&#39;"; break;
      default: continue;
    }
    out.append(text.data() + run, i - run);
    out.append(replacement);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace cobaltine::fileserver
