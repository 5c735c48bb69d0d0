#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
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
    const std::wstring_view word = words.get()[i];
    if (!windows::is_valid_utf16(word)) {
      // U+FFFD in place of the lone surrogate would name another file, or select other cases:
      // the run would do something else than asked, without a word.
      throw Error(ErrorKind::kInvalidInput, "read the command line", {},
                  "argument " + std::to_string(i) + " (" + windows::to_utf8(word) +
                      ", with U+FFFD for what it holds) is not valid Unicode: it holds a lone "
                      "surrogate, so it cannot be taken as it is",
                  ERROR_NO_UNICODE_TRANSLATION);
    }
    out.push_back(windows::to_utf8(word));
  }
  return out;
}

}  // namespace platform
