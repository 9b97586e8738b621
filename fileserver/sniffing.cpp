#include "fileserver/sniffing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace cobaltine::fileserver {

namespace {

using namespace std::string_view_literals;

enum class Match : std::uint8_t {
  htmlTag,    // letters in either case, then a space or ">" that must be present
  masked,     // byte by byte; a 00 in the mask stands for any byte, which must be present
  mp4,        // an ISO base media file whose ftyp box names an "mp4" brand
  plainText,  // no binary data byte at all
};

struct SniffRow {
  Match match;
  std::string_view pattern;
  std::string_view mask;  // empty: every byte of the pattern must match exactly
  bool afterWhitespace;   // matched against the window without its leading whitespace
  std::string_view contentType;
};

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view any4 = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// The signatures and the order they are tried in, from the WHATWG MIME Sniffing Standard's
// pattern tables. The first row that matches decides.
constexpr std::array<SniffRow, 51> sniffRows{{
    {Match::htmlTag, "<!DOCTYPE HTML", {}, true, html},
    {Match::htmlTag, "<HTML", {}, true, html},
    {Match::htmlTag, "<HEAD", {}, true, html},
    {Match::htmlTag, "<SCRIPT", {}, true, html},
    {Match::htmlTag, "<IFRAME", {}, true, html},
    {Match::htmlTag, "<H1", {}, true, html},
    {Match::htmlTag, "<DIV", {}, true, html},
    {Match::htmlTag, "<FONT", {}, true, html},
    {Match::htmlTag, "<TABLE", {}, true, html},
    {Match::htmlTag, "<A", {}, true, html},
    {Match::htmlTag, "<STYLE", {}, true, html},
    {Match::htmlTag, "<TITLE", {}, true, html},
    {Match::htmlTag, "<B", {}, true, html},
    {Match::htmlTag, "<BODY", {}, true, html},
    {Match::htmlTag, "<BR", {}, true, html},
    {Match::htmlTag, "<P", {}, true, html},
    {Match::htmlTag, "<!--", {}, true, html},
    {Match::masked, "<?xml", {}, true, "text/xml; charset=utf-8"},
    {Match::masked, "%PDF-", {}, false, "application/pdf"},
    {Match::masked, "%!PS-Adobe-", {}, false, "application/postscript"},
    {Match::masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Match::masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Match::masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {Match::masked, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Match::masked, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Match::masked, "BM", {}, false, "image/bmp"},
    {Match::masked, "GIF87a", {}, false, "image/gif"},
    {Match::masked, "GIF89a", {}, false, "image/gif"},
    {Match::masked, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Match::masked, "\x89PNG\r\n\x1A\n"sv, {}, false, "image/png"},
    {Match::masked, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
    {Match::masked, "FORM\0\0\0\0AIFF"sv, any4, false, "audio/aiff"},
    {Match::masked, "ID3", {}, false, "audio/mpeg"},
    {Match::masked, "OggS\0"sv, {}, false, "application/ogg"},
    {Match::masked, "MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"},
    {Match::masked, "RIFF\0\0\0\0AVI "sv, any4, false, "video/avi"},
    {Match::masked, "RIFF\0\0\0\0WAVE"sv, any4, false, "audio/wave"},
    {Match::mp4, {}, {}, false, "video/mp4"},
    {Match::masked, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"},
    {Match::masked, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv, false,
     "application/vnd.ms-fontobject"},
    {Match::masked, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Match::masked, "OTTO", {}, false, "font/otf"},
    {Match::masked, "ttcf", {}, false, "font/collection"},
    {Match::masked, "wOFF", {}, false, "font/woff"},
    {Match::masked, "wOF2", {}, false, "font/woff2"},
    {Match::masked, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    {Match::masked, "PK\x03\x04"sv, {}, false, "application/zip"},
    {Match::masked, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Match::masked, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Match::masked, "\0asm"sv, {}, false, "application/wasm"},
    {Match::plainText, {}, {}, true, "text/plain; charset=utf-8"},
}};

constexpr bool rowIsWellFormed(const SniffRow& row) {
  return row.mask.empty() || row.mask.size() == row.pattern.size();
}
static_assert(std::all_of(sniffRows.begin(), sniffRows.end(), rowIsWellFormed));

// Leading whitespace: TAB, LF, FF, CR and SPACE; VT (0B) is not among them.
bool isWhitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isBinaryDataByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

bool matchesHtmlTag(std::string_view pattern, std::string_view data) {
  if (data.size() <= pattern.size()) return false;  // the terminating byte must be present
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (asciiUpper(data[i]) != pattern[i]) return false;  // patterns are upper case
  }
  const char terminator = data[pattern.size()];
  return terminator == ' ' || terminator == '>';
}

bool matchesMasked(std::string_view pattern, std::string_view mask, std::string_view data) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto m = mask.empty() ? 0xFFu : static_cast<unsigned char>(mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// WHATWG MIME Sniffing, "matches the signature for MP4".
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  const std::uint32_t boxSize = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // boxSize is a multiple of 4 and within the data, so each triple read here is too.
  for (std::uint32_t offset = 8; offset < boxSize; offset += 4) {
    if (offset == 12) continue;  // the minor version, not a brand
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

bool matchesPlainText(std::string_view data) {
  return std::none_of(data.begin(), data.end(),
                      [](char c) { return isBinaryDataByte(static_cast<unsigned char>(c)); });
}

bool matches(const SniffRow& row, std::string_view data) {
  switch (row.match) {
    case Match::htmlTag: return matchesHtmlTag(row.pattern, data);
    case Match::masked: return matchesMasked(row.pattern, row.mask, data);
    case Match::mp4: return matchesMp4(data);
    case Match::plainText: return matchesPlainText(data);
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view firstBytes) {
  const std::string_view window = firstBytes.substr(0, std::min(firstBytes.size(), sniffWindowSize));
  std::size_t whitespace = 0;
  while (whitespace < window.size() && isWhitespace(window[whitespace])) ++whitespace;
  const std::string_view afterWhitespace = window.substr(whitespace);
  for (const SniffRow& row : sniffRows) {
    if (matches(row, row.afterWhitespace ? afterWhitespace : window)) return row.contentType;
  }
  return "application/octet-stream";
}

}  // namespace cobaltine::fileserver
