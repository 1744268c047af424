#pragma once

#include <expected>
#include <span>
#include <string>

#include <sys/types.h>

#include "os/handle.hpp"
#include "os/posix/fd.hpp"

// Opening a path below a folder descriptor without following any link, at the moment
// of use: a folder swapped for a link after a check can never lead outside.
namespace qv::os::beneath {

enum class Resolver {
    Kernel, // openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS (Linux 5.6 and later)
    Walk,   // one name at a time with O_NOFOLLOW, each checked on its own descriptor
};

// The resolver in use: the kernel's when it has openat2, else the walk.
Resolver resolver();
// Forces the walk even where the kernel could resolve (tests of the walk).
void force_walk(bool);

// Opens `names` (ordinary names: no "", "." or "..") below the folder `dir` with the
// open(2) `flags`. A link met anywhere, the last name included, fails with ELOOP.
// Failure: the errno value.
std::expected<Handle, int> open(int dir, std::span<const std::string> names, int flags, mode_t mode = 0);

} // namespace qv::os::beneath
