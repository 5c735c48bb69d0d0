#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>  // macOS: _NSGetExecutablePath
#include <stdlib.h>
#elif defined(__FreeBSD__) || defined(__DragonFly__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/posix/file_descriptor.hpp"

namespace platform {
namespace {

// `path` without its trailing slashes, except that "/" stays "/". A trailing slash would make
// the system resolve a final symbolic link, which remove_tree must never do.
std::string_view without_trailing_slashes(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  return path;
}

bool is_directory(const std::string& path) noexcept {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct DirectoryCloser {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

bool is_dot_or_dot_dot(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The first thing a removal could not do: what, on which path, and the system's error.
struct RemovalFailure {
  const char* operation = nullptr;
  std::string path;
  int error = 0;

  // Keeps the first failure only: later ones tend to follow from it. Returns false, so that a
  // caller can record and fail in one statement.
  bool note(const char* what, const std::string& where, int error_number) noexcept {
    if (operation == nullptr) {
      operation = what;
      error = error_number;
      try {
        path = where;
      } catch (...) {
        // The operation and the error still say what went wrong.
      }
    }
    return false;
  }
};

bool empty_directory(int directory_fd, const std::string& path, RemovalFailure& failure) noexcept;

// Removes the entry `name` of the open directory `parent_fd`, whose path is `parent`. Everything
// is looked at through the parent's descriptor and without following links, so a symbolic link
// is removed as the link itself.
bool remove_entry(int parent_fd, const std::string& parent, const char* name,
                  RemovalFailure& failure) noexcept {
  std::string path;
  try {
    path = join_path(parent, name);
  } catch (...) {
    // Only the path in a failure's message is lost.
  }
  struct stat status;
  if (::fstatat(parent_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || failure.note("inspect file", path, errno);
  }
  if (!S_ISDIR(status.st_mode)) {
    return ::unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT ||
           failure.note("remove file", path, errno);
  }
  bool ok = true;
  const int child_fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child_fd >= 0) {
    ok = empty_directory(child_fd, path, failure);
  } else if (errno == ENOTDIR || errno == ELOOP) {
    // Swapped for something else since fstatat: whatever it is now, it goes as a plain entry.
    return ::unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT ||
           failure.note("remove file", path, errno);
  } else {
    // Unreadable: still try to remove it, which works when it happens to be empty.
    ok = failure.note("open directory", path, errno);
  }
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return failure.note("remove directory", path, errno);
  }
  return ok;
}

// Removes everything inside the directory open as `directory_fd`, taking over the descriptor.
// Whether readdir still returns every entry while entries are being removed is unspecified,
// so the directory is read again until a pass finds it empty or removes nothing more.
bool empty_directory(int directory_fd, const std::string& path, RemovalFailure& failure) noexcept {
  DirectoryStream directory(::fdopendir(directory_fd));
  if (!directory) {
    const int error = errno;
    ::close(directory_fd);
    return failure.note("read directory", path, error);
  }
  const int fd = ::dirfd(directory.get());
  for (;;) {
    bool found = false;
    bool removed_any = false;
    errno = 0;
    while (const dirent* entry = ::readdir(directory.get())) {
      if (is_dot_or_dot_dot(entry->d_name)) {
        continue;
      }
      found = true;
      if (remove_entry(fd, path, entry->d_name, failure)) {
        removed_any = true;
      }
      errno = 0;
    }
    if (errno != 0) {
      return failure.note("read directory", path, errno);
    }
    if (!found) {
      return true;
    }
    if (!removed_any) {
      return false;
    }
    // Even when everything seen was removed, one more pass catches entries readdir skipped.
    ::rewinddir(directory.get());
  }
}

// Removes the tree at `path`; false with `failure` filled when anything could not be removed,
// and false with no failure for a path that does not exist.
bool remove_tree_noting(const std::string& path, RemovalFailure& failure) noexcept {
  try {
    const std::string top(without_trailing_slashes(path));
    const int top_fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top_fd < 0) {
      if (errno == ENOTDIR || errno == ELOOP) {
        // A file or a symbolic link (whatever it points at): only the entry itself goes.
        return ::unlink(top.c_str()) == 0 || failure.note("remove file", top, errno);
      }
      if (errno == ENOENT) {
        return false;
      }
      // Unreadable: it can still be removed if it is empty.
      const int open_error = errno;
      return ::rmdir(top.c_str()) == 0 || failure.note("open directory", top, open_error);
    }
    const bool emptied = empty_directory(top_fd, top, failure);
    if (::rmdir(top.c_str()) != 0) {
      return failure.note("remove directory", top, errno);
    }
    return emptied;
  } catch (const std::bad_alloc&) {
    return failure.note("remove directory", path, ENOMEM);
  }
}

}  // namespace

bool remove_tree(const std::string& path) noexcept {
  RemovalFailure failure;
  return remove_tree_noting(path, failure);
}

void remove_tree_or_throw(const std::string& path) {
  RemovalFailure failure;
  if (remove_tree_noting(path, failure)) {
    return;
  }
  if (failure.operation == nullptr) {
    // Nothing was there: nothing is left behind either.
    return;
  }
  throw Error::from_errno(failure.error, failure.operation,
                          failure.path.empty() ? path : failure.path);
}

namespace {

// Unused on the systems that name their programs otherwise.
[[maybe_unused]] std::optional<std::string> read_link(const char* path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path, target.data(), target.size());
    if (length < 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    // Possibly cut short: try again with more room.
    target.resize(target.size() * 2);
  }
}

}  // namespace

void create_directory(const std::string& path, Access access) {
  // Before the umask, which narrows the default further as the user asked.
  const mode_t mode = access == Access::kOwnerOnly ? 0700 : 0777;
  if (::mkdir(path.c_str(), mode) != 0) {
    throw Error::from_errno(errno, "create directory", path);
  }
}

void create_directories(const std::string& path) {
  const std::string trimmed(without_trailing_slashes(path));
  if (::mkdir(trimmed.c_str(), 0777) == 0) {
    return;
  }
  const int error = errno;
  if (error == EEXIST) {
    if (is_directory(trimmed)) {
      return;
    }
    throw Error::from_errno(EEXIST, "create directory", path);
  }
  const std::string parent = parent_path(trimmed);
  if (error != ENOENT || parent.empty() || parent == trimmed) {
    throw Error::from_errno(error, "create directory", path);
  }
  // Only the missing levels are created, from the top down.
  create_directories(parent);
  if (::mkdir(trimmed.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(trimmed))) {
    throw Error::from_errno(errno, "create directory", path);
  }
}

void write_file(const std::string& path, std::string_view bytes) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) {
    throw Error::from_errno(errno, "open file", path);
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Error::from_errno(errno, "write file", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only when the file is closed.
  if (::close(file.release()) != 0) {
    throw Error::from_errno(errno, "write file", path);
  }
}

std::string read_file(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    throw Error::from_errno(errno, "open file", path);
  }
  std::string content;
  struct stat status;
  if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    content.reserve(static_cast<std::size_t>(status.st_size));
  }
  char chunk[16384];
  for (;;) {
    const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Error::from_errno(errno, "read file", path);
    }
    if (count == 0) {
      return content;
    }
    content.append(chunk, static_cast<std::size_t>(count));
  }
}

