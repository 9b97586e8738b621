/*
 * Turns media-type text into a MediaType and writes one back in canonical form. parseMediaType
 * refuses control bytes, then lower-cases and checks the head. splitParameters breaks the rest
 * into raw name/value pairs, and resolveParameters joins plain, extended and continued pairs into
 * one decoded value per name, kept in a std::map so the result comes out sorted by name.
 * formatMediaType sorts by name once more and picks token, extended or quoted notation for each
 * value. The blank helpers here take only space and tab.
 */
#include "fileserver/media_type.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace cobaltine::fileserver {

namespace {

// CR and LF need no place here: parseMediaType refuses them before any splitting.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A tab counts as a control here, so each caller that allows tabs exempts it itself.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// RFC 2045 section 5.1: tspecials.
bool isTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

// RFC 2045 token character: US-ASCII, not SPACE, not a control, not a tspecial.
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !isTSpecial(c);
}

// RFC 2231 attribute-char: a token character other than "*", "'" and "%".
bool isAttributeChar(char c) { return isTokenChar(c) && c != '*' && c != '\'' && c != '%'; }

// Only A to Z change; bytes of 0x80 and above pass through whatever the locale.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// RFC 2231 extended-other-values: attribute-chars and "%" followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A "%" needs two bytes after it, so "%4" at the end of the text fails.
      if (text.size() - i < 3) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // A decoded byte may be a control byte ("%0A" gives LF), which is why formatMediaType must
      // escape values again rather than copy them.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (isAttributeChar(c)) {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// RFC 2231 extended-initial-value: [charset] "'" [language] "'" extended-other-values. Values
// are kept as bytes, so only character sets whose bytes are already UTF-8 are accepted.
std::optional<std::string> decodeExtendedInitial(std::string_view text) {
  const auto first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = lowerAscii(text.substr(0, first));
  // An empty charset is accepted, as in "''abc".
  if (!charset.empty() && charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  // Checks the charset and language together; the quote that separates them is the only byte
  // allowed that is not an attribute-char. For "utf-8''%E2%82%AC" the quotes are at 5 and 6, and
  // decoding starts at 7, giving the three bytes E2 82 AC.
  for (char c : text.substr(0, second)) {
    if (c != '\'' && !isAttributeChar(c)) return std::nullopt;
  }
  return percentDecode(text.substr(second + 1));
}

struct RawParameter {
  std::string name;  // lower-cased, as written (may hold "*")
  std::string value;  // unquoted
};

// Splits the parameter list after the first ";" into raw name=value pairs.
std::optional<std::vector<RawParameter>> splitParameters(std::string_view text) {
  std::vector<RawParameter> out;
  std::size_t i = 0;
  const auto skipBlanks = [&] {
    while (i < text.size() && isBlank(text[i])) ++i;
  };
  // `text` starts at a ";".
  while (i < text.size()) {
    // Every pass starts on a ";": the first is the one parseMediaType cut at, and each later one
    // is guaranteed by the check after the value.
    ++i;  // the ";"
    skipBlanks();
    // Only a final ";" may stand alone; "a=b; ;" fails at the name check because ";" is not a
    // token character.
    if (i == text.size()) break;  // a trailing ";"
    const std::size_t nameStart = i;
    while (i < text.size() && isTokenChar(text[i])) ++i;
    if (i == nameStart) return std::nullopt;
    // "*" is a token character, so "Title*1*" is kept whole as "title*1*" for resolveParameters to
    // split.
    RawParameter parameter{lowerAscii(text.substr(nameStart, i - nameStart)), {}};
    skipBlanks();
    if (i == text.size() || text[i] != '=') return std::nullopt;
    ++i;
    skipBlanks();
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash as the last byte has nothing to quote.
          if (i == text.size()) return std::nullopt;
          parameter.value.push_back(text[i++]);
        } else {
          parameter.value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      const std::size_t valueStart = i;
      while (i < text.size() && isTokenChar(text[i])) ++i;
      // An unquoted empty value ("a=") fails; a quoted one (a="") gives an empty value.
      if (i == valueStart) return std::nullopt;
      parameter.value.assign(text.substr(valueStart, i - valueStart));
    }
    skipBlanks();
    if (i < text.size() && text[i] != ';') return std::nullopt;
    out.push_back(std::move(parameter));
  }
  return out;
}

// Records name=value; a name seen before must come with the same value.
bool assign(std::map<std::string, std::string, std::less<>>& values, std::string name,
            std::string value) {
  // try_emplace keeps the first value, so "charset=utf-8; charset=utf-8" is accepted and any
  // differing repeat is refused.
  const auto [it, inserted] = values.try_emplace(std::move(name), value);
  return inserted || it->second == value;
}

// The sections of one RFC 2231 continued parameter, by section number.
struct Section {
  std::string value;
  bool extended = false;
};

