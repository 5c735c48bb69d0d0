#pragma once

#include <cstdio>

namespace platform {

// Whether `stream` writes to a terminal. A stream without a descriptor of its own (a memory
// stream) is no terminal, and on Windows neither is a console that would print escape sequences
// as text instead of interpreting them.
bool is_terminal(std::FILE* stream) noexcept;

}  // namespace platform
