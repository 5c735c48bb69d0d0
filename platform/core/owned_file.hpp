#pragma once

#include <cstdio>
#include <memory>

namespace platform {

// Closes the stream it is given. What fclose reports is lost, so a caller whose writes must be
// known to have reached the file closes it itself first: std::fclose(file.release()).
struct FileCloser {
  void operator()(std::FILE* file) const noexcept { static_cast<void>(std::fclose(file)); }
};

// A C stream, closed when it goes out of scope.
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace platform
