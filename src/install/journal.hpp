#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "os/tree_writer.hpp"

// The journal of a staged install, the file "journal.json" in the staging folder: what
// the swap moves, and how far the install has come. Paths are relative, "/" between
// ordinary names, below the install folder.
namespace qv::install {

inline constexpr std::string_view journal_name = "journal.json";

enum class JournalState {
    Ready,    // every staged file is on the disk; nothing in the install folder has moved
    Swapping, // paths may have moved; where each one stands is read off the files
    Done,     // the new release is in place; what is left is to tidy up
};

struct Journal {
    JournalState state = JournalState::Ready;
    // Moved out of the install folder to "backup/<path>", before anything is moved in.
    std::vector<std::string> remove;
    // Moved in from "files/<path>", what stood there moved to "backup/<path>" first.
    std::vector<std::string> replace;
    // The new release's folder entries: made where missing once every path is in place.
    std::vector<std::string> folders;
    // Every folder of the new release that the install folder lacked: removed again, when
    // empty, by a roll back.
    std::vector<std::string> new_folders;
};

// The names of a relative path; empty when it holds an empty name, "." or "..", which no
// path of ours does.
std::vector<std::string> split_path(std::string_view relative);

// The first `depth` names, "/" between: the relative path of a folder on the way.
std::string joined(const std::vector<std::string>& names, std::size_t depth);

// Written whole or not at all: a temporary file flushed, renamed over the journal, and
// the staging folder flushed.
std::expected<void, std::error_code> write_journal(os::TreeWriter& staging, const Journal&);

// The journal, or none where there is none or it is not one of ours (unreadable as one,
// an unknown state, a path that is not a plain relative one).
std::expected<std::optional<Journal>, std::error_code> read_journal(const os::TreeWriter& staging);

} // namespace qv::install
