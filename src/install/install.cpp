#include "install/install.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "chunks/usable.hpp"
#include "events/progress.hpp"
#include "install/plan.hpp"
#include "install/recovery.hpp"
#include "install/swap.hpp"
#include "install/journal.hpp"
#include "zip/unpack_failure.hpp"
#include "log/log.hpp"
#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/path.hpp"
#include "os/tree_writer.hpp"
#include "space/space.hpp"
#include "text/ascii.hpp"
#include "zip/archive.hpp"
#include "zip/to_folder.hpp"

namespace qv::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view install_target = log_target;
const std::string staged_folder = "files";

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// The archive is kept beside the manifest and staged beside the swap's own entries: it
// cannot take one of their names (any case: Windows does not tell them apart).
bool names_ours(std::string_view name)
{
    for (std::string_view ours : {manifest_name, journal_name, std::string_view("journal.json.new"),
                                  std::string_view(staged_folder), std::string_view("backup")}) {
        if (text::ascii_iequals(name, ours))
            return true;
    }
    return false;
}

struct Staged {
    Journal journal;
    std::size_t written = 0;
    std::size_t unchanged = 0;
    std::size_t removed = 0;
};

std::expected<zip::Archive, std::string> open_archive(const std::string& path)
{
    auto file = os::open_file(os::path_from_utf8(path));
    if (!file)
        return failure("Failed to open the archive file " + in_quotes(path), file.error());
    auto source = zip::FileSource::adopt(std::move(*file));
    if (!source)
        return failure("Failed to open the archive file " + in_quotes(path) + ": " + source.error().message);
    auto archive = zip::Archive::open(std::move(*source));
    if (!archive)
        return failure("Failed to read the archive " + in_quotes(path) + ": " + archive.error().message);
    return std::move(*archive);
}

// The installed release's archive, where it can be read; none is no error.
std::optional<zip::Archive> open_base(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    auto file = os::open_file(os::path_from_utf8(path));
    if (!file) {
        log::debug(install_target, "No base archive at " + path + ": " + file.error().message());
        return std::nullopt;
    }
    auto source = zip::FileSource::adopt(std::move(*file));
    if (!source) {
        log::debug(install_target, "No base archive at " + path + ": " + source.error().message);
        return std::nullopt;
    }
    auto archive = zip::Archive::open(std::move(*source));
    if (!archive) {
        log::debug(install_target, "No base archive at " + path + ": " + archive.error().message);
        return std::nullopt;
    }
    return std::move(*archive);
}

std::expected<void, std::string> write_manifest(os::TreeWriter& staging, const fs::path& staging_path,
                                                const std::string& manifest)
{
    std::array<std::string, 2> names{staged_folder, std::string(manifest_name)};
    fs::path path = staging_path / staged_folder / os::path_from_utf8(manifest_name);
    auto file = staging.create_file(names, os::NewFile::Shared);
    if (!file)
        return failure("Failed to create the file " + quoted(path), file.error().system);
    if (auto written = os::write_all(file->get(), manifest); !written)
        return failure("Failed to write the file " + quoted(path), written.error());
    if (auto synced = os::sync(file->get()); !synced)
        return failure("Failed to write the file " + quoted(path), synced.error());
    if (auto closed = file->close())
        return failure("Failed to write the file " + quoted(path), closed);
    return {};
}

// The archive as the base of the next install: as long as it, with its directory and end
// records in place and a hole before them, so that it names the release's files and
// their entries without holding their data a second time. The next update takes that
// data from the installed files; an entry-level delta finds no local header in the hole.
std::expected<void, std::string> write_hollow(os::TreeWriter& staging, const fs::path& staging_path,
                                              const std::string& archive_name, const std::string& source,
                                              std::uint64_t from)
{
    auto in = os::open_file(os::path_from_utf8(source));
    if (!in)
        return failure("Failed to open the archive file " + in_quotes(source), in.error());
    auto info = os::file_info(in->get());
    if (!info)
        return failure("Failed to open the archive file " + in_quotes(source), info.error());
    std::array<std::string, 2> names{staged_folder, archive_name};
    fs::path path = staging_path / staged_folder / os::path_from_utf8(archive_name);
    auto out = staging.create_file(names, os::NewFile::Shared);
    if (!out)
        return failure("Failed to create the file " + quoted(path), out.error().system);
    os::allow_holes(out->get());
    if (auto sized = os::resize(out->get(), info->size); !sized)
        return failure("Failed to write the file " + quoted(path), sized.error());
    std::vector<std::byte> block(1 << 20);
    for (std::uint64_t at = std::min(from, info->size); at < info->size;) {
        auto n = os::read_at(in->get(), at, std::span(block).first(
                                                 static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), info->size - at))));
        if (!n || *n == 0)
            return failure("Failed to read the archive file " + in_quotes(source), n ? std::error_code{} : n.error());
        if (auto written = os::write_at(out->get(), at, std::span(block).first(*n)); !written)
            return failure("Failed to write the file " + quoted(path), written.error());
        at += *n;
    }
    if (auto synced = os::sync(out->get()); !synced)
        return failure("Failed to write the file " + quoted(path), synced.error());
    if (auto closed = out->close())
        return failure("Failed to write the file " + quoted(path), closed);
    return {};
}

