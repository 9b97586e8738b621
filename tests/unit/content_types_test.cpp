#include "fileserver/content_types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "platform/mime_types_text.hpp"

namespace cobaltine::fileserver {
namespace {

using namespace std::string_literals;
using platform::HostContentTypeRow;

constexpr std::string_view html = "text/html; charset=utf-8";

TEST(ExtensionOf, TakesTheLastDotAfterTheLastSeparator) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"report.HTML", ".HTML"},     {"README", ""},           {"x.", "."},
      {".profile", ".profile"},     {"a/b.tar.gz", ".gz"},    {"dir.d/file", ""},
      {"dir.d\\file", ""},          {"a.b\\c.d", ".d"},       {"docs/x.", "."},
      {"", ""},                     {"/", ""},                {"a/.b/", ""},
  };
  for (const auto& [name, extension] : cases) {
    EXPECT_EQ(extensionOf(name), extension) << name;
  }
}

TEST(ContentTypeTable, BuiltInRowsAndLetterCase) {
  const ContentTypeTable table;
  for (const ContentTypeRow& row : builtInContentTypes) {
    EXPECT_EQ(table.lookup(row.extension), row.contentType) << row.extension;
  }
  EXPECT_EQ(table.lookup(".HTML"), html);  // misses the exact map, found lower-cased
  EXPECT_EQ(table.lookup(".Pdf"), "application/pdf");
  EXPECT_EQ(table.lookup(".ICO"), "");  // no built-in row for icons, plain text or video
  EXPECT_EQ(table.lookup(".txt"), "");
  EXPECT_EQ(table.lookup(".mp4"), "");
  EXPECT_EQ(table.lookup(""), "");
  EXPECT_EQ(table.lookup("."), "");
  EXPECT_EQ(table.lookup(".profile"), "");
  EXPECT_EQ(table.lookup("html"), "");  // keys carry their dot
  EXPECT_EQ(table.lookup(".HTML.x"), "");
  EXPECT_EQ(table.lookup(extensionOf("report.HTML")), html);
  EXPECT_EQ(table.lookup(extensionOf("docs.html/readme")), "");
}

struct OverlayCase {
  std::string key;
  std::optional<std::string> value;
  std::optional<std::string> expected;  // nullopt: skipped
};

TEST(OverlayContentType, Rules) {
  const std::vector<OverlayCase> cases{
      // Keys must be at least a dot and one byte.
      {".pdf", "application/x-pdf", "application/x-pdf"},
      {".", "text/plain", std::nullopt},
      {"pdf", "application/pdf", std::nullopt},
      {"", "application/pdf", std::nullopt},
      // Scripts registered as plain text keep their JavaScript type; only ".js" exactly.
      {".js", "text/plain", std::nullopt},
      {".js", "text/plain; charset=utf-8", std::nullopt},
      {".js", "application/javascript", "application/javascript"},
      {".js", "text/plain; charset=UTF-8", "text/plain; charset=UTF-8"},
      {".JS", "text/plain", "text/plain; charset=utf-8"},
      // Text types gain a charset, in canonical form.
      {".txt", "text/plain", "text/plain; charset=utf-8"},
      {".htm", "text/HTML", "text/html; charset=utf-8"},
      {".log", "text/x-log; Format=flowed", "text/x-log; charset=utf-8; format=flowed"},
      {".log", "text/plain;", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=\"\"", "text/plain; charset=utf-8"},
      {".x", "text/x; Z=\"a b\"; title*=utf-8''caf%C3%A9; a=\"q\\\"\"",
       "text/x; a=\"q\\\"\"; charset=utf-8; title*=utf-8''caf%C3%A9; z=\"a b\""},
      {".x", "text/x; t*0=ab; t*1=cd", "text/x; charset=utf-8; t=abcd"},
      // A charset already named is kept byte for byte, and so is the rest of the value.
      {".txt", "text/plain; charset=windows-1252", "text/plain; charset=windows-1252"},
      {".txt", "text/plain;  CHARSET=Latin1 ;", "text/plain;  CHARSET=Latin1 ;"},
      // Only values that begin with "text/" in lower case get a charset.
      {".txt", "Text/Plain", "Text/Plain"},
      {".txt", "TEXT/plain", "TEXT/plain"},
      {".png", "image/PNG", "image/PNG"},
      {".json", "application/json", "application/json"},
      {".t", "text", "text"},
      // Missing, non-string, empty and malformed values are skipped.
      {".txt", std::nullopt, std::nullopt},
      {".txt", "", std::nullopt},
      {".txt", "text/", std::nullopt},
      {".txt", "text/plain; charset", std::nullopt},
      {".txt", "text/plain; a=1; a=2", std::nullopt},
      {".txt", "text/plain\r\nSet-Cookie: a=b", std::nullopt},
      // The stored text ends at its first NUL.
      {".txt", "text/plain\0junk"s, "text/plain; charset=utf-8"},
      {".txt", "\0text/plain"s, std::nullopt},
  };
  for (const OverlayCase& c : cases) {
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    EXPECT_EQ(overlayContentType(c.key, value), c.expected)
        << c.key << " " << testing::PrintToString(c.value);
  }
}

