// Watching what a tool reaches outside its home, on Linux with seccomp user notifications.
//
// Why this mechanism: a seccomp filter that the child installs between fork and exec is
// inherited by every thread and process that it starts, wherever they go (a new session, a
// daemon, a launcher such as qemu-user, which makes the host's calls itself), needs no privilege
// once the child has set "no new privileges", and costs nothing for the calls it does not name.
// Each named call stops until we answer, and we always answer "continue": the tool sees exactly
// the answers it would see unwatched. Landlock only denies, ptrace costs a stop per call and is
// refused where another tracer or Yama stands in the way.
//
// The filter (outside_home_filter_posix.cpp) is built once in the parent, since the child
// between (v)fork and exec may make only raw system calls.
//
// The watcher reads the path from the tool's memory (process_vm_readv, /proc/TID/mem as the
// fallback), checks that the call is still pending (SECCOMP_IOCTL_NOTIF_ID_VALID, so that a
// reused thread number is never read), and resolves it as the tool saw it: against the tool's
// root (/proc/TID/root, so chroot is followed), working folder (/proc/TID/cwd) or directory
// descriptor (/proc/TID/fd/N), the links of its folders resolved by the kernel (openat2 with
// RESOLVE_IN_ROOT where it exists), and of its last part for the calls that follow it.
//
// The limit that no watch by notification escapes: the kernel reads the path again after we let
// the call continue, so a tool that rewrites its path buffer from another thread between our
// read and the kernel's can name one path to us and another to the system. Calls that the
// filter cannot see (io_uring, open_by_handle_at) and those that make paths unjudgeable from
// outside (a new mount namespace, mount, pivot_root) are noted as not watched, never passed
// over.

#include "platform/posix/outside_home_watch_posix.hpp"

#include <optional>
#include <string>

#include "platform/core/error.hpp"

#if defined(APICK_LINUX_FAST_PATHS) && defined(APICK_LIBSECCOMP)
#include <elf.h>  // Linux: the program headers that name a program's loader
#include <fcntl.h>
#include <linux/audit.h>    // Linux: __AUDIT_ARCH_64BIT
#include <linux/filter.h>   // Linux: sock_filter
#include <linux/magic.h>    // Linux: PROC_SUPER_MAGIC
#include <linux/openat2.h>  // Linux: open_how
#include <linux/seccomp.h>  // Linux: seccomp_notif
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>  // Linux: fstatfs
#include <sys/syscall.h>
#include <sys/uio.h>  // Linux: process_vm_readv
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/posix/outside_home_filter_posix.hpp"
#endif

namespace platform {

#if defined(APICK_LINUX_FAST_PATHS) && defined(APICK_LIBSECCOMP)

namespace posix {
using watch_filter::Call;
using watch_filter::Filter;
using watch_filter::kX32Bit;
using watch_filter::the_filter;
using watch_filter::Watched;
using watch_filter::watched_call;

const sock_fprog& outside_home_filter(const std::string& program) {
  const Filter& filter = the_filter();
  if (!filter.failure.empty()) {
    throw Error(ErrorKind::kOther, "watch what it reaches outside its home", program,
                filter.failure);
  }
  return filter.program;
}

namespace {

// The message that hands the listener over: one byte, and room for one descriptor. Points into
// itself, so it is never copied.
struct HandoverMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  HandoverMessage() noexcept {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  HandoverMessage(const HandoverMessage&) = delete;
  HandoverMessage& operator=(const HandoverMessage&) = delete;
};

}  // namespace

int install_outside_home_watch(const sock_fprog& filter, int handover) noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) {
    return 1;
  }
  const long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
  if (listener < 0) {
    return 2;
  }
  HandoverMessage handover_message;
  msghdr& message = handover_message.message;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = static_cast<int>(listener);
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(handover, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const int error = errno;
  static_cast<void>(::close(fd));
  if (sent != 1) {
    errno = sent < 0 ? error : EPROTO;
    return 3;
  }
  return 0;
}

namespace {

FileDescriptor receive_listener(int handover, const std::string& program) {
  HandoverMessage handover_message;
  msghdr& message = handover_message.message;
  ssize_t got = 0;
  do {
    got = ::recvmsg(handover, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    throw Error::from_errno(errno, "take the seccomp listener of", program);
  }
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (got != 1 || header == nullptr || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    throw Error(ErrorKind::kOther, "take the seccomp listener of", program,
                "the child sent no descriptor");
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return FileDescriptor(fd);
}

// Linux 6.6 and later: a watched call hands its processor over at once to the thread that waits
// on `listener`, instead of waking it as any other, which on a busy machine decides the watch's
// cost. Without it the watch is only slower.
void hand_over_on_each_call(int listener) noexcept {
  constexpr unsigned long kSetFlags = SECCOMP_IOW(4, std::uint64_t);
  constexpr unsigned long kSyncWakeUp = 1;
  static_cast<void>(::ioctl(listener, kSetFlags, kSyncWakeUp));
}

// Waits until `fd` is readable (true) or hung up with nothing to read (false).
bool wait_readable(int fd, const char* operation, const std::string& program) {
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Error::from_errno(errno, operation, program);
    }
    return (ready.revents & POLLIN) != 0;
  }
}

}  // namespace

FileDescriptor take_watched_start(int handover, const std::string& program) {
  // The child's end closes with its exec or its end, and ours once the start returns.
  if (!wait_readable(handover, "wait for the seccomp listener of", program)) {
    return FileDescriptor();
  }
  FileDescriptor listener = receive_listener(handover, program);
  hand_over_on_each_call(listener.get());
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
    throw Error::from_errno(errno, "ask the sizes of seccomp notifications for", program);
  }
  std::vector<unsigned char> notification(
      std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)), 0);
  std::vector<unsigned char> response(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)), 0);
  // Between the filter and the exec the child makes no other watched call; an exec interrupted
  // by a signal before it was answered comes again.
  while (wait_readable(listener.get(), "wait for the watched exec of", program)) {
    std::fill(notification.begin(), notification.end(), 0);
    auto* call = reinterpret_cast<seccomp_notif*>(notification.data());
    if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, call) != 0) {
      if (errno == ENOENT || errno == EINTR) {
        continue;  // The child was ended meanwhile, or the call comes again.
      }
      throw Error::from_errno(errno, "receive the watched exec of", program);
    }
    std::fill(response.begin(), response.end(), 0);
    auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
    answer->id = call->id;
    answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, answer) == 0) {
      break;
    }
    if (errno != ENOENT) {
      throw Error::from_errno(errno, "let through the watched exec of", program);
    }
  }
  return listener;
}

