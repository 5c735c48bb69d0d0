// What outside_home_watch_posix_test starts under the watch: each mode reaches files in its own
// way, mostly through raw system calls, so that what the C library prefers does not decide
// which call the watch sees.

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "%s %s: %s\n", what, path.c_str(), std::strerror(errno));
  return 1;
}

// Creates `path` for writing with openat, as a raw call.
int write_file(const std::string& path) {
  const long fd = ::syscall(SYS_openat, AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    return fail("openat", path);
  }
  const bool written = ::write(static_cast<int>(fd), "x", 1) == 1;
  ::close(static_cast<int>(fd));
  return written ? 0 : fail("write", path);
}

int read_file(const std::string& path) {
  const long fd = ::syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY);
  if (fd < 0) {
    return fail("openat", path);
  }
  ::close(static_cast<int>(fd));
  return 0;
}

// Each kind of call on files in `dir`, through the C library's *at forms and raw calls.
int each_kind(const std::string& dir) {
  const std::string file = dir + "/file";
  if (write_file(file) != 0) {
    return 1;
  }
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  int failures = 0;
  failures += ::syscall(SYS_mkdirat, dirfd, "made", 0700) != 0;
  failures += ::syscall(SYS_mknodat, dirfd, "fifo", S_IFIFO | 0600, 0) != 0;
  failures += ::syscall(SYS_renameat2, dirfd, "fifo", dirfd, "fifo2", 0) != 0;
  failures += ::syscall(SYS_linkat, dirfd, "file", dirfd, "hard", 0) != 0;
  failures += ::syscall(SYS_symlinkat, "/nowhere/target", dirfd, "soft") != 0;
  failures += ::syscall(SYS_truncate, (dir + "/hard").c_str(), 0) != 0;
  failures += ::syscall(SYS_fchmodat, dirfd, "file", 0644) != 0;
  failures += ::syscall(SYS_fchownat, dirfd, "file", ::getuid(), ::getgid(), 0) != 0;
  failures += ::syscall(SYS_utimensat, dirfd, "made", nullptr, 0) != 0;
  static_cast<void>(::syscall(SYS_setxattr, file.c_str(), "user.k", "v", 1, 0));
  failures += ::syscall(SYS_unlinkat, dirfd, "fifo2", 0) != 0;
  failures += ::syscall(SYS_unlinkat, dirfd, "made", AT_REMOVEDIR) != 0;
  const int fd = ::open((dir + "/byfd").c_str(), O_WRONLY | O_CREAT, 0600);
  failures += ::fchmod(fd, 0600) != 0;
  failures += ::ftruncate(fd, 0) != 0;
  ::close(fd);
  // Attribute flags set on a descriptor opened only for reading; the file system may not have
  // them (tmpfs), which the watch does not ask.
  if (write_file(dir + "/flagged") != 0) {
    return 1;
  }
  const int flagged = ::open((dir + "/flagged").c_str(), O_RDONLY);
  int flags = 0;
  static_cast<void>(::syscall(SYS_ioctl, flagged, FS_IOC_GETFLAGS, &flags));
  static_cast<void>(::syscall(SYS_ioctl, flagged, FS_IOC_SETFLAGS, &flags));
  ::close(flagged);
  ::close(dirfd);
  return failures == 0 ? 0 : fail("one of the calls on", dir);
}

#if defined(__x86_64__) || defined(__i386__)
// The old forms that x86 still has.
int old_forms(const std::string& dir) {
  int failures = 0;
  const long fd = ::syscall(SYS_open, (dir + "/opened").c_str(), O_WRONLY | O_CREAT, 0600);
  failures += fd < 0;
  ::close(static_cast<int>(fd));
  const long made = ::syscall(SYS_creat, (dir + "/created").c_str(), 0600);
  failures += made < 0;
  ::close(static_cast<int>(made));
  failures += ::syscall(SYS_rename, (dir + "/created").c_str(), (dir + "/renamed").c_str()) != 0;
  failures += ::syscall(SYS_mkdir, (dir + "/folder").c_str(), 0700) != 0;
  failures += ::syscall(SYS_rmdir, (dir + "/folder").c_str()) != 0;
  failures += ::syscall(SYS_link, (dir + "/opened").c_str(), (dir + "/linked").c_str()) != 0;
  failures += ::syscall(SYS_symlink, "opened", (dir + "/symlinked").c_str()) != 0;
  failures += ::syscall(SYS_chmod, (dir + "/opened").c_str(), 0600) != 0;
  failures += ::syscall(SYS_utime, (dir + "/renamed").c_str(), nullptr) != 0;
  failures += ::syscall(SYS_unlink, (dir + "/linked").c_str()) != 0;
  return failures == 0 ? 0 : fail("one of the old calls on", dir);
}
#endif

// Binds a unix socket at `path` with the raw call, and where the system has x86's older
// socketcall, one at `path` + "2" through that.
int bind_socket(const std::string& path) {
  int failures = 0;
  const auto bind_at = [&](const std::string& at, bool multiplexed) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
    long bound = -1;
    if (!multiplexed) {
      bound = ::syscall(SYS_bind, fd, &address, sizeof address);
    }
#if defined(SYS_socketcall)
    if (multiplexed) {
      unsigned long args[3] = {static_cast<unsigned long>(fd),
                               reinterpret_cast<unsigned long>(&address), sizeof address};
      bound = ::syscall(SYS_socketcall, 2 /* SYS_BIND */, args);
    }
#endif
    failures += bound != 0;
    ::close(fd);
  };
  bind_at(path, false);
