#pragma once

#include "commands/install_update.hpp"
#include "shell/dispatch.hpp"

namespace qv {

// The commands the page may call, shared by the launcher and the command harness.
CommandTable host_commands();

// `install_update` and `recover_update`, with the hook their steps are told to (the test
// builds' replaces the table's own, which has none).
void add_install_commands(CommandTable&, InstallStepHook);

} // namespace qv