namespace {

constexpr std::size_t kPathMax = 4096;

// Appends the decimal digits of `value`, allocating nothing beyond the string's room.
void append_number(std::string& text, std::uint64_t value) {
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count != 0) {
    text += digits[--count];
  }
}

// The target of the link at `path`; nullopt when it is none or cannot be read.
std::optional<std::string> link_target(int dir, const char* path) {
  char target[kPathMax + 1];
  const ssize_t got = ::readlinkat(dir, path, target, kPathMax);
  if (got < 0) {
    return std::nullopt;
  }
  return std::string(target, static_cast<std::size_t>(got));
}

// The path of what the open `fd` names, as the kernel gives it.
std::optional<std::string> fd_path(int fd) {
  std::string self = "/proc/self/fd/";
  append_number(self, static_cast<std::uint64_t>(fd));
  return link_target(AT_FDCWD, self.c_str());
}

// The file that the kernel opens itself to run the program at `path` (named as we see it): the
// interpreter of a "#!" line, or an ELF program's loader (its PT_INTERP); nullopt for none, or
// a file we cannot read (the exec then reads nothing more that we could name).
std::optional<std::string> interpreter_of(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) {
    return std::nullopt;
  }
  // The kernel reads this much of a "#!" line.
  char head[256];
  const ssize_t got = ::pread(file.get(), head, sizeof head, 0);
  if (got < 2) {
    return std::nullopt;
  }
  const std::string_view start(head, static_cast<std::size_t>(got));
  if (start.starts_with("#!")) {
    std::size_t at = start.find_first_not_of(" \t", 2);
    if (at == std::string_view::npos) {
      return std::nullopt;
    }
    const std::size_t end = start.find_first_of(" \t\n", at);
    return std::string(start.substr(at, end == std::string_view::npos ? end : end - at));
  }
  if (!start.starts_with(ELFMAG) || start.size() < EI_NIDENT || head[EI_DATA] != ELFDATA2LSB) {
    return std::nullopt;
  }
  // Each class's header and program headers, read where the file says they are.
  auto loader = [&](auto header, auto program) -> std::optional<std::string> {
    if (start.size() < sizeof header) {
      return std::nullopt;
    }
    std::memcpy(&header, head, sizeof header);
    for (unsigned index = 0; index < header.e_phnum && index < 64; ++index) {
      const off_t at = static_cast<off_t>(header.e_phoff + index * sizeof program);
      if (::pread(file.get(), &program, sizeof program, at) !=
          static_cast<ssize_t>(sizeof program)) {
        return std::nullopt;
      }
      if (program.p_type == PT_INTERP && program.p_filesz > 1 && program.p_filesz <= kPathMax) {
        std::string name(static_cast<std::size_t>(program.p_filesz), '\0');
        if (::pread(file.get(), name.data(), name.size(), static_cast<off_t>(program.p_offset)) !=
            static_cast<ssize_t>(name.size())) {
          return std::nullopt;
        }
        name.resize(::strnlen(name.c_str(), name.size()));
        return name;
      }
    }
    return std::nullopt;
  };
  if (head[EI_CLASS] == ELFCLASS64) {
    return loader(Elf64_Ehdr{}, Elf64_Phdr{});
  }
  if (head[EI_CLASS] == ELFCLASS32) {
    return loader(Elf32_Ehdr{}, Elf32_Phdr{});
  }
  return std::nullopt;
}

// `path` with "." and ".." and doubled separators taken away as text, for the part of a path
// that does not exist (the call then fails, or makes what it names).
std::string lexically_normal(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string normal;
  for (const std::string_view part : parts) {
    normal += '/';
    normal += part;
  }
  return normal.empty() ? "/" : normal;
}

std::string joined(std::string folder, std::string_view name) {
  if (folder.empty() || folder.back() != '/') {
    folder += '/';
  }
  folder += name;
  return folder;
}

// A lookup by the kernel that refuses the links of /proc whose meaning depends on the process
// that follows them ("magic" links: /proc/PID/cwd, /proc/PID/fd/N, ...), and /proc/self, which
// leads to them: followed here, they would lead where the suite's own would, not the tool's.
// Where it refuses (ELOOP), or the kernel has no openat2 (ENOSYS), the walk below decides.
FileDescriptor open_plain(int start, const char* path, bool in_root, bool follow) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  how.resolve = RESOLVE_NO_MAGICLINKS | (in_root ? RESOLVE_IN_ROOT : 0);
  return FileDescriptor(static_cast<int>(::syscall(SYS_openat2, start, path, &how, sizeof how)));
}

// Whether a lookup that failed with `error` fails for the tool too, so that nothing was reached:
// the watcher has the tool's own credentials (or more).
bool fails_for_the_tool(int error) noexcept {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ENAMETOOLONG ||
         error == ELOOP;
}

// A path as the tool named it, resolved.
struct Resolved {
  std::string path;
  bool exists = false;
};

bool same_file(int a, int b) noexcept {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The parts of `path`, last first, as the walk takes them from the back; a trailing separator
// becomes a last "." so that a link before it is followed, as the kernel does.
void push_parts(std::vector<std::string>& pending, std::string_view path) {
  if (!path.empty() && path.back() == '/') {
    pending.emplace_back(".");
  }
  std::size_t end = path.size();
  while (end != 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) {
      pending.emplace_back(path.substr(begin, end - begin));
    }
    if (slash == std::string_view::npos) {
      break;
    }
    end = slash;
  }
}

