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

// Who besides the owner may read a private folder.
enum class FolderReaders {
    Owner,
    // On Windows also the system account and the Administrators group (read and
    // execute, inherited): the Windows Installer service, and an administrator elevating
    // over a standard user's session, read the package an installer is handed from
    // here. Other users still cannot. POSIX folders stay the owner's alone.
    OwnerAndSystem,
};

// A new folder "<prefix>XXXXXX" (a unique suffix) in `parent`, readable by its owner only
// (and by `readers`).
std::expected<std::filesystem::path, std::error_code>
create_private_folder(const std::filesystem::path& parent, std::string_view prefix,
                      FolderReaders readers = FolderReaders::Owner);

} // namespace qv::os
