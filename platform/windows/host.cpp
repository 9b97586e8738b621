#include "platform/host.hpp"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/windows/command_line.hpp"
#include "platform/windows/wide_text.hpp"

namespace cobaltine::platform {

using windows::narrow;
using windows::widen;

void prepareProcess() {
  // Nothing to do here: Windows has no SIGPIPE (a send to a closed peer fails with an error),
  // handles are not limited by a per-process soft limit, and console control events keep
  // their default handling.
}

Result<std::string, int> currentDirectory() {
  // 300 units hold any ordinary path; a longer one is read again with the size the system
  // asks for, in a loop, since the directory may change between the calls.
  std::wstring buffer(300, L'\0');
  for (;;) {
    DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return fail(static_cast<int>(::GetLastError()));
    if (length < buffer.size()) {
      buffer.resize(length);
      return narrow(buffer);
    }
    buffer.resize(length);  // the size needed, terminating zero included
  }
}

Result<std::string, SystemCallError> localEndpointTowards(const char* ipv4Literal,
                                                          std::uint16_t port) {
  WSADATA data;
  if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0)
    return fail(SystemCallError{"socket", rc});
  struct Cleanup {
    ~Cleanup() { ::WSACleanup(); }
  } cleanup;

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = ::htons(port);
  if (::inet_pton(AF_INET, ipv4Literal, &peer.sin_addr) != 1)
    return fail(SystemCallError{"connect", WSAEINVAL});

  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(SystemCallError{"socket", ::WSAGetLastError()});
  auto failWith = [s](const char* step) {
    int code = ::WSAGetLastError();
    ::closesocket(s);
    return fail(SystemCallError{step, code});
  };
  if (::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
    return failWith("connect");
  sockaddr_in local{};
  int length = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return failWith("getsockname");
  ::closesocket(s);

  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(::ntohs(local.sin_port));
}

std::optional<std::string> environmentVariable(std::string_view name) {
  const std::wstring wideName = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // A variable that is set but empty also answers 0, with no error.
    ::SetLastError(ERROR_SUCCESS);
    DWORD length =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return narrow(value);
    }
    value.resize(length);
  }
}

LaunchCommand browserLaunchCommand(std::string_view url) {
  // The interpreter's built-in start command hands the URL to the default browser.
  return LaunchCommand{"cmd", {"cmd", "/c", "start", std::string(url)}, false};
}

namespace {

// Whether a name exists and is not a folder, following links.
bool isExistingNonFolder(const std::wstring& name) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) &&
      (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  HANDLE handle = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = ::GetFileInformationByHandle(handle, &info);
  ::CloseHandle(handle);
  return ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The identity of a file: its volume and its index there.
std::optional<std::tuple<DWORD, DWORD, DWORD>> identityOf(const std::wstring& name) {
  HANDLE handle = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = ::GetFileInformationByHandle(handle, &info);
  ::CloseHandle(handle);
  if (!ok) return std::nullopt;
  return std::make_tuple(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
}

std::vector<std::string> extensionsToTry(const EnvironmentLookup& environment) {
  std::vector<std::string> extensions;
  std::string list = environment("PATHEXT").value_or("");
  for (char& c : list) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = list;
  while (!rest.empty()) {
    std::size_t semicolon = rest.find(';');
    std::string_view entry = rest.substr(0, semicolon);
    rest.remove_prefix(semicolon == std::string_view::npos ? rest.size() : semicolon + 1);
    if (entry.empty()) continue;
    std::string extension(entry.front() == '.' ? 0 : 1, '.');
    extension += entry;
    extensions.push_back(std::move(extension));
  }
  if (extensions.empty()) extensions = {".com", ".exe", ".bat", ".cmd"};
  return extensions;
}

// The folders of a PATH value, split at ";" except inside double quotes, quotes removed.
std::vector<std::string> pathFolders(std::string_view value) {
  std::vector<std::string> folders;
  if (value.empty()) return folders;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      folders.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  folders.push_back(std::move(current));
  return folders;
}

// "C:\x" and "\\server\share\x" are absolute; "\x", "C:x" and "x" depend on the current drive
// or folder.
bool isAbsolute(std::string_view path) {
  const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      isSeparator(path[2]))
    return true;
  return path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder == ".") return std::string(name);
  std::string path(folder);
  if (path.back() != '\\' && path.back() != '/' && path.back() != ':') path.push_back('\\');
  return path.append(name);
}

