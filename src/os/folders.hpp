#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// Per-user folders, as UTF-8 texts.
namespace qv::os {

// The per-user local application-data folder; install directory, logs and the page's
// file-system scope hang off it.
std::expected<std::string, std::string> local_data_dir();

// A private per-user folder for the single-instance lock and hand-over channel, created
// if needed.
std::expected<std::string, std::string> runtime_dir(const std::string& bundle_identifier);

// A new folder "<prefix>XXXXXX" (a unique suffix) in `parent`, readable by its owner only.
std::expected<std::filesystem::path, std::error_code> create_private_folder(const std::filesystem::path& parent,
                                                                           std::string_view prefix);

} // namespace qv::os
