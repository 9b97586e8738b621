#include "platform/file_system.hpp"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/system_message.hpp"
#include "platform/windows/file_records.hpp"
#include "platform/windows/wide_text.hpp"

namespace cobaltine::platform {
namespace {

using windows::narrow;
using windows::widen;

FileError systemFailure(std::string_view step, std::string_view name, DWORD code) {
  std::string text;
  text.append(step).append(" ").append(name).append(": ").append(
      systemMessage(static_cast<int>(code)));
  return FileError{windows::failureClassFor(code), std::move(text)};
}

HANDLE toHandle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

std::uint64_t ticksOf(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

EntryAttributes attributesOf(const BY_HANDLE_FILE_INFORMATION& info) {
  EntryAttributes attributes;
  attributes.isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  attributes.facts.size = static_cast<std::int64_t>(
      (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  attributes.facts.modificationTime = windows::fileTimeFromTicks(ticksOf(info.ftLastWriteTime));
  return attributes;
}

// Opens a name for its metadata alone: no access rights are asked for, so nothing the entry
// holds is read, and reparse points are followed to their target.
HANDLE openForMetadata(const std::wstring& name) {
  return ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

class WindowsFileSystem final : public FileSystem {
 public:
  Result<EntryHandle, FileError> openForReading(const std::string& slashName) const override {
    const std::string name = windows::systemFormOf(slashName);
    // Sharing read and write but not delete, so the entry cannot be removed or renamed while
    // a reply reads it. No security attributes: the handle is never inherited by a child.
    // Backup semantics let folders open too.
    HANDLE handle = ::CreateFileW(widen(name).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_READONLY | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(systemFailure("open", name, ::GetLastError()));
    EntryHandle entry(reinterpret_cast<std::intptr_t>(handle), name);
    // Names that reach a device or pipe are refused by the name check before this; should
    // one still get here, it is not served (reading it could block).
    if (::GetFileType(handle) != FILE_TYPE_DISK)
      return fail(FileError{FailureClass::notFound,
                            "open " + name + ": not a regular file or folder"});
    // Every reply needs these next; asking now saves the caller a second look. A failure
    // here is reported by attributes() when it asks again.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info)) entry.rememberAttributes(attributesOf(info));
    return entry;
  }

  Result<NameAttributes, FileError> attributesByName(const std::string& slashName) const override {
    const std::string name = windows::systemFormOf(slashName);
    const std::wstring wide = widen(name);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return NameAttributes{(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
    } else {
      DWORD code = ::GetLastError();
      if (code == ERROR_SHARING_VIOLATION) {
        // Entries such as a page file refuse even this look-up; the folder's own listing
        // still describes them.
        WIN32_FIND_DATAW found{};
        HANDLE search = ::FindFirstFileW(wide.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
          return fail(systemFailure("FindFirstFile", name, ::GetLastError()));
        ::FindClose(search);
        return NameAttributes{(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
      }
    }
    // A link, or a look-up that failed for another reason: open the entry itself, which
    // follows links, and ask its handle.
    HANDLE handle = openForMetadata(wide);
    if (handle == INVALID_HANDLE_VALUE)
      return fail(systemFailure("CreateFile", name, ::GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(handle, &info);
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    if (!ok) return fail(systemFailure("GetFileInformationByHandle", name, code));
    return NameAttributes{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
  }

  bool namesDevice(std::string_view element) const override {
    // The system's own answer: a reserved stem with an extension ("con.txt") is a device on
    // some versions and a plain name on others.
    const std::wstring wide = widen(element);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
      DWORD length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()),
                                        full.data(), nullptr);
      if (length == 0) return false;
      if (length < full.size()) {
        full.resize(length);
        break;
      }
      full.resize(length);
    }
    return full.starts_with(L"\\\\.\\");
  }

  Result<std::vector<FolderEntry>, FileError> readFolderEntries(
      const EntryHandle& folder) const override {
    const std::string& name = folder.systemName();
    const std::wstring pattern = widen(name) + L"\\*";
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    std::vector<FolderEntry> entries;
    if (search == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      // No match at all in an existing folder is an empty folder (the root of a drive has
      // no "." or ".." to find).
      if (code == ERROR_FILE_NOT_FOUND) {
        DWORD attributes = ::GetFileAttributesW(widen(name).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
          return entries;
      }
      return fail(systemFailure("readdir", name, code));
    }
    for (;;) {
      const std::wstring_view entryName(found.cFileName);
      if (entryName != L"." && entryName != L"..") {
        // dwReserved0 holds the reparse tag when the entry is a reparse point.
        entries.push_back(FolderEntry{
            narrow(entryName), windows::isListedAsFolder(found.dwFileAttributes, found.dwReserved0)});
      }
      if (!::FindNextFileW(search, &found)) {
        DWORD code = ::GetLastError();
        ::FindClose(search);
        if (code == ERROR_NO_MORE_FILES) return entries;
        return fail(systemFailure("FindNextFile", name, code));
      }
    }
  }
};

}  // namespace

void EntryHandle::close() {
  if (native_ == invalidNative) return;
  ::CloseHandle(toHandle(native_));
  native_ = invalidNative;
}

Result<EntryAttributes, FileError> EntryHandle::attributes(std::string_view name) const {
  EntryAttributes attributes;
  if (seenAtOpen_) {
    attributes = *seenAtOpen_;
  } else {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(toHandle(native_), &info))
      return fail(systemFailure("GetFileInformationByHandle", systemName_, ::GetLastError()));
    attributes = attributesOf(info);
  }
  attributes.facts.name.assign(name);
  return attributes;
}

Result<std::size_t, FileError> EntryHandle::read(std::span<std::byte> buffer) const {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(toHandle(native_), buffer.data(), want, &got, nullptr))
    return fail(systemFailure("read", systemName_, ::GetLastError()));
  return static_cast<std::size_t>(got);
}

Result<std::size_t, FileError> EntryHandle::readAt(std::span<std::byte> buffer,
                                                   std::int64_t offset) const {
  if (offset < 0) return fail(systemFailure("read", systemName_, ERROR_NEGATIVE_SEEK));
  HANDLE handle = toHandle(native_);
  // A read with an offset moves the position of a synchronous handle; it is put back after.
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT))
    return fail(systemFailure("seek", systemName_, ::GetLastError()));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  const bool ok = ::ReadFile(handle, buffer.data(), want, &got, &at);
  const DWORD code = ::GetLastError();
  ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
  if (!ok) {
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(systemFailure("read", systemName_, code));
  }
  return static_cast<std::size_t>(got);
}

Result<void, FileError> EntryHandle::seek(std::int64_t offset) const {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(toHandle(native_), to, nullptr, FILE_BEGIN))
    return fail(systemFailure("seek", systemName_, ::GetLastError()));
  return {};
}

const FileSystem& systemFileSystem() {
  static const WindowsFileSystem files;
  return files;
}

}  // namespace cobaltine::platform
