/*
 * Compares a new release's archive with the install folder and works out which entries to unpack
 * and which paths the swap moves out and in. The release's files are looked up on the disk first:
 * a file that differs by type, size or archive entry is staged at once, the others become
 * candidates. Folders and leftovers are planned next, adding to the same set of paths to remove.
 * Only then are the candidates' bytes read, and the journal's lists are put together last, when
 * both sets are complete. Planning itself only looks and reads; it moves nothing.
 */
#include "install/plan.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "os/file.hpp"
#include "zip/crc32.hpp"
#include "zip/names.hpp"

namespace qv::install {
namespace {

using os::EntryType;

// Octal Unix mode bits: the mask keeps the file type, so a mode of 0120777 leaves 0120000, a
// symbolic link.
constexpr std::uint32_t type_mask = 0170000;
constexpr std::uint32_t link_type = 0120000;
constexpr std::size_t check_buffer_size = 1024 * 1024;

bool is_link(const zip::Entry& entry)
{
    auto mode = entry.unix_mode();
    return mode && (*mode & type_mask) == link_type;
}

// One execute bit of the three is enough: 0744 passes, 0644 does not. An entry without a Unix mode
// counts as not executable.
bool is_executable(const zip::Entry& entry) { return (entry.unix_mode().value_or(0) & 0111) != 0; }

// The same bytes, unpacked the same way.
bool same_entry(const zip::Entry& old_entry, const zip::Entry& entry)
{
    // Compares the archives' records alone. A match only makes the installed file a candidate,
    // whose bytes holds() still reads.
    return old_entry.method == entry.method && old_entry.crc32 == entry.crc32 &&
           old_entry.compressed_size == entry.compressed_size &&
           old_entry.uncompressed_size == entry.uncompressed_size && is_link(old_entry) == is_link(entry) &&
           is_executable(old_entry) == is_executable(entry);
}

// Serves one run: the plan grows in the members and is moved out at the end. The input, its
// archives and the install tree are borrowed and must outlive the planner.
class Planner {
public:
    Planner(const PlanInput& input, const os::TreeWriter& install) : m_input(input), m_install(install) {}

    std::expected<Plan, PlanFailure> run()
    {
        const auto& entries = m_input.release.entries();
        // One flag per archive entry, by index; install.cpp uses it to choose what is unpacked.
        m_plan.staged.assign(entries.size(), false);
        gather_release();
        std::vector<std::pair<std::string, std::size_t>> candidates;
        std::uint64_t check_bytes = 0;
        std::uint64_t write_bytes = 0;
        for (const auto& path : m_order) {
            std::size_t index = m_files.at(path);
            const zip::Entry& entry = entries[index];
            auto installed = installed_file(path);
            if (!installed)
                return std::unexpected(installed.error());
            // Counts every file, candidates too. With files of 10 and 30 bytes, the second a
            // candidate, 30 are reported to check and 40 to write. If it holds, 30 checked, 30
            // credited by the installer as unchanged and 10 left to unpack make up the 70.
            write_bytes += entry.uncompressed_size;
            const zip::Entry* old_entry = base_entry(path);
            // Without a base the installed file's mode is not known: only a plain file's
            // bytes can tell that it is the entry's.
            bool comparable = old_entry ? same_entry(*old_entry, entry)
                                        : !m_input.base && !is_link(entry) && !is_executable(entry);
            // A file that a given base does not name is not comparable and is staged. So is a link
            // on the disk, since only a regular file passes.
            if (installed->type == EntryType::Regular && installed->size == entry.uncompressed_size && comparable) {
                candidates.emplace_back(path, index);
                check_bytes += entry.uncompressed_size;
            } else {
                stage(path, index);
            }
        }
        if (auto folders = plan_folders(); !folders)
            return std::unexpected(folders.error());
        // With a base, removal goes by the names in the old archive, and other files stay unless
        // they stand in the way. Without one, whatever the new release does not hold goes.
        if (m_input.base) {
            if (auto removed = remove_old_files(); !removed)
                return std::unexpected(removed.error());
        } else if (auto wiped = wipe({}, {}); !wiped) {
            return std::unexpected(wiped.error());
        }
        // Must come before the first holds(): the installer creates its progress reporter in this
        // callback and advances it from on_checked.
        if (m_input.on_sizes)
            m_input.on_sizes(check_bytes, write_bytes);
        for (const auto& [path, index] : candidates) {
            if (holds(path, entries[index])) {
                ++m_plan.unchanged;
                m_plan.unchanged_bytes += entries[index].uncompressed_size;
            } else {
                // Different or unreadable bytes are no error: the file is unpacked afresh.
                stage(path, index);
            }
        }
        finish_journal();
        return std::move(m_plan);
    }

private:
    // The release's files by path (the last entry of a name wins, as when unpacked), in
    // the order of their first entries; its folders, named or on the way to a file.
    void gather_release()
    {
        const auto& entries = m_input.release.entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const zip::Entry& entry = entries[i];
            std::string path = zip::relative_path(entry.name);
            if (path.empty()) {
                // Unpacking refuses data with no name; the staging says so.
                if (entry.compressed_size > 0 || entry.uncompressed_size > 0)
                    m_plan.staged[i] = true;
                continue;
            }
            auto names = split_path(path);
            // For "a/b/c.txt" this adds "a" and "a/b", so that folders without an entry of their
            // own are known too.
            for (std::size_t depth = 1; depth < names.size(); ++depth)
                m_release_folders.insert(joined(names, depth));
            if (entry.is_directory()) {
                m_release_folders.insert(path);
                m_folder_entries.insert(path);
                continue;
            }
            // The installer puts these two in place itself, so an entry with either name keeps its
            // flag unset and is not unpacked.
            if (path == manifest_name || path == m_input.archive_name)
                continue;
            // Entries a, b, a at indexes 0 to 2 give the order a, b, with a at index 2. Only that
            // last index can be staged later.
            auto [it, inserted] = m_files.try_emplace(path, i);
            if (inserted)
                m_order.push_back(path);
            else
                it->second = i;
        }
        if (m_input.base) {
            for (const auto& entry : m_input.base->entries()) {
                std::string path = zip::relative_path(entry.name);
                if (!path.empty() && !entry.is_directory())
                    m_base[path] = &entry;
            }
        }
    }

