#include "platform/runner/case_runner.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_identity.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/interrupt.hpp"
#include "platform/core/interrupt_watcher.hpp"
#include "platform/core/owned_file.hpp"
#include "platform/core/process_arguments.hpp"
#include "platform/core/run_control.hpp"
#include "platform/core/standard_streams.hpp"
#include "platform/core/stream_writer.hpp"
#include "platform/core/terminal.hpp"
#include "platform/core/version.hpp"
#include "platform/runner/case_context.hpp"
#include "platform/runner/case_failure.hpp"
#include "platform/runner/case_filter.hpp"
#include "platform/runner/exit_codes.hpp"
#include "platform/runner/reporter.hpp"
#include "platform/runner/runner_options.hpp"

namespace platform {
namespace {

// The file that --junit names, emptied; throws Error with the path and the system's error.
OwnedFile open_junit_file(const std::string& path) {
  OwnedFile file(open_file_stream(path, "wb"));
  if (!file) {
    const int error = errno;
    if (error == ENXIO && file_kind(path) == FileKind::kOther) {
      // A FIFO that nobody reads: the open does not wait for a reader, so that the run never
      // hangs before its first line; what the system says ("No such device or address") would
      // not tell the user why.
      throw Error(kind_from_errno(error), "open the JUnit report", path,
                  "no process has this FIFO open for reading; start its reader first", error);
    }
    throw open_file_stream_error(error, "open the JUnit report", path);
  }
  return file;
}

// The variables that bear on colour, read once.
ColorEnvironment read_color_environment() {
  return {get_env("TERM"), get_env("NO_COLOR"), get_env("CLICOLOR_FORCE"), get_env("FORCE_COLOR")};
}

void write_error(std::string_view reason) {
  std::string text = "error: ";
  text += reason;
  text += "\n";
  // Names and paths in it reach a console as the text they are.
  StreamWriter writer(stderr);
  static_cast<void>(writer.write(text));
  static_cast<void>(writer.flush());
}

// The interrupt that a failed write to the report stands for: its reader has gone, or it
// outgrew the file size limit (EFBIG); no interrupt for any other error.
Interrupt interrupt_for_write_error(const StreamError& error) noexcept {
  if (stream_reader_gone(error)) {
    return Interrupt::report_reader_gone();
  }
  if (error.errno_value == EFBIG) {
    return Interrupt::report_too_large();
  }
  return {};
}

// What a failed case is recorded with when memory ran out while its own message was being
// kept: short, so that it can still be had when a large message could not.
constexpr std::string_view kMessageLost =
    "the case failed, but its failure message was lost: out of memory";

// What a case that ran out of memory fails with: a bare "std::bad_alloc" would read as the
// case's own message.
constexpr std::string_view kOutOfMemory =
    "the case failed, but its failure message could not be built: out of memory "
    "(std::bad_alloc)";

// `error`'s text for a message, saying in words when memory ran out. Call it only in the catch
// block of `error`: the exception is told by rethrowing it, not by its dynamic type, which a
// build without RTTI cannot ask for.
std::string describe(const std::exception& error) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory (std::bad_alloc)";
  } catch (...) {
    return error.what();
  }
}

// The runner failed as a whole, for the reason in what(); the run has no verdict on its cases.
class RunnerFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

CaseResult message_lost() noexcept {
  CaseResult result{CaseResult::kFailed, {}};
  try {
    result.message = kMessageLost;
  } catch (...) {
    // Not even that much memory: the verdict stands without a message.
  }
  return result;
}

// Calls the body and turns however it ended into a failure message, or nullopt if it returned.
// Throws std::bad_alloc when the message cannot be kept.
std::optional<std::string> call_body(void (*body)()) {
  if (body == nullptr) {
    return std::string("case has no body");
  }
  try {
    body();
  } catch (CaseFailure& failure) {
    return failure.take_message();
  } catch (const std::bad_alloc&) {
    return std::string(kOutOfMemory);
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::string("case aborted with an exception of unknown type");
  }
  return std::nullopt;
}

