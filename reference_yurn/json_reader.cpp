/*
 * Parses a JSON text into a tree of JsonValue by recursive descent, reporting the first problem
 * met as a JsonParseError with its byte offset. A single cursor moves forward through the text:
 * read_value looks at one character, picks the reader for that kind of value, and the array and
 * object readers call back into it for their contents. Nesting depth is passed down as an argument
 * and checked on entry to each array or object. Duplicate member names are looked for only when an
 * object is complete, so a syntax error inside that object is reported first.
 */
#include "json_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace yurn {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns -1 for anything that is not a hexadecimal digit, which read_hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// U+20AC becomes 0xE2 0x82 0xAC: its top four bits go into the lead byte and two groups of six
// bits follow. read_escape combines or refuses surrogates before calling, so none is encoded here.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Each value reader expects pos_ on the first character of its value and leaves it just past the
// last one; white space is skipped by the callers. The text is held as a view, so it must outlive
// the Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  JsonValue read_document() {
    skip_whitespace();
    JsonValue value = read_value(0);
    skip_whitespace();
    // A second value or stray text after the first makes the whole document invalid.
    if (pos_ != text_.size()) {
      fail("unexpected characters after the JSON value");
    }
    return value;
  }

 private:
  [[noreturn]] void fail(std::string reason) const { fail_at(std::move(reason), pos_); }

  [[noreturn]] static void fail_at(std::string reason, std::size_t offset) {
    throw JsonParseError(std::move(reason), offset);
  }

  bool at_end() const { return pos_ >= text_.size(); }

  // Must not be called at the end of the text; callers test at_end() first or already know which
  // character is there.
  char peek() const { return text_[pos_]; }

  void skip_whitespace() {
    while (!at_end() && is_whitespace(peek())) {
      ++pos_;
    }
  }

  // `depth` counts the arrays and objects that enclose this value.
  JsonValue read_value(std::size_t depth) {
    if (at_end()) {
      fail("unexpected end of input, expected a value");
    }
    switch (peek()) {
      case '{':
        // The outermost array or object therefore has depth 1.
        return read_object(depth + 1);
      case '[':
        return read_array(depth + 1);
      case '"': {
        JsonValue value;
        value.kind = JsonValue::Kind::string;
        // Taken before read_string moves the cursor, so the offset is that of the opening quote.
        value.offset = pos_;
        value.text = read_string();
        return value;
      }
      case 't':
        return read_literal("true", JsonValue::Kind::boolean, true);
      case 'f':
        return read_literal("false", JsonValue::Kind::boolean, false);
      case 'n':
        return read_literal("null", JsonValue::Kind::null, false);
      default:
        if (peek() == '-' || is_digit(peek())) {
          return read_number();
        }
        fail("unexpected character, expected a value");
    }
  }

  JsonValue read_literal(std::string_view word, JsonValue::Kind kind, bool boolean) {
    // substr stops at the end of the text, so a cut-off "tru" simply compares unequal. In "truex"
    // the word matches, and the caller then refuses the x.
    if (text_.substr(pos_, word.size()) != word) {
      fail("invalid literal, expected " + std::string(word));
    }
    JsonValue value;
    value.kind = kind;
    value.offset = pos_;
    value.boolean = boolean;
    pos_ += word.size();
    return value;
  }

  // Checked by hand because JSON numbers are stricter than what general-purpose scanners
  // accept: no leading zeros, no '+' sign, no bare '.', no hexadecimal, no infinities.
  JsonValue read_number() {
    const std::size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
    }
    if (at_end() || !is_digit(peek())) {
      fail("invalid number, expected a digit");
    }
    // A zero has to be the whole integer part: "0" and "0.5" pass, while "012" fails at the 1.
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) {
        fail("invalid number, leading zeros are not allowed");
      }
    } else {
      skip_digits();
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !is_digit(peek())) {
        fail("invalid number, expected a digit after the decimal point");
      }
      skip_digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        ++pos_;
      }
      if (at_end() || !is_digit(peek())) {
        fail("invalid number, expected a digit in the exponent");
      }
      skip_digits();
    }
    JsonValue value;
    value.kind = JsonValue::Kind::number;
    value.offset = start;
    // The number is kept as written and not converted, so "1.50" stays "1.50" and no size or
    // precision is lost here.
    value.text = std::string(text_.substr(start, pos_ - start));
    return value;
  }

  void skip_digits() {
    while (!at_end() && is_digit(peek())) {
      ++pos_;
    }
  }

  // Reads the string that starts at pos_ (on its opening quote) and returns its decoded bytes.
  std::string read_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) {
        fail("unterminated string");
      }
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        fail("control character in string must be escaped");
      }
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      read_escape(out);
    }
  }

  void read_escape(std::string& out) {
    // Errors about the escape as a whole point at its backslash; read_hex4 reports a bad digit at
    // the digit itself.
    const std::size_t start = pos_;
    ++pos_;
    if (at_end()) {
      fail("unterminated string");
    }
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"':
        out.push_back('"');
        return;
      case '\\':
        out.push_back('\\');
        return;
      case '/':
        out.push_back('/');
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        break;
      default:
        fail_at("invalid escape sequence", start);
    }
    const std::uint32_t first = read_hex4();
    // A low surrogate is valid only as the second half of a pair, and that half is consumed
    // further down, so meeting one here means it stands alone.
    if (first >= 0xDC00 && first <= 0xDFFF) {
      fail_at("unpaired low surrogate in \\u escape", start);
    }
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return;
    }
    if (text_.substr(pos_, 2) != "\\u") {
      fail_at("unpaired high surrogate in \\u escape", start);
    }
    pos_ += 2;
    const std::uint32_t second = read_hex4();
    if (second < 0xDC00 || second > 0xDFFF) {
      fail_at("unpaired high surrogate in \\u escape", start);
    }
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
  }

  // Reads exactly four digits, most significant first: "00E9" goes through 0, 0, 14 and 233.
  std::uint32_t read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) {
        fail("unterminated \\u escape");
      }
      const int digit = hex_value(peek());
      if (digit < 0) {
        fail("invalid hexadecimal digit in \\u escape");
      }
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return value;
  }

  // Bounds the recursion through read_value, and with it the stack that nested input can use. A
  // depth equal to kMaxJsonDepth is still accepted. It is called before the cursor moves, so the
  // error points at the opening bracket.
  void enter(std::size_t depth) const {
    if (depth > kMaxJsonDepth) {
      fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
  }

  JsonValue read_array(std::size_t depth) {
    enter(depth);
    JsonValue value;
    value.kind = JsonValue::Kind::array;
    value.offset = pos_;
    ++pos_;
    skip_whitespace();
    // The closing bracket is accepted without an element only here. After a comma a value is
    // required, so "[1,]" fails at the bracket.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return value;
    }
    while (true) {
      skip_whitespace();
      value.items.push_back(read_value(depth));
      skip_whitespace();
      if (at_end()) {
        fail("unexpected end of input, expected ',' or ']'");
      }
      if (peek() == ']') {
        ++pos_;
        return value;
      }
      if (peek() != ',') {
        fail("expected ',' or ']' after an array element");
      }
      ++pos_;
    }
  }

  JsonValue read_object(std::size_t depth) {
    enter(depth);
    JsonValue value;
    value.kind = JsonValue::Kind::object;
    value.offset = pos_;
    ++pos_;
    // Runs parallel to value.members, one entry per member in the same order, so that a duplicate
    // can be reported where its name starts.
    std::vector<std::size_t> name_offsets;
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return value;
    }
    while (true) {
      skip_whitespace();
      if (at_end()) {
        fail("unexpected end of input, expected a member name");
      }
      if (peek() != '"') {
        fail("expected a string as member name");
      }
      name_offsets.push_back(pos_);
      std::string name = read_string();
      skip_whitespace();
      if (at_end() || peek() != ':') {
        fail("expected ':' after a member name");
      }
      ++pos_;
      skip_whitespace();
      JsonValue member_value = read_value(depth);
      value.members.push_back(JsonMember{std::move(name), std::move(member_value)});
      skip_whitespace();
      if (at_end()) {
        fail("unexpected end of input, expected ',' or '}'");
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (peek() != ',') {
        fail("expected ',' or '}' after an object member");
      }
      ++pos_;
    }
    reject_duplicate_names(value.members, name_offsets);
    return value;
  }

  // Sorting once the object is complete keeps hostile objects with many members from costing
  // quadratic time, as a member-by-member search would.
  static void reject_duplicate_names(const std::vector<JsonMember>& members,
                                     const std::vector<std::size_t>& name_offsets) {
    // The views point into members, which must stay unchanged while this list is in use.
    std::vector<std::pair<std::string_view, std::size_t>> names;
    names.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      names.emplace_back(members[i].name, name_offsets[i]);
    }
    // Pairs sort by name and then by offset, so equal names end up side by side in the order they
    // were written.
    std::sort(names.begin(), names.end());
    bool found = false;
    std::size_t first_duplicate = 0;
    for (std::size_t i = 1; i < names.size(); ++i) {
      // Neighbours are met in name order, not text order, so the smallest offset has to be
      // tracked. For {"b":1,"a":2,"b":3,"a":4} the repeated a at 19 is found first, then replaced
      // by the repeated b at 13.
      if (names[i].first == names[i - 1].first && (!found || names[i].second < first_duplicate)) {
        found = true;
        first_duplicate = names[i].second;
      }
    }
    if (found) {
      fail_at("duplicate member name", first_duplicate);
    }
  }

  std::string_view text_;
  // Never goes past text_.size(), which the substr calls rely on, since they throw for a start
  // beyond the end.
  std::size_t pos_ = 0;
};

}  // namespace

// Returns null both for a missing name and for a value that is not an object. The pointer refers
// into this value's own members, so it lasts only as long as they do. The search is linear.
const JsonValue* JsonValue::find(std::string_view name) const noexcept {
  if (kind != Kind::object) {
    return nullptr;
  }
  for (const JsonMember& member : members) {
    if (member.name == name) {
      return &member.value;
    }
  }
  return nullptr;
}

// The base class is initialised first, so the message is built from reason before reason is moved
// into its field.
JsonParseError::JsonParseError(std::string reason, std::size_t offset)
    : std::runtime_error(reason + " (at byte " + std::to_string(offset) + ")"),
      reason_(std::move(reason)),
      offset_(offset) {}

JsonValue parse_json(std::string_view text) {
  return Reader(text).read_document();
}

}  // namespace yurn
