#pragma once

#include <cstdint>
#include <string>

#include "platform/posix/file_descriptor.hpp"

namespace platform::posix {

// An event that any thread raises and others poll for: its descriptor is readable from the
// first raise until take() empties it. Moving leaves the source without descriptors.
class WakeEvent {
 public:
  // Throws Error, naming `operation` and `subject`.
  WakeEvent(const std::string& operation, const std::string& subject);

  // Makes fd() readable; safe from any thread. False only when the event cannot be raised at all
  // (its descriptor is broken), never for an event that is raised already.
  bool raise() noexcept;

  // How many times the event was raised since the last take (counted exactly up to a few
  // thousand raises), leaving it unraised.
  std::uint64_t take() noexcept;

  // The descriptor to poll for POLLIN.
  int fd() const noexcept { return read_end_.get(); }

 private:
  FileDescriptor read_end_;
  // The pipe's writing end; empty for an eventfd, which is written through read_end_.
  FileDescriptor write_end_;
};

}  // namespace platform::posix
