#include "platform/host_content_types.hpp"

#include "platform/system_message.hpp"
#include "platform/windows/registry_content_types.hpp"
#include "platform/windows/wide_text.hpp"

namespace cobaltine::platform {
namespace windows {
namespace {

// The value "Content Type" of an open key, as stored; nullopt when it is missing or not text.
std::optional<std::string> contentTypeValue(HKEY key) {
  std::vector<wchar_t> buffer(64);
  for (;;) {
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    LSTATUS status = ::RegQueryValueExW(key, L"Content Type", nullptr, &type,
                                        reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    if (status == ERROR_MORE_DATA) {
      buffer.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (status != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::wstring_view text(buffer.data(), bytes / sizeof(wchar_t));
    // Stored strings usually carry their terminating NUL, and may hold more after it.
    text = text.substr(0, text.find(L'\0'));
    return narrow(text);
  }
}

}  // namespace

Result<std::vector<HostContentTypeRow>, HostContentTypesError> readContentTypesUnder(HKEY root) {
  std::vector<HostContentTypeRow> rows;
  // Key names are at most 255 units long.
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(std::size(name));
    LSTATUS status =
        ::RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return rows;
    if (status != ERROR_SUCCESS)
      return fail(HostContentTypesError{"RegEnumKeyEx: " + systemMessage(static_cast<int>(status))});
    const std::string key = narrow(std::wstring_view(name, length));
    if (key.size() < 2 || key.front() != '.') continue;
    HKEY subkey = nullptr;
    if (::RegOpenKeyExW(root, name, 0, KEY_READ, &subkey) != ERROR_SUCCESS) continue;
    std::optional<std::string> value = contentTypeValue(subkey);
    ::RegCloseKey(subkey);
    rows.push_back(HostContentTypeRow{key, std::move(value)});
  }
}

}  // namespace windows

Result<std::vector<HostContentTypeRow>, HostContentTypesError> readHostContentTypes() {
  return windows::readContentTypesUnder(HKEY_CLASSES_ROOT);
}

}  // namespace cobaltine::platform
