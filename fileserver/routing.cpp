#include "fileserver/routing.hpp"

#include <array>
#include <cassert>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "fileserver/content.hpp"
#include "fileserver/directory.hpp"
#include "fileserver/replies.hpp"
#include "log/process_log.hpp"

namespace cobaltine::fileserver {
namespace {

// ---- Route table ----

struct Route {
  std::string pattern;
  RequestHandler handler;
};

struct RouteTable {
  std::shared_mutex lock;
  std::vector<Route> routes;
};

RouteTable& routeTable() {
  static RouteTable table;
  return table;
}

// A pattern ending in "/" matches every path below it, any other pattern only itself; the
// longest matching pattern wins.
bool patternMatches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '/') return path.starts_with(pattern);
  return path == pattern;
}

void dispatch(http::Request& request, http::Reply& reply) {
  RequestHandler handler;
  {
    std::shared_lock guard(routeTable().lock);
    std::size_t best = 0;
    for (const Route& route : routeTable().routes) {
      if (patternMatches(route.pattern, request.path) &&
          (!handler || route.pattern.size() > best)) {
        handler = route.handler;
        best = route.pattern.size();
      }
    }
  }
  if (!handler) {
    sendErrorResponse(reply, "404 page not found", 404);
    return;
  }
  handler(request, reply);
}

void routeWithoutWarning(http::Request& request, http::Reply& reply) {
  if (request.target == "*") {
    if (request.atLeastHttp11()) reply.setHeader("Connection", "close");
    reply.sendStatus(400);
    return;
  }
  // A CONNECT path is taken as it stands: no canonical form, no redirect.
  if (request.method == "CONNECT") {
    if (request.path.starts_with('/'))
      dispatch(request, reply);
    else
      sendErrorResponse(reply, "404 page not found", 404);
    return;
  }
  std::string canonical = canonicalRequestPath(request.path);
  if (canonical != request.path) {
    sendCleanPathRedirect(reply, request, canonical);
    return;
  }
  dispatch(request, reply);
}

// ---- Paths ----

// Whether cleanSlashPath would leave `path` as it is: no empty, "." or ".." element (a
// relative path may begin with ".." elements), and no trailing "/" unless it is "/".
bool isClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/" || path == ".") return true;
  if (path.back() == '/') return false;
  bool rooted = path.front() == '/';
  bool inLeadingDotDots = !rooted;
  std::size_t begin = rooted ? 1 : 0;
  for (;;) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(begin, end - begin);
    if (element.empty() || element == ".") return false;
    if (element == "..") {
      if (!inLeadingDotDots) return false;
    } else {
      inLeadingDotDots = false;
    }
    if (end == path.size()) return true;
    begin = end + 1;
  }
}

// The name invariant that must hold before a name reaches the disk.
bool isCleanRootedName(std::string_view name) {
  return name.starts_with('/') && isClean(name);
}

// P with its trailing slashes removed, from just after its last "/"; "/" when nothing is left.
std::string_view lastElementOf(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---- Name check ----

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b1 < low || b1 > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

constexpr std::array<std::string_view, 4> reservedThreeLetterStems = {"CON", "PRN", "AUX", "NUL"};
constexpr std::array<std::string_view, 2> reservedNumberedStems = {"COM", "LPT"};

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c; }

bool checkElement(const platform::FileSystem& files, std::string_view element) {
  for (char c : element)
    if (c == '\0' || c == '\\' || c == ':') return false;
  std::size_t dot = element.find('.');
  std::string_view stem = element.substr(0, dot);
  if (!isReservedDeviceName(stem)) return true;
  if (dot == std::string_view::npos) return false;
  // With an extension, only the system knows whether it still means the device.
  return !files.namesDevice(element);
}

platform::FileError refusedName(std::string_view name) {
  std::string text = "open ";
  text.append(name).append(": invalid name");
  return platform::FileError{platform::FailureClass::other, std::move(text)};
}

}  // namespace

void registerRoute(std::string pattern, RequestHandler handler) {
  std::unique_lock guard(routeTable().lock);
  for (Route& route : routeTable().routes) {
    if (route.pattern == pattern) {
      route.handler = std::move(handler);
      return;
    }
  }
  routeTable().routes.push_back(Route{std::move(pattern), std::move(handler)});
}

void routeRequest(http::Request& request, http::Reply& reply) {
  routeWithoutWarning(request, reply);
  // Nothing here splits the query; the line only tells the operator that clients sending
  // ";" as a separator may be surprised elsewhere.
  if (request.rawQuery.find(';') != std::string_view::npos)
    log::printf(
        "http: URL query contains semicolon, which is no longer a supported separator; parts "
        "of the query may be stripped when parsed; see https://bugs.python.org/issue42967");
}

