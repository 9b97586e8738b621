/*
 * A blocking test client over raw sockets, for Windows and POSIX, whose system calls are wrapped
 * in small helper functions. Every read goes through fill, which waits up to waitMilliseconds_ and
 * appends whatever arrives to pending_. readLine, readReply and readUntilClose consume from the
 * front of pending_, so bytes past one reply stay for the next call, which is how pipelined
 * replies are read in order. A socket that could not be opened or connected is kept as fd_ -1,
 * which every method checks before using it.
 */
#include "tests/engine/test_client.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>

namespace cobaltine::testing {
namespace {

// The few socket calls the client makes, in each system's form.
#if defined(_WIN32)
SOCKET toSocket(int fd) { return static_cast<SOCKET>(fd); }

// Winsock needs starting once per user; it counts, so every client starts and ends it.
struct Winsock {
  Winsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { ::WSACleanup(); }
};

int openSocket(int family) {
  // A function-local static starts Winsock on the first socket opened. It is cleaned up when the
  // program exits.
  static Winsock winsock;
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // INVALID_SOCKET becomes -1, so callers check failure the same way as on POSIX.
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int connectTo(int fd, const sockaddr* address, int size) {
  return ::connect(toSocket(fd), address, size);
}
void closeSocket(int fd) { ::closesocket(toSocket(fd)); }
long sendSome(int fd, std::string_view bytes) {
  return ::send(toSocket(fd), bytes.data(), static_cast<int>(bytes.size()), 0);
}
long receiveSome(int fd, char* into, std::size_t size, int flags) {
  return ::recv(toSocket(fd), into, static_cast<int>(size), flags);
}
bool waitReadable(int fd, int milliseconds) {
  WSAPOLLFD p{toSocket(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, milliseconds) > 0;
}
#else
int openSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int connectTo(int fd, const sockaddr* address, socklen_t size) {
  return ::connect(fd, address, size);
}
void closeSocket(int fd) { ::close(fd); }
long sendSome(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}
long receiveSome(int fd, char* into, std::size_t size, int flags) {
  return ::recv(fd, into, size, flags);
}
bool waitReadable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) > 0;
}
#endif

// Compares ASCII letters without regard to case, so "content-length" matches "Content-Length".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// Returns the value of the first matching field. Later duplicates are ignored.
std::optional<std::string> RawReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoringCase(n, name)) return v;
  return std::nullopt;
}

TestClient::TestClient(std::uint16_t port, const char* host) {
  // A colon in the host marks an IPv6 literal such as "::1".
  bool v6 = std::strchr(host, ':') != nullptr;
  fd_ = openSocket(v6 ? AF_INET6 : AF_INET);
  if (fd_ < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &address.sin6_addr);
    rc = connectTo(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    rc = connectTo(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // On a failed connect the socket is closed and fd_ is set to -1. send, fill and the destructor
  // then do nothing.
  if (rc != 0) {
    closeSocket(fd_);
    fd_ = -1;
  }
}

TestClient::~TestClient() {
  if (fd_ >= 0) closeSocket(fd_);
}

// Loops until every byte is sent, because send may take only part of the data. It stops quietly on
// an error.
void TestClient::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    long n = sendSome(fd_, bytes);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns false on timeout, on error, or when the peer closed (recv returns 0). Callers treat all
// three alike as "no more data".
bool TestClient::fill() {
  if (fd_ < 0) return false;
  if (!waitReadable(fd_, waitMilliseconds_)) return false;
  char chunk[65536];
  long n = receiveSome(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Only CRLF ends a line here. A stream that uses bare LF makes this wait until fill gives up.
std::optional<std::string> TestClient::readLine() {
  for (;;) {
    auto end = pending_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<RawReply> TestClient::readReply(bool headRequest) {
  RawReply reply;
  auto statusLine = readLine();
  // 12 bytes is the shortest line holding "HTTP/1.1 " and a three-digit status. atoi reads from
  // offset 9.
  if (!statusLine || statusLine->size() < 12) return std::nullopt;
  reply.statusLine = *statusLine;
  reply.status = std::atoi(statusLine->c_str() + 9);
  for (;;) {
    auto line = readLine();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line->substr(0, colon), value);
  }
  // HEAD replies, 1xx, 204 and 304 end at the blank line, so no body is read for them.
  if (headRequest || reply.status == 304 || reply.status == 204 || reply.status < 200)
    return reply;
  if (auto length = reply.header("Content-Length")) {
    std::size_t want = std::strtoull(length->c_str(), nullptr, 10);
    while (pending_.size() < want)
      if (!fill()) return std::nullopt;
    reply.body = pending_.substr(0, want);
    pending_.erase(0, want);
  } else if (auto coding = reply.header("Transfer-Encoding"); coding && *coding == "chunked") {
    reply.chunked = true;
    for (;;) {
      auto sizeLine = readLine();
      if (!sizeLine) return std::nullopt;
      // strtoull stops at the first non-hex character, so a size line of "3;ext=1" gives 3. Each
      // chunk is followed by 2 bytes of CRLF, which are erased along with it.
      std::size_t size = std::strtoull(sizeLine->c_str(), nullptr, 16);
      while (pending_.size() < size + 2)
        if (!fill()) return std::nullopt;
      reply.body += pending_.substr(0, size);
      pending_.erase(0, size + 2);
      if (size == 0) break;
    }
  } else {
    // With no length and no chunked coding, the body is everything up to the close.
    while (fill()) {
    }
    reply.body = std::move(pending_);
    pending_.clear();
  }
  return reply;
}

std::string TestClient::readUntilClose() {
  while (fill()) {
  }
  std::string all = std::move(pending_);
  pending_.clear();
  return all;
}

// A peek that returns 0 means an orderly close. Any bytes still pending, or a timeout, count as
// not closed.
bool TestClient::closedByPeer() {
  if (!pending_.empty()) return false;
  if (!waitReadable(fd_, waitMilliseconds_)) return false;
  char byte;
  return receiveSome(fd_, &byte, 1, MSG_PEEK) == 0;
}

// Opens a new connection for each call and sends one request. It returns nothing if the connection
// fails or the reply cannot be parsed.
std::optional<RawReply> fetch(std::uint16_t port, std::string_view request, bool headRequest) {
  TestClient client(port);
  if (!client.connected()) return std::nullopt;
  client.send(request);
  return client.readReply(headRequest);
}

}  // namespace cobaltine::testing
