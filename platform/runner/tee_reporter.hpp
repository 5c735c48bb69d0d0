#pragma once

#include <memory>

#include "platform/runner/reporter.hpp"

namespace platform {

// A reporter that passes every event to `first`, then to `second`; its write error is the first
// one's, else the second one's.
std::unique_ptr<Reporter> make_tee_reporter(std::unique_ptr<Reporter> first,
                                            std::unique_ptr<Reporter> second);

}  // namespace platform
