#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "commands/command.hpp"
#include "commands/download.hpp"

namespace qv {

struct UpdateDownloadArgs {
    std::string url;  // absolute http or https address of the new archive
    std::string path; // the file to write; its folder must exist
    std::string base; // the installed release's archive, or "" for none
    std::string installed; // the install folder, or "" for none: cut for a chunk index's pieces
    std::chrono::milliseconds connect_timeout{download_connect_timeout};
    std::chrono::milliseconds stall_timeout{download_stall_timeout}; // tests shorten it
    std::uint64_t min_rate = transfer::min_rate;                      // tests raise it
    std::chrono::milliseconds rate_allowance{transfer::rate_allowance}; // and shorten this
};

// `download_update`: writes the archive at `url` to `path`, byte for byte, by delta from
// `base` or the files in `installed` where it can (delta::update_archive). Answers {"delta", "fetched", "size"}, or
// fails with one of `download_file`'s texts or the shortage text below.
CommandResult download_update(const UpdateDownloadArgs&, EventSink&);

// `download_whole`: the same archive downloaded whole, for a first install ("" as `base`)
// or when a rebuilt copy did not match; what the install unpacks is measured against
// `base`. Before the body, both say "UPDATE_SIZE" {bytes, total, write, unpacked, free}
// and fail with "Not enough disk space: N bytes needed, M bytes free" when the disk of
// `path`'s folder lacks the room: nothing is fetched then.
CommandResult download_whole(const UpdateDownloadArgs&, EventSink&);

} // namespace qv
