/*
 * Checks details of the POSIX file-system backend that the contract leaves open: exact error texts
 * of the form "<step> <name>: <system message>", how each errno falls into a failure class,
 * permission denial seen from a forked child without privileges, refusal of pipes, sockets and
 * devices, nanosecond times, closing of the real descriptor, and symlinks in folder listings. Each
 * test first creates a TempFolder, and the relative names used after that resolve inside it.
 */
#include "platform/file_system.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/system_message.hpp"
#include "tests/unit/read_all.hpp"
#include "tests/unit/temp_folder.hpp"

namespace cobaltine::platform {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;
using testing::readAll;

// systemMessage maps an errno to the C library's text. Even an unknown code such as 99999 must
// yield some text rather than an empty string.
TEST(SystemMessage, GivesTheLibraryTextWithoutLineBreaks) {
  EXPECT_EQ(systemMessage(ENOENT), "No such file or directory");
  EXPECT_EQ(systemMessage(EACCES), "Permission denied");
  EXPECT_FALSE(systemMessage(99999).empty());
}

TEST(PosixFileSystem, FailureClassesAndTexts) {
  TempFolder folder;
  TempFolder::writeFile("notes.txt", "hello");
  const FileSystem& files = systemFileSystem();

  struct Row {
    const char* name;
    FailureClass expected;
    const char* text;
  };
  // "notes.txt/x" fails with ENOTDIR because a file sits in the middle of the path, yet it is
  // still classed notFound, like a missing parent.
  const Row rows[] = {
      {"missing", FailureClass::notFound, "open missing: No such file or directory"},
      {"missing/x", FailureClass::notFound, "open missing/x: No such file or directory"},
      {"notes.txt/x", FailureClass::notFound, "open notes.txt/x: Not a directory"},
  };
  for (const Row& row : rows) {
    auto opened = files.openForReading(row.name);
    ASSERT_FALSE(opened.ok()) << row.name;
    EXPECT_EQ(opened.error().failureClass, row.expected) << row.name;
    EXPECT_EQ(opened.error().text, row.text);
  }

  auto byName = files.attributesByName("missing");
  ASSERT_FALSE(byName.ok());
  EXPECT_EQ(byName.error().failureClass, FailureClass::notFound);
  // A lookup by name reports its step as "stat", where an open reports "open".
  EXPECT_EQ(byName.error().text, "stat missing: No such file or directory");

  // A name far past the system's limit fails in the third class.
  auto tooLong = files.openForReading(std::string(5000, 'a'));
  ASSERT_FALSE(tooLong.ok());
  // This failure is neither notFound nor accessDenied, so it falls into the third class, other.
  EXPECT_EQ(tooLong.error().failureClass, FailureClass::other);
}

TEST(PosixFileSystem, AccessDenied) {
  TempFolder folder;
  TempFolder::writeFile("secret", "x");
  // Gives group and others execute permission on both enclosing folders so that the child, once it
  // has given up its ids, can still reach "secret". The only denial then comes from the file's own
  // mode of none.
  fs::permissions(folder.parent(), fs::perms::owner_all | fs::perms::group_exec |
                                       fs::perms::others_exec);
  fs::permissions(folder.served(), fs::perms::owner_all | fs::perms::group_exec |
                                       fs::perms::others_exec);
  fs::permissions("secret", fs::perms::none);

  // Root ignores permissions, so the open is made by a child that gave them up.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child switches ids only when its effective uid is 0. Exit code 3 means it could not give
    // up privileges, which the parent turns into a skip. _exit keeps the forked copy from running
    // the parent's exit handlers. 0 means denied with the exact class and text; 1 means anything
    // else.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto opened = systemFileSystem().openForReading("secret");
    bool denied = !opened.ok() && opened.error().failureClass == FailureClass::accessDenied &&
                  opened.error().text == "open secret: Permission denied";
    ::_exit(denied ? 0 : 1);
  }
  int status = 0;
  // WIFEXITED must be checked before WEXITSTATUS, so a child killed by a signal fails here instead
  // of being read as an exit code.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A FIFO, a bound Unix socket and /dev/null must all be refused as notFound. No writer ever opens
// the FIFO, so an open that waited for one would hang this test.
TEST(PosixFileSystem, PipesSocketsAndDevicesAreNotFoundAndNeverBlock) {
  TempFolder folder;
  ASSERT_EQ(::mkfifo("pipe", 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The short relative "sock" fits in sun_path and binds the socket file inside the temp folder.
  std::strcpy(address.sun_path, "sock");
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const FileSystem& files = systemFileSystem();
  for (const char* name : {"pipe", "sock", "/dev/null"}) {
    auto opened = files.openForReading(name);
    ASSERT_FALSE(opened.ok()) << name;
    EXPECT_EQ(opened.error().failureClass, FailureClass::notFound) << name;
  }
  ::close(sock);
}

TEST(PosixFileSystem, AttributesCarryNanosecondsSizeAndFolderFlag) {
  TempFolder folder;
  TempFolder::writeFile("notes.txt", "hello world");
  fs::create_directory("docs");
  // times[0] is the access time and times[1] the modification time, which carries 123456789 ns.
  // AT_FDCWD with flags 0 resolves the relative name and follows links.
  const struct timespec times[2] = {{1'600'000'000, 0}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "notes.txt", times, 0), 0);

  const FileSystem& files = systemFileSystem();
  auto file = files.openForReading("notes.txt");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->systemName(), "notes.txt");
  auto attributes = file->attributes("Notes.TXT");
  ASSERT_TRUE(attributes.ok());
  EXPECT_FALSE(attributes->isFolder);
  EXPECT_EQ(attributes->facts.name, "Notes.TXT");
  EXPECT_EQ(attributes->facts.size, 11);
  ASSERT_TRUE(attributes->facts.modificationTime.has_value());
  // The nanoseconds must come back intact, not cut to whole seconds.
  EXPECT_EQ(attributes->facts.modificationTime->time_since_epoch(),
            std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789));

  for (const char* name : {"docs", "."}) {
    auto opened = files.openForReading(name);
    ASSERT_TRUE(opened.ok()) << name;
    auto folderAttributes = opened->attributes("x");
    ASSERT_TRUE(folderAttributes.ok());
    EXPECT_TRUE(folderAttributes->isFolder) << name;
    auto byName = files.attributesByName(name);
    ASSERT_TRUE(byName.ok());
    EXPECT_TRUE(byName->isFolder);
  }
  auto byName = files.attributesByName("notes.txt");
  ASSERT_TRUE(byName.ok());
  EXPECT_FALSE(byName->isFolder);
}

TEST(PosixFileSystem, ReadReadAtSeekAndMove) {
  TempFolder folder;
  TempFolder::writeFile("digits", "0123456789");
  auto opened = systemFileSystem().openForReading("digits");
  ASSERT_TRUE(opened.ok());
  EntryHandle handle = std::move(opened.value());
  EXPECT_EQ(readAll(handle), "0123456789");

  std::array<std::byte, 4> buffer;
  // readAll has already moved the position to the end, yet readAt at offset 3 still returns 4
  // bytes, "3456", because it ignores the position.
  auto n = handle.readAt(buffer, 3);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 4), "3456");
  auto atEnd = handle.readAt(buffer, 10);
  ASSERT_TRUE(atEnd.ok());
  EXPECT_EQ(*atEnd, 0u);

  // seek(7) on the 10-byte file leaves three bytes, "789", for readAll.
  ASSERT_TRUE(handle.seek(7).ok());
  EXPECT_EQ(readAll(handle), "789");
  EXPECT_FALSE(handle.seek(-1).ok());

  EntryHandle moved = std::move(handle);
  EXPECT_FALSE(handle.isOpen());
  ASSERT_TRUE(moved.isOpen());
  // native() is read before close so the number can be checked once the handle no longer holds it.
  int fd = static_cast<int>(moved.native());
  moved.close();
  EXPECT_FALSE(moved.isOpen());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the descriptor really is closed
}

TEST(PosixFileSystem, FolderEntriesDropDotsAndNeverFlagLinks) {
  TempFolder folder;
  fs::create_directories("docs/sub");
  TempFolder::writeFile("docs/a.txt", "a");
  // The listing must not follow either link: only the real "sub" is flagged as a folder. A lookup
  // by name, by contrast, does follow links.
  fs::create_directory_symlink("sub", "docs/link-to-sub");
  fs::create_symlink("a.txt", "docs/link-to-file");

  const FileSystem& files = systemFileSystem();
  auto docs = files.openForReading("docs");
  ASSERT_TRUE(docs.ok());
  for (int pass = 0; pass < 2; ++pass) {  // the second read starts from the top again
    auto entries = files.readFolderEntries(*docs);
    ASSERT_TRUE(entries.ok());
    std::vector<FolderEntry> sorted = *entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    // The sorted order is "a.txt", "link-to-file", "link-to-sub", "sub", since 'f' sorts before
    // 's' after the common "link-to-".
    ASSERT_EQ(sorted.size(), 4u) << "pass " << pass;
    EXPECT_EQ(sorted[0].name, "a.txt");
    EXPECT_FALSE(sorted[0].isFolder);
    EXPECT_EQ(sorted[1].name, "link-to-file");
    EXPECT_FALSE(sorted[1].isFolder);
    EXPECT_EQ(sorted[2].name, "link-to-sub");
    EXPECT_FALSE(sorted[2].isFolder);
    EXPECT_EQ(sorted[3].name, "sub");
    EXPECT_TRUE(sorted[3].isFolder);
  }
  EXPECT_TRUE(docs->isOpen());  // the listing used its own descriptor

  // A link to a folder is still followed when looked up by name.
  auto link = files.attributesByName("docs/link-to-sub");
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->isFolder);
}

TEST(PosixFileSystem, FolderReadFailureNamesTheStepAndFolder) {
  TempFolder folder;
  TempFolder::writeFile("notes.txt", "x");
  auto file = systemFileSystem().openForReading("notes.txt");
  ASSERT_TRUE(file.ok());
  auto entries = systemFileSystem().readFolderEntries(*file);
  ASSERT_FALSE(entries.ok());
  // Unlike the contract test's prefix check, this one pins the whole text, including the system
  // message for ENOTDIR.
  EXPECT_EQ(entries.error().text, "readdir notes.txt: Not a directory");
}

}  // namespace
}  // namespace cobaltine::platform