// Whether `path` is a process's or a thread's memory: /proc/N/mem or /proc/N/task/M/mem.
bool process_memory(std::string_view path) noexcept {
  auto number = [&path]() {
    const std::size_t digits = path.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) {
      return false;
    }
    path.remove_prefix(digits);
    return true;
  };
  if (!path.starts_with("/proc/")) {
    return false;
  }
  path.remove_prefix(6);
  if (!number()) {
    return false;
  }
  if (path.starts_with("/task/")) {
    path.remove_prefix(6);
    if (!number()) {
      return false;
    }
  }
  return path == "/mem";
}

// The kernel follows at most this many links in one lookup (ELOOP past it).
constexpr int kMostLinks = 40;

// The procfs root's inode number.
constexpr ino_t kProcRootInode = 1;

// One path argument of a call: where it is in the tool's memory and how it is taken.
struct PathArgument {
  std::uint64_t address = 0;
  // The directory descriptor it is relative to (AT_FDCWD for the working folder).
  int dirfd = AT_FDCWD;
  bool follow = true;
  unsigned kinds = 0;
  // Resolved with RESOLVE_IN_ROOT from the descriptor (openat2).
  bool in_dirfd_root = false;
  // O_CREAT: create is added where the path does not exist yet.
  bool creates = false;
};

}  // namespace

struct OutsideHomeWatcher::Served {
  // Closed by the thread when it cannot serve it any more, so that no watched call waits for an
  // answer that will not come (the kernel then fails them with ENOSYS).
  FileDescriptor owned_listener;
  int listener;
  const OutsideHomeRules& rules;
  const Filter& filter;
  OutsideHome reached;
  std::vector<unsigned char> notification;
  std::vector<unsigned char> response;
  std::string proc;
  std::string written;
  // Set once a watched process asked for chroot: paths may then lead into a root that is not
  // ours.
  bool roots_differ = false;
  // Our root, which is the tool's until then.
  FileDescriptor our_root;

  // Why the watch stopped before the run was over; empty while it serves.
  std::string failure;

