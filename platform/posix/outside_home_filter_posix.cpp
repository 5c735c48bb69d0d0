// The watch's seccomp filter.
//
// Why libseccomp, and for what: the numbers of the calls differ on each architecture (x86_64
// runs x86 and x32 programs too, aarch64 runs arm ones), some calls exist only on some of them,
// and their old forms come and go; libseccomp keeps those tables for every architecture, which
// we would otherwise have to copy and keep up to date, so every number comes from it. The
// program that tests those numbers is ours: libseccomp's rule database took a millisecond or
// more to build it in every suite run, and its program also tested the placeholder numbers that
// it gives a call an architecture lacks. Ours is a search tree of the numbers per architecture,
// with the few argument tests at its leaves, and nothing else. Its install in each watched child
// costs in proportion to its length and to the length of its paths (the kernel runs it once for
// each number then, to learn which it may let through unrun), so both are kept short. Our test
// checks it against libseccomp's own program for the same calls, number by number.

// Linux with libseccomp only: elsewhere this file is empty, as its header needs Linux's.
#if defined(APICK_LINUX_FAST_PATHS) && defined(APICK_LIBSECCOMP)

#include "platform/posix/outside_home_filter_posix.hpp"

#include <linux/audit.h>    // Linux: AUDIT_ARCH_*
#include <linux/fs.h>       // Linux: FS_IOC_SETFLAGS, FS_IOC_FSSETXATTR
#include <linux/net.h>      // Linux: SYS_BIND, socketcall's number for bind
#include <linux/seccomp.h>  // Linux: seccomp_data, SECCOMP_RET_*
#include <sched.h>
#include <seccomp.h>
#include <sys/ptrace.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>

#include "platform/core/error.hpp"

namespace platform::posix::watch_filter {
namespace {

// clang-format off
constexpr Watched kWatched[] = {
    {"open", Call::kOpen}, {"openat", Call::kOpenat}, {"openat2", Call::kOpenat2},
    {"creat", Call::kCreat}, {"mkdir", Call::kMkdir}, {"mkdirat", Call::kMkdirat},
    {"mknod", Call::kMknod}, {"mknodat", Call::kMknodat}, {"unlink", Call::kUnlink},
    {"unlinkat", Call::kUnlinkat}, {"rmdir", Call::kRmdir}, {"rename", Call::kRename},
    {"renameat", Call::kRenameat}, {"renameat2", Call::kRenameat}, {"link", Call::kLink},
    {"linkat", Call::kLinkat}, {"symlink", Call::kSymlink}, {"symlinkat", Call::kSymlinkat},
    {"truncate", Call::kTruncate}, {"truncate64", Call::kTruncate},
    {"ftruncate", Call::kFtruncate}, {"ftruncate64", Call::kFtruncate},
    {"chmod", Call::kChmod}, {"fchmod", Call::kFchmod}, {"fchmodat", Call::kFchmodat},
    {"fchmodat2", Call::kFchmodat2, 452}, {"chown", Call::kChown}, {"chown32", Call::kChown},
    {"lchown", Call::kLchown}, {"lchown32", Call::kLchown}, {"fchown", Call::kFchown},
    {"fchown32", Call::kFchown}, {"fchownat", Call::kFchownat}, {"utime", Call::kUtime},
    {"utimes", Call::kUtime}, {"futimesat", Call::kFutimesat}, {"utimensat", Call::kUtimensat},
    {"utimensat_time64", Call::kUtimensat}, {"setxattr", Call::kSetxattr},
    {"lsetxattr", Call::kLsetxattr}, {"fsetxattr", Call::kFsetxattr},
    {"removexattr", Call::kSetxattr}, {"lremovexattr", Call::kLsetxattr},
    {"fremovexattr", Call::kFsetxattr}, {"setxattrat", Call::kSetxattrat, 463},
    {"removexattrat", Call::kSetxattrat, 466}, {"file_setattr", Call::kFileSetattr, 469},
    {"execve", Call::kExecve}, {"execveat", Call::kExecveat}, {"bind", Call::kBind, 0, 361},
    {"socketcall", Call::kSocketcall}, {"ioctl", Call::kIoctl}, {"chroot", Call::kChroot},
    {"io_uring_setup", Call::kUnseen}, {"open_by_handle_at", Call::kUnseen},
    {"process_vm_writev", Call::kUnseen}, {"pidfd_getfd", Call::kUnseen},
    {"uselib", Call::kUnseen}, {"acct", Call::kUnseen}, {"swapon", Call::kUnseen},
    {"init_module", Call::kUnseen}, {"finit_module", Call::kUnseen},
    {"kexec_load", Call::kUnseen}, {"kexec_file_load", Call::kUnseen},
    {"open_tree", Call::kUnseen}, {"ptrace", Call::kPtrace},
    {"mount", Call::kUnseen}, {"move_mount", Call::kUnseen}, {"fsmount", Call::kUnseen},
    {"pivot_root", Call::kUnseen}, {"open_tree_attr", Call::kUnseen, 467},
    {"mount_setattr", Call::kUnseen, 442}, {"fspick", Call::kUnseen, 433},
    {"umount", Call::kUnseen}, {"umount2", Call::kUnseen},
    {"unshare", Call::kUnshare}, {"clone", Call::kClone}, {"clone3", Call::kClone3},
    {"setns", Call::kSetns},
};
// clang-format on

// One architecture that the filter serves: libseccomp's token and the kernel's audit number.
struct Arch {
  std::uint32_t token;
  std::uint32_t audit;
};

#if defined(__x86_64__)
constexpr Arch kArches[] = {{SCMP_ARCH_X86_64, AUDIT_ARCH_X86_64},
                            {SCMP_ARCH_X86, AUDIT_ARCH_I386},
                            {SCMP_ARCH_X32, AUDIT_ARCH_X86_64}};
#elif defined(__aarch64__)
constexpr Arch kArches[] = {{SCMP_ARCH_AARCH64, AUDIT_ARCH_AARCH64},
                            {SCMP_ARCH_ARM, AUDIT_ARCH_ARM}};
#else
constexpr Arch kArches[] = {{SCMP_ARCH_NATIVE, 0}};
#endif

// One test of an argument: the call is sent on when any test of it holds.
struct ArgumentTest {
  unsigned argument;
  // Any of `value`'s bits set, rather than equal to it.
  bool any_bits;
  std::uint32_t value;

