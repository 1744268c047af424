/*
 * Exchanges files between the install folder and the staging folder by renames. forward and back
 * keep no record of finished steps: they look at which of the staged file, the installed file and
 * the backup exist, so either can start wherever an earlier run stopped. Each rename notes the
 * folders it changed, and flush syncs those before forward or back reports success. run_swap calls
 * back when forward fails, and prune once the journal says Done.
 */
#include "install/swap.hpp"

#include <algorithm>
#include <ranges>

namespace qv::install {
namespace {

// For the path "data/a.bin", the new file waits at "files/data/a.bin" and the old one is kept at
// "backup/data/a.bin", both in the staging folder.
constexpr std::string_view staged_folder = "files";
constexpr std::string_view backup_folder = "backup";

std::vector<std::string> in_folder(std::string_view folder, const std::vector<std::string>& names)
{
    std::vector<std::string> below{std::string(folder)};
    below.insert(below.end(), names.begin(), names.end());
    return below;
}

bool exists(const os::EntryStatus& status) { return status.type != os::EntryType::None; }

} // namespace

// A failure carries the journal's path even when the staging folder was asked, because the page's
// text names the installed file.
std::expected<os::EntryStatus, SwapFailure> Swap::status(Tree tree, const std::vector<std::string>& names,
                                                         const std::string& path) const
{
    auto found = writer(tree).status(names);
    if (!found)
        return std::unexpected(SwapFailure{path, found.error(), false});
    return *found;
}

// Depth counts names from the top: for {"data", "a.bin"}, 1 is the folder data and 0 the top of
// the tree, which flush knows by its empty string.
void Swap::touched(Tree tree, const std::vector<std::string>& names, std::size_t depth)
{
    (tree == Tree::Install ? m_touched_install : m_touched_staging).insert(joined(names, depth));
}

// Both name lists must hold at least one name, or the size less one below would wrap around.
// Nothing is noted or counted unless the rename succeeded.
std::expected<void, SwapFailure> Swap::move(Tree from, const std::vector<std::string>& from_names, Tree to,
                                            const std::vector<std::string>& to_names, const std::string& path,
                                            std::string_view step)
{
    if (auto moved = writer(from).move(from_names, writer(to), to_names); !moved)
        return std::unexpected(SwapFailure{path, moved.error(), os::is_in_use(moved.error())});
    // The folder the entry left, and every folder on the way to where it went: some of
    // those may be new.
    touched(from, from_names, from_names.size() - 1);
    // For a move to {"backup", "data", "a.bin"} this notes the top, backup, and data inside it.
    for (std::size_t depth = 0; depth < to_names.size(); ++depth)
        touched(to, to_names, depth);
    ++m_renames;
    // Each move has the install folder at one end, whichever way it goes. The flag is not reset by
    // back, so run_swap can tell whether this run moved anything.
    m_changed_install = true;
    // The count starts anew in forward and back, so the hook gets "swap:1", "swap:2" and, on the
    // way back, "undo:1".
    if (m_on_step)
        m_on_step(std::string(step) + ":" + std::to_string(m_renames));
    return {};
}

// Removals come first, since an old file may stand where a new folder goes and old files may fill
// a folder where a new file goes. The journal's folders are made last, when whatever stood in
// their way has moved.
std::expected<void, SwapFailure> Swap::forward()
{
    m_renames = 0;
    for (const auto& path : m_journal.remove) {
        auto names = split_path(path);
        auto here = status(Tree::Install, names, path);
        if (!here)
            return std::unexpected(here.error());
        if (!exists(*here))
            continue;
        auto backup = in_folder(backup_folder, names);
        auto kept = status(Tree::Staging, backup, path);
        if (!kept)
            return std::unexpected(kept.error());
        // Moved already: what stands there now came after it.
        if (exists(*kept))
            continue;
        if (auto moved = move(Tree::Install, names, Tree::Staging, backup, path, "swap"); !moved)
            return moved;
    }
    for (const auto& path : m_journal.replace) {
        auto names = split_path(path);
        auto staged = in_folder(staged_folder, names);
        auto waiting = status(Tree::Staging, staged, path);
        if (!waiting)
            return std::unexpected(waiting.error());
        // The staged file's absence is the sign that this path is finished. That holds because it
        // moves last, after the old file has gone to the backup.
        if (!exists(*waiting))
            continue; // in place
        auto here = status(Tree::Install, names, path);
        if (!here)
            return std::unexpected(here.error());
        // If the folder still holds something, such as a file that is not in the journal, the
        // removal fails and so does the swap.
        if (here->type == os::EntryType::Directory) {
            // A folder where the new release has a file, emptied by the removals before.
            if (auto removed = m_install.remove_empty_folder(names); !removed)
                return std::unexpected(SwapFailure{path, removed.error(), os::is_in_use(removed.error())});
            m_changed_install = true;
            touched(Tree::Install, names, names.size() - 1);
        } else if (exists(*here)) {
            auto backup = in_folder(backup_folder, names);
            auto kept = status(Tree::Staging, backup, path);
            if (!kept)
                return std::unexpected(kept.error());
            // A backup that exists is the old release's file, moved by an earlier run. Moving
            // again would put something newer in its place, and back could no longer restore the
            // old file.
            if (!exists(*kept)) {
                if (auto moved = move(Tree::Install, names, Tree::Staging, backup, path, "swap"); !moved)
                    return moved;
            }
        }
        if (auto moved = move(Tree::Staging, staged, Tree::Install, names, path, "swap"); !moved)
            return moved;
    }
    for (const auto& path : m_journal.folders) {
        auto names = split_path(path);
        if (auto made = m_install.make_folders(names); !made)
            return std::unexpected(SwapFailure{path, made.error().system, false});
        // One call may make several levels, so every folder above the last is flushed; each may
        // have gained an entry.
        for (std::size_t depth = 0; depth < names.size(); ++depth)
            touched(Tree::Install, names, depth);
    }
    return flush();
}

// Undoes forward in the opposite order: replaced files, then new folders, then removed files. What
// was replaced last goes back first.
std::expected<void, SwapFailure> Swap::back()
{
    m_renames = 0;
    for (const auto& path : std::views::reverse(m_journal.replace)) {
        auto names = split_path(path);
        auto staged = in_folder(staged_folder, names);
        auto waiting = status(Tree::Staging, staged, path);
        if (!waiting)
            return std::unexpected(waiting.error());
        auto here = status(Tree::Install, names, path);
        if (!here)
            return std::unexpected(here.error());
        // The staged file left only for the install folder: what stands there is it.
        if (!exists(*waiting) && exists(*here)) {
            if (auto moved = move(Tree::Install, names, Tree::Staging, staged, path, "undo"); !moved)
                return moved;
        }
        // Needed even if nothing moved just now. When forward stopped between its two renames, the
        // staged file still waits and the install folder has no file, but the backup does.
        if (auto restored = restore(names, path); !restored)
            return restored;
    }
    // The new folders go before the removed paths come back: one may stand where a file
    // was. The deepest first, so that a folder is empty when its turn comes.
    std::vector<std::vector<std::string>> folders;
    for (const auto& path : m_journal.new_folders)
        folders.push_back(split_path(path));
    // By number of names: "a/b/c" has three and goes before "a/b" with two and "a" with one.
    std::ranges::sort(folders, [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& names : folders) {
        // One that holds something, or is gone already, stays as it is.
        if (m_install.remove_empty_folder(names))
            touched(Tree::Install, names, names.size() - 1);
    }
    for (const auto& path : std::views::reverse(m_journal.remove)) {
        auto names = split_path(path);
        if (auto restored = restore(names, path); !restored)
            return restored;
    }
    return flush();
}

std::expected<void, SwapFailure> Swap::restore(const std::vector<std::string>& names, const std::string& path)
{
    auto backup = in_folder(backup_folder, names);
    auto kept = status(Tree::Staging, backup, path);
    if (!kept)
        return std::unexpected(kept.error());
    // No backup means the path was never moved or is back already, which is what lets back run a
    // second time.
    if (!exists(*kept))
        return {};
    return move(Tree::Staging, backup, Tree::Install, names, path, "undo");
}

// Removing "data/old/x.txt" makes "data/old" and "data" candidates. If the journal lists
// "data/old" as a folder to keep, just "data" is tried, and it stays because it is not empty.
void Swap::prune()
{
    // Compared as text, so joined has to spell a folder as the journal does.
    std::set<std::string> kept(m_journal.folders.begin(), m_journal.folders.end());
    std::set<std::vector<std::string>> candidates;
    for (const auto& path : m_journal.remove) {
        auto names = split_path(path);
        // Starts at 1 to leave out the install folder itself, and ends before the full length to
        // leave out the removed path.
        for (std::size_t depth = 1; depth < names.size(); ++depth) {
            if (!kept.contains(joined(names, depth)))
                candidates.emplace(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(depth));
        }
    }
    std::vector<std::vector<std::string>> folders(candidates.begin(), candidates.end());
    // The set orders by name, which puts "data" before "data/old"; the parent must be tried last,
    // once its subfolder is gone.
    std::ranges::stable_sort(folders, [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // A folder that still holds something is expected here, so the result is dropped.
    for (const auto& names : folders)
        (void)m_install.remove_empty_folder(names);
}

// A failure has no path, which swap_failure_text turns into its text about writing to disk.
std::expected<void, SwapFailure> Swap::flush()
{
    for (Tree tree : {Tree::Install, Tree::Staging}) {
        auto& folders = tree == Tree::Install ? m_touched_install : m_touched_staging;
        for (const auto& folder : folders) {
            auto names = folder.empty() ? std::vector<std::string>() : split_path(folder);
            auto synced = writer(tree).sync_folder(names);
            // A folder made and removed again by this same swap (a file may stand there
            // now) has nothing to flush; the one that held it is flushed too.
            if (!synced && synced.error() != std::errc::no_such_file_or_directory &&
                synced.error() != std::errc::not_a_directory)
                return std::unexpected(SwapFailure{{}, synced.error(), false});
        }
        // Cleared once all of the tree's folders are synced. After a failure they stay noted, and
        // the flush at the end of back tries them again.
        folders.clear();
    }
    return {};
}

} // namespace qv::install
