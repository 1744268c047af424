#pragma once

#include <chrono>
#include <string>

#include "commands/command.hpp"

namespace qv {

// A player on a slow or flaky line must not be cut off, so there is no limit on the
// total time; only a dead peer ends the call.
// Connecting (name resolution, TCP and TLS handshakes) may take this long:
inline constexpr std::chrono::milliseconds download_connect_timeout{std::chrono::seconds(30)};
// No byte at all (head or body) for this long ends the call:
inline constexpr std::chrono::milliseconds download_stall_timeout{std::chrono::seconds(60)};

struct DownloadArgs {
    std::string url;  // absolute http or https address
    std::string path; // the target file; its folder must exist
    std::chrono::milliseconds connect_timeout{download_connect_timeout};
    std::chrono::milliseconds stall_timeout{download_stall_timeout}; // tests shorten it
};

// `download_file`: fetches `url` into `path`, emitting "PROGRESS" after each chunk
// written and "COMPLETE" at the end. Blocks until done, so it runs as a task.
// Succeeds with null, or fails with one of the command's fixed texts.
CommandResult download_file(const DownloadArgs&, EventSink&);

} // namespace qv
