#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/child_process.hpp"
#include "platform/windows/unique_handle.hpp"

namespace platform::windows {

// A started child in its job, until it has been waited for. Should it not be (an error on the
// way), the destructor ends the job's processes and the child.
class ChildProcess {
 public:
  ChildProcess(UniqueHandle job, UniqueHandle process) noexcept
      : job_(std::move(job)), process_(std::move(process)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  HANDLE job() const noexcept { return job_.get(); }
  HANDLE process() const noexcept { return process_.get(); }

  // Ends the child and everything in its job, at once. Never fails.
  void kill() const noexcept;

  // Whether the child has exited by `until`. Throws Error.
  bool wait_exited(std::chrono::steady_clock::time_point until, const std::string& program) const;

  // Waits for the child to end and returns its exit code. Throws Error.
  DWORD wait(const std::string& program);

  // Once the child has exited: ends what is still in its job and waits until the job is empty;
  // how many that was (the job lists no command lines). Throws Error.
  std::size_t end_job_rest(const std::string& program) const;

 private:
  // Declared first, so that it closes last: by then the child has been ended or waited for.
  UniqueHandle job_;
  UniqueHandle process_;
  bool waited_ = false;
};

// Why `program` is refused, or nullopt: a batch file, which cmd.exe would run, reading its path
// and arguments again by rules of its own.
std::optional<std::string> refuse_batch_file(std::string_view program);

// Starts `command` (its environment changes applied to this process's environment, read now)
// with the given handles as its standard input, output and error, in a job object of its own
// and a hidden console of its own, inheriting only those three handles, the program started as
// given (no search, no ".exe" added). Throws Error naming what failed: a folder and a file that
// is no program say so.
ChildProcess spawn(const Command& command, HANDLE input, HANDLE output, HANDLE errors);

}  // namespace platform::windows
