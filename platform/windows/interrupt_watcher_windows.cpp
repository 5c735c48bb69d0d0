#include <io.h>
#include <windows.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/interrupt_watcher.hpp"
#include "platform/core/run_control.hpp"
#include "platform/windows/interrupt_watcher_windows.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/win32_error.hpp"

namespace platform {

namespace {

using windows::UniqueHandle;
using windows::win32_error;

// How often a report that goes to a pipe is looked at for its reader having gone.
constexpr DWORD kReportLookMs = 200;

// What the console control handler hands to the watcher's thread.
struct Requests {
  // Set for each event that arrives.
  UniqueHandle arrived;
  std::mutex mutex;
  // The events that arrived and were not taken yet.
  std::vector<DWORD> events;
};

// The system calls a console control handler on a thread of its own, with the event and nothing
// else, so the handler finds the live watcher's requests here: the one process-wide state of the
// backend, which a console control handler cannot do without. Taken under the lock, a reference
// keeps them alive while the handler uses them.
struct RequestSlot {
  std::mutex mutex;
  std::shared_ptr<Requests> requests;
};

RequestSlot& request_slot() {
  static RequestSlot slot;
  return slot;
}

bool ends_the_session(DWORD event) noexcept {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

}  // namespace

namespace windows {

BOOL WINAPI on_console_control_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !ends_the_session(event)) {
    return FALSE;
  }
  std::shared_ptr<Requests> requests;
  {
    const std::lock_guard<std::mutex> lock(request_slot().mutex);
    requests = request_slot().requests;
  }
  if (!requests) {
    // The watcher has just gone: the system's own handler ends the process.
    return FALSE;
  }
  try {
    const std::lock_guard<std::mutex> lock(requests->mutex);
    requests->events.push_back(event);
  } catch (...) {
    // Out of memory or a lock that failed: without the run's cleanup, the system's handler ends
    // the process.
    return FALSE;
  }
  static_cast<void>(::SetEvent(requests->arrived.get()));
  if (ends_the_session(event)) {
    // The system ends the process as soon as this returns, and otherwise when its time for the
    // event runs out (some seconds). Until then the run ends its cases and removes their homes,
    // and the process ends itself (end_process_by) once it has.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace windows

namespace {

// Windows tells a writer that its pipe's reader has gone only when it writes, and the report
// may have nothing to write for a long while. The pipe's state tells it without writing:
// NtQueryInformationFile's FilePipeLocalInformation (documented with the driver kit, whose
// FILE_PIPE_LOCAL_INFORMATION and IO_STATUS_BLOCK are spelt out here), which needs no more
// access than an anonymous pipe's writing end has. Looked up at run time, as ntdll is no import
// library of ours.
struct PipeLocalInformation {
  ULONG type;
  ULONG configuration;
  ULONG maximum_instances;
  ULONG current_instances;
  ULONG inbound_quota;
  ULONG read_data_available;
  ULONG outbound_quota;
  ULONG write_quota_available;
  ULONG state;
  ULONG end;
};

struct IoStatusBlock {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};

using QueryInformationFile = LONG(NTAPI*)(HANDLE, IoStatusBlock*, void*, ULONG, int);

constexpr int kFilePipeLocalInformation = 24;
// The other end disconnected (a server's) or closed its handle.
constexpr ULONG kPipeDisconnected = 1;
constexpr ULONG kPipeClosing = 4;

QueryInformationFile query_information_file() noexcept {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) {
    return nullptr;
  }
  const FARPROC found = ::GetProcAddress(ntdll, "NtQueryInformationFile");
  return found == nullptr
             ? nullptr
             : reinterpret_cast<QueryInformationFile>(reinterpret_cast<void (*)()>(found));
}

// The state of the pipe behind `handle`, or nullopt when it is no pipe or cannot be asked.
std::optional<ULONG> pipe_state(QueryInformationFile query, HANDLE handle) noexcept {
  IoStatusBlock io{};
  PipeLocalInformation information{};
  if (query == nullptr ||
      query(handle, &io, &information, sizeof information, kFilePipeLocalInformation) < 0) {
    return std::nullopt;
  }
  return information.state;
}

// Whether the pipe behind `handle` has lost its reader.
bool reader_gone(QueryInformationFile query, HANDLE handle) noexcept {
  const std::optional<ULONG> state = pipe_state(query, handle);
  return state && (*state == kPipeDisconnected || *state == kPipeClosing);
}

}  // namespace

struct InterruptWatcher::State {
  RunControl& control;
  std::shared_ptr<Requests> requests;
  UniqueHandle stop;
  // The report's handle when it is a pipe whose state can be asked, looked at for its reader
  // going away; else null.
  HANDLE report = nullptr;
  QueryInformationFile query = query_information_file();
  bool handler_installed = false;
  // Runs control.interrupt(), which may wait, while the watching thread stays free to take a
  // second event. Joined by the watching thread before it ends.
  std::jthread cleaner;
  std::jthread watcher;

  explicit State(RunControl& run_control) : control(run_control) {}

