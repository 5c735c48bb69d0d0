#include "platform/runner/run_plan.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/core/interrupt_watcher.hpp"
#include "platform/core/outside_home.hpp"
#include "platform/core/run_control.hpp"
#include "platform/runner/run_queue.hpp"
#include "platform/runner/runner_failure.hpp"

namespace platform {
namespace {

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

}  // namespace

RunEnd list_plan(const CasePlan& plan, Reporter& reporter) {
  for (const PlannedCase& planned : plan.cases) {
    reporter.list_case(*planned.descriptor);
  }
  reporter.list_finished(plan.cases.size());
  return {};
}

RunEnd run_rounds(const CasePlan& plan, const RunnerOptions& options, Reporter& reporter,
                  const RunTuning& tuning, std::FILE* report,
                  std::optional<OutsideHomeRules> outside_home_rules) {
  RunControl control;
  if (options.hook_timeout) {
    control.tool_time_limit = *options.hook_timeout;
  }
  control.outside_home = options.outside_home;
  control.outside_home_rules = std::move(outside_home_rules);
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

}  // namespace platform
