#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace yurn {

// Arrays and objects nested deeper than this are refused, so that hostile input cannot exhaust
// the stack of the recursive reader.
inline constexpr std::size_t kMaxJsonDepth = 64;

struct JsonMember;

// One parsed JSON value. Only the fields that belong to `kind` are meaningful.
struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object };

  Kind kind = Kind::null;
  // Byte offset in the parsed text where this value starts, for pointing at it in diagnostics.
  std::size_t offset = 0;
  bool boolean = false;
  // The decoded UTF-8 text of a string, or the number exactly as written (never converted, so
  // no precision or range is lost on numbers nobody reads).
  std::string text;
  std::vector<JsonValue> items;
  // Members in the order they were written; names are unique.
  std::vector<JsonMember> members;

  bool is_string() const noexcept { return kind == Kind::string; }
  bool is_object() const noexcept { return kind == Kind::object; }

  // The value of the member `name` of an object, or nullptr when the value is no object or has
  // no such member.
  const JsonValue* find(std::string_view name) const noexcept;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Why a text is not one JSON value, and the byte offset where reading stopped.
class JsonParseError : public std::runtime_error {
 public:
  JsonParseError(std::string reason, std::size_t offset);

  const std::string& reason() const noexcept { return reason_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::string reason_;
  std::size_t offset_;
};

// Parses `text` as exactly one JSON value, optionally surrounded by JSON whitespace. Throws
// JsonParseError on anything else: bad syntax, unpaired surrogates, raw control characters in
// strings, duplicate member names, nesting beyond kMaxJsonDepth, or trailing characters.
JsonValue parse_json(std::string_view text);

}  // namespace yurn
