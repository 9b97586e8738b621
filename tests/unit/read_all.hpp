#pragma once
// Reads an open entry to its end in tiny pieces, so that the position carries across reads.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>

#include "platform/file_system.hpp"

namespace cobaltine::testing {

inline std::string readAll(const platform::EntryHandle& handle) {
  std::string out;
  std::array<std::byte, 3> buffer;  // small, so several reads are needed
  for (;;) {
    auto n = handle.read(buffer);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

}  // namespace cobaltine::testing
