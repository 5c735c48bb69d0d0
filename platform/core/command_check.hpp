#pragma once

// The check run_captured makes of a command before anything starts, with the rules of the
// system that is to start it. Internal to run_captured and the backends.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/child_process.hpp"

namespace platform::detail {

// What a system can hand on to a child as given.
struct CommandRules {
  // Every string must also be well-formed UTF-8 (it crosses to another encoding on the way).
  bool utf8_only = false;
  // The program path and variable names as messages show them; null shows them as they are.
  std::string (*shown)(std::string_view text) = nullptr;
  // Why the system would not start this program as given, checked right after its path; null,
  // or nullopt from it, for no objection.
  std::optional<std::string> (*refuse_program)(std::string_view program) = nullptr;
};

// Throws Error of kind kInvalidInput, operation "start", when `command` has a string that would
// reach the child cut short at a NUL byte (or, by `rules`, changed on its way), an environment
// variable name that is empty or holds '=', or a program that `rules` refuses.
void check_command(const Command& command, const CommandRules& rules);

}  // namespace platform::detail
