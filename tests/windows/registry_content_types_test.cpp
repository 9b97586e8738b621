/*
 * Tests reading content types from registry subkeys whose names start with a dot. TestKey makes a
 * scratch key under HKEY_CURRENT_USER and deletes its whole tree afterwards. add and addText
 * create subkeys, optionally with a "Content Type" value of a chosen type. readContentTypesUnder
 * turns the scratch key's subkeys into rows. The checks cover which subkeys become rows, how each
 * value type is read, failure on a handle not opened by the registry, and the shape of the host
 * table from readHostContentTypes.
 */
#include "platform/windows/registry_content_types.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace cobaltine::platform::windows {
namespace {

// A key of the test's own under HKEY_CURRENT_USER, removed afterwards.
class TestKey {
 public:
  TestKey() {
    // The process id in the name keeps concurrent test processes from sharing a key. If creation
    // fails, key_ stays nullptr, which the tests check before use.
    path_ = L"Software\\cobaltine-test-" + std::to_wstring(::GetCurrentProcessId());
    ::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key_, nullptr);
  }
  ~TestKey() {
    // The handle is closed first, then RegDeleteTreeW removes the key with every subkey add
    // created.
    if (key_ != nullptr) ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  HKEY key() const { return key_; }

  // A subkey; with a type, its "Content Type" value holds `bytes` of that type.
  void add(const wchar_t* name, DWORD type = REG_NONE, const void* bytes = nullptr,
           DWORD size = 0) {
    HKEY subkey = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(key_, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &subkey,
                                nullptr),
              ERROR_SUCCESS);
    // With REG_NONE no value is written, leaving a subkey without "Content Type", as for ".none".
    if (type != REG_NONE)
      ::RegSetValueExW(subkey, L"Content Type", 0, type, static_cast<const BYTE*>(bytes), size);
    ::RegCloseKey(subkey);
  }
  void addText(const wchar_t* name, std::wstring_view text, DWORD type = REG_SZ) {
    // The size is in bytes and includes the terminating NUL. "text/plain" has 10 chars and so
    // takes 22 bytes. The 11-char ".cut" text with its inner NUL takes 24 bytes.
    add(name, type, text.data(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }

 private:
  std::wstring path_;
  HKEY key_ = nullptr;
};

TEST(RegistryContentTypes, RowsComeFromDotKeysTakenAsStored) {
  TestKey key;
  ASSERT_NE(key.key(), nullptr);
  key.addText(L".txt", L"text/plain");
  key.addText(L".PDF", L"application/pdf");
  key.addText(L".env", L"%TEMP%/x", REG_EXPAND_SZ);       // never expanded
  key.addText(L".cut", std::wstring(L"text/a\0junk", 11));  // ends at the first NUL
  key.addText(L".empty", L"");
  key.addText(L".\u00E9t\u00E9", L"text/x-\u00E9");        // UTF-8 out
  const DWORD number = 7;
  key.add(L".number", REG_DWORD, &number, sizeof number);  // not text
  key.add(L".none");                                       // no value at all
  key.addText(L"txtfile", L"text/plain");                  // not an extension
  key.addText(L".", L"text/plain");                        // too short

  auto rows = readContentTypesUnder(key.key());
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  // Collecting into a map makes the comparison independent of the order in which subkeys are
  // enumerated.
  std::map<std::string, std::optional<std::string>> byKey;
  for (const HostContentTypeRow& row : rows.value()) byKey.emplace(row.key, row.value);
  const std::map<std::string, std::optional<std::string>> expected = {
      {".txt", "text/plain"},
      {".PDF", "application/pdf"},
      {".env", "%TEMP%/x"},
      {".cut", "text/a"},
      {".empty", ""},
      {".\xC3\xA9t\xC3\xA9", "text/x-\xC3\xA9"},
      {".number", std::nullopt},
      {".none", std::nullopt},
  };
  EXPECT_EQ(byKey, expected);
  EXPECT_EQ(rows->size(), expected.size());  // one row per key, no duplicates
}

TEST(RegistryContentTypes, AnEmptyKeyGivesNoRowsAndAClosedKeyFailsWhole) {
  TestKey key;
  auto none = readContentTypesUnder(key.key());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // This handle was never opened by a registry call, so enumeration fails. The read then returns
  // an error as a whole rather than partial rows.
  auto broken = readContentTypesUnder(reinterpret_cast<HKEY>(std::intptr_t{0x7777}));
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 can only match at the start, so this checks that the text begins with
  // the failing call's name.
  EXPECT_EQ(broken.error().text.rfind("RegEnumKeyEx: ", 0), 0u) << broken.error().text;
}

TEST(RegistryContentTypes, TheHostTableIsTheClassesRoot) {
  // This reads the machine's own classes root, whose contents vary. Only the shape is checked:
  // each key has at least two characters and starts with a dot.
  auto rows = readHostContentTypes();
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  for (const HostContentTypeRow& row : rows.value()) {
    ASSERT_GE(row.key.size(), 2u);
    EXPECT_EQ(row.key.front(), '.');
  }
}

}  // namespace
}  // namespace cobaltine::platform::windows
