#include "platform/core/xml_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {
namespace {

using namespace std::string_literals;

TEST(XmlEscape, WritesWhatXmlCannotHoldVisiblyAndKeepsTheRest) {
  const struct {
    std::string text;
    std::string content;
    std::string attribute;
  } rows[] = {
      {"plain text", "plain text", "plain text"},
      {R"(<a href="x">&'</a>)", R"(&lt;a href="x"&gt;&amp;'&lt;/a&gt;)",
       "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"},
      // A parser turns CR LF into LF and, in attributes, TAB and LF into spaces.
      {"a\r\nb\tc", "a&#13;\nb\tc", "a&#13;&#10;b&#9;c"},
      {"nul\0esc\x1b bell\x07 del\x7f"s, "nul\\u0000esc\\u001B bell\\u0007 del\x7f",
       "nul\\u0000esc\\u001B bell\\u0007 del\x7f"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      // Ill-formed UTF-8: one U+FFFD per maximal ill-formed subpart.
      {"a\xff"
       "b\xc3(",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd(",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd("},
      {"\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd", "\\uFFFE\\uFFFF\xef\xbf\xbd",
       "\\uFFFE\\uFFFF\xef\xbf\xbd"},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(xml_escape(row.text, XmlPlace::kContent), row.content) << row.text;
    EXPECT_EQ(xml_escape(row.text, XmlPlace::kAttribute), row.attribute) << row.text;
  }
}

// A long message is escaped in pieces; wherever they are cut, a character, an ill-formed
// subpart or U+FFFE must come out as it does when the text is escaped whole.
TEST(XmlEscape, PiecesJoinToTheWholeWhereverTheCutFalls) {
  const std::string pattern =
      "a\0\xef\xbf\xbe\xf0\x9f\x98\x80\xc3(\xff\r<\xf0\x9f\x98\xe2\x82\xac"s;
  for (std::size_t shift = 0; shift < 4; ++shift) {
    std::string text(shift, 'x');
    while (text.size() < (std::size_t{200} << 10)) {
      text += pattern;
    }
    for (const XmlPlace place : {XmlPlace::kContent, XmlPlace::kAttribute}) {
      std::string joined;
      std::size_t pieces = 0;
      std::size_t largest = 0;
      write_xml_escaped(text, place, [&](std::string_view piece) {
        joined += piece;
        ++pieces;
        largest = std::max(largest, piece.size());
      });
      EXPECT_EQ(joined, xml_escape(text, place)) << "shift " << shift;
      EXPECT_GT(pieces, 1u);
      EXPECT_LT(largest, joined.size() / 2) << "a piece held most of the text";
    }
  }
}

}  // namespace
}  // namespace platform
