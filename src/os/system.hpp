#pragma once

#include <string_view>

// What the page is told about the system it runs on.
namespace qv::os {

// "win32" on Windows, "linux" on Linux: the page picks the game's download and the
// entry's suffix by it.
std::string_view platform_name();

// The separator the system's own paths are written with; both systems also read "/".
char path_separator();

// Ends this process at once, as a kill from outside would: no handler runs and nothing is
// flushed (SIGKILL; TerminateProcess on Windows). For the test builds' hooks.
[[noreturn]] void end_process_now();

} // namespace qv::os
