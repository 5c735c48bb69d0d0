#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text crosses the Win32 boundary as UTF-16 (wchar_t) and is UTF-8 everywhere else in the suite.
// Neither direction round-trips text that is not valid in its own encoding, and the two are
// treated differently on purpose:
// - Going in, UTF-8 that is not well-formed is refused (Error naming the value): a name, path or
//   value of ours that changed on its way into the system would act on something else.
// - Coming out, UTF-16 that is not well-formed (a lone surrogate, which Windows allows in names,
//   paths and values) has each unpaired surrogate replaced by U+FFFD: what the system hands us is
//   reported and passed on, never the reason a run fails. The replaced text no longer names the
//   same thing, so code that must act on such names (removing a tree) stays in UTF-16 throughout.
namespace platform::windows {

// `text` (UTF-8) as UTF-16, or nullopt when it is not well-formed UTF-8.
std::optional<std::wstring> try_to_utf16(std::string_view text);

// `text` (UTF-8) as UTF-16. Throws Error of kind kInvalidInput when it is not well-formed UTF-8,
// with `operation`, the text as printable_utf8 shows it, and the offset of the first bad byte.
std::wstring to_utf16(std::string_view text, std::string operation);

// `text` (UTF-16) as UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string to_utf8(std::wstring_view text);

// Whether `text` is well-formed UTF-16 (every surrogate in a pair).
bool is_valid_utf16(std::wstring_view text) noexcept;

// `text` for a message: well-formed UTF-8 as it is, NUL as \0 and each byte outside a well-formed
// sequence as \xNN, so that a message about bad text is itself valid text.
std::string printable_utf8(std::string_view text);

}  // namespace platform::windows
