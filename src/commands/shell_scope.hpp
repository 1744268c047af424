#pragma once

#include <optional>
#include <regex>
#include <string>

namespace qv {

// The shell-open scope that the application registers at start-up. The
// launcher configures no validation pattern, so every path passes; the check stays.
struct ShellOpenScope {
    std::optional<std::regex> validation;

    // A path passes when there is no pattern or the pattern finds a match in it.
    bool allows(const std::string& path) const
    {
        return !validation || std::regex_search(path, *validation);
    }
};

} // namespace qv
