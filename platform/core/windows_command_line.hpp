#pragma once

#include <span>
#include <string>
#include <string_view>

namespace platform {

// Windows hands a program one command line, which the program's C runtime splits into its
// arguments. These build that line so that the Microsoft C runtime's rules (which MinGW's
// runtime and most Windows programs follow) split it back into exactly the words given. Text is
// UTF-8 here and passes through unchanged: only ASCII characters have a meaning in the rules.

// `arg` as one word of a command line, for any place but the first: as it is when it holds no
// space, tab, line feed, vertical tab or double quote and is not empty; otherwise in double
// quotes, with each quote escaped by a backslash and the backslashes that precede a quote (or
// the closing quote) doubled. `arg` holds no NUL byte (a command line ends at the first).
std::string quote_windows_argument(std::string_view arg);

// The command line that starts `program` with `args`. The runtime reads the program's name by
// other rules than the arguments (up to the next space or tab, or inside double quotes without
// any escape), so the program is put in double quotes when it is empty or holds a space or tab,
// and must hold no double quote (no Windows path does). Throws Error (kInvalidInput) when it
// does.
std::string windows_command_line(std::string_view program, std::span<const std::string> args);

}  // namespace platform
