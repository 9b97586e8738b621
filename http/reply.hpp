#pragma once
// What a handler produces: status, header fields and a body made of segments.
//
// A handler sets fields, then sends the status, then writes the body. Body segments are bytes
// in memory or sections of open files; the reply owns every handle it was given, so they close
// exactly when the reply is destroyed, after its last byte went to the connection. The engine
// decides the framing once the handler has returned.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.hpp"

namespace cobaltine::http {

struct BodySegment {
  // A file section when `file` is set, else bytes [begin, begin + length) of the byte store.
  const platform::EntryHandle* file = nullptr;
  std::int64_t offset = 0;  // into the file, or into the byte store
  std::int64_t length = 0;
};

class Reply {
 public:
  // Header fields. Setting a field replaces every earlier value of it.
  void setHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  std::optional<std::string_view> header(std::string_view name) const;
  std::span<const std::pair<std::string, std::string>> headers() const {
    return {headers_.data(), headerCount_};
  }

  // Sends the status; fields set afterwards are ignored. Writing without it sends 200.
  void sendStatus(int status);
  int status() const { return status_; }
  bool statusSent() const { return statusSent_; }

  // Body.
  void write(std::string_view bytes);
  // The same, taking the bytes over without a copy when nothing was written before.
  void write(std::string&& bytes);
  void write(const char* bytes) { write(std::string_view(bytes)); }
  void writeFileSection(const platform::EntryHandle& file, std::int64_t offset,
                        std::int64_t length);
  const std::vector<BodySegment>& segments() const { return segments_; }
  std::string_view bytesOf(const BodySegment& segment) const;
  std::int64_t bodyLength() const { return bodyLength_; }

  // Takes ownership of an open entry until the reply is complete.
  const platform::EntryHandle& adopt(platform::EntryHandle handle);

  // Gives up the request before any status goes out: the engine logs `why` and closes the
  // connection without a reply.
  void abandon(std::string why);
  const std::optional<std::string>& abandoned() const { return abandoned_; }

  // Makes the reply empty again, for the next request on a connection.
  void clear();

 private:
  int status_ = 200;
  bool statusSent_ = false;
  // Fields in the order first set. Slots past headerCount_ keep their strings' storage from
  // earlier replies, so a connection's replies after the first allocate nothing for fields.
  std::vector<std::pair<std::string, std::string>> headers_;
  std::size_t headerCount_ = 0;
  std::string byteStore_;
  std::vector<BodySegment> segments_;
  std::int64_t bodyLength_ = 0;
  std::vector<std::unique_ptr<platform::EntryHandle>> handles_;
  std::optional<std::string> abandoned_;
};

}  // namespace cobaltine::http
