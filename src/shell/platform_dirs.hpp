#pragma once

#include <expected>
#include <string>

// Per-user folders. One implementation per platform.
namespace qv::platform_dirs {

// The per-user local application-data folder; install directory, logs and the page's
// file-system scope hang off it.
std::expected<std::string, std::string> local_data_dir();

// A private per-user folder for the single-instance lock and socket, created if needed.
std::expected<std::string, std::string> runtime_dir(const std::string& bundle_identifier);

} // namespace qv::platform_dirs
