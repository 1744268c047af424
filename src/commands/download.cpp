#include "commands/download.hpp"

namespace qv {

CommandResult download_file(const DownloadArgs& args, EventSink& events)
{
    auto outcome = transfer::download_whole(args, events);
    if (outcome.failure == transfer::Failure::None)
        return Json(nullptr);
    return std::unexpected(transfer::failure_text(outcome.failure, args));
}

} // namespace qv
