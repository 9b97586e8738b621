// Output streams that are not consoles get the UTF-8 bytes unchanged. (The console path, which
// writes UTF-16, needs a real console: the Windows test script checks it on a terminal.)
#include "platform/console.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/system_message.hpp"

namespace cobaltine::platform {
namespace {

namespace fs = std::filesystem;

std::string capture(DWORD which, void (*write)(std::string_view), std::string_view bytes) {
  std::random_device random;
  const fs::path path = fs::temp_directory_path() / ("cobaltine-out-" + std::to_string(random()));
  HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE previous = ::GetStdHandle(which);
  ::SetStdHandle(which, file);
  write(bytes);
  ::SetStdHandle(which, previous);
  ::CloseHandle(file);
  std::ifstream in(path, std::ios::binary);
  std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  fs::remove(path);
  return written;
}

TEST(WindowsConsole, RedirectedStreamsGetTheBytesUnchanged) {
  const std::string line = "2024/01/02 03:04:05 \xE2\x9C\x85 Serving on out bound http://x:1 \n";
  EXPECT_EQ(capture(STD_ERROR_HANDLE, &writeStandardError, line), line);  // no CR added
  EXPECT_EQ(capture(STD_OUTPUT_HANDLE, &writeStandardOutput, line), line);
  const std::string big(300'000, 'x');
  EXPECT_EQ(capture(STD_OUTPUT_HANDLE, &writeStandardOutput, big), big);
}

TEST(WindowsSystemMessage, SystemTextWithoutLineBreaksElseTheCode) {
  for (int code : {2, 5, 32, 10061}) {
    std::string text = systemMessage(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
  }
  // A code of the application range has no system text anywhere.
  EXPECT_EQ(systemMessage(0x20001234), "winapi error #536875572");
  EXPECT_EQ(systemMessage(-1), "winapi error #4294967295");
}

}  // namespace
}  // namespace cobaltine::platform
