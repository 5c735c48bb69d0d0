#pragma once

#include <windows.h>

#include <utility>

namespace platform::windows {

// Owns one Win32 kernel handle and closes it. Both INVALID_HANDLE_VALUE and null count as no
// handle, since Win32 calls use either for failure. Copying is deleted; a move leaves the source
// empty.
class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
  ~UniqueHandle() { static_cast<void>(close()); }

  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      static_cast<void>(close());
      handle_ = other.release();
    }
    return *this;
  }

  // Whether a handle is held.
  bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

  // The handle, still owned.
  HANDLE get() const noexcept { return handle_; }

  // Gives up ownership and returns the handle.
  HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

  // Closes the handle now, leaving the object empty; false (GetLastError() set) when CloseHandle
  // fails, which matters for a file whose last write may only fail there.
  bool close() noexcept {
    const HANDLE handle = release();
    return handle == nullptr || handle == INVALID_HANDLE_VALUE || ::CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace platform::windows
