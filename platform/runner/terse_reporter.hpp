#pragma once

#include <cstdio>
#include <memory>

#include "platform/runner/reporter.hpp"

namespace platform {

// The terse format: a mark per case on one line ("." passed, "F" failed, "i" ignored), then the
// failures with their messages and the result line. Writes to `out`, which must outlive it.
std::unique_ptr<Reporter> make_terse_reporter(std::FILE* out, const ReportStyle& style);

}  // namespace platform