std::string cleanSlashPath(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return ".";

  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t read = 0;
  std::size_t dotdot = 0;  // ".." never removes anything before this point of `out`
  if (rooted) {
    out += '/';
    read = 1;
    dotdot = 1;
  }
  while (read < n) {
    if (path[read] == '/') {
      ++read;
    } else if (path[read] == '.' && (read + 1 == n || path[read + 1] == '/')) {
      ++read;
    } else if (path[read] == '.' && path[read + 1] == '.' && (read + 2 == n || path[read + 2] == '/')) {
      read += 2;
      if (out.size() > dotdot) {
        // Drop the last element together with the "/" before it.
        std::size_t keep = out.size() - 1;
        while (keep > dotdot && out[keep] != '/') --keep;
        out.resize(keep);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (read < n && path[read] != '/') out += path[read++];
    }
  }
  if (out.empty()) out.assign(1, '.');
  assert(isClean(out));
  return out;
}

std::string canonicalRequestPath(std::string_view path) {
  std::string rooted;
  if (path.starts_with('/')) {
    rooted.assign(path);
  } else {
    rooted.reserve(path.size() + 1);
    rooted.append("/").append(path);
  }
  // Most paths are canonical already: a clean path, or a clean path and one trailing "/".
  std::string_view withoutSlash(rooted);
  if (withoutSlash.size() > 1 && withoutSlash.back() == '/') {
    withoutSlash.remove_suffix(1);
    if (withoutSlash != "/" && isClean(withoutSlash)) return rooted;
  } else if (isClean(withoutSlash)) {
    return rooted;
  }

  std::string cleaned = cleanSlashPath(rooted);
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

RequestHandler makeFileServingHandler(const platform::FileSystem& files) {
  return [&files](http::Request& request, http::Reply& reply) {
    serveFileRequest(files, request, reply);
  };
}

void serveFileRequest(const platform::FileSystem& files, http::Request& request,
                      http::Reply& reply) {
  constexpr std::string_view allowed = "OPTIONS, GET, HEAD";
  if (request.method == "OPTIONS") {
    reply.setHeader("Allow", allowed);
    reply.sendStatus(200);
    return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    reply.setHeader("Allow", allowed);
    sendErrorResponse(reply, "read-only", 405);
    return;
  }

  // Callers that bypass the router may hand in a path without its leading "/".
  if (!request.path.starts_with('/')) request.path.insert(request.path.begin(), '/');
  const std::string_view path = request.path;
  const std::string name = cleanSlashPath(path);

  if (path.ends_with("/index.html")) {
    sendLocalRedirect(reply, request, "./");
    return;
  }

  auto opened = openServedName(files, name);
  if (!opened) {
    ErrorStatus error = statusForError(opened.error());
    sendErrorResponse(reply, error.text, error.status);
    return;
  }
  // From here the reply owns the entry, so it closes once the reply is complete.
  const platform::EntryHandle& entry = reply.adopt(std::move(opened.value()));

  auto attributes = entry.attributes(lastElementOf(name));
  if (!attributes) {
    ErrorStatus error = statusForError(attributes.error());
    sendErrorResponse(reply, error.text, error.status);
    return;
  }

  const bool endsInSlash = path.ends_with('/');
  if (attributes->isFolder && !endsInSlash) {
    std::string target(lastElementOf(path));
    target += '/';
    sendLocalRedirect(reply, request, target);
    return;
  }
  if (!attributes->isFolder && endsInSlash) {
    std::string target = "../";
    target.append(lastElementOf(path));
    sendLocalRedirect(reply, request, target);
    return;
  }

  if (attributes->isFolder)
    serveFolder(files, request, reply, name, entry, *attributes);
  else
    serveFileContent(reply, request, attributes->facts, entry);
}

bool isReservedDeviceName(std::string_view stem) {
  if (stem.size() != 3 && stem.size() != 4) return false;
  const char upper[3] = {asciiUpper(stem[0]), asciiUpper(stem[1]), asciiUpper(stem[2])};
  const std::string_view first(upper, 3);
  if (stem.size() == 3) {
    for (std::string_view reserved : reservedThreeLetterStems)
      if (first == reserved) return true;
    return false;
  }
  for (std::string_view reserved : reservedNumberedStems)
    if (first == reserved) return stem[3] >= '1' && stem[3] <= '9';
  return false;
}

bool checkServedName(const platform::FileSystem& files, std::string_view name) {
  if (!isValidUtf8(name)) return false;
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    if (!checkElement(files, name.substr(begin, end - begin))) return false;
    if (end == name.size()) return true;
    begin = end + 1;
  }
}

Result<platform::EntryHandle, platform::FileError> openServedName(
    const platform::FileSystem& files, std::string_view name) {
  std::string rooted = "/";
  rooted.append(name);
  const std::string cleaned = cleanSlashPath(rooted);
  // Nothing with a "." or ".." element, or without its root, ever goes to the system.
  if (!isCleanRootedName(cleaned) || !checkServedName(files, cleaned))
    return fail(refusedName(cleaned));

  const std::string systemName = cleaned == "/" ? std::string(".") : cleaned.substr(1);
  auto opened = files.openForReading(systemName);
  if (opened) return opened;
  if (opened.error().failureClass != platform::FailureClass::other) return opened;

  // An unexplained failure: if some prefix of the name is not a folder, the name runs through
  // a file, and that is simply not found.
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = systemName.find('/', end + 1);
    const std::string prefix = systemName.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;
    auto found = files.attributesByName(prefix);
    if (!found) return opened;
    if (!found->isFolder) {
      std::string text = "open ";
      text.append(systemName).append(": ").append(prefix).append(" is not a folder");
      return fail(platform::FileError{platform::FailureClass::notFound, std::move(text)});
    }
  }
  return opened;
}

}  // namespace cobaltine::fileserver
