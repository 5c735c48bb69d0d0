#pragma once

#include <cstdio>
#include <memory>

#include "platform/runner/reporter.hpp"

namespace platform {

// The JSON format: one JSON object per line for each event, for machines; never coloured.
// Writes to `out`, which must outlive it.
std::unique_ptr<Reporter> make_json_reporter(std::FILE* out);

}  // namespace platform
