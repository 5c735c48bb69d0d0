#include "platform/core/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

using namespace std::literals;

const std::string R(kReplacementCharacter);

struct DecodeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Names the row in test listings, instead of a dump of its bytes.
void PrintTo(const DecodeCase& row, std::ostream* os) {
  *os << row.name;
}

// Note: a hex escape swallows every following hex digit, so a letter after one starts a new
// literal ("\x80" "A").
const std::vector<DecodeCase> kDecodeCases = {
    {"empty", "", ""},
    {"ascii", "hello, world", "hello, world"},
    {"nul_bytes", "a\0b\0"s, "a\0b\0"s},
    {"carriage_return", "line\r\nnext\r", "line\r\nnext\r"},
    {"two_byte", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"three_byte",
     "\xE2\x82\xAC"
     "5",
     "\xE2\x82\xAC"
     "5"},
    {"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"replacement_character_itself", R, R},
    {"u007f", "\x7F", "\x7F"},
    {"u0080", "\xC2\x80", "\xC2\x80"},
    {"u07ff", "\xDF\xBF", "\xDF\xBF"},
    {"u0800", "\xE0\xA0\x80", "\xE0\xA0\x80"},
    {"ud7ff_below_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"ue000_above_surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
    {"uffff", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
    {"u10000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
    {"u10ffff", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"f0_with_bad_second_byte", "\xF0\x80\x80", R + R + R},
    {"truncated_three_byte_then_ascii",
     "\xE1\x80"
     "A",
     R + "A"},
    {"surrogate_d800", "\xED\xA0\x80", R + R + R},
    {"overlong_two_byte_slash", "\xC0\xAF", R + R},
    {"overlong_c1", "\xC1\xBF", R + R},
    {"overlong_three_byte", "\xE0\x9F\xBF", R + R + R},
    {"above_u10ffff", "\xF4\x90\x80\x80", R + R + R + R},
    {"f5_lead", "\xF5\x80\x80\x80", R + R + R + R},
    {"ff_byte",
     "a\xFF"
     "b",
     "a" + R + "b"},
    {"truncated_at_end", "x\xE2\x82", "x" + R},
    {"truncated_four_byte_at_end", "\xF0\x9F\x98", R},
    {"truncated_four_byte_then_ascii",
     "\xF0\x9F\x98"
     "x",
     R + "x"},
    {"lead_at_end", "ab\xC3", "ab" + R},
    {"lone_continuations", "\x80\xBF", R + R},
    {"lead_then_lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
    // The Unicode Standard's own example of maximal subparts.
    {"standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    // Errors just after, and characters across, the eight-byte blocks of the ASCII fast path.
    {"error_after_ascii_block", "12345678\x80", "12345678" + R},
    {"error_after_two_blocks", "abcdefghijklmnop\xFFqrstuvwxyz",
     "abcdefghijklmnop" + R + "qrstuvwxyz"},
    {"character_across_block",
     "1234567\xE2\x82\xAC"
     "890123456",
     "1234567\xE2\x82\xAC"
     "890123456"},
    {"error_inside_block",
     "123\xED\xA0\x80"
     "45678",
     "123" + R + R + R + "45678"},
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesWithMaximalSubpartReplacement) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
  EXPECT_EQ(Utf8Text::decode_lossy(std::string_view(c.input)).view(), c.expected);
  EXPECT_EQ(Utf8Text::decode_lossy(ByteBuffer(c.input)).view(), c.expected);
  // Valid input is exactly the input that decodes to itself.
  EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
}

TEST_P(DecodeTest, AppendKeepsWhatIsAlreadyThere) {
  const DecodeCase& c = GetParam();
  std::string out = "prefix\xC3";  // an unfinished character must not join the new bytes
  append_utf8_lossy(out, c.input);
  EXPECT_EQ(out, "prefix\xC3" + c.expected);
}

TEST_P(DecodeTest, PiecesCutAnywhereDecodeToTheWhole) {
  const std::string_view input = GetParam().input;
  for (std::size_t at = 0; at <= input.size() + 1; ++at) {
    const std::size_t cut = utf8_cut(input, at);
    ASSERT_LE(cut, std::min(at, input.size())) << at;
    ASSERT_GE(cut + 3, std::min(at, input.size())) << at;
    EXPECT_EQ(decode_utf8_lossy(input.substr(0, cut)) + decode_utf8_lossy(input.substr(cut)),
              decode_utf8_lossy(input))
        << "cut at " << cut << " for " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Utf8PrefixTest, StopsAtTheFirstIllFormedSequence) {
  struct Case {
    std::string input;
    std::size_t prefix;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"ab\xC3\xA9\xFF", 4},
      {"\xE2\x82", 0},
      {"abcdefghij\xE2\x82\xAC\xED\xA0\x80", 13},
      {"abcdefgh\xF0\x9F\x98\x80ijklmnopq\xC0", 21},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_utf8_prefix(c.input), c.prefix) << testing::PrintToString(c.input);
  }
}

// Encodes a scalar value (or, for the tests, a surrogate or a too-large value) in `length`
// bytes, which gives overlong forms when `length` is more than needed.
std::string encode(std::uint32_t value, int length) {
  std::string out;
  if (length == 1) {
    out += static_cast<char>(value);
    return out;
  }
  static constexpr unsigned char kLeadMarks[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(kLeadMarks[length] | (value >> (6 * (length - 1))));
  for (int i = length - 2; i >= 0; --i) {
    out += static_cast<char>(0x80 | ((value >> (6 * i)) & 0x3F));
  }
  return out;
}

int shortest_length(std::uint32_t value) {
  return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
}

TEST(Utf8ExhaustiveTest, EveryScalarValueIsValidInItsShortestForm) {
  for (std::uint32_t value = 0; value <= 0x10FFFF; ++value) {
    if (value >= 0xD800 && value <= 0xDFFF) {
      continue;
    }
    const std::string bytes = encode(value, shortest_length(value));
    ASSERT_TRUE(is_valid_utf8(bytes)) << "U+" << std::hex << value;
  }
}

// For every ill-formed multi-byte form (overlong, surrogate, past U+10FFFF) the lead byte's
// allowed second-byte range already excludes the second byte, so each byte is replaced alone.
TEST(Utf8ExhaustiveTest, EveryIllFormedEncodingIsReplacedByteByByte) {
  auto expect_replaced = [](std::uint32_t value, int length) {
    const std::string bytes = encode(value, length);
    std::string expected;
    for (int i = 0; i < length; ++i) {
      expected += R;
    }
    ASSERT_EQ(decode_utf8_lossy(bytes), expected)
        << "U+" << std::hex << value << " in " << length << " bytes";
  };
  for (std::uint32_t value = 0; value < 0x10000; ++value) {
    for (int length = shortest_length(value) + 1; length <= 4; ++length) {
      expect_replaced(value, length);
    }
  }
  for (std::uint32_t value = 0xD800; value <= 0xDFFF; ++value) {
    expect_replaced(value, 3);
  }
  for (std::uint32_t value = 0x110000; value <= 0x13FFFF; ++value) {
    expect_replaced(value, 4);
  }
}

TEST(Utf8TextTest, ValidBufferIsAdoptedWithoutACopy) {
  ByteBuffer buffer("h\xC3\xA9llo, \xF0\x9F\x98\x80");
  const char* const data = buffer.data();
  const Utf8Text text = Utf8Text::decode_lossy(std::move(buffer));
  EXPECT_EQ(text.view().data(), data);
  EXPECT_EQ(text.view(), "h\xC3\xA9llo, \xF0\x9F\x98\x80");
  EXPECT_TRUE(buffer.empty());
}

TEST(Utf8TextTest, InvalidBufferIsRewrittenAndTheSourceLeftEmpty) {
  ByteBuffer buffer("ok\xFF");
  const Utf8Text text = Utf8Text::decode_lossy(std::move(buffer));
  EXPECT_EQ(text.view(), "ok" + R);
  EXPECT_TRUE(buffer.empty());
}

TEST(Utf8TextTest, ContainsMatchesBytesAnywhere) {
  const Utf8Text text = Utf8Text::decode_lossy("say <tag>\0 done"sv);
  EXPECT_TRUE(text.contains("<tag>"));
  EXPECT_TRUE(text.contains("\0 done"sv));
  EXPECT_TRUE(text.contains(""));
  EXPECT_FALSE(text.contains("<TAG>"));
  EXPECT_FALSE(text.contains("done!"));
  EXPECT_FALSE(Utf8Text().contains("x"));
}

// Whole 64-byte blocks are checked at once: an ill-formed sequence must be found at its exact
// place wherever it falls against the block edges, in ASCII and in multibyte surroundings, and
// the well-formed sequences with narrow second-byte ranges must pass there too.
TEST(Utf8PrefixTest, FindsEachSequenceAtEveryOffsetAcrossBlockEdges) {
  struct Probe {
    std::string_view bytes;
    bool valid;
  };
  const Probe probes[] = {
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xE0\x9F\x80", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xC0\x80", false},
      {"\xFF", false},
      {"\x80", false},
      {"\xC3", false},
      {"\xE4\xBC", false},
      {"\xF0\x9F\x8E", false},
  };
  const std::string fillers[] = {std::string(200, 'x'), [] {
                                   std::string cyrillic;
                                   while (cyrillic.size() < 200) {
                                     cyrillic += "\xD0\xB0\xD0\xB1 ";
                                   }
                                   return cyrillic;
                                 }()};
  for (const std::string& filler : fillers) {
    for (const Probe& probe : probes) {
      for (std::size_t at = 0; at < 140; ++at) {
        // Only at character starts of the filler, so that the filler stays well-formed.
        if ((static_cast<unsigned char>(filler[at]) & 0xC0) == 0x80) {
          continue;
        }
        const std::string text =
            filler.substr(0, at) + std::string(probe.bytes) + filler.substr(at);
        EXPECT_EQ(valid_utf8_prefix(text), probe.valid ? text.size() : at)
            << testing::PrintToString(std::string(probe.bytes)) << " at " << at;
      }
    }
  }
}

// A buffer with errors is rewritten in place, its errors read off whole 64-byte blocks: each
// sequence, well-formed or not, must come out right wherever it falls against the block edges,
// also right after another error and with errors close together, in ASCII and in multibyte
// surroundings.
TEST(Utf8TextTest, RewritesEachSequenceAtEveryOffsetAcrossBlockEdges) {
  struct Probe {
    std::string_view bytes;
    std::string decoded;
  };
  const Probe probes[] = {
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xE0\x9F\x80", R + R + R},
      {"\xED\xA0\x80", R + R + R},
      {"\xF0\x8F\xBF\xBF", R + R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\xC0\x80", R + R},
      {"\xFF", R},
      {"\x80\x80", R + R},
      {"\xC3", R},
      {"\xE4\xBC", R},
      {"\xF0\x9F\x8E", R},
  };
  const std::string fillers[] = {std::string(200, 'x'), [] {
                                   std::string cyrillic;
                                   while (cyrillic.size() < 200) {
                                     cyrillic += "\xD0\xB0\xD0\xB1 ";
                                   }
                                   return cyrillic;
                                 }()};
  auto starts_character = [](const std::string& text, std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
  };
  for (const std::string& filler : fillers) {
    for (const Probe& probe : probes) {
      for (std::size_t at = 0; at < 140; ++at) {
        // Only at character starts of the filler, so that the filler stays well-formed; a
        // second copy a few bytes on puts two errors in one block.
        if (!starts_character(filler, at)) {
          continue;
        }
        std::size_t again = at + 5;
        while (!starts_character(filler, again)) {
          ++again;
        }
        const std::string head = filler.substr(0, at);
        const std::string middle = filler.substr(at, again - at);
        const std::string tail = filler.substr(again);
        const std::string bytes(probe.bytes);
        const std::string text = "\xFF" + head + bytes + middle + bytes + tail + bytes;
        const std::string expected =
            R + head + probe.decoded + middle + probe.decoded + tail + probe.decoded;
        EXPECT_EQ(Utf8Text::decode_lossy(ByteBuffer(text)).view(), expected)
            << testing::PrintToString(bytes) << " at " << at;
      }
    }
  }
}

// The runs between errors move up by what the replacements before them add; short runs are moved
// as whole fixed-size windows once enough has been added that the window cannot reach a byte
// still to be moved. Every run length around the window's size, with little and with much added
// before it, must come out whole.
TEST(Utf8TextTest, RewritesRunsOfEveryLengthBetweenErrors) {
  const std::string_view characters[] = {"a", "\xD0\xB0", "b", "\xE4\xBC\x9A", "c"};
  std::string text;
  std::string expected;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t length = 0; length <= 150; ++length) {
      // Whole characters while they fit, then ASCII to the exact length.
      std::string run;
      for (std::size_t at = 0;; ++at) {
        const std::string_view next = characters[at % std::size(characters)];
        if (run.size() + next.size() > length) {
          break;
        }
        run += next;
      }
      run.append(length - run.size(), 'z');
      text += "\xFF" + run;
      expected += R + run;
    }
  }
  EXPECT_EQ(Utf8Text::decode_lossy(ByteBuffer(text)).view(), expected);
}

// Checking a capture read by read must give the prefix that checking it whole gives, also when
// a read ends inside a character, and decoding from that prefix the same text.
TEST(Utf8PrefixCheckTest, AgreesWithAWholeCheckAfterEveryPiece) {
  const std::string texts[] = {
      std::string(100, 'a') + "\xE4\xBC\x9A\xF0\x9F\x8E\x89" + std::string(100, 'b'),
      std::string(70, 'a') + "\xE4\xBC\xFF" + std::string(90, 'b') + "\xC3\xA9",
  };
  for (const std::string& text : texts) {
    for (std::size_t piece : {1u, 3u, 64u}) {
      ByteBuffer buffer;
      Utf8PrefixCheck check;
      for (std::size_t at = 0; at < text.size(); at += piece) {
        buffer.append(std::string_view(text).substr(at, piece));
        check.update(buffer.view());
        ASSERT_EQ(check.valid(), valid_utf8_prefix(buffer.view())) << "piece " << piece;
      }
      const std::size_t known = check.valid();
      EXPECT_EQ(Utf8Text::decode_lossy(std::move(buffer), known).view(), decode_utf8_lossy(text));
    }
  }
}

// Text handed over in pieces cut anywhere (a console takes it piece by piece) must decode as the
// whole does: every row of the decoding table, cut at every place, and byte by byte.
TEST(Utf8PiecesTest, DecodesPiecesCutAnywhereAsTheWhole) {
  for (const DecodeCase& row : kDecodeCases) {
    SCOPED_TRACE(row.name);
    for (std::size_t cut = 0; cut <= row.input.size(); ++cut) {
      Utf8Pieces pieces;
      std::string text = pieces.take(std::string_view(row.input).substr(0, cut));
      text += pieces.take(std::string_view(row.input).substr(cut));
      text += pieces.finish();
      EXPECT_EQ(text, row.expected) << "cut at " << cut;
    }
    Utf8Pieces pieces;
    std::string text;
    for (const char byte : row.input) {
      text += pieces.take(std::string_view(&byte, 1));
    }
    text += pieces.finish();
    EXPECT_EQ(text, row.expected) << "byte by byte";
  }
}

// Only a character that may still be completed waits; anything that cannot be is said at once.
TEST(Utf8PiecesTest, HoldsBackOnlyACharacterThatMayStillBeCompleted) {
  struct Row {
    const char* name;
    std::string first;
    std::string given_at_once;
  };
  const Row rows[] = {
      {"complete", "a\xC3\xA9", "a\xC3\xA9"},
      {"two_of_three", "a\xE6\x97", "a"},
      {"three_of_four", "\xF0\x9F\x98", ""},
      {"lone_lead", "x\xC3", "x"},
      {"bad_second_byte", "\xE0\x80", R + R},
      {"surrogate_start", "\xED\xA0", R + R},
      {"past_u10ffff", "\xF4\x90", R + R},
      {"stray_continuation", "\x80", R},
      {"no_lead", "\xFF", R},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Utf8Pieces pieces;
    EXPECT_EQ(pieces.take(row.first), row.given_at_once);
  }
  Utf8Pieces pieces;
  EXPECT_EQ(pieces.take("\xE6\x97"), "");
  EXPECT_EQ(pieces.take("\xA5\xE6"), "\xE6\x97\xA5");
  // Ended before its character was: one replacement, and nothing held afterwards.
  EXPECT_EQ(pieces.finish(), R);
  EXPECT_EQ(pieces.finish(), "");
  EXPECT_EQ(pieces.take("b"), "b");
}

}  // namespace
}  // namespace platform
