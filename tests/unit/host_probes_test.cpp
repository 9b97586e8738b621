/*
 * Tests the host helpers the web server tool relies on, on POSIX: formatting the launch address,
 * searching PATH for an executable with its rules on relative entries, starting xdg-open detached
 * with null streams, probing a port, reading a long working directory, preparing the process and
 * fatal logging. TempTree builds throwaway trees with chosen execute bits, inDirectory changes the
 * working directory around a body, and environmentWith supplies a fake environment lookup so that
 * each test sets PATH itself.
 */
#include "tools/webserver/host_probes.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/host.hpp"

// These tests exercise the POSIX host backend (execute bits, "/" separators, xdg-open).

namespace cobaltine::webserver {
namespace {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "host-probes-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the writable string buffer with a unique suffix and creates
    // the folder in one step.
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempTree() {
    std::error_code ignored;
    // The error_code overload keeps removal failures from throwing out of the destructor.
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

  // Creates any missing parent folders. The temporary ofstream is destroyed at the end of its
  // statement, so the content is flushed before the mode is set. "Executable" gives owner rwx plus
  // group execute; otherwise the file gets owner read/write only, with no execute bit at all.
  fs::path file(const std::string& relative, const std::string& content, bool executable) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    fs::permissions(path,
                    executable ? fs::perms::owner_all | fs::perms::group_exec
                               : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }
  fs::path folder(const std::string& relative) {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }

 private:
  fs::path root_;
};

// Runs `body` with the working directory set to `where`, and puts it back.
template <class Body>
void inDirectory(const fs::path& where, Body body) {
  // Saves the current directory before switching, so it can be put back after body returns.
  fs::path before = fs::current_path();
  fs::current_path(where);
  body();
  fs::current_path(before);
}

platform::EnvironmentLookup environmentWith(std::map<std::string, std::string> variables) {
  // The map is captured by value, so the lookup outlives the argument. A name missing from the map
  // yields nullopt, like an unset variable. For example, environmentWith({}) leaves PATH unset,
  // while {{"PATH", ""}} sets it but leaves it empty.
  return [variables](std::string_view name) -> std::optional<std::string> {
    auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

std::string readFile(const fs::path& path) {
  // Reads the whole file through its stream buffer, with no line handling.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LaunchUrl, NamesTheOutboundAddressElseLocalhost) {
  // The port follows the address after a colon. An empty address falls back to "localhost".
  EXPECT_EQ(launchUrl("192.168.1.20", 8080), "http://192.168.1.20:8080");
  EXPECT_EQ(launchUrl("10.0.0.1", 8081), "http://10.0.0.1:8081");
  EXPECT_EQ(launchUrl("", 8081), "http://localhost:8081");
}

TEST(FindExecutable, SearchesPathInOrderForExecutableFiles) {
  TempTree tree;
  // PATH runs a:b:c:d. a holds a folder named tool, b a tool without an execute bit, c the first
  // real match and d a later one. The result must be c's file, which shows the search goes in
  // order and skips folders and non-executable files.
  std::string a = tree.folder("a").string();
  std::string b = tree.folder("b").string();
  std::string c = tree.folder("c").string();
  tree.folder("a/tool");                      // a folder of that name does not count
  tree.file("b/tool", "#!/bin/sh\n", false);  // nor a file without an execute bit
  fs::path wanted = tree.file("c/tool", "#!/bin/sh\n", true);
  tree.file("d/tool", "#!/bin/sh\n", true);
  std::string d = (tree.root() / "d").string();

  auto found =
      platform::findExecutable("tool", environmentWith({{"PATH", a + ":" + b + ":" + c + ":" + d}}));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), wanted.string());
}

TEST(FindExecutable, RefusesAMatchThroughARelativeOrEmptyEntry) {
  TempTree tree;
  tree.file("served/tool", "#!/bin/sh\n", true);
  tree.file("served/bin/tool", "#!/bin/sh\n", true);
  std::string elsewhere = tree.file("elsewhere/tool", "#!/bin/sh\n", true).parent_path().string();
  // The tests run inside "served", which holds ./tool and ./bin/tool, so every empty or relative
  // PATH entry finds a match there.
  std::string empty = tree.folder("empty").string();

  struct Case {
    std::string path;
    bool implicit;
  } cases[] = {
      {":" + elsewhere, true},             // leading empty entry is "."
      {empty + "::" + elsewhere, true},    // empty entry in the middle
      {empty + ":", true},                 // trailing empty entry
      {"bin:" + elsewhere, true},          // relative entry
      {"./bin", true},
      {"nosuch:" + elsewhere, false},      // a relative entry without a match is passed over
      {elsewhere + ":bin", false},         // the absolute match comes first
  };
  // For ":" + elsewhere, the leading empty entry means "." and matches served/tool before
  // elsewhere is reached. The search then stops with implicitMatch instead of moving on. "nosuch"
  // matches nothing, so the search continues to elsewhere.
  inDirectory(tree.root() / "served", [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      auto found = platform::findExecutable("tool", environmentWith({{"PATH", c.path}}));
      if (c.implicit) {
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().failure, platform::SearchFailure::implicitMatch);
        EXPECT_EQ(found.error().reason,
                  "cannot run executable found relative to current directory");
      } else {
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(found.value(), elsewhere + "/tool");
      }
    }
  });
}

