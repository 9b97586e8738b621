// Load and fault tests of the cobaltine binary: thousands of downloads cut off half-way must
// leave no descriptor or memory behind, and running out of descriptors must slow the accept
// loop down (with its log lines) and never stop it.
//
// Each server runs in a network namespace of its own (unshare -n) with only a loopback
// interface; the clients enter that namespace from their own threads. A fake xdg-open
// stands in for the browser.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/engine/test_client.hpp"

namespace {

namespace fs = std::filesystem;
using cobaltine::testing::namespacesAvailable;
using cobaltine::testing::RawReply;
using cobaltine::testing::readFile;
using cobaltine::testing::TestClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t port = 8080;

// Runs `body` on a thread that has entered the network namespace `nsFd`; `otherwise` when the
// thread cannot enter it.
template <class T, class Body>
T inNamespace(int nsFd, T otherwise, Body body) {
  T result = otherwise;
  std::thread worker([&] {
    if (::setns(nsFd, CLONE_NEWNET) == 0) result = body();
  });
  worker.join();
  return result;
}

int connectLoopback(int receiveWindow = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveWindow > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof receiveWindow);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One cobaltine process serving its own folder in a fresh network namespace, optionally
// under a descriptor limit (soft and hard alike, since the program raises the soft one).
class NamespacedServer {
 public:
  explicit NamespacedServer(std::optional<int> descriptorLimit = std::nullopt) {
    std::string pattern = (fs::temp_directory_path() / "cobaltine-load-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    served_ = root_ / "served";
    fs::create_directories(served_);
    fs::create_directories(root_ / "fake");
    std::ofstream(root_ / "fake" / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(root_ / "fake" / "xdg-open", fs::perms::owner_all);
    std::ofstream(served_ / "hello.txt") << "hello\n";
    start(descriptorLimit);
  }

  ~NamespacedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (nsFd_ >= 0) ::close(nsFd_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  NamespacedServer(const NamespacedServer&) = delete;
  NamespacedServer& operator=(const NamespacedServer&) = delete;

  int namespaceFd() const { return nsFd_; }
  const fs::path& served() const { return served_; }
  std::string standardError() const { return readFile(root_ / "err"); }

  // Whether the process still runs (it is reaped here if it has ended).
  bool running() {
    if (pid_ <= 0) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  // Waits until "/hello.txt" is served; false when it never is within `limit`.
  bool serves(std::chrono::milliseconds limit = 10s) {
    auto until = Clock::now() + limit;
    do {
      bool ok = inNamespace(nsFd_, false, [] {
        auto reply = cobaltine::testing::fetch(port, "GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
        return reply && reply->status == 200 && reply->body == "hello\n";
      });
      if (ok) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < until);
    return false;
  }

  std::size_t openDescriptors() const {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
      ++count;
    return count;
  }

  // Resident memory in KiB.
  long residentKiB() const {
    std::istringstream status(readFile("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
  }

 private:
  void start(std::optional<int> descriptorLimit) {
    const char* script =
        "served=$1 search=$2; shift 2\n"
        "ip link set lo up || exit 99\n"
        "echo ready >&3; exec 3>&-\n"
        "cd \"$served\" && export PATH=\"$search\" && exec \"$@\" </dev/null\n";
    std::vector<std::string> argv = {"unshare", "-n", "sh", "-c", script, "sh",
                                     served_.string(),
                                     (root_ / "fake").string() + ":/usr/bin:/bin"};
    if (descriptorLimit) {
      // prlimit executes the program in its own place, so the process id stays the same.
      argv.push_back("prlimit");
      argv.push_back("--nofile=" + std::to_string(*descriptorLimit) + ":" +
                     std::to_string(*descriptorLimit));
    }
    argv.push_back(COBALTINE_BINARY);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> variables = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory is held back for use-after-free checks; without this, resident memory
    // only ever grows and says nothing about leaks.
    variables.push_back("ASAN_OPTIONS=quarantine_size_mb=0");
#endif
    std::vector<char*> environment;
    for (auto& v : variables) environment.push_back(v.data());
    environment.push_back(nullptr);

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, (root_ / "out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_addopen(&actions, 2, (root_ / "err").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    int rc = ::posix_spawnp(&pid_, "unshare", &actions, nullptr, args.data(),
                            environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(ready[0]);
      return;
    }
    pollfd wait{ready[0], POLLIN, 0};
    char word[8] = {};
    if (::poll(&wait, 1, 10'000) == 1 && ::read(ready[0], word, sizeof word) > 0)
      nsFd_ = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ::close(ready[0]);
  }

  fs::path root_, served_;
  pid_t pid_ = -1;
  int nsFd_ = -1;
};

class LoadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !namespacesAvailable())
      GTEST_SKIP() << "needs root and 'unshare -n' with 'ip' to run the server in a private "
                      "network namespace; not available here";
  }
};

// How one client walks away from a download.
enum class Departure { reset, closeWithUnreadData, beforeTheReply };

// Starts a download of `target` and leaves as `departure` says. False when the connection or
// the first bytes never came.
bool abandonDownload(const std::string& target, Departure departure) {
  int fd = connectLoopback(32 * 1024);
  if (fd < 0) return false;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  if (ok && departure != Departure::beforeTheReply) {
    std::size_t got = 0;
    char chunk[16 * 1024];
    while (ok && got < 16 * 1024) {
      pollfd p{fd, POLLIN, 0};
      ssize_t n = ::poll(&p, 1, 5000) == 1 ? ::recv(fd, chunk, sizeof chunk, 0) : -1;
      if (n <= 0) ok = false;
      else got += static_cast<std::size_t>(n);
    }
  }
  if (departure == Departure::reset) {
    linger abort{1, 0};  // close sends a reset at once
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(fd);
  return ok;
}

TEST_F(LoadFaults, AbandonedDownloadsLeaveNoDescriptorsOrMemoryBehind) {
  NamespacedServer server;
  ASSERT_GE(server.namespaceFd(), 0);
  {
    std::ofstream big(server.served() / "big.bin");
  }
  fs::resize_file(server.served() / "big.bin", 64 * 1024 * 1024);
  ASSERT_TRUE(server.serves()) << server.standardError();

  const int nsFd = server.namespaceFd();
  // Runs `total` abandoned downloads from several threads; the count that went wrong.
  auto abandonMany = [nsFd](int total) {
    constexpr int threadCount = 8;
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&] {
        if (::setns(nsFd, CLONE_NEWNET) != 0) {
          failed += 1;
          return;
        }
        for (int i = next++; i < total; i = next++) {
          auto departure = static_cast<Departure>(i % 3);
          if (!abandonDownload("/big.bin", departure)) ++failed;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return failed.load();
  };

  // Warm up first, so pools and per-thread state count in the starting figures.
  ASSERT_EQ(abandonMany(300), 0);
  // The figure once nothing from the last client is still being torn down.
  auto settled = [&] {
    std::size_t count = server.openDescriptors();
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      std::size_t now = server.openDescriptors();
      if (now == count) break;
      count = now;
    }
    return count;
  };
  const std::size_t baseDescriptors = settled();
  const long baseKiB = server.residentKiB();
  ASSERT_GT(baseKiB, 0);

  auto began = Clock::now();
  EXPECT_EQ(abandonMany(10'000), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  std::cout << "10,000 abandoned downloads in " << took.count() << " ms\n";

  auto until = Clock::now() + 15s;
  while (server.openDescriptors() > baseDescriptors && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.openDescriptors(), baseDescriptors) << "descriptors left open";
  const long afterKiB = server.residentKiB();
  std::cout << "resident memory " << baseKiB << " KiB before, " << afterKiB << " KiB after\n";
  EXPECT_LE(afterKiB, baseKiB + 16 * 1024);

  ASSERT_TRUE(server.running()) << server.standardError();
  EXPECT_TRUE(server.serves(5s));
}

// The pauses of the accept back-off, in the order the log shows them.
std::vector<std::string> acceptPauses(const std::string& log) {
  static const std::regex line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp \[::\]:8080: )"
      R"(accept4: Too many open files; retrying in (\S+)$)");
  std::vector<std::string> pauses;
  std::istringstream lines(log);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) pauses.push_back(match[1]);
  }
  return pauses;
}

// Connections the server cannot take while `count` are held open from the namespace.
std::vector<int> holdConnections(int nsFd, int count) {
  return inNamespace(nsFd, std::vector<int>(), [count] {
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
      int fd = connectLoopback();
      if (fd >= 0) held.push_back(fd);
    }
    return held;
  });
}

void release(std::vector<int>& held) {
  for (int fd : held) ::close(fd);
  held.clear();
}

// Waits until the log shows at least `count` accept failures.
std::vector<std::string> awaitPauses(NamespacedServer& server, std::size_t count) {
  auto until = Clock::now() + 10s;
  auto pauses = acceptPauses(server.standardError());
  while (pauses.size() < count && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    pauses = acceptPauses(server.standardError());
  }
  return pauses;
}

TEST_F(LoadFaults, RunningOutOfDescriptorsSlowsAcceptingAndRecovers) {
  // The server's own descriptors grow with its threads (each has its own event queue), so
  // the limit leaves room for those and a few dozen connections.
  cpu_set_t processors;
  CPU_ZERO(&processors);
  const int threads = ::sched_getaffinity(0, sizeof processors, &processors) == 0
                          ? std::max(1, CPU_COUNT(&processors))
                          : 1;
  const int limit = std::max(64, 40 + 4 * threads);
  const int holdCount = limit + 16;
  NamespacedServer server(limit);
  ASSERT_GE(server.namespaceFd(), 0);
  ASSERT_TRUE(server.serves()) << server.standardError();
  ASSERT_TRUE(acceptPauses(server.standardError()).empty());

  // More connections than the process has descriptors: the rest wait in the backlog and
  // every accept fails until some close.
  std::vector<int> held = holdConnections(server.namespaceFd(), holdCount);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(holdCount));
  const std::vector<std::string> doubling = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                             "160ms", "320ms", "640ms", "1s",   "1s"};
  auto pauses = awaitPauses(server, doubling.size());
  ASSERT_GE(pauses.size(), doubling.size()) << server.standardError();
  EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + doubling.size()), doubling);
  for (std::size_t i = doubling.size(); i < pauses.size(); ++i) EXPECT_EQ(pauses[i], "1s");
  EXPECT_TRUE(server.running());

  release(held);
  EXPECT_TRUE(server.serves()) << "no recovery once the connections closed";

  // A success starts the pauses over from the shortest.
  const std::size_t before = acceptPauses(server.standardError()).size();
  held = holdConnections(server.namespaceFd(), holdCount);
  pauses = awaitPauses(server, before + 2);
  ASSERT_GE(pauses.size(), before + 2) << server.standardError();
  EXPECT_EQ(pauses[before], "5ms");
  EXPECT_EQ(pauses[before + 1], "10ms");
  release(held);
  EXPECT_TRUE(server.serves()) << "no recovery after the second shortage";

  // Nothing but the start-up lines and the back-off lines.
  std::istringstream lines(server.standardError());
  for (std::string text; std::getline(lines, text);) {
    if (text.find("Cobaltine web server version") != std::string::npos ||
        text.find("Current path is") != std::string::npos ||
        text.find("http: Accept error: ") != std::string::npos)
      continue;
    ADD_FAILURE() << "unexpected log line: " << text;
  }
}

}  // namespace
