/*
 * Converts text between the program's UTF-8 and the system's UTF-16 and turns slash-separated
 * names into backslash form. Both conversions decode the input into code points one at a time and
 * re-encode each through appendUtf16 or appendUtf8; decodeUtf8 advances the caller's view itself,
 * so widen only loops until the view is empty.
 */
#include "platform/windows/wide_text.hpp"

#include <cstdint>

namespace cobaltine::platform::windows {
namespace {

constexpr char32_t replacement = 0xFFFD;

void appendUtf16(std::wstring& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
  } else {
    // Example: U+1F600 less 0x10000 is 0xF600; its top ten bits 0x3D give 0xD83D and its low ten
    // bits 0x200 give 0xDE00.
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Example: U+00E9 takes the two-byte branch, giving 0xC0|0x03 = 0xC3 and 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one well-formed sequence (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF) at the start of `in`; on anything else, consumes one byte and gives U+FFFD.
char32_t decodeUtf8(std::string_view& in) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length;
  char32_t c;
  char32_t minimum;
  if (lead < 0x80) {
    in.remove_prefix(1);
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    in.remove_prefix(1);
    return replacement;
  }
  // Only the lead byte is consumed, so a cut-off sequence such as E2 82 at the end gives two
  // U+FFFD, one per byte.
  if (in.size() < length) {
    in.remove_prefix(1);
    return replacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Consuming only the lead lets this non-continuation byte start the next decode.
    if ((byte(i) & 0xC0) != 0x80) {
      in.remove_prefix(1);
      return replacement;
    }
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // Example: E0 80 80 decodes to 0 (below 0x800), F4 90 80 80 to 0x110000 and ED A0 80 to 0xD800;
  // all three are refused.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    in.remove_prefix(1);
    return replacement;
  }
  in.remove_prefix(length);
  return c;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  std::wstring out;
  // Each UTF-8 byte yields at most one UTF-16 unit, so the input size is an upper bound.
  out.reserve(utf8.size());
  while (!utf8.empty()) appendUtf16(out, decodeUtf8(utf8));
  return out;
}

std::string narrow(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    // Going through char16_t keeps each unit in 0 to 0xFFFF whatever wchar_t's width or
    // signedness.
    char32_t unit = static_cast<char16_t>(utf16[i]);
    // A high surrogate at the very end, or one not followed by a low surrogate, falls through to
    // the replacement below.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size()) {
      char32_t low = static_cast<char16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four UTF-8
        // bytes.
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    appendUtf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? replacement : unit);
  }
  return out;
}

std::string systemFormOf(std::string_view slashName) {
  std::string name(slashName);
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

}  // namespace cobaltine::platform::windows
