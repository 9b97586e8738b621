/*
 * Tests the HTTP/1.x request-head parser, the fixed replies sent for each refusal, and the skipper
 * that reads past chunked bodies. parseRequest fills a reusable Request, whose method, target and
 * header fields are views into the input. It returns a ParseResult with a status, the bytes of the
 * header section consumed, a refusal, body framing, keep-alive and 100-continue. A HeaderScan
 * passed between calls lets the parser resume on input that has grown. parseAtEverySplit runs each
 * table case whole, split in two at every byte, and growing byte by byte, so resumed parsing must
 * agree with one-shot parsing.
 */
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace cobaltine::http {
namespace {

using Status = ParseResult::Status;
using Kind = BodyFraming::Kind;

// Prints every field that sameResult compares, with enums cast to int, so a failed comparison
// shows both results in full.
std::string describe(const ParseResult& r) {
  return "status " + std::to_string(static_cast<int>(r.status)) + " consumed " +
         std::to_string(r.consumed) + " refusal " + std::to_string(static_cast<int>(r.refusal)) +
         " body " + std::to_string(static_cast<int>(r.body.kind)) + "/" +
         std::to_string(r.body.length) + " keepAlive " + std::to_string(r.keepAlive) +
         " expectContinue " + std::to_string(r.expectContinue);
}

// Compares only ParseResult fields; the Request contents are checked separately through copyOut.
bool sameResult(const ParseResult& a, const ParseResult& b) {
  return a.status == b.status && a.consumed == b.consumed && a.refusal == b.refusal &&
         a.body.kind == b.body.kind && a.body.length == b.body.length &&
         a.keepAlive == b.keepAlive && a.expectContinue == b.expectContinue;
}

// What a complete request must leave in the Request, copied out of the input's views.
struct Parsed {
  // path is copied as it is, while method, target and rawQuery are built from views into the
  // input.
  std::string method, target, path, rawQuery;
  int major = 0, minor = 0;
  // Defaults to empty so table rows may leave headers out.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // The defaulted comparison includes headers, which is why the accept test clears them when a row
  // gives none.
  bool operator==(const Parsed&) const = default;
};

// Copies every view into owned strings, so the result outlives the input buffer; headers keep the
// order they were received in.
Parsed copyOut(const Request& r) {
  Parsed p{std::string(r.method), std::string(r.target), r.path, std::string(r.rawQuery),
           r.versionMajor, r.versionMinor, {}};
  for (const HeaderField& f : r.headers) p.headers.emplace_back(f.name, f.value);
  return p;
}

// Parses `input` whole, then checks that it gives the same answer when it arrives in two
// pieces split at every byte (with the scan state carried over, as the server feeds it) and
// when it grows one byte at a time: every prefix short of the header section's end must give
// needMore, and every longer prefix the whole input's result.
ParseResult parseAtEverySplit(const std::string& input, Request& request) {
  // The reference answer, from one call with no carried scan state.
  const ParseResult whole = parseRequest(input, request);
  const Parsed wholeParsed = copyOut(request);
  // For a complete request the header section ends at consumed, and any later bytes belong to the
  // body or the next request. For any other result every proper prefix must still be needMore, so
  // the parser is held to judging nothing before the section's final empty line arrives.
  const std::size_t settledAt = whole.status == Status::complete ? whole.consumed : input.size();
  for (std::size_t split = 0; split < input.size(); ++split) {
    Request piecewise;
    HeaderScan scan;
    // First call on the prefix with a fresh scan, as when the first read delivers only part of the
    // request.
    const ParseResult first = parseRequest(std::string_view(input).substr(0, split), piecewise, scan);
    if (split < settledAt) {
      EXPECT_EQ(first.status, Status::needMore) << "prefix of " << split << " bytes: " << describe(first);
    } else {
      EXPECT_TRUE(sameResult(first, whole)) << "prefix of " << split << " bytes: " << describe(first);
    }
    // Second call on the full input with the same Request and scan, as the server does after more
    // bytes arrive; this must equal the one-shot answer.
    const ParseResult second = parseRequest(input, piecewise, scan);
    EXPECT_TRUE(sameResult(second, whole)) << "split at " << split << ": " << describe(second);
    // Request contents are compared only for complete results, since a refusal is checked by its
    // status and refusal alone.
    if (whole.status == Status::complete) {
      EXPECT_EQ(copyOut(piecewise), wholeParsed) << "split at " << split;
    }
  }
  // One Request and scan are reused across every size from 0 to the full length, even after a
  // complete answer, and each result must equal a fresh parse of the same prefix. This catches
  // state carried wrongly from one call to the next.
  Request growing;
  HeaderScan scan;
  for (std::size_t size = 0; size <= input.size(); ++size) {
    const std::string_view prefix = std::string_view(input).substr(0, size);
    Request fresh;
    EXPECT_TRUE(sameResult(parseRequest(prefix, growing, scan), parseRequest(prefix, fresh)))
        << "growing to " << size << " bytes";
  }
  parseRequest(input, request);  // leave the whole parse in `request` for the caller
  return whole;
}

// The defaults describe a request with no body, kept alive, without 100-continue, and with nothing
// after the header section.
struct Accepted {
  const char* name;
  std::string input;
  Parsed parsed;  // headers are only compared when given
  BodyFraming body{};
  bool keepAlive = true;
  bool expectContinue = false;
  std::size_t trailing = 0;  // bytes after the header section
};

// Covers target forms and how each fills path and rawQuery, connection persistence, body framing
// and Expect. Only the path is percent-decoded: %2F becomes a '/' and %00 a NUL, so that row's
// path is 12 bytes, while '+' stays literal and the query stays raw. The asterisk and authority
// forms, and an absolute form without a path, leave path empty. HTTP/1.0 closes unless Connection
// has keep-alive, and close wins when both appear. Chunked framing on HTTP/1.0 also closes.
TEST(ParseRequest, AcceptsWellFormedRequests) {
  // trailing counts what follows the header section: "hello" is 5, a chunked "0\r\n\r\n" is 5, and
  // the pipelined second request is 17 + 9 + 2 = 28 bytes. The HTTP/2 preface is accepted as
  // version 2.0 only in its exact form "PRI * HTTP/2.0" with no fields, leaving "SM\r\n\r\n" (6
  // bytes) unread and keepAlive false.
  const std::vector<Accepted> cases = {
      {"origin form", "GET /a/b.txt HTTP/1.1\r\nHost: x\r\n\r\n", {"GET", "/a/b.txt", "/a/b.txt", "", 1, 1}},
      {"query kept raw", "GET /p?a=%20b&c?d HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET", "/p?a=%20b&c?d", "/p", "a=%20b&c?d", 1, 1}},
      {"empty query", "GET /p? HTTP/1.1\r\nHost: x\r\n\r\n", {"GET", "/p?", "/p", "", 1, 1}},
      {"path decoding", "GET /a%20b/%2F%00%ff%C3%A9+c HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET", "/a%20b/%2F%00%ff%C3%A9+c", std::string("/a b//\0\xff\xc3\xa9+c", 12), "", 1, 1}},
      {"raw non-ASCII target", "GET /caf\xc3\xa9?q=\xe9 HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET", "/caf\xc3\xa9?q=\xe9", "/caf\xc3\xa9", "q=\xe9", 1, 1}},
      {"brackets and quotes as sent", "GET /{a}|\"b\" HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET", "/{a}|\"b\"", "/{a}|\"b\"", "", 1, 1}},
      {"absolute form", "GET http://example.com:8080/d%41/?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET", "http://example.com:8080/d%41/?x=1", "/dA/", "x=1", 1, 1}},
      {"absolute form without path", "GET https://u@[::1]:80 HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET", "https://u@[::1]:80", "", "", 1, 1}},
      {"absolute form with query only", "GET http://h?q HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET", "http://h?q", "", "q", 1, 1}},
      {"authority form", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       {"CONNECT", "example.com:443", "", "", 1, 1}},
      {"CONNECT with a path", "CONNECT /a/../b HTTP/1.1\r\nHost: x\r\n\r\n",
       {"CONNECT", "/a/../b", "/a/../b", "", 1, 1}},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", {"OPTIONS", "*", "", "", 1, 1}},
      {"asterisk with another method", "GET * HTTP/1.0\r\n\r\n", {"GET", "*", "", "", 1, 0}, {}, false},
      {"method is any token", "M-S.E_A!RCH~ / HTTP/1.1\r\nHost: x\r\n\r\n", {"M-S.E_A!RCH~", "/", "/", "", 1, 1}},
      {"lower-case method kept", "get / HTTP/1.1\r\nHost: x\r\n\r\n", {"get", "/", "/", "", 1, 1}},
      {"bare LF line ends and leading empty lines", "\r\n\n\r\nGET / HTTP/1.1\nHost: x\r\nA: b\n\n",
       {"GET", "/", "/", "", 1, 1, {{"Host", "x"}, {"A", "b"}}}},
      {"values trimmed, inner blanks kept", "GET / HTTP/1.1\r\nHost:x\r\nA: \t one \t two\t \r\nEmpty:\r\nO: caf\xc3\xa9\r\n\r\n",
       {"GET", "/", "/", "", 1, 1, {{"Host", "x"}, {"A", "one \t two"}, {"Empty", ""}, {"O", "caf\xc3\xa9"}}}},
      {"HTTP/1.0 needs no Host and closes", "GET / HTTP/1.0\r\n\r\n", {"GET", "/", "/", "", 1, 0}, {}, false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", {"GET", "/", "/", "", 1, 0}},
      {"HTTP/1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       {"GET", "/", "/", "", 1, 0}, {}, false},
      {"HTTP/1.1 close in a list", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, CLOSE\r\n\r\n",
       {"GET", "/", "/", "", 1, 1}, {}, false},
      {"close only as a whole token", "GET / HTTP/1.1\r\nHost: x\r\nConnection: closed, x-close\r\n\r\n",
       {"GET", "/", "/", "", 1, 1}},
      {"later minor version", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", {"GET", "/", "/", "", 1, 9}},
      {"Host forms", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", {"GET", "/", "/", "", 1, 1}},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {"GET", "/", "/", "", 1, 1}},
      {"Host with escapes and sub-delims", "GET / HTTP/1.1\r\nHost: a%41-b_c~!$&'()*+,;=.d:1\r\n\r\n",
       {"GET", "/", "/", "", 1, 1}},
      {"Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       {"POST", "/", "/", "", 1, 1}, {Kind::length, 5}, true, false, 5},
      {"Content-Length zero", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       {"POST", "/", "/", "", 1, 1}, {Kind::length, 0}},
      {"Content-Length repeated equal", "POST / HTTP/1.1\r\nHost: x\r\ncontent-length: 7\r\nContent-Length: 007\r\n\r\n",
       {"POST", "/", "/", "", 1, 1}, {Kind::length, 7}},
      {"Content-Length largest", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n",
       {"POST", "/", "/", "", 1, 1}, {Kind::length, 18446744073709551615u}},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  ChUnKeD \r\n\r\n0\r\n\r\n",
       {"POST", "/", "/", "", 1, 1}, {Kind::chunked, 0}, true, false, 5},
      {"chunked on HTTP/1.0 closes afterwards", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"POST", "/", "/", "", 1, 0}, {Kind::chunked, 0}, false},
      {"Expect 100-continue", "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
       {"PUT", "/", "/", "", 1, 1}, {Kind::length, 1}, true, true},
      {"Expect 100-continue ignored on HTTP/1.0", "PUT / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n",
       {"PUT", "/", "/", "", 1, 0}, {}, false, false},
      {"empty Expect ignored", "GET / HTTP/1.1\r\nHost: x\r\nExpect:\r\n\r\n", {"GET", "/", "/", "", 1, 1}},
      {"pipelined request left unread", "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET", "/1", "/1", "", 1, 1}, {}, true, false, 28},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {"PRI", "*", "", "", 2, 0}, {}, false, false, 6},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    const ParseResult r = parseAtEverySplit(c.input, request);
    ASSERT_EQ(r.status, Status::complete) << describe(r);
    // consumed ends exactly after the final empty line, so body bytes or a pipelined request stay
    // for the caller.
    EXPECT_EQ(r.consumed, c.input.size() - c.trailing);
    Parsed got = copyOut(request);
    // Rows that list no headers check only the request line, so the parsed headers are dropped
    // before the comparison.
    if (c.parsed.headers.empty()) got.headers.clear();
    EXPECT_EQ(got, c.parsed) << "path " << got.path << " query " << got.rawQuery;
    // Content-Length values with leading zeros compare equal ("7" and "007"), and the largest
    // 64-bit unsigned value is accepted.
    EXPECT_EQ(r.body.kind, c.body.kind);
    EXPECT_EQ(r.body.length, c.body.length);
    EXPECT_EQ(r.keepAlive, c.keepAlive);
    EXPECT_EQ(r.expectContinue, c.expectContinue);
  }
}

