#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/env_changes.hpp"
#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/windows/environment_windows.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win32_error.hpp"

// The process has two environments on Windows: the system's (GetEnvironmentVariableW and
// SetEnvironmentVariableW, what children inherit) and the C runtime's copy (getenv, _wputenv_s),
// made at start-up. The runtime's setters update both, while SetEnvironmentVariableW leaves the
// runtime's copy as it was. The system's is the one that counts: get_env reads it, and set_env
// and remove_env change it, after changing the runtime's copy too, so that code reading getenv
// (the C and C++ libraries, GoogleTest) sees the same. The runtime's copy cannot hold an empty
// value (putting "NAME=" removes NAME there), so an empty variable is missing from getenv's view
// only; its narrow getenv also sees non-ASCII text through the ANSI code page, not as UTF-8.
namespace platform {
namespace {

using windows::printable_utf8;
using windows::to_utf8;
using windows::try_to_utf16;
using windows::win32_error;

// The wide form of a name that a variable can have, or nullopt: an empty name, '=' or NUL inside,
// or text that is not UTF-8 names none.
std::optional<std::wstring> wide_name(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return try_to_utf16(name);
}

// The variable's value as the system holds it, or nullopt when it is unset.
std::optional<std::wstring> get_wide(const std::wstring& name) {
  std::wstring value(64, L'\0');
  for (;;) {
    // An empty value is told from a missing one only by the error code, which the call leaves
    // as it was on success.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_SUCCESS) {
        return std::wstring();
      }
      if (error == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      throw win32_error(error, "read environment variable", to_utf8(name));
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    // Too small: `length` is the room needed, terminator included.
    value.resize(length);
  }
}

// Removes every entry called `name` in any spelling. The system's environment holds one per name
// when the process builds it, but a parent (wine, run from Linux, for one) may hand over two
// spellings of one name, and each removal takes only the first it finds.
void remove_all_spellings(const std::wstring& name, const std::string& operation) {
  // One removal per entry at most; more would mean the system is not removing anything.
  const std::vector<std::string> entries = environment_snapshot();
  for (std::size_t attempt = 0; attempt <= entries.size(); ++attempt) {
    if (!get_wide(name)) {
      return;
    }
    if (!::SetEnvironmentVariableW(name.c_str(), nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ENVVAR_NOT_FOUND) {
        return;
      }
      throw win32_error(error, operation);
    }
  }
  throw Error(ErrorKind::kOther, operation, {}, "the variable is still set after removing it");
}

struct EnvironmentBlockFreer {
  void operator()(wchar_t* block) const noexcept { ::FreeEnvironmentStringsW(block); }
};

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const std::optional<std::wstring> wide = wide_name(name);
  if (!wide) {
    return std::nullopt;
  }
  std::optional<std::wstring> value = get_wide(*wide);
  if (!value) {
    return std::nullopt;
  }
  return to_utf8(*value);
}

std::optional<std::string> get_env_exact(const std::string& name) {
  const std::optional<std::wstring> wide = wide_name(name);
  if (!wide) {
    return std::nullopt;
  }
  std::optional<std::wstring> value = get_wide(*wide);
  if (!value) {
    return std::nullopt;
  }
  if (!windows::is_valid_utf16(*value)) {
    // U+FFFD in place of a lone surrogate would name another file, and the user would be told
    // that one is missing.
    throw Error(ErrorKind::kInvalidInput, "read environment variable", printable_utf8(name),
                "its value is not valid UTF-16 (it holds a lone surrogate), so it cannot be "
                "taken as it is",
                ERROR_NO_UNICODE_TRANSLATION);
  }
  return to_utf8(*value);
}

std::optional<std::string> get_env_text(const std::string& name) {
  const std::optional<std::wstring> wide = wide_name(name);
  if (!wide) {
    return std::nullopt;
  }
  std::optional<std::wstring> value = get_wide(*wide);
  // What is well-formed UTF-16 becomes well-formed UTF-8; a lone surrogate would come out
  // replaced, which is no longer the variable's value.
  if (!value || !windows::is_valid_utf16(*value)) {
    return std::nullopt;
  }
  return to_utf8(*value);
}

void set_env(const std::string& name, const std::string& value) {
  const std::string operation =
      "set environment variable " + printable_utf8(name) + " to " + printable_utf8(value);
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    throw Error(ErrorKind::kInvalidInput, operation, {}, "contains a NUL byte",
                ERROR_INVALID_PARAMETER);
  }
  if (name.empty() || name.find('=') != std::string::npos) {
    throw Error(ErrorKind::kInvalidInput, operation, {}, "no variable can have that name",
                ERROR_INVALID_PARAMETER);
  }
  const std::optional<std::wstring> wide = try_to_utf16(name);
  const std::optional<std::wstring> wide_value = try_to_utf16(value);
  if (!wide || !wide_value) {
    throw Error(ErrorKind::kInvalidInput, operation, {},
                !wide ? "the name is not valid UTF-8" : "the value is not valid UTF-8",
                ERROR_NO_UNICODE_TRANSLATION);
  }
  // Any other spelling goes first, so that one entry is left, spelt as given here.
  remove_all_spellings(*wide, operation);
  if (!wide_value->empty()) {
    if (const errno_t error = ::_wputenv_s(wide->c_str(), wide_value->c_str()); error != 0) {
      throw Error::from_errno(error, operation);
    }
  }
  if (!::SetEnvironmentVariableW(wide->c_str(), wide_value->c_str())) {
    throw win32_error(::GetLastError(), operation);
  }
}

