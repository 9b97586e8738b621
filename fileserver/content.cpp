#include "fileserver/content.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileserver/conditional.hpp"
#include "fileserver/content_types.hpp"
#include "fileserver/byte_ranges.hpp"
#include "fileserver/replies.hpp"
#include "fileserver/sniffing.hpp"

namespace cobaltine::fileserver {
namespace {

// The type by extension, else sniffed from the first bytes of the file. Nothing when the file
// could not be positioned back at its start after sniffing (the error reply is then written).
std::optional<std::string> contentTypeOf(http::Reply& reply, const platform::FileFacts& facts,
                          const platform::EntryHandle& file) {
  std::string_view byExtension = typeForExtension(extensionOf(facts.name));
  if (!byExtension.empty()) return std::string(byExtension);

  // Read the sniff window from the start; a read failure just ends it early.
  std::array<std::byte, sniffWindowSize> window;
  std::size_t got = 0;
  while (got < window.size()) {
    auto n = file.readAt(std::span(window).subspan(got), static_cast<std::int64_t>(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  std::string type(sniffContentType(
      std::string_view(reinterpret_cast<const char*>(window.data()), got)));
  // Leave the file where a reader of its content expects it.
  if (!file.seek(0)) {
    sendErrorResponse(reply, "seeker can't seek", 500);
    return std::nullopt;
  }
  return type;
}

// Whether the ranges together ask for more bytes than the file holds. Each length is at most
// `size`, and the sum is tested before it is formed, so it cannot overflow.
bool exceedsSize(const std::vector<ByteRange>& ranges, std::int64_t size) {
  std::int64_t sum = 0;
  for (const ByteRange& range : ranges) {
    if (range.length > size - sum) return true;
    sum += range.length;
  }
  return false;
}

std::string contentRange(std::int64_t first, std::int64_t last, std::int64_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(size);
}

Result<std::string, platform::RandomError> drawBoundary(RandomFill randomFill) {
  std::array<std::byte, boundaryLength / 2> random;
  auto filled = randomFill(random);
  if (!filled) return fail(filled.error());
  constexpr std::string_view digits = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(boundaryLength);
  for (std::byte b : random) {
    auto value = std::to_integer<unsigned>(b);
    boundary += digits[value >> 4];
    boundary += digits[value & 0xF];
  }
  return boundary;
}

// RFC 7233 appendix A: each part is a delimiter, Content-Range and Content-Type lines, an empty
// line and the range's bytes; the file bytes are sections of `file`, never copied here.
void writeMultipartBody(http::Reply& reply, const platform::EntryHandle& file,
                        const std::vector<ByteRange>& ranges, std::string_view boundary,
                        std::string_view contentType, std::int64_t size) {
  std::string text;
  bool firstPart = true;
  for (const ByteRange& range : ranges) {
    text.clear();
    if (!firstPart) text += "\r\n";
    firstPart = false;
    text += "--";
    text += boundary;
    text += "\r\nContent-Range: ";
    text += contentRange(range.first, range.last(), size);
    text += "\r\nContent-Type: ";
    text += contentType;
    text += "\r\n\r\n";
    reply.write(text);
    reply.writeFileSection(file, range.first, range.length);
  }
  text = "\r\n--";
  text += boundary;
  text += "--\r\n";
  reply.write(text);
}

}  // namespace

void serveFileContent(http::Reply& reply, const http::Request& request,
                      const platform::FileFacts& facts, const platform::EntryHandle& file) {
  serveFileContent(reply, request, facts, file, &platform::fillSecureRandom);
}

void serveFileContent(http::Reply& reply, const http::Request& request,
                      const platform::FileFacts& facts, const platform::EntryHandle& file,
                      RandomFill randomFill) {
  stampLastModified(reply, facts.modificationTime);
  PreconditionResult preconditions =
      evaluatePreconditions(reply, request, facts.modificationTime);
  if (preconditions.done) return;

  std::optional<std::string> foundType = contentTypeOf(reply, facts, file);
  if (!foundType) return;
  const std::string& contentType = *foundType;
  reply.setHeader("Content-Type", contentType);

  const std::int64_t size = facts.size;
  if (size < 0) {
    sendErrorResponse(reply, "negative content size computed", 500);
    return;
  }

  auto parsed = parseRangeSpec(preconditions.rangeSpec, size);
  std::vector<ByteRange> ranges;
  if (parsed) {
    ranges = std::move(parsed.value());
  } else if (parsed.error() == RangeError::invalid) {
    sendErrorResponse(reply, "invalid range", 416);
    return;
  } else if (size > 0) {
    // RFC 7233 section 4.4: a 416 names the current length.
    reply.setHeader("Content-Range", "bytes */" + std::to_string(size));
    sendErrorResponse(reply, "invalid range: failed to overlap", 416);
    return;
  }
  // An empty file has nothing to overlap; it is simply sent whole.

  // Ranges that add up to more than the file are not worth honouring (RFC 7233 section 6.1).
  if (exceedsSize(ranges, size)) ranges.clear();

  int status = 200;
  std::int64_t sendLength = size;
  std::string boundary;
  if (ranges.size() == 1) {
    const ByteRange& range = ranges.front();
    if (auto positioned = file.seek(range.first); !positioned) {
      sendErrorResponse(reply, positioned.error().text, 416);
      return;
    }
    reply.setHeader("Content-Range", contentRange(range.first, range.last(), size));
    status = 206;
    sendLength = range.length;
  } else if (ranges.size() > 1) {
    auto drawn = drawBoundary(randomFill);
    if (!drawn) {
      reply.abandon("multipart boundary: " + drawn.error().text);
      return;
    }
    boundary = std::move(drawn.value());
    reply.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    status = 206;
    sendLength = multipartLength(ranges, contentType, size);
  }

  reply.setHeader("Accept-Ranges", "bytes");
  reply.setHeader("Content-Length", std::to_string(sendLength));
  reply.sendStatus(status);

  // The engine never sends a body for HEAD; not building one keeps HEAD cheap.
  if (request.method == "HEAD") return;
  if (ranges.empty()) {
    reply.writeFileSection(file, 0, size);
  } else if (ranges.size() == 1) {
    reply.writeFileSection(file, ranges.front().first, ranges.front().length);
  } else {
    writeMultipartBody(reply, file, ranges, boundary, contentType, size);
  }
}

}  // namespace cobaltine::fileserver
