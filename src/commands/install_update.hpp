#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace qv {

// Told each step of a staged install as it passes: "staged" (every staged file on the
// disk, before the journal), "ready" (the journal written), "swap:<n>" (after the n-th
// rename of the swap), "undo:<n>" (after the n-th rename of a roll back), "swapped"
// (before the journal says done), "done" (after it, before the staging folder goes).
// Test builds end the process there; elsewhere there is none.
using InstallStepHook = std::function<void(std::string_view step)>;

struct InstallArgs {
    std::string path;     // the new archive, verified; in `staging`, so that it is moved, not copied
    std::string base;     // the installed release's kept archive, or "" (also a missing or unreadable one)
    std::string desc;     // the install folder; its parent must exist
    std::string staging;  // beside it, on the same file system; its parent must exist
    std::string manifest; // stored as version.json in `desc`
    InstallStepHook on_step;
};

// `install_update`: first finishes an earlier interrupted install, as recover_update does
// (its staging folder keeps `path`). Then unpacks the files of the new release that the
// install folder does not already hold byte for byte into `staging`/files, durably,
// emitting "UNZIP_PROGRESS" { progress: fraction of the bytes to check and to write } at
// most ten times a second and 1 at the end; writes the journal, and swaps the release in
// by renames, each replaced or removed path kept in `staging`/backup until the swap is
// done, the archive and version.json last. Then `staging` goes, "UNZIP_DONE" { appPath:
// path } is emitted, and the answer is { written, unchanged, removed }: the release's
// files unpacked and those kept, and the paths that left the install folder.
// A staging failure removes `staging` whole and leaves the install folder as it was; a
// swap that fails is rolled back, leaves `staging` for the next start, and fails with
// "The game is in use and could not be updated" where another program holds a file.
CommandResult install_update(const InstallArgs&, EventSink&);

struct RecoverArgs {
    std::string desc;    // the install folder
    std::string staging; // its staging folder
    InstallStepHook on_step;
};

// `recover_update`: finishes or undoes an interrupted install, so that the install folder
// holds one release whole. Answers { state }: "none" (no staging folder), "discarded"
// (nothing had moved yet: the staging folder is removed), "finished" (the new release is
// in place), "rolled-back" (it could not be finished, a file being in use: the old
// release is back whole and the staging folder stays for the next try).
CommandResult recover_update(const RecoverArgs&);

} // namespace qv