std::FILE* open_file_stream(const std::string& path, const char* mode) {
  // Paths are bytes here, which UTF-8 already is.
  return std::fopen(path.c_str(), mode);
}

FileKind file_kind(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return FileKind::kMissing;
    }
    throw Error::from_errno(errno, "inspect file", path);
  }
  if (S_ISREG(status.st_mode)) {
    return FileKind::kRegular;
  }
  if (S_ISDIR(status.st_mode)) {
    return FileKind::kDirectory;
  }
  return FileKind::kOther;
}

bool is_absolute_path(std::string_view path) noexcept {
  return !path.empty() && path.front() == '/';
}

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) {
    return std::string(b);
  }
  if (b.empty()) {
    return std::string(a);
  }
  while (!a.empty() && a.back() == '/') {
    a.remove_suffix(1);
  }
  while (!b.empty() && b.front() == '/') {
    b.remove_prefix(1);
  }
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined += a;
  joined += '/';
  joined += b;
  return joined;
}

std::string parent_path(std::string_view path) {
  path = without_trailing_slashes(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {};
  }
  std::string_view parent = path.substr(0, slash);
  parent = without_trailing_slashes(parent);
  if (parent.empty()) {
    return "/";
  }
  return std::string(parent);
}

std::string file_name(std::string_view path) {
  path = without_trailing_slashes(path);
  if (path == "/") {
    return "/";
  }
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string_view executable_suffix() noexcept {
  return {};
}

std::string current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) {
      throw Error::from_errno(errno, "get current directory");
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string temp_directory() {
  std::optional<std::string> base = get_env("TMPDIR");
  if (!base || base->empty()) {
    return "/tmp";
  }
  if (!is_absolute_path(*base)) {
    return join_path(current_directory(), *base);
  }
  return *base;
}

std::string current_executable_path() {
  // POSIX has no call for this: each system has its own way, and some none at all.
#if defined(__APPLE__)
  // macOS: the path the program was started by, which may be relative to the directory it was
  // started in or lead through symbolic links; realpath makes it the file's own.
  std::uint32_t size = 0;
  static_cast<void>(::_NSGetExecutablePath(nullptr, &size));
  std::string started_as(size, '\0');
  if (::_NSGetExecutablePath(started_as.data(), &size) != 0) {
    throw Error(ErrorKind::kOther, "find the path of this program", {},
                "_NSGetExecutablePath needs more room than it asked for");
  }
  started_as.resize(std::char_traits<char>::length(started_as.c_str()));
  const std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(started_as.c_str(), nullptr), &std::free);
  if (!resolved) {
    throw Error::from_errno(errno, "resolve the path of this program", started_as);
  }
  return std::string(resolved.get());
#elif defined(__FreeBSD__) || defined(__DragonFly__)
  // FreeBSD, DragonFly: the kernel keeps the path it executed.
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  std::size_t size = 0;
  if (::sysctl(name, 4, nullptr, &size, nullptr, 0) != 0) {
    throw Error::from_errno(errno, "find the path of this program");
  }
  std::string path(size, '\0');
  if (::sysctl(name, 4, path.data(), &size, nullptr, 0) != 0) {
    throw Error::from_errno(errno, "find the path of this program");
  }
  path.resize(std::char_traits<char>::length(path.c_str()));
  return path;
#else
#if defined(__NetBSD__)
  // NetBSD: procfs, where it is mounted.
  constexpr const char* kSelf = "/proc/curproc/exe";
#else
  // Linux: procfs; any other system that offers the same link is served too.
  constexpr const char* kSelf = "/proc/self/exe";
#endif
  std::optional<std::string> path = read_link(kSelf);
  if (!path) {
    if (errno == ENOENT) {
      throw Error(
          ErrorKind::kNotFound, "find the path of this program", {},
          std::string("this system offers no way to ask for it (") + kSelf + " does not exist)",
          ENOENT);
    }
    throw Error::from_errno(errno, "read link", kSelf);
  }
  return *std::move(path);
#endif
}

std::uint32_t current_process_id() noexcept {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace platform
