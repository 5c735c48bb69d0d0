/*
 * Turns the name of a program into the path to start. A name with a slash, backslash or colon goes
 * to program_at_path, which at most adds ".exe"; another is looked up folder by folder in the
 * given search path or, without one, in the system's folders. A failed lookup throws, whereas
 * program_at_path always returns a path and leaves a bad one to fail at the start.
 */
#include <windows.h>

#include <optional>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/program_search.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win32_error.hpp"

namespace platform {
namespace {

constexpr const char* kOperation = "find program";

// In the order of Windows' default PATHEXT. Batch files (.bat, .cmd) are left out: only
// cmd.exe runs them, by quoting rules of its own.
constexpr std::string_view kExtensions[] = {".com", ".exe"};

// Folds only the ASCII capitals of `text`, so `suffix` must be given in lower case: "Tool.EXE"
// ends with ".exe".
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) noexcept {
  if (text.size() < suffix.size()) {
    return false;
  }
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != suffix[i]) {
      return false;
    }
  }
  return true;
}

// A folder that the system reports through `get`, a GetSystemDirectoryW-like call.
std::string system_folder(UINT (*get)(LPWSTR, UINT), const char* what) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const UINT length = get(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) {
      throw windows::win32_error(::GetLastError(), kOperation, what);
    }
    // On success the length leaves out the terminating null and so is below the buffer's size;
    // otherwise it is the size needed, null included, and the next call gets that much.
    if (length < buffer.size()) {
      buffer.resize(length);
      return windows::to_utf8(buffer);
    }
    buffer.resize(length);
  }
}

std::string default_search_path() {
  return system_folder([](LPWSTR out, UINT size) { return ::GetSystemDirectoryW(out, size); },
                       "system folder") +
         ';' +
         system_folder([](LPWSTR out, UINT size) { return ::GetWindowsDirectoryW(out, size); },
                       "Windows folder");
}

}  // namespace

std::string find_program(const std::string& name, const std::optional<std::string>& search_path) {
  if (name.empty()) {
    throw Error(ErrorKind::kInvalidInput, kOperation, {}, "the program name is empty");
  }
  if (name.find_first_of("/\\:") != std::string::npos) {
    return program_at_path(name);
  }
  std::vector<std::string> candidates;
  for (const std::string_view extension : kExtensions) {
    // A name is tried as it stands only if it already has a known extension: "tool" gives tool.com
    // and tool.exe, "tool.exe" gives tool.exe, tool.exe.com and tool.exe.exe.
    if (ends_with_ignoring_case(name, extension)) {
      candidates.push_back(name);
      break;
    }
  }
  for (const std::string_view extension : kExtensions) {
    candidates.push_back(name + std::string(extension));
  }
  const std::string folders = search_path ? *search_path : default_search_path();
  std::string_view rest = folders;
  for (;;) {
    const std::size_t semicolon = rest.find(';');
    // Without a further semicolon the count is npos, which takes all that is left as the last
    // entry.
    std::string_view folder = rest.substr(0, semicolon);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (!folder.empty()) {
      // All candidates are tried in one folder before the next, so an earlier folder's .exe wins
      // over a later one's .com.
      for (const std::string& candidate_name : candidates) {
        std::string candidate = join_path(folder, candidate_name);
        // A folder that cannot be read, or a PATH entry that is no path, holds no program.
        FileKind kind = FileKind::kMissing;
        try {
          kind = file_kind(candidate);
        } catch (const Error&) {
        }
        if (kind == FileKind::kRegular) {
          return candidate;
        }
      }
    }
    if (semicolon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(semicolon + 1);
  }
  const std::string where =
      search_path ? "PATH=" + folders : "the default search path " + folders + " (PATH is unset)";
  throw Error(ErrorKind::kNotFound, kOperation, name,
              "no program of that name (with .com or .exe) in " + where);
}

std::string program_at_path(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\:");
  const std::string_view name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  // Only the last part counts: "v1.2\tool" may still get ".exe", while "tool.bin" and a path
  // ending in a separator stay as they are.
  if (name.empty() || name.find('.') != std::string_view::npos) {
    return path;
  }
  // A path that cannot be inspected is left to the start to fail on, with the system's reason.
  try {
    // Whatever exists under the exact path, even a folder, rules out adding ".exe".
    if (file_kind(path) != FileKind::kMissing) {
      return path;
    }
    std::string with_extension = path + ".exe";
    if (file_kind(with_extension) == FileKind::kRegular) {
      return with_extension;
    }
  } catch (const Error&) {
  }
  return path;
}

}  // namespace platform
