// The watch's seccomp filter, run here by a small BPF interpreter beside the program that
// libseccomp builds for the same calls by name: for every number of every architecture that the
// filter serves, with the arguments that its tests look at, ours must send on at least what
// libseccomp's does, and more only where the kernel reads an argument's low half alone.

#include "platform/posix/outside_home_filter_posix.hpp"

#include <linux/audit.h>
#include <linux/fs.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"

namespace platform::posix::watch_filter {
namespace {

// Runs `code` on `data` as the kernel would; fails the test on what the kernel would refuse.
std::uint32_t run(const std::vector<sock_filter>& code, const seccomp_data& data) {
  // These are classic BPF's accumulator, index register and scratch words. Each failure below
  // returns 0, which is a kill action for seccomp and so never counts as a notification.
  std::uint32_t a = 0;
  std::uint32_t x = 0;
  std::uint32_t memory[BPF_MEMWORDS] = {};
  // Jump offsets are added to pc and the loop then adds one more, so an offset of 0 means the next
  // instruction and an offset of 3 skips three.
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    const sock_filter& op = code[pc];
    // The operand is worked out for every instruction but used only by arithmetic and jumps; in a
    // load the same bit belongs to the size field.
    const std::uint32_t source = BPF_SRC(op.code) == BPF_X ? x : op.k;
    switch (BPF_CLASS(op.code)) {
      case BPF_LD:
        // Seccomp allows absolute loads of aligned 32-bit words inside seccomp_data only. The
        // struct is 64 bytes, so 60 is the last offset taken, and a 64-bit argument needs two
        // loads: args[1] lies at 24 and 28.
        if (BPF_MODE(op.code) == BPF_ABS && BPF_SIZE(op.code) == BPF_W && op.k % 4 == 0 &&
            op.k + 4 <= sizeof data) {
          std::memcpy(&a, reinterpret_cast<const char*>(&data) + op.k, 4);
        } else if (BPF_MODE(op.code) == BPF_IMM) {
          a = op.k;
        } else if (BPF_MODE(op.code) == BPF_MEM && op.k < BPF_MEMWORDS) {
          a = memory[op.k];
        } else {
          ADD_FAILURE() << "a load the kernel refuses at " << pc;
          return 0;
        }
        break;
      case BPF_LDX:
        if (BPF_MODE(op.code) == BPF_IMM) {
          x = op.k;
        } else if (BPF_MODE(op.code) == BPF_MEM && op.k < BPF_MEMWORDS) {
          x = memory[op.k];
        } else {
          ADD_FAILURE() << "a load the kernel refuses at " << pc;
          return 0;
        }
        break;
      case BPF_ST:
      case BPF_STX:
        if (op.k >= BPF_MEMWORDS) {
          ADD_FAILURE() << "a store the kernel refuses at " << pc;
          return 0;
        }
        memory[op.k] = BPF_CLASS(op.code) == BPF_ST ? a : x;
        break;
      case BPF_ALU:
        switch (BPF_OP(op.code)) {
          case BPF_ADD:
            a += source;
            break;
          case BPF_SUB:
            a -= source;
            break;
          case BPF_MUL:
            a *= source;
            break;
          case BPF_OR:
            a |= source;
            break;
          case BPF_AND:
            a &= source;
            break;
          case BPF_XOR:
            a ^= source;
            break;
          case BPF_LSH:
            // C++ leaves a shift of a 32-bit value by 32 or more undefined, so such a count is
            // given the result 0 here.
            a = source < 32 ? a << source : 0;
            break;
          case BPF_RSH:
            a = source < 32 ? a >> source : 0;
            break;
          case BPF_NEG:
            a = 0 - a;
            break;
          default:
            ADD_FAILURE() << "an operation not interpreted here at " << pc;
            return 0;
        }
        break;
      case BPF_JMP: {
        if (BPF_OP(op.code) == BPF_JA) {
          // The unconditional jump takes its distance from the 32-bit k, while jt and jf below are
          // single bytes that reach at most 255 instructions. A long subtree can therefore be
          // passed only by this form. The break leaves the outer switch, and no condition is
          // looked at.
          pc += op.k;
          break;
        }
        bool holds = false;
        switch (BPF_OP(op.code)) {
          case BPF_JEQ:
            holds = a == source;
            break;
          case BPF_JGT:
            holds = a > source;
            break;
          case BPF_JGE:
            holds = a >= source;
            break;
          case BPF_JSET:
            holds = (a & source) != 0;
            break;
          default:
            ADD_FAILURE() << "a jump not interpreted here at " << pc;
            return 0;
        }
        pc += holds ? op.jt : op.jf;
        break;
      }
      case BPF_RET:
        return BPF_RVAL(op.code) == BPF_A ? a : op.k;
      case BPF_MISC:
        if (BPF_MISCOP(op.code) == BPF_TAX) {
          x = a;
        } else {
          a = x;
        }
        break;
      default:
        ADD_FAILURE() << "an instruction not interpreted here at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "the program ran past its end";
  return 0;
}

// The low 16 bits of a seccomp result are data for the action, so they are masked off before the
// comparison.
bool notifies(const std::vector<sock_filter>& code, const seccomp_data& data) {
  return (run(code, data) & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_USER_NOTIF;
}

// libseccomp returns a negative errno value, hence the sign change for strerror. ASSERT_GE needs a
// function returning void and leaves only this one: the caller carries on with the failure
// recorded.
void check(int result, const char* what) {
  ASSERT_GE(result, 0) << what << ": " << std::strerror(-result);
}

// libseccomp's own program for the calls, by name, with the argument tests that the watch means.
void add_library_rules(scmp_filter_ctx ctx, const Watched& watched, int number) {
  // Each use adds a separate rule with one argument test, and several rules for one call are
  // alternatives: any that matches notifies. For SCMP_CMP_EQ, `a` is the value and `b` is unused;
  // for SCMP_CMP_MASKED_EQ, `a` is the mask and `b` the value expected under it.
  const auto notify_if = [&](unsigned argument, scmp_compare how, std::uint64_t a,
                             std::uint64_t b = 0) {
    check(::seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, number, 1, scmp_arg_cmp{argument, how, a, b}),
          watched.name);
  };
  switch (watched.call) {
    case Call::kUnshare:
    case Call::kClone:
      notify_if(0, SCMP_CMP_MASKED_EQ, CLONE_NEWNS, CLONE_NEWNS);
      break;
    case Call::kSocketcall:
      notify_if(0, SCMP_CMP_EQ, SYS_BIND);
      break;
    case Call::kPtrace:
      notify_if(0, SCMP_CMP_EQ, PTRACE_ATTACH);
      notify_if(0, SCMP_CMP_EQ, PTRACE_SEIZE);
      break;
    case Call::kIoctl:
      for (const std::uint64_t request :
           {std::uint64_t{FS_IOC_SETFLAGS}, std::uint64_t{FS_IOC32_SETFLAGS},
            std::uint64_t{FS_IOC_FSSETXATTR}}) {
        // The mask keeps the low 32 bits, so a request with bit 32 set as well still matches.
        notify_if(1, SCMP_CMP_MASKED_EQ, 0xffffffffu, request);
      }
      break;
    case Call::kSetns:
      // A type of 0 lets setns join any kind of namespace, a mount namespace included. This rule
      // compares all 64 bits, so 0x100000000 matches neither setns rule here although its low half
      // is 0; that is a difference the comparison test allows.
      notify_if(1, SCMP_CMP_EQ, 0);
      notify_if(1, SCMP_CMP_MASKED_EQ, CLONE_NEWNS, CLONE_NEWNS);
      break;
    default:
      // No argument tests: every use notifies. clone3 comes here too, because its flags lie in a
      // struct in memory, which a seccomp filter cannot read.
      check(::seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, number, 0), watched.name);
  }
}

// `token` is libseccomp's name for the architecture and `audit` is what the kernel puts in
// seccomp_data.arch. x32 shares its audit value with x86_64, so only the call number's bit tells
// the two apart.
struct Architecture {
  std::uint32_t token;
  std::uint32_t audit;
  // The numbers to try: from 0, and for x32 from its bit.
  std::uint32_t first;
};

#if defined(__x86_64__)
// The native architecture stays first: LetsThroughWhatItDoesNotWatch pairs the front entry with
// numbers resolved for the native architecture.
const std::vector<Architecture> kServed = {{SCMP_ARCH_X86_64, AUDIT_ARCH_X86_64, 0},
                                           {SCMP_ARCH_X86, AUDIT_ARCH_I386, 0},
                                           {SCMP_ARCH_X32, AUDIT_ARCH_X86_64, kX32Bit}};
#elif defined(__aarch64__)
const std::vector<Architecture> kServed = {{SCMP_ARCH_AARCH64, AUDIT_ARCH_AARCH64, 0},
                                           {SCMP_ARCH_ARM, AUDIT_ARCH_ARM, 0}};
#else
// An audit value of 0 stands for the native one, which the tests fill in from
// seccomp_arch_native().
const std::vector<Architecture> kServed = {{SCMP_ARCH_NATIVE, 0, 0}};
#endif

std::vector<sock_filter> library_program() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  EXPECT_NE(ctx, nullptr);
  // By default libseccomp kills a caller of an architecture it was not given; our filter lets such
  // calls through.
  check(::seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW), "bad architectures");
  for (const Architecture& arch : kServed) {
    // seccomp_init has already added the native architecture, and adding it twice is an error. The
    // others must be added before any rule, since libseccomp does not carry existing rules over to
    // an architecture added later.
    if (arch.token != SCMP_ARCH_NATIVE && arch.token != ::seccomp_arch_native()) {
      check(::seccomp_arch_add(ctx, arch.token), "add an architecture");
    }
  }
  for (const Watched& watched : watched_calls()) {
    const int native = ::seccomp_syscall_resolve_name(watched.name);
    // Only an unknown name is skipped. A call known on another architecture alone resolves to some
    // other negative number, which seccomp_rule_add still translates for the architectures that
    // have it.
    if (native != __NR_SCMP_ERROR) {
      add_library_rules(ctx, watched, native);
    }
  }
  const int memory = ::memfd_create("library-filter", MFD_CLOEXEC);
  EXPECT_GE(memory, 0);
  check(::seccomp_export_bpf(ctx, memory), "export");
  struct stat info {};
  EXPECT_EQ(::fstat(memory, &info), 0);
  std::vector<sock_filter> code(static_cast<std::size_t>(info.st_size) / sizeof(sock_filter));
  // The export leaves the file position at the end, so the read names offset 0 explicitly.
  EXPECT_EQ(::pread(memory, code.data(), code.size() * sizeof(sock_filter), 0),
            static_cast<ssize_t>(code.size() * sizeof(sock_filter)));
  ::close(memory);
  ::seccomp_release(ctx);
  return code;
}

