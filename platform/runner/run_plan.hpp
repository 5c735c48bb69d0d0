#pragma once

#include <cstdio>

#include "platform/runner/case_filter.hpp"
#include "platform/runner/case_runner.hpp"
#include "platform/runner/reporter.hpp"
#include "platform/runner/run_end.hpp"
#include "platform/runner/runner_options.hpp"

namespace platform {

// Lists the plan's cases to `reporter`, in run order.
RunEnd list_plan(const CasePlan& plan, Reporter& reporter);

// Runs the plan as many rounds as asked (--repeat), each on worker threads, under one
// RunControl that the system's requests to stop and a report pipe without a reader (`report`)
// interrupt, and finishes the report. A runner that fails as a whole is told to the report and
// returned, never thrown.
RunEnd run_rounds(const CasePlan& plan, const RunnerOptions& options, Reporter& reporter,
                  const RunTuning& tuning, std::FILE* report);

}  // namespace platform
