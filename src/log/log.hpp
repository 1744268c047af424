#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// The process-wide logging facade. Any thread may write; each record becomes one
// line per sink, written with a single system call per sink.
namespace qv::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Records of the launcher's own code carry this target.
inline constexpr std::string_view own_target = "QVlauncher";

std::string_view level_name(Level);

// False when no sink would take a record of this level.
bool enabled(Level);

void write(Level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }
inline void trace(std::string_view target, std::string_view m) { write(Level::Trace, target, m); }

// One line of standard output, its text escaped as a record's message is, in one write:
// what the launcher prints there is read as its log too.
std::expected<void, std::error_code> print_line(std::string_view text);

// The progress records of one step (a download), at most one per
// `gap`: a slow line hands over a chunk per socket read, and a record each would
// grow the log by kilobytes a megabyte. The first record and the last are always
// written; one held back when the step ends is written by finish() (or at the end of
// this object's life), so the log shows where the step stopped.
class ProgressLog {
public:
    using Clock = std::chrono::steady_clock;
    enum class Step { Between, Last };

    ProgressLog(Level, std::string_view target, Clock::duration gap = std::chrono::milliseconds(250));
    ~ProgressLog() { finish(); }
    ProgressLog(const ProgressLog&) = delete;
    ProgressLog& operator=(const ProgressLog&) = delete;

    void record(std::string message, Step = Step::Between, Clock::time_point now = Clock::now());
    void finish();

private:
    Level m_level;
    std::string m_target;
    Clock::duration m_gap;
    std::optional<Clock::time_point> m_written_at;
    std::optional<std::string> m_held;
};

} // namespace qv::log