// The argument values that the filter's tests tell apart, each also with an upper half set.
std::vector<std::uint64_t> telling_values() {
  std::vector<std::uint64_t> values = {0,
                                       1,
                                       CLONE_NEWNS,
                                       CLONE_NEWNS | 1,
                                       SYS_BIND,
                                       PTRACE_ATTACH,
                                       PTRACE_SEIZE,
                                       static_cast<std::uint32_t>(FS_IOC_SETFLAGS),
                                       static_cast<std::uint32_t>(FS_IOC32_SETFLAGS),
                                       static_cast<std::uint32_t>(FS_IOC_FSSETXATTR)};
  // The count is taken before the loop, which appends to the same vector: ten values become
  // twenty, and the test below tries 400 pairs of them for each call number.
  const std::size_t low = values.size();
  for (std::size_t i = 0; i < low; ++i) {
    values.push_back(values[i] | (std::uint64_t{1} << 32));
  }
  return values;
}

TEST(OutsideHomeFilter, SendsOnWhatLibseccompsProgramForTheSameCallsSendsOn) {
  const Filter& filter = the_filter();
  ASSERT_TRUE(filter.failure.empty()) << filter.failure;
  ASSERT_EQ(filter.program.len, filter.code.size());
  const std::vector<sock_filter> library = library_program();
  ASSERT_FALSE(library.empty());
  // The calls that this libseccomp does not know on an architecture, which ours adds by number.
  std::set<std::pair<std::uint32_t, std::uint32_t>> added;
  for (const Architecture& arch : kServed) {
    for (const Watched& watched : watched_calls()) {
      // Any negative result counts here, since libseccomp then has no real number for the call on
      // this architecture.
      if (::seccomp_syscall_resolve_name_arch(arch.token, watched.name) < 0) {
        for (const Numbered& call : filter.calls) {
          if (call.watched == &watched &&
              call.audit == (arch.audit ? arch.audit : ::seccomp_arch_native())) {
            added.insert({call.audit, call.number});
          }
        }
      }
    }
  }
  const std::vector<std::uint64_t> values = telling_values();
  std::size_t differences = 0;
  for (const Architecture& arch : kServed) {
    const std::uint32_t audit = arch.audit != 0 ? arch.audit : ::seccomp_arch_native();
    for (std::uint32_t number = arch.first; number < arch.first + 1024; ++number) {
      for (const std::uint64_t first : values) {
        for (const std::uint64_t second : values) {
          seccomp_data data{};
          data.arch = audit;
          data.nr = static_cast<int>(number);
          data.args[0] = first;
          data.args[1] = second;
          const bool ours = notifies(filter.code, data);
          const bool theirs = notifies(library, data);
          const bool upper_half = (first >> 32) != 0 || (second >> 32) != 0;
          // The two directions are judged differently. A call that only the library's program
          // sends on is always a failure; one that only ours sends on is accepted when an argument
          // has its upper half set or the call was added by number.
          if (theirs && !ours) {
            ADD_FAILURE() << "passes unseen: architecture " << audit << ", call " << number
                          << ", arguments " << first << ", " << second;
          } else if (ours && !theirs && !upper_half && added.count({audit, number}) == 0) {
            ADD_FAILURE() << "sent on needlessly: architecture " << audit << ", call " << number
                          << ", arguments " << first << ", " << second;
          }
          differences += ours != theirs ? 1 : 0;
          // Accepted differences are counted too, so the count alone must not end the test; it
          // stops early only once something has failed, to keep the output short.
          if (differences > 20 && HasFailure()) {
            return;
          }
        }
      }
    }
  }
}

