#include "os/handle.hpp"

#include "os/win32/native.hpp"

namespace qv::os {

std::error_code Handle::close()
{
    if (!is_open())
        return {};
    if (!::CloseHandle(win32::native(std::exchange(m_handle, no_handle))))
        return win32::last_error();
    return {};
}

void Handle::reset()
{
    if (is_open())
        ::CloseHandle(win32::native(std::exchange(m_handle, no_handle)));
}

} // namespace qv::os