  friend bool operator==(const ArgumentTest&, const ArgumentTest&) = default;
};

// What the watch looks for in the arguments of the calls it watches only sometimes; none for
// the calls it always sees. Only the low 32 bits are tested: the kernel takes an int argument
// (setns's type, socketcall's call, ioctl's request, a 32-bit program's ptrace request) as
// those bits alone, whatever the upper half holds, so testing that half too would let such a
// call pass unseen; the watcher looks at the whole request where the kernel does.
std::vector<ArgumentTest> argument_tests(Call call) {
  switch (call) {
    case Call::kUnshare:
    case Call::kClone:
      return {{0, true, CLONE_NEWNS}};
    case Call::kSocketcall:
      return {{0, false, SYS_BIND}};
    case Call::kPtrace:
      return {{0, false, PTRACE_ATTACH}, {0, false, PTRACE_SEIZE}};
    case Call::kIoctl:
      // A 32-bit program's long is 32 bits, so its forms are the FS_IOC32_ ones.
      return {{1, false, static_cast<std::uint32_t>(FS_IOC_SETFLAGS)},
              {1, false, static_cast<std::uint32_t>(FS_IOC32_SETFLAGS)},
              {1, false, static_cast<std::uint32_t>(FS_IOC_FSSETXATTR)}};
    case Call::kSetns:
      return {{1, false, 0}, {1, true, CLONE_NEWNS}};
    default:
      return {};
  }
}

std::uint32_t low_half_of(unsigned argument) noexcept {
  constexpr std::uint32_t kLow = std::endian::native == std::endian::little ? 0 : 4;
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args)) + 8 * argument + kLow;
}

// Lays out a program whose jumps name labels, and resolves them at the end.
class Assembler {
 public:
  using Label = std::size_t;

  Label label() {
    places_.push_back(kUnplaced);
    return places_.size() - 1;
  }
  void place(Label label) { places_[label] = code_.size(); }

  void load(std::uint32_t offset) { emit(BPF_LD | BPF_W | BPF_ABS, offset); }
  // Code whose jumps are its own and stay within it.
  void append(const std::vector<sock_filter>& code) {
    code_.insert(code_.end(), code.begin(), code.end());
  }
  void answer(std::uint32_t action) { emit(BPF_RET | BPF_K, action); }
  void jump(Label to) {
    fixups_.push_back({code_.size(), to, Field::kAlways});
    emit(BPF_JMP | BPF_JA, 0);
  }
  // To `to` when the accumulator passes the test `op` against `value`, else on to the next.
  void jump_if(std::uint16_t op, std::uint32_t value, Label to) {
    fixups_.push_back({code_.size(), to, Field::kIfTrue});
    emit(BPF_JMP | op | BPF_K, value);
  }
  // On to the next when the test passes, else to `to`.
  void jump_unless(std::uint16_t op, std::uint32_t value, Label to) {
    fixups_.push_back({code_.size(), to, Field::kIfFalse});
    emit(BPF_JMP | op | BPF_K, value);
  }

