#include "platform/windows/file_records.hpp"

#include <gtest/gtest.h>

namespace cobaltine::platform::windows {
namespace {

TEST(FileRecords, SystemCodesFallIntoThreeClasses) {
  EXPECT_EQ(failureClassFor(2), FailureClass::notFound);
  EXPECT_EQ(failureClassFor(3), FailureClass::notFound);
  EXPECT_EQ(failureClassFor(53), FailureClass::notFound);
  EXPECT_EQ(failureClassFor(5), FailureClass::accessDenied);
  for (std::uint32_t other : {0u, 6u, 32u, 123u, 206u, 267u, 1920u})
    EXPECT_EQ(failureClassFor(other), FailureClass::other) << other;
}

TEST(FileRecords, LinksAndJunctionsAreNeverListedAsFolders) {
  struct Row {
    std::uint32_t attributes;
    std::uint32_t tag;
    bool folder;
  };
  const Row rows[] = {
      {0x20, 0, false},                 // a file
      {0x10, 0, true},                  // a folder
      {0x10 | 0x02, 0, true},           // a hidden folder
      {0x410, 0xA000000C, false},       // symbolic link to a folder
      {0x410, 0xA0000003, false},       // junction
      {0x400, 0xA000000C, false},       // symbolic link to a file
      {0x410, 0x9000001A, true},        // another tag (a cloud placeholder) keeps its flag
      {0x10, 0xA000000C, true},         // a stale tag without the reparse attribute means nothing
  };
  for (const Row& row : rows)
    EXPECT_EQ(isListedAsFolder(row.attributes, row.tag), row.folder)
        << std::hex << row.attributes << " " << row.tag;
}

TEST(FileRecords, FileTimesBecomeInstantsWhereTheyFit) {
  constexpr std::uint64_t unixEpoch = 116'444'736'000'000'000;
  EXPECT_EQ(fileTimeFromTicks(unixEpoch), FileTime{});
  EXPECT_EQ(fileTimeFromTicks(unixEpoch + 17'000'000'001'234'567),
            FileTime(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'700)));
  EXPECT_EQ(fileTimeFromTicks(unixEpoch - 10), FileTime(std::chrono::nanoseconds(-1000)));
  // A zero time (1601) and the far future do not fit in nanoseconds since 1970.
  EXPECT_EQ(fileTimeFromTicks(0), std::nullopt);
  EXPECT_EQ(fileTimeFromTicks(~std::uint64_t{0}), std::nullopt);
}

}  // namespace
}  // namespace cobaltine::platform::windows