// Everything the swap moves in, on the disk: the changed files unpacked, the manifest and
// the archive itself.
std::expected<Staged, std::string> stage(const InstallArgs& args, const Folders& folders,
                                         os::TreeWriter& install_tree, os::TreeWriter& staging_tree,
                                         const std::string& archive_name, bool archive_in_staging, EventSink& events)
{
    Staged staged;
    bool keep_archive = true;
    std::uint64_t directory = 0;
    {
        auto archive = open_archive(args.path);
        if (!archive)
            return std::unexpected(archive.error());
        // An archive whose pieces the next update reproduces from the installed files is
        // kept hollow: the install folder then holds the game once.
        directory = archive->directory_offset();
        if (auto file = os::open_file(os::path_from_utf8(args.path)); file) {
            auto index = chunks::usable_index(*archive, file->get());
            keep_archive = !index;
            log::debug(install_target, keep_archive ? "The archive is kept whole: " + index.error()
                                                    : std::string("The archive is kept hollow: it carries a chunk index"));
        }
        auto base = open_base(args.base);
        fs::path base_path = os::path_from_utf8(args.base);
        std::string base_name;
        if (base && same_folder(base_path.parent_path(), folders.install))
            base_name = os::path_to_utf8(base_path.filename());

        std::optional<ProgressReporter> progress;
        PlanInput input{*archive, base ? &*base : nullptr, archive_name, base_name,
                                 [&](std::uint64_t to_check, std::uint64_t to_write) {
                                     progress.emplace(events, "UNZIP_PROGRESS", to_check + to_write);
                                 },
                                 [&](std::uint64_t bytes) { progress->advance(bytes); }};
        auto plan = make_plan(input, install_tree);
        if (!plan) {
            fs::path where = folders.install / os::path_from_utf8(plan.error().path);
            return failure("Failed to read the folder " + quoted(where), plan.error().system);
        }
        if (progress)
            progress->advance(plan->unchanged_bytes);
        log::debug(install_target, "Plan for " + args.desc + ": " + std::to_string(plan->written) + " to write, " +
                                       std::to_string(plan->unchanged) + " unchanged, " +
                                       std::to_string(plan->removed) + " to remove");

        // A download from a host without ranges could not know this before the archive came;
        // nothing is unpacked into a disk that cannot hold it.
        if (auto short_of = space::check(folders.staging, {plan->staged_bytes, plan->written}))
            return std::unexpected(*short_of);

        fs::path files = folders.staging / staged_folder;
        if (auto made = os::create_folder(files); !made)
            return failure("Failed to create the folder " + quoted(files), made.error());
        zip::FolderOptions options{.modes = zip::FileModes::ExecuteBitsFromEntry,
                                   .durability = zip::Durability::Synced,
                                   .on_written = [&progress](std::uint64_t bytes) {
                                       if (progress)
                                           progress->advance(bytes);
                                   },
                                   .log_target = install_target,
                                   .include = [&plan](std::size_t index) { return plan->staged[index]; }};
        auto extracted = zip::extract_to_folder(*archive, files, options);
        if (!extracted)
            return std::unexpected(unpack_failure(extracted.error(), os::path_to_utf8(files), install_target));
        if (progress)
            progress->finish();
        staged = {std::move(plan->journal), plan->written, plan->unchanged, plan->removed};
    } // The archives are closed here: on Windows an open file could not move.

    if (auto written = write_manifest(staging_tree, folders.staging, args.manifest); !written)
        return std::unexpected(written.error());
    if (!keep_archive) {
        if (auto hollow = write_hollow(staging_tree, folders.staging, archive_name, args.path, directory); !hollow)
            return std::unexpected(hollow.error());
    } else {
        // The archive stays as the base of the next update, which trusts its bytes: they
        // must be on the disk before the journal lets the swap put it in place. The
        // download only hinted at writing it.
        if (auto synced = os::sync_file(os::path_from_utf8(args.path)); !synced)
            return failure("Failed to write the file " + in_quotes(args.path), synced.error());
        std::array<std::string, 1> from{archive_name};
        std::array<std::string, 2> to{staged_folder, archive_name};
        fs::path archive_target = folders.staging / staged_folder / os::path_from_utf8(archive_name);
        auto moved = archive_in_staging ? staging_tree.move(from, staging_tree, to)
                                        : os::rename_replacing(os::path_from_utf8(args.path), archive_target);
        if (!moved)
            return failure("Failed to write the file " + quoted(archive_target), moved.error());
    }
    std::array<std::string, 1> files{staged_folder};
    if (auto synced = staging_tree.sync_folder(files); !synced)
        return failure("Failed to write the unpacked files to disk in " + quoted(folders.staging), synced.error());
    if (auto synced = staging_tree.sync_folder({}); !synced)
        return failure("Failed to write the unpacked files to disk in " + quoted(folders.staging), synced.error());
    // The staging folder's own name, which may be new.
    if (auto synced = os::sync_folder(folder_form(folders.staging).parent_path());
        !synced && synced.error() != std::errc::permission_denied)
        return failure("Failed to write the unpacked files to disk in " + quoted(folders.staging), synced.error());
    return staged;
}

} // namespace