TEST(FindExecutable, EmptyOrUnsetPathFindsNothing) {
  TempTree tree;
  tree.file("tool", "#!/bin/sh\n", true);
  inDirectory(tree.root(), [&] {
    // Covers three cases: PATH unset, PATH set but empty, and PATH naming only an empty folder.
    // The tool in the working directory is never found, and each case reports notFound, not
    // implicitMatch.
    for (auto environment : {environmentWith({}), environmentWith({{"PATH", ""}}),
                             environmentWith({{"PATH", tree.folder("x").string()}})}) {
      auto found = platform::findExecutable("tool", environment);
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().failure, platform::SearchFailure::notFound);
      EXPECT_EQ(found.error().reason, "executable file not found in $PATH");
    }
  });
}

bool waitForFile(const fs::path& path) {
  // Polls every 10 ms and gives up after 10 seconds, returning false.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every process, zombies included, whose parent is this process.
std::set<pid_t> childrenOfThisProcess() {
  // /proc/<pid>/stat puts the command name in parentheses, and that name may itself contain spaces
  // or ')'. Parsing therefore starts after the last ')', where the fields are the state and then
  // the parent pid. Entries whose text has no ')' are skipped.
  std::set<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = readFile(entry.path() / "stat");
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    char state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == ::getpid())
      children.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return children;
}

TEST(LaunchBrowser, StartsTheLauncherDetachedOnNullStreams) {
  TempTree tree;
  fs::path record = tree.root() / "record";
  // Records its arguments and where its streams lead, then writes to them: none of that
  // may reach our own streams.
  tree.file("bin/xdg-open",
            "#!/bin/sh\n"
            "for a in \"$@\"; do echo \"arg:$a\" >> " + record.string() + ".tmp; done\n"
            // find runs as a process of its own and writes its file itself, so it lists the
            // shell's descriptors only.
            "find /proc/$$/fd -mindepth 1 -fprintf " + record.string() + ".fds '%f:%l\\n'\n"
            "cat " + record.string() + ".fds >> " + record.string() + ".tmp\n"
            "echo noise; echo noise >&2\n"
            "mv " + record.string() + ".tmp " + record.string() + "\n",
            true);

  // A snapshot taken before the launch, so that any child the launch leaves behind shows up as a
  // difference.
  std::set<pid_t> childrenBefore = childrenOfThisProcess();
  auto launched = launchBrowser("http://10.0.0.1:8080",
                                environmentWith({{"PATH", (tree.root() / "bin").string()}}));
  ASSERT_TRUE(launched.ok()) << launched.error().text;
  // Nothing new is left to reap, not even a zombie: the launcher is not our child.
  EXPECT_EQ(childrenOfThisProcess(), childrenBefore);

  ASSERT_TRUE(waitForFile(record));
  std::istringstream lines(readFile(record));
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);)
    if (!line.ends_with("/bin/xdg-open")) seen.push_back(line);  // the shell reading its script
  ASSERT_FALSE(seen.empty());
  std::sort(seen.begin() + 1, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"arg:http://10.0.0.1:8080", "0:/dev/null",
                                            "1:/dev/null", "2:/dev/null"}));
}

