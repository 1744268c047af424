/*
 * Recovers an install that was cut short and drives the swap between the old release and the
 * staged one. recover reads the journal in the staging folder and finishes, undoes, discards or
 * sets aside what it finds. run_swap takes a Swap forward and, when that fails, back, writing the
 * journal's state around the renames. That state on disk is what one run hands to the next, so it
 * must be written in order: Swapping before the first rename, Done after the last one is flushed.
 */
#include "install/recovery.hpp"

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "os/entries.hpp"
#include "os/path.hpp"

namespace qv::install {
namespace {

namespace fs = std::filesystem;

// A failed flush or journal write carries no path; the log then names the install folder itself.
void log_swap_failure(std::string_view what, const SwapFailure& why, const fs::path& install)
{
    log::warn(log_target, std::string(what) + " at " + quoted(install / os::path_from_utf8(why.path)) + ": " +
                                  why.system.message());
}

// Everything in the staging folder but the file `keep` names (none when empty) goes;
// whether anything else was there.
std::expected<bool, std::error_code> clear_staging(const fs::path& staging, const std::string& keep)
{
    // With nothing to keep, the staging folder itself goes too, and the answer is true even if it
    // was empty.
    if (keep.empty()) {
        if (auto removed = os::remove_tree(staging); !removed)
            return std::unexpected(removed.error());
        return true;
    }
    // Names are gathered first and removed after the folder is closed.
    std::vector<std::string> names;
    {
        auto folder = os::TreeWriter::open(staging, os::LinkInTheWay::Replace);
        if (!folder)
            return std::unexpected(folder.error());
        auto items = folder->list({});
        if (!items)
            return std::unexpected(items.error());
        for (const auto& item : *items) {
            if (item.name != keep)
                names.push_back(item.name);
        }
    } // Windows: the folder held open would keep what is in it from going.
    for (const auto& name : names) {
        if (auto removed = os::remove_tree(staging / os::path_from_utf8(name)); !removed)
            return std::unexpected(removed.error());
    }
    // With a file to keep, the folder stays. If it holds just that file the answer is false, which
    // recover reports as None and not as Discarded.
    return !names.empty();
}

// The same answer as clear_staging, with a failure turned into text for the page and its cause
// logged.
std::expected<bool, std::string> remove_staging(const Folders& folders, const std::string& keep)
{
    auto cleared = clear_staging(folders.staging, keep);
    if (!cleared)
        return failure("Failed to remove the folder " + quoted(folders.staging), cleared.error());
    return *cleared;
}

// Folders set aside at once, before one goes: a few are plenty.
constexpr int max_set_aside = 8;

// For a staging folder "game/staging/" the first name is "game/staging.aside" and the second
// "game/staging.aside-2". The name lies in the same parent folder, so setting aside is a plain
// rename. folder_form has to come first: with a separator at the end, filename() would be empty
// and the name just ".aside".
fs::path aside_path(const Folders& folders, int n)
{
    fs::path staging = folder_form(folders.staging);
    std::string name = os::path_to_utf8(staging.filename()) + ".aside";
    if (n > 1)
        name += "-" + std::to_string(n);
    return staging.parent_path() / os::path_from_utf8(name);
}

// What earlier recoveries set aside goes now; what cannot go waits for the next one.
void remove_set_aside(const Folders& folders)
{
    // Goes through all the names without stopping at a gap, since the first may have been removed
    // while a later one could not be.
    for (int n = 1; n <= max_set_aside; ++n) {
        fs::path aside = aside_path(folders, n);
        auto there = os::entry_status(aside, os::FinalLink::Refuse);
        if (!there || there->type == os::EntryType::None)
            continue;
        if (auto removed = os::remove_tree(aside); removed)
            log::info(log_target, "Removed " + quoted(aside) + ", set aside earlier");
        else
            log::warn(log_target, "Failed to remove " + quoted(aside) + ", set aside earlier: " + removed.error().message());
    }
}

// A staging folder whose journal is not a file was never written by us: nothing of it moved.
std::expected<bool, std::error_code> journal_is_foreign(const os::TreeWriter& staging)
{
    // A missing journal is not foreign: it means the staging never became ready, and recover
    // discards such a folder.
    std::array<std::string, 1> name{std::string(journal_name)};
    auto status = staging.status(name);
    if (!status)
        return std::unexpected(status.error());
    return status->type != os::EntryType::None && status->type != os::EntryType::Regular;
}

// If the rename fails too, its error is returned in place of the reason, and the staging folder
// keeps its name.
std::expected<Recovery, std::string> set_aside_recovery(const Folders& folders, std::string reason)
{
    if (auto aside = set_aside(folders, reason); !aside)
        return std::unexpected(aside.error());
    return Recovery{Recovered::SetAside, std::move(reason)};
}

} // namespace

std::unexpected<std::string> failure(std::string text, std::error_code error)
{
    // Without an error code nothing is logged. recover relies on this for a stuck swap, whose
    // causes run_swap has logged already.
    if (error)
        log::error(log_target, text + ": " + error.message());
    return std::unexpected(std::move(text));
}

std::string quoted(const fs::path& path) { return "'" + os::path_to_utf8(path) + "'"; }

// lexically_normal keeps a separator at the end: "a/b/../c/" becomes "a/c/", and parent_path then
// gives "a/c". A bare root such as "/" has no relative path and stays as it is. The disk is not
// asked, so links are not resolved.
fs::path folder_form(const fs::path& path)
{
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

// Compares spellings, not what is on disk: one folder reached by a relative and by an absolute
// path counts as two.
bool same_folder(const fs::path& a, const fs::path& b) { return folder_form(a) == folder_form(b); }

// The hook may be empty, and calling an empty std::function throws.
void step(const StepHook& on_step, std::string_view name)
{
    if (on_step)
        on_step(name);
}

// The order of the tests matters. A journal failure has an empty path as well, so it must be told
// apart before the empty path is taken for a failed flush.
std::string swap_failure_text(const SwapFailure& why, const Folders& folders)
{
    const fs::path& install = folders.install;
    if (why.journal)
        return "Failed to write the file " + quoted(folders.staging / os::path_from_utf8(journal_name));
    if (why.in_use)
        return std::string(in_use_text);
    if (why.path.empty())
        return "Failed to write the unpacked files to disk in " + quoted(install);
    // A rename that fails is rarely a full disk, and the player is told that only when it is.
    if (why.system == std::errc::no_space_on_device)
        return "Failed to write the file " + quoted(install / os::path_from_utf8(why.path));
    return "Failed to replace the file " + quoted(install / os::path_from_utf8(why.path));
}

SwapResult run_swap(Journal& journal, os::TreeWriter& install, os::TreeWriter& staging, const fs::path& install_path,
                    const StepHook& on_step)
{
    // The state in memory changes before the write, so after a failed write it can be ahead of the
    // one on disk.
    auto write = [&](JournalState state) -> std::expected<void, SwapFailure> {
        journal.state = state;
        if (auto written = write_journal(staging, journal); !written)
            return std::unexpected(SwapFailure{{}, written.error(), false, true});
        return {};
    };
    // A journal that says ready was written before anything moved, or after all was back.
    bool was_ready = journal.state == JournalState::Ready;
    Swap swap(install, staging, journal, on_step);
    auto forward = [&]() -> std::expected<void, SwapFailure> {
        // Swapping must be on disk before anything moves. If a run died with files moved and the
        // journal still at Ready, the next one would take was_ready for true and could call a
        // half-swapped install whole. A run resumed from Swapping has this written already.
        if (journal.state != JournalState::Swapping) {
            if (auto written = write(JournalState::Swapping); !written)
                return written;
        }
        // Swap::forward flushes the folders before it returns, so Done is not written ahead of the
        // renames it vouches for. If writing Done fails, the whole swap is undone.
        if (auto swapped = swap.forward(); !swapped)
            return swapped;
        step(on_step, "swapped");
        return write(JournalState::Done);
    };
    auto forwarded = forward();
    if (forwarded) {
        step(on_step, "done");
        // Waits for Done, because from then on there is no way back. If the run ends here, recover
        // finds Done and prunes again.
        swap.prune();
        return {};
    }
    SwapResult result{Outcome::RolledBack, forwarded.error()};
    log_swap_failure("The new release could not be swapped in", result.why, install_path);
    // Works from what is on disk, so it also undoes renames made by an earlier run.
    auto undone = swap.back();
    if (!undone) {
        log_swap_failure("The old release could not be swapped back", undone.error(), install_path);
        // Nothing this run moved, from a journal that said nothing had: the old release is whole.
        result.outcome = was_ready && !swap.changed_install() ? Outcome::Whole : Outcome::Stuck;
        return result;
    }
    // The files are back but the journal does not say so. Whole makes recover set the staging
    // folder aside, so that no later run goes on from that journal.
    if (auto written = write(JournalState::Ready); !written) {
        log_swap_failure("The journal could not say the old release is back", written.error(), install_path);
        result.outcome = Outcome::Whole;
    }
    return result;
}

std::string_view state_name(Recovered state)
{
    switch (state) {
    case Recovered::None: return "none";
    case Recovered::Discarded: return "discarded";
    case Recovered::Finished: return "finished";
    case Recovered::RolledBack: return "rolled-back";
    case Recovered::SetAside: return "set-aside";
    }
    // Reached for a value outside the enum; the switch has no default, so a compiler can warn of a
    // missing state.
    return "none";
}

// Takes the first free name of the eight. A name whose status cannot be read ends the search with
// an error, since it might be taken.
std::expected<void, std::string> set_aside(const Folders& folders, const std::string& reason)
{
    fs::path staging = folder_form(folders.staging);
    for (int n = 1; n <= max_set_aside; ++n) {
        fs::path aside = aside_path(folders, n);
        auto there = os::entry_status(aside, os::FinalLink::Refuse);
        if (!there)
            return failure("Failed to rename the folder " + quoted(staging), there.error());
        if (there->type != os::EntryType::None)
            continue;
        // The rename moves the link or folder itself, never what a link names.
        if (auto moved = os::rename_replacing(staging, aside); !moved)
            return failure("Failed to rename the folder " + quoted(staging), moved.error());
        // The rename has been made by now, so a failed flush is noted in the log and does not fail
        // the call.
        if (auto synced = os::sync_folder(staging.parent_path()); !synced)
            log::debug(log_target, "Failed to flush " + quoted(staging.parent_path()) + ": " + synced.error().message());
        log::warn(log_target, "The staging folder can be neither finished nor undone and is set aside as " + quoted(aside) +
                                  ": " + reason);
        return {};
    }
    // Each name is taken, by folders that remove_set_aside could not remove.
    return failure("Failed to rename the folder " + quoted(staging));
}

std::expected<Recovery, std::string> recover(const Folders& folders, const StepHook& on_step,
                                             const std::string& keep)
{
    // Comes first, so that names are free again if this recovery has to set a folder aside itself.
    remove_set_aside(folders);
    auto there = os::entry_status(folders.staging, os::FinalLink::Refuse);
    if (!there)
        return failure("Failed to read the folder " + quoted(folders.staging), there.error());
    if (there->type == os::EntryType::None)
        return Recovery{};
    // Something other than a folder can hold no journal, so there is no swap to go on with.
    if (there->type != os::EntryType::Directory) {
        if (auto removed = os::remove_file(folders.staging); !removed)
            return failure("Failed to remove the folder " + quoted(folders.staging), removed.error());
        return Recovery{Recovered::Discarded, {}};
    }
    // Stays empty when the folder holds no journal; a journal that cannot be read ends the
    // recovery with an error instead, and the staging folder is kept.
    std::optional<Journal> journal;
    bool foreign = false;
    {
        auto staging = os::TreeWriter::open(folders.staging, os::LinkInTheWay::Replace);
        if (!staging)
            return failure("Failed to read the folder " + quoted(folders.staging), staging.error());
        auto not_a_file = journal_is_foreign(*staging);
        if (!not_a_file)
            return failure("Failed to read the folder " + quoted(folders.staging), not_a_file.error());
        foreign = *not_a_file;
        if (!foreign) {
            auto read = install::read_journal(*staging);
            if (!read)
                return failure("Failed to read the folder " + quoted(folders.staging), read.error());
            journal = std::move(*read);
        }
    } // Windows: a folder held open could not be renamed.
    if (foreign)
        return set_aside_recovery(folders, "Failed to read the file " +
                                               quoted(folders.staging / os::path_from_utf8(journal_name)));
    // Staged but never ready: nothing in the install folder has moved.
    if (!journal) {
        // A folder that cannot be cleared is moved out of the way rather than left to block the
        // next install.
        auto removed = remove_staging(folders, keep);
        if (!removed)
            return set_aside_recovery(folders, removed.error());
        // A folder that holds nothing but the new archive is no earlier update.
        return Recovery{*removed ? Recovered::Discarded : Recovered::None, {}};
    }
    // The install folder may be gone since the staging; one that exists is no error.
    if (auto made = os::create_folder(folders.install); !made && made.error() != std::errc::file_exists)
        return failure("Failed to create the destination folder " + quoted(folders.install), made.error());
    Recovery recovery{Recovered::Finished, {}};
    std::optional<SwapFailure> whole;
    {
        auto install = os::TreeWriter::open(folders.install, os::LinkInTheWay::Replace);
        if (!install)
            return failure("Failed to create the destination folder " + quoted(folders.install), install.error());
        auto staging = os::TreeWriter::open(folders.staging, os::LinkInTheWay::Replace);
        if (!staging)
            return failure("Failed to read the folder " + quoted(folders.staging), staging.error());
        // Done was written after the renames were flushed, so just the emptied folders are left to
        // remove. Both Ready and Swapping go through the swap.
        if (journal->state == JournalState::Done) {
            Swap(*install, *staging, *journal, on_step).prune();
        } else {
            SwapResult swapped = run_swap(*journal, *install, *staging, folders.install, on_step);
            // The staging folder stays where it is with its backups, so that a later recovery can
            // try again.
            if (swapped.outcome == Outcome::Stuck)
                return failure(swap_failure_text(swapped.why, folders));
            // The staging folder stays as well, with its journal at Ready: the next recovery tries
            // the swap anew.
            if (swapped.outcome == Outcome::RolledBack)
                return Recovery{Recovered::RolledBack, swap_failure_text(swapped.why, folders)};
            if (swapped.outcome == Outcome::Whole)
                whole = swapped.why;
        }
    } // Windows: a folder held open could not be renamed.
    if (whole)
        return set_aside_recovery(folders, swap_failure_text(*whole, folders));
    // The new release is in place, so leftovers do not fail the recovery; they are reported in
    // staging_left.
    if (auto removed = remove_staging(folders, keep); !removed) {
        log::warn(log_target, "The staging folder stays: " + removed.error());
        recovery.staging_left = removed.error();
    }
    return recovery;
}

} // namespace qv::install
