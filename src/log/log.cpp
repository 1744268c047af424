#include "log/log_sinks.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "os/file.hpp"

namespace qv::log {
namespace {

struct State {
    std::mutex mutex;
    std::vector<os::NativeHandle> sinks{os::standard_error()};
};

State& state()
{
    static State s;
    return s;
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

void set_sinks(std::vector<os::NativeHandle> sinks)
{
    std::scoped_lock lock(state().mutex);
    state().sinks = std::move(sinks);
}

void write(Level level, std::string_view target, std::string_view message)
{
    std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
    auto& s = state();
    std::scoped_lock lock(s.mutex);
    // A broken sink must not take the program down with it: its failure is dropped.
    for (os::NativeHandle sink : s.sinks)
        [[maybe_unused]] auto written = os::write_all(sink, line);
}

} // namespace qv::log
