// Host services of the Windows backend: the interpreter search, process start, current
// directory and the outbound-address socket.
#include "platform/host.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "platform/windows/wide_text.hpp"

namespace cobaltine::platform {
namespace {

namespace fs = std::filesystem;

// Each test runs with the served subfolder of a fresh temporary root as working directory, and
// knows the system folder holding cmd.exe, so the interpreter search has one known real target.
class WindowsHostTest : public ::testing::Test {
 protected:
  WindowsHostTest() {
    previous_ = fs::current_path();
    std::random_device random;
    root_ = fs::temp_directory_path() / ("cobaltine-host-" + std::to_string(random()));
    fs::create_directories(root_ / "served");
    // The served folder sits one level below root_, so files written by bare relative names land
    // where the current-directory search looks, while root_ stays outside it.
    fs::current_path(root_ / "served");
    wchar_t system[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    // GetSystemDirectoryW returns the length without the terminator, so the view covers exactly
    // the path.
    systemFolder_ = windows::narrow(std::wstring_view(system, length));
  }
  // Moves back to the earlier directory before removing root_, because a folder in use as working
  // directory may not be removable; errors are ignored so cleanup still runs after a failed test.
  ~WindowsHostTest() override {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
    fs::remove_all(root_, ignored);
  }

  // An environment made of the given variables only.
  static EnvironmentLookup environment(std::map<std::string, std::string> variables) {
    // The map is captured by value so the lookup outlives this call; an absent name gives nullopt,
    // which is not the same as a name present with an empty value.
    return [variables](std::string_view name) -> std::optional<std::string> {
      auto found = variables.find(std::string(name));
      if (found == variables.end()) return std::nullopt;
      return found->second;
    };
  }

  fs::path previous_;
  fs::path root_;
  std::string systemFolder_;
};

TEST_F(WindowsHostTest, TheInterpreterIsFoundAlongPath) {
  // The first PATH entry does not exist, so the match has to come from the system folder.
  auto found = findExecutable("cmd", environment({{"PATH", "C:\\nowhere;" + systemFolder_}}));
  ASSERT_TRUE(found.ok()) << found.error().reason;
  EXPECT_EQ(found.value(), systemFolder_ + "\\cmd.exe");

  // PATHEXT is lower-cased, empty entries are skipped and a missing dot is added.
  std::ofstream(root_ / "cmd.BAT") << "@echo off\n";
  // ";;BAT;.EXE" yields .bat then .exe once empty entries are skipped and the dot added, so the
  // .BAT file in root_ wins and comes back as cmd.bat; the extra variable keeps the served folder
  // out of the search.
  auto byExtension = findExecutable(
      "cmd", environment({{"PATH", root_.string()}, {"PATHEXT", ";;BAT;.EXE"},
                          {"NoDefaultCurrentDirectoryInExePath", ""}}));
  ASSERT_TRUE(byExtension.ok());
  EXPECT_EQ(fs::path(byExtension.value()).filename().string(), "cmd.bat");

  // With no match in any PATH entry the failure is notFound with this exact text; an environment
  // without PATH at all also fails.
  auto missing = findExecutable("cmd", environment({{"PATH", "C:\\nowhere"}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().failure, SearchFailure::notFound);
  EXPECT_EQ(missing.error().reason, "executable file not found in %PATH%");
  EXPECT_FALSE(findExecutable("cmd", environment({})).ok());
}

TEST_F(WindowsHostTest, AMatchInTheServedFolderIsRefusedUnlessSearchingThereIsOff) {
  std::ofstream("cmd.bat") << "@echo off\n";
  const std::string path = "C:\\nowhere;" + systemFolder_;
  // cmd.bat in the served folder is reached by the implicit current-directory step, and that
  // refusal wins even though PATH would find cmd.exe in the system folder.
  auto implicit = findExecutable("cmd", environment({{"PATH", path}}));
  ASSERT_FALSE(implicit.ok());
  EXPECT_EQ(implicit.error().failure, SearchFailure::implicitMatch);
  EXPECT_EQ(implicit.error().reason, "cannot run executable found relative to current directory");
  // Also when PATH finds nothing at all.
  auto onlyImplicit = findExecutable("cmd", environment({{"PATH", "C:\\nowhere"}}));
  ASSERT_FALSE(onlyImplicit.ok());
  EXPECT_EQ(onlyImplicit.error().failure, SearchFailure::implicitMatch);

  // The variable's presence alone switches the current directory off, whatever its value.
  auto skipped = findExecutable(
      "cmd", environment({{"PATH", path}, {"NoDefaultCurrentDirectoryInExePath", ""}}));
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped.value(), systemFolder_ + "\\cmd.exe");
}

TEST_F(WindowsHostTest, TheSameFileThroughPathIsNoImplicitMatch) {
  std::ofstream("cmd.exe") << "not really";
  // Here PATH itself names the current directory, so the cmd.exe there counts as a PATH match and
  // is accepted; only a match reached through the implicit step is refused.
  auto found = findExecutable("cmd", environment({{"PATH", fs::current_path().string()}}));
  ASSERT_TRUE(found.ok()) << found.error().reason;
  EXPECT_EQ(found.value(), fs::current_path().string() + "\\cmd.exe");
}

TEST_F(WindowsHostTest, FoldersNeverMatchAndRelativePathEntriesAreImplicit) {
  fs::create_directory("cmd.exe");  // a folder so named is passed over
  // The search passes over the folder and goes on to the system folder's cmd.exe.
  auto found = findExecutable("cmd", environment({{"PATH", systemFolder_}}));
  ASSERT_TRUE(found.ok());

  fs::create_directory("tools");
  std::ofstream("tools/cmd.com") << "x";
  // Each PATH puts a relative entry before the system folder; tools resolves against the current
  // directory, so its cmd.com is an implicit match and is refused even with the current-directory
  // search switched off.
  for (const char* relative : {"tools", ".\\tools", "\\nowhere;tools"}) {
    std::string path = relative;
    path.append(";").append(systemFolder_);
    auto refused = findExecutable(
        "cmd", environment({{"PATH", path},
                            {"NoDefaultCurrentDirectoryInExePath", "1"}}));
    ASSERT_FALSE(refused.ok()) << relative;
    EXPECT_EQ(refused.error().failure, SearchFailure::implicitMatch) << relative;
  }
  // A quoted PATH entry may hold a semicolon.
  fs::create_directory(root_ / "a;b");
  std::ofstream(root_ / "a;b" / "cmd.exe") << "x";
  // The double quotes make the semicolon part of the folder name instead of an entry separator;
  // the reported path has the quotes removed.
  std::string quotedFolder(1, '"');
  quotedFolder.append((root_ / "a;b").string()).append(1, '"');
  auto quoted = findExecutable(
      "cmd", environment({{"PATH", quotedFolder},
                          {"NoDefaultCurrentDirectoryInExePath", ""}}));
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(quoted.value(), (root_ / "a;b").string() + "\\cmd.exe");
}

// The launcher may not be missing, so launchBrowser treats any search failure for cmd as fatal.
TEST_F(WindowsHostTest, TheLaunchCommandIsCmdStart) {
  LaunchCommand command = browserLaunchCommand("http://192.0.2.1:8080");
  EXPECT_EQ(command.program, "cmd");
  EXPECT_EQ(command.arguments,
            (std::vector<std::string>{"cmd", "/c", "start", "http://192.0.2.1:8080"}));
  EXPECT_FALSE(command.mayBeMissing);
}

TEST_F(WindowsHostTest, ADetachedChildRunsWithItsArgumentsAndIsNotWaitedFor) {
  const std::string interpreter = systemFolder_ + "\\cmd.exe";
  auto started = startDetachedProcess(interpreter, {"cmd", "/c", "echo two words>out.txt"});
  ASSERT_TRUE(started.ok()) << started.error();
  // The child is not waited for, so out.txt is polled every 50 ms for up to 20 seconds; only nine
  // characters are compared because the line read back may still end in the CR of CRLF.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string written;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("out.txt");
    std::getline(in, written);
    if (!written.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(written.substr(0, 9), "two words");

  // A program in a missing folder can fail as either file or path not found, so both codes are
  // accepted.
  auto missing = startDetachedProcess("C:\\nowhere\\cmd.exe", {"cmd"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error() == ERROR_FILE_NOT_FOUND || missing.error() == ERROR_PATH_NOT_FOUND)
      << missing.error();
}

TEST_F(WindowsHostTest, CurrentDirectoryIsReadHoweverLong) {
  auto short_ = currentDirectory();
  ASSERT_TRUE(short_.ok());
  EXPECT_EQ(fs::path(windows::widen(short_.value())), fs::current_path());

  // Past the first buffer of 300 units, where the system allows such a working directory.
  std::wstring deep = fs::current_path().wstring();
  // Each step adds 13 UTF-16 units, one of them non-ASCII, until the path reaches 420 or more;
  // where the system refuses such a folder or working directory, the test is skipped, not failed.
  while (deep.size() < 420) {
    deep += L"\\abcdefghij-\u00E9";
    if (!::CreateDirectoryW(deep.c_str(), nullptr)) GTEST_SKIP() << "no long folders here";
  }
  if (!::SetCurrentDirectoryW(deep.c_str())) GTEST_SKIP() << "no long working directory here";
  auto longer = currentDirectory();
  ::SetCurrentDirectoryW(root_.wstring().c_str());
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(longer.value(), windows::narrow(deep));
}

TEST_F(WindowsHostTest, TheOutboundSocketReportsItsLocalEndpoint) {
  auto endpoint = localEndpointTowards("127.0.0.1", 53);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().step << " " << endpoint.error().code;
  EXPECT_EQ(endpoint.value().rfind("127.0.0.1:", 0), 0u) << endpoint.value();
  EXPECT_GT(endpoint.value().size(), 10u);
  // A string that is no address fails at the connect step.
  auto refused = localEndpointTowards("not an address", 53);
  ASSERT_FALSE(refused.ok());
  EXPECT_STREQ(refused.error().step, "connect");
}

TEST_F(WindowsHostTest, EnvironmentTellsUnsetFromEmpty) {
  ::SetEnvironmentVariableW(L"COBALTINE_TEST_EMPTY", L"");
  ::SetEnvironmentVariableW(L"COBALTINE_TEST_VALUE", L"\u00E9t\u00E9");
  // A variable set to the empty string must come back as a present empty value, one never set as
  // nullopt, and the non-ASCII value as UTF-8.
  EXPECT_EQ(environmentVariable("COBALTINE_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(environmentVariable("COBALTINE_TEST_VALUE"), std::optional<std::string>("\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(environmentVariable("COBALTINE_TEST_UNSET"), std::nullopt);
  ::SetEnvironmentVariableW(L"COBALTINE_TEST_EMPTY", nullptr);
  ::SetEnvironmentVariableW(L"COBALTINE_TEST_VALUE", nullptr);
}

}  // namespace
}  // namespace cobaltine::platform
