/*
 * Turns command-line arguments and a table of cases into a report and an exit status. The
 * arguments are parsed into options, the options and table into a plan, and the plan is either
 * listed or run. For a run, worker threads draw cases from one shared queue and store each result
 * in its own slot, and the slots are tallied once the threads are joined. A failing case is
 * recorded as a result, while a failure of the runner itself travels as an exception and ends as a
 * message on stderr with kExitFailure.
 */
#include "case_runner.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "case_failure.hpp"
#include "case_filter.hpp"
#include "exit_codes.hpp"
#include "reporter.hpp"
#include "runner_options.hpp"

namespace platform {
namespace {

void write_error(std::string_view reason) {
  std::string text = "error: ";
  text += reason;
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Calls the body and turns however it ended into a failure message, or nullopt if it returned.
std::optional<std::string> call_body(void (*body)()) {
  if (body == nullptr) {
    return std::string("case has no body");
  }
  try {
    body();
  } catch (const CaseFailure& failure) {
    return failure.message();
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::string("case aborted with an exception of unknown type");
  }
  return std::nullopt;
}

// When an abort is expected the outcome is inverted: returning fails and aborting passes. If an
// expected message is given, it only has to occur somewhere in the abort message, so "full"
// accepts "queue is full".
CaseResult run_case(const CaseDescriptor& descriptor) {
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

// What the worker threads share for one run.
class RunQueue {
 public:
  // The results get their full size here, so workers can fill separate elements without a lock and
  // without the vector reallocating under them.
  RunQueue(std::span<const PlannedCase> cases, Reporter& reporter)
      : cases_(cases), reporter_(reporter), results_(cases.size()) {}

  // Takes cases in plan order until none is left. Never throws: an exception leaving a thread
  // would end the process without a report.
  void work() noexcept {
    try {
      for (;;) {
        // The atomic increment hands out each index once. With 3 cases and 2 workers, indexes 0 to
        // 2 are run, then the workers draw 3 and 4 and stop.
        const std::size_t index = next_.fetch_add(1);
        if (index >= cases_.size()) {
          return;
        }
        const PlannedCase& planned = cases_[index];
        const std::string_view name = planned.descriptor->name;
        report([&] { reporter_.case_started(name); });
        // The case runs outside the lock, so cases can overlap and their started and finished
        // events may interleave.
        CaseResult result =
            planned.run ? run_case(*planned.descriptor) : ignored(*planned.descriptor);
        // Must come before the result is moved into its slot, which would leave the message
        // unspecified.
        report([&] { reporter_.case_finished(name, result); });
        // Each slot is written by the one thread that took its index and read after the join.
        results_[index] = std::move(result);
      }
    } catch (...) {
      // Taking the mutex again cannot deadlock, since unwinding out of report has already released
      // it. The first exception is kept; this worker stops while others go on.
      const std::lock_guard lock(mutex_);
      if (!internal_error_) {
        internal_error_ = std::current_exception();
      }
    }
  }

  // Valid once every worker has been joined.
  const std::vector<CaseResult>& results() const { return results_; }
  std::exception_ptr internal_error() const { return internal_error_; }

 private:
  static CaseResult ignored(const CaseDescriptor& descriptor) {
    return {CaseResult::kIgnored, std::string(descriptor.ignore_message.value_or(""))};
  }

  // Makes one reporter call at a time. An event must not call report itself, because the mutex is
  // not recursive.
  template <typename Event>
  void report(Event event) {
    const std::lock_guard lock(mutex_);
    event();
  }

  // A view only: the plan behind it must outlive the queue.
  std::span<const PlannedCase> cases_;
  Reporter& reporter_;
  std::vector<CaseResult> results_;
  std::atomic<std::size_t> next_{0};
  // Guards the reporter calls and internal_error_ while workers run, but not results_.
  std::mutex mutex_;
  std::exception_ptr internal_error_;
};

// hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
std::size_t default_thread_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs the plan; returns the exit status.
int run_plan(const CasePlan& plan, const RunnerOptions& options, Reporter& reporter) {
  const auto started = std::chrono::steady_clock::now();
  reporter.suite_started(plan.cases.size());

  // Workers are capped by this count. With 8 threads allowed, 3 runnable cases and 5 ignored ones,
  // 3 workers start; with nothing but ignored cases, 1 does.
  const auto runnable = static_cast<std::size_t>(
      std::ranges::count_if(plan.cases, [](const PlannedCase& planned) { return planned.run; }));
  // Ignored cases are reported by the workers too, so a plan of only ignored cases still
  // needs one.
  const std::size_t worker_count =
      plan.cases.empty() ? 0
                         : std::min(options.test_threads.value_or(default_thread_count()),
                                    std::max<std::size_t>(runnable, 1));

  // Declared outside the block below so that it outlives the threads that refer to it.
  RunQueue queue(plan.cases, reporter);
  {
    std::vector<std::jthread> workers;
    workers.reserve(worker_count);
    for (std::size_t i = 0; i < worker_count; ++i) {
      try {
        workers.emplace_back([&queue] { queue.work(); });
      } catch (const std::system_error& error) {
        // The workers already started drain the whole queue; only having none is fatal.
        if (workers.empty()) {
          write_error(std::string("cannot start a worker thread: ") + error.what());
          return kExitFailure;
        }
        break;
      }
    }
  }  // Joins every worker.

  // After an internal error some slots may never have been filled, so no summary is given.
  // Rethrowing is the way to get at the message inside an exception_ptr.
  if (const std::exception_ptr error = queue.internal_error()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& exception) {
      write_error(std::string("the case runner failed: ") + exception.what());
    } catch (...) {
      write_error("the case runner failed with an exception of unknown type");
    }
    return kExitFailure;
  }

  RunSummary summary;
  summary.filtered_out = plan.filtered_out;
  // Slots follow plan order, so failures are listed in that order whichever thread finished first.
  for (std::size_t i = 0; i < plan.cases.size(); ++i) {
    const CaseResult& result = queue.results()[i];
    switch (result.verdict) {
      case CaseResult::kPassed:
        ++summary.passed;
        break;
      case CaseResult::kFailed:
        ++summary.failed;
        summary.failures.push_back({plan.cases[i].descriptor->name, result.message});
        break;
      case CaseResult::kIgnored:
        ++summary.ignored;
        break;
    }
  }
  summary.elapsed_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  reporter.suite_finished(summary);
  // Ignored and filtered-out cases do not affect the status, so a plan without any cases succeeds.
  return summary.failed == 0 ? kExitSuccess : kExitFailure;
}

// Does not look at the run flag, so ignored cases in the plan are listed too, and no body is
// called.
int list_plan(const CasePlan& plan, Reporter& reporter) {
  for (const PlannedCase& planned : plan.cases) {
    reporter.list_case(*planned.descriptor);
  }
  reporter.list_finished(plan.cases.size());
  return kExitSuccess;
}

int run_parsed(std::string_view program, const RunnerOptions& options,
               std::span<const CaseDescriptor> table, std::FILE* out) {
  // Help is answered before any plan is made, and so wins over listing and running.
  if (options.help) {
    const std::string usage = runner_usage(program);
    std::fwrite(usage.data(), 1, usage.size(), out);
    std::fflush(out);
    return kExitSuccess;
  }
  const CasePlan plan = plan_cases(table, options);
  const std::unique_ptr<Reporter> reporter = make_reporter(options.format, out);
  if (options.list) {
    return list_plan(plan, *reporter);
  }
  return run_plan(plan, options, *reporter);
}

}  // namespace

int run_cases(std::string_view program, std::span<const std::string_view> args,
              std::span<const CaseDescriptor> table, std::FILE* out) {
  auto parsed = parse_runner_options(args);
  if (const OptionsError* error = std::get_if<OptionsError>(&parsed)) {
    write_error(error->reason);
    std::fputs("run with --help for usage\n", stderr);
    return kExitFailure;
  }
  int status = kExitFailure;
  try {
    status = run_parsed(program, std::get<RunnerOptions>(parsed), table, out);
  } catch (const std::exception& error) {
    write_error(std::string("the case runner failed: ") + error.what());
    return kExitFailure;
  }
  // A report that did not reach its reader must not pass for a successful run.
  if (std::fflush(out) != 0) {
    write_error(std::string("writing the report failed: ") + std::strerror(errno));
    return kExitFailure;
  }
  // An earlier write may have failed and left nothing to flush, so fflush can succeed while the
  // stream's error flag is still set.
  if (std::ferror(out) != 0) {
    write_error("writing the report failed: the output stream reported an error");
    return kExitFailure;
  }
  return status;
}

int run_cases(int argc, const char* const* argv, std::span<const CaseDescriptor> table) {
  // argc may be 0, in which case argv[0] is null and the program name is left empty.
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return run_cases(program, args, table, stdout);
}

}  // namespace platform
