#pragma once

#include <expected>
#include <string>

namespace qv::os {

// The operating system's shell "open" operation without naming a program (ShellExecuteW
// with the verb "open" on Windows). On Linux an executable regular file is started
// directly, without arguments, in a session of its own with its standard streams on
// /dev/null and the working folder inherited, so it outlives the launcher; any other path
// or URL goes to the desktop's default handler. Fails, with the cause, when neither
// starts anything. Does not wait for what it started. `target` is UTF-8.
std::expected<void, std::string> shell_open(const std::string& target);

} // namespace qv::os
