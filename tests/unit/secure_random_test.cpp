#include "platform/secure_random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace cobaltine::platform {
namespace {

TEST(FillSecureRandom, FillsEveryByteAndDiffersBetweenDraws) {
  // Larger than one getrandom guarantee (256 bytes), so partial deliveries must be continued.
  std::vector<std::byte> one(64 * 1024), two(64 * 1024);
  ASSERT_TRUE(fillSecureRandom(one).ok());
  ASSERT_TRUE(fillSecureRandom(two).ok());
  EXPECT_NE(one, two);
  // A buffer left partly unfilled would end in a run of zero bytes.
  auto lastNonZero = std::find_if(one.rbegin(), one.rbegin() + 64,
                                  [](std::byte b) { return b != std::byte{0}; });
  EXPECT_NE(lastNonZero, one.rbegin() + 64);

  std::array<std::byte, 0> none;
  EXPECT_TRUE(fillSecureRandom(none).ok());
}

}  // namespace
}  // namespace cobaltine::platform
