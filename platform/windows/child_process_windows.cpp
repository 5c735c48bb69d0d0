// The Windows side of run_captured (whose policy is in core/child_process.cpp): one
// WindowsChildRun per run. The child starts suspended, with a console of its own and no window,
// in a job object of its own that ends everything in it when its last handle closes (also when
// the suite is killed), with only its three pipe ends inherited and the program started as given
// (no search, no ".exe" added); only once it is in the job is it let run.
//
// Anonymous pipes cannot be overlapped, so the streams are named pipes of ours, and one thread,
// the case's own, serves the input, both outputs, the child's exit and the stop event with
// overlapped I/O and one wait for all of them. Windows has no request to end that binds a
// program, so asking the child to end and killing it both end its job at once; the grace after a
// time-out is left to whatever outside the job still holds the output.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/capture_outcome.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/child_run.hpp"
#include "platform/core/command_check.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/output_capture.hpp"
#include "platform/core/random.hpp"
#include "platform/core/run_control.hpp"
#include "platform/core/utf8.hpp"
#include "platform/core/windows_command_line.hpp"
#include "platform/windows/child_process_windows.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win32_error.hpp"

namespace platform {

namespace {

// The names of the exit codes that mean a program crashed or was ended from outside, as
// Windows' headers spell them. Such a code is an NTSTATUS: the exception that was not handled,
// or what the process was ended with.
struct StatusName {
  std::uint32_t code;
  std::string_view name;
};

constexpr StatusName kStatusNames[] = {
    {0x80000003, "STATUS_BREAKPOINT"},
    {0xC0000005, "STATUS_ACCESS_VIOLATION"},
    {0xC0000006, "STATUS_IN_PAGE_ERROR"},
    {0xC0000017, "STATUS_NO_MEMORY"},
    {0xC000001D, "STATUS_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "STATUS_NONCONTINUABLE_EXCEPTION"},
    {0xC000008C, "STATUS_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008E, "STATUS_FLOAT_DIVIDE_BY_ZERO"},
    {0xC0000090, "STATUS_FLOAT_INVALID_OPERATION"},
    {0xC0000091, "STATUS_FLOAT_OVERFLOW"},
    {0xC0000094, "STATUS_INTEGER_DIVIDE_BY_ZERO"},
    {0xC0000095, "STATUS_INTEGER_OVERFLOW"},
    {0xC0000096, "STATUS_PRIVILEGED_INSTRUCTION"},
    {0xC00000FD, "STATUS_STACK_OVERFLOW"},
    {0xC0000135, "STATUS_DLL_NOT_FOUND"},
    {0xC0000139, "STATUS_ENTRYPOINT_NOT_FOUND"},
    {0xC000013A, "STATUS_CONTROL_C_EXIT"},
    {0xC0000142, "STATUS_DLL_INIT_FAILED"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    // What __fastfail ends a process with, for a failed security check or a C++ runtime that
    // gives up (the Microsoft runtime's abort() exits with 3 instead).
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN, fail-fast"},
};

// Codes from here up have the NTSTATUS severity "warning" or "error": no program exits with
// one on purpose, so they are read as the system ending it.
constexpr std::int64_t kFirstStatusCode = 0x80000000;
constexpr std::int64_t kLastExitCode = 0xFFFFFFFF;

// "0xC0000005": eight upper-case hexadecimal digits, as Windows' documentation writes them.
std::string hex_code(std::uint32_t code) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) {
    text += kHex[(code >> shift) & 0xF];
  }
  return text;
}

}  // namespace

std::string ExitStatus::describe() const {
  std::string text = "exit status: " + std::to_string(code);
  if (code >= kFirstStatusCode && code <= kLastExitCode) {
    const auto status = static_cast<std::uint32_t>(code);
    text += " (";
    text += hex_code(status);
    for (const StatusName& known : kStatusNames) {
      if (known.code == status) {
        text += ", ";
        text += known.name;
      }
    }
    text += ')';
  }
  return text;
}

namespace windows {
namespace {

// The name of an entry: up to the first '=' after its first character, since the hidden entries
// ("=C:=C:\work") start with one.
std::wstring_view entry_name(std::wstring_view entry) noexcept {
  return entry.substr(0, entry.find(L'=', 1));
}

// Whether two names are one variable's, as the system's own look-up folds case. Names are far
// shorter than an int's range: the whole environment is limited to 32767 characters a variable.
bool same_name(std::wstring_view a, std::wstring_view b) noexcept {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool name_before(std::wstring_view a, std::wstring_view b) noexcept {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

struct EnvironmentStringsFreer {
  void operator()(wchar_t* block) const noexcept { ::FreeEnvironmentStringsW(block); }
};

}  // namespace

std::vector<std::wstring> environment_entries() {
  const std::unique_ptr<wchar_t, EnvironmentStringsFreer> block(::GetEnvironmentStringsW());
  if (!block) {
    throw win32_error(::GetLastError(), "read the environment");
  }
  std::vector<std::wstring> entries;
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    entries.emplace_back(entry);
    entry += entries.back().size() + 1;
  }
  return entries;
}

std::wstring environment_block(std::vector<std::wstring> entries,
                               const std::vector<EnvChange>& changes) {
  for (const EnvChange& change : changes) {
    const std::wstring name = to_utf16(change.name, "pass an environment variable to a child");
    auto same = [&name](const std::wstring& entry) { return same_name(entry_name(entry), name); };
    auto first = std::find_if(entries.begin(), entries.end(), same);
    if (change.value) {
      std::wstring entry = name + L'=' +
                           to_utf16(*change.value, "pass the value of environment variable " +
                                                       change.name + " to a child");
      if (first != entries.end()) {
        *first = std::move(entry);
        entries.erase(std::remove_if(std::next(first), entries.end(), same), entries.end());
      } else {
        entries.push_back(std::move(entry));
      }
    } else {
      entries.erase(std::remove_if(first, entries.end(), same), entries.end());
    }
  }
  // Stable, so that two spellings of one name that a parent handed down keep their order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return name_before(entry_name(a), entry_name(b));
                   });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // An empty environment is two NULs: the first ends an empty entry, the second the block.
  if (entries.empty()) {
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace windows

namespace {

using windows::UniqueHandle;
using windows::win32_error;

// What the job's processes exit with when we end them; never reported, since such a run ends in
// TimedOut or an interrupt.
constexpr UINT kEndedByUs = 1;

// A pipe holds this much before a writer waits: a chatty child then writes on while we copy,
// and each of our reads takes more at once.
constexpr DWORD kPipeSize = DWORD{1} << 20;

// Once killed, a process ends as soon as the system has taken it down; this long without that
// means something outside our reach holds it, and is said rather than waited on for ever.
constexpr DWORD kEndAfterKillMs = 60'000;

// Whether CreateProcessW would hand `program` to cmd.exe: a file name ending in ".bat" or ".cmd",
// in any case, once the trailing dots and spaces that Windows drops from a path are gone.
bool is_batch_file(std::string_view program) noexcept {
  const std::size_t slash = program.find_last_of("/\\:");
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    name.remove_suffix(1);
  }
  if (name.size() < 4) {
    return false;
  }
  std::string extension(name.substr(name.size() - 4));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return extension == ".bat" || extension == ".cmd";
}

// Whether `path` names a folder; false when that cannot be told.
bool is_directory(const std::string& path) noexcept {
  try {
    return file_kind(path) == FileKind::kDirectory;
  } catch (...) {
    return false;
  }
}

// `program` as the system makes it full before starting it ("." and ".." resolved, '/' turned
// into a backslash, trailing dots and spaces dropped); nullopt when that cannot be told.
std::optional<std::string> full_path_of(std::string_view program) {
  const std::optional<std::wstring> wide = windows::try_to_utf16(program);
  if (!wide || wide->empty() || wide->find(L'\0') != std::wstring::npos) {
    return std::nullopt;
  }
  std::wstring full(wide->size() + 16, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      return std::nullopt;
    }
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  return windows::to_utf8(full);
}

// cmd.exe would read a batch file's path and arguments again by rules of its own, so that
// something else could run: such a program is refused. The name is judged as given and as the
// system will have made it full, since "tool.bat/." or "tool.bat\x\.." start tool.bat.
std::optional<std::string> refuse_batch_file(std::string_view program) {
  if (!is_batch_file(program)) {
    const std::optional<std::string> full = full_path_of(program);
    if (!full || !is_batch_file(*full)) {
      return std::nullopt;
    }
  }
  return "a batch file is run by cmd.exe, which would read its path and arguments again, "
         "expanding %VARIABLES% and taking ^ & | < > as its own, so that something else could "
         "run; to run it anyway, start it through cmd.exe knowingly, as with "
         "BUILD_TARGET_RUNNER=\"cmd.exe /d /c\"";
}

// A manual-reset event, unset.
UniqueHandle make_event(const std::string& program) {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) {
    throw win32_error(::GetLastError(), "create an event for", program);
  }
  return event;
}

// One of the child's standard streams: our end, overlapped so that one thread can serve all
// three with a time limit and a stop, and the child's end, ordinary (a child may expect
// synchronous handles) and inheritable.
struct ChildPipe {
  UniqueHandle ours;
  UniqueHandle theirs;
};

enum class Direction { kToChild, kFromChild };

// Anonymous pipes cannot be overlapped, so each is a named pipe with a random name and room for
// one client, which we open right away: no one else can open it then, and should someone have
// opened it first, our open fails rather than leave them our child's stream.
ChildPipe make_child_pipe(Direction direction, const std::string& program) {
  const bool to_child = direction == Direction::kToChild;
  for (int attempt = 0;; ++attempt) {
    unsigned char random[16];
    fill_random(random, sizeof random);
    std::wstring name = L"\\\\.\\pipe\\apick-" + std::to_wstring(::GetCurrentProcessId()) + L'-';
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    for (const unsigned char byte : random) {
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    }
    ChildPipe pipe;
    pipe.ours = UniqueHandle(::CreateNamedPipeW(
        name.c_str(),
        (to_child ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
            FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeSize,
        kPipeSize, 0, nullptr));
    if (!pipe.ours.valid()) {
      const DWORD error = ::GetLastError();
      // Someone holds that name already (by chance, or to catch our output): draw another.
      if ((error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) && attempt < 8) {
        continue;
      }
      throw win32_error(error, "create a pipe for", program);
    }
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    // The attribute access lets the child ask about its pipe and change its mode, as it could
    // with an anonymous pipe's end.
    pipe.theirs = UniqueHandle(::CreateFileW(
        name.c_str(),
        to_child ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
        &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!pipe.theirs.valid()) {
      throw win32_error(::GetLastError(), "open a pipe for", program);
    }
    return pipe;
  }
}

// The child's standard input: the payload, written while the child runs. Any failure just ends
// the writing: a child is free to exit without reading its input.
class InputFeed {
 public:
  InputFeed(UniqueHandle pipe, std::string_view payload, const std::string& program)
      : pipe_(std::move(pipe)), rest_(payload), event_(make_event(program)) {
    overlapped_.hEvent = event_.get();
    if (rest_.empty()) {
      pipe_.close();
    }
  }
  InputFeed(const InputFeed&) = delete;
  InputFeed& operator=(const InputFeed&) = delete;
  ~InputFeed() { stop(); }

  // Until the payload is written or the writing has ended.
  bool open() const noexcept { return pipe_.valid(); }
  // A write is under way; event() is set when it is over.
  bool pending() const noexcept { return pending_; }
  HANDLE event() const noexcept { return event_.get(); }

  // Writes on: starts a write, or takes the one that is over and starts the next.
  void serve() noexcept {
    while (open()) {
      if (pending_) {
        DWORD written = 0;
        if (!::GetOverlappedResult(pipe_.get(), &overlapped_, &written, FALSE)) {
          if (::GetLastError() == ERROR_IO_INCOMPLETE) {
            return;
          }
          pending_ = false;
          pipe_.close();
          return;
        }
        pending_ = false;
        rest_.remove_prefix(written);
        if (rest_.empty()) {
          pipe_.close();
          return;
        }
      }
      // A write larger than the pipe waits until the child has read all but what fits.
      const auto size = static_cast<DWORD>(std::min<std::size_t>(rest_.size(), kPipeSize));
      if (!::WriteFile(pipe_.get(), rest_.data(), size, nullptr, &overlapped_) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        // ERROR_NO_DATA or ERROR_BROKEN_PIPE: the child closed its input or exited.
        pipe_.close();
        return;
      }
      // Done at once or not: the result is taken above, where the event is set either way.
      pending_ = true;
    }
  }

  // Gives up the rest; the pipe is closed once no write of ours uses the payload any more.
  void stop() noexcept {
    if (pending_) {
      static_cast<void>(::CancelIoEx(pipe_.get(), &overlapped_));
      DWORD written = 0;
      static_cast<void>(::GetOverlappedResult(pipe_.get(), &overlapped_, &written, TRUE));
      pending_ = false;
    }
    pipe_.close();
  }

 private:
  UniqueHandle pipe_;
  std::string_view rest_;
  UniqueHandle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

// One output of the child, read with one overlapped read at a time into an OutputCapture, which
// keeps a read error or memory running out as it says. Stays where it was made while a read is
// under way, which writes into it.
class StreamReader {
 public:
  StreamReader(UniqueHandle pipe, const std::string& program)
      : pipe_(std::move(pipe)), event_(make_event(program)) {
    overlapped_.hEvent = event_.get();
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() { cancel(); }

  // Until the stream has ended or failed.
  bool open() const noexcept { return pipe_.valid(); }
  // A read is under way; event() is set when it is over.
  bool pending() const noexcept { return pending_; }
  HANDLE event() const noexcept { return event_.get(); }

  // Takes the read that is over, if any, and starts reads until one has to wait, the stream
  // ends, or `budget` reads have come back at once (a writer faster than us would otherwise
  // keep this thread here); false in that last case, when more is waiting to be read.
  bool serve(int budget) noexcept {
    if (pending_ && !take_result(false)) {
      return true;
    }
    for (int reads = 0; open(); ++reads) {
      if (reads == budget) {
        return false;
      }
      if (!start_read()) {
        return true;
      }
      if (!take_result(false)) {
        return true;
      }
    }
    return true;
  }

  // Stops reading once what has already arrived is taken: a read under way is cancelled (what
  // it got is kept), then reads go on only while they come back at once, and for no more than a
  // full pipe holds, since something outside the job may still hold the pipe and write without
  // pause.
  void take_arrived() noexcept {
    cancel();
    for (std::size_t reads = 0; reads <= kPipeSize / detail::OutputCapture::kFirstRead && open();
         ++reads) {
      if (!start_read()) {
        return;
      }
      if (!take_result(false)) {
        cancel();
        return;
      }
    }
  }

  // What was read; the reader is spent.
  detail::Drained finish() noexcept {
    cancel();
    pipe_.close();
    return capture_.finish();
  }

 private:
  // Starts one read; false when there is nothing to wait for (the stream has ended or failed).
  bool start_read() noexcept {
    const std::span<char> room = capture_.room();
    if (!::ReadFile(pipe_.get(), room.data(), static_cast<DWORD>(room.size()), nullptr,
                    &overlapped_) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      end(::GetLastError());
      return false;
    }
    pending_ = true;
    return true;
  }

  // Takes the result of the read under way; false while it still waits. With `wait`, waits.
  bool take_result(bool wait) noexcept {
    DWORD got = 0;
    if (!::GetOverlappedResult(pipe_.get(), &overlapped_, &got, wait ? TRUE : FALSE)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_IO_INCOMPLETE) {
        return false;
      }
      pending_ = false;
      // A cancelled read may still have got bytes; none are lost by taking them.
      if (error == ERROR_OPERATION_ABORTED) {
        capture_.commit(got);
        return true;
      }
      end(error);
      return true;
    }
    pending_ = false;
    capture_.commit(got);
    return true;
  }

  // The stream is over: at its end (every writer closed it) or by a failure.
  void end(DWORD error) noexcept {
    if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF &&
        error != ERROR_PIPE_NOT_CONNECTED) {
      capture_.fail();
    }
    pipe_.close();
  }

  void cancel() noexcept {
    if (pending_) {
      static_cast<void>(::CancelIoEx(pipe_.get(), &overlapped_));
      static_cast<void>(take_result(true));
    }
  }

  UniqueHandle pipe_;
  UniqueHandle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  detail::OutputCapture capture_;
};

// Owns the attribute list that names the handles a child may inherit.
class HandleList {
 public:
  HandleList(std::vector<HANDLE> handles, const std::string& program)
      : handles_(std::move(handles)) {
    SIZE_T size = 0;
    // Only asks for the size, which is its way to fail.
    static_cast<void>(::InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
    storage_ = std::make_unique<unsigned char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      throw win32_error(::GetLastError(), "prepare to start", program);
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD error = ::GetLastError();
      ::DeleteProcThreadAttributeList(list_);
      throw win32_error(error, "prepare to start", program);
    }
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() { ::DeleteProcThreadAttributeList(list_); }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  // The list points into this vector, which must outlive it.
  std::vector<HANDLE> handles_;
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job of one child's own, which everything it starts joins too; when the last handle to it
// closes, whatever is still in it is ended, so that neither an error on our way nor a suite that
// is killed leaves a process behind. A crash in it ends the process at once instead of waiting
// on the system's error report.
UniqueHandle make_job(const std::string& program) {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) {
    throw win32_error(::GetLastError(), "create a job object for", program);
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    throw win32_error(::GetLastError(), "set up the job object for", program);
  }
  return job;
}

// A started child in its job, until it has been waited for. Should it not be (an error on the
// way), the destructor ends the job's processes and the child.
class ChildProcess {
 public:
  ChildProcess(UniqueHandle job, UniqueHandle process) noexcept
      : job_(std::move(job)), process_(std::move(process)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept
      : job_(std::move(other.job_)),
        process_(std::move(other.process_)),
        waited_(std::exchange(other.waited_, true)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() {
    if (!waited_ && process_.valid()) {
      kill();
      static_cast<void>(::WaitForSingleObject(process_.get(), kEndAfterKillMs));
    }
  }

  HANDLE job() const noexcept { return job_.get(); }
  HANDLE process() const noexcept { return process_.get(); }

  // Ends the child and everything in its job, at once: Windows has no request to end that a
  // program must heed, so asking and killing are the same here. The child itself is ended too,
  // in case it never got into the job.
  void kill() const noexcept {
    // An empty handle is INVALID_HANDLE_VALUE, which Win32 takes for this very process.
    if (job_.valid()) {
      static_cast<void>(::TerminateJobObject(job_.get(), kEndedByUs));
    }
    if (process_.valid()) {
      static_cast<void>(::TerminateProcess(process_.get(), kEndedByUs));
    }
  }

  // Waits for the child to end and returns how it ended. Throws Error.
  ExitStatus wait(const std::string& program) {
    const DWORD waited = ::WaitForSingleObject(process_.get(), INFINITE);
    if (waited != WAIT_OBJECT_0) {
      throw win32_error(::GetLastError(), "wait for", program);
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      throw win32_error(::GetLastError(), "read the exit code of", program);
    }
    waited_ = true;
    ExitStatus status;
    status.code = code;
    status.kind =
        status.code >= kFirstStatusCode ? ExitStatus::Kind::kTerminated : ExitStatus::Kind::kExited;
    return status;
  }

  // Waits, after kill(), for the child to be gone. Throws Error when it is not in time.
  // Once the child has exited: ends what is still in its job and waits until the job is empty;
  // how many that was (the job lists no command lines). Throws Error.
  std::size_t end_job_rest(const std::string& program) const {
    const DWORD waited = ::WaitForSingleObject(process_.get(), kEndAfterKillMs);
    if (waited != WAIT_OBJECT_0) {
      throw win32_error(waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : ::GetLastError(), "wait for",
                        program);
    }
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &info,
                                     sizeof info, nullptr)) {
      throw win32_error(::GetLastError(), "ask what is left in the job of", program);
    }
    // The child, which has exited, is no longer counted.
    const std::size_t left = info.ActiveProcesses;
    if (left == 0) {
      return 0;
    }
    static_cast<void>(::TerminateJobObject(job_.get(), kEndedByUs));
    for (DWORD slept = 0; slept < kEndAfterKillMs; slept += 10) {
      if (!::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &info,
                                       sizeof info, nullptr) ||
          info.ActiveProcesses == 0) {
        break;
      }
      ::Sleep(10);
    }
    return left;
  }

  void wait_killed(const std::string& program) const {
    const DWORD waited = ::WaitForSingleObject(process_.get(), kEndAfterKillMs);
    if (waited == WAIT_TIMEOUT) {
      throw Error(
          ErrorKind::kTimedOut, "end", program,
          "still running " + std::to_string(kEndAfterKillMs / 1000) + "s after it was terminated");
    }
  }

 private:
  // Declared first, so that it closes last: by then the child has been ended or waited for.
  UniqueHandle job_;
  UniqueHandle process_;
  bool waited_ = false;
};

// How the child is placed with respect to consoles: always with a console of its own, without a
// window, which the console programs it starts share. On ours, it would get our console's
// Ctrl-C, Ctrl-Break and closing on its own, racing the run that ends it through its job. With
// no console at all, a console program that it starts without handing it handles (a shim, or
// cmd.exe running a batch file) would get a new console and write there instead of into our
// pipes: the verdict would then hang on whether the suite itself had a console. The console
// costs a console host process per run.
constexpr DWORD kConsoleFlag = CREATE_NO_WINDOW;

// Starts the child suspended, puts it into a job of its own and only then lets it run, so that
// nothing it starts can escape the job. Only the three given handles are inherited.
ChildProcess spawn(const Command& command, HANDLE input, HANDLE output, HANDLE errors) {
  const std::string& program = command.program;
  std::wstring application = windows::to_utf16(program, "start");
  std::wstring command_line =
      windows::to_utf16(windows_command_line(program, command.args), "start");
  std::wstring environment =
      windows::environment_block(windows::environment_entries(), command.env);
  UniqueHandle job = make_job(program);
  const HandleList inherited({input, output, errors}, program);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = errors;
  startup.lpAttributeList = inherited.get();
  PROCESS_INFORMATION started{};
  // The program is named apart from the command line, so that it is started as given: no
  // search, and no ".exe" added to a name without one.
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT | kConsoleFlag,
                        environment.data(), nullptr, &startup.StartupInfo, &started)) {
    const DWORD error = ::GetLastError();
    // The system's words for a folder ("the handle is invalid", "access is denied") would send
    // the user looking in the wrong place.
    if (is_directory(program)) {
      throw Error(ErrorKind::kInvalidInput, "start", program, "is a directory, not a regular file",
                  static_cast<int>(error));
    }
    Error failure = win32_error(error, "start", program);
    if (error == ERROR_BAD_EXE_FORMAT) {
      // The system's text for it names the file "%1", which it leaves to the caller to fill.
      std::string text = failure.reason();
      if (const std::size_t at = text.find("%1"); at != std::string::npos) {
        text.replace(at, 2, "the file");
      }
      throw Error(failure.kind(), "start", program,
                  "not a program that Windows can run (" + text + ")", static_cast<int>(error));
    }
    throw failure;
  }
  UniqueHandle thread(started.hThread);
  ChildProcess child(std::move(job), UniqueHandle(started.hProcess));
  if (!::AssignProcessToJobObject(child.job(), child.process())) {
    throw win32_error(::GetLastError(), "put into its job object", program);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    throw win32_error(::GetLastError(), "resume", program);
  }
  return child;
}

// kOutgrown has no use here: one thread serves every stream with overlapped I/O.
enum class Wait { kReady, kStopped, kExpired };

using detail::Deadline;

// Milliseconds until `deadline` for a wait (INFINITE without one), at most a minute at once;
// nullopt once it has passed.
std::optional<DWORD> wait_timeout(Deadline deadline) {
  if (!deadline) {
    return INFINITE;
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return std::nullopt;
  }
  return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
}

// The run's three streams and the child's exit, served by the case's own thread.
class RunStreams {
 public:
  // `output_held` is told when the child's output is held after its exit; may be null.
  RunStreams(UniqueHandle out, UniqueHandle err, InputFeed& input, HANDLE stop,
             const std::string& program, OutputHeldSink* output_held)
      : out_(std::move(out), program),
        err_(std::move(err), program),
        input_(input),
        stop_(stop),
        held_(output_held) {}
  RunStreams(const RunStreams&) = delete;
  RunStreams& operator=(const RunStreams&) = delete;

