#pragma once
// A parsed HTTP request. The views point into the connection's read buffer and stay valid
// while the request is handled; the decoded path is owned, since handlers may rewrite it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltine::http {

struct HeaderField {
  std::string_view name;
  std::string_view value;  // without surrounding blanks
};

// Compares header names without regard to ASCII case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

struct Request {
  std::string_view method;
  std::string_view target;    // the request-target exactly as sent
  std::string path;           // percent-decoded path of the target; empty when it has none
  std::string_view rawQuery;  // bytes after the first "?", not decoded
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<HeaderField> headers;

  // The first line of a header, if present. Later lines of the same name are never joined.
  std::optional<std::string_view> header(std::string_view name) const;
  bool atLeastHttp11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

}  // namespace cobaltine::http
