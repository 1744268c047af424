#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zip/archive.hpp"

// An open archive written out below a folder: the one way the launcher unpacks, used by
// the extraction command and the self-update.
namespace qv::zip {

enum class FileModes {
    // A new file gets 0666 less the umask; an entry made on a Unix host as a regular file
    // with execute bits is made executable (also a file that existed). Setuid, setgid,
    // sticky and devices never apply. A link entry becomes a link where its target stays
    // inside the folder, with the archive's links followed as the whole archive leaves
    // them (on Windows it is refused). A link in the way of a folder or file is replaced,
    // never followed.
    ExecuteBitsFromEntry,
    // Every file is the owner's alone (0600), folders and files only (a link entry is a
    // plain file holding its target), and a link in the way fails the call: files that
    // are about to be run from a private folder.
    OwnerOnly,
};

enum class Durability {
    None,
    // Every file written and every folder that got new entries is on the disk before the
    // call returns, and nothing else is waited for: data is handed to the disk while it
    // is written, each file flushed as soon as it is complete, the folders at the end.
    Synced,
};

struct FolderOptions {
    FileModes modes = FileModes::ExecuteBitsFromEntry;
    Durability durability = Durability::None;
    // Bytes written to a file, after each write.
    std::function<void(std::uint64_t bytes)> on_written;
    // Where each entry's record goes at trace level; none when empty.
    std::string_view log_target;
    // Which entries are written, by index; every one when empty. An entry left out is
    // neither opened nor written and stays as the folder has it; a link entry left out
    // is still read, so that links made after it are judged as the system will find them.
    std::function<bool(std::size_t index)> include = {};
};

struct FolderError {
    enum class Step {
        OpenEntry,    // the entry cannot be read: encrypted, unsupported, damaged header
        RefusedName,  // a part of the name reads as something else here (a device), or data has no name
        RefusedLink,  // a link entry leads outside the folder, or links are not made here
        CreateFolder, // `path` is the folder that could not be made
        CreateFile,
        ReadEntry,    // the entry's data is damaged; what came before it is in the file
        WriteFile,
        Sync,         // `path` is the file or folder that could not be flushed
    };
    Step step;
    std::string entry;          // the entry's name as stored
    std::string relative;       // its path below the folder
    std::filesystem::path path; // the folder or file concerned
    std::error_code system;     // the operating system's cause, where it had one
    std::string reason;         // the reader's cause, for OpenEntry and ReadEntry
};

// The sum of the files' declared uncompressed sizes: the whole of what on_written counts.
std::uint64_t declared_size(const Archive&);

// Writes every entry below `folder`, which exists, in the archive's order. Entry names
// never lead outside it (see relative_path), nor to what is not a file here
// (os::is_plain_name); folders are made as needed, and no link is followed on the way
// (os::TreeWriter). Every entry is opened, also one whose name is dropped, so an
// unreadable entry ends the call wherever it stands (only FolderOptions::include leaves
// entries out). A folder entry that carries data has it read, which checks it, and
// dropped. Links are made last, and only when every one stays inside. What was written
// before a failure stays. Returns the files and links written, each once, in the order
// of their first entries.
std::expected<std::vector<std::filesystem::path>, FolderError>
extract_to_folder(const Archive&, const std::filesystem::path& folder, const FolderOptions& = {});

} // namespace qv::zip
