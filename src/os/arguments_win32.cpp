#include "os/arguments.hpp"

#include <windows.h>
#include <shellapi.h>

#include "os/path.hpp"

namespace qv::os {

std::vector<std::string> program_arguments(int argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide)
        return {argv, argv + argc};
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        args.push_back(path_to_utf8(std::filesystem::path(wide[i])));
    ::LocalFree(wide);
    return args;
}

} // namespace qv::os
