#include "log/log_sinks.hpp"

#include <cstdio>
#include <mutex>

#include "os/file.hpp"
#include "text/line_breaks.hpp"

namespace qv::log {
namespace {

struct State {
    std::mutex mutex;
    std::vector<os::NativeHandle> streams{os::standard_error()};
    std::shared_ptr<LogFile> file;
};

State& state()
{
    static State s;
    return s;
}

// Every character that could end the line is written as an escape, and a backslash
// as two, so that one record is always one line whatever a message holds (a URL from
// the page, a path) and an escape in it always stands for the character it names.
void append_escaped(std::string& out, std::string_view text)
{
    std::size_t clean = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = text::line_breaking_length(text.substr(i));
        if (length == 0 && text[i] != '\\') {
            ++i;
            continue;
        }
        out.append(text.substr(clean, i - clean));
        if (length == 0) {
            out += "\\\\";
            length = 1;
        } else {
            text::append_line_break_escape(out, text.substr(i, length));
        }
        i += length;
        clean = i;
    }
    out.append(text.substr(clean));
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
    // The system clock counts UTC; the calendar split needs no C library call.
    using namespace std::chrono;
    auto day = floor<days>(when);
    year_month_day date{day};
    hh_mm_ss time{floor<seconds>(when - day)};
    char stamp[48];
    int n = std::snprintf(stamp, sizeof stamp, "[%04d-%02u-%02u][%02d:%02d:%02d][", int(date.year()),
                          unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                          int(time.minutes().count()), int(time.seconds().count()));
    std::string line;
    line.reserve(static_cast<size_t>(n) + 16 + target.size() + message.size());
    line.append(stamp, static_cast<size_t>(n));
    line += level_name(level);
    line += "][";
    append_escaped(line, target);
    line += "] ";
    append_escaped(line, message);
    line += '\n';
    return line;
}

void set_sinks(std::vector<os::NativeHandle> streams, std::shared_ptr<LogFile> file)
{
    std::scoped_lock lock(state().mutex);
    state().streams = std::move(streams);
    state().file = std::move(file);
}

void write(Level level, std::string_view target, std::string_view message)
{
    std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
    auto& s = state();
    std::scoped_lock lock(s.mutex);
    // A broken sink must not take the program down with it: its failure is dropped.
    for (os::NativeHandle sink : s.streams)
        [[maybe_unused]] auto written = os::write_all(sink, line);
    if (s.file)
        s.file->write(line);
}

std::expected<void, std::error_code> print_line(std::string_view text)
{
    std::string line;
    line.reserve(text.size() + 1);
    append_escaped(line, text);
    line += '\n';
    return os::write_all(os::standard_output(), line);
}

} // namespace qv::log
