#include "platform/core/child_process.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/capture_outcome.hpp"
#include "platform/core/child_run.hpp"
#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/run_control.hpp"

namespace platform {
namespace {

Command& replace_change(Command& command, std::string name, std::optional<std::string> value) {
  auto same_name = [&name](const EnvChange& change) { return same_env_name(change.name, name); };
  auto found = std::find_if(command.env.begin(), command.env.end(), same_name);
  if (found != command.env.end()) {
    found->value = std::move(value);
  } else {
    command.env.push_back(EnvChange{std::move(name), std::move(value)});
  }
  return command;
}

// "2s" for whole seconds, "1500ms" otherwise.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return std::to_string(limit.count() / 1000) + "s";
  }
  return std::to_string(limit.count()) + "ms";
}

}  // namespace

TimedOut::TimedOut(const std::string& program, std::chrono::milliseconds limit, ByteBuffer out,
                   ByteBuffer err)
    : Error(ErrorKind::kTimedOut, "run", program, "timed out after " + limit_text(limit)),
      limit_(limit),
      partial_(std::make_shared<const Partial>(Partial{std::move(out), std::move(err)})) {}

Command& Command::set_env(std::string name, std::string value) {
  return replace_change(*this, std::move(name), std::move(value));
}

Command& Command::remove_env(std::string name) {
  return replace_change(*this, std::move(name), std::nullopt);
}

// The policy of a run, the same on every system; the backend only takes each step. The child is
// stopped through its ChildRun both by the time limit here and by the run's interrupt, which
// comes from another thread through the registration.
CapturedOutput run_captured(Command command) {
  detail::check_command(command, detail::command_rules());
  const std::string& program = command.program;
  RunControl* const control = command.control;
  if (control != nullptr && control->interrupted()) {
    throw detail::run_interrupted(*control, program);
  }
  // Declared first, so that the registration below goes before the child is let go of.
  const std::unique_ptr<detail::ChildRun> child = detail::start_child_run(command);
  RunControl::Registration registration;
  if (control != nullptr) {
    registration = control->register_child([run = child.get()](StopHow how) { run->stop(how); },
                                           [run = child.get()] { run->cancel(); });
  }

  detail::Deadline deadline;
  if (command.time_limit) {
    deadline = std::chrono::steady_clock::now() + *command.time_limit;
  }
  const detail::Served served = child->serve(deadline);
  if (served == detail::Served::kExpired) {
    // The same grace as an interrupt gives, to the child and to whatever it started that still
    // holds the output after the child itself has exited.
    child->stop(StopHow::kAskToEnd);
    static_cast<void>(child->serve(std::chrono::steady_clock::now() + RunControl::kTerminateGrace));
    child->stop(StopHow::kKill);
  } else if (served == detail::Served::kCancelled) {
    // Only the run cancels this early, after it has killed the child.
    child->stop(StopHow::kKill);
  }
  if (served != detail::Served::kOver &&
      !child->wait_exited(std::chrono::steady_clock::now() + detail::kEndAfterKill)) {
    throw Error(ErrorKind::kTimedOut, "end", program,
                "still running " + std::to_string(detail::kEndAfterKill.count()) +
                    "s after it was terminated");
  }
  registration = RunControl::Registration();
  // Before the child is reaped: until then its number, and its group's, cannot be another's.
  // Whatever it left running could write into files the caller removes next, so it is ended
  // however the run went, and what was ended is said even when the run then throws.
  LeftRunning left_running = child->end_left_running();
  if (command.left_running != nullptr && left_running.any()) {
    command.left_running->note_left_running(left_running);
  }
  // Only now is no watched process left, so nothing more can be reached. A watch that the system
  // stopped fails the run: what it missed may be anything.
  if (command.outside_home != nullptr && command.outside_home_sink != nullptr) {
    std::optional<std::string> failed;
    command.outside_home_sink->note_outside_home(child->outside_home_reached(failed));
    if (failed) {
      throw Error(ErrorKind::kOther, "watch what it reaches outside its home", program, *failed);
    }
  }
  const ExitStatus status = child->wait_for_exit();
  auto [out, err] = child->take_outputs();
  CapturedOutput captured =
      detail::run_outcome(program, control, status, std::move(out), std::move(err),
                          served == detail::Served::kExpired ? command.time_limit : std::nullopt);
  captured.left_running = std::move(left_running);
  return captured;
}

}  // namespace platform
