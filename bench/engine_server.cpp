// The HTTP engine with a trivial router, for measuring the engine apart from the file serving.
//   engine_server PORT memory       answers every request with a fixed 1 KiB body
//   engine_server PORT file PATH    answers every request with the whole file as a section

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/server.hpp"

using namespace cobaltine;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: engine_server PORT memory|file [PATH]\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::string mode = argv[2];
  std::string path = argc > 3 ? argv[3] : "";
  const std::string body(1024, 'x');
  http::Server server([&](http::Request&, http::Reply& reply) {
    reply.setHeader("Content-Type", "application/octet-stream");
    if (mode == "memory") {
      reply.write(body);
      return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    ::fstat(fd, &info);
    const auto& file = reply.adopt(platform::EntryHandle(fd, path));
    reply.setHeader("Content-Length", std::to_string(info.st_size));
    reply.writeFileSection(file, 0, info.st_size);
  });
  if (auto listening = server.listen(port); !listening.ok()) {
    std::fprintf(stderr, "%s\n", listening.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "%s\n", server.serve().c_str());
  return 1;
}
