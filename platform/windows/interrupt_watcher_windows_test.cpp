#include "platform/windows/interrupt_watcher_windows.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/interrupt_watcher.hpp"
#include "platform/core/run_control.hpp"

namespace platform {
namespace {

using namespace std::literals;

// Generous for a loaded machine; the waits end as soon as what they wait for has happened.
constexpr auto kDeadline = 30s;

// Hands `event` to the handler as the system would, on a thread of its own. The system itself
// is not asked (GenerateConsoleCtrlEvent): it would send the event to every process on the
// console, the test's runner included, and under wine without a display there is no console.
BOOL deliver(DWORD event) {
  BOOL handled = FALSE;
  std::thread([&handled, event] { handled = windows::on_console_control_event(event); }).join();
  return handled;
}

bool wait_for(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Records how a registered stand-in for a child was asked to stop.
class StopLog {
 public:
  StopChild stopper() {
    return [this](StopHow how) {
      const std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(how);
    };
  }

  bool has(StopHow how) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::find(calls_.begin(), calls_.end(), how) != calls_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<StopHow> calls_;
};

TEST(InterruptWatcherWindows, TheFirstEventInterruptsTheRunAndASecondKills) {
  RunControl control;
  StopLog log;
  RunControl::Registration child = control.register_child(log.stopper(), [] {});
  {
    const InterruptWatcher watcher(control);
    EXPECT_TRUE(deliver(CTRL_BREAK_EVENT));
    ASSERT_TRUE(wait_for([&control] { return control.interrupted(); }));
    EXPECT_EQ(control.interrupt_cause(), Interrupt::request(CTRL_BREAK_EVENT));
    ASSERT_TRUE(wait_for([&log] { return log.has(StopHow::kAskToEnd); }));
    EXPECT_TRUE(deliver(CTRL_C_EVENT));
    ASSERT_TRUE(wait_for([&log] { return log.has(StopHow::kKill); }));
    // The run's first cause stays.
    EXPECT_EQ(control.interrupt_cause(), Interrupt::request(CTRL_BREAK_EVENT));
    // Lets the interrupt end: the child is gone.
    child = RunControl::Registration();
    // Other events are not the watcher's.
    EXPECT_FALSE(deliver(CTRL_C_EVENT + 3));
  }
  // Without a watcher, the event is left to the system's handler.
  EXPECT_FALSE(deliver(CTRL_C_EVENT));
}

TEST(InterruptWatcherWindows, OneWatcherAtATime) {
  RunControl control;
  const InterruptWatcher watcher(control);
  RunControl other;
  EXPECT_THROW(InterruptWatcher second(other), Error);
}

// An anonymous pipe's writing end as a C stream, as a report written to a pipe is.
class ReportPipe {
 public:
  ReportPipe() {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) {
      ADD_FAILURE() << "CreatePipe: " << ::GetLastError();
      return;
    }
    reader_ = read_end;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
    stream_ = fd >= 0 ? ::_fdopen(fd, "wb") : nullptr;
    if (stream_ == nullptr) {
      ADD_FAILURE() << "no stream for the pipe";
    }
  }
  ReportPipe(const ReportPipe&) = delete;
  ReportPipe& operator=(const ReportPipe&) = delete;
  ~ReportPipe() {
    close_reader();
    if (stream_ != nullptr) {
      static_cast<void>(std::fclose(stream_));
    }
  }

  std::FILE* stream() const noexcept { return stream_; }
  void close_reader() noexcept {
    if (reader_ != nullptr) {
      static_cast<void>(::CloseHandle(reader_));
      reader_ = nullptr;
    }
  }

 private:
  HANDLE reader_ = nullptr;
  std::FILE* stream_ = nullptr;
};

TEST(InterruptWatcherWindows, AReportPipeWithoutItsReaderInterruptsTheRun) {
  RunControl control;
  ReportPipe report;
  ASSERT_NE(report.stream(), nullptr);
  {
    const InterruptWatcher watcher(control, report.stream());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(control.interrupted()) << "interrupted while the reader was there";
    report.close_reader();
    EXPECT_TRUE(wait_for([&control] { return control.interrupted(); }));
  }
  EXPECT_EQ(control.interrupt_cause(), Interrupt::report_reader_gone());
}

// A reader that goes away just before the run ends is seen all the same.
TEST(InterruptWatcherWindows, AReaderGoneAtTheEndIsSeenThen) {
  RunControl control;
  ReportPipe report;
  ASSERT_NE(report.stream(), nullptr);
  {
    const InterruptWatcher watcher(control, report.stream());
    report.close_reader();
  }
  EXPECT_EQ(control.interrupt_cause(), Interrupt::report_reader_gone());
}

}  // namespace
}  // namespace platform