  Served(FileDescriptor listener_fd, const OutsideHomeRules& home_rules, const std::string& program)
      : owned_listener(std::move(listener_fd)),
        listener(owned_listener.get()),
        rules(home_rules),
        filter(the_filter()) {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
      throw Error::from_errno(errno, "ask the sizes of seccomp notifications for", program);
    }
    notification.assign(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)), 0);
    response.assign(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)), 0);
    proc.reserve(64);
    written.reserve(kPathMax);
    our_root = FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!our_root.valid()) {
      throw Error::from_errno(errno, "open the root folder to watch", program);
    }
    hand_over_on_each_call(listener);
  }

  void not_watched(std::string reason) {
    if (std::find(reached.not_watched.begin(), reached.not_watched.end(), reason) ==
        reached.not_watched.end()) {
      reached.not_watched.push_back(std::move(reason));
    }
  }

  // "/proc/TID" followed by `rest`, in `proc`.
  const char* proc_path(std::uint32_t tid, std::string_view rest) {
    proc = "/proc/";
    append_number(proc, tid);
    proc += rest;
    return proc.c_str();
  }

  bool still_pending(std::uint64_t id) const noexcept {
    return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
  }

  // Reads `size` bytes at `address` of `tid`; the error number on failure.
  int read_memory(std::uint32_t tid, std::uint64_t address, void* into, std::size_t size) {
    iovec local{into, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t got = ::process_vm_readv(static_cast<pid_t>(tid), &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(size)) {
      return 0;
    }
    if (got >= 0 || errno == EFAULT || errno == ESRCH) {
      return got >= 0 ? EFAULT : errno;
    }
    const int first = errno;
    const FileDescriptor memory(::open(proc_path(tid, "/mem"), O_RDONLY | O_CLOEXEC));
    if (!memory.valid() || ::pread(memory.get(), into, size, static_cast<off_t>(address)) !=
                               static_cast<ssize_t>(size)) {
      return first;
    }
    return 0;
  }

  // The NUL-ended path at `address` of `tid` in `written`, read a page at most at a time so
  // that the end of a mapping stops no read short; the error number on failure.
  int read_path(std::uint32_t tid, std::uint64_t address) {
    written.clear();
    constexpr std::uint64_t kPage = 4096;
    char chunk[kPage];
    while (written.size() <= kPathMax) {
      const std::size_t room = kPage - address % kPage;
      if (const int error = read_memory(tid, address, chunk, room); error != 0) {
        return error;
      }
      const void* end = std::memchr(chunk, '\0', room);
      if (end != nullptr) {
        written.append(chunk, static_cast<std::size_t>(static_cast<const char*>(end) - chunk));
        return 0;
      }
      written.append(chunk, room);
      address += room;
    }
    // Longer than the system takes: the call fails with ENAMETOOLONG.
    return ENAMETOOLONG;
  }

  // Whether `pid` is a process that this suite started, other than itself: one of the watched
  // tools (or a process they started), whose own calls pass the filter, as a leak checker's
  // tracer attaches to the threads of the program it checks.
  bool started_by_us(std::int64_t pid) {
    const std::int64_t suite = ::getpid();
    for (int level = 0; level < 64 && pid > 1; ++level) {
      if (pid == suite) {
        return level != 0;
      }
      std::ifstream status(proc_path(static_cast<std::uint32_t>(pid), "/status"));
      std::string line;
      std::int64_t parent = 0;
      while (std::getline(status, line)) {
        if (line.starts_with("PPid:")) {
          parent = std::strtoll(line.c_str() + 5, nullptr, 10);
          break;
        }
      }
      pid = parent;
    }
    return false;
  }

  // The process that `tid` belongs to, and its command name.
  std::pair<std::int64_t, std::string> process_of(std::uint32_t tid) {
    std::int64_t pid = tid;
    std::ifstream status(proc_path(tid, "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Tgid:")) {
        pid = std::strtoll(line.c_str() + 5, nullptr, 10);
        break;
      }
    }
    std::string name;
    std::ifstream comm(proc_path(static_cast<std::uint32_t>(pid), "/comm"));
    std::getline(comm, name);
    return {pid, name};
  }

  void note(std::uint32_t tid, std::string path, std::string resolved, unsigned kinds) {
    // A descriptor of no file in a folder ("pipe:[7]", "anon_inode:[eventfd]", a memfd's
    // "/memfd:NAME (deleted)") reaches nothing outside.
    if (!resolved.starts_with('/') || resolved.starts_with("/memfd:")) {
      return;
    }
    // /proc is never listed, but through a process's memory anything that process can reach is.
    if ((kinds & kAccessWrite) != 0 && process_memory(resolved)) {
      not_watched("the tool opened a process's memory for writing");
      return;
    }
    if (!outside_home_listed(rules, resolved, kinds)) {
      return;
    }
    auto [pid, name] = process_of(tid);
    reached.add(OutsideAccess{std::move(path), std::move(resolved), kinds, pid, std::move(name)});
  }

  // A device node made with `mode`: files reached through it cannot be named.
  void note_device(std::uint64_t id, std::uint64_t mode) {
    const auto type = static_cast<mode_t>(mode) & S_IFMT;
    if ((type == S_IFBLK || type == S_IFCHR) && still_pending(id)) {
      not_watched("the tool made a device node, through which files cannot be named");
    }
  }

  // An fd-based call: what the descriptor names.
  void note_descriptor(std::uint32_t tid, std::uint64_t id, int fd, unsigned kinds) {
    std::string link = "/fd/";
    append_number(link, static_cast<std::uint32_t>(fd));
    std::optional<std::string> named = link_target(AT_FDCWD, proc_path(tid, link));
    if (!named) {
      // ENOENT: no such descriptor, which the call fails with too.
      if (errno != ENOENT && errno != ESRCH && still_pending(id)) {
        not_watched("a descriptor given to a call could not be followed: " +
                    std::string(std::strerror(errno)));
      }
      return;
    }
    if (!still_pending(id)) {
      return;
    }
    std::string path = *named;
    note(tid, std::move(path), std::move(*named), kinds);
  }

  // Where a lookup failed with `error`: nothing when the call fails for the tool too, else a
  // note that the path could not be judged.
  std::optional<Resolved> unjudged(const char* call, const char* step, int error) {
    if (!fails_for_the_tool(error)) {
      not_watched("a path given to " + std::string(call) + " could not be judged: " + step + ": " +
                  std::strerror(error));
    }
    return std::nullopt;
  }

  // What the open `fd` names, or the note that it could not be told.
  std::optional<Resolved> named_by(const char* call, int fd, std::string_view rest, bool exists) {
    std::optional<std::string> named = fd_path(fd);
    if (!named) {
      not_watched("a path given to " + std::string(call) +
                  " could not be judged: the folder it names could not be read back: " +
                  std::strerror(errno));
      return std::nullopt;
    }
    if (rest.empty()) {
      return Resolved{std::move(*named), exists};
    }
    return Resolved{
        exists ? joined(std::move(*named), rest) : lexically_normal(joined(*named, rest)), exists};
  }

  // Resolves `path` as the thread `tid` sees it, part by part, as the kernel would for it:
  // ".." stops at `root`, an absolute link target starts again there, /proc/self and
  // /proc/thread-self are the tool's, and a link of /proc that names a process's folder or file
  // is followed by the kernel, for the process it names. At most kMostLinks links. nullopt when
  // the call fails for the tool too, or the path could not be judged (then noted).
  std::optional<Resolved> walk(const char* call, std::uint32_t tid, int root, int start,
                               std::string_view path, bool follow) {
    std::vector<std::string> pending;
    push_parts(pending, path);
    FileDescriptor at(
        ::openat(path.starts_with('/') ? root : start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) {
      return unjudged(call, "open the folder it starts from", errno);
    }
    int links = 0;
    while (!pending.empty()) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      const bool last = pending.empty();
      if (name == ".") {
        continue;
      }
      if (name == "..") {
        if (!same_file(at.get(), root)) {
          at = FileDescriptor(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!at.valid()) {
            return unjudged(call, "open a folder's parent", errno);
          }
        }
        continue;
      }
      struct stat info {};
      if (::fstatat(at.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
          return unjudged(call, "look up a part", errno);
        }
        // Not there yet: what the call would make, the rest as written.
        std::string rest = name;
        for (auto part = pending.rbegin(); part != pending.rend(); ++part) {
          rest += '/';
          rest += *part;
        }
        return named_by(call, at.get(), rest, false);
      }
      if (S_ISLNK(info.st_mode) && (!last || follow)) {
        if (++links > kMostLinks) {
          return std::nullopt;  // ELOOP for the tool.
        }
        struct statfs system {};
        struct stat here {};
        if (::fstatfs(at.get(), &system) == 0 && system.f_type == PROC_SUPER_MAGIC &&
            ::fstat(at.get(), &here) == 0) {
          if (here.st_ino == kProcRootInode) {
            if (name == "self" || name == "thread-self") {
              std::string own;
              append_number(own, static_cast<std::uint64_t>(process_of(tid).first));
              if (name == "thread-self") {
                own += "/task/";
                append_number(own, tid);
              }
              push_parts(pending, own);
              continue;
            }
            // The other links of /proc's own folder name self's entries ("self/mounts"): read
            // as any link below.
          } else {
            FileDescriptor next(::openat(at.get(), name.c_str(), O_PATH | O_CLOEXEC));
            if (!next.valid()) {
              if (errno == ENOENT) {
                return std::nullopt;
              }
              // The tool may follow its own where we may not (it made itself undumpable).
              not_watched("a path given to " + std::string(call) +
                          " could not be judged: follow a link of /proc: " + std::strerror(errno));
              return std::nullopt;
            }
            at = std::move(next);
            if (last) {
              return named_by(call, at.get(), {}, true);
            }
            continue;
          }
        }
        std::optional<std::string> target = link_target(at.get(), name.c_str());
        if (!target) {
          return unjudged(call, "read a link", errno);
        }
        if (target->empty()) {
          return std::nullopt;  // ENOENT for the tool.
        }
        if (target->starts_with('/')) {
          at = FileDescriptor(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!at.valid()) {
            return unjudged(call, "open the tool's root", errno);
          }
        }
        push_parts(pending, *target);
        continue;
      }
      if (last) {
        return named_by(call, at.get(), name, true);
      }
      at = FileDescriptor(
          ::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!at.valid()) {
        return unjudged(call, "open a folder on the way", errno);
      }
    }
    return named_by(call, at.get(), {}, true);
  }

  // Resolves `path`, as the tool wrote it, from `root` (the tool's) or `base` (its working folder
  // or the descriptor it passed). The kernel's own lookup first, which refuses what only the walk
  // resolves as the tool would; where the path is not there, its folder, so that what a call
  // makes is named where it would be made.
  std::optional<Resolved> resolve(const char* call, std::uint32_t tid, int root, int base,
                                  const std::string& path, const PathArgument& arg) {
    const bool absolute = path.starts_with('/');
    const int start = absolute && !arg.in_dirfd_root ? root : base;
    const int walk_root = arg.in_dirfd_root ? base : root;
    const bool in_root = absolute || arg.in_dirfd_root;
    // After a chroot, a relative path's absolute links lead into the tool's root, which only
    // the walk knows.
    if (in_root || !roots_differ) {
      const FileDescriptor named = open_plain(start, path.c_str(), in_root, arg.follow);
      if (named.valid()) {
        return named_by(call, named.get(), {}, true);
      }
      // A read of what is not there reads nothing: a program search along PATH, or the
      // loader's along LD_LIBRARY_PATH, tries folders of the real home that hold nothing.
      const int error = errno;
      if (error == ENOENT && arg.kinds == kAccessRead && !arg.creates) {
        return std::nullopt;
      }
      if (error == ENOTDIR || error == EACCES || error == ENAMETOOLONG) {
        return std::nullopt;
      }
      if (error == ENOENT) {
        std::string_view whole = path;
        while (whole.size() > 1 && whole.back() == '/') {
          whole.remove_suffix(1);
        }
        const std::size_t slash = whole.rfind('/');
        const std::string last(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
        if (!last.empty() && last != "." && last != ".." && whole.size() == path.size()) {
          const std::string folder(slash == std::string_view::npos ? std::string_view(".")
                                                                   : whole.substr(0, slash + 1));
          const FileDescriptor dir = open_plain(start, folder.c_str(), in_root, true);
          struct stat info {};
          if (dir.valid() && ::fstatat(dir.get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
              errno == ENOENT) {
            return named_by(call, dir.get(), last, false);
          }
        }
      }
    }
    return walk(call, tid, walk_root, start, path, arg.follow);
  }

  // A path argument: read, checked pending, resolved as the tool sees it, judged.
  // The path as resolved, when it was.
  std::optional<std::string> note_path(const char* call, std::uint32_t tid, std::uint64_t id,
                                       const PathArgument& arg) {
    if (arg.kinds == 0 && !arg.creates) {
      return std::nullopt;  // O_PATH: nothing opened.
    }
    if (const int error = read_path(tid, arg.address); error != 0) {
      if (error != ESRCH && error != ENAMETOOLONG && still_pending(id)) {
        not_watched("a path given to " + std::string(call) +
                    " could not be read from the tool's memory: " + std::strerror(error));
      }
      return std::nullopt;
    }
    if (!still_pending(id)) {
      return std::nullopt;
    }
    if (written.empty()) {
      return std::nullopt;  // ENOENT from the system.
    }
    return note_written(call, tid, id, arg, written);
  }

  // Judges `path`, as the tool wrote it for `call`; the path as resolved, when it was.
  std::optional<std::string> note_written(const char* call, std::uint32_t tid, std::uint64_t id,
                                          const PathArgument& arg, const std::string& path) {
    // Only the folders the path may start from are opened: its root for an absolute path (and
    // for RESOLVE_IN_ROOT its descriptor) or after a chroot, its working folder or descriptor
    // for a relative one.
    const bool absolute = path.starts_with('/');
    // The tool started in our root; only a chroot since gives it another.
    const FileDescriptor tool_root(
        roots_differ ? ::open(proc_path(tid, "/root"), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    const FileDescriptor& root = roots_differ ? tool_root : our_root;
    FileDescriptor base;
    if (absolute && !arg.in_dirfd_root) {
    } else if (arg.dirfd == AT_FDCWD) {
      base = FileDescriptor(::open(proc_path(tid, "/cwd"), O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else {
      std::string link = "/fd/";
      append_number(link, static_cast<std::uint32_t>(arg.dirfd));
      base = FileDescriptor(::open(proc_path(tid, link), O_PATH | O_CLOEXEC));
    }
    if (!root.valid() || (!base.valid() && (!absolute || arg.in_dirfd_root))) {
      if (still_pending(id) && errno != ENOENT && errno != ENOTDIR && errno != ESRCH) {
        not_watched("the folder that a path given to " + std::string(call) +
                    " is relative to could not be opened: " + std::strerror(errno));
      }
      return std::nullopt;
    }
    std::optional<Resolved> resolved =
        resolve(call, tid, root.get(), base.valid() ? base.get() : root.get(), path, arg);
    if (!resolved || !still_pending(id)) {
      return std::nullopt;
    }
    unsigned kinds = arg.kinds;
    if (arg.creates && !resolved->exists) {
      kinds |= kAccessCreate;
    }
    if (!resolved->exists) {
      kinds &= ~static_cast<unsigned>(kAccessTruncate);
    }
    note(tid, path, resolved->path, kinds);
    return std::move(resolved->path);
  }

  // An exec of the path at `address`: the program is read, and so are the interpreters that the
  // kernel opens itself to run it (a script's "#!" line, nested as the kernel allows, and an ELF
  // program's loader), each named as the kernel takes it, from the tool's working folder and root.
  void note_exec(const char* call, std::uint32_t tid, std::uint64_t id, const PathArgument& arg) {
    std::optional<std::string> program = note_path(call, tid, id, arg);
    for (int level = 0; program && level < 5; ++level) {
      const std::optional<std::string> interpreter = interpreter_of(*program);
      if (!interpreter) {
        return;
      }
      PathArgument read;
      read.kinds = kAccessRead;
      program = note_written(call, tid, id, read, *interpreter);
    }
  }

  // A socket's path that bind makes, from the address at `address` of `size` bytes.
  void note_socket_path(std::uint32_t tid, std::uint64_t id, std::uint64_t address,
                        std::uint64_t size) {
    constexpr std::size_t kPathAt = offsetof(sockaddr_un, sun_path);
    if (size <= kPathAt) {
      return;
    }
    sockaddr_un named{};
    const std::size_t taken = std::min<std::uint64_t>(size, sizeof named);
    if (const int error = read_memory(tid, address, &named, taken); error != 0) {
      if (error != ESRCH && error != EFAULT && still_pending(id)) {
        not_watched(std::string("the address given to bind could not be read from the tool's "
                                "memory: ") +
                    std::strerror(error));
      }
      return;
    }
    const std::size_t length = ::strnlen(named.sun_path, taken - kPathAt);
    if (named.sun_family != AF_UNIX || length == 0 || !still_pending(id)) {
      return;  // Another family, an abstract name, or an automatic one: no file.
    }
    PathArgument made;
    made.follow = false;
    made.kinds = kAccessCreate;
    note_written("bind", tid, id, made, std::string(named.sun_path, length));
  }

  // The kinds of an open with `flags`; 0 for O_PATH, which opens nothing.
  static PathArgument open_argument(std::uint64_t address, int dirfd, std::uint64_t flags) {
    PathArgument arg{address, dirfd};
    if ((flags & O_PATH) != 0) {
      return arg;
    }
    switch (flags & O_ACCMODE) {
      case O_RDONLY:
        arg.kinds = kAccessRead;
        break;
      case O_WRONLY:
        arg.kinds = kAccessWrite;
        break;
      default:
        arg.kinds = kAccessRead | kAccessWrite;
        break;
    }
    if ((flags & O_TRUNC) != 0) {
      arg.kinds |= kAccessTruncate;
    }
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      arg.kinds |= kAccessCreate | kAccessWrite;
    } else if ((flags & O_CREAT) != 0) {
      arg.creates = true;
    }
    arg.follow = (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
    return arg;
  }

  void handle(const seccomp_notif& call) {
    const Watched* watched = watched_call(filter, call.data.arch, call.data.nr);
    if (watched == nullptr) {
      return;
    }
    const std::uint32_t tid = call.pid;
    const std::uint64_t id = call.id;
    // A 32-bit program's arguments are the low halves of its registers, whatever a 64-bit
    // program that calls by its numbers (int 0x80) leaves in the upper ones: the kernel reads
    // 32 bits, and so must we, or a pointer would lead elsewhere in the tool's memory.
    std::uint64_t a[6];
    const bool narrow = (call.data.arch & __AUDIT_ARCH_64BIT) == 0;
    for (std::size_t i = 0; i < 6; ++i) {
      a[i] = narrow ? call.data.args[i] & 0xffffffffu : call.data.args[i];
    }
    auto fd = [](std::uint64_t value) { return static_cast<int>(value); };
    auto path = [&](std::uint64_t address, int dirfd, bool follow, unsigned kinds) {
      PathArgument arg{address, dirfd};
      arg.follow = follow;
      arg.kinds = kinds;
      note_path(watched->name, tid, id, arg);
    };
    const std::string used = std::string("the tool used ") + watched->name;
    switch (watched->call) {
      case Call::kOpen:
        note_path(watched->name, tid, id, open_argument(a[0], AT_FDCWD, a[1]));
        return;
      case Call::kOpenat:
        note_path(watched->name, tid, id, open_argument(a[1], fd(a[0]), a[2]));
        return;
      case Call::kOpenat2: {
        open_how how{};
        if (a[3] < sizeof how) {
          return;  // EINVAL from the system.
        }
        if (const int error = read_memory(tid, a[2], &how, sizeof how); error != 0) {
          if (error != ESRCH && error != EFAULT && still_pending(id)) {
            not_watched("the flags given to openat2 could not be read from the tool's memory: " +
                        std::string(std::strerror(error)));
          }
          return;
        }
        PathArgument arg = open_argument(a[1], fd(a[0]), how.flags);
        arg.in_dirfd_root = (how.resolve & RESOLVE_IN_ROOT) != 0 && arg.dirfd != AT_FDCWD;
        note_path(watched->name, tid, id, arg);
        return;
      }
      case Call::kCreat:
        note_path(watched->name, tid, id,
                  open_argument(a[0], AT_FDCWD, O_CREAT | O_WRONLY | O_TRUNC));
        return;
      case Call::kMkdir:
        path(a[0], AT_FDCWD, false, kAccessCreate);
        return;
      case Call::kMknod:
        note_device(id, a[1]);
        path(a[0], AT_FDCWD, false, kAccessCreate);
        return;
      case Call::kMkdirat:
        path(a[1], fd(a[0]), false, kAccessCreate);
        return;
      case Call::kMknodat:
        note_device(id, a[2]);
        path(a[1], fd(a[0]), false, kAccessCreate);
        return;
      case Call::kUnlink:
      case Call::kRmdir:
        path(a[0], AT_FDCWD, false, kAccessRemove);
        return;
      case Call::kUnlinkat:
        path(a[1], fd(a[0]), false, kAccessRemove);
        return;
      case Call::kRename:
        path(a[0], AT_FDCWD, false, kAccessRename);
        path(a[1], AT_FDCWD, false, kAccessRename);
        return;
      case Call::kRenameat:
        path(a[1], fd(a[0]), false, kAccessRename);
        path(a[3], fd(a[2]), false, kAccessRename);
        return;
      case Call::kLink:
        path(a[0], AT_FDCWD, false, kAccessLink);
        path(a[1], AT_FDCWD, false, kAccessLink);
        return;
      case Call::kLinkat:
        if ((a[4] & AT_EMPTY_PATH) != 0) {
          note_descriptor(tid, id, fd(a[0]), kAccessLink);
        } else {
          path(a[1], fd(a[0]), (a[4] & AT_SYMLINK_FOLLOW) != 0, kAccessLink);
        }
        path(a[3], fd(a[2]), false, kAccessLink);
        return;
      case Call::kSymlink:
        path(a[1], AT_FDCWD, false, kAccessCreate);
        return;
      case Call::kSymlinkat:
        path(a[2], fd(a[1]), false, kAccessCreate);
        return;
      case Call::kTruncate:
        path(a[0], AT_FDCWD, true, kAccessTruncate);
        return;
      case Call::kFtruncate:
        note_descriptor(tid, id, fd(a[0]), kAccessTruncate);
        return;
      case Call::kChmod:
      case Call::kChown:
      case Call::kSetxattr:
        path(a[0], AT_FDCWD, true, kAccessMode);
        return;
      case Call::kLchown:
      case Call::kLsetxattr:
        path(a[0], AT_FDCWD, false, kAccessMode);
        return;
      case Call::kFchmod:
      case Call::kFchown:
      case Call::kFsetxattr:
      case Call::kIoctl:
        note_descriptor(tid, id, fd(a[0]), kAccessMode);
        return;
      case Call::kFchmodat:
        path(a[1], fd(a[0]), true, kAccessMode);
        return;
      case Call::kFchmodat2:
      case Call::kFchownat:
      case Call::kSetxattrat:
      case Call::kFileSetattr: {
        const std::uint64_t flags = watched->call == Call::kFchmodat2     ? a[3]
                                    : watched->call == Call::kFchownat    ? a[4]
                                    : watched->call == Call::kFileSetattr ? a[4]
                                                                          : a[2];
        if ((flags & AT_EMPTY_PATH) != 0 && read_path(tid, a[1]) == 0 && written.empty()) {
          note_descriptor(tid, id, fd(a[0]), kAccessMode);
        } else {
          path(a[1], fd(a[0]), (flags & AT_SYMLINK_NOFOLLOW) == 0, kAccessMode);
        }
        return;
      }
      case Call::kUtime:
        path(a[0], AT_FDCWD, true, kAccessTimes);
        return;
      case Call::kFutimesat:
      case Call::kUtimensat: {
        const bool follow = watched->call == Call::kFutimesat || (a[3] & AT_SYMLINK_NOFOLLOW) == 0;
        const bool empty = watched->call == Call::kUtimensat && (a[3] & AT_EMPTY_PATH) != 0 &&
                           read_path(tid, a[1]) == 0 && written.empty();
        if (a[1] == 0 || empty) {
          note_descriptor(tid, id, fd(a[0]), kAccessTimes);
        } else {
          path(a[1], fd(a[0]), follow, kAccessTimes);
        }
        return;
      }
      case Call::kExecve: {
        PathArgument arg{a[0], AT_FDCWD};
        arg.kinds = kAccessRead;
        note_exec(watched->name, tid, id, arg);
        return;
      }
      case Call::kExecveat: {
        if ((a[4] & AT_EMPTY_PATH) != 0 && read_path(tid, a[1]) == 0 && written.empty()) {
          note_descriptor(tid, id, fd(a[0]), kAccessRead);
          return;
        }
        PathArgument arg{a[1], fd(a[0])};
        arg.kinds = kAccessRead;
        arg.follow = (a[4] & AT_SYMLINK_NOFOLLOW) == 0;
        note_exec(watched->name, tid, id, arg);
        return;
      }
      case Call::kBind:
        note_socket_path(tid, id, a[1], a[2]);
        return;
      case Call::kSocketcall: {
        // x86's socketcall(SYS_BIND, args): the three arguments, 32 bits each, in memory.
        std::uint32_t args[3] = {};
        if (const int error = read_memory(tid, a[1], args, sizeof args); error != 0) {
          if (error != ESRCH && error != EFAULT && still_pending(id)) {
            not_watched(
                "the arguments given to socketcall could not be read from the tool's "
                "memory: " +
                std::string(std::strerror(error)));
          }
          return;
        }
        note_socket_path(tid, id, args[1], args[2]);
        return;
      }
      case Call::kChroot:
        roots_differ = true;
        return;
      case Call::kUnseen:
        if (still_pending(id)) {
          not_watched(used);
        }
        return;
      case Call::kPtrace:
        // The filter looks at the request's low half; a 64-bit program's request is all of it
        // (a 32-bit one's is already its low half), an x32 one's is its low half.
        if (const std::uint64_t request = (static_cast<std::uint32_t>(call.data.nr) & kX32Bit) == 0
                                              ? a[0]
                                              : (a[0] & 0xffffffffu);
            request != PTRACE_ATTACH && request != PTRACE_SEIZE) {
          return;
        }
        if (!started_by_us(static_cast<std::int64_t>(static_cast<std::int32_t>(a[1]))) &&
            still_pending(id)) {
          not_watched(used + " to attach to another process");
        }
        return;
      case Call::kUnshare:
      case Call::kClone:
      case Call::kSetns:
        if (still_pending(id)) {
          not_watched(used + " to enter another mount namespace");
        }
        return;
      case Call::kClone3: {
        std::uint64_t flags = 0;
        const int error = read_memory(tid, a[0], &flags, sizeof flags);
        if (error != 0 && error != ESRCH && error != EFAULT && still_pending(id)) {
          not_watched("the arguments given to clone3 could not be read from the tool's memory: " +
                      std::string(std::strerror(error)));
        } else if (error == 0 && (flags & CLONE_NEWNS) != 0 && still_pending(id)) {
          not_watched(used + " to enter another mount namespace");
        }
        return;
      }
    }
  }

  // Answers each call "continue", whatever the watch made of it, until `stop` is raised or no
  // process uses the filter any more. Should the system fail it, says why in `failure` and
  // closes the listener, so that the run fails with that instead of waiting.
  void serve(int stop) noexcept {
    try {
      for (;;) {
        pollfd ready[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
          if (errno == EINTR) {
            continue;
          }
          throw Error::from_errno(errno, "wait for a watched call");
        }
        if ((ready[0].revents & POLLIN) != 0) {
          answer_one();
          continue;
        }
        if (ready[1].revents != 0 || (ready[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
          return;
        }
      }
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "the watch stopped on an unknown failure";
    }
    owned_listener.close();
    listener = -1;
  }

  // Takes one watched call and lets it go on. Throws Error when the system refuses either.
  void answer_one() {
    std::fill(notification.begin(), notification.end(), 0);
    auto* call = reinterpret_cast<seccomp_notif*>(notification.data());
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0) {
      // ENOENT: the caller was ended while we got to it; EINTR: asked again.
      if (errno == ENOENT || errno == EINTR) {
        return;
      }
      throw Error::from_errno(errno, "receive a watched call");
    }
    try {
      handle(*call);
    } catch (const std::exception& failed) {
      try {
        not_watched(std::string("the watch failed on a call: ") + failed.what());
      } catch (...) {
        // Out of memory: nothing more can be noted, and the call is still let through.
      }
    }
    std::fill(response.begin(), response.end(), 0);
    auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
    answer->id = call->id;
    answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    // ENOENT: the caller is gone, or was interrupted by a signal and will make the call again.
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, answer) != 0 && errno != ENOENT) {
      throw Error::from_errno(errno, "let a watched call go on");
    }
  }
};

OutsideHomeWatcher::OutsideHomeWatcher(FileDescriptor listener, const OutsideHomeRules& rules,
                                       const std::string& program)
    : served_(std::make_unique<Served>(std::move(listener), rules, program)),
      stop_("stop the watch of", program),
      thread_([served = served_.get(), stop = stop_.fd()] { served->serve(stop); },
              "start the watch of", program) {}

OutsideHomeWatcher::~OutsideHomeWatcher() {
  static_cast<void>(stop_.raise());
  thread_.join();
}

OutsideHome OutsideHomeWatcher::finish(std::optional<std::string>& failed) noexcept {
  static_cast<void>(stop_.raise());
  thread_.join();
  if (!served_->failure.empty()) {
    failed = std::move(served_->failure);
  }
  return std::move(served_->reached);
}

namespace {

// Whether this kernel lets a filter with a listener be installed here, and answers through it:
// a short-lived thread of ours sets "no new privileges", installs the filter and makes one
// watched call, which is answered here. Both bind only that thread (no TSYNC), and go with it,
// so the suite is as it was; a thread costs far less than the child a fork would make. A host's
// seccomp policy or a container may refuse any step.
std::optional<std::string> probe_watch(const sock_fprog& filter) {
  // Filled in by the thread before it raises `installed`, or before it ends.
  struct Probe {
    int error = 0;
    int listener = -1;
    int opened = -1;
  } probe;
  WakeEvent installed("start the watch's probe", {});
  Thread thread(
      [&probe, &filter, &installed] {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) == 0) {
          const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                    SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
          probe.listener = static_cast<int>(fd);
        }
        if (probe.listener < 0) {
          probe.error = errno;
        }
        static_cast<void>(installed.raise());
        if (probe.listener >= 0) {
          probe.opened = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (probe.opened >= 0) {
            static_cast<void>(::close(probe.opened));
          }
        }
      },
      "start the watch's probe");
  // Neither step the thread takes before it raises the event can wait.
  pollfd ready{installed.fd(), POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) {
      return std::string("the probe could not be waited for: ") + std::strerror(errno);
    }
  }
  if (probe.listener < 0) {
    return std::string("this system refuses a seccomp filter with a listener: ") +
           std::strerror(probe.error);
  }
  // Closed after the join: the thread's watched call waits on it until answered.
  const FileDescriptor listener(probe.listener);
  std::optional<std::string> failure;
  pollfd call{listener.get(), POLLIN, 0};
  if (::poll(&call, 1, 5000) <= 0) {
    failure = "the probe's watched call was not seen in 5 s";
  } else {
    std::vector<unsigned char> notification(4096, 0);
    auto* notified = reinterpret_cast<seccomp_notif*>(notification.data());
    if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, notified) != 0) {
      failure =
          std::string("a seccomp notification could not be received: ") + std::strerror(errno);
    } else {
      seccomp_notif_resp answer{};
      answer.id = notified->id;
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &answer) != 0) {
        failure =
            std::string("a seccomp notification could not be answered: ") + std::strerror(errno);
      }
    }
  }
  if (failure) {
    // The thread still waits in its call: the kernel fails it with ENOSYS once the listener
    // is closed, and then the thread ends.
    return failure;
  }
  thread.join();
  if (probe.opened < 0) {
    return std::string("the probe's watched call did not go through as it would unwatched");
  }
  return std::nullopt;
}

}  // namespace
}  // namespace posix

