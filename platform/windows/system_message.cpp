#include "platform/system_message.hpp"

#include <windows.h>

#include "platform/windows/wide_text.hpp"

namespace cobaltine::platform {
namespace {

// The system's text in one language, or empty when it has none there.
std::wstring messageIn(DWORD code, DWORD language) {
  wchar_t* text = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message;
  if (length != 0 && text != nullptr) message.assign(text, length);
  if (text != nullptr) ::LocalFree(text);
  return message;
}

}  // namespace

std::string systemMessage(int code) {
  const DWORD systemCode = static_cast<DWORD>(code);
  // US English first, so logs read the same on every machine; then whatever language the
  // system has (language 0 lets it pick its own default).
  std::wstring message = messageIn(systemCode, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (message.empty()) message = messageIn(systemCode, 0);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
    message.pop_back();
  // Some codes (several Winsock ones among them) have no text at all on some systems.
  if (message.empty()) return "winapi error #" + std::to_string(systemCode);
  return windows::narrow(message);
}

}  // namespace cobaltine::platform
