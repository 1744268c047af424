#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The system calls beneath the facilities; one file per platform.
namespace qv::facilities::platform {

// A path below the scope's root: the root, which the configuration gives and whose own
// links are followed, and the names below it (ordinary names, at least one). Every
// operation resolves the names at the moment of use without following any link, so a
// folder swapped for a link after a check never leads outside the root.
struct Beneath {
    std::filesystem::path root;
    std::vector<std::string> names;
};

// Why an operation failed: a link on the way (refused like a path outside the scope),
// or a short text that names the failing call's cause.
struct Failure {
    bool link = false;
    std::string cause;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

// True for a file or a folder; false when nothing is there.
Outcome<bool> exists(const Beneath&);

Outcome<std::string> read_file(const Beneath&);

// A temporary file beside the target, written, flushed to disk and renamed over it;
// then the folder is flushed too, so the new name survives a crash. A failure leaves
// the old file and no temporary.
Outcome<void> replace_file(const Beneath&, std::string_view contents);

// One folder; its parent must exist.
Outcome<void> make_folder(const Beneath&);
// The folder and every missing folder above it (the root included); an existing one is fine.
Outcome<void> make_folders(const Beneath&);

// An empty folder.
Outcome<void> remove_folder(const Beneath&);
// The folder and everything in it; links inside are removed, never followed.
Outcome<void> remove_tree(const Beneath&);

// One entry that is not a folder; a link is removed itself.
Outcome<void> unlink_file(const Beneath&);

} // namespace qv::facilities::platform
