#pragma once

#include <expected>
#include <string>

namespace qv::os {

// The operating system's shell "open" operation without naming a program (ShellExecuteW
// with the verb "open" on Windows). A program it starts gets the folder it lies in as its
// working folder (on Windows every path does), never the launcher's. On Linux an
// executable regular file is started directly, without arguments, in a session of its own
// with its standard streams on /dev/null, so it outlives the launcher; any other path or
// URL goes to the desktop's default handler. Fails, with the cause, when neither starts
// anything. Does not wait for what it started. `target` is UTF-8.
std::expected<void, std::string> shell_open(const std::string& target);

} // namespace qv::os
