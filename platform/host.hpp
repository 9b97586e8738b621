#pragma once
// What the program asks the host about itself at start: its working directory, the local
// address of its outbound route, and how to hand a URL to the user's browser. Also the
// process-wide settings made once before anything else runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace cobaltine::platform {

// A failed system call: the step that failed ("socket", "connect") and the system's code.
struct SystemCallError {
  const char* step = "";
  int code = 0;
};

// Settings made once at start: a peer that closes its side never ends the process, and the
// process may hold as many open files and sockets as the system lets it. Interrupt and
// termination requests keep their default handling.
void prepareProcess();

// The process's current directory as an absolute path in UTF-8, however long it is. The error
// is the system's code.
Result<std::string, int> currentDirectory();

// Connects an IPv4 UDP socket to `ipv4Literal`:`port` and reads back the local endpoint the
// system chose for the route there, as "a.b.c.d:port". Connecting a datagram socket sends
// nothing; the literal is never looked up by name. The socket is closed before returning.
Result<std::string, SystemCallError> localEndpointTowards(const char* ipv4Literal,
                                                          std::uint16_t port);

// Reads one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> environmentVariable(std::string_view name);

// How this system opens a URL in the default browser.
struct LaunchCommand {
  std::string program;                 // the name searched for ("xdg-open", "cmd")
  std::vector<std::string> arguments;  // the whole argument vector, the program name first
  bool mayBeMissing = false;           // a missing launcher is reported and start-up goes on
};
LaunchCommand browserLaunchCommand(std::string_view url);

enum class SearchFailure { notFound, implicitMatch };
struct ExecutableSearchError {
  SearchFailure failure = SearchFailure::notFound;
  std::string reason;  // the system's wording, e.g. "executable file not found in $PATH"
};

// Finds `name` the way this system's shell would, reading the search variables through
// `environment`. A match that would only be found through the current directory (a relative
// or empty search entry) is refused as an implicit match rather than run. The result is the
// full path of the executable.
Result<std::string, ExecutableSearchError> findExecutable(std::string_view name,
                                                          const EnvironmentLookup& environment);

// Starts `path` with `arguments` (the program name first) and returns at once. The child's
// standard streams are the null device; it inherits the environment and the working
// directory; it is never waited for and never left behind as a zombie. The error is the
// system's code.
Result<void, int> startDetachedProcess(const std::string& path,
                                       const std::vector<std::string>& arguments);

}  // namespace cobaltine::platform