std::optional<std::string> outside_home_watch_unavailable() {
  std::ifstream actions("/proc/sys/kernel/seccomp/actions_avail");
  std::string word;
  bool notifies = false;
  while (actions >> word) {
    notifies = notifies || word == "user_notif";
  }
  if (!notifies) {
    return std::string(
        "this kernel has no seccomp user notifications (/proc/sys/kernel/seccomp/actions_avail "
        "lists no user_notif), which the watch needs");
  }
  const posix::Filter& filter = posix::the_filter();
  if (!filter.failure.empty()) {
    return "the watch's seccomp filter could not be built: " + filter.failure;
  }
  if (std::optional<std::string> refused = posix::probe_watch(filter.program)) {
    return "the watch cannot run here: " + *refused;
  }
  return std::nullopt;
}

#else

namespace posix {

const sock_fprog& outside_home_filter(const std::string& program) {
  throw Error(ErrorKind::kOther, "watch what it reaches outside its home", program,
              *outside_home_watch_unavailable());
}

int install_outside_home_watch(const sock_fprog&, int) noexcept {
  return 2;
}

FileDescriptor take_watched_start(int, const std::string& program) {
  outside_home_filter(program);
  return FileDescriptor();
}

struct OutsideHomeWatcher::Served {};

OutsideHomeWatcher::OutsideHomeWatcher(FileDescriptor, const OutsideHomeRules&,
                                       const std::string& program)
    : stop_("stop the watch of", program) {
  outside_home_filter(program);
}

OutsideHomeWatcher::~OutsideHomeWatcher() = default;

OutsideHome OutsideHomeWatcher::finish(std::optional<std::string>&) noexcept {
  return {};
}

}  // namespace posix

std::optional<std::string> outside_home_watch_unavailable() {
#if defined(APICK_LINUX_FAST_PATHS)
  return std::string(
      "this build has no libseccomp, which the watch needs on Linux (install libseccomp-dev, "
      "as scripts/install-deps does, and build again)");
#elif defined(__linux__)
  return std::string(
      "the portable POSIX build cannot watch a tool; the Linux build (without "
      "APICK_PORTABLE_POSIX) can");
#else
  return std::string("not available on this system");
#endif
}

#endif

}  // namespace platform
