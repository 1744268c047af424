#include "zip/names.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace qv::zip {
namespace {

// Code points of the bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr std::array<char16_t, 128> cp437_high = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::uint32_t replacement = 0xFFFD;

// UTF-8 with each maximal invalid subpart replaced by U+FFFD (the Unicode "substitution
// of maximal subparts" practice); `valid` tells whether none was.
std::string decode_utf8(std::span<const std::byte> raw, bool& valid)
{
    valid = true;
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        auto b0 = std::to_integer<std::uint32_t>(raw[i]);
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        std::size_t need;
        std::uint32_t lo = 0x80, hi = 0xBF, cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0)
                lo = 0xA0;
            if (b0 == 0xED)
                hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0)
                lo = 0x90;
            if (b0 == 0xF4)
                hi = 0x8F;
        } else {
            append_utf8(out, replacement);
            valid = false;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (j >= raw.size()) {
                ok = false;
                break;
            }
            auto b = std::to_integer<std::uint32_t>(raw[j]);
            if (b < lo || b > hi) {
                ok = false;
                break;
            }
            lo = 0x80;
            hi = 0xBF;
            cp = cp << 6 | (b & 0x3F);
        }
        append_utf8(out, ok ? cp : replacement);
        valid = valid && ok;
        i = j;
    }
    return out;
}

bool is_sep(char c) { return c == '\\'; }

// The component up to the next separator, and the rest after it.
std::pair<std::string_view, std::string_view> next_component(std::string_view s)
{
    std::size_t at = s.find('\\');
    if (at == std::string_view::npos)
        return {s, {}};
    return {s.substr(0, at), s.substr(at + 1)};
}

bool is_drive(std::string_view s)
{
    return s.size() >= 2 && s[1] == ':' &&
           ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Length of a Windows path prefix (drive, UNC share, verbatim or device path). Names
// are split by the Windows rules on every platform, so an archive unpacks the same
// everywhere. Every separator is "\" by now.
std::size_t prefix_length(std::string_view s)
{
    if (s.starts_with("\\\\")) {
        std::string_view rest = s.substr(2);
        if (rest.starts_with("?\\")) {
            rest = rest.substr(2);
            if (rest.starts_with("UNC\\")) {
                auto [server, after] = next_component(rest.substr(4));
                auto [share, ignored] = next_component(after);
                return 8 + server.size() + (share.empty() ? 0 : 1 + share.size());
            }
            if (is_drive(rest) && (rest.size() == 2 || is_sep(rest[2])))
                return 6;
            return 4 + next_component(rest).first.size();
        }
        if (rest.starts_with(".\\"))
            return 4 + next_component(rest.substr(2)).first.size();
        auto [server, after] = next_component(rest);
        auto [share, ignored] = next_component(after);
        if (!server.empty() && !share.empty())
            return 2 + server.size() + 1 + share.size();
        return 0;
    }
    return is_drive(s) ? 2 : 0;
}

} // namespace

std::string decode_name(std::span<const std::byte> raw, NameEncoding encoding)
{
    if (encoding != NameEncoding::Cp437) {
        bool valid = true;
        std::string utf8 = decode_utf8(raw, valid);
        if (valid || encoding == NameEncoding::Utf8)
            return utf8;
    }
    std::string out;
    out.reserve(raw.size());
    for (std::byte b : raw) {
        auto v = std::to_integer<unsigned>(b);
        append_utf8(out, v < 0x80 ? v : cp437_high[v - 0x80]);
    }
    return out;
}

std::string relative_path(std::string_view name)
{
    name = name.substr(0, name.find('\0'));
    std::string s(name);
    for (char& c : s)
        if (c == '/')
            c = '\\';
    std::string_view rest = std::string_view(s).substr(prefix_length(s));
    std::string out;
    while (!rest.empty()) {
        auto [part, after] = next_component(rest);
        rest = after;
        if (part.empty() || part == "." || part == "..")
            continue;
        if (!out.empty())
            out += '/';
        out += part;
    }
    return out;
}

} // namespace qv::zip
