/*
 * Sets up a report's temporary file and copies stretches of a stream into a report's output
 * through a buffer of fixed size.
 */
#include "platform/runner/spill_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"

namespace platform {

SpillFile::SpillFile(std::string_view name) : dir_(TempDir::create()) {
  const std::string path = join_path(dir_.path(), name);
  file_.reset(open_file_stream(path, "w+b"));
  if (!file_) {
    throw open_file_stream_error(errno, "create temporary file", path);
  }
  // Where the system removes the directory of an open file, nothing is left on disk from here on.
  if (remove_tree(dir_.path())) {
    dir_.keep();
  }
  // Needs the open stream, hence the optional.
  out_.emplace(file_.get());
}

bool copy_bytes(std::FILE* from, std::uint64_t length, ReportOutput& to, StreamError& error) {
  std::vector<char> buffer(std::size_t{64} << 10);
  while (length > 0) {
    // The last read takes only what remains: 150000 bytes go as 65536, 65536 and 18928.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const std::size_t got = std::fread(buffer.data(), 1, want, from);
    if (got == 0) {
      // Running out of bytes early sets no error on the stream, so EIO is reported.
      error = std::ferror(from) != 0 ? last_stream_error() : StreamError{EIO, 0};
      return false;
    }
    to.write(std::string_view(buffer.data(), got));
    length -= got;
  }
  return true;
}

}  // namespace platform
