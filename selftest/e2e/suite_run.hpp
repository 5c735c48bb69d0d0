#pragma once

#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace e2e {

// What one run of the suite executable printed, and how it ended.
struct SuiteRun {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `program` (the suite by default) with `args` and the test process's environment plus
// `env`, with nothing on standard input.
SuiteRun run_program(const std::string& program, std::vector<std::string> args,
                     std::vector<platform::EnvChange> env = {});

SuiteRun run_suite(std::vector<std::string> args, std::vector<platform::EnvChange> env = {});

// Writes an executable file with `text` and returns its path.
std::string write_script(const std::string& path, const std::string& text);

}  // namespace e2e
