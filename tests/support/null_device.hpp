#pragma once

// A character device like /dev/null made where a file is to be written: it takes every
// write and refuses a flush, a real condition in which written data reaches no disk.
// Making it needs root; without that the test skips.

#include <filesystem>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace qv::test {

inline bool make_null_device(const std::filesystem::path& path)
{
    return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

} // namespace qv::test
