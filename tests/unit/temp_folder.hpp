#pragma once
// A fresh folder under the system's temp folder that becomes the working directory while the
// test runs, so relative names resolve inside it. The old working directory comes back and
// the folder is removed when the fixture is destroyed.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace cobaltine::testing {

class TempFolder {
 public:
  TempFolder() {
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "cobaltine-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directory(root_ / "served");
    std::filesystem::current_path(root_ / "served");
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder that holds the served one; the working directory is served().
  const std::filesystem::path& parent() const { return root_; }
  std::filesystem::path served() const { return root_ / "served"; }

  static void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path root_;
};

}  // namespace cobaltine::testing
