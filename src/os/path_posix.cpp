#include "os/path.hpp"

namespace qv::os {

// POSIX paths are bytes; UTF-8 needs no conversion.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

// POSIX calls take a relative path, and any length the file system can hold.
std::filesystem::path native_path(const std::filesystem::path& path) { return path; }

std::vector<std::string> arguments_utf8(int argc, char** argv) { return {argv, argv + argc}; }

bool is_plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".."
        && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

} // namespace qv::os