// One malformed input and the refusal it must produce.
struct Refused {
  const char* name;
  std::string input;
  Refusal refusal;
};

// Each row must be refused with nothing consumed, and the table also fixes which refusal wins when
// several apply. The version is checked before the target, so a bad escape on HTTP/3.0 still
// reports unsupportedVersion. An invalid header name is reported before a missing Host. Any
// HTTP/2.0 request other than the exact preface is unsupportedVersion.
TEST(ParseRequest, RefusesMalformedRequests) {
  // Added to most rows so that a missing Host is not the refusal reported instead of the defect
  // under test.
  const std::string host = "Host: x\r\n";
  // Content-Length must be plain decimal digits, and every copy must be valid and equal.
  // Content-Length together with Transfer-Encoding is a bad request in either order. The only
  // coding accepted is a single chunked, given once on one line; anything else is
  // unsupportedTransferCoding. An Expect other than a bare 100-continue fails on HTTP/1.0 too.
  const std::vector<Refused> cases = {
      // Line ends and layout.
      {"bare CR in request line", "GET /a\rb HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"bare CR before line end", "GET / HTTP/1.1\r\r\n" + host + "\r\n", Refusal::badRequest},
      {"bare CR in header value", "GET / HTTP/1.1\r\n" + host + "A: b\rc\r\n\r\n", Refusal::badRequest},
      {"bare CR line", "GET / HTTP/1.1\r\n" + host + "\r\r\n\r\n", Refusal::badRequest},
      {"bare CR before request line", "\rGET / HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"obsolete line folding", "GET / HTTP/1.1\r\n" + host + "A: b\r\n c\r\n\r\n", Refusal::badRequest},
      {"blank before first field", "GET / HTTP/1.1\r\n\tA: b\r\n" + host + "\r\n", Refusal::badRequest},
      {"field line without colon", "GET / HTTP/1.1\r\n" + host + "Nothing\r\n\r\n", Refusal::badRequest},
      // Request line.
      {"two spaces", "GET  / HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"trailing space", "GET / HTTP/1.1 \r\n" + host + "\r\n", Refusal::badRequest},
      {"tab as separator", "GET\t/ HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"no version", "GET /\r\n" + host + "\r\n", Refusal::badRequest},
      {"method not a token", "G(T / HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"empty method", " / HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"lower-case version", "GET / http/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"two-digit minor", "GET / HTTP/1.10\r\n" + host + "\r\n", Refusal::badRequest},
      {"version without minor", "GET / HTTP/1\r\n" + host + "\r\n", Refusal::badRequest},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", Refusal::unsupportedVersion},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", Refusal::unsupportedVersion},
      {"HTTP/3.0 checked before the target", "GET /%zz HTTP/3.0\r\n\r\n", Refusal::unsupportedVersion},
      {"preface with a field", "PRI * HTTP/2.0\r\n" + host + "\r\n", Refusal::unsupportedVersion},
      {"preface-like with another target", "PRI / HTTP/2.0\r\n\r\n", Refusal::unsupportedVersion},
      // Request target.
      {"lone percent", "GET /a% HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"one hex digit", "GET /a%4 HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"one hex digit before query", "GET /a%4?x HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"non-hex escape", "GET /a%zz HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"bad escape in absolute path", "GET http://h/%g0 HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"fragment", "GET /a#b HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"fragment in query", "GET /a?b#c HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"control byte", "GET /a\x01 HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"tab in target", "GET /a\tb HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"DEL in target", "GET /a\x7f HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"relative target", "GET a/b HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"scheme without authority", "GET urn:a HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"scheme starting with digit", "GET 1http://h/ HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"bad authority", "GET http://h<o/ HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"asterisk with query", "OPTIONS *?x HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"CONNECT without port", "CONNECT example.com HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"CONNECT with bad port", "CONNECT example.com:x HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"CONNECT with path", "CONNECT example.com:1/p HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      {"authority form without CONNECT", "GET example.com:443 HTTP/1.1\r\n" + host + "\r\n", Refusal::badRequest},
      // Host.
      {"missing Host", "GET / HTTP/1.1\r\nA: b\r\n\r\n", Refusal::missingHost},
      {"missing Host on a later minor", "GET / HTTP/1.5\r\n\r\n", Refusal::missingHost},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", Refusal::malformedHost},
      {"two Host lines on HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", Refusal::malformedHost},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Refusal::malformedHost},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Refusal::malformedHost},
      {"Host with userinfo", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", Refusal::malformedHost},
      {"Host with bad escape", "GET / HTTP/1.1\r\nHost: a%z1\r\n\r\n", Refusal::malformedHost},
      {"Host with non-ASCII", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", Refusal::malformedHost},
      // Field names and values.
      {"blank before colon", "GET / HTTP/1.1\r\n" + host + "A : b\r\n\r\n", Refusal::invalidHeaderName},
      {"empty name", "GET / HTTP/1.1\r\n" + host + ": b\r\n\r\n", Refusal::invalidHeaderName},
      {"separator in name", "GET / HTTP/1.1\r\n" + host + "A(b): c\r\n\r\n", Refusal::invalidHeaderName},
      {"non-ASCII in name", "GET / HTTP/1.1\r\n" + host + "\xc3\xa9: c\r\n\r\n", Refusal::invalidHeaderName},
      {"name checked before Host", "GET / HTTP/1.1\r\nA\x01: b\r\n\r\n", Refusal::invalidHeaderName},
      {"NUL in value", "GET / HTTP/1.1\r\n" + host + std::string("A: b\0c\r\n\r\n", 10), Refusal::invalidHeaderValue},
      {"control in value", "GET / HTTP/1.1\r\n" + host + "A: \x1b[0m\r\n\r\n", Refusal::invalidHeaderValue},
      {"DEL in value", "GET / HTTP/1.1\r\n" + host + "A: b\x7f\r\n\r\n", Refusal::invalidHeaderValue},
      // Body framing.
      {"Content-Length not a number", "POST / HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", Refusal::badRequest},
      {"Content-Length signed", "POST / HTTP/1.1\r\n" + host + "Content-Length: +5\r\n\r\n", Refusal::badRequest},
      {"Content-Length negative", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", Refusal::badRequest},
      {"Content-Length inner blank", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1 2\r\n\r\n", Refusal::badRequest},
      {"Content-Length list", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5, 5\r\n\r\n", Refusal::badRequest},
      {"Content-Length empty", "POST / HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", Refusal::badRequest},
      {"Content-Length hex", "POST / HTTP/1.1\r\n" + host + "Content-Length: 0x5\r\n\r\n", Refusal::badRequest},
      {"Content-Length overflow", "POST / HTTP/1.1\r\n" + host + "Content-Length: 18446744073709551616\r\n\r\n",
       Refusal::badRequest},
      {"Content-Length differing", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
       Refusal::badRequest},
      {"Content-Length bad after good", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 5x\r\n\r\n",
       Refusal::badRequest},
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", Refusal::badRequest},
      {"Transfer-Encoding and Content-Length",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", Refusal::badRequest},
      {"other coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", Refusal::unsupportedTransferCoding},
      {"coding list", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       Refusal::unsupportedTransferCoding},
      {"chunked twice in a list", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, chunked\r\n\r\n",
       Refusal::unsupportedTransferCoding},
      {"chunked on two lines", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       Refusal::unsupportedTransferCoding},
      {"empty coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding:\r\n\r\n", Refusal::unsupportedTransferCoding},
      // Expect.
      {"other expectation", "GET / HTTP/1.1\r\n" + host + "Expect: 200-ok\r\n\r\n", Refusal::expectationFailed},
      {"100-continue with parameters", "GET / HTTP/1.1\r\n" + host + "Expect: 100-continue; a=b\r\n\r\n",
       Refusal::expectationFailed},
      {"other expectation beside 100-continue", "GET / HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nExpect: x\r\n\r\n",
       Refusal::expectationFailed},
      {"other expectation on HTTP/1.0", "GET / HTTP/1.0\r\nExpect: x\r\n\r\n", Refusal::expectationFailed},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    const ParseResult r = parseAtEverySplit(c.input, request);
    EXPECT_EQ(r.status, Status::refused) << describe(r);
    EXPECT_EQ(r.refusal, c.refusal) << describe(r);
    // A refusal consumes nothing, so no part of the input counts as a parsed request.
    EXPECT_EQ(r.consumed, 0u);
  }
}

// Each refusal maps to one complete response that closes the connection, and Refusal::none maps to
// no bytes at all. The 400 variants carry their detail in the reason phrase and repeat the status
// text as the body. 417 has neither a body nor a Content-Type.
TEST(RefusalBytes, AreTheExactReplies) {
  // Shared header lines: there is no Content-Length, so with Connection: close the body ends when
  // the connection does.
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const std::vector<std::pair<Refusal, std::string>> cases = {
      {Refusal::none, ""},
      {Refusal::headerTooLarge, "HTTP/1.1 431 Request Header Fields Too Large\r\n" + plain +
                                    "431 Request Header Fields Too Large"},
      {Refusal::unsupportedTransferCoding,
       "HTTP/1.1 501 Not Implemented\r\n" + plain + "Unsupported transfer encoding"},
      {Refusal::unsupportedVersion,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n" + plain +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {Refusal::missingHost, "HTTP/1.1 400 Bad Request: missing required Host header\r\n" + plain +
                                 "400 Bad Request: missing required Host header"},
      {Refusal::malformedHost,
       "HTTP/1.1 400 Bad Request: malformed Host header\r\n" + plain + "400 Bad Request: malformed Host header"},
      {Refusal::invalidHeaderName,
       "HTTP/1.1 400 Bad Request: invalid header name\r\n" + plain + "400 Bad Request: invalid header name"},
      {Refusal::invalidHeaderValue,
       "HTTP/1.1 400 Bad Request: invalid header value\r\n" + plain + "400 Bad Request: invalid header value"},
      {Refusal::badRequest, "HTTP/1.1 400 Bad Request\r\n" + plain + "400 Bad Request"},
      {Refusal::expectationFailed, "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [refusal, bytes] : cases) EXPECT_EQ(refusalBytes(refusal), bytes);
}

// A request whose request line and header section, final empty line included, are `size`
// bytes long.
std::string requestOfSize(std::size_t size) {
  // The start is 16 + 9 + 5 = 30 bytes and the end 4, so the Pad value is size - 34 bytes; size
  // must be at least 34 or the unsigned subtraction wraps.
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nPad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST(ParseRequest, HeaderSectionSizeLimit) {
  Request request;
  // A header section of exactly maxHeaderBytes is accepted, and the body bytes after it do not
  // count towards the limit.
  std::string atLimit = requestOfSize(maxHeaderBytes);
  ParseResult r = parseRequest(atLimit + "BODY", request);
  ASSERT_EQ(r.status, Status::complete);
  EXPECT_EQ(r.consumed, maxHeaderBytes);

  // Leading empty lines count towards the limit.
  r = parseRequest("\r\n" + atLimit, request);
  EXPECT_EQ(r.refusal, Refusal::headerTooLarge);

  // One byte over the limit is refused even though the section is complete.
  const std::string overLimit = requestOfSize(maxHeaderBytes + 1);
  r = parseRequest(overLimit, request);
  EXPECT_EQ(r.refusal, Refusal::headerTooLarge);
  // Bytes beyond the limit without an end: wait for up to the slack, then refuse.
  const std::string unended = overLimit.substr(0, overLimit.size() - 4) + std::string(8192, 'a');
  for (std::size_t size : {maxHeaderBytes, maxHeaderBytes + 1, maxHeaderBytes + headerSlackBytes})
    EXPECT_EQ(parseRequest(std::string_view(unended).substr(0, size), request).status, Status::needMore) << size;
  // One byte past the slack with no end in sight is refused instead of waiting further.
  r = parseRequest(std::string_view(unended).substr(0, maxHeaderBytes + headerSlackBytes + 1), request);
  EXPECT_EQ(r.refusal, Refusal::headerTooLarge);
  // The same when the end arrives within the slack, and when it straddles its edge.
  const std::string endsInSlack = requestOfSize(maxHeaderBytes + headerSlackBytes);
  EXPECT_EQ(parseRequest(endsInSlack, request).refusal, Refusal::headerTooLarge);
  // The section is two bytes longer than limit plus slack, so its last bytes fall beyond the slack
  // edge and the stray "x" after it changes nothing.
  const std::string straddles = requestOfSize(maxHeaderBytes + headerSlackBytes + 2) + "x";
  EXPECT_EQ(parseRequest(straddles, request).refusal, Refusal::headerTooLarge);

  // Nothing but empty lines is refused once past the slack too.
  const std::string emptyLines(maxHeaderBytes + headerSlackBytes + 1, '\n');
  EXPECT_EQ(parseRequest(std::string_view(emptyLines).substr(0, maxHeaderBytes), request).status, Status::needMore);
  EXPECT_EQ(parseRequest(emptyLines, request).refusal, Refusal::headerTooLarge);
}

TEST(ParseRequest, ResumedScanMatchesFreshParseOnLargeInput) {
  // Arriving in small pieces, with the scan state kept, a large request gives the same
  // answers as parsing each prefix from scratch.
  const std::string input = requestOfSize(maxHeaderBytes);
  Request request;
  HeaderScan scan;
  // Prefixes grow in steps of 4093 bytes, so the pieces end at varied offsets within lines; every
  // prefix is short of the final empty line and must be needMore.
  for (std::size_t size = 0; size < input.size(); size += 4093) {
    const std::string_view prefix = std::string_view(input).substr(0, size);
    ASSERT_EQ(parseRequest(prefix, request, scan).status, Status::needMore) << size;
  }
  const ParseResult r = parseRequest(input, request, scan);
  ASSERT_EQ(r.status, Status::complete);
  EXPECT_EQ(r.consumed, input.size());
  // Exactly Host and Pad, with Pad's value being size - 34 as built by requestOfSize.
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[1].value.size(), maxHeaderBytes - 34);
}

// A second parse into the same Request must replace every field of the first while keeping the
// storage already allocated.
TEST(ParseRequest, ReusesTheRequestAcrossRequests) {
  Request request;
  std::string first = "GET /a%20long%20path/with/several/parts HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n";
  ASSERT_EQ(parseRequest(first, request).status, Status::complete);
  // Capacities are recorded so that the second parse can be shown to clear, not reallocate, the
  // header vector and the path string.
  const std::size_t headerCapacity = request.headers.capacity();
  const std::size_t pathCapacity = request.path.capacity();

  // This absolute form has no path, so path and rawQuery must come back empty rather than keep the
  // first request's values; HTTP/1.0 needs no Host.
  const std::string second = "GET http://h HTTP/1.0\r\nX: y\r\n\r\n";
  ASSERT_EQ(parseRequest(second, request).status, Status::complete);
  EXPECT_EQ(request.path, "");
  EXPECT_EQ(request.rawQuery, "");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].name, "X");
  EXPECT_EQ(request.headers.capacity(), headerCapacity);
  EXPECT_EQ(request.path.capacity(), pathCapacity);
  EXPECT_EQ(request.versionMinor, 0);
  EXPECT_FALSE(request.atLeastHttp11());

  // Views point into the input.
  EXPECT_EQ(request.method.data(), second.data());
  // Header lookup ignores case: the field was sent as "X".
  EXPECT_EQ(request.header("x"), "y");
}

// ---- Chunked bodies ----

struct ChunkedCase {
  // Each case describes one chunked body and whether it must be refused.
  const char* name;
  std::string body;  // the chunked body; "NEXT" is appended to check where it stops
  // Cases marked malformed must be refused at every split and never report done.
  bool malformed;
};

// Feeds `input` in the given pieces, as the server would: bytes not consumed are handed in
// again with the next piece.
ChunkedBodySkipper::Step feedPieces(const std::string& input, const std::vector<std::size_t>& cuts,
                                    std::size_t& totalConsumed) {
  // A fresh skipper per feeding, so no state carries over from another split.
  ChunkedBodySkipper skipper;
  ChunkedBodySkipper::Step step;
  totalConsumed = 0;
  std::size_t cutIndex = 0;
  while (true) {
    // cuts are increasing end offsets into input; after they run out the whole input is offered.
    // Each feed starts at totalConsumed, so unconsumed bytes are handed in again with the next
    // piece.
    const std::size_t available = cutIndex < cuts.size() ? cuts[cutIndex++] : input.size();
    step = skipper.feed(std::string_view(input).substr(totalConsumed, available - totalConsumed));
    totalConsumed += step.consumed;
    // Stops when the skipper decides, or when the full input was offered and still undecided,
    // which the caller then sees as neither done nor malformed.
    if (step.done || step.malformed || available == input.size()) break;
  }
  return step;
}

TEST(ChunkedBodySkipper, SkipsBodiesAtEverySplit) {
  // Size lines allow at most 16 hex digits, so seventeen digits are refused even when the value
  // would fit. An extension of 4000 bytes is accepted while 5000 is refused, and a trailer line of
  // 5000 bytes is refused too. After the data the skipper accepts CRLF or a bare LF, and anything
  // else is malformed.
  const std::vector<ChunkedCase> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", false},
      {"no data", "0\r\n\r\n", false},
      {"hex sizes", "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n", false},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", false},
      {"bare LF", "5\nhello\n0\n\n", false},
      {"data that looks like a request", "12\r\nGET / HTTP/1.1\r\n\r\n\r\n0\r\n\r\n", false},
      {"extensions", "5;name=value;q=\"a;b\\\"\"\r\nhello\r\n0;last\r\n\r\n", false},
      {"blanks before extension", "5 \t; a = b\r\nhello\r\n0\r\n\r\n", false},
      {"trailers", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nOther:\t2\r\n\r\n", false},
      {"trailers with bare LF", "0\nA: b\n\n", false},
      {"long extension", "1;" + std::string(4000, 'e') + "\r\nx\r\n0\r\n\r\n", false},
      {"no size", "\r\nhello\r\n0\r\n\r\n", true},
      {"extension without size", ";a\r\nhello\r\n0\r\n\r\n", true},
      {"non-hex size", "g\r\n", true},
      {"signed size", "+5\r\nhello\r\n0\r\n\r\n", true},
      {"junk after size", "5x\r\nhello\r\n0\r\n\r\n", true},
      {"blank without extension", "5 \r\nhello\r\n0\r\n\r\n", true},
      {"seventeen digits", "00000000000000005\r\nhello\r\n0\r\n\r\n", true},
      {"overflow", "10000000000000000\r\n", true},
      {"bare CR in size line", "5\rhello\r\n0\r\n\r\n", true},
      {"control in extension", "5;\x01\r\nhello\r\n0\r\n\r\n", true},
      {"extension too long", "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n", true},
      {"missing CRLF after data", "5\r\nhelloX0\r\n\r\n", true},
      {"data too long", "5\r\nhello!\r\n0\r\n\r\n", true},
      {"CR then junk after data", "5\r\nhello\rX\n0\r\n\r\n", true},
      {"bare CR in trailer", "0\r\nA: b\rc\r\n\r\n", true},
      {"control in trailer", "0\r\nA: \x01\r\n\r\n", true},
      {"trailer line too long", "0\r\nA: " + std::string(5000, 't') + "\r\n\r\n", true},
  };
  for (const ChunkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // "NEXT" stands for the following request: a finished body must be consumed exactly up to its
    // final line end and no further.
    const std::string input = c.body + "NEXT";
    // Feedings are the whole input at once, each single split, and one byte at a time.
    std::vector<std::vector<std::size_t>> feedings = {{}};  // whole
    // Long inputs are split at every byte near their start and end, and sparsely between.
    for (std::size_t cut = 0; cut < input.size(); cut += (cut < 64 || cut + 64 > input.size()) ? 1 : 37)
      feedings.push_back({cut});
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < input.size(); ++cut) everyByte.push_back(cut);
    feedings.push_back(everyByte);
    for (const auto& cuts : feedings) {
      std::size_t consumed = 0;
      const ChunkedBodySkipper::Step step = feedPieces(input, cuts, consumed);
      const std::string at = cuts.size() == 1 ? "split at " + std::to_string(cuts[0]) : "feeding " + std::to_string(cuts.size());
      if (c.malformed) {
        EXPECT_TRUE(step.malformed) << at;
        EXPECT_FALSE(step.done) << at;
      } else {
        EXPECT_TRUE(step.done) << at;
        EXPECT_FALSE(step.malformed) << at;
        // consumed must equal the body length, NEXT excluded, however the input was cut.
        EXPECT_EQ(consumed, c.body.size()) << at;
      }
    }
  }
}

TEST(ChunkedBodySkipper, WaitsForTheWholeBodyAndStaysFinished) {
  ChunkedBodySkipper skipper;
  // The largest size is accepted; its data just takes long to arrive.
  ChunkedBodySkipper::Step step = skipper.feed("ffffffffffffffff\r\n");
  EXPECT_EQ(step.consumed, 18u);
  EXPECT_FALSE(step.done || step.malformed);
  // Chunk data is consumed as it arrives, all 100000 bytes, without waiting for the whole chunk.
  step = skipper.feed(std::string(100000, 'x'));
  EXPECT_EQ(step.consumed, 100000u);
  EXPECT_FALSE(step.done || step.malformed);

  ChunkedBodySkipper finished;
  // Only "0\r\n\r\n" (5 bytes) is taken, leaving "GET" for the next request.
  step = finished.feed("0\r\n\r\nGET");
  EXPECT_TRUE(step.done);
  EXPECT_EQ(step.consumed, 5u);
  // Once done the skipper consumes nothing more and keeps reporting done.
  step = finished.feed("GET");
  EXPECT_TRUE(step.done);
  EXPECT_EQ(step.consumed, 0u);

  ChunkedBodySkipper broken;
  // Once malformed, the skipper stays malformed even when later given a valid body.
  EXPECT_TRUE(broken.feed("z").malformed);
  step = broken.feed("0\r\n\r\n");
  EXPECT_TRUE(step.malformed);
  EXPECT_FALSE(step.done);
}

}  // namespace
}  // namespace cobaltine::http