std::expected<Installed, std::string> install_release(const InstallArgs& args, EventSink& events)
{
    log::info(log::own_target, args.path + " " + args.base + " " + args.desc + " " + args.staging);
    Folders folders{os::path_from_utf8(args.desc), os::path_from_utf8(args.staging)};
    fs::path archive_path = os::path_from_utf8(args.path);
    std::string archive_name = os::path_to_utf8(archive_path.filename());
    if (archive_name.empty() || archive_name == "." || archive_name == ".." || names_ours(archive_name))
        return failure("Failed to open the archive file " + in_quotes(args.path));
    bool archive_in_staging = same_folder(archive_path.parent_path(), folders.staging);

    // An earlier install stopped half way is finished first: the plan starts from one
    // whole release, and the staging folder from nothing but the new archive.
    auto earlier = recover(folders, args.on_step, archive_in_staging ? archive_name : std::string());
    if (!earlier)
        return std::unexpected(earlier.error());
    log::info(install_target,
              "Earlier update in " + args.staging + ": " + std::string(state_name(earlier->state)));
    // Either leaves the installed release to play; the update is tried again at the next start.
    if (earlier->state == Recovered::RolledBack || earlier->state == Recovered::SetAside)
        return failure(earlier->reason);
    // The backups of an earlier swap must not be taken for this one's.
    if (earlier->staging_left)
        return std::unexpected(*earlier->staging_left);

    // Only the folders themselves are made, never their parents.
    if (auto made = os::create_folder(folders.install); !made && made.error() != std::errc::file_exists)
        return failure("Failed to create the destination folder " + in_quotes(args.desc), made.error());
    if (auto made = os::create_folder(folders.staging); !made && made.error() != std::errc::file_exists)
        return failure("Failed to create the folder " + in_quotes(args.staging), made.error());

    std::optional<Staged> staged;
    std::string text;
    SwapResult swapped;
    {
        auto install_tree = os::TreeWriter::open(folders.install, os::LinkInTheWay::Replace);
        if (!install_tree)
            return failure("Failed to create the destination folder " + in_quotes(args.desc), install_tree.error());
        auto staging_tree = os::TreeWriter::open(folders.staging, os::LinkInTheWay::Replace);
        if (!staging_tree)
            return failure("Failed to create the folder " + in_quotes(args.staging), staging_tree.error());
        auto made = stage(args, folders, *install_tree, *staging_tree, archive_name, archive_in_staging, events);
        if (made) {
            step(args.on_step, "staged");
            made->journal.state = JournalState::Ready;
            if (auto written = write_journal(*staging_tree, made->journal); written) {
                step(args.on_step, "ready");
                staged = std::move(*made);
            } else {
                text = "Failed to write the file " + quoted(folders.staging / "journal.json");
                log::error(install_target, text + ": " + written.error().message());
            }
        } else {
            text = made.error();
        }
        if (staged)
            swapped = run_swap(staged->journal, *install_tree, *staging_tree, folders.install,
                                           args.on_step);
    } // The folders are let go: the staging folder is removed below.

    if (!staged) {
        // Nothing in the install folder has moved: the staging goes whole.
        if (auto removed = os::remove_tree(folders.staging); !removed)
            log::warn(install_target, "Failed to remove " + args.staging + ": " + removed.error().message());
        return std::unexpected(text);
    }
    if (swapped.outcome == Outcome::Whole) {
        std::string why = swap_failure_text(swapped.why, folders);
        if (auto aside = set_aside(folders, why); !aside)
            return std::unexpected(aside.error());
        return failure(why);
    }
    if (swapped.outcome != Outcome::Done)
        return failure(swap_failure_text(swapped.why, folders));
    if (auto removed = os::remove_tree(folders.staging); !removed)
        log::warn(install_target, "The staging folder stays: " + removed.error().message());
    log::info(install_target, "Installed " + args.path + " in " + args.desc + ": " + std::to_string(staged->written) +
                                  " written, " + std::to_string(staged->unchanged) + " unchanged, " +
                                  std::to_string(staged->removed) + " removed");
    return Installed{staged->written, staged->unchanged, staged->removed};
}

std::expected<RecoverAnswer, std::string> recover_release(const RecoverArgs& args)
{
    log::info(log::own_target, args.desc + " " + args.staging);
    Folders folders{os::path_from_utf8(args.desc), os::path_from_utf8(args.staging)};
    auto recovered = recover(folders, args.on_step, {});
    if (!recovered)
        return std::unexpected(recovered.error());
    std::string state(state_name(recovered->state));
    if (recovered->state == Recovered::RolledBack || recovered->state == Recovered::SetAside)
        log::warn(install_target, "Update in " + args.staging + " " + state + ", to be tried again at the next start: " +
                                      recovered->reason);
    else
        log::info(install_target, "Update in " + args.staging + ": " + state);
    return RecoverAnswer{std::move(state), std::move(recovered->reason)};
}

} // namespace qv::install
