#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(APICK_LINUX_FAST_PATHS)
#include <sys/mount.h>      // Linux: umount2
#include <sys/sysmacros.h>  // Linux: makedev
#endif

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
#include <string>
#include <utility>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/file_system_steps.hpp"
#include "platform/core/tree_removal.hpp"
#include "platform/posix/file_descriptor.hpp"
#include "platform/posix/linux_fast_path.hpp"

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

// The identity of what `status` describes; the mount is filled in where the system names it.
DirectoryIdentity identity_of(const struct stat& status) noexcept {
  DirectoryIdentity identity;
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.file = static_cast<std::uint64_t>(status.st_ino);
  return identity;
}

// Looks at `name` in `directory` (AT_FDCWD for a path) without following a final link, or at
// the open `directory` itself for an empty name. 0, or the error.
int look_at(int directory, const char* name, struct stat& status,
            DirectoryIdentity& identity) noexcept {
  const int flags = name[0] == '\0' ? 0 : AT_SYMLINK_NOFOLLOW;
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: statx names the mount, which tells a folder bound onto another of the same device
  // from a plain folder; fstatat cannot.
  struct statx extended {};
  if (::statx(directory, name, flags | (name[0] == '\0' ? AT_EMPTY_PATH : 0),
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &extended) == 0) {
    status = {};
    status.st_mode = extended.stx_mode;
    status.st_ino = static_cast<ino_t>(extended.stx_ino);
    status.st_dev = ::makedev(extended.stx_dev_major, extended.stx_dev_minor);
    identity = identity_of(status);
    if ((extended.stx_mask & STATX_MNT_ID) != 0) {
      identity.mount = extended.stx_mnt_id;
    }
    return 0;
  }
  if (!posix::linux_call_unavailable(errno)) {
    return errno;
  }
#endif
  const int done =
      name[0] == '\0' ? ::fstat(directory, &status) : ::fstatat(directory, name, &status, flags);
  if (done != 0) {
    return errno;
  }
  identity = identity_of(status);
  return 0;
}

// The owner's permissions on `mode` given back.
mode_t with_owner_back(mode_t mode) noexcept {
  return (mode & 07777) | S_IRWXU;
}

// remove_tree's steps. Everything below the top is looked at through its parent's descriptor
// and without following links, so a symbolic link is removed as the link itself, and a
// directory swapped for a link meanwhile is never entered. Permissions are given back through
// the open directory, or through its parent without following a link.
struct PosixRemoval {
  static constexpr file_system_steps::SystemError kOutOfMemory = ENOMEM;
  static constexpr file_system_steps::SystemError kTooManyLinks = ELOOP;
  // The top, the directory being emptied and its parent, and a few more, so that a deep tree is
  // not opened again level by level on the way up more often than needed.
  static constexpr std::size_t kHeldLevels = 16;

  struct Entry {
    // The name in its parent; the top's whole path.
    std::string name;
    bool directory = false;
    mode_t mode = 0;
    DirectoryIdentity identity;
    // The top directory, opened to see that it is one.
    FileDescriptor opened;
  };

  struct Listing {
    DirectoryStream directory;
    const dirent* current = nullptr;
    DirectoryIdentity identity;
  };

  static Step failed(const char* what, int error) noexcept {
    return Step::failed(what, static_cast<file_system_steps::SystemError>(error),
                        error == EMFILE || error == ENFILE ? Step::Outcome::kTooMany
                        : error == EACCES                  ? Step::Outcome::kDenied
                                                           : Step::Outcome::kFailed);
  }

  static int parent_fd(const Listing* parent) noexcept {
    return parent != nullptr ? ::dirfd(parent->directory.get()) : AT_FDCWD;
  }

