#pragma once

#include <cstdint>
#include <system_error>
#include <utility>

namespace qv::os {

// A file descriptor on POSIX, a HANDLE on Windows, held as an integer so that this header
// is the same for both. -1 is "none" on both (INVALID_HANDLE_VALUE on Windows).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle no_handle = -1;

// The one owner of an open file, folder or socket: closed when it goes. Where a write may
// only fail at the close (network file systems, a full disk), call close() and check it.
class Handle {
public:
    Handle() = default;
    explicit Handle(NativeHandle handle) : m_handle(handle) {}
    Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, no_handle)) {}
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, no_handle);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    NativeHandle get() const { return m_handle; }
    bool is_open() const { return m_handle != no_handle; }

    // Gives the handle up without closing it.
    NativeHandle release() { return std::exchange(m_handle, no_handle); }

    // Closes and reports why the close failed (an empty code when it did not); the
    // handle is gone either way. (No std::expected here: the ZIP reader that holds a
    // handle is also built by clang for fuzzing, whose libstdc++ lacks it.)
    std::error_code close();

    // Closes without looking at the outcome: for ways out that already report a failure.
    void reset();

private:
    NativeHandle m_handle = no_handle;
};

} // namespace qv::os
