#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Characters that some reader of lines takes as a line's end, or that a terminal acts
// on: the C0 controls and DEL (LF, CR, VT, FF, U+001C to U+001E among them), the C1
// controls (NEL among them) and U+2028, U+2029 (Python's splitlines ends a line at every
// one of those). Text from outside that goes into a line writes them as escapes, so that
// one line stays one line for every reader.
namespace qv::text {

// The length in bytes of such a character at the front of `text`; 0 for any other.
inline std::size_t line_breaking_length(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.empty())
        return 0;
    if (byte(0) < 0x20 || byte(0) == 0x7f)
        return 1;
    if (byte(0) == 0xc2 && text.size() >= 2 && byte(1) >= 0x80 && byte(1) <= 0x9f)
        return 2;
    if (byte(0) == 0xe2 && text.size() >= 3 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9))
        return 3;
    return 0;
}

// Appends the escape of one such character (as measured above): \n, \r, \t, or \u{hex}
// with its code point.
inline void append_line_break_escape(std::string& out, std::string_view character)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(character[i])); };
    unsigned code = byte(0);
    if (character.size() == 2)
        code = ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    else if (character.size() == 3)
        code = ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    switch (code) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
        char escaped[12];
        std::snprintf(escaped, sizeof escaped, "\\u{%x}", code);
        out += escaped;
    }
    }
}

} // namespace qv::text