// What the kernel reads as an int is what the filter tests: an upper half set above setns's
// "any type" or an ioctl's request hides nothing.
TEST(OutsideHomeFilter, AnUpperHalfHidesNoIntArgument) {
  const Filter& filter = the_filter();
  ASSERT_TRUE(filter.failure.empty()) << filter.failure;
  for (const Numbered& call : filter.calls) {
    seccomp_data data{};
    data.arch = call.audit;
    data.nr = static_cast<int>(call.number);
    const std::uint64_t upper = std::uint64_t{0xdead} << 32;
    switch (call.watched->call) {
      case Call::kSetns:
        data.args[1] = upper;
        break;
      case Call::kIoctl:
        data.args[1] = upper | static_cast<std::uint32_t>(FS_IOC_SETFLAGS);
        break;
      case Call::kSocketcall:
        data.args[0] = upper | SYS_BIND;
        break;
      case Call::kClone:
      case Call::kUnshare:
        data.args[0] = upper | CLONE_NEWNS;
        break;
      case Call::kPtrace:
        data.args[0] = upper | PTRACE_ATTACH;
        break;
      // The remaining calls are sent on whatever their arguments, so zeros do.
      default:
        break;
    }
    EXPECT_TRUE(notifies(filter.code, data)) << call.watched->name << " on " << call.audit;
    EXPECT_EQ(watched_call(filter, call.audit, static_cast<int>(call.number)), call.watched);
  }
}

