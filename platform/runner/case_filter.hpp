#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/runner/case_descriptor.hpp"
#include "platform/runner/runner_options.hpp"

namespace platform {

// One case of a run, in run order.
struct PlannedCase {
  const CaseDescriptor* descriptor = nullptr;
  // False for an ignored case that is only reported, not run.
  bool run = true;
};

// The cases that a command line selects.
struct CasePlan {
  // Ascending byte order of names.
  std::vector<PlannedCase> cases;
  // Cases of the table that the filters left out.
  std::size_t filtered_out = 0;
};

// Applies filters, skips, exact and the ignored flags to `table`. Pure.
CasePlan plan_cases(std::span<const CaseDescriptor> table, const RunnerOptions& options);

}  // namespace platform
