#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/outside_home.hpp"
#include "platform/core/run_control.hpp"
#include "platform/core/temp_dir.hpp"

namespace platform {

// What the runner learns from the case on a thread about when it waits for other cases, and
// about what its tool's output does.
class CaseActivity {
 public:
  // The case starts waiting for another case; until waiting_ended() it is not running.
  virtual void waiting_began() noexcept = 0;
  // The wait is over. Returns false when the run was interrupted meanwhile: the case then
  // counts as one that never ran, and must end without starting anything.
  virtual bool waiting_ended() noexcept = 0;
  // The tool the case runs has exited, but a process it started still holds its output open,
  // and the run waits for that output to end.
  virtual void output_held_after_exit() noexcept = 0;

 protected:
  ~CaseActivity() = default;
};

// What one running case shares with the code it calls, and leaves for its report beside its
// verdict: the run's control, how to run by hand what it ran, and the temporary home it kept.
// The runner makes one per case and reports its notes only when the case fails; code the case
// calls reaches it through current(). A TempDir given it as its sink reports here what it could
// not remove; a run given it as its sinks, what it ended that the tool had left running, which
// every case reports whatever its verdict, that the tool's output is held after its exit, and
// what the tool reached outside its home (--outside-home), which every case reports likewise.
class CaseContext final : public LeftBehindSink,
                          public LeftRunningSink,
                          public OutputHeldSink,
                          public OutsideHomeSink {
 public:
  // Makes `context` the one that current() returns on this thread until destroyed, then puts
  // back the one before.
  class Scope {
   public:
    explicit Scope(CaseContext* context) noexcept;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    CaseContext* previous_;
  };

  // Marks the case of `context` (null outside a run, where it does nothing) as waiting for
  // other cases (such as for a lock that lets one case run at a time) until finish() or
  // destruction: a case that only waits is not reported as running, as slow or as interrupted
  // while running.
  class Waiting {
   public:
    explicit Waiting(CaseContext* context) noexcept;
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting();

    // Ends the wait. False when the run was interrupted while the case waited: it must then
    // end at once, making no home and starting no tool.
    [[nodiscard]] bool finish() noexcept;

   private:
    RunControl* control_;
    CaseActivity* activity_;
  };

  // `keep_home`: whether the run asked a failing case to keep its temporary home (--keep-home);
  // `control`: the run's, or null; `activity`: where the case's waits are told, or null. Both
  // must outlive the context.
  explicit CaseContext(bool keep_home, RunControl* control = nullptr,
                       CaseActivity* activity = nullptr) noexcept
      : keep_home_(keep_home), control_(control), activity_(activity) {}
  CaseContext(const CaseContext&) = delete;
  CaseContext& operator=(const CaseContext&) = delete;

  // The context of the case this thread is running; null outside the runner.
  static CaseContext* current() noexcept;

  // The control of the run the case belongs to, which its tools' commands carry; null when it
  // runs outside one.
  RunControl* control() const noexcept { return control_; }

  // Whether a failing case should keep its temporary home instead of removing it.
  bool keep_home() const noexcept { return keep_home_; }

  // Records a line for the system's shell (POSIX sh; PowerShell on Windows) that reruns what
  // the case ran last, replacing any before.
  void set_rerun(std::string shell_line) { rerun_ = std::move(shell_line); }
  const std::string& rerun() const noexcept { return rerun_; }

  // Records a step for a POSIX shell that redoes, in the folder the shell variable `home` names,
  // what the case prepared in its home before its tool ran; on POSIX a rerun line runs the steps
  // first, in the order recorded (Windows' PowerShell rerun line runs none).
  void add_rerun_step(std::string shell_step) { rerun_steps_.push_back(std::move(shell_step)); }
  const std::vector<std::string>& rerun_steps() const noexcept { return rerun_steps_; }

  // Records the temporary home that the case left in place for a rerun by hand.
  void set_kept_home(std::string path) { kept_home_ = std::move(path); }
  const std::string& kept_home() const noexcept { return kept_home_; }

  // Records that the directory `path` could not be removed, and why; the first one stands.
  // Never throws: it is called from destructors.
  void note_left_behind(std::string_view path, std::string_view reason) noexcept override;
  // Whether a directory was left behind, even one that memory was too short to name.
  bool left_something() const noexcept { return left_something_; }
  // "PATH (REASON)" for the directory left behind; empty when none was.
  const std::string& left_behind() const noexcept { return left_behind_; }
  // Why it was left behind, in the platform's usual form ("remove directory PATH: ...").
  const std::string& left_behind_reason() const noexcept { return left_behind_reason_; }

  // Adds what a run of the case ended that its tool had left running. Never throws: should
  // memory run short, the commands are what is lost.
  void note_left_running(const LeftRunning& ended) noexcept override;
  // What the case's runs ended that their tools had left running, all runs together.
  const LeftRunning& left_running() const noexcept { return left_running_; }

  // Tells the runner that the case's tool has exited while a process it started still holds its
  // output open, so that a report of the case as slow says what it waits for.
  void note_output_held() noexcept override;

  // Adds what a run of the case reached outside its home. Never throws: should memory run
  // short, what did not fit is counted among the paths not shown.
  void note_outside_home(const OutsideHome& reached) noexcept override;
  // What the case's runs reached outside their home, all runs together.
  const OutsideHome& outside_home() const noexcept { return outside_home_; }

  // Records what the case fails with, once its own checks have passed, for what its tool
  // reached outside its home (--outside-home fail); the first one stands.
  void set_outside_home_failure(std::string message) {
    if (outside_home_failure_.empty()) {
      outside_home_failure_ = std::move(message);
    }
  }
  const std::string& outside_home_failure() const noexcept { return outside_home_failure_; }

 private:
  bool keep_home_;
  RunControl* control_;
  CaseActivity* activity_;
  std::string rerun_;
  std::vector<std::string> rerun_steps_;
  std::string kept_home_;
  bool left_something_ = false;
  std::string left_behind_;
  std::string left_behind_reason_;
  LeftRunning left_running_;
  OutsideHome outside_home_;
  std::string outside_home_failure_;
};

// `command` with its bytes outside printable ASCII, and backslashes, escaped (\xHH), cut after
// kShownCommandBytes bytes ("..." then follows).
std::string shown_command(std::string_view command);

// The line that reports what a case's runs ended ("ended 2 processes that the tool left
// running: sleep 60; sh -c sleep 60"), without a line end; empty when nothing was ended. At most
// kShownCommands commands, each as shown_command() shows it, so that none can change a
// terminal's state.
std::string left_running_text(const LeftRunning& ended);

// `path` escaped as shown_command() escapes a command, cut after kShownPathBytes bytes.
std::string shown_path(std::string_view path);

// One path that a tool reached outside its home, as the reports show it: its kinds, the path as
// the tool wrote it, the resolved path after " -> " when that differs, and the process
// ("write, create /home/u/.bashrc (pid 4242 yurn)"). Paths and the process's name as
// shown_path() shows them.
std::string outside_access_text(const OutsideAccess& access);

// The lines, without line ends, that list what a case's runs reached outside its home: one per
// path (outside_access_text), "... and N more" past kShownOutsideAccesses, and one per way of
// reaching files that was not watched ("not watched: the tool used io_uring_setup"); none when
// nothing was reached.
std::vector<std::string> outside_home_lines(const OutsideHome& reached);

// What the reports put before those lines.
inline constexpr std::string_view kOutsideHomeHeading = "the tool reached outside its home:";

inline constexpr std::size_t kShownCommands = 8;
inline constexpr std::size_t kShownPathBytes = 1024;
inline constexpr std::size_t kShownCommandBytes = 160;

}  // namespace platform
