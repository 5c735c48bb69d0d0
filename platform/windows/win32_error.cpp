/*
 * Turns a Win32 error code into an Error: a switch picks the kind, FormatMessageW supplies the
 * text, and win32_error joins both with the caller's operation and path. The code always arrives
 * as an argument and GetLastError is not read here, so the system calls made for the text cannot
 * change which error is reported.
 */
#include "platform/windows/win32_error.hpp"

#include <windows.h>

#include <memory>

#include "platform/windows/utf16.hpp"

namespace platform::windows {
namespace {

// Winsock's code, which winsock2.h would bring in with far more than is needed here.
constexpr unsigned long kWsaAddressInUse = 10048;

// Memory that FormatMessageW allocates itself has to be released with LocalFree, not delete.
struct LocalFreer {
  void operator()(wchar_t* text) const noexcept { ::LocalFree(text); }
};

}  // namespace

ErrorKind kind_from_win32_error(unsigned long code) noexcept {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_ENVVAR_NOT_FOUND:
    case ERROR_MOD_NOT_FOUND:
      return ErrorKind::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::kPermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorKind::kAlreadyExists;
    case kWsaAddressInUse:
      return ErrorKind::kAddressInUse;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NO_UNICODE_TRANSLATION:
      return ErrorKind::kInvalidInput;
    // Wait functions return this value directly, so such a result can be passed in like an error
    // code.
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
      return ErrorKind::kTimedOut;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NO_SYSTEM_RESOURCES:
      return ErrorKind::kOutOfMemory;
    default:
      return ErrorKind::kOther;
  }
}

std::string win32_error_text(unsigned long code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer to its own allocation here,
  // which is why the pointer's address is passed, cast to wchar_t*.
  wchar_t* buffer = nullptr;
  // The system's own language; FORMAT_MESSAGE_IGNORE_INSERTS because there is nothing to fill
  // the inserts of messages such as "%1 is not a valid Win32 application" with.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Taken into ownership before the check below so that both returns free it; a null pointer never
  // reaches the deleter.
  const std::unique_ptr<wchar_t, LocalFreer> owned(buffer);
  if (length == 0 || buffer == nullptr) {
    return "unknown error " + std::to_string(code);
  }
  std::wstring_view text(buffer, length);
  // A message ending in a full stop and "\r\n" loses all three characters, one per round.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  return to_utf8(text);
}

Error win32_error(unsigned long code, std::string operation, std::string path) {
  return Error(kind_from_win32_error(code), std::move(operation), std::move(path),
               win32_error_text(code), static_cast<int>(code));
}

}  // namespace platform::windows
