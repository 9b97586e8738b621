#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system_message.hpp"

namespace cobaltine::platform {
namespace {

// The one place where errno values meet the three failure classes.
FailureClass failureClassFor(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return FailureClass::notFound;
    case EACCES:
    case EPERM:
      return FailureClass::accessDenied;
    default:
      return FailureClass::other;
  }
}

FileError systemFailure(std::string_view step, std::string_view name, int code) {
  std::string text;
  text.append(step).append(" ").append(name).append(": ").append(systemMessage(code));
  return FileError{failureClassFor(code), std::move(text)};
}

int toFd(std::intptr_t native) { return static_cast<int>(native); }

bool isServable(const struct stat& info) {
  return S_ISREG(info.st_mode) || S_ISDIR(info.st_mode);
}

FileTime modificationTimeOf(const struct stat& info) {
#if defined(__APPLE__)
  const struct timespec& t = info.st_mtimespec;
#else
  const struct timespec& t = info.st_mtim;
#endif
  return FileTime(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

EntryAttributes attributesOf(const struct stat& info) {
  EntryAttributes attributes;
  attributes.isFolder = S_ISDIR(info.st_mode);
  attributes.facts.size = static_cast<std::int64_t>(info.st_size);
  attributes.facts.modificationTime = modificationTimeOf(info);
  return attributes;
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<EntryHandle, FileError> openForReading(const std::string& systemName) const override {
    // O_NONBLOCK so that a FIFO without a writer cannot hold the thread; O_NOCTTY so that a
    // terminal never becomes the controlling one. Anything but a file or folder is refused
    // right after the open, before a byte is read.
    int fd;
    do {
      fd = ::open(systemName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      int code = errno;
      // A socket cannot be opened at all (ENXIO); it is an entry we never serve, not a fault.
      struct stat info;
      if (code == ENXIO && ::stat(systemName.c_str(), &info) == 0 && !isServable(info))
        return fail(FileError{FailureClass::notFound,
                              "open " + systemName + ": not a regular file or folder"});
      return fail(systemFailure("open", systemName, code));
    }
    EntryHandle handle(fd, systemName);
    struct stat info;
    if (::fstat(fd, &info) != 0) return fail(systemFailure("fstat", systemName, errno));
    if (!isServable(info))
      return fail(FileError{FailureClass::notFound,
                            "open " + systemName + ": not a regular file or folder"});
    handle.rememberAttributes(attributesOf(info));
    return handle;
  }

  Result<NameAttributes, FileError> attributesByName(
      const std::string& systemName) const override {
    struct stat info;
    if (::stat(systemName.c_str(), &info) != 0)
      return fail(systemFailure("stat", systemName, errno));
    return NameAttributes{S_ISDIR(info.st_mode)};
  }

  bool namesDevice(std::string_view) const override { return false; }

  Result<std::vector<FolderEntry>, FileError> readFolderEntries(
      const EntryHandle& folder) const override {
    const std::string& name = folder.systemName();
    // The stream gets its own descriptor, so closing it leaves the handle open. The copy
    // shares the file offset, hence the rewind: a second read starts from the top too.
    int fd = ::fcntl(toFd(folder.native()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(systemFailure("readdir", name, errno));
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      int code = errno;
      ::close(fd);
      return fail(systemFailure("readdir", name, code));
    }
    ::rewinddir(stream);

    std::vector<FolderEntry> entries;
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        int code = errno;
        ::closedir(stream);
        if (code != 0) return fail(systemFailure("readdir", name, code));
        return entries;
      }
      std::string_view entryName(entry->d_name);
      if (entryName == "." || entryName == "..") continue;
      bool isFolder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        // Not following links: a link to a folder is listed as a plain entry.
        struct stat info;
        if (::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
          isFolder = S_ISDIR(info.st_mode);
      }
      entries.push_back(FolderEntry{std::string(entryName), isFolder});
    }
  }
};

}  // namespace

void EntryHandle::close() {
  if (native_ == invalidNative) return;
  // Never retried on EINTR: on Linux the descriptor is gone either way.
  ::close(toFd(native_));
  native_ = invalidNative;
}

Result<EntryAttributes, FileError> EntryHandle::attributes(std::string_view name) const {
  EntryAttributes attributes;
  if (seenAtOpen_) {
    attributes = *seenAtOpen_;
  } else {
    struct stat info;
    if (::fstat(toFd(native_), &info) != 0)
      return fail(systemFailure("fstat", systemName_, errno));
    attributes = attributesOf(info);
  }
  attributes.facts.name.assign(name);
  return attributes;
}

Result<std::size_t, FileError> EntryHandle::read(std::span<std::byte> buffer) const {
  for (;;) {
    ssize_t n = ::read(toFd(native_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(systemFailure("read", systemName_, errno));
  }
}

Result<std::size_t, FileError> EntryHandle::readAt(std::span<std::byte> buffer,
                                                   std::int64_t offset) const {
  if (offset < 0) return fail(systemFailure("pread", systemName_, EINVAL));
  for (;;) {
    ssize_t n = ::pread(toFd(native_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(systemFailure("pread", systemName_, errno));
  }
}

Result<void, FileError> EntryHandle::seek(std::int64_t offset) const {
  if (::lseek(toFd(native_), static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(systemFailure("lseek", systemName_, errno));
  return {};
}

const FileSystem& systemFileSystem() {
  static const PosixFileSystem files;
  return files;
}

}  // namespace cobaltine::platform