CaseResult judge_case(const CaseDescriptor& descriptor) {
  std::optional<std::string> abort_message = call_body(descriptor.body);
  const ExpectedAbort& expected = descriptor.expected_abort;
  if (!expected.expected) {
    if (abort_message) {
      return {CaseResult::kFailed, std::move(*abort_message)};
    }
    return {CaseResult::kPassed, {}};
  }
  if (!abort_message) {
    return {CaseResult::kFailed, "case returned but was expected to abort"};
  }
  if (expected.message && abort_message->find(*expected.message) == std::string::npos) {
    std::string text = "abort message did not contain the expected text\n  message: ";
    text += *abort_message;
    text += "\n expected substring: ";
    text += *expected.message;
    return {CaseResult::kFailed, std::move(text)};
  }
  return {CaseResult::kPassed, {}};
}

// Runs one case under its own context and timing; a failed case's result carries the notes
// the case left for a rerun by hand. Never throws: running short of memory while recording how
// a case ended still fails it.
CaseResult run_case(const CaseDescriptor& descriptor, bool keep_home) noexcept {
  const auto started = std::chrono::steady_clock::now();
  CaseResult result;
  try {
    CaseContext context(keep_home);
    {
      const CaseContext::Scope scope(&context);
      result = judge_case(descriptor);
    }
    // A directory left behind fails a case that otherwise passed: nothing may stay on disk
    // unreported. Said with the removal's own error, as a setup step that went wrong.
    if (result.verdict == CaseResult::kPassed && context.left_something()) {
      result = {
          CaseResult::kFailed,
          "unexpected error: " + (context.left_behind_reason().empty()
                                      ? "could not remove a directory: " + context.left_behind()
                                      : context.left_behind_reason())};
    } else if (result.verdict == CaseResult::kFailed) {
      try {
        result.rerun = context.rerun();
        result.kept_home = context.kept_home();
        result.left_behind = context.left_behind();
      } catch (...) {
        // The notes are a convenience beside the verdict; the failure and its message stand.
        result.rerun.clear();
        result.kept_home.clear();
        result.left_behind.clear();
      }
    }
    try {
      result.left_running = context.left_running();
    } catch (...) {
      // Only the commands need memory; the count still says it.
      result.left_running =
          LeftRunning{context.left_running().count, context.left_running().uncounted, {}};
    }
  } catch (...) {
    // Only building a message can throw here (std::bad_alloc, or std::length_error for one
    // past what a string holds); either way the message is what is lost.
    result = message_lost();
  }
  result.elapsed_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

// Says, once per case, that a case has been running for long, from a thread of its own that
// sleeps until the earliest such moment or until the set of running cases changes; and says it
// once more, from the case's own thread, when the case was slow already by the time its tool
// exited and left a process holding its output, which it may now wait for without end.
class SlowWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Warn = std::function<void(std::string_view name, bool output_held)>;

  // Throws RunnerFailed, naming the thread, when the thread cannot be started.
  SlowWatch(std::chrono::milliseconds after, Warn warn)
      : after_(after), warn_(std::move(warn)), thread_(start()) {}
  SlowWatch(const SlowWatch&) = delete;
  SlowWatch& operator=(const SlowWatch&) = delete;
  ~SlowWatch() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
  }

  void started(std::size_t index, std::string_view name) {
    bool sooner = false;
    {
      const std::lock_guard lock(mutex_);
      const Clock::time_point due = Clock::now() + after_;
      running_.insert_or_assign(index, Running{name, due});
      sooner = due < wake_at_;
    }
    // A case due after the thread wakes anyway is seen then: waking the thread for every case
    // would cost each quick case a round of thread switches.
    if (sooner) {
      changed_.notify_one();
    }
  }

  void finished(std::size_t index) {
    const std::lock_guard lock(mutex_);
    running_.erase(index);
  }

  // The case's tool has exited, but its output is still held open.
  void output_held(std::size_t index) noexcept {
    std::string_view name;
    {
      const std::lock_guard lock(mutex_);
      const auto found = running_.find(index);
      if (found == running_.end() || found->second.held) {
        return;
      }
      found->second.held = true;
      if (!found->second.said) {
        return;
      }
      name = found->second.name;
    }
    try {
      warn_(name, true);
    } catch (...) {
      // Only the warning is lost.
    }
  }

 private:
  struct Running {
    std::string_view name;
    Clock::time_point due;
    bool held = false;
    // Reported as slow already.
    bool said = false;
  };

  // The bare "Resource temporarily unavailable" of std::system_error would not say which of the
  // runner's steps failed.
  std::jthread start() {
    try {
      return std::jthread([this] { watch(); });
    } catch (const std::system_error& error) {
      throw RunnerFailed(std::string("cannot start the thread that watches for slow cases: ") +
                         error.what());
    }
  }

  void watch() noexcept {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      Clock::time_point earliest = Clock::time_point::max();
      for (const auto& [index, running] : running_) {
        if (!running.said) {
          earliest = std::min(earliest, running.due);
        }
      }
      wake_at_ = earliest;
      if (earliest == Clock::time_point::max()) {
        changed_.wait(lock);
        continue;
      }
      if (changed_.wait_until(lock, earliest) == std::cv_status::no_timeout) {
        continue;
      }
      if (Clock::now() - earliest > kLate) {
        // Woken long after it was due: the suite was stopped (Ctrl-Z, SIGSTOP) or starved, and
        // the cases' threads with it. They get a moment to take in what came meanwhile (a tool's
        // exit, the end of its output) before a case that is over is called slow.
        if (changed_.wait_for(lock, kSettle, [this] { return stopping_; })) {
          continue;
        }
      }
      std::vector<std::pair<std::string_view, bool>> due;
      const Clock::time_point now = Clock::now();
      for (auto& [index, running] : running_) {
        if (!running.said && running.due <= now) {
          running.said = true;
          due.emplace_back(running.name, running.held);
        }
      }
      // The report has a lock of its own; never hold ours while taking it.
      lock.unlock();
      for (const auto& [name, held] : due) {
        warn_(name, held);
      }
      lock.lock();
    }
  }

  // How late a wake-up means the suite did not run meanwhile, and how long its cases then get.
  static constexpr std::chrono::seconds kLate{1};
  static constexpr std::chrono::seconds kSettle{2};

  std::chrono::milliseconds after_;
  Warn warn_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Running> running_;
  // When the thread wakes by itself next; a case due before then has to wake it.
  Clock::time_point wake_at_ = Clock::time_point::max();
  bool stopping_ = false;
  // Last, so that it starts after everything it uses and is joined before any of it goes.
  std::jthread thread_;
};

