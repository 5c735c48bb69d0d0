#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/core/file_identity.hpp"

namespace platform {

bool is_same_file(std::FILE* stream, const std::string& path) noexcept {
  if (stream == nullptr) {
    return false;
  }
  const int fd = ::fileno(stream);
  struct stat open_file {};
  struct stat named {};
  // stat follows links, so /dev/stdout and /proc/self/fd/1 reach the open file itself.
  if (fd < 0 || ::fstat(fd, &open_file) != 0 || ::stat(path.c_str(), &named) != 0) {
    return false;
  }
  // A device such as /dev/null or a terminal is no file that one writer's bytes could overwrite
  // another's in: both may write to it.
  if (S_ISCHR(open_file.st_mode)) {
    return false;
  }
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace platform
