#include "fileserver/conditional.hpp"

#include <chrono>

#include "http/http_date.hpp"

namespace cobaltine::fileserver {
namespace {

using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// No time at all, or exactly the Unix epoch: file systems report the epoch when they keep no
// real time, so neither one is a validator worth sending or comparing against.
bool isUnset(const ModificationTime& modified) {
  return !modified || *modified == platform::FileTime{};
}

// Cut toward the earlier second, the same way Last-Modified is written, so a date echoed back
// from Last-Modified compares equal also for times before 1970.
sys_seconds wholeSeconds(const platform::FileTime& time) { return floor<seconds>(time); }

// A header that is present with a non-empty value; missing and empty both count as absent.
std::optional<std::string_view> nonEmptyHeader(const http::Request& request,
                                               std::string_view name) {
  std::optional<std::string_view> value = request.header(name);
  if (value && value->empty()) value.reset();
  return value;
}

std::string_view ownEntityTag(const http::Reply& reply) {
  return reply.header("Etag").value_or(std::string_view{});
}

}  // namespace

void stampLastModified(http::Reply& reply, const ModificationTime& modified) {
  if (isUnset(modified)) return;
  reply.setHeader("Last-Modified", http::formatHttpDate(*modified));
}

// RFC 7232 section 3.1.
ConditionOutcome testIfMatch(const http::Request& request, const http::Reply& reply) {
  const auto value = nonEmptyHeader(request, "If-Match");
  if (!value) return ConditionOutcome::absent;
  return walkIfMatchList(*value, ownEntityTag(reply));
}

// RFC 7232 section 3.4. Only whole seconds are compared: a date never carries more, and
// "n <= d" for a whole second n holds exactly when it holds for d cut to its second.
ConditionOutcome testIfUnmodifiedSince(const http::Request& request,
                                       const ModificationTime& modified) {
  const auto value = nonEmptyHeader(request, "If-Unmodified-Since");
  if (!value || isUnset(modified)) return ConditionOutcome::absent;
  const auto date = http::parseRequestDateSeconds(*value);
  if (!date) return ConditionOutcome::absent;
  return wholeSeconds(*modified) <= *date ? ConditionOutcome::met : ConditionOutcome::failed;
}

// RFC 7232 section 3.2.
ConditionOutcome testIfNoneMatch(const http::Request& request, const http::Reply& reply) {
  const auto value = nonEmptyHeader(request, "If-None-Match");
  if (!value) return ConditionOutcome::absent;
  return walkIfNoneMatchList(*value, ownEntityTag(reply));
}

// RFC 7232 section 3.3. A date in the future is compared like any other.
ConditionOutcome testIfModifiedSince(const http::Request& request,
                                     const ModificationTime& modified) {
  const auto value = nonEmptyHeader(request, "If-Modified-Since");
  if (!value || isUnset(modified)) return ConditionOutcome::absent;
  const auto date = http::parseRequestDateSeconds(*value);
  if (!date) return ConditionOutcome::absent;
  return wholeSeconds(*modified) <= *date ? ConditionOutcome::failed : ConditionOutcome::met;
}

// RFC 7233 section 3.2: an entity tag must match strongly, a date must be the exact second.
// Unlike the date tests above, an epoch time is compared like any other.
ConditionOutcome testIfRange(const http::Request& request, const http::Reply& reply,
                             const ModificationTime& modified) {
  const auto value = nonEmptyHeader(request, "If-Range");
  if (!value) return ConditionOutcome::absent;
  const ScannedTag scanned = scanEntityTag(*value);
  if (!scanned.tag.empty()) {
    const std::string_view ownTag = ownEntityTag(reply);
    const bool strong = !ownTag.empty() && scanned.tag == ownTag && !scanned.tag.starts_with("W/");
    return strong ? ConditionOutcome::met : ConditionOutcome::failed;
  }
  if (!modified) return ConditionOutcome::failed;
  const auto date = http::parseRequestDateSeconds(*value);
  if (!date) return ConditionOutcome::failed;
  return wholeSeconds(*modified) == *date ? ConditionOutcome::met : ConditionOutcome::failed;
}

void replyNotModified(http::Reply& reply) {
  // RFC 7232 section 4.1: a 304 describes no content of its own.
  reply.removeHeader("Content-Type");
  reply.removeHeader("Content-Length");
  reply.removeHeader("Content-Encoding");
  reply.sendStatus(304);
}

// RFC 7232 section 6, for GET and HEAD (the only methods that get this far).
PreconditionResult evaluatePreconditions(http::Reply& reply, const http::Request& request,
                                         const ModificationTime& modified) {
  // Steps 1 and 2.
  ConditionOutcome outcome = testIfMatch(request, reply);
  if (outcome == ConditionOutcome::absent) outcome = testIfUnmodifiedSince(request, modified);
  if (outcome == ConditionOutcome::failed) {
    reply.sendStatus(412);
    return {true, {}};
  }

  // Steps 3 and 4: If-Modified-Since only counts when If-None-Match is absent.
  const ConditionOutcome noneMatch = testIfNoneMatch(request, reply);
  if (noneMatch == ConditionOutcome::failed ||
      (noneMatch == ConditionOutcome::absent &&
       testIfModifiedSince(request, modified) == ConditionOutcome::failed)) {
    replyNotModified(reply);
    return {true, {}};
  }

  // Step 5: a failed If-Range drops the range so the full content goes out.
  std::string_view range = request.header("Range").value_or(std::string_view{});
  if (!range.empty() && testIfRange(request, reply, modified) == ConditionOutcome::failed)
    range = {};
  return {false, range};
}

}  // namespace cobaltine::fileserver
