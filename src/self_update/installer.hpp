#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The platform's side of the update: its name at the update endpoint and the step
// that installs what the update archive brought. One implementation file per platform.
namespace qv::self_update {

// How the update endpoint names this build: "linux" / "windows", and "x86_64".
std::string_view update_target();
std::string_view update_arch();
inline std::string platform_key() { return std::string(update_target()) + "-" + std::string(update_arch()); }

// The file of the program that runs now.
std::expected<std::filesystem::path, std::string> running_program();

struct InstallerInput {
    std::vector<std::filesystem::path> files; // unpacked from the update, in archive order
    std::filesystem::path program;            // the running program
    std::filesystem::path unpack_folder;
    bool with_elevated_task = false;
    // Where the installer step leaves the installer's exit code for the next start; empty: nowhere.
    std::filesystem::path exit_code_file = {};
};

enum class InstallerOutcome {
    NothingToInstall,
    Started, // the caller must now end the process with exit code 0
    // As Started; the installer reads the unpacked files while it runs, so the unpack
    // folder must outlive this process.
    StartedFromFolder,
};

// Whether run_installer may answer StartedFromFolder, leaving an unpack folder behind
// that a later start removes (remove_earlier_folders).
bool installer_leaves_folders();

// Whether the install finishes after this process has ended (Windows: the installer
// replaces the running files), so that only the next start learns whether it worked.
bool installer_finishes_after_exit();

// On Linux: the first file named like the running program replaces it atomically, and
// the new program starts once this process has ended. A failure leaves the running
// program as it was. The new program is on the disk, and its name in the folder, before
// the answer.
std::expected<InstallerOutcome, std::string> run_installer(const InstallerInput&);

// Removes the copies of a new program that an earlier run wrote beside `program` but
// never renamed over it (the power went, or the process was killed, in between): on
// Linux the regular files of this user named as run_installer names them. Nothing to do
// on Windows, whose installers run from the unpack folder.
void remove_leftover_copies(const std::filesystem::path& program);

} // namespace qv::self_update
