// The whole engine on arbitrary bytes: one connection per input, served by a real server with
// the real router over a small fixture folder. Checks that every reply is well framed, that
// each request the server can see is answered unless a reply said the connection ends, that
// the connection closes once the input is over, and that no byte of a file outside the served
// folder ever goes out.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fileserver/routing.hpp"
#include "http/request_parser.hpp"
#include "http/server.hpp"
#include "log/process_log.hpp"
#include "platform/file_system.hpp"

using namespace cobaltine;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "engine_fuzz: %s\n", what);
  std::abort();
}

void check(bool condition, const char* what) {
  if (!condition) fault(what);
}

// ---- Fixture ----

// The random part of the marker in the file outside the served folder. It is searched for by
// hash, so no comparison with it ever tells the fuzzer its bytes.
struct Marker {
  std::string text;
  std::uint64_t hash = 0;
};

constexpr std::uint64_t hashBase = 1099511628211ULL;

std::uint64_t hashOf(std::string_view text) {
  std::uint64_t h = 0;
  for (char c : text) h = h * hashBase + static_cast<unsigned char>(c);
  return h;
}

// Rabin-Karp over `haystack` for a text of `length` bytes whose hash is `hash`.
bool containsHash(std::string_view haystack, std::size_t length, std::uint64_t hash) {
  if (haystack.size() < length) return false;
  std::uint64_t power = 1;
  for (std::size_t i = 1; i < length; ++i) power *= hashBase;
  std::uint64_t h = hashOf(haystack.substr(0, length));
  for (std::size_t i = 0;; ++i) {
    if (h == hash) return true;
    if (i + length >= haystack.size()) return false;
    h -= power * static_cast<unsigned char>(haystack[i]);
    h = h * hashBase + static_cast<unsigned char>(haystack[i + length]);
  }
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(out.good(), "cannot write the fixture");
}

// Makes <tmp>/outside-secret.txt and the served folder <tmp>/served beside it, and changes
// into the served folder. Returns the marker.
Marker makeFixture() {
  static std::string base = "/tmp/cobaltine-engine-fuzz-XXXXXX";
  check(::mkdtemp(base.data()) != nullptr, "mkdtemp");
  // Removed when the fuzzer ends; no input is in flight by then.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  });

  std::random_device random;
  constexpr char hex[] = "0123456789abcdef";
  Marker marker;
  for (int i = 0; i < 40; ++i) marker.text += hex[random() % 16];
  marker.hash = hashOf(marker.text);
  writeFile(base + "/outside-secret.txt", "SECRET " + marker.text + "\n");
  writeFile(base + "/index.html", "<p>SECRET " + marker.text + "</p>\n");

  const std::string served = base + "/served";
  check(::mkdir(served.c_str(), 0755) == 0, "mkdir");
  for (const char* folder : {"/docs", "/sub", "/sub/deeper", "/my docs"})
    check(::mkdir((served + folder).c_str(), 0755) == 0, "mkdir");
  writeFile(served + "/hello.txt", "hello, world\n");
  writeFile(served + "/empty.txt", "");
  writeFile(served + "/page.html", "<!doctype html><title>page</title><p>a page</p>\n");
  std::string blocks;  // 10-byte blocks that spell their own offset
  for (int offset = 0; offset < 3000; offset += 10) {
    char block[16];
    std::snprintf(block, sizeof block, "%09d\n", offset);
    blocks += block;
  }
  writeFile(served + "/blocks.txt", blocks);
  std::string binary;
  for (int i = 0; i < 700; ++i) binary += static_cast<char>(i * 37);
  writeFile(served + "/data.bin", binary);
  writeFile(served + "/docs/index.html", "<html><body>docs index</body></html>\n");
  writeFile(served + "/docs/notes.md", "# notes\n");
  writeFile(served + "/my docs/a b.txt", "blank in the name\n");
  writeFile(served + "/sub/deeper/x.json", "{\"x\":1}\n");
  // Enough entries that the listing of /sub/ outgrows the output buffer and goes chunked.
  for (int i = 0; i < 40; ++i)
    writeFile(served + "/sub/entry-" + std::to_string(i) + "-with-a-rather-long-name.txt", "e");
  check(::symlink("hello.txt", (served + "/link-to-hello").c_str()) == 0, "symlink");
  check(::symlink("docs", (served + "/link-to-docs").c_str()) == 0, "symlink");
  check(::chdir(served.c_str()) == 0, "chdir");
  return marker;
}

struct Engine {
  Marker marker;
  http::Server* server = nullptr;
};

Engine& engine() {
  static Engine* running = [] {
    auto* e = new Engine;
    e->marker = makeFixture();
    log::setSinkForTesting([](std::string_view) {});
    fileserver::registerRoute("/",
                              fileserver::makeFileServingHandler(platform::systemFileSystem()));
    // Never destroyed: serve() runs until the process ends.
    e->server = new http::Server(fileserver::routeRequest);
    std::thread([server = e->server] { server->serve(); }).detach();
    return e;
  }();
  return *running;
}

