#include "commands/greet.hpp"

#include "log/log.hpp"

namespace qv {

CommandResult greet(const GreetArgs& args, EventSink& events)
{
    log::info(log::own_target, args.path);
    if (!events.emit("GREET", Json{{"appPath", args.path}}))
        return std::unexpected(std::string("Failed to emit the GREET event"));
    return Json(nullptr);
}

} // namespace qv
