#include "platform/console.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/windows/wide_text.hpp"

namespace cobaltine::platform {
namespace {

void writeBytes(HANDLE stream, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(stream, bytes.data(), want, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

void writeConsole(HANDLE console, std::string_view bytes) {
  // The console shows UTF-16 whatever its code page, so non-ASCII text never turns into
  // mojibake there. Pieces stay small (old consoles refuse very large writes) and never
  // split a surrogate pair.
  const std::wstring text = windows::widen(bytes);
  std::wstring_view rest = text;
  while (!rest.empty()) {
    std::size_t piece = std::min<std::size_t>(rest.size(), 8192);
    if (piece < rest.size() && rest[piece - 1] >= 0xD800 && rest[piece - 1] <= 0xDBFF) --piece;
    DWORD written = 0;
    if (!::WriteConsoleW(console, rest.data(), static_cast<DWORD>(piece), &written, nullptr) ||
        written == 0)
      return;
    rest.remove_prefix(written);
  }
}

void writeTo(DWORD which, std::string_view bytes) {
  HANDLE stream = ::GetStdHandle(which);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(stream, &mode))
    writeConsole(stream, bytes);
  else
    writeBytes(stream, bytes);  // a file or pipe gets the UTF-8 bytes unchanged
}

}  // namespace

void writeStandardError(std::string_view bytes) { writeTo(STD_ERROR_HANDLE, bytes); }
void writeStandardOutput(std::string_view bytes) { writeTo(STD_OUTPUT_HANDLE, bytes); }

}  // namespace cobaltine::platform
