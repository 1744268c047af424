#include "log/log_sinks.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace qv::log {
namespace {

struct State {
    std::mutex mutex;
    std::vector<int> fds{STDERR_FILENO};
};

State& state()
{
    static State s;
    return s;
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // A broken sink must not take the program down with it.
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

bool enabled(Level)
{
    // No level filter: every record down to trace is written.
    return true;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message)
{
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    int n = std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", utc.tm_year + 1900,
                          utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::string line;
    line.reserve(static_cast<size_t>(n) + 16 + target.size() + message.size());
    line.append(stamp, static_cast<size_t>(n));
    line += level_name(level);
    line += "][";
    line += target;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void set_sinks(std::vector<int> fds)
{
    std::scoped_lock lock(state().mutex);
    state().fds = std::move(fds);
}

void write(Level level, std::string_view target, std::string_view message)
{
    std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
    auto& s = state();
    std::scoped_lock lock(s.mutex);
    for (int fd : s.fds)
        write_all(fd, line);
}

} // namespace qv::log