TEST(OutsideHomeFilter, LetsThroughWhatItDoesNotWatch) {
  const Filter& filter = the_filter();
  ASSERT_TRUE(filter.failure.empty()) << filter.failure;
  seccomp_data data{};
  data.arch = kServed.front().audit != 0 ? kServed.front().audit : ::seccomp_arch_native();
  for (const char* name : {"read", "write", "getpid", "close"}) {
    data.nr = ::seccomp_syscall_resolve_name(name);
    EXPECT_FALSE(notifies(filter.code, data)) << name;
    EXPECT_EQ(watched_call(filter, data.arch, data.nr), nullptr) << name;
  }
  // Another architecture's calls, whatever their numbers, run no call watched here.
  data.arch = AUDIT_ARCH_S390X;
  for (const Numbered& call : filter.calls) {
    data.nr = static_cast<int>(call.number);
    EXPECT_FALSE(notifies(filter.code, data)) << call.watched->name;
  }
}

// Tables far larger than today's: subtrees too long for a conditional jump are jumped over all
// the same, and a program longer than the kernel takes is refused with the reason.
TEST(OutsideHomeFilter, AnyTableItTakesReachesEveryCallAndTooLargeAOneIsRefused) {
  // The table entries keep pointers to these two.
  static constexpr Watched kPlain{"open", Call::kOpen};
  static constexpr Watched kTested{"ioctl", Call::kIoctl};
  std::vector<Numbered> calls;
  for (std::uint32_t number = 0; number < 2400; number += 2) {
    // The numbers rise, as program_for requires, and are all even, so each odd number is a gap
    // that must pass. Multiples of 10 get the entry with an argument test: 0, 10, 20 and so on,
    // 240 of the 1200.
    calls.push_back(Numbered{AUDIT_ARCH_X86_64, number, number % 10 == 0 ? &kTested : &kPlain});
  }
  const std::vector<sock_filter> code = program_for(calls);
  seccomp_data data{};
  data.arch = AUDIT_ARCH_X86_64;
  // This request satisfies the ioctl test, so plain and tested entries alike must notify in the
  // loop.
  data.args[1] = static_cast<std::uint32_t>(FS_IOC_SETFLAGS);
  for (std::uint32_t number = 0; number < 2401; ++number) {
    data.nr = static_cast<int>(number);
    ASSERT_EQ(notifies(code, data), number % 2 == 0 && number < 2400) << number;
  }
  // Number 10 is a tested entry, and with request 0 it must pass: its argument test is still
  // applied in so large a program.
  data.nr = 10;
  data.args[1] = 0;
  EXPECT_FALSE(notifies(code, data));

  // This brings the table to 3000 calls, still in order.
  for (std::uint32_t number = 2400; number < 6000; number += 2) {
    calls.push_back(Numbered{AUDIT_ARCH_X86_64, number, &kPlain});
  }
  try {
    program_for(calls);
    ADD_FAILURE() << "a program of " << calls.size() << " calls was taken";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find("more than BPF allows"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace platform::posix::watch_filter
