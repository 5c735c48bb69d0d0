#pragma once

#include <cstdio>
#include <span>
#include <string_view>

#include "case_registry.hpp"

namespace platform {

// Reads the process's command line, lists or runs the selected cases of `table` on worker
// threads, reports to standard output, and returns the exit status: kExitSuccess when no
// selected case failed, kExitFailure when one did or the command line was invalid.
int run_cases(int argc, const char* const* argv, std::span<const CaseDescriptor> table);

// The same with the arguments after the program name and an explicit output, for tests.
int run_cases(std::string_view program, std::span<const std::string_view> args,
              std::span<const CaseDescriptor> table, std::FILE* out);

}  // namespace platform
