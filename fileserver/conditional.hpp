#pragma once
// Conditional requests (RFC 7232) with the one validator this server issues: the modification
// time. No entity tag is ever issued, so the reply's own tag is always empty.

#include <optional>
#include <string_view>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "platform/file_system.hpp"

namespace cobaltine::fileserver {

enum class ConditionOutcome { absent, met, failed };

using ModificationTime = std::optional<platform::FileTime>;

// Sets Last-Modified unless the time is unset (empty, or exactly the Unix epoch).
void stampLastModified(http::Reply& reply, const ModificationTime& modified);

struct PreconditionResult {
  bool done = false;           // a 304 or 412 has been written; the caller stops
  std::string_view rangeSpec;  // the Range value to honour; empty means the full content
};

// RFC 7232 section 6 order over If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range.
PreconditionResult evaluatePreconditions(http::Reply& reply, const http::Request& request,
                                         const ModificationTime& modified);

ConditionOutcome testIfMatch(const http::Request& request, const http::Reply& reply);
ConditionOutcome testIfUnmodifiedSince(const http::Request& request,
                                       const ModificationTime& modified);
ConditionOutcome testIfNoneMatch(const http::Request& request, const http::Reply& reply);
ConditionOutcome testIfModifiedSince(const http::Request& request,
                                     const ModificationTime& modified);
ConditionOutcome testIfRange(const http::Request& request, const http::Reply& reply,
                             const ModificationTime& modified);

// 304: removes Content-Type, Content-Length and Content-Encoding; no body.
void replyNotModified(http::Reply& reply);

// An entity tag at the start of `text` (blanks trimmed): `W/`? DQUOTE etagc* DQUOTE, where
// etagc is 0x21, 0x23-0x7E or 0x80-0xFF (RFC 7232 section 2.3). Only a capital W marks a weak
// tag. Blanks are space, tab, CR and LF.
struct ScannedTag {
  std::string_view tag;   // with its weak marker and quotes; empty when there is none
  std::string_view rest;  // what follows the tag; empty when there is none
};
ScannedTag scanEntityTag(std::string_view text);

// The list walks behind testIfMatch and testIfNoneMatch, over a non-empty header value and the
// reply's own tag (empty when the reply has none). Commas between tags are optional; an
// element that begins with "*" decides at once; a malformed element ends the walk.
// If-Match: met on "*" or a strong match (identical, not weak), failed otherwise.
ConditionOutcome walkIfMatchList(std::string_view list, std::string_view ownTag);
// If-None-Match: failed on "*" or a weak match (equal without the `W/` marker), met otherwise.
ConditionOutcome walkIfNoneMatchList(std::string_view list, std::string_view ownTag);

}  // namespace cobaltine::fileserver
