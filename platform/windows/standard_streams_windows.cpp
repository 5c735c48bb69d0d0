#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

#include "platform/core/standard_streams.hpp"

namespace platform {

void write_standard_streams_as_bytes() noexcept {
  for (std::FILE* stream : {stdout, stderr}) {
    // Nothing is written yet, so nothing buffered changes its mode halfway. _fileno is negative
    // for a stream without a descriptor, which _setmode then refuses; that stream writes nowhere.
    const int fd = ::_fileno(stream);
    if (fd >= 0) {
      static_cast<void>(::_setmode(fd, _O_BINARY));
    }
  }
}

}  // namespace platform
