#pragma once

#include <string>
#include <vector>

namespace platform {

// This process's command line as UTF-8 words, the program first. On POSIX that is `argv` as it
// is (bytes, which UTF-8 already is). On Windows `argv` is ignored: main's narrow arguments are
// in the ANSI code page, which garbles what it cannot hold, so the words come from the UTF-16
// command line instead, split by the system's rules. Throws Error on Windows if the system
// cannot split the command line, and Error of kind kInvalidInput naming the argument's position
// (the program is 0) if an argument holds an unpaired surrogate, which no UTF-8 text can hold.
std::vector<std::string> process_arguments(int argc, const char* const* argv);

}  // namespace platform
