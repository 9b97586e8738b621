/*
 * Keeps a reply's fields, status and body between the handler and the engine. Field changes count
 * only until sendStatus, which the first write of any kind triggers with 200. In-memory writes
 * append to one byte store and segments point into it by offset; file sections point at handles
 * that adopt keeps alive. clear resets all of it for the next request while keeping field slots
 * and modest buffers.
 */
#include "http/reply.hpp"

#include <algorithm>

#include "http/request.hpp"

namespace cobaltine::http {

void Reply::setHeader(std::string_view name, std::string_view value) {
  if (statusSent_) return;
  for (std::size_t i = 0; i < headerCount_; ++i) {
    if (equalsIgnoringCase(headers_[i].first, name)) {
      headers_[i].second.assign(value);
      return;
    }
  }
  // A spare slot left by clear or removeHeader is reused together with its string storage; the
  // vector grows only when every slot is live.
  if (headerCount_ == headers_.size()) headers_.emplace_back();
  headers_[headerCount_].first.assign(name);
  headers_[headerCount_].second.assign(value);
  ++headerCount_;
}

void Reply::removeHeader(std::string_view name) {
  if (statusSent_) return;
  // i advances only when nothing was removed, because the rotation moves the next field into slot
  // i: removing B from A, B, C leaves A, C with B's slot spare.
  for (std::size_t i = 0; i < headerCount_;) {
    if (equalsIgnoringCase(headers_[i].first, name)) {
      // Keep the order of the others; the removed slot's storage moves to the spare end.
      std::rotate(headers_.begin() + static_cast<std::ptrdiff_t>(i),
                  headers_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  headers_.begin() + static_cast<std::ptrdiff_t>(headerCount_));
      --headerCount_;
    } else {
      ++i;
    }
  }
}

std::optional<std::string_view> Reply::header(std::string_view name) const {
  for (std::size_t i = 0; i < headerCount_; ++i)
    if (equalsIgnoringCase(headers_[i].first, name)) return headers_[i].second;
  return std::nullopt;
}

void Reply::sendStatus(int status) {
  if (statusSent_) return;
  status_ = status;
  statusSent_ = true;
}

void Reply::write(std::string_view bytes) {
  if (!statusSent_) sendStatus(200);
  if (bytes.empty()) return;
  // Consecutive in-memory writes extend the last segment, since the byte store grows contiguously;
  // after a file section a new segment starts at the store's current size, so "ab", a file
  // section, then "cd" give offsets 0 and 2.
  if (!segments_.empty() && segments_.back().file == nullptr) {
    segments_.back().length += static_cast<std::int64_t>(bytes.size());
  } else {
    segments_.push_back({nullptr, static_cast<std::int64_t>(byteStore_.size()),
                         static_cast<std::int64_t>(bytes.size())});
  }
  byteStore_.append(bytes);
  bodyLength_ += static_cast<std::int64_t>(bytes.size());
}

void Reply::write(std::string&& bytes) {
  if (!byteStore_.empty() || !segments_.empty()) {
    write(std::string_view(bytes));
    return;
  }
  if (!statusSent_) sendStatus(200);
  if (bytes.empty()) return;
  byteStore_ = std::move(bytes);
  segments_.push_back({nullptr, 0, static_cast<std::int64_t>(byteStore_.size())});
  bodyLength_ = static_cast<std::int64_t>(byteStore_.size());
}

void Reply::writeFileSection(const platform::EntryHandle& file, std::int64_t offset,
                             std::int64_t length) {
  if (!statusSent_) sendStatus(200);
  if (length <= 0) return;
  segments_.push_back({&file, offset, length});
  bodyLength_ += length;
}

std::string_view Reply::bytesOf(const BodySegment& segment) const {
  return std::string_view(byteStore_).substr(static_cast<std::size_t>(segment.offset),
                                             static_cast<std::size_t>(segment.length));
}

// Each handle sits in its own heap allocation, so the returned reference stays valid as handles_
// grows and can be passed to writeFileSection.
const platform::EntryHandle& Reply::adopt(platform::EntryHandle handle) {
  handles_.push_back(std::make_unique<platform::EntryHandle>(std::move(handle)));
  return *handles_.back();
}

void Reply::abandon(std::string why) { abandoned_ = std::move(why); }

void Reply::clear() {
  status_ = 200;
  statusSent_ = false;
  headerCount_ = 0;
  // A large body (a big listing) is not kept around for the next, usually small, reply.
  if (byteStore_.capacity() > 64 * 1024)
    std::string().swap(byteStore_);
  else
    byteStore_.clear();
  segments_.clear();
  bodyLength_ = 0;
  handles_.clear();
  abandoned_.reset();
}

}  // namespace cobaltine::http
