#include "os/system.hpp"

#include <csignal>

#include <unistd.h>

namespace qv::os {

std::string_view platform_name()
{
    return "linux";
}

char path_separator()
{
    return '/';
}

void end_process_now()
{
    ::kill(::getpid(), SIGKILL);
    ::_exit(128 + SIGKILL);
}

} // namespace qv::os
