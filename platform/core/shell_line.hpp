#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/child_process.hpp"

namespace platform {

// A shell expression that stands in a line for a value: wherever an argument or an
// environment value equals `value`, the line writes `expression` (such as "\"$home\"") instead.
struct ShellSubstitution {
  std::string value;
  std::string expression;
};

// `text` as one word for a POSIX shell: in single quotes, each ' written '\''. Newlines and
// other bytes stand in the quotes as they are.
std::string shell_quote(std::string_view text);

// Whether a variable name needs no quoting in a shell, `env` or PowerShell's `$env:`: letters,
// digits and underscores, not starting with a digit.
bool plain_name(std::string_view name);

// `bytes` as a format for the shell's printf that prints them back exactly, as a quoted word:
// printable ASCII stays as it is (with % and \ doubled), every other byte, NUL included, and
// the single quote become octal escapes (\ooo), so that the word is one line of plain ASCII.
std::string printf_format_word(std::string_view bytes);

// One line for a POSIX shell that runs `command` as run_captured would from `directory`: its
// standard input, its environment changes (removals through env -u, then assignments), its
// program and arguments, each quoted. A relative program gets "./" (run_captured searches no
// PATH); one with a '=' in its path, which env would take for an assignment, is started through
// `nice -n 0`, which passes on every variable, as a shell may not. With `substitutions`, matching
// values are written as their expressions instead. An empty `directory` leaves out the cd. A
// `new_session` program (a setsid; given -w when there is no input to pipe) starts the program
// in a session of its own, with no controlling terminal, as run_captured does. The time limit is
// left out.
//   cd '/dir' && printf '...' | env -u NAME NAME='value' '/usr/bin/setsid' '/path/prog' 'arg'
std::string posix_shell_line(const Command& command, std::string_view directory,
                             std::span<const ShellSubstitution> substitutions = {},
                             std::string_view new_session = {});

// The path by which a shell line starts `program`, and so the one to start it by, for the
// program to see the same argv[0] either way: a relative path without a leading "./" or "../"
// gets "./", which no shell or env searches on PATH nor reads as an option.
std::string explicit_program_path(const std::string& program);

// Adds to `command`, ahead of its own changes, what a line from posix_shell_line must pass on
// explicitly for its child to see the environment that run_captured gives it, where `inherited`
// ("NAME=VALUE" entries) is what that child would inherit: the variables whose names are no
// shell names (dash and others drop them from what they export), and `shell_variables`, which
// the line assigns in the pasting shell itself (a helper such as `home`), each set to its value
// in `inherited` or removed. A variable that `command` already changes is left to it.
void pin_for_shell_line(Command& command, std::span<const std::string> inherited,
                        std::span<const std::string_view> shell_variables = {});

}  // namespace platform
