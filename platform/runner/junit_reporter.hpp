#pragma once

#include <cstdio>
#include <memory>

#include "platform/runner/reporter.hpp"

namespace platform {

// The JUnit format: one XML document for the whole run, valid against Jenkins' junit-10.xsd,
// written when the run finishes; a listing is written as the pretty format's. Writes to `out`,
// which must outlive it. Keeps the cases it has written in temporary files until the run ends,
// and throws Error when it cannot create them.
std::unique_ptr<Reporter> make_junit_reporter(std::FILE* out, const ReportStyle& style);

}  // namespace platform