TEST(LaunchBrowser, ReportsEachFailureWithItsText) {
  TempTree tree;
  tree.file("served/xdg-open", "#!/bin/sh\n", true);
  // A file marked executable that does not start with "#!" fails to exec with ENOEXEC, reported as
  // "Exec format error".
  std::string broken = tree.file("broken/xdg-open", "not a program\n", true).parent_path().string();
  std::string empty = tree.folder("empty").string();

  inDirectory(tree.root() / "served", [&] {
    auto missing = launchBrowser("http://localhost:8080", environmentWith({{"PATH", empty}}));
    ASSERT_FALSE(missing.ok());
    // A tool missing from PATH is not fatal. An implicit match ("::" makes an empty entry that
    // matches served/xdg-open) and a failed exec are fatal. Search failures take the prefix exec:
    // "xdg-open": and exec failures take fork/exec <path>: .
    EXPECT_FALSE(missing.error().fatal);
    EXPECT_EQ(missing.error().text, "exec: \"xdg-open\": executable file not found in $PATH");

    auto implicit =
        launchBrowser("http://localhost:8080", environmentWith({{"PATH", empty + "::/bin"}}));
    ASSERT_FALSE(implicit.ok());
    EXPECT_TRUE(implicit.error().fatal);
    EXPECT_EQ(implicit.error().text,
              "exec: \"xdg-open\": cannot run executable found relative to current directory");

    auto unstartable = launchBrowser("http://localhost:8080", environmentWith({{"PATH", broken}}));
    ASSERT_FALSE(unstartable.ok());
    EXPECT_TRUE(unstartable.error().fatal);
    EXPECT_EQ(unstartable.error().text,
              "fork/exec " + broken + "/xdg-open: Exec format error");
  });
}

TEST(CheckPortInUse, AnswersForHeldAndFreePorts) {
  // An IPv4-only listener must be seen by the dual-stack probe.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The zeroed address binds port 0 on every IPv4 address, so the kernel picks a free port.
  // getsockname reads that port back, and ntohs converts it from network order.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::uint16_t port = ntohs(address.sin_port);

  EXPECT_TRUE(checkPortInUse(port));
  ::close(holder);
  // After close the port must read as free. Asking a second time shows the first probe did not
  // keep the port bound.
  EXPECT_FALSE(checkPortInUse(port));
  // The probe left the port free.
  EXPECT_FALSE(checkPortInUse(port));
}

TEST(CurrentDirectory, ReadsAPathLongerThanAnyFirstGuess) {
  TempTree tree;
  fs::path deep = tree.root();
  // Twelve components of 100 letters each, 'a' through 'l', add more than 1200 bytes to the root
  // path.
  for (int i = 0; i < 12; ++i) deep /= std::string(100, static_cast<char>('a' + i));
  fs::create_directories(deep);
  inDirectory(deep, [&] { EXPECT_EQ(getCurrentAbPathByExecutable(), deep.string()); });
}

TEST(PrepareProcess, IgnoresSigpipeAndRaisesTheDescriptorLimit) {
  platform::prepareProcess();
  struct sigaction action {};
  // A null new action makes sigaction only query SIGPIPE's current disposition, which must be
  // SIG_IGN. The soft descriptor limit must equal the hard limit.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

TEST(LogFatalDeathTest, WritesOneLineAndExitsWithStatusOne) {
  // EXPECT_EXIT runs the call in a child process. The regex is matched against stderr and requires
  // a "YYYY/MM/DD HH:MM:SS " stamp, the message and exactly one newline, along with exit code 1.
  EXPECT_EXIT(logFatal("listen tcp :8081: bind: Address already in use"),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "listen tcp :8081: bind: Address already in use\n$");
}

}  // namespace
}  // namespace cobaltine::webserver