// Joins simple, extended and continued parameters into one value per name (RFC 2231 sections
// 3 and 4).
std::optional<std::vector<MediaTypeParameter>> resolveParameters(std::vector<RawParameter> raw) {
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::map<unsigned, Section>, std::less<>> continued;
  for (RawParameter& parameter : raw) {
    const auto star = parameter.name.find('*');
    if (star == std::string::npos) {
      if (!assign(values, std::move(parameter.name), std::move(parameter.value))) return std::nullopt;
      continue;
    }
    std::string base = parameter.name.substr(0, star);
    std::string_view suffix = std::string_view(parameter.name).substr(star + 1);
    // "*=x" has no base name.
    if (base.empty()) return std::nullopt;
    if (suffix.empty()) {  // name*=charset'language'value
      auto decoded = decodeExtendedInitial(parameter.value);
      if (!decoded || !assign(values, std::move(base), std::move(*decoded))) return std::nullopt;
      continue;
    }
    Section section;
    // A trailing "*" marks an extended section: "title*1*" has suffix "1", extended.
    if (suffix.back() == '*') {
      section.extended = true;
      suffix.remove_suffix(1);
    }
    // section := "*0" / "*" [1-9] *DIGIT; four digits are far more than any real value needs.
    unsigned number = 0;
    // Refuses "title**" (empty number), leading zeros such as "01", and more than four digits.
    if (suffix.empty() || suffix.size() > 4 || (suffix.size() > 1 && suffix[0] == '0')) {
      return std::nullopt;
    }
    // from_chars into an unsigned value refuses a sign, and the end check catches trailing bytes
    // such as "1a".
    const auto [end, error] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), number);
    if (error != std::errc{} || end != suffix.data() + suffix.size()) return std::nullopt;
    section.value = std::move(parameter.value);
    auto& sections = continued[std::move(base)];
    // A repeated section must match the earlier one in both value and notation.
    const auto [it, inserted] = sections.try_emplace(number, section);
    if (!inserted && (it->second.value != section.value || it->second.extended != section.extended)) {
      return std::nullopt;
    }
  }
  for (auto& [base, sections] : continued) {
    std::string joined;
    unsigned expected = 0;
    for (const auto& [number, section] : sections) {
      // The inner map iterates in ascending section number, so sections 0 and 2 fail when 2
      // arrives where 1 is expected.
      if (number != expected++) return std::nullopt;  // a gap, or no section 0
      std::optional<std::string> part;
      if (!section.extended) {
        part = section.value;
      } else if (number == 0) {
        part = decodeExtendedInitial(section.value);
      } else {
        part = percentDecode(section.value);
      }
      if (!part) return std::nullopt;
      joined += *part;
    }
    // A base given both plainly and in sections must resolve to the same value under both.
    if (!assign(values, base, std::move(joined))) return std::nullopt;
  }
  std::vector<MediaTypeParameter> out;
  out.reserve(values.size());
  // The std::map yields names in ascending order, which is the order MediaType promises.
  for (auto& [name, value] : values) out.push_back({name, std::move(value)});
  return out;
}

bool needsExtendedNotation(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // A tab can still be quoted; other controls, 7F and non-ASCII bytes cannot.
    return (isControl(u) && c != '\t') || u >= 0x80;
  });
}

}  // namespace

// A linear scan with exact comparison, so a name in upper case never matches.
std::optional<std::string_view> MediaType::parameter(std::string_view name) const {
  for (const MediaTypeParameter& p : parameters) {
    if (p.name == name) return std::string_view(p.value);
  }
  return std::nullopt;
}

bool isMediaToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

std::optional<MediaType> parseMediaType(std::string_view text) {
  // Control bytes (CR, LF, NUL and the rest) are refused everywhere, so an accepted value can
  // never end a header line early or smuggle another one in.
  for (char c : text) {
    // Runs over the raw text, before any decoding, so percent-escaped control bytes still get
    // through.
    if (isControl(static_cast<unsigned char>(c)) && c != '\t') return std::nullopt;
  }
  const auto semicolon = text.find(';');
  // Only the head is lower-cased; parameter values keep their case, so "Text/HTML; Charset=UTF-8"
  // gives type "text", subtype "html" and charset "UTF-8".
  const std::string head = lowerAscii(trimBlanks(text.substr(0, semicolon)));
  MediaType result;
  const auto slash = head.find('/');
  if (slash == std::string::npos) {
    if (!isMediaToken(head)) return std::nullopt;
    result.type = head;
  } else {
    result.type = head.substr(0, slash);
    // "text/" leaves an empty subtype and "a/b/c" a subtype holding "/"; isMediaToken refuses
    // both.
    result.subtype = head.substr(slash + 1);
    if (!isMediaToken(result.type) || !isMediaToken(result.subtype)) return std::nullopt;
  }
  if (semicolon == std::string_view::npos) return result;
  // The substring starts at the ";" itself, as splitParameters expects.
  auto raw = splitParameters(text.substr(semicolon));
  if (!raw) return std::nullopt;
  auto parameters = resolveParameters(std::move(*raw));
  if (!parameters) return std::nullopt;
  result.parameters = std::move(*parameters);
  return result;
}

std::string formatMediaType(const MediaType& mediaType) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::vector<const MediaTypeParameter*> ordered;
  ordered.reserve(mediaType.parameters.size());
  for (const MediaTypeParameter& p : mediaType.parameters) ordered.push_back(&p);
  // Parameters that come from parseMediaType already have distinct names; stable_sort keeps the
  // given order among equal names in hand-built ones.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });

  std::string out = mediaType.type;
  if (!mediaType.subtype.empty()) {
    out += '/';
    out += mediaType.subtype;
  }
  for (const MediaTypeParameter* p : ordered) {
    out += "; ";
    out += p->name;
    // An empty value is not a token and holds no control byte, so it goes out as "".
    if (isMediaToken(p->value)) {
      out += '=';
      out += p->value;
    } else if (needsExtendedNotation(p->value)) {
      out += "*=utf-8''";
      for (char c : p->value) {
        // Here every byte that is not an attribute-char is escaped, including token characters
        // such as "*" and "%".
        if (isAttributeChar(c)) {
          out += c;
        } else {
          const auto u = static_cast<unsigned char>(c);
          out += '%';
          out += hexDigits[u >> 4];
          out += hexDigits[u & 0x0F];
        }
      }
    } else {
      out += "=\"";
      for (char c : p->value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

}  // namespace cobaltine::fileserver
