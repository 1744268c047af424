#pragma once

#include <string>
#include <string_view>
#include <vector>

// The page's path functions: text operations only, nothing touches the disk.
namespace qv::facilities {

// The segments joined with exactly one `separator` between neighbours ("/" is read as
// one too, so Windows paths may hold both); empty segments are skipped. A later absolute segment is appended, not taken as a new start
// ({"/a", "/b"} gives "/a/b"), and nothing is normalised: the page only ever joins
// a folder with names below it.
std::string join_paths(const std::vector<std::string>& segments, char separator = '/');

// The last component of the text, split at "/" and `separator`, unchanged; trailing
// separators are ignored.
// A URL's query stays part of it: "https://h/a/game.zip?x=1" gives "game.zip?x=1".
std::string base_name(std::string_view path, char separator = '/');

} // namespace qv::facilities
