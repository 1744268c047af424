#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The scopes of the page's facilities, as pure checks.
namespace qv::facilities {

// The names below `root` that `path` stands for, once both are made absolute against
// the current folder and normalised (".." resolved lexically, before any link); nothing
// when `path` is not strictly below `root`. `root` itself is outside: removing it
// recursively would wipe every program's data.
std::optional<std::vector<std::string>> names_below(const std::filesystem::path& root, const std::string& path);

// True when `path` is below `root` by names_below and no link stands on the way below
// the root as the folders are now. The operations hold a path to the same rule again at
// the moment of use.
bool path_in_scope(const std::filesystem::path& root, const std::string& path);

// True when `url` is an https URL, without user-info, whose host as libcurl parses it
// is a sub-domain of `domain` at a dot boundary (`domain` itself is not a sub-domain).
// Any port and any path and query pass.
bool url_in_scope(std::string_view domain, const std::string& url);

// The refusal texts the page sees.
std::string path_refusal(const std::string& path);
std::string url_refusal(const std::string& url);

} // namespace qv::facilities
