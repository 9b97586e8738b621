#pragma once
// The HTTP/1.1 server: listener, accept loop and one coroutine per connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "platform/result.hpp"

namespace cobaltine::http {

// Called for every request the server does not answer itself; the reply is complete when it
// returns.
using RequestRouter = std::function<void(Request&, Reply&)>;

class Server {
 public:
  explicit Server(RequestRouter router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on every interface: one dual-stack IPv6 socket where the system has one, else
  // IPv4. Port 0 picks a free port. The error reads "listen tcp :8081: bind: <message>".
  Result<void, std::string> listen(std::uint16_t port);
  std::uint16_t port() const;

  // Accepts and serves until a permanent failure; returns that failure's text.
  std::string serve();

  // For tests: stops serve() from another thread.
  void stop();

  // For tests and fuzzing: serves an already connected stream socket (a native handle, such
  // as one end of a socket pair) as if it had been accepted. serve() must be running, or run
  // later; without listen() it serves only such connections.
  void serveConnection(std::intptr_t nativeSocket);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cobaltine::http
