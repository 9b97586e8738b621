#pragma once
// What the end-to-end tests of the real binary share.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace cobaltine::testing {

// Whether this process may make network namespaces (root with unshare and ip), in which each
// test gets ports 8080 and 8081 to itself.
inline bool namespacesAvailable() {
  static const bool available =
      std::system("unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
  return available;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace cobaltine::testing