// What the worker threads share for one run.
class RunQueue {
 public:
  RunQueue(std::span<const PlannedCase> cases, Reporter& reporter, RunControl& control,
           std::chrono::milliseconds slow_after, bool keep_home)
      : cases_(cases),
        keep_home_(keep_home),
        reporter_(reporter),
        control_(control),
        results_(cases.size()),
        interrupted_(cases.size(), kNotInterrupted),
        slow_(slow_after, [this](std::string_view name, bool output_held) {
          report([&] { reporter_.case_slow(name, output_held); });
        }) {}

  // Takes cases in plan order until none is left or the run is interrupted. Never throws: an
  // exception leaving a thread would end the process without a report.
  void work() noexcept {
    // Said when the worker ends however it ends, so that the thread that starts workers wakes.
    struct Leaving {
      RunQueue& queue;
      ~Leaving() { queue.change_demand(0, -1); }
    } leaving{*this};
    try {
      for (;;) {
        if (control_.interrupted()) {
          return;
        }
        const std::size_t index = next_.fetch_add(1);
        if (index >= cases_.size()) {
          return;
        }
        const PlannedCase& planned = cases_[index];
        const std::string_view name = planned.descriptor->name;
        change_demand(+1, 0);
        report([&] { reporter_.case_started(name); });
        slow_.started(index, name);
        CaseResult result;
        Activity activity(*this, index, name);
        {
          const RunControl::Scope scope(&control_, &activity);
          result = planned.run ? run_case(*planned.descriptor, keep_home_)
                               : ignored(*planned.descriptor);
        }
        slow_.finished(index);
        change_demand(-1, 0);
        // A case that fails once the run has been interrupted failed because of it.
        const bool interrupted = control_.interrupted() && result.verdict == CaseResult::kFailed;
        if (interrupted && activity.never_ran()) {
          // It only waited for its turn; the time of the case it waited for is not its own.
          result.elapsed_seconds = 0.0;
        }
        if (interrupted) {
          report([&] { reporter_.case_interrupted(index, name, result); });
        } else {
          report([&] { reporter_.case_finished(index, name, result); });
        }
        // Each slot is written by the one thread that took its index and read after the join.
        results_[index] = std::move(result);
        if (interrupted) {
          interrupted_[index] = activity.never_ran() ? kInterruptedWaiting : kInterruptedRunning;
        }
      }
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!internal_error_) {
        internal_error_ = std::current_exception();
      }
    }
  }

  // Calls `event`, which writes to the report, under the report's lock: the workers, the
  // slow-case watch and the thread that writes the summary all report through here. A report
  // whose reader has gone, or that has outgrown the file size limit, ends the run as an
  // interrupt would, so that no case goes on for nobody and no tool is left running.
  template <typename Event>
  void report(Event event) {
    StreamError write_error;
    {
      const std::lock_guard lock(mutex_);
      event();
      write_error = reporter_.write_error();
    }
    const Interrupt cause = interrupt_for_write_error(write_error);
    if (cause && !control_.interrupted()) {
      try {
        control_.interrupt(cause);
      } catch (...) {
        control_.kill_all(cause);
      }
    }
  }

  // Counts a worker that is about to start, and one that could not be started after all.
  void worker_starting() noexcept { change_demand(0, +1); }
  void worker_stopped() noexcept { change_demand(0, -1); }

  // Whether one more worker would have something to do: every worker is running a case (none
  // waits for another case, as a case that needs the one scenario lock does, or for its turn)
  // and cases are left to take. Waits until that is so, or until no worker is left or no case is
  // left to take, and returns false then. A worker more than can run would only hold a thread,
  // which counts against the user's process limit (ulimit -u) like a process, and could keep a
  // tool from starting.
  bool wait_for_more_work() {
    std::unique_lock lock(demand_mutex_);
    for (;;) {
      const bool cases_left = next_.load() < cases_.size() && !control_.interrupted();
      if (!cases_left || live_workers_ == 0) {
        return false;
      }
      if (running_ >= live_workers_) {
        return true;
      }
      demand_changed_.wait(lock);
    }
  }

  // Valid once every worker has been joined.
  const std::vector<CaseResult>& results() const { return results_; }
  // The cases that were running, not just waiting for another case, when the run was
  // interrupted, in plan order.
  std::vector<std::string_view> interrupted_cases() const {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      if (interrupted_[i] == kInterruptedRunning) {
        names.push_back(cases_[i].descriptor->name);
      }
    }
    return names;
  }
  std::exception_ptr internal_error() const { return internal_error_; }

 private:
  enum : char { kNotInterrupted, kInterruptedRunning, kInterruptedWaiting };

  // One case's waits for other cases: while it waits it is not timed as running, and one that
  // the interrupt found waiting never ran.
  class Activity final : public RunControl::CaseActivity {
   public:
    Activity(RunQueue& queue, std::size_t index, std::string_view name) noexcept
        : queue_(queue), index_(index), name_(name) {}

    void waiting_began() noexcept override {
      queue_.slow_.finished(index_);
      queue_.change_demand(-1, 0);
    }

    bool waiting_ended() noexcept override {
      queue_.change_demand(+1, 0);
      if (queue_.control_.interrupted()) {
        never_ran_ = true;
        return false;
      }
      try {
        queue_.slow_.started(index_, name_);
      } catch (...) {
        // Only the warning about a slow case is lost.
      }
      return true;
    }

    void output_held_after_exit() noexcept override { queue_.slow_.output_held(index_); }

    bool never_ran() const noexcept { return never_ran_; }

   private:
    RunQueue& queue_;
    std::size_t index_;
    std::string_view name_;
    bool never_ran_ = false;
  };

  void change_demand(int running, int workers) noexcept {
    {
      const std::lock_guard lock(demand_mutex_);
      running_ = static_cast<std::size_t>(static_cast<long long>(running_) + running);
      live_workers_ = static_cast<std::size_t>(static_cast<long long>(live_workers_) + workers);
    }
    demand_changed_.notify_all();
  }

  static CaseResult ignored(const CaseDescriptor& descriptor) {
    return {CaseResult::kIgnored, std::string(descriptor.ignore_message.value_or(""))};
  }

  std::span<const PlannedCase> cases_;
  bool keep_home_;
  Reporter& reporter_;
  RunControl& control_;
  std::vector<CaseResult> results_;
  // Not vector<bool>: neighbouring slots are written by different threads.
  std::vector<char> interrupted_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  // The workers alive, and how many of them run a case rather than wait.
  std::mutex demand_mutex_;
  std::condition_variable demand_changed_;
  std::size_t running_ = 0;
  std::size_t live_workers_ = 0;
  std::exception_ptr internal_error_;
  // Last: its thread reports through the members above until it is joined.
  SlowWatch slow_;
};

