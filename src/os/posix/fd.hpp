#pragma once

#include <cerrno>
#include <system_error>

#include "os/handle.hpp"

// For POSIX implementation files only: the descriptor inside a handle, and errno as an error.
namespace qv::os::posix {

inline int fd(NativeHandle handle) { return static_cast<int>(handle); }
inline int fd(const Handle& handle) { return static_cast<int>(handle.get()); }

inline std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

} // namespace qv::os::posix
