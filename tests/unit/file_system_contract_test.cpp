// What every file-system backend promises through platform/file_system.hpp, checked on the
// backend of the machine the tests run on (the POSIX one on Linux, the Win32 one on Windows).
#include "platform/file_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/unit/read_all.hpp"

namespace cobaltine::platform {
namespace {

namespace fs = std::filesystem;
using testing::readAll;

// A fresh folder that is the working directory while the test runs. Only the standard
// library, so it works on every system.
class WorkingFolder {
 public:
  // Saves the current working directory so the destructor can return to it. The random_device
  // number in the folder name keeps separate runs from sharing a folder. The constructor creates
  // the folder and then enters it, so every relative name a test uses resolves inside root_.
  WorkingFolder() {
    previous_ = fs::current_path();
    std::random_device random;
    root_ = fs::temp_directory_path() / ("cobaltine-contract-" + std::to_string(random()));
    fs::create_directories(root_);
    fs::current_path(root_);
  }
  // Uses the error_code overloads so nothing can throw from the destructor. It leaves root_ before
  // removing it, so the process is never left inside a deleted folder.
  ~WorkingFolder() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
    fs::remove_all(root_, ignored);
  }
  // Copying is deleted because two copies would each restore the directory and each remove the
  // same tree.
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path previous_;
  fs::path root_;
};

// Binary mode writes the bytes exactly as given, with no newline translation. The stream closes
// when out goes out of scope, so the file is complete once writeFile returns.
void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// UTF-8 spelled out, so no source character set is assumed: "été" and "naïve.txt".
const std::string accentedFolder = "\xC3\xA9t\xC3\xA9";
const std::string accentedFile = "na\xC3\xAFve.txt";

// Building the path from a u8string makes std::filesystem read the bytes as UTF-8 rather than in
// the native narrow encoding. The tree on disk then carries the same names the backend is handed
// as UTF-8.
fs::path utf8Path(const std::string& name) {
  return fs::path(std::u8string(name.begin(), name.end()));
}

// One parameter row: a display name and a function that returns the backend. files() calls that
// function each time a test uses the backend.
struct Backend {
  const char* name;
  const FileSystem& (*files)();
};

// gtest finds this overload by argument-dependent lookup and prints a parameter as its name
// instead of raw bytes.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// folder_ is a member, so a fresh working folder exists before each test body runs and is removed
// after it. Relative names therefore always land in an empty private directory.
class FileSystemContract : public ::testing::TestWithParam<Backend> {
 protected:
  const FileSystem& files() const { return GetParam().files(); }
  WorkingFolder folder_;
};

TEST_P(FileSystemContract, FileReadsWholeAtOffsetsAndAfterSeeks) {
  writeFile("digits", "0123456789");
  auto opened = files().openForReading("digits");
  ASSERT_TRUE(opened.ok());
  EntryHandle handle = std::move(opened.value());
  EXPECT_EQ(handle.systemName(), "digits");
  EXPECT_EQ(readAll(handle), "0123456789");

  // After seek(2), readAt at offset 5 fills the buffer with bytes 5 to 8, "5678". The readAll that
  // follows returns "23456789", which proves the position still sits at 2.
  ASSERT_TRUE(handle.seek(2).ok());
  std::array<std::byte, 4> buffer;
  auto n = handle.readAt(buffer, 5);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 4), "5678");
  EXPECT_EQ(readAll(handle), "23456789");  // a read at an offset leaves the position alone

  // Offsets at or past the 10-byte size succeed with 0 bytes read. Only negative offsets, for
  // readAt and for seek, must fail.
  auto atEnd = handle.readAt(buffer, 10);
  ASSERT_TRUE(atEnd.ok());
  EXPECT_EQ(*atEnd, 0u);
  auto pastEnd = handle.readAt(buffer, 1000);
  ASSERT_TRUE(pastEnd.ok());
  EXPECT_EQ(*pastEnd, 0u);
  EXPECT_FALSE(handle.readAt(buffer, -1).ok());
  EXPECT_FALSE(handle.seek(-1).ok());

  // After the move only the destination owns the open entry and the source reports closed. close()
  // on the destination then makes it report closed too.
  EntryHandle moved = std::move(handle);
  EXPECT_FALSE(handle.isOpen());
  EXPECT_TRUE(moved.isOpen());
  moved.close();
  EXPECT_FALSE(moved.isOpen());
}

TEST_P(FileSystemContract, AttributesOfFilesAndFolders) {
  writeFile("notes.txt", "hello world");
  fs::create_directory("docs");
  // Whole seconds, which every file system and library keeps exactly.
  const auto written = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
  // Sets the modification time to exactly the whole-second value that the attributes must later
  // return.
  fs::last_write_time("notes.txt", fs::file_time_type::clock::from_sys(written));

  auto file = files().openForReading("notes.txt");
  ASSERT_TRUE(file.ok());
  // The name passed to attributes is echoed back in facts.name as given ("Notes.TXT"), not read
  // from the disk. The size 11 is the length of "hello world".
  auto attributes = file->attributes("Notes.TXT");
  ASSERT_TRUE(attributes.ok());
  EXPECT_FALSE(attributes->isFolder);
  EXPECT_EQ(attributes->facts.name, "Notes.TXT");
  EXPECT_EQ(attributes->facts.size, 11);
  ASSERT_TRUE(attributes->facts.modificationTime.has_value());
  EXPECT_EQ(*attributes->facts.modificationTime, FileTime(written));

  // "." covers the working folder itself. A folder opened for reading still reports isFolder
  // through its handle, whatever name is passed, and through attributesByName.
  for (const char* name : {"docs", "."}) {
    auto opened = files().openForReading(name);
    ASSERT_TRUE(opened.ok()) << name;
    auto folderAttributes = opened->attributes("x");
    ASSERT_TRUE(folderAttributes.ok()) << name;
    EXPECT_TRUE(folderAttributes->isFolder) << name;
    auto byName = files().attributesByName(name);
    ASSERT_TRUE(byName.ok()) << name;
    EXPECT_TRUE(byName->isFolder) << name;
  }
  auto byName = files().attributesByName("notes.txt");
  ASSERT_TRUE(byName.ok());
  EXPECT_FALSE(byName->isFolder);
}