std::size_t default_thread_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// How one round of the plan ended.
enum class RoundEnd {
  kPassed,
  kFailed,
  // The run was interrupted, and the report has been told so.
  kInterrupted,
};

// Runs the plan once.
RoundEnd run_plan(const CasePlan& plan, const RunnerOptions& options, Reporter& reporter,
                  RunControl& control, const RunTuning& tuning) {
  const auto started = std::chrono::steady_clock::now();
  reporter.suite_started(plan.cases.size());
  // Taken before any case runs, while memory is surely there: the summary must come out even
  // when the cases have used it up.
  RunSummary summary;
  summary.filtered_out = plan.filtered_out;
  summary.failures.reserve(plan.cases.size());

  const auto runnable = static_cast<std::size_t>(
      std::ranges::count_if(plan.cases, [](const PlannedCase& planned) { return planned.run; }));
  // Ignored cases are reported by the workers too, so a plan of only ignored cases still
  // needs one.
  const std::size_t worker_count =
      plan.cases.empty() ? 0
                         : std::min(options.test_threads.value_or(default_thread_count()),
                                    std::max<std::size_t>(runnable, 1));

  RunQueue queue(plan.cases, reporter, control, tuning.slow_after, options.keep_home);
  {
    std::vector<std::jthread> workers;
    workers.reserve(worker_count);
    // One worker at first, and another only while every worker runs a case and cases are left:
    // cases that wait for each other (the scenarios run one at a time) need no more threads.
    while (workers.size() < worker_count && (workers.empty() || queue.wait_for_more_work())) {
      queue.worker_starting();
      try {
        workers.emplace_back([&queue] { queue.work(); });
      } catch (const std::system_error& error) {
        queue.worker_stopped();
        // The workers already started drain the whole queue; only having none is fatal.
        if (workers.empty()) {
          throw RunnerFailed(std::string("cannot start a worker thread: ") + error.what());
        }
        break;
      }
    }
  }  // Joins every worker.

  if (const std::exception_ptr error = queue.internal_error()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& exception) {
      throw RunnerFailed("the case runner failed: " + describe(exception));
    } catch (...) {
      throw RunnerFailed("the case runner failed with an exception of unknown type");
    }
  }

  // Checked once the workers are joined: a signal that came after the last case still counts.
  if (control.interrupted()) {
    // No summary: the counts of a cut-short run would read as a verdict on the whole plan.
    const std::vector<std::string_view> running = queue.interrupted_cases();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    queue.report(
        [&] { reporter.run_interrupted(control.interrupt_cause().name(), running, elapsed); });
    return RoundEnd::kInterrupted;
  }

  for (std::size_t i = 0; i < plan.cases.size(); ++i) {
    const CaseResult& result = queue.results()[i];
    switch (result.verdict) {
      case CaseResult::kPassed:
        ++summary.passed;
        break;
      case CaseResult::kFailed:
        ++summary.failed;
        // Cannot throw: room for every case was reserved before any ran.
        summary.failures.push_back({plan.cases[i].descriptor->name, result.message, result.rerun,
                                    result.kept_home, result.left_behind});
        break;
      case CaseResult::kIgnored:
        ++summary.ignored;
        break;
    }
  }
  summary.elapsed_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  queue.report([&] { reporter.suite_finished(summary); });
  return summary.failed == 0 ? RoundEnd::kPassed : RoundEnd::kFailed;
}

