#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

// A JSON value whose objects keep their members in insertion order, written compactly:
// no space, tab or line break anywhere.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() noexcept : value_(nullptr) {}
  JsonValue(std::nullptr_t) noexcept : value_(nullptr) {}
  JsonValue(bool value) noexcept : value_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonValue(T value)
  noexcept {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(value);
    } else {
      value_ = static_cast<std::uint64_t>(value);
    }
  }
  JsonValue(std::string value) noexcept : value_(std::move(value)) {}
  JsonValue(std::string_view value) : value_(std::string(value)) {}
  JsonValue(const char* value) : value_(std::string(value)) {}
  JsonValue(Array value) noexcept : value_(std::move(value)) {}
  JsonValue(Object value) noexcept : value_(std::move(value)) {}

  // An empty object, to be filled with insert().
  static JsonValue object() { return JsonValue(Object{}); }
  // An empty array, to be filled with push_back().
  static JsonValue array() { return JsonValue(Array{}); }

  // Appends a member after the existing ones; the value must be an object. Returns *this so
  // that members can be chained in the order they are to be written.
  JsonValue& insert(std::string key, JsonValue value);

  // Appends an element; the value must be an array.
  JsonValue& push_back(JsonValue value);

  // Appends the compact text of this value to `out`.
  void write(std::string& out) const;

  // The compact text of this value.
  std::string dump() const;

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, std::string, Array, Object>
      value_;
};

// Appends `text` as a JSON string: quotation mark and backslash escaped with a backslash, \b \t
// \n \f \r for their control characters, \u00xx (lower-case hex) for the other characters below
// U+0020, each ill-formed UTF-8 subpart replaced by U+FFFD (as decode_utf8_lossy does), so that
// the output is always valid UTF-8, and everything else (the solidus and well-formed non-ASCII
// included) unchanged.
void append_json_string(std::string& out, std::string_view text);

// The same without the enclosing quotation marks, so that a long string can be written in
// pieces; cut it only where utf8_cut allows, or a character would be replaced.
void append_json_string_content(std::string& out, std::string_view text);

}  // namespace platform
