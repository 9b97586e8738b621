#pragma once
// The served-folder file system: every read of the disk goes through here.
//
// Names handed in are relative and slash-separated ("." for the served folder itself,
// "docs/a.txt" for a file below it); each backend turns them into its own system form.
// Nothing is cached: every call looks at the disk as it is now.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace cobaltine::platform {

// The three classes that every file-system failure falls into.
enum class FailureClass { notFound, accessDenied, other };

struct FileError {
  FailureClass failureClass = FailureClass::other;
  std::string text;  // the step that failed and the system's message, for logs
};

// An instant with nanosecond precision; nullopt is the empty time value.
using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct FileFacts {
  std::string name;  // last element of the name it was opened under, in the request's case
  std::int64_t size = 0;
  std::optional<FileTime> modificationTime;
};

struct EntryAttributes {
  bool isFolder = false;
  FileFacts facts;
};

struct FolderEntry {
  std::string name;      // stored name, as bytes
  bool isFolder = false;  // a link to a folder is never flagged
};

// An open file or folder below the served folder. Move-only; closed when destroyed.
class EntryHandle {
 public:
  EntryHandle() = default;
  EntryHandle(std::intptr_t native, std::string systemName)
      : native_(native), systemName_(std::move(systemName)) {}
  EntryHandle(EntryHandle&& other) noexcept;
  EntryHandle& operator=(EntryHandle&& other) noexcept;
  EntryHandle(const EntryHandle&) = delete;
  EntryHandle& operator=(const EntryHandle&) = delete;
  ~EntryHandle();

  bool isOpen() const { return native_ != invalidNative; }
  std::intptr_t native() const { return native_; }
  // The relative system name it was opened under ("." for the served folder).
  const std::string& systemName() const { return systemName_; }

  // Folder flag, size and modification time; `name` becomes the facts' name.
  Result<EntryAttributes, FileError> attributes(std::string_view name) const;
  // Reads up to buffer.size() bytes at the current position; 0 at the end of the file.
  Result<std::size_t, FileError> read(std::span<std::byte> buffer) const;
  // Reads up to buffer.size() bytes at `offset`, leaving the position alone.
  Result<std::size_t, FileError> readAt(std::span<std::byte> buffer, std::int64_t offset) const;
  Result<void, FileError> seek(std::int64_t offset) const;

  void close();

  // Keeps what the backend learnt while opening (it has to look anyway, to refuse devices),
  // so attributes() need not ask the system a second time.
  void rememberAttributes(const EntryAttributes& seen) { seenAtOpen_ = seen; }

  static constexpr std::intptr_t invalidNative = -1;

 private:
  std::intptr_t native_ = invalidNative;
  std::string systemName_;
  std::optional<EntryAttributes> seenAtOpen_;
};

// What a look-up of attributes by name found.
struct NameAttributes {
  bool isFolder = false;
};

// The file system the served folder is reached through. Tests replace it to inject failures.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens a name for reading. Never blocks: a FIFO, socket or device is not found.
  virtual Result<EntryHandle, FileError> openForReading(const std::string& systemName) const = 0;
  // Attributes of a name without keeping it open; links are followed.
  virtual Result<NameAttributes, FileError> attributesByName(
      const std::string& systemName) const = 0;
  // Whether the system maps this one path element to a device (Windows only; false elsewhere).
  virtual bool namesDevice(std::string_view element) const = 0;
  // Every entry of an open folder but "." and "..", in the order the system gives them.
  // The error text names the failing step and the folder ("readdir docs/sub: ...").
  virtual Result<std::vector<FolderEntry>, FileError> readFolderEntries(
      const EntryHandle& folder) const = 0;
};

// The file system of this machine, resolving names against the working directory.
const FileSystem& systemFileSystem();

}  // namespace cobaltine::platform