TEST(ContentTypeTable, OverlayReplacesInBothMaps) {
  const std::vector<HostContentTypeRow> rows{
      {".pdf", "application/x-pdf"},
      {".js", "text/plain"},         // skipped: ".js" keeps its built-in type
      {".JSON", "text/plain"},       // goes in as ".JSON" and, lower-cased, over ".json"
      {".txt", "text/plain"},
      {".txt", "text/plain; charset=windows-1252"},  // a later row replaces an earlier one
      {".css", std::nullopt},        // a value that is not a string changes nothing
      {".xml", ""},
      {".svg", "image/"},
      {".\xC3\x84" "BC", "application/x-abc"},  // ".ÄBC"
      {".LONGEXTENSION", "application/x-long"},
      {".\xCE\xA3\xCE\x91", "application/x-greek"},  // ".ΣΑ"
      {".\xC3X", "application/x-broken"},            // not UTF-8: only the ASCII letter folds
  };
  const ContentTypeTable table(rows);
  EXPECT_EQ(table.lookup(".pdf"), "application/x-pdf");
  EXPECT_EQ(table.lookup(".PDF"), "application/x-pdf");
  EXPECT_EQ(table.lookup(".Pdf"), "application/x-pdf");
  EXPECT_EQ(table.lookup(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(table.lookup(".Js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(table.lookup(".JSON"), "text/plain; charset=utf-8");
  EXPECT_EQ(table.lookup(".Json"), "text/plain; charset=utf-8");
  EXPECT_EQ(table.lookup(".json"), "application/json");  // the exact built-in row still stands
  EXPECT_EQ(table.lookup(".TXT"), "text/plain; charset=windows-1252");
  EXPECT_EQ(table.lookup(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(table.lookup(".xml"), "text/xml; charset=utf-8");
  EXPECT_EQ(table.lookup(".svg"), "image/svg+xml");
  EXPECT_EQ(table.lookup(".\xC3\xA4" "bc"), "application/x-abc");
  EXPECT_EQ(table.lookup(".\xC3\xA4" "Bc"), "application/x-abc");
  EXPECT_EQ(table.lookup(".LongExtension"), "application/x-long");
  EXPECT_EQ(table.lookup(".\xCF\x83\xCE\xB1"), "application/x-greek");
  EXPECT_EQ(table.lookup(".\xCF\x83\xCE\x91"), "application/x-greek");
  EXPECT_EQ(table.lookup(".\xC3x"), "application/x-broken");
}

TEST(LowerCaseExtension, AsciiAndUnicode) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {".HTML", ".html"},
      {".A-Z_09", ".a-z_09"},
      {".\xC3\x89T\xC3\x89", ".\xC3\xA9t\xC3\xA9"},          // ÉTÉ
      {".\xC4\xB0", ".i"},                                      // İ: simple mapping
      {".\xC5\xB8", ".\xC3\xBF"},                               // Ÿ → ÿ
      {".\xC7\x85", ".\xC7\x86"},                               // ǅ → ǆ (Latin Extended-B)
      {".\xD0\x96\xD0\x81", ".\xD0\xB6\xD1\x91"},              // ЖЁ → жё
      {".\xE1\xBA\x9E", ".\xC3\x9F"},                           // ẞ → ß
      {".\xE2\x84\xAA", ".k"},                                  // KELVIN SIGN → k
      {".\xF0\x90\x90\x80", ".\xF0\x90\x90\xA8"},              // DESERET 𐐀 → 𐐨
      {".\xC3\x9F", ".\xC3\x9F"},                               // ß has no simple mapping
      {".\xC0\x81X", ".\xC0\x81x"},                             // an overlong form stays bytes
      {".\xED\xA0\x80X", ".\xED\xA0\x80x"},                     // so does a surrogate
      {".\xC3", ".\xC3"},                                       // and a cut-off character
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(lowerCaseExtension(input), expected) << testing::PrintToString(input);
  }
}

TEST(ParseMimeTypesText, OneRowPerExtensionInFileOrder) {
  const std::string fixture =
      "# MIME types\n"
      "text/plain\t\t\ttxt text  conf # trailing comment\n"
      "application/x-empty\n"
      "\n"
      "   \t\n"
      "image/png png\r\n"
      "#text/x-hidden hidden\n"
      "text/x-c c#comment right after\n"
      "text/plain TXT";  // no final line feed
  const std::vector<std::pair<std::string, std::string>> expected{
      {".txt", "text/plain"}, {".text", "text/plain"}, {".conf", "text/plain"},
      {".png", "image/png"},  {".c", "text/x-c"},      {".TXT", "text/plain"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const HostContentTypeRow& row : platform::parseMimeTypesText(fixture)) {
    ASSERT_TRUE(row.value);
    got.emplace_back(row.key, *row.value);
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(platform::parseMimeTypesText("").empty());

  // Through the table: text types gain a charset, later lines win.
  const auto rows = platform::parseMimeTypesText(fixture);
  const ContentTypeTable table(rows);
  EXPECT_EQ(table.lookup(".conf"), "text/plain; charset=utf-8");
  EXPECT_EQ(table.lookup(".PNG"), "image/png");
  EXPECT_EQ(table.lookup(".hidden"), "");
}

TEST(LazyContentTypeTable, BuildsOnceUnderConcurrentFirstCalls) {
  std::atomic<int> builds{0};
  LazyContentTypeTable lazy([&]() -> Result<std::vector<HostContentTypeRow>,
                                            platform::HostContentTypesError> {
    ++builds;
    // Hold the build open so that the other callers arrive while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::vector<HostContentTypeRow>{{".txt", "text/plain"}};
  });
  constexpr int callers = 8;
  std::latch start(callers);
  std::vector<const ContentTypeTable*> seen(callers);
  std::vector<std::string_view> types(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &lazy.get();
      types[i] = seen[i]->lookup(".txt");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(std::set<const ContentTypeTable*>(seen.begin(), seen.end()).size(), 1u);
  for (std::string_view type : types) EXPECT_EQ(type, "text/plain; charset=utf-8");
  EXPECT_EQ(&lazy.get(), seen[0]);
  EXPECT_EQ(builds.load(), 1);
}

TEST(LazyContentTypeTable, FailedSourceLeavesTheBuiltInRows) {
  int builds = 0;
  LazyContentTypeTable lazy([&]() -> Result<std::vector<HostContentTypeRow>,
                                            platform::HostContentTypesError> {
    ++builds;
    return fail(platform::HostContentTypesError{"open: no such file"});
  });
  EXPECT_EQ(lazy.get().lookup(".PDF"), "application/pdf");
  EXPECT_EQ(lazy.get().lookup(".txt"), "");
  EXPECT_EQ(builds, 1);
}

TEST(TypeForExtension, ProcessTable) {
  EXPECT_EQ(typeForExtension(""), "");
  EXPECT_EQ(typeForExtension(".html"), html);
  EXPECT_EQ(typeForExtension(".HTML"), html);
  EXPECT_EQ(typeForExtension(".png"), "image/png");
  // Whatever the host adds, every type it names for a text file carries a charset.
  auto host = platform::readHostContentTypes();
  if (host && std::any_of(host->begin(), host->end(), [](const auto& row) {
        return row.key == ".txt" && row.value == "text/plain";
      })) {
    EXPECT_EQ(typeForExtension(".txt"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace cobaltine::fileserver
