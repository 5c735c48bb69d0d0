#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/core/child_process.hpp"
#include "platform/core/shell_line.hpp"

namespace platform {

// `text` as a PowerShell string literal that stands for exactly it: in single quotes, each
// single quote doubled, PowerShell's typographic single quotes (U+2018 to U+201B, which it
// takes for ' too) included. Nothing else is special inside, line breaks included.
std::string powershell_quote(std::string_view text);

// One line for PowerShell (Windows PowerShell 5.1 and PowerShell 7) that runs `command` as
// run_captured would from `directory`: it changes to the directory, sets ($env:NAME = '...') and
// removes (Remove-Item Env:NAME) the command's variables in the session, writes the standard
// input's bytes to a temporary file, and starts the program (a relative one as ".\\path", which
// Start-Process does not look up on PATH) through Start-Process with that file
// as its input and the arguments quoted for the Microsoft C runtime, so that neither the bytes
// nor the arguments depend on the PowerShell version's own conversions. Every path it names is
// taken literally ([, ], *, ? and ` included), where a parameter has no literal form through
// its wildcard escape, except the program's, which Start-Process tries as a pattern first (see
// the source). It ends by printing the exit status, unsigned as Windows gives it. With
// `substitutions`, environment values that match are written as their expressions (PowerShell
// expressions, such as "$hookHome") instead. The time limit is left out. A variable set to the
// empty string is removed instead, as PowerShell cannot set one empty.
std::string powershell_line(const Command& command, std::string_view directory,
                            std::span<const ShellSubstitution> substitutions = {});

}  // namespace platform
