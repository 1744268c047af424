#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "os/entries.hpp"
#include "os/handle.hpp"

// Folders, files and links made below one folder by relative names, never through a link
// at any level: what a link (on Windows any reparse point: symbolic link, junction) names
// is never written, whatever an old install or the archive itself left in the way. The
// entries below the folder are also looked at, read, moved and removed that way.
namespace qv::os {

// What becomes of a link found where a folder or a file is to be.
enum class LinkInTheWay {
    Replace, // the link itself goes, never what it names; the real folder or file takes its place
    Refuse,  // the call fails with errc::too_many_symbolic_link_levels
};

enum class NewFile {
    Shared,     // 0666 less the umask when created; an existing file keeps its mode
    Executable, // 0777 less the umask, also for a file that existed; Windows runs any file
    OwnerOnly,  // 0600 when created
};

struct FolderItem {
    std::string name; // UTF-8
    EntryType type = EntryType::None; // a link is EntryType::Link, never what it names
};

struct TreeError {
    std::error_code system;
    // How many of the names lead to what failed: fewer than all when a folder above failed.
    std::size_t depth = 0;
};

class TreeWriter {
public:
    // `folder` exists; it may itself be reached through links, which is the caller's choice.
    // On POSIX the umask is read here once, not for each executable file.
    static std::expected<TreeWriter, std::error_code> open(const std::filesystem::path& folder, LinkInTheWay);

    TreeWriter(TreeWriter&&) noexcept = default;
    TreeWriter& operator=(TreeWriter&&) noexcept = default;
    ~TreeWriter() = default;

    // `names` are ordinary names (no "", "." or ".."), UTF-8. Each becomes a real folder,
    // made where missing; a file in the way is errc::not_a_directory.
    std::expected<void, TreeError> make_folders(std::span<const std::string> names);

    // The folders above as make_folders makes them, then the file, created or truncated.
    std::expected<Handle, TreeError> create_file(std::span<const std::string> names, NewFile);

    // A symbolic link holding `target`, in place of a file or link there; a folder in the
    // way is errc::is_a_directory. errc::operation_not_supported where this system makes
    // no links from an archive (Windows: they need a privilege players lack).
    std::expected<void, TreeError> create_link(std::span<const std::string> names, const std::string& target);

    // What stands at `names`, the last name looked at itself (a link there is
    // EntryType::Link). EntryType::None when it or a folder above it is missing, or a file
    // stands above it; a link above it is errc::too_many_symbolic_link_levels.
    std::expected<EntryStatus, std::error_code> status(std::span<const std::string> names) const;

    // The regular file at `names`, opened for reading; a link there or above fails as for
    // status().
    std::expected<Handle, std::error_code> open_for_reading(std::span<const std::string> names) const;

    // The entries of the folder at `names` (the top one when empty), links not followed.
    std::expected<std::vector<FolderItem>, std::error_code> list(std::span<const std::string> names) const;

    // Moves what stands at `from` (a link as the link itself, a folder with everything in
    // it) to `to` below `target`'s folder, on the same file system; `target` may be this
    // writer. The folders above `to` are made as make_folders makes them; those above
    // `from` must be real folders. A file at `to` is replaced.
    std::expected<void, std::error_code> move(std::span<const std::string> from, TreeWriter& target,
                                              std::span<const std::string> to);

    // Removes the folder at `names` when it is empty (errc::directory_not_empty when not);
    // a link there is not removed (errc::too_many_symbolic_link_levels).
    std::expected<void, std::error_code> remove_empty_folder(std::span<const std::string> names);

    // The entries of the folder at `names` (the top one when empty) on the disk.
    std::expected<void, std::error_code> sync_folder(std::span<const std::string> names) const;

private:
    TreeWriter() = default;

    // Forgets the last folder entered: a move may have taken it, or, on Windows, the
    // handle held on it would stand in a move's way.
    void forget_parent();

    // The folder above `names`, from the last one entered when it is the same: entries of
    // one folder follow each other, and walking from the top for each costs a call per level.
    std::expected<NativeHandle, TreeError> parent_of(std::span<const std::string> names);

    LinkInTheWay m_links = LinkInTheWay::Replace;
    Handle m_top;                  // POSIX: the folder; Windows: held so it cannot be swapped
    std::filesystem::path m_path;  // the folder in the form system calls take
    std::uint32_t m_umask = 022;
    std::vector<std::string> m_parent_names;
    Handle m_parent;
};

// Whether a failed move or removal means that another program holds the file open
// (Windows: a sharing or lock violation, or access denied to an open or running file).
bool is_in_use(const std::error_code&);

} // namespace qv::os
