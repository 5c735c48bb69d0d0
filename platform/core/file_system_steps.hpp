#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

// The one-step file-system calls that the portable walks in file_system.cpp and tree_removal.hpp
// are built from. Core declares them; each backend defines them with its system's calls.
namespace platform::file_system_steps {

// A system's error code: errno on POSIX, GetLastError() on Windows.
using SystemError = unsigned long;

// The Error for a failed step: `code` with its kind and the system's description of it.
Error system_error(SystemError code, std::string operation, std::string path);

// `path` without its trailing separators; a root ("/", "C:\") keeps its own.
std::string_view without_trailing_separators(std::string_view path) noexcept;

// What make_directory did.
struct MadeDirectory {
  enum class Outcome {
    kMade,
    // Something has the name already (or, on Windows, the system refused in a way a root or an
    // existing directory answers): whether that is a directory decides.
    kTaken,
    // The directory above is missing.
    kParentMissing,
    kFailed,
  };
  Outcome outcome;
  SystemError error = 0;
};

// Creates the one directory `path` (no trailing separator) with the system's default access.
// Throws Error only for a path the system cannot be given (on Windows, text that is not UTF-8).
MadeDirectory make_directory(const std::string& path);

// Whether `path` names a directory, following links; false when it cannot be told.
bool is_directory(const std::string& path) noexcept;

}  // namespace platform::file_system_steps
