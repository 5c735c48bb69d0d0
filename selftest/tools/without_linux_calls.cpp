// without_linux_calls ENOSYS|EPERM PROGRAM [ARG...]
//
// Runs PROGRAM where the Linux-only calls that the platform layer's fast paths make fail with
// the given error, as on an old kernel (ENOSYS) or in a container whose seccomp profile predates
// them (EPERM): pidfd_open, signalfd, eventfd, pipe2 with flags, getrandom, mremap and
// close_range. Installs
// a seccomp filter that answers those system calls with the error, checks that it does, and
// execs PROGRAM, which keeps the filter, as do its children.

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
#include <iterator>
#include <string_view>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "without_linux_calls: add this machine's AUDIT_ARCH value"
#endif

struct Call {
  const char* name;
  long number;
};

// The system calls behind the fast paths; the older forms too where the machine has them, so
// that no wrapper can reach the call another way.
const Call kCalls[] = {
    {"pidfd_open", SYS_pidfd_open}, {"signalfd4", SYS_signalfd4},
#if defined(SYS_signalfd)
    {"signalfd", SYS_signalfd},
#endif
    {"eventfd2", SYS_eventfd2},
#if defined(SYS_eventfd)
    {"eventfd", SYS_eventfd},
#endif
    {"getrandom", SYS_getrandom},   {"mremap", SYS_mremap},       {"close_range", SYS_close_range},
};

// Where a jump goes: the next instruction, two further on, or one of the two returns at the end.
enum Target { kNext, kSkipTwo, kAllow, kDeny };

struct Instruction {
  sock_filter code;
  Target if_true = kNext;
  Target if_false = kNext;
};

// The filter with each jump's target turned into the number of instructions it skips; the last
// two instructions are the returns that allow and deny.
std::vector<sock_filter> assemble(const std::vector<Instruction>& program) {
  const std::size_t allow = program.size() - 2;
  const std::size_t deny = program.size() - 1;
  std::vector<sock_filter> code;
  for (std::size_t i = 0; i < program.size(); ++i) {
    auto skip = [&](Target target) {
      const std::size_t to = target == kNext      ? i + 1
                             : target == kSkipTwo ? i + 3
                             : target == kAllow   ? allow
                                                  : deny;
      return static_cast<unsigned char>(to - (i + 1));
    };
    sock_filter instruction = program[i].code;
    if (BPF_CLASS(instruction.code) == BPF_JMP) {
      instruction.jt = skip(program[i].if_true);
      instruction.jf = skip(program[i].if_false);
    }
    code.push_back(instruction);
  }
  return code;
}

// The low half of pipe2's second argument, its flags.
constexpr unsigned kFlagsOffset = offsetof(seccomp_data, args[1])
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                                  + 4
#endif
    ;

// Exit status for a failure of the wrapper itself, distinct from anything PROGRAM exits with in
// our tests.
constexpr int kWrapperFailed = 125;

int fail(const char* what, int error) {
  std::fprintf(stderr, "without_linux_calls: %s: %s\n", what, std::strerror(error));
  return kWrapperFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: without_linux_calls ENOSYS|EPERM PROGRAM [ARG...]\n");
    return kWrapperFailed;
  }
  const std::string_view name = argv[1];
  const int error = name == "ENOSYS" ? ENOSYS : name == "EPERM" ? EPERM : 0;
  if (error == 0) {
    std::fprintf(stderr, "without_linux_calls: unknown error name %s\n", argv[1]);
    return kWrapperFailed;
  }

  // Calls of another architecture's numbering (x32, i386) are let through: the filter only has
  // to hide the calls that our own programs make.
  std::vector<Instruction> program = {
      {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch))},
      {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 0), kNext, kAllow},
      {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))},
      // The C library makes pipe() with pipe2 and no flags, which must keep working: only
      // pipe2 with flags (ours asks for close-on-exec) is refused, as by a kernel without it.
      {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pipe2, 0, 0), kNext, kSkipTwo},
      {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsOffset)},
      {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 0), kAllow, kDeny},
  };
  for (const Call& call : kCalls) {
    program.push_back(
        {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0, 0), kDeny,
         kNext});
  }
  program.push_back({BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)});
  program.push_back(
      {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xffff))});
  std::vector<sock_filter> code = assemble(program);
  const sock_fprog filter = {static_cast<unsigned short>(code.size()), code.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return fail("set no_new_privs", errno);
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    return fail("install the seccomp filter", errno);
  }
  // A filter that does not take would let the tests pass on the fast paths they mean to avoid.
  // Every call is made with arguments it would refuse with another error (EINVAL, EFAULT,
  // EBADF), so that none of them does anything should the filter let it through.
  const Call pipe2_with_flags = {"pipe2", SYS_pipe2};
  std::vector<Call> checked(std::begin(kCalls), std::end(kCalls));
  checked.push_back(pipe2_with_flags);
  for (const Call& call : checked) {
    if (::syscall(call.number, -1L, -1L, -1L, -1L, -1L) >= 0 || errno != error) {
      std::fprintf(stderr, "without_linux_calls: %s still works under the filter (%s)\n", call.name,
                   std::strerror(errno));
      return kWrapperFailed;
    }
  }
  ::execv(argv[2], argv + 2);
  return fail(argv[2], errno);
}
