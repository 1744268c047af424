#pragma once

#include <expected>
#include <string>

#include "os/shell_open.hpp"

namespace qv {

// The shell "open" operation (os::shell_open), under the name the commands use.
inline std::expected<void, std::string> open_path(const std::string& path) { return os::shell_open(path); }

} // namespace qv
