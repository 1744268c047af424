#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::self_update {

// A semantic version: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD].
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease; // identifiers, empty for a release
    std::string build;                   // ignored by precedence
};

// The text after any leading "v" characters, read strictly; nothing when it is not a
// semantic version.
std::optional<Version> parse_version(std::string_view text);

// The text without its leading "v" characters.
std::string_view strip_v(std::string_view text);

// Semantic-version precedence: negative, zero or positive like strcmp.
int compare_precedence(const Version& a, const Version& b);

} // namespace qv::self_update
