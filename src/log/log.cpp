#include "log/log_sinks.hpp"

#include <cstdio>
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

// A byte that would end or forge a line in a log viewer: C0 controls and DEL. C1
// controls (U+0080 to U+009F, "\xc2\x80" to "\xc2\x9f" in UTF-8) include NEL, which
// some viewers take as a line break.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Appends `text` with every control character written as an escape, so that one
// record is always one line whatever a message holds (a URL from the page, a path).
void append_escaped(std::string& out, std::string_view text)
{
    std::size_t clean = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
            && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (!is_control(c) && !c1)
            continue;
        out.append(text.substr(clean, i - clean));
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
            char escaped[12];
            std::snprintf(escaped, sizeof escaped, "\\u{%x}", code);
            out += escaped;
        }
        }
        clean = i + 1;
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
