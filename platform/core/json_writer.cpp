/*
 * Turns a tree of JSON values into compact text, appended to one string that the caller owns.
 * write() picks the branch for what the variant holds and recurses into elements and members, so a
 * whole tree lands in the same string; dump() is write() into a fresh one. Keys and string values
 * take the same path through append_json_string, which puts quotation marks around what
 * append_json_string_content escapes.
 */
#include "platform/core/json_writer.hpp"

#include <charconv>
#include <stdexcept>

#include "platform/core/utf8.hpp"

namespace platform {
namespace {

// The escape for each byte below 0x20, and for the two printable bytes that need one.
// Empty: written as it is.
std::string_view short_escape(unsigned char byte) noexcept {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return {};
  }
}

// Takes the byte unsigned: those of non-ASCII characters, 0x80 and up, would be negative as signed
// char and pass for control characters.
bool needs_escape(unsigned char byte) noexcept {
  return byte < 0x20 || byte == '"' || byte == '\\';
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // The longest results, such as -9223372036854775808, take 20 characters, so the conversion
  // cannot run out of room and its error code is not looked at.
  char digits[24];
  const std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

JsonValue& JsonValue::insert(std::string key, JsonValue value) {
  auto* members = std::get_if<Object>(&value_);
  if (members == nullptr) {
    throw std::logic_error("JsonValue::insert on a value that is not an object");
  }
  // No search for an equal key: inserting "b" twice writes both members.
  members->emplace_back(std::move(key), std::move(value));
  return *this;
}

JsonValue& JsonValue::push_back(JsonValue value) {
  auto* elements = std::get_if<Array>(&value_);
  if (elements == nullptr) {
    throw std::logic_error("JsonValue::push_back on a value that is not an array");
  }
  elements->push_back(std::move(value));
  return *this;
}

void JsonValue::write(std::string& out) const {
  // The branches cover each alternative of value_; one added to the variant without a branch here
  // would write nothing.
  if (std::holds_alternative<std::nullptr_t>(value_)) {
    out += "null";
  } else if (const bool* flag = std::get_if<bool>(&value_)) {
    out += *flag ? "true" : "false";
  } else if (const std::int64_t* signed_number = std::get_if<std::int64_t>(&value_)) {
    append_integer(out, *signed_number);
  } else if (const std::uint64_t* number = std::get_if<std::uint64_t>(&value_)) {
    append_integer(out, *number);
  } else if (const std::string* text = std::get_if<std::string>(&value_)) {
    append_json_string(out, *text);
  } else if (const Array* elements = std::get_if<Array>(&value_)) {
    out += '[';
    bool first = true;
    for (const JsonValue& element : *elements) {
      if (!first) {
        out += ',';
      }
      first = false;
      element.write(out);
    }
    out += ']';
  } else if (const Object* members = std::get_if<Object>(&value_)) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : *members) {
      if (!first) {
        out += ',';
      }
      first = false;
      append_json_string(out, key);
      out += ':';
      member.write(out);
    }
    out += '}';
  }
}

std::string JsonValue::dump() const {
  std::string out;
  write(out);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_string_content(out, text);
  out += '"';
}

void append_json_string_content(std::string& out, std::string_view text) {
  // Every JSON reader rejects ill-formed UTF-8, and paths or messages may hold any bytes. The
  // common well-formed text is escaped where it stands; only other text is decoded first.
  std::string decoded;
  if (!is_valid_utf8(text)) {
    decoded = decode_utf8_lossy(text);
    // `text` now views `decoded`, which is declared outside this block so that it outlives the
    // loop.
    text = decoded;
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  // Start of the bytes not yet copied. For a"b the quotation mark at 1 first flushes "a", then
  // run_start becomes 2 and the last append brings "b".
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needs_escape(byte)) {
      continue;
    }
    out.append(text, run_start, i - run_start);
    run_start = i + 1;
    const std::string_view escape = short_escape(byte);
    if (!escape.empty()) {
      out += escape;
    } else {
      const char unicode_escape[] = {
          '\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      out.append(unicode_escape, sizeof unicode_escape);
    }
  }
  out.append(text, run_start, text.size() - run_start);
}

}  // namespace platform
