#include "platform/core/standard_streams.hpp"

namespace platform {

void write_standard_streams_as_bytes() noexcept {
  // POSIX streams never translate line ends.
}

}  // namespace platform
