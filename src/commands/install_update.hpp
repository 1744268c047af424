#pragma once

#include "commands/command.hpp"
#include "install/install.hpp"

namespace qv {

// Told each step of a staged install as it passes: "staged" (every staged file on the
// disk, before the journal), "ready" (the journal written), "swap:<n>" (after the n-th
// rename of the swap), "undo:<n>" (after the n-th rename of a roll back), "swapped"
// (before the journal says done), "done" (after it, before the staging folder goes).
// Test builds end the process there; elsewhere there is none.
using InstallStepHook = install::StepHook;
using InstallArgs = install::InstallArgs;
using RecoverArgs = install::RecoverArgs;

// `install_update`: install::install_release, then "UNZIP_DONE" { appPath: path }; the
// answer is { written, unchanged, removed }: the release's files unpacked and those kept,
// and the paths that left the install folder.
CommandResult install_update(const InstallArgs&, EventSink&);

// `recover_update`: install::recover_release; answers { state }, with { reason } for
// "rolled-back" and "set-aside".
CommandResult recover_update(const RecoverArgs&);

} // namespace qv
