#pragma once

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

}  // namespace platform
