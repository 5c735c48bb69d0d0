/*
 * Runs find_bytes and std::string_view::find on the same inputs and expects equal results, npos
 * included.
 */
#include "byte_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct SearchCase {
  std::string haystack;
  std::string needle;
  std::size_t from;
};

// Same answers as std::string_view::find, including the edges where memmem must not be asked.
TEST(FindBytes, AgreesWithStringViewFind) {
  // The s suffix keeps the NUL bytes in the haystack and needle, where a plain literal would end
  // at the first one. In "aaab" the match for "aab" is at 1, overlapping a failed start at 0.
  const std::vector<SearchCase> cases = {
      {"", "", 0},
      {"", "a", 0},
      {"abc", "", 0},
      {"abc", "", 3},
      {"abc", "", 4},
      {"abc", "c", 3},
      {"abc", "abcd", 0},
      {"aaab", "aab", 0},
      {"xauto-pickx", "auto-pick", 1},
      {"auto-pick", "auto-pick", 1},
      {"a\0b\0c"s, "\0c"s, 0},
      {"hookhookSpecificOutput", "hookSpecificOutput", 0},
      {"<vtl-live-auto-pick>", "vtl-live-auto-pick", 0},
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(platform::find_bytes(c.haystack, c.needle, c.from),
              std::string_view(c.haystack).find(c.needle, c.from))
        << testing::PrintToString(c.haystack) << " / " << testing::PrintToString(c.needle)
        << " from " << c.from;
  }
  // A default-constructed view has a null data pointer, unlike the empty strings in the table.
  EXPECT_EQ(platform::find_bytes(std::string_view(), "x"), std::string_view::npos);
  EXPECT_EQ(platform::find_bytes(std::string_view(), ""), 0u);
}

}  // namespace
