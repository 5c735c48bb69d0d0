#include "platform/runner/case_runner.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_identity.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/outside_home.hpp"
#include "platform/core/owned_file.hpp"
#include "platform/core/process_arguments.hpp"
#include "platform/core/standard_streams.hpp"
#include "platform/core/terminal.hpp"
#include "platform/core/version.hpp"
#include "platform/runner/case_filter.hpp"
#include "platform/runner/reporter.hpp"
#include "platform/runner/run_end.hpp"
#include "platform/runner/run_plan.hpp"
#include "platform/runner/runner_failure.hpp"
#include "platform/runner/runner_options.hpp"
#include "platform/runner/tee_reporter.hpp"

namespace platform {
namespace {

// Why the run cannot watch what its tools reach outside their homes, as the run's error
// ("--outside-home report: ..."); nullopt when it can, or need not. Where it can, makes the
// rules its cases share into `shared`: once, while no case runs and no other thread reads the
// environment, as the real home is what the suite was started with. None when they cannot be
// made now: each case then makes its own, and fails saying why.
std::optional<std::string> outside_home_unavailable(const RunnerOptions& options,
                                                    std::optional<OutsideHomeRules>& shared) {
  if (options.outside_home == OutsideHomeMode::kOff) {
    return std::nullopt;
  }
  std::optional<std::string> reason = outside_home_watch_unavailable();
  if (!reason) {
    try {
      shared = outside_home_shared_rules();
    } catch (const Error&) {
      shared.reset();
    }
    if (shared) {
      reason = outside_home_rules_unusable(*shared);
    }
  }
  if (!reason) {
    return std::nullopt;
  }
  return "--outside-home " + std::string(outside_home_mode_name(options.outside_home)) + ": " +
         *reason;
}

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
  RunEnd end;
  std::optional<OutsideHomeRules> outside_home_rules;
  if (options.list) {
    end = list_plan(plan, *reporter);
  } else if (std::optional<std::string> unwatched =
                 outside_home_unavailable(options, outside_home_rules)) {
    // Before any case: cases that ran unwatched would pass for cases that reached nothing.
    end.runner_failure = std::move(*unwatched);
    reporter->run_failed(*end.runner_failure);
    reporter->run_finished();
  } else {
    end = run_rounds(plan, options, *reporter, tuning, out, std::move(outside_home_rules));
  }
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
