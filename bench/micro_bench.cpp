// Micro-benchmarks of the hot pure functions.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fileserver/content_types.hpp"
#include "fileserver/escaping.hpp"
#include "fileserver/routing.hpp"
#include "http/request_parser.hpp"

using namespace cobaltine;

// The Request is declared outside the loop, so each iteration parses into the same object and the
// timed work leaves out constructing a fresh one.
static void parseBrowserRequest(benchmark::State& state) {
  const std::string bytes =
      "GET /docs/report%20final.pdf?v=2 HTTP/1.1\r\n"
      "Host: 192.168.1.20:8080\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Accept-Language: en-GB,en;q=0.9\r\n"
      "Connection: keep-alive\r\n"
      "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Range: bytes=0-1023\r\n\r\n";
  http::Request request;
  for (auto _ : state) {
    // DoNotOptimize keeps the parse result from being discarded as unused.
    auto result = http::parseRequest(bytes, request);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(parseBrowserRequest);

// This path has no dot segments and no doubled slashes, so it gives a baseline for the benchmark
// below.
static void canonicalPathAlreadyClean(benchmark::State& state) {
  const std::string path = "/photos/2026/holiday/IMG_0042.jpg";
  for (auto _ : state) benchmark::DoNotOptimize(fileserver::canonicalRequestPath(path));
}
BENCHMARK(canonicalPathAlreadyClean);

static void canonicalPathWithDots(benchmark::State& state) {
  // The "./", "//" and "holiday/../holiday" pieces all reduce to the same path as the clean case
  // above.
  const std::string path = "/photos/./2026//holiday/../holiday/IMG_0042.jpg";
  for (auto _ : state) benchmark::DoNotOptimize(fileserver::canonicalRequestPath(path));
}
BENCHMARK(canonicalPathWithDots);

static void contentTypeLookup(benchmark::State& state) {
  // Reading the host rows and building the table happen in this call, so they stay out of the
  // timing.
  fileserver::typeForExtension(".html");  // builds the table once
  // The list covers an extension in the table, an upper-case one that needs lower-casing, and one
  // expected to miss.
  const char* extensions[] = {".html", ".JPG", ".mp4", ".unknownext"};
  std::size_t i = 0;
  // i++ & 3 cycles through the indices 0 to 3, so the four extensions are looked up in turn.
  for (auto _ : state) benchmark::DoNotOptimize(fileserver::typeForExtension(extensions[i++ & 3]));
}
BENCHMARK(contentTypeLookup);

static void listingEscapeAndSort(benchmark::State& state) {
  std::vector<std::string> names;
  // 7919 shares no factor with 10000, so (i * 7919) % 10000 visits each of 0 to 9999 once, out of
  // order (1 gives 7919, 2 gives 5838). The names are unique, and the "&", quotes and "é" make
  // both escapers do work.
  for (int i = 0; i < 10000; ++i)
    names.push_back("file #" + std::to_string((i * 7919) % 10000) + " & \"quoted\" é.txt");
  std::string body;
  for (auto _ : state) {
    // Each iteration sorts a fresh copy so the input is always unsorted, and the copy is timed
    // too.
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    body.clear();
    for (const auto& name : sorted) {
      body += "<a href=\"";
      fileserver::appendEscapedPath(body, name);
      body += "\">";
      fileserver::appendHtmlEscaped(body, name);
      body += "</a>\n";
    }
    benchmark::DoNotOptimize(body.data());
  }
}
// Each iteration handles 10000 names, so milliseconds are the readable unit.
BENCHMARK(listingEscapeAndSort)->Unit(benchmark::kMillisecond);
