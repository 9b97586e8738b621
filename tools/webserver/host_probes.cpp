/*
 * Implements the questions asked of the host at start-up: a trial listen on a port, the working
 * directory, the outbound address and the browser launch. The outbound address is read from the
 * local endpoint of a socket aimed at the resolver. Failures that must end start-up go through
 * logFatal, which writes one log line and calls _Exit(1), so no destructors or atexit handlers
 * run. Other failures are returned as text or written to standard output.
 */
#include "tools/webserver/host_probes.hpp"

#include <cstdlib>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "log/process_log.hpp"
#include "platform/console.hpp"
#include "platform/network.hpp"
#include "platform/system_message.hpp"

namespace cobaltine::webserver {

void logFatal(std::string_view errorText) {
  log::writeLine(errorText);
  std::_Exit(1);
}

bool checkPortInUse(std::uint16_t port) {
  // The very listener the server opens, so the answer holds for the server's own listen.
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  bool inUse = !platform::openListener(acceptor, port).ok();
  asio::error_code ignored;
  // Closing the listener before returning frees the port again for the server's own listen.
  acceptor.close(ignored);
  return inUse;
}

std::string getCurrentAbPathByExecutable() {
  auto directory = platform::currentDirectory();
  if (!directory) logFatal(platform::systemMessage(directory.error()));
  return std::move(directory).value();
}

Result<std::string, std::string> GetOutBoundIP() {
  auto endpoint = platform::localEndpointTowards(resolverAddress, resolverPort);
  if (!endpoint) {
    std::string text = "dial udp " + std::string(resolverAddress) + ":" +
                       std::to_string(resolverPort) + ": " + endpoint.error().step + ": " +
                       platform::systemMessage(endpoint.error().code);
    platform::writeStandardOutput(text + "\n");
    return fail(std::move(text));
  }
  const std::string& text = endpoint.value();
  return text.substr(0, text.find(':'));
}

std::string launchUrl(std::string_view outboundAddress, int port) {
  std::string host = outboundAddress.empty() ? "localhost" : std::string(outboundAddress);
  return "http://" + host + ":" + std::to_string(port);
}

Result<void, LaunchError> launchBrowser(std::string_view url,
                                        const platform::EnvironmentLookup& environment) {
  platform::LaunchCommand command = platform::browserLaunchCommand(url);
  auto found = platform::findExecutable(command.program, environment);
  if (!found) {
    const platform::ExecutableSearchError& error = found.error();
    // A launcher found only in the current directory is always fatal; a plain not-found is fatal
    // unless the command may be missing, and on Windows it may not.
    bool fatal = error.failure == platform::SearchFailure::implicitMatch || !command.mayBeMissing;
    return fail(LaunchError{fatal, "exec: \"" + command.program + "\": " + error.reason});
  }
  auto started = platform::startDetachedProcess(found.value(), command.arguments);
  if (!started)
    return fail(LaunchError{
        true, "fork/exec " + found.value() + ": " + platform::systemMessage(started.error())});
  return {};
}

void openBrowser(std::string_view url) {
  auto launched = launchBrowser(url, platform::environmentVariable);
  if (launched) return;
  if (launched.error().fatal) logFatal(launched.error().text);
  platform::writeStandardOutput(launched.error().text + "\n");
}

}  // namespace cobaltine::webserver
