// cobaltine: shares the folder it is started in over HTTP and opens the browser on it.
// Takes no arguments and has no settings; every step below runs once, in this order.

#include <cstdint>
#include <string>

#include "fileserver/routing.hpp"
#include "http/server.hpp"
#include "log/process_log.hpp"
#include "platform/file_system.hpp"
#include "platform/host.hpp"
#include "tools/webserver/host_probes.hpp"

namespace {

constexpr const char* versionText = "1.0.0";
constexpr std::uint16_t firstPort = 8080;
constexpr std::uint16_t secondPort = 8081;

}  // namespace

int main() {
  using namespace cobaltine;
  using namespace cobaltine::webserver;

  platform::prepareProcess();

  log::printf("Cobaltine web server version: %s \n", versionText);

  std::uint16_t port = firstPort;
  if (checkPortInUse(firstPort)) {
    // The second port is not probed: if it is taken too, the listen below says so.
    log::printf("Port %d is in use, it will changed to %d. \n", firstPort, secondPort);
    port = secondPort;
  }

  log::printf("Current path is %s \n", getCurrentAbPathByExecutable());

  auto outbound = GetOutBoundIP();
  if (outbound) {
    // U+2705 WHITE HEAVY CHECK MARK, spelled as UTF-8 so no source charset is assumed.
    log::printf("\xE2\x9C\x85 Serving on out bound http://%s:%d \n", outbound.value(), port);
  }

  openBrowser(launchUrl(outbound ? outbound.value() : std::string(), port));

  fileserver::registerRoute("/",
                            fileserver::makeFileServingHandler(platform::systemFileSystem()));
  http::Server server(fileserver::routeRequest);
  if (auto listening = server.listen(port); !listening) logFatal(listening.error());
  logFatal(server.serve());
}
