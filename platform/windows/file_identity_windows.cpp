#include <io.h>
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/core/file_identity.hpp"
#include "platform/windows/utf16.hpp"

namespace platform {
namespace {

std::optional<BY_HANDLE_FILE_INFORMATION> file_information(HANDLE handle) noexcept {
  BY_HANDLE_FILE_INFORMATION information{};
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr ||
      !::GetFileInformationByHandle(handle, &information)) {
    return std::nullopt;
  }
  return information;
}

}  // namespace

bool is_same_file(std::FILE* stream, const std::string& path) noexcept {
  if (stream == nullptr) {
    return false;
  }
  const int fd = ::_fileno(stream);
  if (fd < 0) {
    return false;
  }
  // A console or a pipe has no file index: it is never a file that a path names.
  const std::optional<BY_HANDLE_FILE_INFORMATION> open_file =
      file_information(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
  if (!open_file) {
    return false;
  }
  std::optional<std::wstring> wide;
  try {
    wide = windows::try_to_utf16(path);
  } catch (...) {
    return false;
  }
  if (!wide) {
    return false;
  }
  // Attributes only, shared every way: opening must neither disturb the file nor be refused
  // because the suite's own standard output holds it open.
  const HANDLE handle = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const std::optional<BY_HANDLE_FILE_INFORMATION> named = file_information(handle);
  if (handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(handle);
  }
  return named && named->dwVolumeSerialNumber == open_file->dwVolumeSerialNumber &&
         named->nFileIndexHigh == open_file->nFileIndexHigh &&
         named->nFileIndexLow == open_file->nFileIndexLow;
}

}  // namespace platform
