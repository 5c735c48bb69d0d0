#include "platform/core/utf8_errors.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/utf8.hpp"

namespace platform::detail {
namespace {

using namespace std::literals;

using Subparts = std::vector<std::pair<std::size_t, std::size_t>>;

// The maximal ill-formed subparts of `text`, by the table of well-formed sequences walked one
// byte at a time: the longest start of a well-formed sequence, or a single byte.
Subparts reference_subparts(std::string_view text) {
  Subparts found;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else if (lead >= 0x80) {
      found.emplace_back(i, 1);
      ++i;
      continue;
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + taken]);
      if (next < low || next > high) {
        break;
      }
      low = 0x80;
      high = 0xBF;
      ++taken;
    }
    if (taken < length) {
      found.emplace_back(i, taken);
    }
    i += taken;
  }
  return found;
}

struct Listed {
  Subparts subparts;
  std::size_t growth = 0;
};

Listed listed(std::string_view text, std::size_t max_errors = std::string_view::npos) {
  Utf8ErrorList errors;
  Listed result;
  result.growth = find_utf8_errors(text, valid_utf8_prefix(text), max_errors, errors);
  for (std::size_t index = 0; index < errors.size(); ++index) {
    result.subparts.emplace_back(errors.position(index), errors.length(index));
  }
  return result;
}

std::size_t growth_of(const Subparts& subparts) {
  std::size_t growth = 0;
  for (const auto& [position, length] : subparts) {
    growth += kReplacementCharacter.size() - length;
  }
  return growth;
}

// Ill-formed pieces, each with what a lead byte calls for left out or gone wrong in another way.
const std::vector<std::string> kIllFormed = {
    "\x80",     "\xBF",         "\xC0\xAF",     "\xC1",         "\xC2",
    "\xE0\x80", "\xE0\xA0",     "\xE1\x80",     "\xED\xA0\x80", "\xEF\xBF",
    "\xF0\x8F", "\xF0\x90\x80", "\xF4\x90\x80", "\xF4\x8F\xBF", "\xF5\x80",
    "\xFF",     "\xF1\x80\x80", "\xC2\xC2",     "\xE2\x82",     "\xF0\x9F\x98"};

// Filler that keeps the pieces apart: ASCII, and characters of two, three and four bytes, with
// the narrow leads among them.
const std::vector<std::string> kFillers = {
    "a", "\xC3\xA9", "\xE0\xA4\x85", "\xED\x9F\xBF", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};

// The search reads 64 bytes at once from the first error on and carries the last three of each
// block into the next, so after a first error each piece is put at every offset across two block
// edges, after and before each filler.
TEST(Utf8ErrorsTest, ListsEachSubpartAtEveryOffsetAcrossBlockEdges) {
  for (const std::string& filler : kFillers) {
    for (const std::string& piece : kIllFormed) {
      for (std::size_t offset = 0; offset < 140; ++offset) {
        std::string text(offset % 9, 'a');
        text += "\xFF";
        const std::size_t gap_end = text.size() + offset;
        while (text.size() < gap_end) {
          text += text.size() + filler.size() <= gap_end ? filler : "x";
        }
        for (int i = 0; i < 3; ++i) {
          text += piece + filler;
        }
        while (text.size() < 220) {
          text += filler;
        }
        const Subparts expected = reference_subparts(text);
        const Listed got = listed(text);
        ASSERT_EQ(got.subparts, expected)
            << "filler of " << filler.size() << " bytes, offset " << offset;
        ASSERT_EQ(got.growth, growth_of(expected)) << "offset " << offset;
      }
    }
  }
}

// The end of the text closes whatever is still open there, in the last partial block as in a
// whole one.
TEST(Utf8ErrorsTest, ASubpartCutOffByTheEndIsListed) {
  for (std::size_t size = 1; size <= 130; ++size) {
    for (const std::string_view tail : {"\xE2\x82"sv, "\xF0\x9F"sv, "\xF0\x9F\x98"sv, "\xC3"sv}) {
      std::string text(size, 'a');
      text += tail;
      const Listed got = listed(text);
      ASSERT_EQ(got.subparts, (Subparts{{size, tail.size()}})) << "after " << size << " bytes";
      ASSERT_EQ(got.growth, kReplacementCharacter.size() - tail.size());
    }
  }
}

// Past `max_errors` the search stops, so that a caller can give up on a list that would cost
// more than a copy; what it listed up to there is still right.
TEST(Utf8ErrorsTest, StopsOnceTheListHoldsMoreThanAsked) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += "ab\xFF";
  }
  const Subparts all = reference_subparts(text);
  const Listed got = listed(text, 10);
  ASSERT_GT(got.subparts.size(), 10u);
  ASSERT_LT(got.subparts.size(), all.size());
  EXPECT_EQ(got.subparts, Subparts(all.begin(), all.begin() + got.subparts.size()));
}

}  // namespace
}  // namespace platform::detail
