#include "commands/install_update.hpp"

#include "install/recovery.hpp"

namespace qv {

CommandResult install_update(const InstallArgs& args, EventSink& events)
{
    auto installed = install::install_release(args, events);
    if (!installed)
        return std::unexpected(installed.error());
    if (!events.emit("UNZIP_DONE", Json{{"appPath", args.path}}))
        return install::failure("Failed to emit the UNZIP_DONE event");
    return Json{{"written", installed->written}, {"unchanged", installed->unchanged}, {"removed", installed->removed}};
}

CommandResult recover_update(const RecoverArgs& args)
{
    auto recovered = install::recover_release(args);
    if (!recovered)
        return std::unexpected(recovered.error());
    Json answer{{"state", recovered->state}};
    if (!recovered->reason.empty())
        answer["reason"] = recovered->reason;
    return answer;
}

} // namespace qv
