#include "fileserver/directory.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fileserver/conditional.hpp"
#include "fileserver/content.hpp"
#include "fileserver/escaping.hpp"
#include "fileserver/replies.hpp"
#include "fileserver/routing.hpp"
#include "log/process_log.hpp"

namespace cobaltine::fileserver {
namespace {

constexpr std::string_view indexFileName = "index.html";
constexpr std::string_view listingOpen = "<pre>\n";
constexpr std::string_view listingClose = "</pre>\n";
constexpr std::string_view linkOpen = "<a href=\"";
constexpr std::string_view linkMiddle = "\">";
constexpr std::string_view linkClose = "</a>\n";

std::string indexNameOf(std::string_view cleanedName) {
  while (!cleanedName.empty() && cleanedName.back() == '/') cleanedName.remove_suffix(1);
  std::string name;
  name.reserve(cleanedName.size() + 1 + indexFileName.size());
  name.append(cleanedName);
  name += '/';
  name.append(indexFileName);
  return name;
}

// Byte order with every byte taken as unsigned, so names that begin with a non-ASCII
// character come after all ASCII names; a name that is a prefix of another comes first.
bool byteLess(std::string_view a, std::string_view b) {
  // memcmp compares bytes as unsigned char.
  int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return order != 0 ? order < 0 : a.size() < b.size();
}

// The first eight bytes of a name as a big-endian number, zero-padded. Two such keys order
// names exactly as byteLess does whenever the keys differ (a zero pad sorts before any byte,
// as a shorter name does), so most comparisons never leave the key array; equal keys fall
// back to the names themselves.
struct SortKey {
  std::uint64_t prefix;
  const platform::FolderEntry* entry;
};

std::uint64_t prefixOf(std::string_view name) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix <<= 8;
    if (i < name.size()) prefix |= static_cast<unsigned char>(name[i]);
  }
  return prefix;
}

std::vector<SortKey> sortedByName(const std::vector<platform::FolderEntry>& entries) {
  std::vector<SortKey> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back({prefixOf(entry.name), &entry});
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return byteLess(a.entry->name, b.entry->name);
  });
  return keys;
}

// A relative reference whose first segment holds a colon would be read as a scheme
// ("a:b" as the scheme "a"), so such links get "./" in front (RFC 3986 section 4.2).
// The escaped form keeps ":" and "/" and never produces either, so the raw name answers
// the question for the escaped text.
bool firstSegmentHasColon(std::string_view name) {
  std::string_view firstSegment = name.substr(0, name.find('/'));
  return firstSegment.find(':') != std::string_view::npos;
}

// The escaped form keeps "&", and inside an attribute "&amp;" or "&lt" followed by letters
// is a character reference: a file named "a&amp;b.txt" would link to "a&b.txt". Such an
// ampersand is written as "&amp;", which the browser turns back into the same "&"; one that
// cannot start a reference (as in "cat's & dog's") stays as it is.
void protectCharacterReferences(std::string& body, std::size_t from) {
  for (std::size_t i = body.find('&', from); i != std::string::npos; i = body.find('&', i + 1)) {
    if (i + 1 == body.size()) break;
    auto next = static_cast<unsigned char>(body[i + 1]);
    if (std::isalnum(next) || next == '#') body.insert(i + 1, "amp;");
  }
}

void appendEntryLine(std::string& body, const platform::FolderEntry& entry) {
  body.append(linkOpen);
  if (!entry.isFolder && entry.name == "*") {
    // A bare "*" stays as it is, so the link cannot be taken for anything but that name.
    body += '*';
  } else {
    if (firstSegmentHasColon(entry.name)) body.append("./");
    const std::size_t linkStart = body.size();
    appendEscapedPath(body, entry.name);
    if (entry.name.find('&') != std::string::npos) protectCharacterReferences(body, linkStart);
    if (entry.isFolder) body += '/';
  }
  body.append(linkMiddle);
  appendHtmlEscaped(body, entry.name);
  if (entry.isFolder) body += '/';
  body.append(linkClose);
}

std::size_t estimatedListingSize(const std::vector<platform::FolderEntry>& entries) {
  std::size_t size = listingOpen.size() + listingClose.size();
  const std::size_t perLine = linkOpen.size() + linkMiddle.size() + linkClose.size();
  for (const auto& entry : entries) {
    // The name twice (link and text) and the folder slash twice; escaping adds a little on
    // top, which the slack of one eighth usually absorbs.
    size += perLine + 2 * (entry.name.size() + (entry.isFolder ? 1 : 0));
  }
  return size + size / 8;
}

}  // namespace

void serveFolder(const platform::FileSystem& files, http::Request& request, http::Reply& reply,
                 std::string_view cleanedName, const platform::EntryHandle& folder,
                 const platform::EntryAttributes& attributes) {
  // Only index.html is looked for. Any failure to open it or read its attributes leaves the
  // folder to be listed, without a word. A folder that happens to be named index.html does
  // not stand in for the requested folder either: its entries would be listed under links
  // that resolve against the wrong folder.
  auto index = openServedName(files, indexNameOf(cleanedName));
  if (index.ok()) {
    auto indexAttributes = index->attributes(indexFileName);
    if (indexAttributes.ok() && !indexAttributes->isFolder) {
      const platform::EntryHandle& page = reply.adopt(std::move(index).value());
      serveFileContent(reply, request, indexAttributes->facts, page);
      return;
    }
  }

  const ModificationTime& modified = attributes.facts.modificationTime;
  // A listing has no validators but its folder's time, so If-None-Match and the other
  // preconditions are not consulted; the 304 goes out before Last-Modified is stamped.
  if (testIfModifiedSince(request, modified) == ConditionOutcome::failed) {
    replyNotModified(reply);
    return;
  }
  stampLastModified(reply, modified);
  listFolder(files, reply, request, folder);
}

void listFolder(const platform::FileSystem& files, http::Reply& reply,
                const http::Request& /*request*/, const platform::EntryHandle& folder) {
  auto read = files.readFolderEntries(folder);
  if (!read.ok()) {
    log::printf("http: error reading directory: %v", read.error().text);
    sendErrorResponse(reply, "Error reading directory", 500);
    return;
  }
  const std::vector<platform::FolderEntry>& entries = read.value();
  const std::vector<SortKey> order = sortedByName(entries);

  // The whole body is built once and handed over in one write; HEAD builds it too, since the
  // engine derives Content-Length for short bodies from what was written.
  std::string body;
  body.reserve(estimatedListingSize(entries));
  body.append(listingOpen);
  for (const SortKey& key : order) appendEntryLine(body, *key.entry);
  body.append(listingClose);

  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  reply.write(std::move(body));
}

}  // namespace cobaltine::fileserver