// How a run ended: everything that the process's exit depends on, gathered while the run's
// resources still lived, and turned into the exit status by end_run alone.
struct RunEnd {
  // Why the command line could not be parsed; nothing ran.
  std::optional<std::string> invalid_command_line;
  // Why the runner could not run the cases or give them a verdict: a JUnit file it cannot use,
  // or a runner that failed as a whole (which the reports then tell too).
  std::optional<std::string> runner_failure;
  // Whether every selected case passed in every round; also true for a listing, the help and
  // the version, which judge no case.
  bool cases_passed = true;
  // What stopped the run: a request to stop, or a report whose reader has gone or that outgrew
  // the file size limit.
  Interrupt interrupt;
  // The first failed write to a report, to standard output or to the JUnit file.
  StreamError report_error;
  // The JUnit file the run wrote beside the console report, if any.
  std::optional<std::string> junit_file;
};

RunEnd failed_run(std::string reason) {
  RunEnd end;
  end.runner_failure = std::move(reason);
  return end;
}

RunEnd list_plan(const CasePlan& plan, Reporter& reporter) {
  for (const PlannedCase& planned : plan.cases) {
    reporter.list_case(*planned.descriptor);
  }
  reporter.list_finished(plan.cases.size());
  return {};
}

// Runs the plan as many rounds as asked, under one RunControl that the system's requests to
// stop and a report pipe without a reader (`report`) interrupt, and finishes the report.
RunEnd run_rounds(const CasePlan& plan, const RunnerOptions& options, Reporter& reporter,
                  const RunTuning& tuning, std::FILE* report) {
  RunControl control;
  if (options.hook_timeout) {
    control.tool_time_limit = *options.hook_timeout;
  }
  RunEnd end;
  bool finishing = false;
  try {
    const InterruptWatcher watcher(control, report);
    bool interrupt_reported = false;
    for (std::size_t round = 0; round < options.repeat && !control.interrupted(); ++round) {
      const RoundEnd round_end = run_plan(plan, options, reporter, control, tuning);
      end.cases_passed = end.cases_passed && round_end == RoundEnd::kPassed;
      interrupt_reported = round_end == RoundEnd::kInterrupted;
    }
    // Interrupted between two rounds, or after a round's last verdict: the report still says
    // that the run was stopped, or a JUnit file of the rounds so far would read as a clean run.
    if (control.interrupted() && !interrupt_reported) {
      reporter.run_interrupted(control.interrupt_cause().name(), {}, 0.0);
    }
    // While the watcher still lives: a report written at the end that outgrows the file size
    // limit fails with EFBIG instead of ending the process.
    finishing = true;
    reporter.run_finished();
    // Leaving stops the watcher and puts back what it changed.
  } catch (const RunnerFailed& error) {
    end.runner_failure = error.what();
  } catch (const std::exception& error) {
    end.runner_failure = "the case runner failed: " + describe(error);
  }
  // The report says so too: a report that merely stopped, or one with nothing in it, would read
  // as a run that passed.
  if (end.runner_failure && !finishing) {
    reporter.run_failed(*end.runner_failure);
    reporter.run_finished();
  }
  end.interrupt = control.interrupt_cause();
  // A report written at the end fails like one written during the run.
  if (!end.interrupt) {
    end.interrupt = interrupt_for_write_error(reporter.write_error());
  }
  return end;
}

