#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// Which kind of case a descriptor is, as reports tell them apart.
enum class CaseKind { kUnit, kIntegration, kDocumentation, kUnknown };

// Whether a case passes only by aborting, and with what in its message.
struct ExpectedAbort {
  bool expected = false;
  // When set, the abort's message must contain this text.
  std::optional<std::string_view> message;
};

// One entry of a case table: a constant, built with the executable and never changed.
struct CaseDescriptor {
  // Unique within the table; the runner selects, reports and orders cases by it.
  std::string_view name;
  // Where the case's name stands in its source: relative path, 1-based lines and columns, the
  // end column just after the name's last character.
  std::string_view source_file;
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
  // Skipped unless ignored cases are asked for.
  bool ignored = false;
  std::optional<std::string_view> ignore_message;
  ExpectedAbort expected_abort;
  CaseKind kind = CaseKind::kUnknown;
  // Flags that only other kinds of case use; off for ours.
  bool compile_fail = false;
  bool no_run = false;
  // Passes by returning, fails by throwing.
  void (*body)() = nullptr;
};

// Lower-case name of a kind ("integration").
std::string_view to_string(CaseKind kind) noexcept;

}  // namespace platform