  void watch() noexcept {
    for (;;) {
      const HANDLE handles[] = {stop.get(), requests->arrived.get()};
      const DWORD waited =
          ::WaitForMultipleObjects(2, handles, FALSE, report != nullptr ? kReportLookMs : INFINITE);
      if (waited == WAIT_OBJECT_0 || waited == WAIT_FAILED) {
        // A wait that fails leaves nothing to watch with; the run ends as it would have, and
        // a later event gets the system's handler once the watcher has gone.
        break;
      }
      if (waited == WAIT_TIMEOUT) {
        if (reader_gone(query, report)) {
          // Looked at once: nobody reads the report any more, so nobody waits for the cases
          // either; they end as on an interrupt, without waiting for a write to fail first.
          report = nullptr;
          if (!control.interrupted() && !cleaner.joinable()) {
            start_cleanup(Interrupt::report_reader_gone());
          }
        }
        continue;
      }
      std::vector<DWORD> events;
      {
        const std::lock_guard<std::mutex> lock(requests->mutex);
        events.swap(requests->events);
      }
      for (const DWORD event : events) {
        if (!control.interrupted() && !cleaner.joinable()) {
          start_cleanup(Interrupt::request(static_cast<int>(event)));
        } else {
          // Asked again: the grace is skipped (on Windows there is none to skip, since asking
          // to end is ending), but the cases still end as usual, removing their homes.
          control.kill_all(Interrupt::request(static_cast<int>(event)));
        }
      }
    }
    if (cleaner.joinable()) {
      cleaner.join();
    }
  }

  void start_cleanup(Interrupt cause) noexcept {
    try {
      cleaner = std::jthread([this, cause] { control.interrupt(cause); });
    } catch (const std::system_error&) {
      // Without a helper thread the cleanup runs here; a second event waits until it is over.
      try {
        control.interrupt(cause);
      } catch (...) {
        control.kill_all(cause);
      }
    }
  }

  // Puts back what the constructor changed; the handler may still be running, but finds no
  // requests from now on.
  void release() noexcept {
    {
      const std::lock_guard<std::mutex> lock(request_slot().mutex);
      if (request_slot().requests == requests) {
        request_slot().requests.reset();
      }
    }
    if (handler_installed) {
      static_cast<void>(::SetConsoleCtrlHandler(windows::on_console_control_event, FALSE));
      handler_installed = false;
    }
  }
};

InterruptWatcher::InterruptWatcher(RunControl& control, std::FILE* report)
    : state_(std::make_unique<State>(control)) {
  State& state = *state_;
  // A memory stream has no descriptor (-1), and is no pipe to watch.
  const int report_fd = report != nullptr ? ::_fileno(report) : -1;
  if (report_fd >= 0) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(report_fd));
    if (handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_PIPE &&
        pipe_state(state.query, handle)) {
      state.report = handle;
    }
  }
  state.requests = std::make_shared<Requests>();
  // Auto-reset: each wake takes every event that arrived before it.
  state.requests->arrived = UniqueHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  state.stop = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state.requests->arrived.valid() || !state.stop.valid()) {
    throw win32_error(::GetLastError(), "create the interrupt watcher's events");
  }
  {
    const std::lock_guard<std::mutex> lock(request_slot().mutex);
    if (request_slot().requests) {
      throw Error(ErrorKind::kAlreadyExists, "watch for console control events", {},
                  "another run in this process watches them already");
    }
    request_slot().requests = state.requests;
  }
  try {
    // Handlers added later run first, so this one comes before the system's, which would end
    // the process. A Ctrl-C that the process was set to ignore when it started (a parent that
    // started it in a new process group, or SetConsoleCtrlHandler(NULL, TRUE)) reaches no
    // handler and stays ignored.
    if (!::SetConsoleCtrlHandler(windows::on_console_control_event, TRUE)) {
      throw win32_error(::GetLastError(), "take over the console control events");
    }
    state.handler_installed = true;
    try {
      state.watcher = std::jthread([&state] { state.watch(); });
    } catch (const std::system_error& error) {
      throw Error(ErrorKind::kOther, "start the interrupt watcher thread", {}, error.what());
    }
  } catch (...) {
    state.release();
    throw;
  }
}

InterruptWatcher::~InterruptWatcher() {
  // No event is taken from here on: one that arrives now finds no requests and gets the
  // system's handler, as it would once the run has ended.
  state_->release();
  if (!::SetEvent(state_->stop.get())) {
    // The watcher cannot be told to stop; joining it would hang the run's end for good. This
    // only fails for a broken handle, which the constructor ruled out.
    std::terminate();
  }
  state_->watcher.join();
  // The last look at the report, for a reader that went away since the watcher's last one: the
  // run then ends as if it had been seen in time.
  State& state = *state_;
  if (state.report != nullptr && !state.control.interrupted() &&
      reader_gone(state.query, state.report)) {
    try {
      state.control.interrupt(Interrupt::report_reader_gone());
    } catch (...) {
      state.control.kill_all(Interrupt::report_reader_gone());
    }
  }
}

}  // namespace platform
