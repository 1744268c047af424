#pragma once

#include "os/folders.hpp"

// The per-user folders now live in the operating-system layer; this name stays until its
// last callers move over.
namespace qv::platform_dirs {
using os::local_data_dir;
using os::runtime_dir;
} // namespace qv::platform_dirs
