#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 checks for texts that arrive from outside (another process's message, a file
// name): never the locale's.
namespace qv::text {

namespace utf8_detail {

struct Lead {
    std::size_t length = 0; // 0: this byte starts no sequence
    unsigned char low = 0x80; // the range of the second byte
    unsigned char high = 0xbf;
};

inline Lead lead_of(unsigned char byte)
{
    if (byte < 0x80)
        return {1};
    if (byte >= 0xc2 && byte <= 0xdf)
        return {2};
    if (byte == 0xe0)
        return {3, 0xa0, 0xbf}; // no overlong forms
    if (byte == 0xed)
        return {3, 0x80, 0x9f}; // no surrogates
    if (byte >= 0xe1 && byte <= 0xef)
        return {3};
    if (byte == 0xf0)
        return {4, 0x90, 0xbf};
    if (byte == 0xf4)
        return {4, 0x80, 0x8f}; // nothing past U+10FFFF
    if (byte >= 0xf1 && byte <= 0xf3)
        return {4};
    return {};
}

// How many bytes from `at` fit the sequence that its first byte begins: all of them
// for a well-formed sequence, else the maximal subpart that one replacement stands for.
inline std::size_t fitting_bytes(std::string_view text, std::size_t at, const Lead& lead)
{
    std::size_t taken = 1;
    while (taken < lead.length && at + taken < text.size()) {
        auto next = static_cast<unsigned char>(text[at + taken]);
        bool fits = taken == 1 ? (next >= lead.low && next <= lead.high) : (next >= 0x80 && next <= 0xbf);
        if (!fits)
            break;
        ++taken;
    }
    return taken;
}

} // namespace utf8_detail

inline bool is_valid_utf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto lead = utf8_detail::lead_of(static_cast<unsigned char>(text[at]));
        if (lead.length == 0 || utf8_detail::fitting_bytes(text, at, lead) != lead.length)
            return false;
        at += lead.length;
    }
    return true;
}

// The text with each ill-formed part replaced by U+FFFD, one per maximal subpart (the
// usual practice: a cut-off sequence becomes one replacement character, a stray byte one).
inline std::string make_valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto lead = utf8_detail::lead_of(static_cast<unsigned char>(text[at]));
        std::size_t fitting = lead.length == 0 ? 1 : utf8_detail::fitting_bytes(text, at, lead);
        if (fitting == lead.length)
            out.append(text.substr(at, fitting));
        else
            out += "\xef\xbf\xbd";
        at += fitting;
    }
    return out;
}

} // namespace qv::text
