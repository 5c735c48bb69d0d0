/*
 * Chooses which cases of a table a run covers, and in what order. Pointers to the cases are sorted
 * by name, then filters, skips and the ignored mode decide in turn. The plan points into the
 * table, which must therefore outlive it.
 */
#include "platform/runner/case_filter.hpp"

#include <algorithm>
#include <string_view>

namespace platform {
namespace {

// False for an empty list, hence the caller's separate check for no filters; without `exact`, an
// empty pattern matches every name.
bool matches_any(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  return std::ranges::any_of(patterns, [&](const std::string& pattern) {
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
  });
}

}  // namespace

CasePlan plan_cases(std::span<const CaseDescriptor> table, const RunnerOptions& options) {
  // The run order is part of the runner's contract, so it is established here rather than
  // trusted to whoever wrote the table.
  std::vector<const CaseDescriptor*> sorted;
  sorted.reserve(table.size());
  for (const CaseDescriptor& descriptor : table) {
    sorted.push_back(&descriptor);
  }
  std::ranges::stable_sort(sorted, [](const CaseDescriptor* left, const CaseDescriptor* right) {
    return left->name < right->name;
  });

  CasePlan plan;
  for (const CaseDescriptor* descriptor : sorted) {
    if (!options.filters.empty() &&
        !matches_any(descriptor->name, options.filters, options.exact)) {
      continue;
    }
    if (matches_any(descriptor->name, options.skip, options.exact)) {
      continue;
    }
    switch (options.run_ignored) {
      case RunIgnored::kNo:
        // An ignored case stays in the plan, so it does not count as filtered out.
        plan.cases.push_back({descriptor, !descriptor->ignored});
        break;
      case RunIgnored::kOnly:
        if (descriptor->ignored) {
          plan.cases.push_back({descriptor, true});
        }
        break;
      case RunIgnored::kAlso:
        plan.cases.push_back({descriptor, true});
        break;
    }
  }
  // Includes the cases that kOnly dropped for not being ignored.
  plan.filtered_out = table.size() - plan.cases.size();
  return plan;
}

}  // namespace platform