  // Waits until the child has exited and both of its outputs have ended (whatever it started may
  // hold them open), `stop` is set or `deadline` passes.
  Wait serve(const ChildProcess& child, Deadline deadline, const std::string& program) {
    // How many reads one stream may take in a row before the others get their turn.
    constexpr int kReadsInARow = 16;
    for (;;) {
      input_.serve();
      const bool out_more = !out_.serve(kReadsInARow);
      const bool err_more = !err_.serve(kReadsInARow);
      if (held_.exited() && !out_.open() && !err_.open()) {
        return Wait::kReady;
      }
      std::optional<DWORD> timeout = wait_timeout(deadline);
      if (!timeout) {
        return Wait::kExpired;
      }
      if (const std::optional<Clock::time_point> held_at =
              held_.check(out_.open() || err_.open())) {
        const std::optional<DWORD> until_check = wait_timeout(*held_at);
        timeout = std::min(*timeout, until_check.value_or(0));
      }
      if (out_more || err_more) {
        // Only a look at the stop and the child: there is more to read right away.
        timeout = 0;
      }
      HANDLE handles[5];
      DWORD count = 0;
      handles[count++] = stop_;
      const bool watch_exit = !held_.exited();
      if (watch_exit) {
        handles[count++] = child.process();
      }
      if (out_.pending()) {
        handles[count++] = out_.event();
      }
      if (err_.pending()) {
        handles[count++] = err_.event();
      }
      if (input_.pending()) {
        handles[count++] = input_.event();
      }
      const DWORD waited = ::WaitForMultipleObjects(count, handles, FALSE, *timeout);
      if (waited == WAIT_FAILED) {
        throw win32_error(::GetLastError(), "wait for", program);
      }
      if (waited == WAIT_OBJECT_0) {
        return Wait::kStopped;
      }
      if (watch_exit && waited == WAIT_OBJECT_0 + 1) {
        held_.child_exited();
      }
      // Any other event: the streams look at their own results on the next round.
    }
  }

