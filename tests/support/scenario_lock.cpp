#include "support/scenario_lock.hpp"

#include "platform/core/run_control.hpp"
#include "platform/runner/case_context.hpp"
#include "support/fail.hpp"

namespace suite {

// Not constinit: MinGW's mutex (built on winpthreads) has no constant initialiser. Elsewhere it is
// constant-initialised all the same, its constructor being constexpr.
std::mutex scenario_lock;

std::unique_lock<std::mutex> take_scenario_lock() {
  std::unique_lock<std::mutex> lock(scenario_lock, std::defer_lock);
  // A case that only waits here is not running yet: the runner must neither warn that it is
  // slow nor report it as interrupted while running.
  platform::CaseContext* context = platform::CaseContext::current();
  platform::CaseContext::Waiting waiting(context);
  lock.lock();
  if (!waiting.finish()) {
    // The run was interrupted while this case waited: it makes no home and starts no tool.
    const platform::RunControl* control = context != nullptr ? context->control() : nullptr;
    fail("interrupted by " +
         (control != nullptr ? control->interrupt_cause() : platform::Interrupt()).name() +
         " before the scenario began");
  }
  return lock;
}

}  // namespace suite