  std::vector<sock_filter> finish() {
    for (const Fixup& fixup : fixups_) {
      const std::size_t target = places_[fixup.label];
      if (target == kUnplaced || target <= fixup.at) {
        throw Error(ErrorKind::kOther, "build the seccomp filter", {},
                    "a jump leads nowhere or back");
      }
      const std::size_t distance = target - fixup.at - 1;
      sock_filter& at = code_[fixup.at];
      if (fixup.field == Field::kAlways) {
        at.k = static_cast<std::uint32_t>(distance);
      } else if (distance > std::numeric_limits<std::uint8_t>::max()) {
        throw Error(ErrorKind::kOther, "build the seccomp filter", {},
                    "a conditional jump of " + std::to_string(distance) +
                        " instructions is longer than BPF allows");
      } else if (fixup.field == Field::kIfTrue) {
        at.jt = static_cast<std::uint8_t>(distance);
      } else {
        at.jf = static_cast<std::uint8_t>(distance);
      }
    }
    if (code_.size() > BPF_MAXINSNS) {
      throw Error(ErrorKind::kOther, "build the seccomp filter", {},
                  std::to_string(code_.size()) + " instructions, more than BPF allows");
    }
    return std::move(code_);
  }

 private:
  static constexpr std::size_t kUnplaced = static_cast<std::size_t>(-1);
  enum class Field : std::uint8_t { kAlways, kIfTrue, kIfFalse };
  struct Fixup {
    std::size_t at;
    Label label;
    Field field;
  };

  void emit(std::uint16_t code, std::uint32_t k) { code_.push_back(sock_filter{code, 0, 0, k}); }

  std::vector<sock_filter> code_;
  std::vector<std::size_t> places_;
  std::vector<Fixup> fixups_;
};

// The calls of a leaf of the search tree: few enough that the tests of a number not watched,
// which the kernel runs once for each number when the filter is installed (to learn which
// numbers it may let through without running it), stay short.
constexpr std::size_t kLeaf = 8;

// The tests of a leaf's calls, each number's leading to its answer; then those answers: "let
// it through" when none is the number, "send it on", and the argument tests, one block for each
// set, which the calls that share it share.
void assemble_leaf(Assembler& program, std::span<const Numbered> calls) {
  const Assembler::Label notify = program.label();
  std::vector<std::pair<Assembler::Label, std::vector<ArgumentTest>>> tested;
  for (const Numbered& call : calls) {
    std::vector<ArgumentTest> tests = argument_tests(call.watched->call);
    if (tests.empty()) {
      program.jump_if(BPF_JEQ, call.number, notify);
      continue;
    }
    auto same = std::find_if(tested.begin(), tested.end(),
                             [&tests](const auto& block) { return block.second == tests; });
    if (same == tested.end()) {
      tested.emplace_back(program.label(), std::move(tests));
      same = tested.end() - 1;
    }
    program.jump_if(BPF_JEQ, call.number, same->first);
  }
  program.answer(SECCOMP_RET_ALLOW);
  program.place(notify);
  program.answer(SECCOMP_RET_USER_NOTIF);
  // Each with its own answers, as BPF jumps only forwards.
  for (const auto& [label, tests] : tested) {
    program.place(label);
    const Assembler::Label holds = program.label();
    for (std::size_t i = 0; i < tests.size(); ++i) {
      if (i == 0 || tests[i].argument != tests[i - 1].argument) {
        program.load(low_half_of(tests[i].argument));
      }
      program.jump_if(tests[i].any_bits ? BPF_JSET : BPF_JEQ, tests[i].value, holds);
    }
    program.answer(SECCOMP_RET_ALLOW);
    program.place(holds);
    program.answer(SECCOMP_RET_USER_NOTIF);
  }
}