void print(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Parses the command line and does what it asks: the help, the version, a listing or a run,
// with its reports written and closed.
RunEnd run_command_line(std::string_view program, std::span<const std::string_view> args,
                        std::span<const CaseDescriptor> table, std::FILE* out,
                        const RunTuning& tuning) {
  auto parsed = parse_runner_options(args);
  if (OptionsError* error = std::get_if<OptionsError>(&parsed)) {
    RunEnd end;
    end.invalid_command_line = std::move(error->reason);
    return end;
  }
  const RunnerOptions& options = std::get<RunnerOptions>(parsed);
  if (options.help) {
    print(out, runner_usage(program));
    return {};
  }
  if (options.version) {
    print(out, std::string(version_text()) + "\n");
    return {};
  }
  const CasePlan plan = plan_cases(table, options);
  // Read here, on the calling thread, before any worker starts.
  ReportStyle style;
  const bool on_terminal = is_terminal(out);
  const ColorEnvironment color_environment = read_color_environment();
  style.color = use_color(options.color, on_terminal, color_environment);
  // A dumb terminal shows the bytes that end a tool's modes as junk, and has no modes to end.
  style.terminal = on_terminal && color_environment.term != "dumb";
  style.rounds = options.repeat;
  style.junit_name = options.junit_name.value_or(std::string());
  std::unique_ptr<Reporter> reporter = make_reporter(options.format, out, style);
  // Opened before anything runs, so that a path that cannot be written fails at once. A listing
  // writes no report there and leaves the file as it was.
  OwnedFile junit_file;
  if (options.junit_file && !options.list) {
    // Opening it would empty the console report's own file, and the two reports would then
    // overwrite each other there: one of them lost without a word.
    if (is_same_file(out, *options.junit_file)) {
      return failed_run("the JUnit report " + *options.junit_file +
                        " is the file that standard output writes to; the console report goes "
                        "there: name another file");
    }
    try {
      junit_file = open_junit_file(*options.junit_file);
    } catch (const Error& error) {
      return failed_run(error.what());
    }
    reporter = make_tee_reporter(std::move(reporter),
                                 make_reporter(ReportFormat::kJunit, junit_file.get(), style));
  }
  RunEnd end =
      options.list ? list_plan(plan, *reporter) : run_rounds(plan, options, *reporter, tuning, out);
  // Its cause is known only here: the stream keeps no more than that it failed.
  end.report_error = reporter->write_error();
  if (junit_file) {
    end.junit_file = *options.junit_file;
    if (std::fflush(junit_file.get()) != 0 && !end.report_error) {
      end.report_error = last_stream_error();
    }
    if (std::fclose(junit_file.release()) != 0 && !end.report_error) {
      end.report_error = last_stream_error();
    }
  }
  return end;
}

// Says how the run ended and gives its exit status, by the rules of the exit status:
//  - an invalid command line: 101, nothing having run;
//  - else 0 when every selected case passed, 101 when one failed;
//  - a runner that failed as a whole, or a report that could not be written: 101;
//  - an interrupt: the process ends by it (a report's reader gone: as the failed write would
//    have ended it), once the run has cleaned up; a report that outgrew the file size limit: 101.
// The branches come in the order in which their messages are said.
int end_run(RunEnd end, std::FILE* out, const RunTuning& tuning) {
  if (end.invalid_command_line) {
    write_error(*end.invalid_command_line);
    StreamWriter writer(stderr);
    static_cast<void>(writer.write("run with --help for usage\n"));
    static_cast<void>(writer.flush());
    return kExitFailure;
  }
  int status = end.cases_passed ? kExitSuccess : kExitFailure;
  if (end.runner_failure) {
    write_error(*end.runner_failure);
    status = kExitFailure;
  }
  // The console report may have gone well: the JUnit file's failure is said on its own.
  if (end.junit_file && end.report_error && std::ferror(out) == 0 &&
      !interrupt_for_write_error(end.report_error)) {
    write_error("writing the JUnit report " + *end.junit_file +
                " failed: " + describe_stream_error(end.report_error));
    status = kExitFailure;
    end.report_error = {};
  }
  if (end.interrupt == Interrupt::report_reader_gone()) {
    // The report's reader has gone; the cases were ended and their homes removed. Ends the
    // process as the write would have without our handling (unless, on POSIX, SIGPIPE was
    // ignored from the start).
    write_error(
        "writing the report failed: its reader has gone (broken pipe); the run was "
        "stopped");
    if (tuning.reraise_interrupt) {
      end_process_by(end.interrupt);
    }
    return kExitFailure;
  }
  if (end.interrupt == Interrupt::report_too_large()) {
    // The process is not ended by it (on POSIX, SIGXFSZ's default action dumps core): the
    // run's end has been told here.
    write_error(std::string("writing the report failed: ") + std::strerror(EFBIG) +
                " (the file size limit, ulimit -f, was reached); the run was stopped");
    return kExitFailure;
  }
  // A report that did not reach its reader must not pass for a successful run.
  if (std::fflush(out) != 0) {
    const StreamError error = last_stream_error();
    write_error("writing the report failed: " + describe_stream_error(error));
    return kExitFailure;
  }
  // The JUnit report also fails when the files it keeps its parts in do, and a console is
  // written to past the C stream, which then knows nothing of a failure there.
  if (std::ferror(out) != 0 || end.report_error) {
    write_error(
        end.report_error
            ? "writing the report failed: " + describe_stream_error(end.report_error)
            : std::string("writing the report failed: the output stream reported an error"));
    return kExitFailure;
  }
  if (end.interrupt) {
    // Ends the process the way the request to stop would have, so that whoever started it sees
    // that.
    if (tuning.reraise_interrupt) {
      end_process_by(end.interrupt);
    }
    return kExitFailure;
  }
  return status;
}

}  // namespace

