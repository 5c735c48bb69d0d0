#include "platform/runner/runner_failure.hpp"

#include <new>

namespace platform {

// The exception is told by rethrowing it, not by its dynamic type, which a build without RTTI
// cannot ask for.
std::string describe(const std::exception& error) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory (std::bad_alloc)";
  } catch (...) {
    return error.what();
  }
}

}  // namespace platform