  // Once the run is over or stopped: what has already arrived is taken, and no I/O is left
  // under way.
  void finish() noexcept {
    input_.stop();
    out_.take_arrived();
    err_.take_arrived();
  }

  StreamReader& out() noexcept { return out_; }
  StreamReader& err() noexcept { return err_; }

 private:
  using Clock = std::chrono::steady_clock;

  StreamReader out_;
  StreamReader err_;
  InputFeed& input_;
  HANDLE stop_;
  detail::HeldOutputWatch held_;
};

detail::Served served(Wait waited) noexcept {
  switch (waited) {
    case Wait::kReady:
      break;
    case Wait::kStopped:
      return detail::Served::kCancelled;
    case Wait::kExpired:
      return detail::Served::kExpired;
  }
  return detail::Served::kOver;
}

class WindowsChildRun final : public detail::ChildRun {
 public:
  // `input`, `output` and `errors` are the pipes for the child's streams; the child's ends are
  // closed here once it holds them.
  WindowsChildRun(const Command& command, ChildPipe& input, ChildPipe& output, ChildPipe& errors)
      : program_(command.program),
        stop_(make_event(program_)),
        input_(
            std::move(input.ours),
            command.stdin_payload ? std::string_view(*command.stdin_payload) : std::string_view(),
            program_),
        streams_(std::move(output.ours), std::move(errors.ours), input_, stop_.get(), program_,
                 command.output_held),
        child_(spawn(command, input.theirs.get(), output.theirs.get(), errors.theirs.get())) {
    // From now on only the child holds these ends, so the reads end once it (and whatever it
    // started that shares them) has closed them.
    input.theirs.close();
    output.theirs.close();
    errors.theirs.close();
  }

