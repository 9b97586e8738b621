#include "fileserver/sniffing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltine::fileserver {
namespace {

using namespace std::string_literals;

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view plain = "text/plain; charset=utf-8";
constexpr std::string_view octets = "application/octet-stream";

struct Case {
  std::string input;
  std::string_view expected;
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(sniffContentType(c.input), c.expected) << "input: " << testing::PrintToString(c.input);
  }
}

// An ISO base media file header: size, "ftyp", major brand, minor version, compatible brands.
std::string mp4Header(std::string size, std::string majorBrand, std::string brands) {
  std::string out = size + "ftyp" + majorBrand + "\0\0\0\0"s + brands;
  out.resize(std::max<std::size_t>(out.size(), 24), '\0');
  return out;
}

TEST(SniffContentType, OneCasePerRow) {
  const std::string any4 = "\x12\x34\x56\x78";
  expectCases({
      {"<!DOCTYPE HTML>", html},
      {"<html>", html},
      {"<head ", html},
      {"<script>", html},
      {"<iframe>", html},
      {"<h1>", html},
      {"<div>", html},
      {"<font>", html},
      {"<table>", html},
      {"<a href=x>", html},
      {"<style>", html},
      {"<title>", html},
      {"<b>", html},
      {"<body>", html},
      {"<br>", html},
      {"<p>", html},
      {"<!-- x -->", html},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x41"s, plain},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF" + any4 + "WEBPVP8 ", "image/webp"},
      {"\x89PNG\r\n\x1A\n"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"FORM" + any4 + "AIFF", "audio/aiff"},
      {"ID3\x04"s, "audio/mpeg"},
      {"OggS\0"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"RIFF" + any4 + "AVI ", "video/avi"},
      {"RIFF" + any4 + "WAVE", "audio/wave"},
      {mp4Header("\x00\x00\x00\x18"s, "mp42", "isom"), "video/mp4"},
      {"\x1A\x45\xDF\xA3"s, "video/webm"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"hello, world\n", plain},
  });
}

TEST(SniffContentType, WhitespaceAndHtmlTags) {
  expectCases({
      {"  \n<!doctype html>", html},
      {"\t\r\n\f <P>", html},
      {"<html", plain},    // the byte after the tag must be present
      {"<htmlx>", plain},  // ... and be a space or ">"
      {"<html\t>", plain},
      {"<HtMl>", html},
      {"<!DOCTYPE\tHTML>", plain},  // the space inside the pattern is exact
      {" %PDF-1.7", plain},         // exact rows do not skip whitespace
      {"<?XML version", plain},     // row 18 is case-sensitive
      {"\r\n<?xml version", "text/xml; charset=utf-8"},
      {"\x0B<html>", octets},  // VT is neither skipped nor text
      {" \x0B", octets},
      {"", plain},
      {"   \r\n", plain},
  });
}

TEST(SniffContentType, PatternsNeedTheirFullLength) {
  expectCases({
      {"\xFE\xFF\x41"s, plain},  // row 21 needs four bytes; FE and FF are not binary data
      {"\xFF\xFE"s, plain},
      {"\xEF\xBB\xBF"s, plain},
      {"RIFF\0\0\0\0WEBPV"s, octets},
      {std::string(33, 'a') + "LP", plain},
      {"%PDF", plain},
      {"GIF89", plain},
      {"OggS", plain},
      {"Rar!\x1A\x07"s, octets},  // 1A and 07 are binary data bytes
      {"\x1B[0m", plain},  // ESC is not a binary data byte
      {"caf\xC3\xA9 \x80\xFF", plain},
  });
}

TEST(SniffContentType, OnlyTheFirst512BytesCount) {
  std::string late(600, 'a');
  late[520] = '\0';
  EXPECT_EQ(sniffContentType(late), plain);
  std::string early(600, 'a');
  early[100] = '\0';
  EXPECT_EQ(sniffContentType(early), octets);
  std::string edge(600, 'a');
  edge[511] = '\x01';
  EXPECT_EQ(sniffContentType(edge), octets);
  edge[511] = 'a';
  edge[512] = '\x01';
  EXPECT_EQ(sniffContentType(edge), plain);

  // Leading whitespace that fills the whole window leaves nothing to match a tag against.
  EXPECT_EQ(sniffContentType(std::string(512, ' ') + "<html>"), plain);
  EXPECT_EQ(sniffContentType(std::string(505, ' ') + "<html>"), html);
}

TEST(SniffContentType, Mp4Rule) {
  expectCases({
      {mp4Header("\x00\x00\x00\x18"s, "mp42", "isom"), "video/mp4"},
      // The size is not a multiple of 4: later rows decide, and the zeros are binary data.
      {mp4Header("\x00\x00\x00\x1A"s, "mp42", "isom"), octets},
      // The box is larger than the data.
      {mp4Header("\x00\x00\x00\x20"s, "mp42", "isom"), octets},
      // The brand is found among the compatible brands.
      {mp4Header("\x00\x00\x00\x18"s, "isom", "mp41"), "video/mp4"},
      // The minor version at offset 12 is not a brand.
      {"\x00\x00\x00\x18" "ftyp" "isom" "mp41" "avc1" "iso2"s, octets},
      // A brand beyond the box size does not count.
      {"\x00\x00\x00\x10" "ftyp" "isom" "0000" "mp41" "iso2"s, octets},
      {"\x00\x00\x00\x0C" "ftyp" "mp42"s, "video/mp4"},
      {"\x00\x00\x00\x0C" "ftyp" "mp4"s, octets},  // fewer than 12 bytes
      {"\x00\x00\x00\x18" "ftyX" "mp42" "0000" "isom" "iso2"s, octets},
      {"\x00\x00\x00\x00" "ftyp" "mp42" "0000"s, octets},  // a zero size holds no brand
  });
}

}  // namespace
}  // namespace cobaltine::fileserver
