/*
 * Turns text into a Version and ranks two of them. parse_version cuts the text from the outside
 * in: the build first, then the pre-release, then the three core numbers, and it gives up at the
 * first part that breaks a rule. Splitting and checking work on views into the caller's text, and
 * identifiers are copied once they have passed. compare_precedence relies on those checks, since
 * identifiers made of digits can be compared by length just because leading zeros were refused.
 */
#include "self_update/version.hpp"

#include <algorithm>
#include <charconv>

namespace qv::self_update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty text as well; parse_number and valid_identifiers test for that case first.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: digits without a leading zero that fit 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s)
{
    if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    // 18446744073709551615 still fits; one more makes from_chars report an error, so the number is
    // refused instead of wrapping.
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// Gives one part more than there are dots, empty ones included: "1..2" gives "1", "" and "2", and
// an empty text gives one empty part. That is how "1.0.0-" comes to fail in valid_identifiers.
std::vector<std::string_view> split_dots(std::string_view s)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        s.remove_prefix(dot + 1);
    }
}

bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero)
{
    for (auto part : split_dots(s)) {
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char))
            return false;
        if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0')
            return false;
    }
    return true;
}

// Numeric identifiers have no leading zeros, so the longer one is the larger.
int compare_identifier(std::string_view a, std::string_view b)
{
    bool a_num = all_digits(a);
    bool b_num = all_digits(b);
    if (a_num && b_num) {
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
        // With equal lengths, text order is number order: "9" against "10" is settled by length
        // above, "12" against "15" here.
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    // A number ranks below a name: "1.0.0-7" comes before "1.0.0-rc".
    if (a_num != b_num)
        return a_num ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace

std::string_view strip_v(std::string_view text)
{
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    return text;
}

std::optional<Version> parse_version(std::string_view text)
{
    text = strip_v(text);
    Version version;
    // The plus is looked for before the dash because a build may hold dashes: in "1.0.0+a-b" the
    // dash belongs to the build and starts no pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        if (!valid_identifiers(build, false))
            return std::nullopt;
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        std::string_view pre = text.substr(dash + 1);
        if (!valid_identifiers(pre, true))
            return std::nullopt;
        for (auto part : split_dots(pre))
            version.prerelease.emplace_back(part);
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3)
        return std::nullopt;
    auto major = parse_number(core[0]);
    auto minor = parse_number(core[1]);
    auto patch = parse_number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare_precedence(const Version& a, const Version& b)
{
    auto number = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = number(a.major, b.major))
        return c;
    if (int c = number(a.minor, b.minor))
        return c;
    if (int c = number(a.patch, b.patch))
        return c;
    // A pre-release ranks below the release it leads to.
    if (a.prerelease.empty() || b.prerelease.empty())
        return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
    std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (int c = compare_identifier(a.prerelease[i], b.prerelease[i]))
            return c;
    }
    // The shared identifiers are all equal here, so the longer list wins: "alpha" ranks below
    // "alpha.1".
    return number(a.prerelease.size(), b.prerelease.size());
}

} // namespace qv::self_update
