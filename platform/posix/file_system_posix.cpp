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
#include "platform/core/file_system_steps.hpp"
#include "platform/core/tree_removal.hpp"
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

struct DirectoryCloser {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

bool is_dot_or_dot_dot(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

using tree_removal::Step;

// remove_tree's steps. Everything below the top is looked at through its parent's descriptor
// and without following links, so a symbolic link is removed as the link itself, and a
// directory swapped for a link meanwhile is never entered.
struct PosixRemoval {
  static constexpr file_system_steps::SystemError kOutOfMemory = ENOMEM;

  struct Entry {
    // The directory that holds the entry, and its name there; the top is named from the
    // current directory by its whole path.
    int parent_fd = AT_FDCWD;
    const char* name = nullptr;
    bool top = false;
    bool directory = false;
    // The top directory, opened to see that it is one.
    FileDescriptor opened;
  };

  struct Listing {
    DirectoryStream directory;
    const dirent* current = nullptr;
  };

  static Step failed(const char* what, int error) noexcept {
    return Step::failed(what, static_cast<file_system_steps::SystemError>(error));
  }

  static Step open_top(const std::string& top, Entry& entry) noexcept {
    entry.name = top.c_str();
    entry.top = true;
    entry.opened =
        FileDescriptor(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (entry.opened.valid()) {
      entry.directory = true;
      return {};
    }
    if (errno == ENOTDIR || errno == ELOOP) {
      // A file or a symbolic link (whatever it points at): only the entry itself goes.
      return {};
    }
    if (errno == ENOENT) {
      return {Step::Outcome::kMissing};
    }
    // Unreadable: it can still be removed if it is empty.
    const int open_error = errno;
    if (::rmdir(top.c_str()) == 0) {
      return {Step::Outcome::kRemoved};
    }
    return failed("open directory", open_error);
  }

  static Step next(Listing& listing) noexcept {
    for (;;) {
      errno = 0;
      listing.current = ::readdir(listing.directory.get());
      if (listing.current == nullptr) {
        return errno != 0 ? failed("read directory", errno) : Step{Step::Outcome::kEnd};
      }
      if (!is_dot_or_dot_dot(listing.current->d_name)) {
        return {};
      }
    }
  }

  static std::string entry_name(const Listing& listing) { return listing.current->d_name; }

  static Step open_entry(const Listing& listing, Entry& entry) noexcept {
    entry.parent_fd = ::dirfd(listing.directory.get());
    entry.name = listing.current->d_name;
    struct stat status;
    if (::fstatat(entry.parent_fd, entry.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Step{Step::Outcome::kMissing} : failed("inspect file", errno);
    }
    entry.directory = S_ISDIR(status.st_mode);
    return {};
  }

  static bool is_directory(const Entry& entry) noexcept { return entry.directory; }

  static Step open_listing(Entry& entry, Listing& listing) noexcept {
    if (!entry.opened.valid()) {
      entry.opened = FileDescriptor(
          ::openat(entry.parent_fd, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!entry.opened.valid()) {
        if (errno == ENOTDIR || errno == ELOOP) {
          // Swapped for something else since fstatat: whatever it is now, it goes as a plain
          // entry.
          entry.directory = false;
          return {Step::Outcome::kNotADirectory};
        }
        return failed("open directory", errno);
      }
    }
    listing.directory.reset(::fdopendir(entry.opened.get()));
    if (!listing.directory) {
      const int error = errno;
      entry.opened = FileDescriptor();
      return failed("read directory", error);
    }
    // The stream owns the descriptor now.
    static_cast<void>(entry.opened.release());
    return {};
  }

  static void restart(Listing& listing) noexcept { ::rewinddir(listing.directory.get()); }

  static Step remove(Entry& entry) noexcept {
    if (::unlinkat(entry.parent_fd, entry.name, entry.directory ? AT_REMOVEDIR : 0) == 0 ||
        (errno == ENOENT && !entry.top)) {
      return {};
    }
    return failed(entry.directory ? "remove directory" : "remove file", errno);
  }
};

}  // namespace

namespace tree_removal {

bool remove_tree_noting(const std::string& path, RemovalFailure& failure) noexcept {
  return Walk<PosixRemoval>::remove_tree(path, failure);
}

}  // namespace tree_removal

namespace file_system_steps {

Error system_error(SystemError code, std::string operation, std::string path) {
  return Error::from_errno(static_cast<int>(code), std::move(operation), std::move(path));
}

std::string_view without_trailing_separators(std::string_view path) noexcept {
  return without_trailing_slashes(path);
}

MadeDirectory make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    return {MadeDirectory::Outcome::kMade};
  }
  const int error = errno;
  const SystemError code = static_cast<SystemError>(error);
  if (error == EEXIST) {
    return {MadeDirectory::Outcome::kTaken, code};
  }
  if (error == ENOENT) {
    return {MadeDirectory::Outcome::kParentMissing, code};
  }
  return {MadeDirectory::Outcome::kFailed, code};
}

bool is_directory(const std::string& path) noexcept {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace file_system_steps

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

// Opened through open(2) rather than fopen, which cannot make the descriptor close-on-exec
// everywhere ("e" is no POSIX mode before 2024): a tool started later would otherwise inherit the
// stream (where the spawn closes no descriptors of its own accord) and could write into it. A
// FIFO opened for writing is opened without waiting: with no reader, open(2) would block until
// one comes, and the caller could then say nothing.
std::FILE* open_file_stream(const std::string& path, const char* mode) {
  const std::string_view text(mode);
  const bool update = text.find('+') != std::string_view::npos;
  int flags = O_CLOEXEC | O_NOCTTY;
  if (text.starts_with('r')) {
    flags |= update ? O_RDWR : O_RDONLY;
  } else if (text.starts_with('w')) {
    flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_NONBLOCK;
  } else if (text.starts_with('a')) {
    flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND | O_NONBLOCK;
  } else {
    errno = EINVAL;
    return nullptr;
  }
  // Paths are bytes here, which UTF-8 already is.
  FileDescriptor fd;
  do {
    fd = FileDescriptor(::open(path.c_str(), flags, 0666));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) {
    return nullptr;
  }
  // The caller reads errno after we return, past the close of the descriptor on failure.
  auto failed = [&fd] {
    const int error = errno;
    fd.close();
    errno = error;
    return nullptr;
  };
  if ((flags & O_NONBLOCK) != 0) {
    // Writes block as a stream's writes do; only the open was not to wait.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      return failed();
    }
  }
  std::FILE* const stream = ::fdopen(fd.get(), mode);
  if (stream == nullptr) {
    return failed();
  }
  static_cast<void>(fd.release());
  return stream;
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
