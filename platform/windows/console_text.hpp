#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

// A Windows console shows text, not bytes: bytes written to it are read in the console's code
// page (437, 850, ...), so UTF-8 comes out garbled. Text for a console crosses as UTF-16.
namespace platform::windows {

// The handle behind a C stream; INVALID_HANDLE_VALUE when it has none (a program started
// without that stream).
HANDLE stream_handle(std::FILE* stream) noexcept;

// Whether `handle` is a console screen buffer, which takes text; false for a file, a pipe, the
// NUL device or no handle at all, which take bytes.
bool is_console(HANDLE handle) noexcept;

// `text` (UTF-8) as the UTF-16 a console is given, each ill-formed sequence as U+FFFD.
std::wstring console_text(std::string_view text);

// Writes `text` (UTF-8) to the console `console` as console_text gives it, all of it. False when
// the console refused it, with the system's error in GetLastError().
bool write_console_text(HANDLE console, std::string_view text);

}  // namespace platform::windows
