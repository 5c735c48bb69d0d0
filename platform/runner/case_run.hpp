#pragma once

#include "platform/core/run_control.hpp"
#include "platform/runner/case_context.hpp"
#include "platform/runner/case_descriptor.hpp"
#include "platform/runner/reporter.hpp"

namespace platform {

// Runs one case under its own context (CaseContext::current() on this thread, handing out
// `control`, its waits told to `activity`) and timing, and judges it by how its body ended and by
// the abort it was expected to make; a failed case's result carries the notes the case left for
// a rerun by hand. `keep_home`: --keep-home. Never throws: running short of memory while
// recording how a case ended still fails it.
CaseResult run_case(const CaseDescriptor& descriptor, bool keep_home, RunControl& control,
                    CaseActivity& activity) noexcept;

}  // namespace platform
