#include "platform/windows/utf16.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/error.hpp"

namespace platform::windows {
namespace {

using namespace std::literals;

TEST(Utf16Test, WellFormedTextRoundTrips) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"plain ASCII", L"plain ASCII"},
      {"nul\0inside"s, L"nul\0inside"s},
      // The last code point of each UTF-8 length, and the first of the next.
      {"\x7F\xC2\x80", L"\x007F\x0080"},
      {"\xDF\xBF\xE0\xA0\x80", L"\x07FF\x0800"},
      // Either side of the surrogate range, and the last code point before the supplementary
      // planes.
      {"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", L"\xD7FF\xE000\xFFFF"},
      // Supplementary planes need a surrogate pair.
      {"\xF0\x90\x80\x80", L"\xD800\xDC00"},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
      {"C:\\Users\\J\xC3\xBCrgen\\caf\xC3\xA9", L"C:\\Users\\J\x00FCrgen\\caf\x00E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable_utf8(c.utf8));
    EXPECT_EQ(to_utf16(c.utf8, "convert"), c.utf16);
    EXPECT_EQ(try_to_utf16(c.utf8), c.utf16);
    EXPECT_TRUE(is_valid_utf16(c.utf16));
    EXPECT_EQ(to_utf8(c.utf16), c.utf8);
  }
}

// A name or path that changed on its way into the system would act on something else.
TEST(Utf16Test, InvalidUtf8GoingInIsAnErrorNamingTheValue) {
  struct Case {
    std::string text;
    std::string shown;
    std::size_t first_bad;
  };
  const Case cases[] = {
      {"bad \xFF byte", "bad \\xFF byte", 4},
      {"cut short \xC3", "cut short \\xC3", 10},
      {"overlong \xC0\x80", "overlong \\xC0\\x80", 9},
      // A surrogate written as UTF-8 (as in WTF-8) is not UTF-8.
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80", 10},
      {"past U+10FFFF \xF4\x90\x80\x80", "past U+10FFFF \\xF4\\x90\\x80\\x80", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(try_to_utf16(c.text), std::nullopt);
    try {
      static_cast<void>(to_utf16(c.text, "set environment variable"));
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput);
      EXPECT_EQ(error.path(), c.shown);
      EXPECT_EQ(std::string(error.what()), "set environment variable " + c.shown +
                                               ": invalid input: not valid UTF-8 (byte " +
                                               std::to_string(c.first_bad) + ")");
    }
  }
}

// Windows lets names, paths and values hold unpaired surrogates; what comes out is reported and
// passed on with each replaced, never refused.
TEST(Utf16Test, UnpairedSurrogatesComingOutBecomeReplacementCharacters) {
  struct Case {
    const char* what;
    std::wstring utf16;
    std::string utf8;
  };
  const Case cases[] = {
      {"high alone", L"a\xD800z", "a\xEF\xBF\xBDz"},
      {"low alone", L"a\xDC00z", "a\xEF\xBF\xBDz"},
      {"high at the end", L"a\xDBFF", "a\xEF\xBF\xBD"},
      {"pair in the wrong order", L"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs, then a low: the second pairs", L"\xD800\xD83D\xDE00",
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(is_valid_utf16(c.utf16));
    EXPECT_EQ(to_utf8(c.utf16), c.utf8);
  }
}

TEST(Utf16Test, PrintableTextEscapesWhatIsNotText) {
  EXPECT_EQ(printable_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(printable_utf8("a\0b"s), "a\\0b");
  EXPECT_EQ(printable_utf8("\xFF\xFE"
                           "ok \xE2\x82"),
            "\\xFF\\xFEok \\xE2\\x82");
}

}  // namespace
}  // namespace platform::windows
