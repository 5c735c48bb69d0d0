#pragma once

#include <string>

#include "platform/core/error.hpp"

// Errors of Win32 calls. On Windows, Error::os_code() holds the call's GetLastError() code.
namespace platform::windows {

// The kind of a Win32 error code (a GetLastError() value).
ErrorKind kind_from_win32_error(unsigned long code) noexcept;

// The system's description of a Win32 error code in UTF-8, without the final full stop and line
// break; "unknown error N" when the system has none.
std::string win32_error_text(unsigned long code);

// The error of a failed Win32 call: `code` (the GetLastError() value, read right after the call,
// before anything else can change it) with its kind and description.
Error win32_error(unsigned long code, std::string operation, std::string path = {});

}  // namespace platform::windows
