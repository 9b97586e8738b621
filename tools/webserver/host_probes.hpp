#pragma once
// The questions the program asks the host before it starts serving, and the fatal path that
// ends start-up when one of them has no usable answer.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host.hpp"
#include "platform/result.hpp"

namespace cobaltine::webserver {

// The public DNS resolver whose route picks the outbound address. Nothing is sent to it.
inline constexpr const char* resolverAddress = "8.8.8.8";
inline constexpr std::uint16_t resolverPort = 53;

// Writes `errorText` as one process-log line and ends the process at once with status 1,
// without clean-up.
[[noreturn]] void logFatal(std::string_view errorText);

// True when `port` cannot be listened on right now, for any reason. The probe listens the way
// the server does and closes the socket straight away.
bool checkPortInUse(std::uint16_t port);

// The working directory as an absolute path; it is also the served folder. Ends the process
// through the fatal path when the system cannot say.
std::string getCurrentAbPathByExecutable();

// The local IPv4 address of the route towards the resolver, dotted-decimal, without a port.
// On failure the error text ("dial udp 8.8.8.8:53: connect: Network is unreachable") has
// already been written as a plain line on standard output, and is returned.
Result<std::string, std::string> GetOutBoundIP();

// The URL announced to the browser: "http://ADDRESS:PORT", or "http://localhost:PORT" when
// no outbound address was found.
std::string launchUrl(std::string_view outboundAddress, int port);

// Why a browser launch did not happen, and whether start-up must end because of it.
struct LaunchError {
  bool fatal = true;
  std::string text;  // `exec: "xdg-open": ...` or `fork/exec /usr/bin/xdg-open: ...`
};

// Searches for the system's launcher through `environment` and starts it on `url` without
// waiting for it.
Result<void, LaunchError> launchBrowser(std::string_view url,
                                        const platform::EnvironmentLookup& environment);

// Hands `url` to the default browser. A launcher that is missing where that is allowed is
// reported as a plain line on standard output; every other failure ends the process through
// the fatal path.
void openBrowser(std::string_view url);

}  // namespace cobaltine::webserver
