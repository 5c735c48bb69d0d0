/*
 * Checks the wording of an interrupt and the exit code of a process ended by one. The wording is
 * compared in this process, while the ending runs in a child program, since end_process_by would
 * take the test down with it. The child gets the cause as an argument.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/core/child_process.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/interrupt.hpp"

namespace platform {
namespace {

TEST(InterruptWindows, NamesEachCauseAsReportsSayIt) {
  // Code 9 is none of the five named events, so it takes the fallback that spells out the number.
  const struct {
    Interrupt interrupt;
    std::string name;
  } rows[] = {
      {Interrupt::request(CTRL_C_EVENT), "Ctrl-C"},
      {Interrupt::request(CTRL_BREAK_EVENT), "Ctrl-Break"},
      {Interrupt::request(CTRL_CLOSE_EVENT), "console closed"},
      {Interrupt::request(CTRL_LOGOFF_EVENT), "logoff"},
      {Interrupt::request(CTRL_SHUTDOWN_EVENT), "shutdown"},
      {Interrupt::request(9), "console control event 9"},
      {Interrupt::report_reader_gone(), "broken pipe"},
      {Interrupt::report_too_large(), "file too large"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.interrupt.name(), row.name);
  }
}

// The test program (child_process_windows_test_child.cpp) calls end_process_by.
ExitStatus status_after_end_by(const std::string& cause) {
  Command command;
  // The child program must lie in the same folder as this test's executable.
  command.program =
      join_path(parent_path(current_executable_path()), "child_process_windows_test_child.exe");
  command.args = {"end-by", cause};
  return run_captured(command).status;
}

TEST(InterruptWindows, ARequestEndsTheProcessAsTheSystemsHandlerWould) {
  // The values of CTRL_C_EVENT, CTRL_BREAK_EVENT and CTRL_CLOSE_EVENT; each ends in
  // STATUS_CONTROL_C_EXIT, 0xC000013A.
  for (const char* event : {"0", "1", "2"}) {
    const ExitStatus status = status_after_end_by(event);
    EXPECT_EQ(status.code, 0xC000013A) << event << ": " << status.describe();
  }
  // A broken pipe only fails the write on Windows: the process goes on and exits by itself.
  EXPECT_EQ(status_after_end_by("reader-gone").code, 0);
}

}  // namespace
}  // namespace platform
