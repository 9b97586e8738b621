#include "platform/host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

extern char** environ;

namespace cobaltine::platform {

void prepareProcess() {
  // A write to a connection the peer has closed must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // Every connection holds a descriptor and the number of connections is not limited, so take
  // everything the hard limit allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
#ifdef __APPLE__
      // macOS refuses RLIM_INFINITY here; OPEN_MAX is its real ceiling.
      limit.rlim_cur = OPEN_MAX < limit.rlim_max ? OPEN_MAX : limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
#endif
    }
  }
}

Result<std::string, int> currentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return fail(errno);
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string, SystemCallError> localEndpointTowards(const char* ipv4Literal,
                                                          std::uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4Literal, &peer.sin_addr) != 1)
    return fail(SystemCallError{"connect", EINVAL});

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(SystemCallError{"socket", errno});

  auto failWith = [fd](const char* step) {
    int code = errno;
    ::close(fd);
    return fail(SystemCallError{step, code});
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
    return failWith("connect");
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return failWith("getsockname");
  ::close(fd);

  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

std::optional<std::string> environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

LaunchCommand browserLaunchCommand(std::string_view url) {
#ifdef __APPLE__
  const char* launcher = "open";
#else
  const char* launcher = "xdg-open";
#endif
  // A desktop-less machine often has no launcher at all; serving does not need one.
  return LaunchCommand{launcher, {launcher, std::string(url)}, true};
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return false;
  return !S_ISDIR(facts.st_mode) && (facts.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string, ExecutableSearchError> findExecutable(std::string_view name,
                                                          const EnvironmentLookup& environment) {
  const ExecutableSearchError notFound{SearchFailure::notFound,
                                       "executable file not found in $PATH"};
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    return fail(notFound);
  }

  // An unset or empty PATH has no entries at all; an empty entry inside it means ".".
  std::string searchPath = environment("PATH").value_or("");
  if (searchPath.empty()) return fail(notFound);
  std::string_view rest = searchPath;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    if (folder.empty()) folder.assign(1, '.');
    std::string candidate = folder + "/" + std::string(name);
    if (isExecutableFile(candidate)) {
      // Running something because it happens to lie in the current directory (the folder
      // being served, which anyone may have filled) is refused.
      if (folder.front() != '/')
        return fail(ExecutableSearchError{SearchFailure::implicitMatch,
                                          "cannot run executable found relative to current "
                                          "directory"});
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(notFound);
}

Result<void, int> startDetachedProcess(const std::string& path,
                                       const std::vector<std::string>& arguments) {
  // Everything the child needs is prepared before fork, so the intermediate process only
  // calls posix_spawn and _exit.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return fail(rc);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The three null-device streams are all the child gets of ours.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return fail(rc);
  }
  // The child starts with default signal handling (this process ignores SIGPIPE) and in a
  // process group of its own, so an interrupt typed at our terminal does not reach the browser.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &noneBlocked);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETPGROUP);

  // Double fork: the intermediate process starts the launcher and exits at once; we reap the
  // intermediate ourselves, and the launcher, orphaned, is reaped by the system. No other
  // child of this process is touched, and no signal disposition of ours changes.
  pid_t intermediate = ::fork();
  if (intermediate < 0) {
    int code = errno;
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return fail(code);
  }
  if (intermediate == 0) {
    pid_t launcher;
    int rc = ::posix_spawn(&launcher, path.c_str(), &actions, &attributes, argv.data(), environ);
    // Error numbers fit an exit status; 0 means the launcher is running.
    ::_exit(rc & 0xff);
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);

  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0) {
    if (errno == EINTR) continue;
    // With SIGCHLD ignored the system reaps the intermediate before we can; its outcome is
    // lost, and no zombie can be left either.
    if (errno == ECHILD) return {};
    return fail(errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail(WEXITSTATUS(status));
  }
  return fail(ECHILD);
}

}  // namespace cobaltine::platform
