#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <memory>

#include "platform/core/process_arguments.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win32_error.hpp"

namespace platform {
namespace {

struct LocalFreer {
  void operator()(LPWSTR* block) const noexcept { ::LocalFree(block); }
};

}  // namespace

std::vector<std::string> process_arguments(int /*argc*/, const char* const* /*argv*/) {
  int count = 0;
  const std::unique_ptr<LPWSTR, LocalFreer> words(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (!words) {
    throw windows::win32_error(::GetLastError(), "split the command line");
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    out.push_back(windows::to_utf8(words.get()[i]));
  }
  return out;
}

}  // namespace platform