void remove_env(const std::string& name) {
  const std::string operation = "remove environment variable " + printable_utf8(name);
  if (name.find('\0') != std::string::npos) {
    throw Error(ErrorKind::kInvalidInput, operation, {}, "contains a NUL byte",
                ERROR_INVALID_PARAMETER);
  }
  if (name.empty() || name.find('=') != std::string::npos) {
    throw Error(ErrorKind::kInvalidInput, operation, {}, "no variable can have that name",
                ERROR_INVALID_PARAMETER);
  }
  const std::optional<std::wstring> wide = try_to_utf16(name);
  if (!wide) {
    // No variable can be called that here: nothing to remove.
    return;
  }
  // Putting an empty value removes the variable from the runtime's copy.
  if (const errno_t error = ::_wputenv_s(wide->c_str(), L""); error != 0) {
    throw Error::from_errno(error, operation);
  }
  remove_all_spellings(*wide, operation);
}

std::vector<std::string> environment_snapshot() {
  const std::unique_ptr<wchar_t, EnvironmentBlockFreer> block(::GetEnvironmentStringsW());
  if (!block) {
    throw win32_error(::GetLastError(), "read the environment");
  }
  std::vector<std::string> entries;
  // "NAME=VALUE\0" entries, ended by an empty one. Entries such as "=C:=C:\work" (each drive's
  // current folder, which cmd.exe keeps) are passed on as they are.
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    const std::wstring_view text(entry);
    entries.push_back(to_utf8(text));
    entry += text.size() + 1;
  }
  return entries;
}

bool same_env_name(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    // ASCII, by far the common case, needs no conversion: only its letters fold.
    bool ascii = true;
    bool equal = true;
    for (std::size_t i = 0; i < a.size() && ascii; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      ascii = x < 0x80 && y < 0x80;
      const auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
      equal = equal && upper(x) == upper(y);
    }
    if (ascii) {
      return equal;
    }
  }
  const std::optional<std::wstring> wide_a = try_to_utf16(a);
  const std::optional<std::wstring> wide_b = try_to_utf16(b);
  if (!wide_a || !wide_b) {
    // No variable has a name that is not text; two such names match only byte for byte.
    return a == b;
  }
  return windows::same_env_name(*wide_a, *wide_b);
}

namespace windows {
namespace {

// The name of an entry: up to the first '=' after its first character, since the hidden entries
// ("=C:=C:\work") start with one.
std::wstring_view entry_name(std::wstring_view entry) noexcept {
  return entry.substr(0, entry.find(L'=', 1));
}

// Names are far shorter than an int's range: the whole environment is limited to 32767
// characters a variable.
int compare_names(std::wstring_view a, std::wstring_view b) noexcept {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE);
}

// A change in the block's own form.
struct WideChange {
  std::wstring name;
  std::optional<std::wstring> value;
};

}  // namespace

bool same_env_name(std::wstring_view a, std::wstring_view b) noexcept {
  // The system's upper-case table, which its environment look-up uses too.
  return compare_names(a, b) == CSTR_EQUAL;
}

std::vector<std::wstring> environment_entries() {
  const std::unique_ptr<wchar_t, EnvironmentBlockFreer> block(::GetEnvironmentStringsW());
  if (!block) {
    throw win32_error(::GetLastError(), "read the environment");
  }
  std::vector<std::wstring> entries;
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    entries.emplace_back(entry);
    entry += entries.back().size() + 1;
  }
  return entries;
}

std::wstring environment_block(std::vector<std::wstring> entries,
                               const std::vector<EnvChange>& changes) {
  // The entries stay in UTF-16, so that one that is not valid UTF-16 passes as it was.
  std::vector<WideChange> wide;
  wide.reserve(changes.size());
  for (const EnvChange& change : changes) {
    WideChange& converted = wide.emplace_back();
    converted.name = to_utf16(change.name, "pass an environment variable to a child");
    if (change.value) {
      converted.value = to_utf16(
          *change.value, "pass the value of environment variable " + change.name + " to a child");
    }
  }
  entries = detail::apply_env_rules(std::move(entries), wide, entry_name, same_env_name);
  // Stable, so that two spellings of one name that a parent handed down keep their order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return compare_names(entry_name(a), entry_name(b)) == CSTR_LESS_THAN;
                   });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // An empty environment is two NULs: the first ends an empty entry, the second the block.
  if (entries.empty()) {
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace windows

}  // namespace platform
