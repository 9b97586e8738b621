#include "platform/file_system.hpp"

#include <utility>

// The parts of an open entry's handle that are the same on every system; closing it is each
// system's own.

namespace cobaltine::platform {

EntryHandle::EntryHandle(EntryHandle&& other) noexcept
    : native_(std::exchange(other.native_, invalidNative)),
      systemName_(std::move(other.systemName_)),
      seenAtOpen_(std::move(other.seenAtOpen_)) {}

EntryHandle& EntryHandle::operator=(EntryHandle&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, invalidNative);
    systemName_ = std::move(other.systemName_);
    seenAtOpen_ = std::move(other.seenAtOpen_);
  }
  return *this;
}

EntryHandle::~EntryHandle() { close(); }

}  // namespace cobaltine::platform
