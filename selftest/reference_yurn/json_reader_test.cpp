/*
 * Checks parse_json against tables of documents: strings with their decoded bytes, valid values
 * with their kind, and malformed input with the exact error. Each table feeds one parameterised
 * test, and a separate test looks at members, lookup and offsets of a parsed object. Offsets are
 * zero-based byte positions in the input, counted from its very start, leading whitespace
 * included. The nesting helpers build documents on both sides of kMaxJsonDepth, so the limit is
 * tested at its last accepted and first rejected depth.
 */
#include "json_reader.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace yurn {
namespace {

// The innermost array is empty: depth 2 gives [[]]. The opening bracket of level n stands at byte
// n - 1.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives {"a":{"a":1}}. The innermost member needs a value, hence the 1, and each level
// opens with five bytes, which the offset of the too-deep object row relies on.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text += "{\"a\":";
  }
  text += "1";
  return text + std::string(depth, '}');
}

// `json` and `decoded` are std::string, so a row can carry an embedded NUL with its length intact.
struct StringCase {
  std::string_view name;
  std::string json;
  std::string decoded;
};

// Names the row in test listings, instead of a dump of its bytes.
void PrintTo(const StringCase& row, std::ostream* os) {
  *os << row.name;
}

// Adds nothing to the gtest base; it ties the StringCase rows to the test body. The instantiation
// prefix and row name complete the test name, as in Escapes/JsonStringTest.DecodesToUtf8/plain.
class JsonStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, DecodesToUtf8) {
  const JsonValue value = parse_json(GetParam().json);
  // Stops on a wrong kind, as comparing the text would then say little.
  ASSERT_EQ(value.kind, JsonValue::Kind::string);
  EXPECT_EQ(value.text, GetParam().decoded);
}

