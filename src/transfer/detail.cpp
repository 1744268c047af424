#include "transfer/detail.hpp"

#include <array>
#include <charconv>

#include "text/ascii.hpp"

namespace qv::transfer {
namespace {

// A whole decimal number, nothing before or after it.
std::optional<std::uint64_t> parse_count(std::string_view text)
{
    std::uint64_t value = 0;
    if (text.empty())
        return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

double progress_fraction(std::uint64_t downloaded, std::uint64_t total)
{
    if (total == 0)
        return 1.0; // no chunk can arrive for an empty body; guard the division anyway
    return static_cast<double>(downloaded) / static_cast<double>(total);
}

std::string progress_message(std::uint64_t downloaded, std::uint64_t total)
{
    std::string message = std::to_string(downloaded) + ' ' + std::to_string(total) + ' ';
    // Fixed notation with no precision is the shortest round-trip form without an
    // exponent. The smallest fraction, 1 / (2^64 - 1), takes 37 characters.
    std::array<char, 64> fraction{};
    auto [end, ec] = std::to_chars(fraction.data(), fraction.data() + fraction.size(),
                                   progress_fraction(downloaded, total), std::chars_format::fixed);
    if (ec != std::errc())
        return message + "1"; // unreachable for a fraction of at most 1
    message.append(fraction.data(), end);
    return message;
}

std::optional<ContentRange> parse_content_range(std::string_view value)
{
    value = text::trim(value);
    constexpr std::string_view unit = "bytes ";
    if (value.size() < unit.size() || !text::ascii_iequals(value.substr(0, unit.size()), unit))
        return std::nullopt;
    value = text::trim(value.substr(unit.size()));
    auto dash = value.find('-');
    auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    auto first = parse_count(text::trim(value.substr(0, dash)));
    auto last = parse_count(text::trim(value.substr(dash + 1, slash - dash - 1)));
    if (!first || !last || *last < *first)
        return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    auto complete = text::trim(value.substr(slash + 1));
    if (complete != "*") {
        range.complete = parse_count(complete);
        if (!range.complete || *range.complete <= *last)
            return std::nullopt;
    }
    return range;
}

bool header_field(std::string_view line, std::string_view name, std::string_view& value)
{
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    if (!text::ascii_iequals(line.substr(0, name.size()), name))
        return false;
    value = text::trim(line.substr(name.size() + 1));
    return true;
}

} // namespace qv::transfer
