#pragma once

#include <chrono>
#include <string>

#include "commands/command.hpp"
#include "commands/download.hpp"

namespace qv {

struct UpdateDownloadArgs {
    std::string url;  // absolute http or https address of the new archive
    std::string path; // the file to write; its folder must exist
    std::string base; // the installed release's archive, or "" for none
    std::chrono::milliseconds connect_timeout{download_connect_timeout};
    std::chrono::milliseconds stall_timeout{download_stall_timeout}; // tests shorten it
};

// `download_update`: writes the archive at `url` to `path`, byte for byte. When `base` is
// a ZIP archive, the new archive's directory is fetched with byte ranges, the entries
// `base` holds unchanged are copied from it and only the rest is fetched ("UPDATE_SIZE"
// once the plan is known, then "PROGRESS" over the bytes to fetch). Without a usable
// base, or when the host answers a range wrongly, it is `download_file`'s whole
// download, with its events. "COMPLETE" at the end either way. Answers
// {"delta", "fetched", "size"}, or fails with one of `download_file`'s texts, leaving no
// partial file of a delta behind.
CommandResult download_update(const UpdateDownloadArgs&, EventSink&);

} // namespace qv