// The first of base + each extension that exists and is not a folder.
std::optional<std::string> firstMatch(const std::string& base,
                                      const std::vector<std::string>& extensions) {
  for (const std::string& extension : extensions) {
    std::string candidate = base + extension;
    if (isExistingNonFolder(widen(candidate))) return candidate;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string, ExecutableSearchError> findExecutable(std::string_view name,
                                                          const EnvironmentLookup& environment) {
  const ExecutableSearchError notFound{SearchFailure::notFound,
                                       "executable file not found in %PATH%"};
  const ExecutableSearchError implicit{SearchFailure::implicitMatch,
                                       "cannot run executable found relative to current directory"};
  const std::vector<std::string> extensions = extensionsToTry(environment);

  // A name with a drive colon or a separator is taken as it stands, never searched for.
  if (name.find_first_of(":\\/") != std::string_view::npos) {
    if (auto found = firstMatch(std::string(name), extensions)) return *found;
    return fail(notFound);
  }

  // The shell would look in the current directory first: that is the served folder, which
  // anyone may have filled, so a match there is only remembered, never run.
  std::optional<std::string> implicitMatch;
  if (!environment("NoDefaultCurrentDirectoryInExePath").has_value())
    implicitMatch = firstMatch(std::string(name), extensions);

  for (const std::string& folder : pathFolders(environment("PATH").value_or(""))) {
    auto found = firstMatch(joinPath(folder, name), extensions);
    if (!found) continue;
    if (implicitMatch) {
      // The same file reached both ways is the one PATH names; anything else is refused.
      auto implicitIdentity = identityOf(widen(*implicitMatch));
      auto identity = identityOf(widen(*found));
      if (!implicitIdentity || !identity || *implicitIdentity != *identity) return fail(implicit);
    }
    if (!isAbsolute(*found)) {
      if (!implicitMatch) implicitMatch = *found;
      continue;
    }
    return *found;
  }
  if (implicitMatch) return fail(implicit);
  return fail(notFound);
}

Result<void, int> startDetachedProcess(const std::string& path,
                                       const std::vector<std::string>& arguments) {
  // Three handles on the null device, inheritable, and a list that lets the child inherit
  // these and nothing else of ours (sockets and served files stay with us).
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE streams[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  struct CloseStreams {
    HANDLE* streams;
    ~CloseStreams() {
      for (int i = 0; i < 3; ++i)
        if (streams[i] != INVALID_HANDLE_VALUE) ::CloseHandle(streams[i]);
    }
  } closeStreams{streams};
  const DWORD access[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_WRITE};
  for (int i = 0; i < 3; ++i) {
    streams[i] = ::CreateFileW(L"NUL", access[i], FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, 0, nullptr);
    if (streams[i] == INVALID_HANDLE_VALUE) return fail(static_cast<int>(::GetLastError()));
  }

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> storage(size);
  auto* attributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributeList, 1, 0, &size))
    return fail(static_cast<int>(::GetLastError()));
  struct DeleteList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~DeleteList() { ::DeleteProcThreadAttributeList(list); }
  } deleteList{attributeList};
  if (!::UpdateProcThreadAttribute(attributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, streams,
                                   sizeof streams, nullptr, nullptr))
    return fail(static_cast<int>(::GetLastError()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams[0];
  startup.StartupInfo.hStdOutput = streams[1];
  startup.StartupInfo.hStdError = streams[2];
  startup.lpAttributeList = attributeList;

  const std::wstring application = widen(path);
  std::wstring commandLine = widen(windows::commandLineOf(arguments));  // must be writable
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &startup.StartupInfo, &process))
    return fail(static_cast<int>(::GetLastError()));
  // Never waited for: closing our handles lets the system forget the child when it ends.
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace cobaltine::platform