int run_cases(std::string_view program, std::span<const std::string_view> args,
              std::span<const CaseDescriptor> table, std::FILE* out, const RunTuning& tuning) {
  RunEnd end;
  try {
    end = run_command_line(program, args, table, out, tuning);
  } catch (const std::exception& error) {
    end = failed_run("the case runner failed: " + describe(error));
  }
  return end_run(std::move(end), out, tuning);
}

int run_cases(int argc, const char* const* argv, std::span<const CaseDescriptor> table) {
  std::vector<std::string> words;
  try {
    words = process_arguments(argc, argv);
  } catch (const Error& error) {
    // An argument that cannot be read as given is an invalid command line; nothing ran.
    write_standard_streams_as_bytes();
    RunEnd end;
    if (error.kind() == ErrorKind::kInvalidInput) {
      end.invalid_command_line = error.what();
    } else {
      end = failed_run("the case runner failed: " + describe(error));
    }
    return end_run(std::move(end), stdout, RunTuning{});
  }
  const std::string_view program = words.empty() ? std::string_view() : words.front();
  std::vector<std::string_view> args;
  for (std::size_t i = 1; i < words.size(); ++i) {
    args.emplace_back(words[i]);
  }
  write_standard_streams_as_bytes();
  return run_cases(program, args, table, stdout);
}

}  // namespace platform
