#pragma once

#include "commands/command.hpp"

namespace qv {

struct GreetArgs {
    std::string path; // any text; it is echoed, never used as a path
};

// Logs the text and echoes it back as "GREET" { appPath }.
CommandResult greet(const GreetArgs&, EventSink&);

} // namespace qv