#if defined(SYS_socketcall)
  bind_at(path + "2", true);
#endif
  return failures == 0 ? 0 : fail("bind", path);
}

void* write_from_thread(void* path) {
  return reinterpret_cast<void*>(static_cast<long>(write_file(*static_cast<std::string*>(path))));
}

// Writes `path` from a grandchild in a session of its own; returns once it has.
int from_grandchild(const std::string& path) {
  int done[2];
  if (::pipe(done) != 0) {
    return fail("pipe", path);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      ::close(done[0]);
      const int result = write_file(path);
      ::close(done[1]);
      ::_exit(result);
    }
    ::_exit(0);
  }
  ::close(done[1]);
  char byte = 0;
  while (::read(done[0], &byte, 1) > 0) {
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}

#if defined(__x86_64__)
// An x86 call from this 64-bit program, by int 0x80: the kernel reads the registers' low halves.
long x86_call(long number, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t s) {
  long result = number;
  asm volatile("int $0x80" : "+a"(result) : "b"(b), "c"(c), "d"(d), "S"(s) : "memory");
  return result;
}

// Creates `dir`/high with x86's open and `dir`/high2 with openat2, each pointer given with
// its upper half set, which the kernel leaves aside.
int high_halves(const std::string& dir) {
  void* low =
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (low == MAP_FAILED) {
    return fail("mmap", dir);
  }
  char* text = static_cast<char*>(low);
  const std::string first = dir + "/high";
  const std::string second = dir + "/high2";
  std::memcpy(text, first.c_str(), first.size() + 1);
  std::memcpy(text + 1024, second.c_str(), second.size() + 1);
  open_how* how = reinterpret_cast<open_how*>(text + 2048);
  *how = open_how{};
  how->flags = O_WRONLY | O_CREAT | O_TRUNC;
  how->mode = 0600;
  const std::uint64_t junk = std::uint64_t{0xdead} << 32;
  const std::uint64_t base = reinterpret_cast<std::uintptr_t>(low);
  if (x86_call(5 /* open */, base | junk, O_WRONLY | O_CREAT | O_TRUNC, 0600, 0) < 0) {
    return fail("x86 open", first);
  }
  if (x86_call(437 /* openat2 */, static_cast<std::uint32_t>(AT_FDCWD), (base + 1024) | junk,
               (base + 2048) | junk, sizeof(open_how)) < 0) {
    return fail("x86 openat2", second);
  }
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string a = argc > 2 ? argv[2] : "";
  const std::string b = argc > 3 ? argv[3] : "";
  if (mode == "write") {
    return write_file(a);
  }
  if (mode == "read") {
    return read_file(a);
  }
  if (mode == "probe") {
    // A read of what may not be there, as a tool looks for its settings.
    const long fd = ::syscall(SYS_openat, AT_FDCWD, a.c_str(), O_RDONLY);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
    }
    return 0;
  }
  if (mode == "each") {
    return each_kind(a);
  }
  if (mode == "bind") {
    return bind_socket(a);
  }
#if defined(__x86_64__) || defined(__i386__)
  if (mode == "old") {
    return old_forms(a);
  }
#endif
#if defined(__x86_64__)
  if (mode == "high") {
    return high_halves(a);
  }
#endif
  if (mode == "relative") {
    // From the folder `a`: the relative path `b` for writing, then again through a descriptor.
    if (::chdir(a.c_str()) != 0) {
      return fail("chdir", a);
    }
    if (write_file(b) != 0) {
      return 1;
    }
    const int dirfd = ::open(".", O_RDONLY | O_DIRECTORY);
    const long fd = ::syscall(SYS_openat, dirfd, (b + ".at").c_str(), O_WRONLY | O_CREAT, 0600);
    return fd >= 0 ? 0 : fail("openat", b);
  }
  if (mode == "thread") {
    std::string path = a;
    pthread_t thread;
    void* result = nullptr;
    if (::pthread_create(&thread, nullptr, write_from_thread, &path) != 0 ||
        ::pthread_join(thread, &result) != 0) {
      return fail("thread", a);
    }
    return result == nullptr ? 0 : 1;
  }
  if (mode == "grandchild") {
    return from_grandchild(a);
  }
  if (mode == "io_uring") {
    char params[120] = {};
    const long ring = ::syscall(425 /* io_uring_setup */, 1, params);
    if (ring >= 0) {
      ::close(static_cast<int>(ring));
    }
    return 0;
  }
  if (mode == "inside") {
    // Only the home `a`: written, read, a folder made and removed.
    const std::string file = a + "/.config-file";
    if (write_file(file) != 0 || read_file(file) != 0) {
      return 1;
    }
    return ::mkdir((a + "/d").c_str(), 0700) == 0 && ::rmdir((a + "/d").c_str()) == 0
               ? 0
               : fail("mkdir", a);
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