// Raw literals hand the backslashes to the parser undecoded, while the expected side is written as
// UTF-8 bytes. For the surrogate pair d83d de00, 0x10000 + 0x3d * 0x400 + 0x200 is U+1F600,
// encoded as F0 9F 98 80. The NUL row passes its length of 3, since building the string from a
// plain literal would stop after "a". Row names become part of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Escapes, JsonStringTest,
    testing::Values(
        StringCase{"plain", R"("phase33-test-clear")", "phase33-test-clear"},
        StringCase{"empty", R"("")", ""},
        StringCase{"short_escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        StringCase{"unicode_escapes", R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        StringCase{"nul_escape", R"("a\u0000b")", std::string("a\0b", 3)},
        StringCase{"surrogate_pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        StringCase{"surrogate_pair_upper_case", R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"},
        StringCase{"highest_code_point", R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
        StringCase{"raw_utf8_passes_through", "\"\xC3\xA9\xF0\x9F\x98\x80\"",
                   "\xC3\xA9\xF0\x9F\x98\x80"},
        StringCase{"surrounding_whitespace", " \t\r\n\"x\" \n", "x"}),
    [](const testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

// For kinds other than number the rows expect an empty text, so the same two checks serve them
// all.
struct ValidCase {
  std::string_view name;
  std::string json;
  JsonValue::Kind kind;
  std::string text;  // number text, when kind is number
};

// Names the row in test listings, instead of a dump of its bytes.
void PrintTo(const ValidCase& row, std::ostream* os) {
  *os << row.name;
}

class JsonValidTest : public testing::TestWithParam<ValidCase> {};

TEST_P(JsonValidTest, Parses) {
  const JsonValue value = parse_json(GetParam().json);
  EXPECT_EQ(value.kind, GetParam().kind);
  EXPECT_EQ(value.text, GetParam().text);
}

// Numbers are compared as source text, not converted: -12.50 keeps its final zero, -0 its sign,
// and thirty digits lose no precision. In the object row at the depth limit, the innermost 1 is a
// scalar and must not count as a further level.
INSTANTIATE_TEST_SUITE_P(
    Documents, JsonValidTest,
    testing::Values(ValidCase{"empty_object", "{}", JsonValue::Kind::object, ""},
                    ValidCase{"empty_array", " [ ] ", JsonValue::Kind::array, ""},
                    ValidCase{"literal_true", "true", JsonValue::Kind::boolean, ""},
                    ValidCase{"literal_null", "null", JsonValue::Kind::null, ""},
                    ValidCase{"zero", "0", JsonValue::Kind::number, "0"},
                    ValidCase{"negative_zero", "-0", JsonValue::Kind::number, "-0"},
                    ValidCase{"fraction", "-12.50", JsonValue::Kind::number, "-12.50"},
                    ValidCase{"exponent", "1E+308", JsonValue::Kind::number, "1E+308"},
                    ValidCase{"fraction_exponent", "0.5e-3", JsonValue::Kind::number, "0.5e-3"},
                    ValidCase{"huge_number_kept_as_written", "123456789012345678901234567890",
                              JsonValue::Kind::number, "123456789012345678901234567890"},
                    ValidCase{"arrays_at_depth_limit", nested_arrays(kMaxJsonDepth),
                              JsonValue::Kind::array, ""},
                    ValidCase{"objects_at_depth_limit", nested_objects(kMaxJsonDepth),
                              JsonValue::Kind::object, ""}),
    [](const testing::TestParamInfo<ValidCase>& info) { return std::string(info.param.name); });

// The leading space and the uneven spacing around the colon are deliberate parts of the input:
// they shift the offsets checked below, so editing the text means recounting them.
TEST(JsonReaderTest, ObjectKeepsMembersInOrderWithOffsets) {
  const JsonValue value =
      parse_json(R"( {"pid":4242, "state" : "live","list":[true,false,null],"o":{}} )");
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.offset, 1u);
  // Must be fatal, because the next lines index the members directly.
  ASSERT_EQ(value.members.size(), 4u);
  EXPECT_EQ(value.members[0].name, "pid");
  EXPECT_EQ(value.members[1].name, "state");
  EXPECT_EQ(value.members[2].name, "list");
  EXPECT_EQ(value.members[3].name, "o");

  const JsonValue* state = value.find("state");
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->is_string());
  EXPECT_EQ(state->text, "live");
  // The offset of a string value is that of its opening quote. Here the object opens at byte 1,
  // the name "state" fills 14 to 20, the colon is at 22 and the value begins at 24.
  EXPECT_EQ(state->offset, 24u);

  const JsonValue* list = value.find("list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 3u);
  EXPECT_TRUE(list->items[0].boolean);
  EXPECT_FALSE(list->items[1].boolean);
  EXPECT_EQ(list->items[2].kind, JsonValue::Kind::null);

  EXPECT_EQ(value.find("missing"), nullptr);
  // Calling find on a value that is not an object gives null as well, so a lookup needs no kind
  // check first.
  EXPECT_EQ(state->find("state"), nullptr);
}

// `reason` is the message without its position, and `offset` is the byte at which the error is
// reported.
struct InvalidCase {
  std::string_view name;
  std::string json;
  std::string reason;
  std::size_t offset;
};

// Names the row in test listings, instead of a dump of its bytes.
void PrintTo(const InvalidCase& row, std::ostream* os) {
  *os << row.name;
}

class JsonInvalidTest : public testing::TestWithParam<InvalidCase> {};

// Parsing has to throw JsonParseError. FAIL records the failure and returns from the test when the
// input is accepted; any other exception type passes the handler and is reported by gtest as a
// failure.
TEST_P(JsonInvalidTest, IsRejectedWithReasonAndOffset) {
  const InvalidCase& c = GetParam();
  try {
    parse_json(c.json);
    FAIL() << "accepted: " << c.json;
  } catch (const JsonParseError& error) {
    EXPECT_EQ(error.reason(), c.reason);
    EXPECT_EQ(error.offset(), c.offset);
    // what() joins both parts: a bare minus gives "invalid number, expected a digit (at byte 1)".
    EXPECT_EQ(std::string(error.what()), c.reason + " (at byte " + std::to_string(c.offset) + ")");
  }
}

// The offset depends on the kind of error. Input that ends too early is reported at its length,
// such as 2 for "1.", but a cut-off literal at its first byte. A bad hex digit is reported at the
// digit itself, while an unpaired surrogate or unknown escape points to its backslash. A duplicate
// name points to the opening quote of the second one, byte 13 in that row. For nesting, the offset
// is the first bracket beyond the limit: byte 64 for arrays, and 5 * 64 = 320 for objects. The
// reason spells out 64 although the inputs follow kMaxJsonDepth, so revisit these rows when that
// constant changes.
INSTANTIATE_TEST_SUITE_P(
    Documents, JsonInvalidTest,
    testing::Values(
        InvalidCase{"empty", "", "unexpected end of input, expected a value", 0},
        InvalidCase{"only_whitespace", " \n ", "unexpected end of input, expected a value", 3},
        InvalidCase{"trailing_garbage", R"({"a":1} x)",
                    "unexpected characters after the JSON value", 8},
        InvalidCase{"second_value", "{}{}", "unexpected characters after the JSON value", 2},
        InvalidCase{"trailing_nul", std::string("{}\0", 3),
                    "unexpected characters after the JSON value", 2},
        InvalidCase{"array_trailing_comma", "[1,]", "unexpected character, expected a value", 3},
        InvalidCase{"object_trailing_comma", R"({"a":1,})", "expected a string as member name", 7},
        InvalidCase{"unquoted_name", "{a:1}", "expected a string as member name", 1},
        InvalidCase{"missing_colon", R"({"a" 1})", "expected ':' after a member name", 5},
        InvalidCase{"missing_comma", "[1 2]", "expected ',' or ']' after an array element", 3},
        InvalidCase{"unclosed_object", R"({"a":1)", "unexpected end of input, expected ',' or '}'",
                    6},
        InvalidCase{"unclosed_array", "[", "unexpected end of input, expected a value", 1},
        InvalidCase{"duplicate_name", R"({"a":1,"b":2,"a":3})", "duplicate member name", 13},
        InvalidCase{"single_quotes", "'a'", "unexpected character, expected a value", 0},
        InvalidCase{"leading_zero", "01", "invalid number, leading zeros are not allowed", 1},
        InvalidCase{"plus_sign", "+1", "unexpected character, expected a value", 0},
        InvalidCase{"bare_minus", "-", "invalid number, expected a digit", 1},
        InvalidCase{"bare_point", ".5", "unexpected character, expected a value", 0},
        InvalidCase{"no_fraction_digits", "1.",
                    "invalid number, expected a digit after the decimal point", 2},
        InvalidCase{"no_exponent_digits", "1e+", "invalid number, expected a digit in the exponent",
                    3},
        InvalidCase{"not_a_number", "NaN", "unexpected character, expected a value", 0},
        InvalidCase{"truncated_literal", "tru", "invalid literal, expected true", 0},
        InvalidCase{"capitalised_literal", "Null", "unexpected character, expected a value", 0},
        InvalidCase{"unterminated_string", R"("abc)", "unterminated string", 4},
        InvalidCase{"raw_control_character", "\"a\tb\"",
                    "control character in string must be escaped", 2},
        InvalidCase{"unknown_escape", R"("a\x")", "invalid escape sequence", 2},
        InvalidCase{"short_unicode_escape", R"("\u12")", "invalid hexadecimal digit in \\u escape",
                    5},
        InvalidCase{"bad_hex_digit", R"("\u12G4")", "invalid hexadecimal digit in \\u escape", 5},
        InvalidCase{"lone_high_surrogate", R"("\ud83d")", "unpaired high surrogate in \\u escape",
                    1},
        InvalidCase{"high_surrogate_then_text", R"("\ud83dx")",
                    "unpaired high surrogate in \\u escape", 1},
        InvalidCase{"high_surrogate_then_non_low", R"("\ud83d\u0041")",
                    "unpaired high surrogate in \\u escape", 1},
        InvalidCase{"lone_low_surrogate", R"("x\ude00")", "unpaired low surrogate in \\u escape",
                    2},
        InvalidCase{"arrays_beyond_depth_limit", nested_arrays(kMaxJsonDepth + 1),
                    "nesting deeper than 64 levels", kMaxJsonDepth},
        InvalidCase{"objects_beyond_depth_limit", nested_objects(kMaxJsonDepth + 1),
                    "nesting deeper than 64 levels", 5 * kMaxJsonDepth},
        // Far beyond the limit: must fail cleanly instead of exhausting the stack.
        InvalidCase{"very_deep_nesting", std::string(1000000, '['), "nesting deeper than 64 levels",
                    kMaxJsonDepth}),
    [](const testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yurn
