#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

#include "os/file.hpp"

// What stands at a path, and folders made and removed by path. Shared code asks these
// instead of std::filesystem's own calls, which on Windows are held to 260 characters.
namespace qv::os {

enum class EntryType { None, Regular, Directory, Link, Other };
struct EntryStatus {
    EntryType type = EntryType::None;
    std::uint64_t size = 0; // of a regular file
};

// EntryType::None when nothing stands there (nor at a folder above it). With
// FinalLink::Refuse the last name is looked at itself: a link (on Windows any reparse
// point) is EntryType::Link; otherwise a link is followed.
std::expected<EntryStatus, std::error_code> entry_status(const std::filesystem::path& path,
                                                         FinalLink final_link = FinalLink::Follow);

// The folder itself; errc::file_exists when anything stands there already.
std::expected<void, std::error_code> create_folder(const std::filesystem::path& path);

// The folder and the missing ones above it; a folder already there is fine, anything
// else there is errc::not_a_directory.
std::expected<void, std::error_code> create_folders(const std::filesystem::path& path);

// One file (or a link, not what it names).
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);

// Moves the file at `from` to `to`, replacing a file there, in one step.
std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

// The file, link or folder at `path`, and for a folder everything below it. Links are
// removed, never entered; read-only files go too. Nothing there is no error.
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path);

// Removes the tree as remove_tree does, but only when nothing in it is in use. On Windows
// every file below is first opened for deletion and writing with no sharing, all at once,
// and a file another process holds open, runs or has loaded leaves the whole tree as it
// is, with that error; only a file opened between this look and the removal is missed (and
// a read-only program that runs, which only the removal itself finds). POSIX lets open files
// be removed: there it is remove_tree.
std::expected<void, std::error_code> remove_tree_unless_in_use(const std::filesystem::path& path);

// Whether the entry itself (a link is not followed) belongs to the user running this
// process: its owner's SID on Windows, its uid on POSIX.
std::expected<bool, std::error_code> owned_by_current_user(const std::filesystem::path& path);

// The bytes this user may still write on the file system that holds `folder` (quotas and
// the blocks kept for the administrator taken off).
std::expected<std::uint64_t, std::error_code> free_space(const std::filesystem::path& folder);

// The user's folder for temporary files.
std::expected<std::filesystem::path, std::error_code> temporary_folder();

} // namespace qv::os