// A search tree over `calls` (sorted, of one architecture), the call's number in the
// accumulator: each node sends the upper half of its numbers one way and the lower the other.
// Every path through a subtree ends in an answer of its own, so a subtree is laid out whole and
// jumped over by its length, however many calls the tables come to hold.
std::vector<sock_filter> search_tree(std::span<const Numbered> calls) {
  if (calls.size() <= kLeaf) {
    Assembler leaf;
    assemble_leaf(leaf, calls);
    return leaf.finish();
  }
  const std::size_t half = calls.size() / 2;
  const std::vector<sock_filter> lower = search_tree(calls.first(half));
  const std::vector<sock_filter> upper = search_tree(calls.subspan(half));
  const std::uint16_t above = BPF_JMP | BPF_JGE | BPF_K;
  std::vector<sock_filter> code;
  if (lower.size() <= std::numeric_limits<std::uint8_t>::max()) {
    code.push_back(
        sock_filter{above, static_cast<std::uint8_t>(lower.size()), 0, calls[half].number});
  } else {
    // Too far for a conditional jump: it goes on to one that is not.
    code.push_back(sock_filter{above, 0, 1, calls[half].number});
    code.push_back(sock_filter{BPF_JMP | BPF_JA, 0, 0, static_cast<std::uint32_t>(lower.size())});
  }
  code.insert(code.end(), lower.begin(), lower.end());
  code.insert(code.end(), upper.begin(), upper.end());
  return code;
}

Filter build_filter() {
  Filter filter;
  for (const Watched& watched : kWatched) {
    for (const Arch& arch : kArches) {
      const std::uint32_t audit = arch.audit != 0 ? arch.audit : ::seccomp_arch_native();
      const int number = ::seccomp_syscall_resolve_name_arch(arch.token, watched.name);
      if (number >= 0) {
        filter.calls.push_back(Numbered{audit, static_cast<std::uint32_t>(number), &watched});
      } else if (arch.token == SCMP_ARCH_X86 && watched.x86 != 0) {
        // libseccomp names x86's direct socket calls by socketcall's placeholders.
        filter.calls.push_back(Numbered{audit, static_cast<std::uint32_t>(watched.x86), &watched});
      } else if (number == __NR_SCMP_ERROR && watched.number != 0) {
        const std::uint32_t x32 = arch.token == SCMP_ARCH_X32 ? kX32Bit : 0;
        filter.calls.push_back(
            Numbered{audit, static_cast<std::uint32_t>(watched.number) | x32, &watched});
      }
    }
  }
  // Stable, so that of two names for one number (none today) the first in the table is kept.
  std::stable_sort(filter.calls.begin(), filter.calls.end());
  filter.calls.erase(std::unique(filter.calls.begin(), filter.calls.end(),
                                 [](const Numbered& a, const Numbered& b) {
                                   return a.audit == b.audit && a.number == b.number;
                                 }),
                     filter.calls.end());
  filter.code = program_for(filter.calls);
  filter.program.len = static_cast<unsigned short>(filter.code.size());
  filter.program.filter = filter.code.data();
  return filter;
}

}  // namespace

std::span<const Watched> watched_calls() noexcept {
  return kWatched;
}

std::vector<sock_filter> program_for(std::span<const Numbered> calls) {
  // The architecture first, as the same number is another call on each; one that the filter
  // does not know goes through, as it runs none of the calls watched here.
  Assembler program;
  program.load(static_cast<std::uint32_t>(offsetof(seccomp_data, arch)));
  std::vector<std::pair<Assembler::Label, std::span<const Numbered>>> architectures;
  for (std::size_t begin = 0; begin < calls.size();) {
    std::size_t end = begin;
    while (end < calls.size() && calls[end].audit == calls[begin].audit) {
      ++end;
    }
    architectures.emplace_back(program.label(), calls.subspan(begin, end - begin));
    const Assembler::Label other = program.label();
    program.jump_unless(BPF_JEQ, calls[begin].audit, other);
    program.jump(architectures.back().first);
    program.place(other);
    begin = end;
  }
  program.answer(SECCOMP_RET_ALLOW);
  for (const auto& [label, its_calls] : architectures) {
    program.place(label);
    program.load(static_cast<std::uint32_t>(offsetof(seccomp_data, nr)));
    program.append(search_tree(its_calls));
  }
  return program.finish();
}

const Filter& the_filter() {
  static const Filter filter = [] {
    try {
      return build_filter();
    } catch (const Error& error) {
      Filter failed;
      failed.failure = error.what();
      return failed;
    }
  }();
  return filter;
}

const Watched* watched_call(const Filter& filter, std::uint32_t audit, int number) noexcept {
  const Numbered key{audit, static_cast<std::uint32_t>(number), nullptr};
  const auto found = std::lower_bound(filter.calls.begin(), filter.calls.end(), key);
  if (found == filter.calls.end() || found->audit != audit ||
      found->number != static_cast<std::uint32_t>(number)) {
    return nullptr;
  }
  return found->watched;
}

}  // namespace platform::posix::watch_filter

#endif
