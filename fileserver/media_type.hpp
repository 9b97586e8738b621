#pragma once
// Media-type values ("type/subtype; name=value; ...") as written in Content-Type: a parser for
// the RFC 2045 grammar with the RFC 2231 parameter extensions, and a canonical writer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltine::fileserver {

struct MediaTypeParameter {
  std::string name;   // lower-cased
  std::string value;  // unquoted and decoded: the bytes the value stands for
};

struct MediaType {
  std::string type;     // lower-cased
  std::string subtype;  // lower-cased; empty for a lone token such as "text"
  // One entry per distinct name, in ascending byte order of the name.
  std::vector<MediaTypeParameter> parameters;

  // The value of a parameter, or nullopt when it is absent. `name` must be lower case.
  std::optional<std::string_view> parameter(std::string_view name) const;
};

// Parses a media type. The part before the first ";", trimmed of spaces and tabs, must be an
// RFC 2045 token, optionally followed by "/" and a second token. Each following parameter is
// `name=value` where the value is a token or a quoted string (a backslash quotes the next
// byte); blanks may stand around the ";" and "=". Names are compared without regard to ASCII
// case. RFC 2231 extended (`name*=utf-8''%E2%82%AC`) and continued (`name*0=...; name*1=...`)
// parameters are joined and decoded; the extended charset must be empty, us-ascii or utf-8.
// One trailing ";" is allowed. Refused (nullopt): anything else, including a name given twice
// with different values, a gap in continued sections, and any control byte other than a tab
// outside a percent-escape, so that a value accepted here can stand in a header unchanged.
std::optional<MediaType> parseMediaType(std::string_view text);

// Writes a media type in canonical form: "type/subtype" (just "type" when there is no
// subtype), then "; name=value" for each parameter in ascending byte order of its name. A value
// that is a token is written as it is; one that holds a control byte other than a tab, the byte
// 7F or a byte of 80 or above is written in RFC 2231 extended notation (`name*=utf-8''` and
// percent-escapes with upper-case hex); any other value is written as a quoted string with a
// backslash before each double quote and backslash.
std::string formatMediaType(const MediaType& mediaType);

// Whether `text` is a non-empty RFC 2045 token.
bool isMediaToken(std::string_view text);

}  // namespace cobaltine::fileserver
