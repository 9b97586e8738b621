// The Win32 file-system backend where Windows differs from POSIX: device names, entries held
// without sharing, and the served-name walk over backslash system names.
#include "platform/file_system.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fileserver/routing.hpp"

namespace cobaltine::platform {
namespace {

namespace fs = std::filesystem;

class WindowsFileSystemTest : public ::testing::Test {
 protected:
  WindowsFileSystemTest() {
    previous_ = fs::current_path();
    std::random_device random;
    root_ = fs::temp_directory_path() / ("cobaltine-win-" + std::to_string(random()));
    fs::create_directories(root_ / "docs");
    fs::current_path(root_);
    std::ofstream("notes.txt") << "hello";
    std::ofstream("docs/a.txt") << "a";
  }
  ~WindowsFileSystemTest() override {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
    fs::remove_all(root_, ignored);
  }
  const FileSystem& files() const { return systemFileSystem(); }

  fs::path previous_;
  fs::path root_;
};

// Holds a file open with no sharing at all, as another program may.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(const wchar_t* name)
      : handle_(::CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~ExclusiveHold() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST_F(WindowsFileSystemTest, ReservedStemsWithADotAskTheSystem) {
  // What GetFullPathNameW answers for these differs between Windows versions (Windows 11 no
  // longer maps "con.txt" to the console); the backend passes on whatever the system says.
  for (const char* element : {"con.txt", "CON.html", "aux.txt", "nul.tar.gz", "lpt1.txt", "com9.x"}) {
    std::wstring wide(element, element + std::char_traits<char>::length(element));
    wchar_t full[MAX_PATH];
    DWORD length = ::GetFullPathNameW(wide.c_str(), MAX_PATH, full, nullptr);
    ASSERT_GT(length, 0u);
    bool device = std::wstring_view(full, length).starts_with(L"\\\\.\\");
    EXPECT_EQ(files().namesDevice(element), device) << element;
  }
  for (const char* element : {"a.txt", "conx.txt", "con1.txt", "com0.txt", "lpt10.txt", "CONIN"})
    EXPECT_FALSE(files().namesDevice(element)) << element;
  // Names are resolved as single elements, so the folder they would sit in plays no part.
  EXPECT_FALSE(files().namesDevice("docs"));
}

TEST_F(WindowsFileSystemTest, NamesGoToTheSystemWithBackslashes) {
  auto opened = files().openForReading("docs/a.txt");
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(opened->systemName(), "docs\\a.txt");
  auto missing = files().openForReading("docs/missing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text.rfind("open docs\\missing.txt: ", 0), 0u) << missing.error().text;
  auto folder = files().openForReading("docs");
  ASSERT_TRUE(folder.ok());
  auto entries = files().readFolderEntries(*folder);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, "a.txt");
}

TEST_F(WindowsFileSystemTest, AFileHeldWithoutSharingFailsInTheOtherClassYetIsSeenByName) {
  ExclusiveHold hold(L"notes.txt");
  ASSERT_TRUE(hold.held());
  auto opened = files().openForReading("notes.txt");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().failureClass, FailureClass::other);  // sharing violation, 32
  auto byName = files().attributesByName("notes.txt");
  ASSERT_TRUE(byName.ok()) << byName.error().text;
  EXPECT_FALSE(byName->isFolder);
  // The served-name walk then finds a file where it could not open one: not found (404).
  auto served = fileserver::openServedName(files(), "/notes.txt");
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().failureClass, FailureClass::notFound);
}

TEST_F(WindowsFileSystemTest, NamesThroughAFileAreNotFound) {
  auto served = fileserver::openServedName(files(), "/notes.txt/x");
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().failureClass, FailureClass::notFound);
}

TEST_F(WindowsFileSystemTest, DeviceNamesAreRefusedBeforeAnythingIsOpened) {
  for (const char* name : {"/con", "/NUL", "/docs/aux", "/com1", "/lpt9"}) {
    EXPECT_FALSE(fileserver::checkServedName(files(), name)) << name;
    auto served = fileserver::openServedName(files(), name);
    ASSERT_FALSE(served.ok()) << name;
    EXPECT_EQ(served.error().failureClass, FailureClass::other) << name;
  }
  // With an extension the system decides; wherever it names a device, nothing is opened.
  for (const char* name : {"/con.txt", "/docs/lpt1.log"}) {
    const std::string_view element = std::string_view(name).substr(std::string_view(name).rfind('/') + 1);
    EXPECT_EQ(fileserver::checkServedName(files(), name), !files().namesDevice(element)) << name;
  }
}

}  // namespace
}  // namespace cobaltine::platform