    const zip::Entry* base_entry(const std::string& path) const
    {
        auto it = m_base.find(path);
        return it == m_base.end() ? nullptr : it->second;
    }

    // The flag and the path belong together: the flag has the entry unpacked, the path brings it
    // into the journal's replace list, without which the unpacked file would not be moved in.
    void stage(const std::string& path, std::size_t index)
    {
        m_plan.staged[index] = true;
        m_plan.staged_bytes += m_input.release.entry(index).uncompressed_size;
        m_staged_paths.insert(path);
    }

    // Answers are kept by path, since many files share the same folders and nothing moves while
    // the plan is made.
    std::expected<EntryType, PlanFailure> type_at(const std::vector<std::string>& names, std::size_t depth)
    {
        std::string path = joined(names, depth);
        if (auto known = m_known.find(path); known != m_known.end())
            return known->second;
        auto status = m_install.status(std::span(names).first(depth));
        if (!status)
            return std::unexpected(PlanFailure{path, status.error()});
        m_known.emplace(path, status->type);
        return status->type;
    }

    // Whether every folder above the path is a real one in the install folder. A link or
    // a file in the way goes, and the path is then as good as missing.
    std::expected<bool, PlanFailure> clear_way(const std::vector<std::string>& names)
    {
        // Stops short of the last name, which is the caller's to look at. If "a" is a link,
        // "a/b/c" marks "a" for removal and answers false, even where the link leads to a folder
        // that holds "b/c".
        for (std::size_t depth = 1; depth < names.size(); ++depth) {
            auto type = type_at(names, depth);
            if (!type)
                return std::unexpected(type.error());
            if (*type == EntryType::Directory)
                continue;
            if (*type != EntryType::None)
                m_remove.insert(joined(names, depth));
            return false;
        }
        return true;
    }

    // What stands at a file's path of the new release; a folder there goes whole.
    std::expected<os::EntryStatus, PlanFailure> installed_file(const std::string& path)
    {
        auto names = split_path(path);
        auto clear = clear_way(names);
        if (!clear)
            return std::unexpected(clear.error());
        if (!*clear)
            return os::EntryStatus{};
        // Asked directly and not through type_at, because the caller needs the size as well.
        auto status = m_install.status(names);
        if (!status)
            return std::unexpected(PlanFailure{path, status.error()});
        if (status->type == EntryType::Directory) {
            m_remove.insert(path);
            return os::EntryStatus{};
        }
        return *status;
    }

    std::expected<void, PlanFailure> plan_folders()
    {
        for (const auto& path : m_release_folders) {
            auto names = split_path(path);
            auto clear = clear_way(names);
            if (!clear)
                return std::unexpected(clear.error());
            // Below a missing or outgoing parent nothing is looked up: the folder counts as
            // missing and is listed as new.
            auto type = *clear ? type_at(names, names.size()) : EntryType::None;
            if (!type)
                return std::unexpected(type.error());
            if (*type == EntryType::Directory)
                continue;
            if (*type != EntryType::None && !m_files.contains(path))
                m_remove.insert(path);
            // The set is sorted, so a parent is listed before what is inside it: "a" before "a/b".
            m_plan.journal.new_folders.push_back(path);
        }
        for (const auto& path : m_folder_entries) {
            if (!m_files.contains(path))
                m_plan.journal.folders.push_back(path);
        }
        return {};
    }

    // These paths are not leftovers: a file, folder, manifest or archive of the new release takes
    // the place.
    bool kept_by_release(const std::string& path) const
    {
        return m_files.contains(path) || m_release_folders.contains(path) || path == manifest_name ||
               path == m_input.archive_name;
    }

