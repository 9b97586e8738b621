#include "fileserver/byte_ranges.hpp"

#include <charconv>
#include <optional>

#include "fileserver/header_text.hpp"

namespace cobaltine::fileserver {
namespace {

// A non-negative decimal number with an optional "+" sign that fits in 64 signed bits.
// "-5" and "+-5" are refused: from_chars would take the minus sign, so every byte after the
// optional plus must be a digit.
std::optional<std::int64_t> parseNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int decimalDigits(std::int64_t value) {
  int digits = 1;
  if (value < 0) {
    ++digits;  // the minus sign
    while (value <= -10) {
      value /= 10;
      ++digits;
    }
    return digits;
  }
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

enum class ElementKind { range, noOverlap, invalid };

struct Element {
  ElementKind kind;
  ByteRange range{};
};

// One comma-separated element, already trimmed and non-empty (RFC 7233 section 2.1:
// byte-range-spec or suffix-byte-range-spec).
Element parseElement(std::string_view element, std::int64_t size) {
  std::size_t hyphen = element.find('-');
  if (hyphen == std::string_view::npos) return {ElementKind::invalid};
  std::string_view firstPart = trimBlanks(element.substr(0, hyphen));
  std::string_view lastPart = trimBlanks(element.substr(hyphen + 1));

  if (firstPart.empty()) {
    // suffix-byte-range-spec: the last N bytes.
    if (lastPart.empty() || lastPart.front() == '-') return {ElementKind::invalid};
    std::optional<std::int64_t> suffix = parseNumber(lastPart);
    if (!suffix) return {ElementKind::invalid};
    std::int64_t length = *suffix > size ? size : *suffix;
    if (length <= 0) return {ElementKind::noOverlap};
    return {ElementKind::range, ByteRange{size - length, length}};
  }

  std::optional<std::int64_t> first = parseNumber(firstPart);
  if (!first) return {ElementKind::invalid};
  // A first byte past the end cannot be satisfied, whatever the last part says.
  if (*first >= size) return {ElementKind::noOverlap};
  if (lastPart.empty()) return {ElementKind::range, ByteRange{*first, size - *first}};
  std::optional<std::int64_t> last = parseNumber(lastPart);
  if (!last || *last < *first) return {ElementKind::invalid};
  if (*last >= size) *last = size - 1;
  return {ElementKind::range, ByteRange{*first, *last - *first + 1}};
}

}  // namespace

Result<std::vector<ByteRange>, RangeError> parseRangeSpec(std::string_view spec,
                                                          std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (spec.empty()) return ranges;
  constexpr std::string_view prefix = "bytes=";
  if (!spec.starts_with(prefix)) return fail(RangeError::invalid);
  spec.remove_prefix(prefix.size());

  bool sawNoOverlap = false;
  while (true) {
    std::size_t comma = spec.find(',');
    std::string_view element = trimBlanks(spec.substr(0, comma));
    if (!element.empty()) {
      Element parsed = parseElement(element, size);
      // An invalid element spoils the whole header, even after ranges were collected.
      if (parsed.kind == ElementKind::invalid) return fail(RangeError::invalid);
      if (parsed.kind == ElementKind::noOverlap)
        sawNoOverlap = true;
      else
        ranges.push_back(parsed.range);
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (sawNoOverlap && ranges.empty()) return fail(RangeError::noOverlap);
  return ranges;
}

std::int64_t multipartLength(std::span<const ByteRange> ranges, std::string_view contentType,
                             std::int64_t size) {
  constexpr std::int64_t boundary = static_cast<std::int64_t>(boundaryLength);
  // "--" boundary CRLF before the first part; CRLF "--" boundary CRLF before each later one.
  constexpr std::int64_t firstDelimiter = 2 + boundary + 2;
  constexpr std::int64_t laterDelimiter = 2 + 2 + boundary + 2;
  // "Content-Range: bytes " F "-" L "/" S CRLF, "Content-Type: " T CRLF, CRLF.
  const std::int64_t fixedHeaders = static_cast<std::int64_t>(
      std::string_view("Content-Range: bytes ").size() + 1 + 1 + 2 +
      std::string_view("Content-Type: ").size() + contentType.size() + 2 + 2);
  const std::int64_t sizeDigits = decimalDigits(size);

  std::int64_t total = 0;
  bool firstPart = true;
  for (const ByteRange& range : ranges) {
    total += firstPart ? firstDelimiter : laterDelimiter;
    firstPart = false;
    total += fixedHeaders + decimalDigits(range.first) + decimalDigits(range.last()) +
             sizeDigits + range.length;
  }
  // CRLF "--" boundary "--" CRLF.
  total += 2 + 2 + boundary + 2 + 2;
  return total;
}

}  // namespace cobaltine::fileserver