  static Step open_top(const std::string& top, Entry& entry) {
    entry.name = top;
    struct stat status;
    if (const int error = look_at(AT_FDCWD, top.c_str(), status, entry.identity); error != 0) {
      return error == ENOENT ? Step{Step::Outcome::kMissing}
                             : Step::failed("inspect file", static_cast<unsigned long>(error));
    }
    entry.mode = status.st_mode;
    if (!S_ISDIR(status.st_mode)) {
      // A file or a symbolic link (whatever it points at): only the entry itself goes.
      return {};
    }
    entry.directory = true;
    entry.opened =
        FileDescriptor(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (entry.opened.valid()) {
      return {};
    }
    if (errno == ENOTDIR || errno == ELOOP) {
      // Swapped for something else since the look: only the entry itself goes.
      entry.directory = false;
      return {};
    }
    if (errno == ENOENT) {
      return {Step::Outcome::kRemoved};
    }
    const int open_error = errno;
    // Unreadable: it can still be removed if it is empty.
    if (::rmdir(top.c_str()) == 0) {
      return {Step::Outcome::kRemoved};
    }
    return open_error == EACCES
               ? failed("open directory", open_error)
               : Step::failed("open directory",
                              static_cast<file_system_steps::SystemError>(open_error));
  }

  static Step next(Listing& listing) noexcept {
    for (;;) {
      errno = 0;
      listing.current = ::readdir(listing.directory.get());
      if (listing.current == nullptr) {
        return errno != 0 ? Step::failed("read directory",
                                         static_cast<file_system_steps::SystemError>(errno))
                          : Step{Step::Outcome::kEnd};
      }
      if (!is_dot_or_dot_dot(listing.current->d_name)) {
        return {};
      }
    }
  }

  static std::string entry_name(const Listing& listing) { return listing.current->d_name; }

  static Step open_entry(const Listing& listing, Entry& entry) {
    entry.name = listing.current->d_name;
    struct stat status;
    const int error =
        look_at(::dirfd(listing.directory.get()), entry.name.c_str(), status, entry.identity);
    if (error == ENOTCONN) {
      // A FUSE mount whose daemon has ended (a tool's leftover, which the run ended): nothing
      // but a mount answers so, and its file system is no longer the tree's, so it is taken as
      // a mount point, to be detached or left.
      entry.directory = true;
      entry.mode = S_IFDIR;
      entry.identity = DirectoryIdentity{.device = ~std::uint64_t{0}, .file = 0, .mount = 0};
      return {};
    }
    if (error != 0) {
      return error == ENOENT ? Step{Step::Outcome::kMissing}
                             : Step::failed("inspect file", static_cast<unsigned long>(error));
    }
    entry.directory = S_ISDIR(status.st_mode);
    entry.mode = status.st_mode;
    return {};
  }

  static bool is_directory(const Entry& entry) noexcept { return entry.directory; }

  static const DirectoryIdentity& identity(const Entry& entry) noexcept { return entry.identity; }

  static Step open_listing(const Listing* parent, Entry& entry, Listing& listing) noexcept {
    FileDescriptor opened = std::move(entry.opened);
    if (!opened.valid()) {
      opened = FileDescriptor(::openat(parent_fd(parent), entry.name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!opened.valid()) {
        if (errno == ENOTDIR || errno == ELOOP) {
          // Swapped for something else since the look: whatever it is now, it goes as a plain
          // entry.
          entry.directory = false;
          return {Step::Outcome::kNotADirectory};
        }
        return failed("open directory", errno);
      }
    }
    return list(std::move(opened), listing);
  }

  // Reads the open directory `opened` as `listing`.
  static Step list(FileDescriptor opened, Listing& listing) noexcept {
    struct stat status;
    if (const int error = look_at(opened.get(), "", status, listing.identity); error != 0) {
      return Step::failed("inspect file", static_cast<unsigned long>(error));
    }
    listing.directory.reset(::fdopendir(opened.get()));
    if (!listing.directory) {
      return failed("read directory", errno);
    }
    // The stream owns the descriptor now.
    static_cast<void>(opened.release());
    return {};
  }

  static const DirectoryIdentity& listing_identity(const Listing& listing) noexcept {
    return listing.identity;
  }

  static Step give_owner_back(const Listing* parent, const Entry& entry) noexcept {
    // Never through a link: a link swapped in meanwhile is refused (or, where links have
    // permissions of their own, changed itself).
    if (::fchmodat(parent_fd(parent), entry.name.c_str(), with_owner_back(entry.mode),
                   AT_SYMLINK_NOFOLLOW) != 0) {
      return Step::failed("give the owner's permissions back to",
                          static_cast<file_system_steps::SystemError>(errno));
    }
    return {};
  }

  static Step let_owner_remove(const Listing& listing) noexcept {
    const int fd = ::dirfd(listing.directory.get());
    struct stat status;
    if (::fstat(fd, &status) != 0) {
      return Step::failed("inspect file", static_cast<file_system_steps::SystemError>(errno));
    }
    if ((status.st_mode & S_IRWXU) == S_IRWXU) {
      return {};
    }
    if (::fchmod(fd, with_owner_back(status.st_mode)) != 0) {
      return Step::failed("give the owner's permissions back to",
                          static_cast<file_system_steps::SystemError>(errno));
    }
    return {};
  }

  static Step detach(const Listing* parent, const std::string& name) noexcept {
#if defined(APICK_LINUX_FAST_PATHS)
    // Linux: the directory below the parent we hold, reached through /proc so that no folder on
    // the way can be swapped; the mount point itself is never followed if it is a link.
    try {
      const std::string path =
          parent == nullptr ? name
                            : "/proc/self/fd/" + std::to_string(parent_fd(parent)) + "/" + name;
      if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
        return Step::failed("detach mount point",
                            static_cast<file_system_steps::SystemError>(errno));
      }
      return {};
    } catch (const std::bad_alloc&) {
      return Step::failed("detach mount point", ENOMEM);
    }
#else
    // macOS, the BSDs: unmount(2) follows links on the way and has no flag against it, so what
    // is mounted in the tree is left there.
    static_cast<void>(parent);
    static_cast<void>(name);
    return Step::failed("detach mount point", ENOTSUP);
#endif
  }

  static Step open_parent(const Listing& child, Listing& parent,
                          const DirectoryIdentity& identity) noexcept {
    FileDescriptor opened(::openat(::dirfd(child.directory.get()), "..",
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) {
      return failed("open directory", errno);
    }
    Listing reopened;
    const Step listed = list(std::move(opened), reopened);
    if (listed.outcome != Step::Outcome::kDone) {
      return listed;
    }
    if (reopened.identity.device != identity.device || reopened.identity.file != identity.file) {
      // Moved since it was entered: not the directory it was.
      return Step::failed("open directory", ESTALE);
    }
    parent = std::move(reopened);
    return {};
  }

  static void close(Listing& listing) noexcept {
    listing.directory.reset();
    listing.current = nullptr;
  }

  static void restart(Listing& listing) noexcept {
    ::rewinddir(listing.directory.get());
  }

  static Step remove(const Listing* parent, Entry& entry) noexcept {
    if (::unlinkat(parent_fd(parent), entry.name.c_str(), entry.directory ? AT_REMOVEDIR : 0) ==
            0 ||
        (errno == ENOENT && parent != nullptr)) {
      return {};
    }
    return Step::failed(entry.directory ? "remove directory" : "remove file",
                        static_cast<file_system_steps::SystemError>(errno));
  }
};

}  // namespace

namespace tree_removal {

bool remove_tree_noting(const std::string& path, RemovalFailure& failure,
                        const DirectoryIdentity* made) noexcept {
  return Walk<PosixRemoval>::remove_tree(path, failure, made);
}

}  // namespace tree_removal

std::optional<DirectoryIdentity> directory_identity(const std::string& path) noexcept {
  struct stat status;
  DirectoryIdentity identity;
  if (look_at(AT_FDCWD, path.c_str(), status, identity) != 0 || !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  return identity;
}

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
Error open_file_stream_error(int errno_value, std::string operation, std::string path) {
  return Error::from_errno(errno_value, std::move(operation), std::move(path));
}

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
