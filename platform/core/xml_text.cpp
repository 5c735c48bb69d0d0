#include "platform/core/xml_text.hpp"

#include <cstdio>

#include "platform/core/utf8.hpp"

namespace platform {
namespace {

void append_visible_escape(std::string& out, unsigned code_point) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04X", code_point);
  out += escape;
}

}  // namespace

std::string xml_escape(std::string_view text, XmlPlace place) {
  const std::string valid = decode_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += place == XmlPlace::kAttribute ? "&quot;" : "\"";
        continue;
      case '\'':
        out += place == XmlPlace::kAttribute ? "&apos;" : "'";
        continue;
      case '\r':
        out += "&#13;";
        continue;
      case '\t':
        out += place == XmlPlace::kAttribute ? "&#9;" : "\t";
        continue;
      case '\n':
        out += place == XmlPlace::kAttribute ? "&#10;" : "\n";
        continue;
      default:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      append_visible_escape(out, byte);
      continue;
    }
    // U+FFFE and U+FFFF, EF BF BE and EF BF BF: the only non-characters outside the controls
    // that XML 1.0 leaves out; the input is well-formed, so the three bytes are one character.
    if (byte == 0xEF && i + 2 < valid.size() && valid[i + 1] == '\xBF' &&
        (valid[i + 2] == '\xBE' || valid[i + 2] == '\xBF')) {
      append_visible_escape(out, valid[i + 2] == '\xBE' ? 0xFFFE : 0xFFFF);
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

void write_xml_escaped(std::string_view text, XmlPlace place,
                       const std::function<void(std::string_view)>& write) {
  // Small enough that even a piece of control characters, six bytes each once escaped, stays
  // well under a megabyte.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  while (!text.empty()) {
    // Never inside a character or an ill-formed subpart: each piece decodes as it would within
    // the whole, and U+FFFE and U+FFFF are never split.
    const std::size_t cut = utf8_cut(text, kPiece);
    write(xml_escape(text.substr(0, cut), place));
    text.remove_prefix(cut);
  }
}

}  // namespace platform
