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

void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.reserve(out.size() + path.size());
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (keptInPath[byte]) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

}  // namespace cobaltine::fileserver
