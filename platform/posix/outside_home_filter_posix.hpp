#pragma once

// The seccomp filter of the outside-home watch, and the table that its notifications are read
// by. Linux builds with libseccomp only.

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::posix::watch_filter {

// How the watcher reads each watched call.
enum class Call : std::uint8_t {
  kOpen,
  kOpenat,
  kOpenat2,
  kCreat,
  kMkdir,
  kMkdirat,
  kMknod,
  kMknodat,
  kUnlink,
  kUnlinkat,
  kRmdir,
  kRename,
  kRenameat,
  kLink,
  kLinkat,
  kSymlink,
  kSymlinkat,
  kTruncate,
  kFtruncate,
  kChmod,
  kFchmod,
  kFchmodat,
  kFchmodat2,
  kChown,
  kLchown,
  kFchown,
  kFchownat,
  kUtime,
  kFutimesat,
  kUtimensat,
  kSetxattr,
  kLsetxattr,
  kFsetxattr,
  kSetxattrat,
  // A file's attribute flags set by path (file_setattr).
  kFileSetattr,
  // Read: the program, and the interpreters the kernel opens for it.
  kExecve,
  kExecveat,
  // A socket's path made by bind; socketcall is x86's older way to call it.
  kBind,
  kSocketcall,
  // A file's attribute flags (immutable, append-only, ...) set on a descriptor, by the ioctl
  // requests that set them only.
  kIoctl,
  // Paths may then lead into another root.
  kChroot,
  // A call whose use alone is noted as not watched.
  kUnseen,
  // Noted as not watched when it attaches to another process, through which anything can be
  // reached.
  kPtrace,
  // Noted as not watched when they make a new mount namespace.
  kUnshare,
  kClone,
  kClone3,
  kSetns,
};

struct Watched {
  const char* name;
  Call call;
  // The number on every architecture (the same since the tables were unified), for a call that
  // libseccomp may not know yet; 0 for none.
  int number = 0;
  // Its number on x86, for a call that libseccomp takes there for a form of socketcall only.
  int x86 = 0;
};

// Every call the filter sends on, by name.
std::span<const Watched> watched_calls() noexcept;

// The bit of an x32 program's call numbers, on x86_64's architecture number.
constexpr std::uint32_t kX32Bit = 0x40000000u;

// A watched call as the kernel numbers it on one architecture (x32's numbers carry their bit).
struct Numbered {
  std::uint32_t audit;
  std::uint32_t number;
  const Watched* watched;

  friend bool operator<(const Numbered& a, const Numbered& b) noexcept {
    return a.audit != b.audit ? a.audit < b.audit : a.number < b.number;
  }
};

// The filter and the table to read its notifications by.
struct Filter {
  std::vector<sock_filter> code;
  sock_fprog program{};
  // Sorted.
  std::vector<Numbered> calls;
  // Why there is no filter; empty when there is one.
  std::string failure;
};

// Built on first use, the same for every run of this process, and never changed after.
const Filter& the_filter();

// The watched call that `number` is on the architecture `audit`; null for a call not watched.
const Watched* watched_call(const Filter& filter, std::uint32_t audit, int number) noexcept;

// The program that sends on every call of `calls` (sorted) on its architecture, whose
// arguments show what the watch looks for (see Call), and lets every other call through.
// Throws Error when the program would be longer than the kernel takes.
std::vector<sock_filter> program_for(std::span<const Numbered> calls);

}  // namespace platform::posix::watch_filter