// Backends take UTF-8 names with "/" separators. The tree is built through utf8Path so that the
// same bytes exist on disk.
TEST_P(FileSystemContract, SlashSeparatedNamesReachNestedAndNonAsciiEntries) {
  fs::create_directories(utf8Path("docs/" + accentedFolder));
  writeFile(utf8Path("docs/" + accentedFolder + "/" + accentedFile), "x");
  const std::string name = "docs/" + accentedFolder + "/" + accentedFile;
  auto opened = files().openForReading(name);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(readAll(*opened), "x");
  auto byName = files().attributesByName("docs/" + accentedFolder);
  ASSERT_TRUE(byName.ok());
  EXPECT_TRUE(byName->isFolder);
}

// The three names cover a missing leaf, a missing parent and a missing nested parent. Each must be
// classed notFound both when opened and when looked up by name, and a failed open must carry text.
TEST_P(FileSystemContract, FailuresFallIntoTheirClasses) {
  writeFile("notes.txt", "hello");
  for (const char* name : {"missing", "missing/x", "docs/missing/x"}) {
    auto opened = files().openForReading(name);
    ASSERT_FALSE(opened.ok()) << name;
    EXPECT_EQ(opened.error().failureClass, FailureClass::notFound) << name;
    EXPECT_FALSE(opened.error().text.empty());
    auto byName = files().attributesByName(name);
    ASSERT_FALSE(byName.ok()) << name;
    EXPECT_EQ(byName.error().failureClass, FailureClass::notFound) << name;
  }
}

// Lists the same open handle twice. Both passes must return all four names, so each listing starts
// from the top. "." and ".." are left out, but dot-files such as ".hidden" are kept. The sort
// compares bytes as unsigned char: '.' < 'a' < 's' < 0xC3, so the accented folder comes last.
TEST_P(FileSystemContract, FolderEntriesAreEveryNameButTheDotsFromTheTopEachTime) {
  fs::create_directories("docs/sub");
  writeFile("docs/a.txt", "a");
  writeFile("docs/.hidden", "h");
  fs::create_directory(utf8Path("docs/" + accentedFolder));
  auto docs = files().openForReading("docs");
  ASSERT_TRUE(docs.ok());
  for (int pass = 0; pass < 2; ++pass) {
    auto entries = files().readFolderEntries(*docs);
    ASSERT_TRUE(entries.ok()) << entries.error().text;
    std::vector<FolderEntry> sorted = *entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    ASSERT_EQ(sorted.size(), 4u) << "pass " << pass;
    EXPECT_EQ(sorted[0].name, ".hidden");
    EXPECT_FALSE(sorted[0].isFolder);
    EXPECT_EQ(sorted[1].name, "a.txt");
    EXPECT_FALSE(sorted[1].isFolder);
    EXPECT_EQ(sorted[2].name, "sub");
    EXPECT_TRUE(sorted[2].isFolder);
    EXPECT_EQ(sorted[3].name, accentedFolder);
    EXPECT_TRUE(sorted[3].isFolder);
  }
  // Listing must leave the handle open.
  EXPECT_TRUE(docs->isOpen());

  // An empty folder lists successfully with no entries rather than failing.
  fs::create_directory("empty");
  auto empty = files().openForReading("empty");
  ASSERT_TRUE(empty.ok());
  auto none = files().readFolderEntries(*empty);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Listing a file must fail. rfind with position 0 is a prefix test: the text starts with "readdir
// notes.txt: " and the rest is left to the backend's system message.
TEST_P(FileSystemContract, FolderReadOfAFileNamesTheStepAndTheName) {
  writeFile("notes.txt", "x");
  auto file = files().openForReading("notes.txt");
  ASSERT_TRUE(file.ok());
  auto entries = files().readFolderEntries(*file);
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().text.rfind("readdir notes.txt: ", 0), 0u) << entries.error().text;
}

// Each element must be reported as an ordinary name, including those that begin like a device
// name.
TEST_P(FileSystemContract, OrdinaryNamesAreNoDevices) {
  for (const char* element : {"a.txt", "console.txt", "con1.txt", "index.html", "COM0"})
    EXPECT_FALSE(files().namesDevice(element)) << element;
}

// Runs the suite once, with the system backend. The name generator turns the row's name into the
// test-name suffix, as in System/FileSystemContract.X/system.
INSTANTIATE_TEST_SUITE_P(System, FileSystemContract,
                         ::testing::Values(Backend{"system", &systemFileSystem}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace cobaltine::platform
