#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "os/file.hpp"
#include "os/handle.hpp"

// Configuration of the facade, for the log plug-in, the command harness and tests.
namespace qv::log {

// The log file of a run: past `limit` bytes it becomes "<path>.old" (replacing an
// older one) and a new file begins, so that one run cannot fill the disk.
class LogFile {
public:
    // `file` is open for appending at `path`.
    LogFile(std::filesystem::path path, os::Handle file, std::uint64_t limit);

    // One whole line; a failure is dropped, as a log cannot report its own.
    void write(std::string_view line);

private:
    void start_over();
    void open(os::Creation);

    std::filesystem::path m_path;
    os::Handle m_file;
    std::uint64_t m_size = 0;
    std::uint64_t m_limit;
};

// The streams are open files, not owned, then `file`; each record goes to all of them.
// Until this is called, records go to standard error.
void set_sinks(std::vector<os::NativeHandle> streams, std::shared_ptr<LogFile> file = nullptr);

// "[2026-01-31][23:59:07][INFO][QVlauncher] message\n"
std::string format_line(std::chrono::system_clock::time_point, Level, std::string_view target,
                        std::string_view message);

} // namespace qv::log