// ---- One connection ----

// Where to cut `input` so that the server reads it in pieces: for one input in four, up to
// three cuts chosen from a hash of the input, so a crash always reproduces from its bytes.
std::vector<std::size_t> cutsFor(std::string_view input) {
  std::vector<std::size_t> cuts;
  std::uint64_t h = hashOf(input) ^ 0x9e3779b97f4a7c15ULL;
  if (input.size() < 2 || h % 4 != 0) return cuts;
  for (int i = 0; i < 3; ++i) {
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    cuts.push_back(1 + static_cast<std::size_t>((h >> 33) % (input.size() - 1)));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// Writes `input`, then half-closes, reading all the while; returns everything the server sent
// before it closed. At each cut, waits until the server has read every byte sent so far, so
// its parser meets the request in pieces.
std::string runConnection(http::Server& server, std::string_view input) {
  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
  server.serveConnection(ends[0]);
  const int fd = ends[1];
  check(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0, "fcntl");

  std::vector<std::size_t> cuts = cutsFor(input);
  cuts.push_back(input.size());
  std::size_t nextCut = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string received;
  std::size_t written = 0;
  bool writing = true;
  for (;;) {
    if (writing && written == input.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    bool draining = false;
    if (writing && written == cuts[nextCut]) {
      int unread = 0;
      if (::ioctl(fd, TIOCOUTQ, &unread) != 0 || unread == 0)
        ++nextCut;
      else
        draining = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the input is over the server sees the end of the stream, so it must close.
    if (left.count() <= 0) fault("the connection stayed open after the input ended");
    const bool wantWrite = writing && !draining && written < cuts[nextCut];
    pollfd p{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    const int wait = draining ? 1 : static_cast<int>(left.count());
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) fault("poll");
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        received.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno == ECONNRESET) {
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        fault("read");
      }
    }
    if (wantWrite && (p.revents & POLLOUT)) {
      const ssize_t n =
          ::send(fd, input.data() + written, cuts[nextCut] - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
        writing = false;  // the server closed; read what it sent
      }
    }
  }
  ::close(fd);
  return received;
}

// ---- What the server can see ----

struct SeenRequest {
  std::optional<http::Refusal> refusal;
  bool head = false;
  bool http11 = true;
  bool keepAlive = false;
};

// The requests the server can read from `input`, in order, the way its connection loop walks
// them: each header section, then its body skipped. Stops where the server would close anyway
// (a refusal, a request that does not keep the connection, a body that never ends).
std::vector<SeenRequest> requestsIn(std::string_view input) {
  std::vector<SeenRequest> seen;
  http::Request request;
  for (;;) {
    const http::ParseResult parsed = http::parseRequest(input, request);
    if (parsed.status == http::ParseResult::Status::needMore) break;
    if (parsed.status == http::ParseResult::Status::refused) {
      seen.push_back(SeenRequest{parsed.refusal});
      break;
    }
    seen.push_back(SeenRequest{std::nullopt, request.method == "HEAD", request.atLeastHttp11(),
                               parsed.keepAlive});
    input.remove_prefix(parsed.consumed);
    if (parsed.body.kind == http::BodyFraming::Kind::length) {
      if (parsed.body.length > input.size()) break;
      input.remove_prefix(static_cast<std::size_t>(parsed.body.length));
    } else if (parsed.body.kind == http::BodyFraming::Kind::chunked) {
      http::ChunkedBodySkipper skipper;
      const auto step = skipper.feed(input);
      if (!step.done) break;
      input.remove_prefix(step.consumed);
    }
    if (!parsed.keepAlive) break;
  }
  return seen;
}

// ---- Reading the replies back ----

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes one CRLF-terminated line off `stream`; a bare CR or LF inside it is a framing fault.
std::string_view takeLine(std::string_view& stream) {
  const std::size_t end = stream.find("\r\n");
  check(end != std::string_view::npos, "a reply head is cut short");
  const std::string_view line = stream.substr(0, end);
  check(line.find_first_of("\r\n") == std::string_view::npos, "a bare CR or LF in a reply head");
  stream.remove_prefix(end + 2);
  return line;
}

std::uint64_t parseNumber(std::string_view text, int base) {
  check(!text.empty() && text.size() <= 16, "a malformed length in a reply");
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    check(digit >= 0, "a malformed length in a reply");
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

struct ReadReply {
  bool closes = false;  // the reply says, or its framing means, that nothing follows it
};

// Takes one reply to `request` off `stream`.
ReadReply takeReply(std::string_view& stream, const SeenRequest& request) {
  if (request.refusal) {
    // A refusal goes out byte for byte, and the connection ends after it.
    check(stream == http::refusalBytes(*request.refusal), "a refusal is not sent exactly");
    stream = {};
    return ReadReply{true};
  }
  const std::string_view statusLine = takeLine(stream);
  check(statusLine.size() >= 13 && statusLine.substr(0, 9) == "HTTP/1.1 " && statusLine[12] == ' ',
        "a malformed status line");
  for (std::size_t i = 9; i < 12; ++i) check(statusLine[i] >= '0' && statusLine[i] <= '9', "status");
  const int status = (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');
  check(status >= 200 && status <= 599, "an unexpected status class");

  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool connectionClose = false;
  bool date = false;
  for (;;) {
    const std::string_view line = takeLine(stream);
    if (line.empty()) break;
    const std::size_t colon = line.find(": ");
    check(colon != std::string_view::npos && colon > 0, "a header line without a name");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    for (char c : name) check(isTokenChar(c), "an invalid header name in a reply");
    for (char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      check((byte >= 0x20 || c == '\t') && byte != 0x7F, "a control byte in a reply header");
    }
    if (equalsIgnoringCase(name, "Content-Length")) {
      check(!length, "two Content-Length fields in a reply");
      length = parseNumber(value, 10);
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      check(!chunked && value == "chunked", "an unexpected Transfer-Encoding in a reply");
      chunked = true;
    } else if (equalsIgnoringCase(name, "Connection")) {
      if (equalsIgnoringCase(value, "close")) connectionClose = true;
    } else if (equalsIgnoringCase(name, "Date")) {
      date = true;
    }
  }
  check(date, "a reply without Date");
  check(!(length && chunked), "a reply with both Content-Length and chunked coding");
  if (!request.http11) check(!chunked, "chunked coding in a reply to HTTP/1.0");
  ReadReply reply;
  reply.closes = connectionClose || !request.keepAlive;

  if (request.head || status == 204 || status == 304) return reply;
  if (chunked) {
    for (;;) {
      std::string_view sizeLine = takeLine(stream);
      const std::uint64_t size = parseNumber(sizeLine, 16);
      check(stream.size() >= size + 2, "a chunk is cut short");
      check(stream.substr(size, 2) == "\r\n", "a chunk does not end with CRLF");
      stream.remove_prefix(size + 2);
      if (size == 0) {
        check(sizeLine == "0", "an odd last chunk");
        break;
      }
    }
  } else if (length) {
    check(stream.size() >= *length, "a body shorter than its Content-Length");
    stream.remove_prefix(*length);
  } else {
    // Delimited by the end of the connection: only for HTTP/1.0, and nothing may follow.
    check(!request.http11, "a reply to HTTP/1.1 without length or chunking");
    stream = {};
    reply.closes = true;
  }
  return reply;
}

void checkReplies(std::string_view stream, const std::vector<SeenRequest>& requests) {
  std::size_t answered = 0;
  while (!stream.empty()) {
    check(answered < requests.size(), "more replies than requests");
    const ReadReply reply = takeReply(stream, requests[answered]);
    ++answered;
    if (reply.closes) {
      check(stream.empty(), "bytes after a reply that ends the connection");
      return;
    }
  }
  // Every request the server can see is answered, unless a reply ended the connection.
  check(answered == requests.size(), "a request went unanswered");
}

}  // namespace

// The fixture becomes the working directory, so every path libFuzzer is given on the command
// line (corpus folders, dictionary, artifacts) is made absolute first; crashes land in the
// folder the fuzzer was started in, as they would by default.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<std::string> owned;
  static std::vector<char*> pointers;
  char here[4096];
  check(::getcwd(here, sizeof here) != nullptr, "getcwd");
  const std::string cwd = here;
  auto absolute = [&](std::string_view path) {
    return path.empty() || path.front() == '/' ? std::string(path) : cwd + "/" + std::string(path);
  };
  constexpr std::string_view pathFlags[] = {
      "dict", "artifact_prefix", "exact_artifact_path", "merge_control_file", "features_dir",
      "mutation_graph_file", "data_flow_trace", "stop_file"};
  bool artifactPrefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string argument = (*argv)[i];
    if (argument.starts_with('-')) {
      const std::size_t equals = argument.find('=');
      const std::string name = argument.substr(1, equals - 1);
      if (name == "artifact_prefix") artifactPrefix = true;
      for (std::string_view flag : pathFlags)
        if (equals != std::string::npos && name == flag)
          argument = argument.substr(0, equals + 1) + absolute(argument.substr(equals + 1));
    } else if (i > 0) {
      argument = absolute(argument);
    }
    owned.push_back(std::move(argument));
  }
  if (!artifactPrefix) owned.push_back("-artifact_prefix=" + cwd + "/");
  // libFuzzer insists on keeping its own argv[0].
  pointers.push_back((*argv)[0]);
  for (std::size_t i = 1; i < owned.size(); ++i) pointers.push_back(owned[i].data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(owned.size());
  *argv = pointers.data();
  engine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine& e = engine();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string received = runConnection(*e.server, input);
  check(!containsHash(received, e.marker.text.size(), e.marker.hash),
        "a byte of a file outside the served folder went out");
  checkReplies(received, requestsIn(input));
  return 0;
}
