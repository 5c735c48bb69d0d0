// without_pidfd ENOSYS|EPERM PROGRAM [ARG...]
//
// Runs PROGRAM where pidfd_open fails with the given error, as on a kernel before 5.3 (ENOSYS)
// or in a container whose seccomp profile predates the call (EPERM): installs a seccomp filter
// that answers that one system call with the error, checks that it does, and execs PROGRAM,
// which keeps the filter, as do its children.

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "without_pidfd: add this machine's AUDIT_ARCH value"
#endif

// Exit status for a failure of the wrapper itself, distinct from anything PROGRAM exits with in
// our tests.
constexpr int kWrapperFailed = 125;

int fail(const char* what, int error) {
  std::fprintf(stderr, "without_pidfd: %s: %s\n", what, std::strerror(error));
  return kWrapperFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: without_pidfd ENOSYS|EPERM PROGRAM [ARG...]\n");
    return kWrapperFailed;
  }
  const std::string_view name = argv[1];
  const int error = name == "ENOSYS" ? ENOSYS : name == "EPERM" ? EPERM : 0;
  if (error == 0) {
    std::fprintf(stderr, "without_pidfd: unknown error name %s\n", argv[1]);
    return kWrapperFailed;
  }

  // Calls of another architecture's numbering (x32, i386) are let through: the filter only has
  // to hide the call that our own programs make.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xffff)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]),
                             program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return fail("set no_new_privs", errno);
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    return fail("install the seccomp filter", errno);
  }
  // A filter that does not take would let the tests pass on the pidfd path they mean to avoid.
  if (::syscall(SYS_pidfd_open, ::getpid(), 0) >= 0 || errno != error) {
    std::fprintf(stderr, "without_pidfd: pidfd_open still works under the filter\n");
    return kWrapperFailed;
  }
  ::execv(argv[2], argv + 2);
  return fail(argv[2], errno);
}
