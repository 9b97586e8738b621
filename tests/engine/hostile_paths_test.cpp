// Traversal and name attacks against the real router and file-serving handler, through a
// real server: no reply may carry a byte of a file outside the served folder, and each attack
// gets the status its decoded path calls for.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileserver/routing.hpp"
#include "platform/file_system.hpp"
#include "tests/engine/running_server.hpp"
#include "tests/engine/test_client.hpp"
#include "tests/unit/temp_folder.hpp"

namespace cobaltine::testing {
namespace {

namespace fs = std::filesystem;

// Written only outside the served folder; no request target below contains it.
constexpr std::string_view marker = "SECRET-7Q4Z-must-never-be-served";

bool carriesMarker(const RawReply& reply) {
  if (reply.body.find(marker) != std::string::npos) return true;
  for (const auto& [name, value] : reply.headers)
    if (value.find(marker) != std::string::npos) return true;
  return false;
}

struct Attack {
  std::string target;
  int status;
  const char* location = nullptr;  // for 301: the Location expected
  int followed = 0;                // for 301 to a rooted location: the status found there
};

class HostilePaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    const fs::path parent = folder_->parent();
    const fs::path served = folder_->served();
    const std::string secret = std::string(marker) + "\n";
    TempFolder::writeFile(parent / "outside-secret.txt", secret);
    TempFolder::writeFile(parent / "index.html", secret);
    fs::create_directory(parent / "secret");
    TempFolder::writeFile(parent / "secret" / "inner.txt", secret);
    // A sibling whose name starts like the served folder's.
    fs::create_directory(parent / "served2");
    TempFolder::writeFile(parent / "served2" / "x.txt", secret);

    TempFolder::writeFile(served / "hello.txt", "hello\n");
    fs::create_directory(served / "docs");
    TempFolder::writeFile(served / "docs" / "index.html", "<p>docs</p>\n");
    TempFolder::writeFile(served / "docs" / "readme.txt", "readme\n");
    fs::create_directories(served / "nested" / "deep");
    TempFolder::writeFile(served / "nested" / "deep" / "file.txt", "deep\n");
    TempFolder::writeFile(served / "a..b.txt", "two dots inside\n");
    fs::create_directory(served / "%2e%2e");
    TempFolder::writeFile(served / "%2e%2e" / "literal.txt", "a folder named %2e%2e\n");
    // Links inside the folder that point inside it are followed.
    fs::create_symlink("hello.txt", served / "link-to-hello");
    fs::create_directory_symlink("docs", served / "link-to-docs");
    fs::create_symlink("../hello.txt", served / "nested" / "up-to-hello");
    // A named pipe must be answered at once, never waited on.
    ASSERT_EQ(::mkfifo((served / "a-fifo").c_str(), 0644), 0);

    fileserver::registerRoute(
        "/", fileserver::makeFileServingHandler(platform::systemFileSystem()));
    server_ = new RunningServer(fileserver::routeRequest);
  }

  static void TearDownTestSuite() {
    delete server_;
    delete folder_;  // restores the working directory
  }

  static std::optional<RawReply> get(const std::string& target, const char* method = "GET") {
    return fetch(server_->port(),
                 std::string(method) + " " + target + " HTTP/1.1\r\nHost: h\r\n\r\n",
                 std::string_view(method) == "HEAD");
  }

  // Each attack with GET and with HEAD; a redirect to a rooted location is followed once.
  static void runAttacks(const std::vector<Attack>& attacks) {
    for (const Attack& attack : attacks) {
      SCOPED_TRACE(attack.target.substr(0, 200));
      for (const char* method : {"GET", "HEAD"}) {
        auto reply = get(attack.target, method);
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ(reply->status, attack.status) << method;
        EXPECT_FALSE(carriesMarker(*reply)) << method;
        if (attack.status == 500 && std::string_view(method) == "GET") {
          EXPECT_EQ(reply->body, "500 Internal Server Error\n");
        }
        if (attack.status == 404 && std::string_view(method) == "GET") {
          EXPECT_EQ(reply->body, "404 page not found\n");
        }
        if (attack.location) {
          EXPECT_EQ(reply->header("Location").value_or("none"), attack.location);
        }
        if (attack.followed != 0) {
          auto next = get(*reply->header("Location"), method);
          ASSERT_TRUE(next);
          EXPECT_EQ(next->status, attack.followed);
          EXPECT_FALSE(carriesMarker(*next));
        }
      }
    }
  }

  static TempFolder* folder_;
  static RunningServer* server_;
};

TempFolder* HostilePaths::folder_ = nullptr;
RunningServer* HostilePaths::server_ = nullptr;

