#include "commands/delta.hpp"

#include "delta/rebuild.hpp"

namespace qv {

CommandResult download_update(const UpdateDownloadArgs& args, EventSink& events)
{
    auto outcome =
        delta::update_archive(transfer::Args{args.url, args.path, args.connect_timeout, args.stall_timeout}, args.base,
                              events);
    if (!outcome)
        return std::unexpected(outcome.error());
    return Json{{"delta", outcome->delta}, {"fetched", outcome->fetched}, {"size", outcome->size}};
}

} // namespace qv
