// Entity-tag scanner and list walks: the tag is a well-formed prefix of the trimmed text and
// the rest is exactly what follows it; the walks always end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fileserver/conditional.hpp"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isTagCharacter(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

void checkScan(std::string_view text) {
  using namespace cobaltine::fileserver;
  const ScannedTag scanned = scanEntityTag(text);
  if (scanned.tag.empty()) {
    if (!scanned.rest.empty()) abort();
    return;
  }
  std::string_view trimmed = text;
  while (!trimmed.empty() && isBlank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && isBlank(trimmed.back())) trimmed.remove_suffix(1);

  // Tag then rest, back to back, covering the trimmed text.
  if (scanned.tag.data() != trimmed.data()) abort();
  if (scanned.tag.size() + scanned.rest.size() != trimmed.size()) abort();
  if (!scanned.rest.empty() && scanned.rest.data() != scanned.tag.data() + scanned.tag.size())
    abort();

  std::string_view quoted = scanned.tag;
  if (quoted.starts_with("W/")) quoted.remove_prefix(2);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') abort();
  for (char c : quoted.substr(1, quoted.size() - 2))
    if (!isTagCharacter(static_cast<unsigned char>(c))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cobaltine::fileserver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkScan(text);

  // Split the input into a list and the reply's own tag at the first NUL.
  const std::size_t split = text.find('\0');
  const std::string_view list = text.substr(0, split);
  const std::string_view ownTag =
      split == std::string_view::npos ? std::string_view{} : scanEntityTag(text.substr(split + 1)).tag;
  const ConditionOutcome ifMatch = walkIfMatchList(list, ownTag);
  const ConditionOutcome ifNoneMatch = walkIfNoneMatchList(list, ownTag);
  if (ifMatch == ConditionOutcome::absent || ifNoneMatch == ConditionOutcome::absent) abort();
  // Without a tag of its own, only an asterisk can meet If-Match, and then If-None-Match fails.
  if (ownTag.empty() && ifMatch == ConditionOutcome::met &&
      (list.find('*') == std::string_view::npos || ifNoneMatch != ConditionOutcome::failed))
    abort();
  return 0;
}
