// End-to-end tests of the cobaltine binary's start-up: the log lines, the port choice, the
// outbound-address probe, the browser launch and the fatal path.
//
// Each run happens inside a network namespace of its own (unshare -n), so ports 8080 and 8081
// are free whatever the machine runs, and nothing can leave the machine: the namespace has
// only its loopback interface. With a default route over loopback from 10.99.0.2, the address
// probe finds 10.99.0.2; without one, it fails. A fake xdg-open records the URL it is given.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

namespace {

namespace fs = std::filesystem;
using cobaltine::testing::namespacesAvailable;
using cobaltine::testing::readFile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Default limit for waitForExit, launchedWith and fetchStatusLine.
constexpr auto deadline = 10s;

const std::string checkMark = "\xE2\x9C\x85";
// Expected messages end in a blank, as the program writes one before each line feed and
// logMessages strips only the time prefix.
const std::string banner = "Cobaltine web server version: 1.0.0 ";
const std::string portLine = "Port 8080 is in use, it will changed to 8081. ";

// Owner read, write and execute let the shell run the fake launcher; parent folders are made
// first.
void writeExecutable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Runs `body` on a thread that has entered the network namespace `nsFd`, or gives `otherwise`
// when the thread cannot enter it. Sockets made there stay in that namespace.
template <class Body, class T>
T inNamespace(int nsFd, T otherwise, Body body) {
  // The worker is joined before returning, so capturing result by reference cannot outlive it;
  // setns moves only that worker, leaving the test's own thread in its namespace.
  T result = otherwise;
  std::thread worker([&] {
    if (::setns(nsFd, CLONE_NEWNET) == 0) result = body();
  });
  worker.join();
  return result;
}

enum class Launcher {
  fake,           // a recording xdg-open first on PATH
  missing,        // no xdg-open anywhere on PATH
  relativeEntry,  // xdg-open only in "bin" below the served folder, a relative PATH entry
  emptyEntry,     // xdg-open only in the served folder, reached through an empty PATH entry
};

// The defaults are the plain case: a route for the address probe, no held ports, the recording
// launcher and no arguments.
struct Scenario {
  bool route = true;
  std::vector<std::uint16_t> heldPorts;
  Launcher launcher = Launcher::fake;
  std::vector<std::string> arguments;
};

// One cobaltine process in a fresh network namespace, with its output in files.
class ServerRun {
 public:
  explicit ServerRun(const Scenario& scenario) {
    std::string pattern = (fs::temp_directory_path() / "cobaltine-e2e-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    served_ = root_ / "served";
    fs::create_directories(served_);
    fs::create_directories(root_ / "empty");
    record_ = root_ / "launched";

    // Each argument goes on its own line into a temporary file that is then renamed, so
    // launchedWith never sees a half-written record.
    std::string fake = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record_.string() + ".tmp\nmv " +
                       record_.string() + ".tmp " + record_.string() + "\n";
    std::string searchPath;
    switch (scenario.launcher) {
      case Launcher::fake:
        writeExecutable(root_ / "fake" / "xdg-open", fake);
        searchPath = (root_ / "fake").string() + ":/usr/bin:/bin";
        break;
      case Launcher::missing:
        // Only the empty folder is searched, so no xdg-open can be found.
        searchPath = (root_ / "empty").string();
        break;
      case Launcher::relativeEntry:
        writeExecutable(served_ / "bin" / "xdg-open", fake);
        writeExecutable(root_ / "fake" / "xdg-open", fake);
        // "bin" is relative and so resolves against the served folder, which is the working
        // directory; it comes before the absolute folder holding the other copy.
        searchPath = "bin:" + (root_ / "fake").string();
        break;
      case Launcher::emptyEntry:
        writeExecutable(served_ / "xdg-open", fake);
        // The "::" leaves an empty entry, which stands for the working directory, the served
        // folder holding xdg-open.
        searchPath = (root_ / "empty").string() + "::/usr/bin";
        break;
    }
    start(scenario, searchPath);
  }

  ~ServerRun() {
    // Once waitForExit has reaped the process its id is no longer ours to signal, so the kill is
    // skipped.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : holders_) ::close(fd);
    if (nsFd_ >= 0) ::close(nsFd_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // True only when the script reported ready and its namespace could be opened.
  bool started() const { return nsFd_ >= 0; }
  pid_t pid() const { return pid_; }
  const fs::path& served() const { return served_; }

  std::string standardOutput() const { return readFile(root_ / "out"); }
  std::string standardError() const { return readFile(root_ / "err"); }

  // The log messages on standard error, each checked for its prefix and line feed.
  std::vector<std::string> logMessages() const {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> messages;
    std::string text = standardError();
    // Failures are recorded but parsing goes on, so one bad line does not hide the rest.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      // A line without the prefix is kept whole so the test's comparison still shows it.
      if (!std::regex_search(line, match, prefix)) {
        ADD_FAILURE() << "log line without its prefix: " << line;
        messages.push_back(line);
      } else {
        messages.push_back(match.suffix());
      }
    }
    return messages;
  }

  // Waits for the process to end; its wait status, or nullopt if it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = deadline) {
    auto until = Clock::now() + limit;
    // Polls every 20 ms without blocking; status_ caches the result, so later calls return at once
    // and the destructor knows the process is reaped.
    while (!status_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
      } else {
        if (Clock::now() > until) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }

  // The URL the fake launcher was given, once it has run.
  std::optional<std::string> launchedWith(std::chrono::milliseconds limit = deadline) const {
    auto until = Clock::now() + limit;
    // The fake renames into place, so the file existing means its content is complete.
    while (!fs::exists(record_)) {
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    std::string text = readFile(record_);
    // The fake puts a line feed after each argument; dropping the last leaves just the URL when
    // there was one argument.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Sends a GET for "/" to 127.0.0.1:port inside the namespace, retrying until something
  // listens there; the reply's first line, or nullopt.
  std::optional<std::string> fetchStatusLine(std::uint16_t port) const {
    auto until = Clock::now() + deadline;
    for (;;) {
      std::optional<std::string> line =
          inNamespace(nsFd_, std::optional<std::string>(), [port] { return statusLine(port); });
      // A refused connect before the server listens yields nullopt and another try 50 ms later.
      if (line || Clock::now() > until) return line;
      // status_ is set only by waitForExit, so this early stop applies only after a call to it.
      if (status_) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  static std::optional<std::string> statusLine(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Bounds each recv at five seconds so a silent server cannot hang the test.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string request = "GET / HTTP/1.0\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        std::string reply;
        char buffer[4096];
        ssize_t n;
        // Reads until the first CRLF arrives or recv reports end, error or the timeout.
        while (reply.find("\r\n") == std::string::npos &&
               (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
          reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.find("\r\n") != std::string::npos) result = reply.substr(0, reply.find("\r\n"));
      }
    }
    ::close(fd);
    return result;
  }

  static int holdPort(std::uint16_t port) {
    // An IPv4-only listener: the program's dual-stack listen must see it as a conflict.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address is left zero, so the listener takes the IPv4 wildcard on this port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  void start(const Scenario& scenario, const std::string& searchPath) {
    // The script sets up the namespace, tells us it is ready on descriptor 3, waits until we
    // have placed the port holders, then becomes cobaltine (same process id throughout).
    const char* script =
        "bin=$1 served=$2 search=$3 route=$4; shift 4\n"
        "ip link set lo up || exit 99\n"
        "if [ \"$route\" = yes ]; then\n"
        "  ip addr add 10.99.0.2/32 dev lo && ip route add default dev lo src 10.99.0.2 ||"
        " exit 99\n"
        "fi\n"
        "echo ready >&3; exec 3>&-\n"
        "read go || exit 99\n"
        "cd \"$served\" && export PATH=\"$search\" && exec \"$bin\" \"$@\" </dev/null\n";
    // "sh" becomes the script's $0, so the binary, served folder, search path and route flag are
    // $1 to $4 and the scenario's arguments follow.
    std::vector<std::string> argv = {"unshare",
                                     "-n",
                                     "sh",
                                     "-c",
                                     script,
                                     "sh",
                                     COBALTINE_BINARY,
                                     served_.string(),
                                     searchPath,
                                     scenario.route ? "yes" : "no"};
    // These reach the binary through "$@" after the script's shift 4.
    argv.insert(argv.end(), scenario.arguments.begin(), scenario.arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The script needs this PATH to find ip; it sets the launcher search path only just before it
    // execs the binary.
    char pathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {pathVariable, nullptr};

    // ready carries "ready" from the script to the test on descriptor 3; go carries "go" back on
    // the script's standard input.
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, go[0], 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, (root_ / "out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_addopen(&actions, 2, (root_ / "err").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    int rc = ::posix_spawnp(&pid_, "unshare", &actions, nullptr, args.data(), environment);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    ::close(go[0]);
    // A failed spawn leaves both pid_ and nsFd_ at -1, so started() reports false.
    if (rc != 0) {
      pid_ = -1;
      ::close(ready[0]);
      ::close(go[1]);
      return;
    }

    // Waits up to ten seconds for "ready"; if it never comes nsFd_ stays -1 and closing go[1] ends
    // the script's read with end-of-file, so it exits 99.
    pollfd wait{ready[0], POLLIN, 0};
    char word[8] = {};
    bool isReady = ::poll(&wait, 1, 10'000) == 1 && ::read(ready[0], word, sizeof word) > 0;
    ::close(ready[0]);
    if (isReady) {
      // The script is blocked on its read here and keeps this process id through both execs, so
      // this is the namespace the binary will run in.
      nsFd_ = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      // Holders are placed before "go" is sent, so each port is taken before the binary tries to
      // listen.
      for (std::uint16_t port : scenario.heldPorts) {
        int fd = inNamespace(nsFd_, -1, [port] { return holdPort(port); });
        EXPECT_GE(fd, 0) << "could not hold port " << port;
        holders_.push_back(fd);
      }
      (void)!::write(go[1], "go\n", 3);
    }
    ::close(go[1]);
  }

  fs::path root_, served_, record_;
  pid_t pid_ = -1;
  int nsFd_ = -1;
  std::vector<int> holders_;
  // The wait status once reaped; empty while the process may still run.
  std::optional<int> status_;
};

// Each case is skipped unless the process is root and a namespace with a working loopback can be
// made.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !namespacesAvailable())
      GTEST_SKIP() << "needs root and 'unshare -n' with 'ip' to run each case in a private "
                      "network namespace; not available here";
  }
};

std::string pathLine(const ServerRun& run) {
  return "Current path is " + run.served().string() + " ";
}
std::string servingLine(std::uint16_t port) {
  return checkMark + " Serving on out bound http://10.99.0.2:" + std::to_string(port) + " ";
}

TEST_F(StartupTest, FreePortServesOn8080) {
  ServerRun run(Scenario{});
  ASSERT_TRUE(run.started());
  auto status = run.fetchStatusLine(8080);
  ASSERT_TRUE(status.has_value()) << run.standardError();
  EXPECT_TRUE(status->starts_with("HTTP/1.1 ")) << *status;
  EXPECT_EQ(run.launchedWith(), "http://10.99.0.2:8080");
  EXPECT_EQ(run.logMessages(),
            (std::vector<std::string>{banner, pathLine(run), servingLine(8080)}));
  EXPECT_EQ(run.standardOutput(), "");
  // Exact bytes: the check mark in UTF-8, a blank before a bare line feed.
  EXPECT_TRUE(run.standardError().ends_with(
      " \xE2\x9C\x85 Serving on out bound http://10.99.0.2:8080 \n"));
}

// A port, a flag, a folder and a bare number on the command line leave the port, URL and log
// exactly as with none.
TEST_F(StartupTest, ArgumentsChangeNothing) {
  Scenario scenario;
  scenario.arguments = {"--port", "9000", "-h", "/etc", "8081"};
  ServerRun run(scenario);
  ASSERT_TRUE(run.started());
  auto status = run.fetchStatusLine(8080);
  ASSERT_TRUE(status.has_value()) << run.standardError();
  EXPECT_EQ(run.launchedWith(), "http://10.99.0.2:8080");
  EXPECT_EQ(run.logMessages(),
            (std::vector<std::string>{banner, pathLine(run), servingLine(8080)}));
  EXPECT_EQ(run.standardOutput(), "");
}

// An IPv4 holder on 8080 makes the program log the port notice first and serve and launch on 8081.
TEST_F(StartupTest, HeldFirstPortMovesTo8081) {
  Scenario scenario;
  scenario.heldPorts = {8080};
  ServerRun run(scenario);
  ASSERT_TRUE(run.started());
  auto status = run.fetchStatusLine(8081);
  ASSERT_TRUE(status.has_value()) << run.standardError();
  EXPECT_TRUE(status->starts_with("HTTP/1.1 ")) << *status;
  EXPECT_EQ(run.launchedWith(), "http://10.99.0.2:8081");
  EXPECT_EQ(run.logMessages(),
            (std::vector<std::string>{banner, portLine, pathLine(run), servingLine(8081)}));
}

// The expected log shows the serving line and launch on 8081 before the bind error, followed by
// exit status 1.
TEST_F(StartupTest, BothPortsHeldEndsThroughTheFatalPath) {
  Scenario scenario;
  scenario.heldPorts = {8080, 8081};
  ServerRun run(scenario);
  ASSERT_TRUE(run.started());
  auto status = run.waitForExit();
  ASSERT_TRUE(status.has_value()) << "still running: " << run.standardError();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  // Everything up to the browser launch happened before the listen failed.
  EXPECT_EQ(run.launchedWith(), "http://10.99.0.2:8081");
  EXPECT_EQ(run.logMessages(),
            (std::vector<std::string>{banner, portLine, pathLine(run), servingLine(8081),
                                      "listen tcp :8081: bind: Address already in use"}));
  EXPECT_EQ(run.standardOutput(), "");
}

// Without a route the probe's error goes to standard output, the serving line is missing and the
// launcher gets a localhost URL.
TEST_F(StartupTest, FailedAddressProbeIsReportedAndServingGoesOn) {
  Scenario scenario;
  scenario.route = false;
  ServerRun run(scenario);
  ASSERT_TRUE(run.started());
  auto status = run.fetchStatusLine(8080);
  ASSERT_TRUE(status.has_value()) << run.standardError();
  EXPECT_EQ(run.standardOutput(), "dial udp 8.8.8.8:53: connect: Network is unreachable\n");
  EXPECT_EQ(run.logMessages(), (std::vector<std::string>{banner, pathLine(run)}));
  EXPECT_EQ(run.launchedWith(), "http://localhost:8080");
}

// The launcher error goes to standard output while the log and serving stay as in the plain case.
TEST_F(StartupTest, MissingLauncherIsReportedAndServingGoesOn) {
  Scenario scenario;
  scenario.launcher = Launcher::missing;
  ServerRun run(scenario);
  ASSERT_TRUE(run.started());
  auto status = run.fetchStatusLine(8080);
  ASSERT_TRUE(status.has_value()) << run.standardError();
  EXPECT_EQ(run.standardOutput(), "exec: \"xdg-open\": executable file not found in $PATH\n");
  EXPECT_EQ(run.logMessages(),
            (std::vector<std::string>{banner, pathLine(run), servingLine(8080)}));
}

// Both layouts put a copy of xdg-open where only the working directory reaches it; the binary logs
// the refusal and exits with status 1.
TEST_F(StartupTest, LauncherReachedOnlyThroughTheServedFolderIsRefused) {
  for (Launcher launcher : {Launcher::relativeEntry, Launcher::emptyEntry}) {
    SCOPED_TRACE(launcher == Launcher::relativeEntry ? "relative entry" : "empty entry");
    Scenario scenario;
    scenario.launcher = launcher;
    ServerRun run(scenario);
    ASSERT_TRUE(run.started());
    auto status = run.waitForExit();
    ASSERT_TRUE(status.has_value()) << "still running: " << run.standardError();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(run.logMessages(),
              (std::vector<std::string>{
                  banner, pathLine(run), servingLine(8080),
                  "exec: \"xdg-open\": cannot run executable found relative to current "
                  "directory"}));
    EXPECT_EQ(run.launchedWith(200ms), std::nullopt);  // neither copy ran
    EXPECT_EQ(run.standardOutput(), "");
  }
}

TEST_F(StartupTest, InterruptEndsTheProcessSilently) {
  ServerRun run(Scenario{});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.fetchStatusLine(8080).has_value()) << run.standardError();
  // Captured only after a reply, so all start-up output is written before the signal is sent.
  std::string errorBefore = run.standardError();
  std::string outputBefore = run.standardOutput();

  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  auto status = run.waitForExit();
  ASSERT_TRUE(status.has_value()) << "still running after SIGINT";
  // Ending by the signal itself, with both files unchanged, shows the interrupt path writes
  // nothing further.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
  EXPECT_EQ(run.standardError(), errorBefore);
  EXPECT_EQ(run.standardOutput(), outputBefore);
}

}  // namespace
