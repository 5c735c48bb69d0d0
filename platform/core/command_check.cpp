/*
 * Vets the strings of a command before a start and throws at the first fault, in a fixed order:
 * program path, the system's own refusal, arguments, environment changes. Whichever string is at
 * fault, the Error carries the program as its path, so only the reason tells which check failed.
 */
#include "platform/core/command_check.hpp"

#include <utility>

#include "platform/core/error.hpp"
#include "platform/core/utf8.hpp"

namespace platform::detail {

void check_command(const Command& command, const CommandRules& rules) {
  auto shown = [&rules](std::string_view text) {
    return rules.shown != nullptr ? rules.shown(text) : std::string(text);
  };
  // A string with a NUL would reach the child cut short, and one that cannot cross to the
  // system's encoding would not reach it as given: either would start another command.
  auto passes = [&rules](std::string_view text) {
    return text.find('\0') == std::string_view::npos && (!rules.utf8_only || is_valid_utf8(text));
  };
  const std::string_view fault =
      rules.utf8_only ? " contains a NUL byte or is not valid UTF-8" : " contains a NUL byte";
  auto invalid = [&](std::string reason) {
    return Error(ErrorKind::kInvalidInput, "start", shown(command.program), std::move(reason));
  };
  // Comes before refuse_program, which is thus handed only a path that has passed.
  if (!passes(command.program)) {
    throw invalid("the program path" + std::string(fault));
  }
  if (rules.refuse_program != nullptr) {
    if (std::optional<std::string> refusal = rules.refuse_program(command.program)) {
      throw invalid(std::move(*refusal));
    }
  }
  for (const std::string& arg : command.args) {
    if (!passes(arg)) {
      throw invalid("an argument" + std::string(fault));
    }
  }
  for (const EnvChange& change : command.env) {
    const std::string name = shown(change.name);
    // With '=' allowed, name "A=B" set to "c" would give the entry "A=B=c", which reads as
    // variable A with value "B=c".
    if (change.name.empty() || change.name.find('=') != std::string::npos || !passes(change.name)) {
      throw invalid("environment variable name \"" + name +
                    (rules.utf8_only
                         ? "\" is empty, contains '=' or a NUL byte, or is not valid UTF-8"
                         : "\" is empty or contains '=' or a NUL byte"));
    }
    // A removal has no value to check; an empty value passes.
    if (change.value && !passes(*change.value)) {
      throw invalid("the value of environment variable " + name + std::string(fault));
    }
  }
}

}  // namespace platform::detail
