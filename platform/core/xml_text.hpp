#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Where an XML text goes: parsers treat white space in attribute values differently.
enum class XmlPlace { kContent, kAttribute };

// `text` written so that an XML 1.0 parser reads it back as close to the bytes as XML allows:
// & < > as entities, and " ' too in attributes; CR (and, in attributes, TAB and LF) as character
// references, which survive the parser's line-end and white-space normalisation; each ill-formed
// UTF-8 sequence as U+FFFD; and the characters that XML 1.0 cannot hold at all (the C0 controls
// other than TAB, LF and CR, and U+FFFE, U+FFFF) as the visible text \uXXXX (NUL becomes \u0000).
std::string xml_escape(std::string_view text, XmlPlace place);

// Passes xml_escape(text, place) to `write` in pieces of bounded size, so that a long text is
// never held escaped as a whole.
void write_xml_escaped(std::string_view text, XmlPlace place,
                       const std::function<void(std::string_view)>& write);

}  // namespace platform
