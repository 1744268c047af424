#pragma once

#include "commands/command.hpp"
#include "transfer/transfer.hpp"

namespace qv {

inline constexpr auto download_connect_timeout = transfer::connect_timeout;
inline constexpr auto download_stall_timeout = transfer::stall_timeout;

using DownloadArgs = transfer::Args;

// `download_file`: fetches `url` into `path`, emitting "PROGRESS" after each chunk
// written and "COMPLETE" at the end. Blocks until done, so it runs as a task.
// Succeeds with null, or fails with one of the command's fixed texts.
CommandResult download_file(const DownloadArgs&, EventSink&);

} // namespace qv
