// Starting a child on Windows: suspended, with a console of its own and no window, in a job
// object of its own that ends everything in it when its last handle closes (also when the suite
// is killed), with only its three pipe ends inherited and the program started as given (no
// search, no ".exe" added); only once it is in the job is it let run. Windows has no request to
// end that binds a program, so the child is only ever ended, with its job, at once.

#include "platform/windows/spawn_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/child_run.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/windows_command_line.hpp"
#include "platform/windows/environment_windows.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win32_error.hpp"

namespace platform::windows {
namespace {

// What the job's processes exit with when we end them; never reported, since such a run ends in
// TimedOut or an interrupt.
constexpr UINT kEndedByUs = 1;

// How long a wait on a process or job may take at once, and in all once the job has been ended.
constexpr DWORD kEndAfterKillMs =
    static_cast<DWORD>(std::chrono::milliseconds(detail::kEndAfterKill).count());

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
  const std::optional<std::wstring> wide = try_to_utf16(program);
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
  return to_utf8(full);
}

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

// How the child is placed with respect to consoles: always with a console of its own, without a
// window, which the console programs it starts share. On ours, it would get our console's
// Ctrl-C, Ctrl-Break and closing on its own, racing the run that ends it through its job. With
// no console at all, a console program that it starts without handing it handles (a shim, or
// cmd.exe running a batch file) would get a new console and write there instead of into our
// pipes: the verdict would then hang on whether the suite itself had a console. The console
// costs a console host process per run.
constexpr DWORD kConsoleFlag = CREATE_NO_WINDOW;

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : job_(std::move(other.job_)),
      process_(std::move(other.process_)),
      waited_(std::exchange(other.waited_, true)) {}

ChildProcess::~ChildProcess() {
  if (!waited_ && process_.valid()) {
    kill();
    static_cast<void>(::WaitForSingleObject(process_.get(), kEndAfterKillMs));
  }
}

// Windows has no request to end that a program must heed, so asking and killing are the same
// here. The child itself is ended too, in case it never got into the job.
void ChildProcess::kill() const noexcept {
  // An empty handle is INVALID_HANDLE_VALUE, which Win32 takes for this very process.
  if (job_.valid()) {
    static_cast<void>(::TerminateJobObject(job_.get(), kEndedByUs));
  }
  if (process_.valid()) {
    static_cast<void>(::TerminateProcess(process_.get(), kEndedByUs));
  }
}

bool ChildProcess::wait_exited(std::chrono::steady_clock::time_point until,
                               const std::string& program) const {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const auto timeout = static_cast<DWORD>(
        std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kEndAfterKillMs));
    const DWORD waited = ::WaitForSingleObject(process_.get(), timeout);
    if (waited == WAIT_OBJECT_0) {
      return true;
    }
    if (waited != WAIT_TIMEOUT) {
      throw win32_error(::GetLastError(), "wait for", program);
    }
    if (left.count() <= 0) {
      return false;
    }
  }
}

DWORD ChildProcess::wait(const std::string& program) {
  const DWORD waited = ::WaitForSingleObject(process_.get(), INFINITE);
  if (waited != WAIT_OBJECT_0) {
    throw win32_error(::GetLastError(), "wait for", program);
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_.get(), &code)) {
    throw win32_error(::GetLastError(), "read the exit code of", program);
  }
  waited_ = true;
  return code;
}

std::size_t ChildProcess::end_job_rest(const std::string& program) const {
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

// Starts the child suspended, puts it into a job of its own and only then lets it run, so that
// nothing it starts can escape the job. Only the three given handles are inherited.
ChildProcess spawn(const Command& command, HANDLE input, HANDLE output, HANDLE errors) {
  const std::string& program = command.program;
  std::wstring application = to_utf16(program, "start");
  std::wstring command_line = to_utf16(windows_command_line(program, command.args), "start");
  std::wstring environment = environment_block(environment_entries(), command.env);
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

}  // namespace platform::windows
