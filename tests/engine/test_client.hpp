#pragma once
// A blocking HTTP client for tests: raw bytes out, parsed replies in, every wait bounded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cobaltine::testing {

struct RawReply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const;
};

class TestClient {
 public:
  explicit TestClient(std::uint16_t port, const char* host = "127.0.0.1");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Reads one reply; `headRequest` means the reply has no body whatever its fields say.
  std::optional<RawReply> readReply(bool headRequest = false);
  // Everything until the server closes (or the wait runs out).
  std::string readUntilClose();
  // Whether the server has closed the connection (reads nothing more within the wait).
  bool closedByPeer();
  int fd() const { return fd_; }

 private:
  bool fill();  // reads more into pending_; false on close, error or time-out
  std::optional<std::string> readLine();

  int fd_ = -1;
  std::string pending_;
  int waitMilliseconds_ = 5000;
};

// One request on a fresh connection.
std::optional<RawReply> fetch(std::uint16_t port, std::string_view request,
                              bool headRequest = false);

}  // namespace cobaltine::testing
