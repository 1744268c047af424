#include "commands/delta.hpp"

#include "delta/rebuild.hpp"

namespace qv {

namespace {

CommandResult fetch(const UpdateDownloadArgs& args, EventSink& events, delta::Fetch how)
{
    transfer::Args download{args.url, args.path, args.connect_timeout, args.stall_timeout, args.min_rate,
                            args.rate_allowance};
    auto outcome = delta::update_archive(download, args.base, args.installed, events, how);
    if (!outcome)
        return std::unexpected(outcome.error());
    return Json{{"delta", outcome->delta}, {"fetched", outcome->fetched}, {"size", outcome->size}};
}

} // namespace

CommandResult download_update(const UpdateDownloadArgs& args, EventSink& events)
{
    return fetch(args, events, delta::Fetch::Delta);
}

CommandResult download_whole(const UpdateDownloadArgs& args, EventSink& events)
{
    return fetch(args, events, delta::Fetch::Whole);
}

} // namespace qv
