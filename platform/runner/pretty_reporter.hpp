#pragma once

#include <cstdio>
#include <memory>

#include "platform/runner/reporter.hpp"

namespace platform {

// The pretty format: a line per case ("test NAME ... ok"), then the failures with their messages
// and the result line, for people. Writes to `out`, which must outlive it.
std::unique_ptr<Reporter> make_pretty_reporter(std::FILE* out, const ReportStyle& style);

}  // namespace platform
