// Entity-tag scanning and the If-Match / If-None-Match list walks. Kept apart from the rest of
// the conditional unit because they touch no request or reply, only text.

#include "fileserver/conditional.hpp"
#include "fileserver/header_text.hpp"

namespace cobaltine::fileserver {
namespace {

// etagc = %x21 / %x23-7E / obs-text (RFC 7232 section 2.3)
bool isTagCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x21 || (byte >= 0x23 && byte <= 0x7E) || byte >= 0x80;
}

bool isWeak(std::string_view tag) { return tag.starts_with("W/"); }

// RFC 7232 section 2.3.2.
bool matchesStrongly(std::string_view tag, std::string_view ownTag) {
  return !ownTag.empty() && tag == ownTag && !isWeak(tag);
}

bool matchesWeakly(std::string_view tag, std::string_view ownTag) {
  if (ownTag.empty()) return false;
  if (isWeak(tag)) tag.remove_prefix(2);
  if (isWeak(ownTag)) ownTag.remove_prefix(2);
  return tag == ownTag;
}

// Both lists share one walk; only the outcomes of its four exits differ.
struct WalkOutcomes {
  ConditionOutcome onAsterisk;
  ConditionOutcome onMatch;
  ConditionOutcome onEnd;  // end of the list, or a malformed element
  bool (*matches)(std::string_view tag, std::string_view ownTag);
};

ConditionOutcome walkTagList(std::string_view list, std::string_view ownTag,
                             const WalkOutcomes& outcomes) {
  std::string_view rest = list;
  for (;;) {
    rest = trimBlanks(rest);
    if (rest.empty()) return outcomes.onEnd;
    if (rest.front() == ',') {
      rest.remove_prefix(1);
      continue;
    }
    if (rest.front() == '*') return outcomes.onAsterisk;
    const ScannedTag scanned = scanEntityTag(rest);
    if (scanned.tag.empty()) return outcomes.onEnd;
    if (outcomes.matches(scanned.tag, ownTag)) return outcomes.onMatch;
    rest = scanned.rest;
  }
}

}  // namespace

ScannedTag scanEntityTag(std::string_view text) {
  text = trimBlanks(text);
  const std::size_t quoteAt = text.starts_with("W/") ? 2 : 0;
  if (text.size() < quoteAt + 2 || text[quoteAt] != '"') return {};
  for (std::size_t i = quoteAt + 1; i < text.size(); ++i) {
    if (text[i] == '"') return {text.substr(0, i + 1), text.substr(i + 1)};
    if (!isTagCharacter(text[i])) return {};
  }
  return {};  // no closing quote
}

ConditionOutcome walkIfMatchList(std::string_view list, std::string_view ownTag) {
  return walkTagList(list, ownTag,
                     {ConditionOutcome::met, ConditionOutcome::met, ConditionOutcome::failed,
                      matchesStrongly});
}

ConditionOutcome walkIfNoneMatchList(std::string_view list, std::string_view ownTag) {
  return walkTagList(list, ownTag,
                     {ConditionOutcome::failed, ConditionOutcome::failed, ConditionOutcome::met,
                      matchesWeakly});
}

}  // namespace cobaltine::fileserver
