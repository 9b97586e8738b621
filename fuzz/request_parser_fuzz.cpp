// Feeds arbitrary bytes to the request parser and checks what must hold for any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_parser.hpp"

using namespace cobaltine::http;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool sameResult(const ParseResult& a, const ParseResult& b) {
  return a.status == b.status && a.consumed == b.consumed && a.refusal == b.refusal &&
         a.body.kind == b.body.kind && a.body.length == b.body.length &&
         a.keepAlive == b.keepAlive && a.expectContinue == b.expectContinue;
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool hasByte(std::string_view text, bool (*predicate)(unsigned char)) {
  for (char c : text)
    if (predicate(static_cast<unsigned char>(c))) return true;
  return false;
}

void checkComplete(std::string_view input, const ParseResult& result, const Request& request) {
  check(result.consumed > 0 && result.consumed <= input.size());
  const std::string_view head = input.substr(0, result.consumed);
  check(head.back() == '\n');
  check(within(request.method, head) && within(request.target, head) && within(request.rawQuery, request.target));
  check(!request.method.empty() && !request.target.empty());
  check(!hasByte(request.target, [](unsigned char c) { return c <= 0x20 || c == 0x7F || c == '#'; }));
  check(request.versionMajor == 1 || (request.versionMajor == 2 && request.method == "PRI"));

  // The path is the target's path with every escape decoded: each "%" stood for two hex
  // digits, so the path is shorter by exactly two bytes per "%" in the target's path part.
  std::string_view pathPart = request.target.substr(0, request.target.find('?'));
  if (pathPart.front() == '/') {
    check(!request.path.empty() && request.path.front() == '/');
  } else if (const std::size_t scheme = pathPart.find("://"); scheme != std::string_view::npos &&
                                                                request.method != "CONNECT") {
    const std::size_t slash = pathPart.find('/', scheme + 3);
    pathPart = slash == std::string_view::npos ? std::string_view() : pathPart.substr(slash);
  } else {
    pathPart = {};
    check(request.path.empty());
  }
  std::size_t escapes = 0;
  for (char c : pathPart) escapes += c == '%';
  check(request.path.size() + 2 * escapes == pathPart.size());

  for (const HeaderField& field : request.headers) {
    check(within(field.name, head) && within(field.value, head));
    check(!field.name.empty());
    check(!hasByte(field.name, [](unsigned char c) { return c <= 0x20 || c == ':' || c >= 0x7F; }));
    check(!hasByte(field.value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }));
    if (!field.value.empty()) {
      check(field.value.front() != ' ' && field.value.front() != '\t');
      check(field.value.back() != ' ' && field.value.back() != '\t');
    }
  }
  if (request.atLeastHttp11() && request.versionMajor == 1) check(request.header("Host").has_value());
  if (result.body.kind == BodyFraming::Kind::chunked) check(!request.header("Content-Length"));
  if (result.body.kind == BodyFraming::Kind::length) check(!request.header("Transfer-Encoding"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Request request;
  const ParseResult whole = parseRequest(input, request);

  switch (whole.status) {
    case ParseResult::Status::complete:
      checkComplete(input, whole, request);
      break;
    case ParseResult::Status::refused:
      check(whole.consumed == 0 && whole.refusal != Refusal::none && !refusalBytes(whole.refusal).empty());
      break;
    case ParseResult::Status::needMore:
      check(whole.consumed == 0 && whole.refusal == Refusal::none);
      break;
  }

  // Every prefix gives needMore or the whole input's answer (a complete request's answer once
  // the prefix holds all of its header section); growing the input with the scan state kept
  // gives the same answers as parsing each prefix afresh.
  // Short inputs are cut at every byte; long ones at about 64 points plus either side of the
  // header section's end.
  const std::size_t step = size <= 64 ? 1 : size / 64;
  const std::size_t end = whole.status == ParseResult::Status::complete ? whole.consumed : size;
  Request growing;
  HeaderScan scan;
  for (std::size_t length = 0, next = 0; length <= size; length = next) {
    next = length + step;
    if (length < end - 1 && next > end - 1)
      next = end - 1;
    else if (length == end - 1)
      next = end;
    const std::string_view prefix = input.substr(0, length);
    Request fresh;
    const ParseResult partial = parseRequest(prefix, fresh);
    check(sameResult(parseRequest(prefix, growing, scan), partial));
    if (whole.status == ParseResult::Status::complete && length >= whole.consumed)
      check(sameResult(partial, whole));
    else
      check(partial.status == ParseResult::Status::needMore || sameResult(partial, whole));
  }
  check(sameResult(parseRequest(input, growing, scan), whole));
  return 0;
}
