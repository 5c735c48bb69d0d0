#include <cstdio>
#include <string_view>

#include "platform/core/stream_writer.hpp"

namespace platform {

bool StreamWriter::write(std::string_view bytes) noexcept {
  return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stream_) == bytes.size();
}

bool StreamWriter::flush() noexcept {
  return std::fflush(stream_) == 0;
}

}  // namespace platform
