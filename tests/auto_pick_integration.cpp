// Checks, from outside, the hook command `yurn plugin-session-start` that an agent host runs when
// an agent session begins: four scenarios, each in a private throw-away home, each feeding the
// tool one JSON event and judging what it printed.
//
// The case table below points at the line and column where each case's name stands in this
// file; the kLine constants keep those lines true, and every name starts right after "void ".

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/runner/case_descriptor.hpp"
#include "platform/runner/case_runner.hpp"
#include "support/envelope.hpp"
#include "support/fail.hpp"
#include "support/hook.hpp"
#include "support/hook_contract.hpp"
#include "support/isolated_home.hpp"
#include "support/live_session.hpp"
#include "support/scenario_lock.hpp"

namespace {

using suite::AUTO_PICK_TAG;
using suite::contains;
using suite::fail_showing;
using suite::FIXED_SESSION_ID;
using suite::kAutoPickSilenceProbe;

// A clean start-up in a fresh, empty home makes the tool succeed and print a SessionStart
// envelope line that carries the auto-pick tag.
constexpr std::uint32_t kCleanStartupLine = __LINE__ + 1;
void emits_auto_pick_on_clean_startup() {
  const auto lock = suite::take_scenario_lock();
  suite::IsolatedHome home;
  {
    const suite::HookOutcome outcome =
        suite::run_hook(suite::base_hook_command(home.path()), suite::STARTUP_PAYLOAD);
    suite::expect_hook_success(outcome);
    const std::string_view line =
        suite::find_envelope_line(outcome.stdout_text.view(), outcome.stderr_text.view());
    if (!contains(line, suite::kSessionStartEventName)) {
      fail_showing("envelope must carry SessionStart hookEventName; got: ", line);
    }
    if (!contains(line, AUTO_PICK_TAG)) {
      fail_showing("envelope must contain <vtl-live-auto-pick> tag; got: ", line);
    }
  }
  home.release();
}

// A start-up whose agent type is the wrapper agent gets no auto-pick block, and nothing on
// standard error mentions auto-pick.
constexpr std::uint32_t kWrapperAgentLine = __LINE__ + 1;
void rejects_orlume_wrapper_agent_type() {
  const auto lock = suite::take_scenario_lock();
  suite::IsolatedHome home;
  {
    const suite::HookOutcome outcome =
        suite::run_hook(suite::base_hook_command(home.path()), suite::WRAPPER_AGENT_PAYLOAD);
    if (outcome.stdout_text.contains(AUTO_PICK_TAG)) {
      fail_showing("orlume-wrapper session must NOT emit <vtl-live-auto-pick>; got stdout:\n",
                   outcome.stdout_text.view());
    }
    if (outcome.stderr_text.contains(kAutoPickSilenceProbe)) {
      fail_showing("orlume-wrapper rejection must be SILENT on stderr; got stderr:\n",
                   outcome.stderr_text.view());
    }
  }
  home.release();
}

// A start-up inside a hand-off child gets no auto-pick block, silently.
constexpr std::uint32_t kHandoffChildLine = __LINE__ + 1;
void rejects_silently_when_handoff_child() {
  const auto lock = suite::take_scenario_lock();
  suite::IsolatedHome home;
  {
    platform::Command command = suite::base_hook_command(home.path());
    command.set_env("YURN_HANDOFF_CHILD", "1");
    const suite::HookOutcome outcome = suite::run_hook(std::move(command), suite::STARTUP_PAYLOAD);
    if (outcome.stdout_text.contains(AUTO_PICK_TAG)) {
      fail_showing("YURN_HANDOFF_CHILD=1 must reject <vtl-live-auto-pick> emission; got stdout:\n",
                   outcome.stdout_text.view());
    }
    if (outcome.stderr_text.contains(kAutoPickSilenceProbe)) {
      fail_showing("YURN_HANDOFF_CHILD=1 rejection must be SILENT on stderr; got stderr:\n",
                   outcome.stderr_text.view());
    }
  }
  home.release();
}

// The event of a session started by clearing, for `session_id` written as it stands.
std::string clear_payload(std::string_view session_id) {
  return R"({"source":"clear","session_id":")" + std::string(session_id) + R"("})";
}

// A session started by clearing gets no auto-pick block, even while a live tool instance is
// recorded for that very session: auto-pick stays out of the reorientation path.
constexpr std::uint32_t kClearLine = __LINE__ + 1;
void coexists_with_vantrel_reorientation_on_clear() {
  const auto lock = suite::take_scenario_lock();
  suite::IsolatedHome home;
  suite::write_live_session(home.path(), "phase33-test-clear", FIXED_SESSION_ID);
  {
    std::string payload = clear_payload(FIXED_SESSION_ID);
    platform::Command command = suite::base_hook_command(home.path());
    command.set_env("YURN_SESSION_ID", std::string(FIXED_SESSION_ID));
    command.set_env("VTL_TRAMPOLINE_GUARD", "1");
    const suite::HookOutcome outcome = suite::run_hook(std::move(command), payload);
    if (outcome.stdout_text.contains(AUTO_PICK_TAG)) {
      fail_showing(
          "source=clear must NOT emit <vtl-live-auto-pick> (disjointness with reorientation "
          "path); got stdout:\n",
          outcome.stdout_text.view());
    }
    if (outcome.stderr_text.contains(kAutoPickSilenceProbe)) {
      fail_showing("source=clear path must be SILENT on auto-pick stderr; got stderr:\n",
                   outcome.stderr_text.view());
    }
  }
  home.release();
}

constexpr std::string_view kSourceFile = "tests/auto_pick_integration.cpp";
constexpr std::uint32_t kNameColumn = 6;

constexpr platform::CaseDescriptor integration_case(std::string_view name, std::uint32_t line,
                                                    void (*body)()) {
  return platform::CaseDescriptor{
      .name = name,
      .source_file = kSourceFile,
      .start_line = line,
      .start_column = kNameColumn,
      .end_line = line,
      .end_column = kNameColumn + static_cast<std::uint32_t>(name.size()),
      .ignored = false,
      .ignore_message = std::nullopt,
      .expected_abort = {},
      .kind = platform::CaseKind::kIntegration,
      .compile_fail = false,
      .no_run = false,
      .body = body,
  };
}

// The name is spelled once, so a table row can never disagree with its body.
#define SCENARIO_CASE(body, line) integration_case(#body, line, &body)

// In ascending byte order of names, the order the runner starts them in.
constexpr std::array<platform::CaseDescriptor, 4> kCases = {
    SCENARIO_CASE(coexists_with_vantrel_reorientation_on_clear, kClearLine),
    SCENARIO_CASE(emits_auto_pick_on_clean_startup, kCleanStartupLine),
    SCENARIO_CASE(rejects_orlume_wrapper_agent_type, kWrapperAgentLine),
    SCENARIO_CASE(rejects_silently_when_handoff_child, kHandoffChildLine),
};

#undef SCENARIO_CASE

static_assert(std::ranges::adjacent_find(kCases, std::ranges::greater_equal{},
                                         &platform::CaseDescriptor::name) == kCases.end(),
              "case names must be unique and in ascending byte order");

}  // namespace

int main(int argc, char** argv) {
  return platform::run_cases(argc, argv, kCases);
}
