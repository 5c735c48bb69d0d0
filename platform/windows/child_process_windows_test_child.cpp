// A small program that the Windows-only child-process tests start (the contract that holds on
// every system runs core/child_process_test_child.cpp), doing what its first argument
// says and telling on standard output what it saw, in UTF-8:
//   args ARG...             each argument as its C runtime split it, each followed by a NUL
//   process-args ARG...     each argument as process_arguments gives it, each followed by a NUL
//   env NAME...             each entry of its environment whose name is NAME in any spelling,
//                           each followed by a NUL
//   exit CODE               exits with CODE (decimal, or hexadecimal after 0x)
//   raise CODE              raises the exception CODE and leaves it unhandled
//   write-to HANDLE         writes "leaked" to the handle with that (hexadecimal) value
//   grandchild              starts "sleep 60000" that shares its standard output, writes that
//                           one's process id and a line feed, and exits
//   console-child           starts "args hello" as a shim does (no STARTF_USESTDHANDLES, no
//                           inherited handles, no console flags), so that it finds its
//                           output through the console it shares with us; waits for it
//   sleep MS                writes "sleeping\n" and sleeps
//   nest DIR                writes its process id to DIR\nest.pid, then runs "sleep-pid
//                           DIR\sleeper.pid" through run_captured
//   sleep-pid FILE          writes its process id to FILE and sleeps a minute
//   end-by CAUSE            calls end_process_by with a request of that console control event,
//                           or with a report reader gone for "reader-gone"; exits with 0 if
//                           that returns
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/interrupt.hpp"
#include "platform/core/process_arguments.hpp"

namespace {

std::string utf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(bytes.size() < (1u << 20) ? bytes.size() : (1u << 20));
    if (!::WriteFile(handle, bytes.data(), size, &written, nullptr)) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool write_out(std::string_view bytes) {
  return write_all(::GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

unsigned long number(const wchar_t* text) {
  return std::wcstoul(text, nullptr, 0);
}

int args(int argc, wchar_t** argv) {
  std::string out;
  for (int i = 2; i < argc; ++i) {
    out += utf8(argv[i]);
    out += '\0';
  }
  return write_out(out) ? 0 : 1;
}

int process_args() {
  const std::vector<std::string> words = platform::process_arguments(0, nullptr);
  std::string out;
  for (std::size_t i = 2; i < words.size(); ++i) {
    out += words[i];
    out += '\0';
  }
  return write_out(out) ? 0 : 1;
}

int env(int argc, wchar_t** argv) {
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) {
    return 1;
  }
  std::string out;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const std::wstring_view name = text.substr(0, text.find(L'=', 1));
    for (int i = 2; i < argc; ++i) {
      if (::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), argv[i], -1, TRUE) ==
          CSTR_EQUAL) {
        out += utf8(text);
        out += '\0';
      }
    }
  }
  ::FreeEnvironmentStringsW(block);
  return write_out(out) ? 0 : 1;
}

int grandchild() {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) {
    return 1;
  }
  std::wstring command_line = L"\"" + std::wstring(self) + L"\" sleep 60000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &started)) {
    return 1;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return write_out(std::to_string(started.dwProcessId) + "\n") ? 0 : 1;
}

int console_child() {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) {
    return 1;
  }
  std::wstring command_line = L"\"" + std::wstring(self) + L"\" args hello";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
    return 1;
  }
  ::CloseHandle(started.hThread);
  const DWORD waited = ::WaitForSingleObject(started.hProcess, 60'000);
  ::CloseHandle(started.hProcess);
  return waited == WAIT_OBJECT_0 ? 0 : 1;
}

// Writes the process id to `path` whole: written beside it, then renamed into place, so that a
// reader never sees a part of it.
bool write_pid(const std::wstring& path) {
  const std::wstring partial = path + L".partial";
  const HANDLE file =
      ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  const bool written = write_all(file, std::to_string(::GetCurrentProcessId()));
  return ::CloseHandle(file) && written &&
         ::MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int nest(const std::wstring& dir) {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH || !write_pid(dir + L"\\nest.pid")) {
    return 1;
  }
  platform::Command command;
  command.program = utf8(self);
  command.args = {"sleep-pid", utf8(dir + L"\\sleeper.pid")};
  try {
    return platform::run_captured(command).status.success() ? 0 : 1;
  } catch (const std::exception& error) {
    write_all(::GetStdHandle(STD_ERROR_HANDLE), error.what());
    return 1;
  }
}

}  // namespace

// MinGW does not treat wmain like main: falling off its end is undefined, so every path
// returns.
int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    return 2;
  }
  const std::wstring_view mode = argv[1];
  if (mode == L"args") {
    return args(argc, argv);
  }
  if (mode == L"process-args") {
    return process_args();
  }
  if (mode == L"env") {
    return env(argc, argv);
  }
  if (mode == L"exit" && argc == 3) {
    ::ExitProcess(static_cast<UINT>(number(argv[2])));
  }
  if (mode == L"raise" && argc == 3) {
    // Ends as an exception that nothing handles, with its code as the exit code, but without
    // the debugger that wine starts for one (it ignores the error mode), which can hang the test
    // on a machine without a display.
    ::SetUnhandledExceptionFilter(
        [](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
    ::RaiseException(static_cast<DWORD>(number(argv[2])), EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 2;
  }
  if (mode == L"write-to" && argc == 3) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number(argv[2])));
    DWORD written = 0;
    return ::WriteFile(handle, "leaked", 6, &written, nullptr) ? 0 : 3;
  }
  if (mode == L"grandchild") {
    return grandchild();
  }
  if (mode == L"console-child") {
    return console_child();
  }
  if (mode == L"sleep" && argc == 3) {
    if (!write_out("sleeping\n")) {
      return 1;
    }
    ::Sleep(static_cast<DWORD>(number(argv[2])));
    return 0;
  }
  if (mode == L"nest" && argc == 3) {
    return nest(argv[2]);
  }
  if (mode == L"sleep-pid" && argc == 3) {
    if (!write_pid(argv[2])) {
      return 1;
    }
    ::Sleep(60'000);
    return 0;
  }
  if (mode == L"end-by" && argc == 3) {
    const std::wstring_view cause = argv[2];
    platform::end_process_by(cause == L"reader-gone"
                                 ? platform::Interrupt::report_reader_gone()
                                 : platform::Interrupt::request(static_cast<int>(number(argv[2]))));
    return 0;
  }
  return 2;
}
