#pragma once

#include <string_view>

// What the page is told about the system it runs on.
namespace qv::os {

// "win32" on Windows, "linux" on Linux: the page picks the game's download and the
// entry's suffix by it.
std::string_view platform_name();

// The separator the system's own paths are written with; both systems also read "/".
char path_separator();

} // namespace qv::os