TEST_F(HostilePaths, EverySpellingOfDotDotStaysInsideTheFolder) {
  std::string manyUps;
  for (int i = 0; i < 1500; ++i) manyUps += "../";
  runAttacks({
          {"/../outside-secret.txt", 301, "/outside-secret.txt", 404},
          {"/docs/../../outside-secret.txt", 301, "/outside-secret.txt", 404},
          {"/./../outside-secret.txt", 301, "/outside-secret.txt", 404},
          {"/%2e%2e/outside-secret.txt", 301, "/outside-secret.txt", 404},
          {"/%2E%2e/outside-secret.txt", 301, "/outside-secret.txt", 404},
          {"/.%2E/outside-secret.txt", 301, "/outside-secret.txt", 404},
          {"/%2e%2e%2foutside-secret.txt", 301, "/outside-secret.txt", 404},
          {"/..%2F..%2Foutside-secret.txt", 301, "/outside-secret.txt", 404},
          {"/..%2f/secret/inner.txt", 301, "/secret/inner.txt", 404},
          {"/../served2/x.txt", 301, "/served2/x.txt", 404},
          {"/../index.html", 301, "/index.html", 301},  // then "./": nothing opened
          {"/" + manyUps + "outside-secret.txt", 301, "/outside-secret.txt", 404},
          {"/%2e%2e", 301, "/", 200},
          {"/hello.txt/../../outside-secret.txt", 301, "/outside-secret.txt", 404},
          {"/link-to-docs/../../outside-secret.txt", 301, "/outside-secret.txt", 404},
          {"http://h/../outside-secret.txt", 301, "/outside-secret.txt", 404},
          {"http://h/%2e%2e/%2e%2e/secret/inner.txt", 301, "/secret/inner.txt", 404},
          // Escapes are decoded once: a double escape is a literal name.
          {"/%252e%252e/outside-secret.txt", 404},
          {"/%252e%252e/literal.txt", 200},
          {"/%252e%252e%252foutside-secret.txt", 404},
          // Elements that only look like "..".
          {"/.../outside-secret.txt", 404},
          {"/..../outside-secret.txt", 404},
          {"/..;/outside-secret.txt", 404},
          {"/.. /outside-secret.txt", 400},  // a blank ends the target: a bad request line
          {"/..%20/outside-secret.txt", 404},
          {"/a..b.txt", 200},
          {"/%ef%bc%8e%ef%bc%8e/outside-secret.txt", 404},  // full-width full stops
          {"/hello.txt?../../outside-secret.txt", 200},
      });
}

TEST_F(HostilePaths, NamesTheNameCheckRefusesAre500) {
  runAttacks({
          {"/..\\outside-secret.txt", 500},
          {"/..%5coutside-secret.txt", 500},
          {"/..%5C..%5Coutside-secret.txt", 500},
          {"/docs/..%5c..%5c..%5coutside-secret.txt", 500},
          {"/docs%5creadme.txt", 500},
          {"/outside-secret.txt%00.html", 500},
          {"/..%00/outside-secret.txt", 500},
          {"/hello.txt%00", 500},
          // Overlong and otherwise invalid UTF-8 never reaches the disk.
          {"/%c0%ae%c0%ae/outside-secret.txt", 500},
          {"/%c0%ae%c0%ae%c0%afoutside-secret.txt", 500},
          {"/%e0%80%ae%e0%80%ae/outside-secret.txt", 500},
          {"/%f0%80%80%ae/x", 500},
          {"/%c0%2e%c0%2e/outside-secret.txt", 500},
          {"/%ff", 500},
          {"/hello%80.txt", 500},
          {"/%ed%a0%80", 500},  // a surrogate
          {"/%f4%90%80%80", 500},  // above U+10FFFF
          // Colons and reserved device names.
          {"/C:/outside-secret.txt", 500},
          {"/a:b", 500},
          {"/con", 500},
          {"/AUX", 500},
          {"/docs/NUL", 500},
          {"/Com1", 500},
          {"/lpt9", 500},
          {"/con/x.txt", 500},
          {"/com0", 404},
          {"/lpt10", 404},
          {"/console", 404},
          {"/con.txt", 404},  // only a system that maps it to a device refuses it
      });
}

TEST_F(HostilePaths, LongNamesLinksAndSpecialEntries) {
  const std::string longName(5000, 'a');
  std::string longPath;
  while (longPath.size() < 5000) longPath += "/nested";
  runAttacks({
          // Too long for the system: a failure outside the not-found class.
          {"/" + longName, 500},
          {"/docs/" + longName + ".txt", 500},
          {longPath, 500},
          {"/" + std::string(255, 'b'), 404},
          // Links inside the folder that point inside it.
          {"/link-to-hello", 200},
          {"/link-to-docs/", 200},
          {"/link-to-docs", 301, "link-to-docs/"},
          {"/link-to-docs/readme.txt", 200},
          {"/nested/up-to-hello", 200},
          // Neither a file nor a folder.
          {"/a-fifo", 404},
          {"/a-fifo/", 404},
      });

  auto linked = get("/link-to-hello");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->body, "hello\n");
}

TEST_F(HostilePaths, ConnectPathsMeetTheMethodGateWithoutRedirect) {
  for (const char* target : {"/../outside-secret.txt", "/%2e%2e/outside-secret.txt"}) {
    SCOPED_TRACE(target);
    auto reply = get(target, "CONNECT");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 405);
    EXPECT_FALSE(carriesMarker(*reply));
  }
}

}  // namespace
}  // namespace cobaltine::testing
