#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Texts that cross to the page, the log and JSON are UTF-8; paths are the system's own
// (bytes on POSIX, UTF-16 on Windows, where std::filesystem::path(std::string) would read
// the text in the ANSI code page). Every path made from such a text goes through here.
namespace qv::os {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The form in which every system call that takes a path is given it. On Windows the full
// path (from the current folder where it is relative, "." and ".." resolved, "\" between
// names) behind "\\?\" ("\\?\UNC\" for a share): without the prefix a path is cut off at
// 260 characters, and a game unpacks below the player's folder to any depth. A path that
// has the prefix already, or names a device ("\\.\"), stays as it is. On POSIX the path
// itself.
std::filesystem::path native_path(const std::filesystem::path& path);

// The program's arguments as UTF-8, the program's name first. Windows hands main() its
// arguments in the ANSI code page, so there they are read from the wide command line.
std::vector<std::string> arguments_utf8(int argc, char** argv);

// Whether one component of a path names a file of that very name here. Windows reads some
// names as something else: a device ("CON", "nul.txt", "COM1"), a stream ("file:stream"),
// and it drops a trailing dot or space ("a." is "a"); a write to such a name would land
// elsewhere than the name says. On POSIX every name without "/" is what it says.
bool is_plain_name(std::string_view name);

} // namespace qv::os
