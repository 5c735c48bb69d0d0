#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace platform {

// The runner failed as a whole, for the reason in what(); the run has no verdict on its cases.
class RunnerFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `error`'s text for a message, saying in words when memory ran out. Call it only in the catch
// block of `error`.
std::string describe(const std::exception& error);

}  // namespace platform
