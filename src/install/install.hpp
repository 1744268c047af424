#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "events/sink.hpp"
#include "install/swap.hpp"

// The staged, journalled install of a game release: the files the new archive changes
// are unpacked beside the install folder (plan), the journal says how far it got
// (journal), renames swap the release in and can run back (swap), and every start finishes
// or undoes what an interrupted one left (recovery). The install folder holds one whole
// release at every moment. It may call zip, os and log; the commands call it.
namespace qv::install {

struct InstallArgs {
    std::string path;     // the new archive, verified; in `staging`, so that it is moved, not copied
    std::string base;     // the installed release's kept archive, or "" (also a missing or unreadable one)
    std::string desc;     // the install folder; its parent must exist
    std::string staging;  // beside it, on the same file system; its parent must exist
    std::string manifest; // stored as version.json in `desc`
    StepHook on_step;
};

struct Installed {
    std::size_t written = 0;   // files of the release unpacked
    std::size_t unchanged = 0; // files of the release kept as they were
    std::size_t removed = 0;   // paths that left the install folder
};

// First finishes an earlier interrupted install, as recover_release does (its staging
// folder keeps `path`). Then, when the staging folder's disk has the room for them (else
// it fails with space::shortage_text and unpacks nothing), unpacks the files of the new
// release that the install folder does not already hold byte for byte into `staging`/files, durably, emitting
// "UNZIP_PROGRESS" { progress: fraction of the bytes to check and to write } at most ten
// times a second and 1 at the end; writes the journal, and swaps the release in by
// renames, each replaced or removed path kept in `staging`/backup until the swap is done,
// the archive and version.json last. Then `staging` goes.
// A staging failure removes `staging` whole and leaves the install folder as it was; a
// swap that fails is rolled back, leaves `staging` for the next start, and fails with
// "The game is in use and could not be updated" where another program holds a file; one
// whose journal cannot be written sets `staging` aside. The archive cannot be named like
// the manifest or an entry of the staging folder ("files", "backup", the journal).
std::expected<Installed, std::string> install_release(const InstallArgs&, EventSink&);

struct RecoverArgs {
    std::string desc;    // the install folder
    std::string staging; // its staging folder
    StepHook on_step;
};

struct RecoverAnswer {
    std::string state;
    std::string reason; // for "rolled-back" and "set-aside": what stopped the update
};

// Finishes or undoes an interrupted install, so that the install folder holds one release
// whole. Answers the state: "none" (no staging folder), "discarded" (nothing had moved
// yet: the staging folder is removed), "finished" (the new release is in place),
// "rolled-back" (it could not be finished, a file that cannot be replaced: the old release
// is back whole and the staging folder stays for the next try), "set-aside" (the old
// release is whole, but the staging folder can be neither finished nor undone: it is renamed to
// "<staging>.aside" beside it, removed at a later recovery). A state that leaves no
// release whole fails, with its cause.
std::expected<RecoverAnswer, std::string> recover_release(const RecoverArgs&);

} // namespace qv::install
