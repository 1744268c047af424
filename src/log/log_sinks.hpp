#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "os/handle.hpp"

// Configuration of the facade, for the log plug-in, the command harness and tests.
namespace qv::log {

// The sinks are open files, written in the order given. The facade does not own them.
// Until this is called, records go to standard error.
void set_sinks(std::vector<os::NativeHandle> sinks);

// "[2026-01-31][23:59:07][INFO][QVlauncher] message\n"
std::string format_line(std::chrono::system_clock::time_point, Level, std::string_view target,
                        std::string_view message);

} // namespace qv::log
