#include "platform/core/byte_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
  EXPECT_EQ(platform::find_bytes(std::string_view(), "x"), std::string_view::npos);
  EXPECT_EQ(platform::find_bytes(std::string_view(), ""), 0u);
}

// The search looks at 64 windows at a time and hands the rest to memmem: matches must be found
// first-come on either side of every block edge, with near misses (first and last bytes right,
// middle wrong) in the way, and a needle that would reach past the end must never match.
TEST(FindBytes, AgreesWithStringViewFindAcrossBlockEdges) {
  const std::vector<std::string> needles = {"ab", "a-b", "auto-pick", "<vtl-live-auto-pick>",
                                            std::string(70, 'z') + "q"};
  for (const std::string& needle : needles) {
    for (std::size_t size : {63u, 64u, 65u, 127u, 128u, 200u, 300u}) {
      for (std::size_t at = 0; at + 1 < size; at += 7) {
        // A near miss before the real match, so the middle comparison has to reject it.
        std::string haystack(size, 'a');
        std::string miss = needle;
        if (miss.size() > 2) {
          miss[1] = '#';
        }
        haystack.replace(at / 2, std::min(miss.size(), size - at / 2), miss, 0,
                         std::min(miss.size(), size - at / 2));
        haystack.replace(at, std::min(needle.size(), size - at), needle, 0,
                         std::min(needle.size(), size - at));
        for (std::size_t from : {std::size_t{0}, at / 3, at}) {
          ASSERT_EQ(platform::find_bytes(haystack, needle, from),
                    std::string_view(haystack).find(needle, from))
              << "needle " << needle << " size " << size << " at " << at << " from " << from;
        }
      }
    }
  }
}

}  // namespace
