#pragma once

#include <expected>
#include <optional>
#include <string>

#include <sys/un.h>

#include "os/handle.hpp"
#include "os/posix/fd.hpp"

// The folder of the single-instance lock and socket on POSIX systems.
namespace qv::instance_folder {

struct Folder {
    std::string path;
    os::Handle fd; // the folder itself, opened once: names are resolved against it
};

// `runtime_dir` (the value of XDG_RUNTIME_DIR, may be null) when it is a folder of this
// user with mode 0700; otherwise a 0700 folder of ours under `data_dir`. A shared or
// foreign runtime folder would let another user hold the lock and take the player's
// arguments.
std::expected<Folder, std::string> choose(const char* runtime_dir, const std::string& data_dir,
                                          const std::string& bundle_identifier);

// The address of `name` in the folder. When the folder's path is too long for a socket
// address, the name is reached through this process's descriptor on the folder, so any
// home path works.
std::optional<sockaddr_un> socket_address(const Folder&, const std::string& name);

} // namespace qv::instance_folder
