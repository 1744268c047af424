/*
 * Joins and splits path text without looking at the disk, treating "/" and the given separator
 * alike.
 */
#include "facilities/path_ops.hpp"

namespace qv::facilities {
namespace {

bool is_separator(char c, char separator)
{
    return c == '/' || c == separator;
}

} // namespace

std::string join_paths(const std::vector<std::string>& segments, char separator)
{
    std::string joined;
    for (std::string_view segment : segments) {
        if (segment.empty())
            continue;
        if (joined.empty()) {
            joined = segment;
            continue;
        }
        while (!segment.empty() && is_separator(segment.front(), separator))
            segment.remove_prefix(1);
        // A later segment made only of separators adds nothing.
        if (segment.empty())
            continue;
        // Stops at one character so that a root survives: "/" and "a" give "/a", with no second
        // separator added.
        while (joined.size() > 1 && is_separator(joined.back(), separator))
            joined.pop_back();
        if (!is_separator(joined.back(), separator))
            joined += separator;
        joined += segment;
    }
    return joined;
}

std::string base_name(std::string_view path, char separator)
{
    while (!path.empty() && is_separator(path.back(), separator))
        path.remove_suffix(1);
    // Walks back to the last separator: "/a/b/" gives "b", while "/" alone has been trimmed to
    // nothing and gives an empty name.
    std::size_t cut = path.size();
    while (cut > 0 && !is_separator(path[cut - 1], separator))
        --cut;
    return std::string(path.substr(cut));
}

} // namespace qv::facilities