  detail::Served serve(detail::Deadline until) override {
    return served(streams_.serve(child_, until, program_));
  }

  // Windows has no request to end that a program must heed: both ways end the job at once.
  // What it wrote before is still in the pipes, unless something outside the job keeps them
  // open, which the grace after a time-out bounds.
  void stop(StopHow) noexcept override { child_.kill(); }

  void cancel() noexcept override { static_cast<void>(::SetEvent(stop_.get())); }

  LeftRunning end_left_running() override {
    LeftRunning ended;
    ended.count = child_.end_job_rest(program_);
    return ended;
  }

  // Once it is gone, all it wrote is in the pipes.
  ExitStatus wait_for_exit() override {
    child_.wait_killed(program_);
    return child_.wait(program_);
  }

  std::pair<detail::Drained, detail::Drained> take_outputs() noexcept override {
    streams_.finish();
    return {streams_.out().finish(), streams_.err().finish()};
  }

 private:
  // Destroyed in reverse: the child and its job are ended first (should they still run), and
  // only then are the reads and the write cancelled.
  const std::string program_;
  const UniqueHandle stop_;
  InputFeed input_;
  RunStreams streams_;
  ChildProcess child_;
};

}  // namespace

namespace detail {

CommandRules command_rules() noexcept {
  return CommandRules{
      .utf8_only = true, .shown = windows::printable_utf8, .refuse_program = refuse_batch_file};
}

std::unique_ptr<ChildRun> start_child_run(const Command& command) {
  const std::string& program = command.program;
  ChildPipe input = make_child_pipe(Direction::kToChild, program);
  ChildPipe output = make_child_pipe(Direction::kFromChild, program);
  ChildPipe errors = make_child_pipe(Direction::kFromChild, program);
  return std::make_unique<WindowsChildRun>(command, input, output, errors);
}

}  // namespace detail

}  // namespace platform
