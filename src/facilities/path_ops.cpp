#include "facilities/path_ops.hpp"

namespace qv::facilities {

std::string join_paths(const std::vector<std::string>& segments)
{
    std::string joined;
    for (std::string_view segment : segments) {
        if (segment.empty())
            continue;
        if (joined.empty()) {
            joined = segment;
            continue;
        }
        while (segment.starts_with('/'))
            segment.remove_prefix(1);
        if (segment.empty())
            continue;
        while (joined.size() > 1 && joined.ends_with('/'))
            joined.pop_back();
        if (!joined.ends_with('/'))
            joined += '/';
        joined += segment;
    }
    return joined;
}

std::string base_name(std::string_view path)
{
    while (path.ends_with('/'))
        path.remove_suffix(1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace qv::facilities
