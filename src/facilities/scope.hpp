#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The scopes of the page's facilities, as pure checks.
namespace qv::facilities {

// True when `path`, made absolute against the current folder and normalised
// (".." resolved lexically), lies strictly below `root`, and the part of it that
// exists resolves, through any symbolic links, strictly below `root` as well.
// `root` itself is outside: removing it recursively would wipe every program's data.
bool path_in_scope(const std::filesystem::path& root, const std::string& path);

// The path to act on when `path` is in scope: the normalised absolute path that was
// checked. Acting on the page's text instead would let "link/.." climb out through
// the link's target.
std::optional<std::filesystem::path> scoped_path(const std::filesystem::path& root, const std::string& path);

// True when `url` is an https URL, without user-info, whose host as libcurl parses it
// is a sub-domain of `domain` at a dot boundary (`domain` itself is not a sub-domain).
// Any port and any path and query pass.
bool url_in_scope(std::string_view domain, const std::string& url);

// The refusal texts the page sees.
std::string path_refusal(const std::string& path);
std::string url_refusal(const std::string& url);

} // namespace qv::facilities