    std::expected<void, PlanFailure> remove_old_files()
    {
        for (const auto& [path, entry] : m_base) {
            if (kept_by_release(path))
                continue;
            if (auto removed = remove_if_there(path); !removed)
                return removed;
        }
        // The old archive does not list itself, so it is handled apart. An update from old.zip to
        // new.zip removes old.zip; under an unchanged name it is left to the replace list.
        const std::string& kept_archive = m_input.base_name;
        if (!kept_archive.empty() && !kept_by_release(kept_archive))
            return remove_if_there(kept_archive);
        return {};
    }

    std::expected<void, PlanFailure> remove_if_there(const std::string& path)
    {
        auto names = split_path(path);
        auto clear = clear_way(names);
        if (!clear)
            return std::unexpected(clear.error());
        // The old file is already gone, or goes with the link or file found above it.
        if (!*clear)
            return {};
        auto type = type_at(names, names.size());
        if (!type)
            return std::unexpected(type.error());
        if (*type != EntryType::None)
            m_remove.insert(path);
        return {};
    }

    // Everything below the folder at `names` that the new release does not hold.
    std::expected<void, PlanFailure> wipe(const std::vector<std::string>& names, const std::string& path)
    {
        auto items = m_install.list(names);
        if (!items)
            return std::unexpected(PlanFailure{path, items.error()});
        for (const auto& item : *items) {
            std::string below = path.empty() ? item.name : path + "/" + item.name;
            // At the top level these two are left out because the replace list always ends with
            // them and moves what stood there to the backup.
            if (path.empty() && (below == manifest_name || below == m_input.archive_name))
                continue;
            // Goes down only into folders the release shares; another folder is removed as one
            // path, whatever it holds. A link with a shared folder's name is not a Directory, so
            // it falls to the second branch.
            if (item.type == EntryType::Directory && m_release_folders.contains(below)) {
                auto inner = names;
                inner.push_back(item.name);
                if (auto wiped = wipe(inner, below); !wiped)
                    return wiped;
            } else if (item.type == EntryType::Directory || !m_files.contains(below)) {
                m_remove.insert(below);
            }
        }
        return {};
    }

    // Whether the installed file's bytes are the entry's, by their CRC-32.
    bool holds(const std::string& path, const zip::Entry& entry)
    {
        // A file that cannot be opened or read answers false, which costs an unpacking but does
        // not fail the plan.
        auto file = m_install.open_for_reading(split_path(path));
        if (!file)
            return false;
        if (!m_buffer)
            m_buffer = std::make_unique_for_overwrite<std::byte[]>(check_buffer_size);
        os::advise_sequential(file->get());
        std::uint32_t crc = 0;
        std::uint64_t read = 0;
        for (;;) {
            auto n = os::read_some(file->get(), std::span(m_buffer.get(), check_buffer_size));
            if (!n)
                return false;
            if (*n == 0)
                break;
            read += *n;
            if (m_input.on_checked)
                m_input.on_checked(*n);
            // A file that grew since it was looked at is not the entry's.
            if (read > entry.uncompressed_size)
                return false;
            crc = zip::crc32(crc, m_buffer.get(), *n);
        }
        // The length must match as well, which catches a file cut short since its size was looked
        // up. An empty file leaves the CRC at 0, the CRC-32 of no bytes, and so matches an empty
        // entry.
        return read == entry.uncompressed_size && crc == entry.crc32;
    }

    void finish_journal()
    {
        // A path inside a folder that goes whole goes with it.
        for (const auto& path : m_remove) {
            bool inside = false;
            // Tries each parent in turn: for "a/b/c", "a" and then "a/b". Comparing with the
            // previous path of the sorted set would not do, as "a-b" sorts between "a" and "a/c".
            for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                if (m_remove.contains(path.substr(0, slash))) {
                    inside = true;
                    break;
                }
            }
            if (!inside)
                m_plan.journal.remove.push_back(path);
        }
        for (const auto& path : m_order) {
            if (m_staged_paths.contains(path))
                m_plan.journal.replace.push_back(path);
        }
        // Taken before the archive and the manifest join the list, so that it counts the unpacked
        // files alone.
        m_plan.written = m_plan.journal.replace.size();
        // The manifest last: it names the release once every file of it is in place.
        m_plan.journal.replace.push_back(m_input.archive_name);
        m_plan.journal.replace.emplace_back(manifest_name);
        // A folder that goes whole counts as one path.
        m_plan.removed = m_plan.journal.remove.size();
    }

    const PlanInput& m_input;
    const os::TreeWriter& m_install;
    Plan m_plan;
    std::map<std::string, std::size_t> m_files;
    std::vector<std::string> m_order;
    std::set<std::string> m_release_folders;
    // Folders with an entry of their own; m_release_folders also holds those known only from the
    // path of something inside them.
    std::set<std::string> m_folder_entries;
    // Points at entries inside the base archive; empty when there is no base.
    std::map<std::string, const zip::Entry*> m_base;
    std::set<std::string> m_staged_paths;
    std::set<std::string> m_remove;
    std::map<std::string, EntryType> m_known; // what stands at paths looked at, by path
    std::unique_ptr<std::byte[]> m_buffer;
};

} // namespace

std::expected<Plan, PlanFailure> make_plan(const PlanInput& input, const os::TreeWriter& install)
{
    Planner planner(input, install);
    return planner.run();
}

} // namespace qv::install
