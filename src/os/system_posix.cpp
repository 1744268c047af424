#include "os/system.hpp"

namespace qv::os {

std::string_view platform_name()
{
    return "linux";
}

char path_separator()
{
    return '/';
}

} // namespace qv::os
