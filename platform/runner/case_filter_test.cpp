/*
 * Checks plan_cases() against one small table of six cases, five ordinary and one ignored. Each
 * row pairs a set of options with the names expected in the plan, their run flags and the number
 * filtered out. The table is shared and constant, so rows do not affect each other and may be
 * added in any order, but a new case in the table changes the expected counts.
 */
#include "platform/runner/case_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
namespace {

// The descriptor keeps only a view of `name`, so the characters must outlive it; the string
// literals in the table do.
CaseDescriptor make_case(std::string_view name, bool ignored = false) {
  CaseDescriptor descriptor;
  descriptor.name = name;
  descriptor.ignored = ignored;
  descriptor.kind = CaseKind::kUnit;
  return descriptor;
}

// Deliberately out of order. "Zed" sorts first because capitals precede lower case in byte
// order, and the name starting with the byte 0xC3 sorts last only when bytes compare unsigned.
const CaseDescriptor kTable[] = {
    make_case("beta_two"),
    make_case("alpha"),
    make_case("\xC3\xA9"
              "clair"),
    make_case("beta"),
    make_case("Zed"),
    make_case("gamma_ignored", /*ignored=*/true),
};

struct PlanRow {
  const char* label;
  // Order matters here: the vectors are compared element by element, which is how the sorting gets
  // tested.
  RunnerOptions options;
  // Planned names with their run flag, in plan order.
  std::vector<std::pair<std::string, bool>> expected;
  std::size_t filtered_out;
};

// The defaults skip nothing, match by substring and leave ignored cases planned but not run, so a
// row spells out only what it changes.
RunnerOptions options(std::vector<std::string> filters, std::vector<std::string> skip = {},
                      bool exact = false, RunIgnored run_ignored = RunIgnored::kNo) {
  RunnerOptions result;
  result.filters = std::move(filters);
  result.skip = std::move(skip);
  result.exact = exact;
  result.run_ignored = run_ignored;
  return result;
}

TEST(PlanCases, TableOfSelections) {
  // The literal is split because "c" is a hex digit and would otherwise be read as part of the
  // \xA9 escape.
  const std::string eclair =
      "\xC3\xA9"
      "clair";
  // For example, "skip after filter" first keeps beta and beta_two, then the skip "two" drops
  // beta_two: one case is planned and 6 - 1 = 5 are filtered out.
  const std::vector<PlanRow> rows = {
      {"no filter keeps all, ignored not run",
       options({}),
       {{"Zed", true},
        {"alpha", true},
        {"beta", true},
        {"beta_two", true},
        {"gamma_ignored", false},
        {eclair, true}},
       0},
      {"filter by substring", options({"beta"}), {{"beta", true}, {"beta_two", true}}, 4},
      {"exact filter", options({"beta"}, {}, true), {{"beta", true}}, 5},
      {"exact filter needs the whole name", options({"bet"}, {}, true), {}, 6},
      {"any of several filters",
       options({"two", "alpha"}),
       {{"alpha", true}, {"beta_two", true}},
       4},
      {"skip by substring",
       options({}, {"beta"}),
       {{"Zed", true}, {"alpha", true}, {"gamma_ignored", false}, {eclair, true}},
       2},
      {"exact skip", options({"beta"}, {"beta"}, true), {}, 6},
      {"exact skip leaves longer names",
       options({}, {"beta"}, true),
       {{"Zed", true},
        {"alpha", true},
        {"beta_two", true},
        {"gamma_ignored", false},
        {eclair, true}},
       1},
      {"skip after filter", options({"beta"}, {"two"}), {{"beta", true}}, 5},
      {"only ignored", options({}, {}, false, RunIgnored::kOnly), {{"gamma_ignored", true}}, 5},
      {"only ignored, filtered away", options({"alpha"}, {}, false, RunIgnored::kOnly), {}, 6},
      {"ignored included",
       options({}, {}, false, RunIgnored::kAlso),
       {{"Zed", true},
        {"alpha", true},
        {"beta", true},
        {"beta_two", true},
        {"gamma_ignored", true},
        {eclair, true}},
       0},
      {"filter matching nothing", options({"nothing"}), {}, 6},
  };
  for (const PlanRow& row : rows) {
    SCOPED_TRACE(row.label);
    const CasePlan plan = plan_cases(kTable, row.options);
    std::vector<std::pair<std::string, bool>> actual;
    for (const PlannedCase& planned : plan.cases) {
      // Ends the test here on a null descriptor, since the next line dereferences it.
      ASSERT_NE(planned.descriptor, nullptr);
      actual.emplace_back(std::string(planned.descriptor->name), planned.run);
    }
    EXPECT_EQ(actual, row.expected);
    EXPECT_EQ(plan.filtered_out, row.filtered_out);
  }
}

}  // namespace
}  // namespace platform
