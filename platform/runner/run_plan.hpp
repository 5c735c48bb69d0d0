#pragma once

#include <cstdio>
#include <optional>

#include "platform/core/outside_home.hpp"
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
// returned, never thrown. Its cases share `outside_home_rules` (outside_home_shared_rules),
// when the run watches and they could be made.
RunEnd run_rounds(const CasePlan& plan, const RunnerOptions& options, Reporter& reporter,
                  const RunTuning& tuning, std::FILE* report,
                  std::optional<OutsideHomeRules> outside_home_rules);

}  // namespace platform
