/*
 * Checks the JSON writer mainly through one table, whose rows pair a value with the exact text
 * expected of it. Small functions build the values that take several calls, and a parameterized
 * test writes each row both with dump() and with write(). Two tests stand apart from the table:
 * one goes through the ASCII bytes one at a time, the other calls insert() and push_back() on
 * values of the wrong kind.
 */
#include "platform/core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::literals;

struct WriteCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // and underscores, as GoogleTest demands.
  const char* name;
  JsonValue value;
  std::string expected;
};

// Names the row in test listings, instead of a dump of its bytes.
void PrintTo(const WriteCase& row, std::ostream* os) {
  *os << row.name;
}

JsonValue live_session_record() {
  JsonValue record = JsonValue::object();
  // The literals need the const char* constructor: without it the pointer would convert to bool
  // and be written as true.
  record.insert("yurn_id", "phase33-test-clear")
      .insert("started", "2026-05-16 00:00:00 PDT")
      .insert("mode", "listen")
      .insert("pid", std::uint32_t{4242})
      .insert("session_id", "00000000-0000-4000-8000-000000000000")
      .insert("state", "live")
      .insert("parent_pid", std::uint64_t{4242});
  return record;
}

// Mixes element kinds and puts empty containers at two depths, so that commas and brackets are
// checked both between elements and where there are none.
JsonValue nested() {
  JsonValue inner = JsonValue::array();
  inner.push_back(1).push_back("two").push_back(JsonValue::object()).push_back(nullptr);
  JsonValue outer = JsonValue::object();
  outer.insert("list", std::move(inner)).insert("empty", JsonValue::array());
  return outer;
}

// The two "b" members stand on either side of "a", so sorting, overwriting or dropping a duplicate
// would each change the text.
JsonValue duplicates_in_insertion_order() {
  JsonValue object = JsonValue::object();
  object.insert("b", 1).insert("a", 2).insert("b", 3);
  return object;
}

JsonValue escaped_key() {
  JsonValue object = JsonValue::object();
  object.insert("a\"\n", true);
  return object;
}

// The byte 0xFE occurs in no well-formed UTF-8, so the key must come out as "k" and U+FFFD.
JsonValue ill_formed_key() {
  JsonValue object = JsonValue::object();
  object.insert("k\xFE", 1);
  return object;
}

// The row other_controls needs the s suffix, since a const char* would end at its leading NUL. In
// surrogate_and_overlong no two of the five bytes can begin a well-formed character together,
// hence five replacements; in truncated_sequence_then_escape the bytes E2 82 do begin one, so they
// share a single replacement and the quotation mark after them is still escaped.
const std::vector<WriteCase> kWriteCases = {
    {"null", nullptr, "null"},
    {"true", true, "true"},
    {"false", false, "false"},
    {"zero", 0, "0"},
    {"negative", -42, "-42"},
    {"int64_min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    {"uint64_max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
    {"small_signed", std::int8_t{-5}, "-5"},
    {"small_unsigned", std::uint8_t{200}, "200"},
    {"empty_string", "", R"("")"},
    {"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"short_escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
    {"other_controls", "\0\x01\x0b\x0e\x1b\x1f"s, R"("\u0000\u0001\u000b\u000e\u001b\u001f")"},
    {"unchanged", "/ ~\x7f", "\"/ ~\x7f\""},
    {"non_ascii", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
    // Ill-formed UTF-8 becomes U+FFFD, one per maximal subpart, so that readers accept the line.
    {"byte_ff_in_a_path", "/tmp/\xFF/yurn", "\"/tmp/\xEF\xBF\xBD/yurn\""},
    {"truncated_sequence_then_escape", "a\xE2\x82\"", "\"a\xEF\xBF\xBD\\\"\""},
    {"surrogate_and_overlong", "\xED\xA0\x80\xC0\xAF",
     "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"lone_continuation_at_end", "ok\x80", "\"ok\xEF\xBF\xBD\""},
    {"ill_formed_key", ill_formed_key(), "{\"k\xEF\xBF\xBD\":1}"},
    {"empty_object", JsonValue::object(), "{}"},
    {"empty_array", JsonValue::array(), "[]"},
    {"nested", nested(), R"({"list":[1,"two",{},null],"empty":[]})"},
    {"duplicates_in_insertion_order", duplicates_in_insertion_order(), R"({"b":1,"a":2,"b":3})"},
    {"escaped_key", escaped_key(), R"({"a\"\n":true})"},
    {"live_session_record", live_session_record(),
     R"({"yurn_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT","mode":"listen",)"
     R"("pid":4242,"session_id":"00000000-0000-4000-8000-000000000000","state":"live",)"
     R"("parent_pid":4242})"},
};

class JsonWriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(JsonWriteTest, WritesCompactText) {
  const WriteCase& c = GetParam();
  EXPECT_EQ(c.value.dump(), c.expected);
  // Starts with text in the string, to show that write() appends and does not replace.
  std::string out = "x";
  c.value.write(out);
  EXPECT_EQ(out, "x" + c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonWriteTest, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(JsonStringTest, EscapesEveryControlCharacterAndNothingAbove) {
  // Stops at 0x7F: a lone byte from 0x80 up is ill-formed UTF-8 and would be replaced, not copied.
  for (int byte = 0; byte < 0x80; ++byte) {
    std::string out;
    append_json_string(out, std::string(1, static_cast<char>(byte)));
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      std::string expected = "\"";
      expected += static_cast<char>(byte);
      expected += '"';
      EXPECT_EQ(out, expected) << byte;
    } else {
      // Index 0 is the opening quotation mark, so index 1 is where the escape begins. Its exact
      // form is left to the table.
      EXPECT_EQ(out[1], '\\') << byte;
    }
  }
}

// A value never changes kind to suit a call: even a number or a text is refused, not turned into a
// container.
TEST(JsonValueTest, InsertAndPushBackRefuseTheWrongKind) {
  JsonValue number = 1;
  JsonValue array = JsonValue::array();
  JsonValue object = JsonValue::object();
  JsonValue text = "text";
  EXPECT_THROW(number.insert("k", 1), std::logic_error);
  EXPECT_THROW(array.insert("k", 1), std::logic_error);
  EXPECT_THROW(text.insert("k", 1), std::logic_error);
  EXPECT_THROW(number.push_back(1), std::logic_error);
  EXPECT_THROW(object.push_back(1), std::logic_error);
  EXPECT_THROW(text.push_back(1), std::logic_error);
  // A refused call changes nothing.
  EXPECT_EQ(array.dump(), "[]");
  EXPECT_EQ(object.dump(), "{}");
}

}  // namespace
}  // namespace platform
