#pragma once

#include <string_view>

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

} // namespace qv::log
