#include "os/system.hpp"

#include <windows.h>

namespace qv::os {

std::string_view platform_name()
{
    return "win32";
}

char path_separator()
{
    return '\\';
}

void end_process_now()
{
    ::TerminateProcess(::GetCurrentProcess(), 137);
    ::ExitProcess(137);
}

} // namespace qv::os
