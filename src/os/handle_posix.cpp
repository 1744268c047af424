#include "os/handle.hpp"

#include <unistd.h>

#include "os/posix/fd.hpp"

namespace qv::os {

std::error_code Handle::close()
{
    if (!is_open())
        return {};
    // Linux releases the descriptor even when close fails (EINTR included): never retry.
    if (::close(posix::fd(std::exchange(m_handle, no_handle))) != 0)
        return posix::last_error();
    return {};
}

void Handle::reset()
{
    if (is_open())
        ::close(posix::fd(std::exchange(m_handle, no_handle)));
}

} // namespace qv::os
