#include "zip/to_folder.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "log/log.hpp"
#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/path.hpp"
#include "os/tree_writer.hpp"
#include "zip/flusher.hpp"
#include "zip/names.hpp"

namespace qv::zip {
namespace {

// Entry data reaches each file through a copy buffer of this size: large writes cost
// far fewer system calls than 8 KiB ones, and the one buffer keeps memory flat.
constexpr std::size_t copy_buffer_size = 1024 * 1024;

constexpr std::uint32_t type_mask = 0170000;
constexpr std::uint32_t regular_type = 0100000;
constexpr std::uint32_t link_type = 0120000;

// The longest link target the system takes (PATH_MAX).
constexpr std::size_t max_link_target = 4096;
// Links followed while a target is judged, as the kernel's own limit.
constexpr int max_links_followed = 40;

constexpr const char* link_leaves = "the link leads outside the folder";

// Our Linux counterpart of Windows running any file.
bool wants_execute(const Entry& entry)
{
    auto mode = entry.unix_mode();
    if (!mode)
        return false;
    auto type = *mode & type_mask;
    return (type == regular_type || type == 0) && (*mode & 0111) != 0;
}

bool is_link(const Entry& entry)
{
    auto mode = entry.unix_mode();
    return mode && (*mode & type_mask) == link_type;
}

std::string joined(std::span<const std::string> names)
{
    std::string path;
    for (const auto& name : names) {
        if (!path.empty())
            path += '/';
        path += name;
    }
    return path;
}

class Writer {
public:
    Writer(const Archive& archive, const std::filesystem::path& folder, const FolderOptions& options)
        : m_archive(archive), m_folder(folder), m_options(options)
    {
    }

    std::expected<std::vector<std::filesystem::path>, FolderError> run()
    {
        // The private policy is for files about to be run: a link in the way there means
        // someone has been at the folder, and the call fails rather than clean up after them.
        auto links = m_options.modes == FileModes::OwnerOnly ? os::LinkInTheWay::Refuse : os::LinkInTheWay::Replace;
        auto tree = os::TreeWriter::open(m_folder, links);
        if (!tree)
            return std::unexpected(FolderError{Step::CreateFolder, {}, {}, m_folder, tree.error(), {}});
        m_tree.emplace(std::move(*tree));
        for (std::size_t i = 0; i < m_archive.size(); ++i) {
            if (auto done = write_entry(i); !done)
                return std::unexpected(std::move(done.error()));
            if (m_options.durability == Durability::Synced && m_flusher.failed())
                break;
        }
        if (auto made = make_links(); !made)
            return std::unexpected(std::move(made.error()));
        if (m_options.durability == Durability::Synced) {
            if (auto flushed = m_flusher.finish(synced_folders(), outer_folder()); !flushed) {
                const auto& [path, system] = flushed.error();
                std::string relative = os::path_to_utf8(path.lexically_relative(m_folder));
                return std::unexpected(FolderError{FolderError::Step::Sync, {}, relative, path, system, {}});
            }
        }
        return std::move(m_files);
    }

private:
    using Step = FolderError::Step;

    struct Link {
        std::string target;
        std::size_t index; // of the entry that says so
        // A link entry left out by FolderOptions::include is as the folder has it.
        enum Where { ToMake, InFolder } where;
    };

    std::unexpected<FolderError> fail(Step step, const std::filesystem::path& path, std::error_code system = {},
                                      std::string reason = {}) const
    {
        return std::unexpected(FolderError{step, m_entry->name, m_relative, path, system, std::move(reason)});
    }

    std::expected<void, FolderError> write_entry(std::size_t index)
    {
        m_entry = &m_archive.entry(index);
        m_relative = relative_path(m_entry->name);
        if (m_options.include && !m_options.include(index))
            return pass_over(index);
        auto reader = m_archive.open_entry(index);
        if (!reader)
            return fail(Step::OpenEntry, {}, {}, reader.error().message);
        if (m_relative.empty()) {
            // Data with nowhere to go would be lost without a word.
            if (m_entry->compressed_size > 0 || m_entry->uncompressed_size > 0)
                return fail(Step::RefusedName, {}, {}, "the entry holds data but no name to write it under");
            return {};
        }
        split_names();
        for (const auto& name : m_names) {
            if (!os::is_plain_name(name))
                return fail(Step::RefusedName, {}, {}, "this system reads the name as a device or a stream");
        }
        std::filesystem::path output = m_folder / os::path_from_utf8(m_relative);
        if (!m_options.log_target.empty() && log::enabled(log::Level::Trace))
            log::trace(m_options.log_target, "Extracting " + m_entry->name + " to " + os::path_to_utf8(output));
        forget_links_on_the_way();
        if (m_options.durability == Durability::Synced)
            note_folders();
        if (m_entry->is_directory()) {
            // A folder holds no data, but what an entry carries is checked like any
            // other's, so that a damaged archive does not pass for a whole one.
            if (auto checked = drain(*reader, output); !checked)
                return checked;
            return make_folder();
        }
        // The private policy makes files and folders only: a link entry is a plain file there.
        if (is_link(*m_entry) && m_options.modes != FileModes::OwnerOnly)
            return note_link(index, *reader, output);
        return write_file(*reader, output);
    }

    // Reads the entry to its end, which checks its sizes and CRC-32, and keeps nothing.
    std::expected<void, FolderError> drain(EntryReader& reader, const std::filesystem::path& output)
    {
        char block[4096];
        for (;;) {
            auto n = reader.read(std::as_writable_bytes(std::span(block)));
            if (!n)
                return fail(Step::ReadEntry, output, {}, n.error().message);
            if (*n == 0)
                return {};
        }
    }

    // A failure of the tree writer, at the folder or the file it concerns.
    std::unexpected<FolderError> fail_at(const os::TreeError& error, Step step)
    {
        if (error.depth < m_names.size())
            step = Step::CreateFolder;
        auto names = std::span<const std::string>(m_names).first(std::min(error.depth, m_names.size()));
        return fail(step, m_folder / os::path_from_utf8(joined(names)), error.system);
    }

    std::expected<void, FolderError> make_folder()
    {
        if (auto made = m_tree->make_folders(m_names); !made)
            return fail_at(made.error(), Step::CreateFolder);
        return {};
    }

    // What stands at the entry's path and above it is about to be a real folder, file or
    // a new link: links the archive made there are no longer the ones to follow.
    void forget_links_on_the_way()
    {
        if (m_links.empty())
            return;
        std::string path;
        for (const auto& name : m_names) {
            if (!path.empty())
                path += '/';
            path += name;
            m_links.erase(path);
        }
    }

    // Whether `target`, read from the link's folder, stays below the top folder, with the
    // links this archive made on the way followed as the system would follow them.
    bool stays_inside(std::vector<std::string>& at, std::string_view target, int& followed) const
    {
        while (!target.empty()) {
            std::size_t slash = target.find('/');
            std::string_view name = target.substr(0, slash);
            target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
            if (name.empty() || name == ".")
                continue;
            if (name == "..") {
                if (at.empty())
                    return false;
                at.pop_back();
                continue;
            }
            at.emplace_back(name);
            auto link = m_links.find(joined(at));
            if (link == m_links.end())
                continue;
            if (++followed > max_links_followed)
                return false;
            at.pop_back();
            if (!stays_inside(at, link->second.target, followed))
                return false;
        }
        return true;
    }

    // An entry left out stays as the folder has it: a file or folder there now stands
    // where an earlier link of the archive may have been, and a link is as the archive says.
    std::expected<void, FolderError> pass_over(std::size_t index)
    {
        if (m_relative.empty())
            return {};
        split_names();
        forget_links_on_the_way();
        if (!is_link(*m_entry) || m_options.modes == FileModes::OwnerOnly)
            return {};
        auto reader = m_archive.open_entry(index);
        if (!reader)
            return fail(Step::OpenEntry, {}, {}, reader.error().message);
        auto target = read_target(*reader, m_folder / os::path_from_utf8(m_relative));
        if (!target)
            return std::unexpected(std::move(target.error()));
        m_links[m_relative] = Link{std::move(*target), index, Link::InFolder};
        return {};
    }

    void split_names()
    {
        m_names.clear();
        for (std::string_view rest = m_relative; !rest.empty();) {
            std::size_t slash = rest.find('/');
            m_names.emplace_back(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
    }

    std::expected<std::string, FolderError> read_target(EntryReader& reader, const std::filesystem::path& output)
    {
        std::string target;
        char block[1024];
        for (;;) {
            auto n = reader.read(std::as_writable_bytes(std::span(block)));
            if (!n)
                return fail(Step::ReadEntry, output, {}, n.error().message);
            if (*n == 0)
                break;
            target.append(block, *n);
            if (target.size() > max_link_target)
                return fail(Step::RefusedLink, output, {}, "the link's target is too long");
        }
        return target;
    }

    // Whether the link at `names`, holding `target`, stays below the top folder with the
    // archive's links as they stand now.
    bool leads_inside(std::span<const std::string> names, const std::string& target) const
    {
        std::vector<std::string> at(names.begin(), names.end() - 1);
        int followed = 0;
        return !target.empty() && target.front() != '/' && target.find('\0') == std::string::npos &&
               stays_inside(at, target, followed);
    }

    // A link is judged when its entry comes, against the links made so far, and made only
    // once every entry is written: a later entry may put a link, a folder or a file where
    // a link went through, and only the tree the archive leaves tells where it leads.
    std::expected<void, FolderError> note_link(std::size_t index, EntryReader& reader,
                                               const std::filesystem::path& output)
    {
        auto read = read_target(reader, output);
        if (!read)
            return std::unexpected(std::move(read.error()));
        if (!leads_inside(m_names, *read))
            return fail(Step::RefusedLink, output, {}, link_leaves);
        m_links[m_relative] = Link{std::move(*read), index, Link::ToMake};
        if (m_options.on_written)
            m_options.on_written(m_entry->uncompressed_size);
        if (m_seen.insert(output.native()).second)
            m_files.push_back(output);
        return {};
    }

    // The archive's links that stand at the end, each judged against all the others, in
    // the order of their entries; none is made unless every one stays inside.
    std::expected<void, FolderError> make_links()
    {
        std::vector<std::pair<std::string, const Link*>> links;
        for (const auto& [relative, link] : m_links)
            links.emplace_back(relative, &link);
        std::sort(links.begin(), links.end(),
                  [](const auto& a, const auto& b) { return a.second->index < b.second->index; });
        for (const auto& [relative, link] : links) {
            at_link(relative, *link);
            if (!leads_inside(m_names, link->target))
                return fail(Step::RefusedLink, m_folder / os::path_from_utf8(relative), {}, link_leaves);
        }
        for (const auto& [relative, link] : links) {
            if (link->where == Link::InFolder)
                continue;
            at_link(relative, *link);
            if (auto made = m_tree->create_link(m_names, link->target); !made) {
                std::filesystem::path output = m_folder / os::path_from_utf8(relative);
                if (made.error().system == std::errc::operation_not_supported)
                    return fail(Step::RefusedLink, output, {}, "this system does not make links from an archive");
                return fail_at(made.error(), Step::CreateFile);
            }
        }
        return {};
    }

    // The link's entry becomes the one a failure names.
    void at_link(const std::string& relative, const Link& link)
    {
        m_entry = &m_archive.entry(link.index);
        m_relative = relative;
        split_names();
    }

    std::expected<void, FolderError> write_file(EntryReader& reader, const std::filesystem::path& output)
    {
        auto file = m_tree->create_file(m_names, new_file());
        if (!file)
            return fail_at(file.error(), Step::CreateFile);
        if (!m_buffer)
            m_buffer = std::make_unique_for_overwrite<std::byte[]>(copy_buffer_size);
        std::uint64_t written = 0;
        for (bool ended = false; !ended;) {
            // The buffer is filled before it is written: a decoder hands over a block at a time.
            std::size_t filled = 0;
            while (filled < copy_buffer_size) {
                auto n = reader.read(std::span(m_buffer.get() + filled, copy_buffer_size - filled));
                if (!n) {
                    // Damaged data leaves the bytes produced before it in the file.
                    (void)os::write_all(file->get(), std::span(m_buffer.get(), filled));
                    return fail(Step::ReadEntry, output, {}, n.error().message);
                }
                if (*n == 0) {
                    ended = true;
                    break;
                }
                filled += *n;
            }
            if (auto put = os::write_all(file->get(), std::span(m_buffer.get(), filled)); !put)
                return fail(Step::WriteFile, output, put.error());
            if (m_options.durability == Durability::Synced)
                os::start_writeback(file->get(), written, filled);
            written += filled;
            if (m_options.on_written)
                m_options.on_written(filled);
        }
        if (m_options.durability == Durability::Synced)
            m_flusher.add_file(std::move(*file), output); // which closes it, and reports a failed close
        else if (auto closed = file->close())
            return fail(Step::WriteFile, output, closed);
        // An archive may name a file twice; it is listed once. A set, since games hold
        // thousands of files and comparing paths one by one grew with their square.
        if (m_seen.insert(output.native()).second)
            m_files.push_back(output);
        return {};
    }

    // The folders below the top one that the entry's path goes through, and the entry
    // itself if it is a folder: any of them may have got a new name.
    void note_folders()
    {
        auto up = [](std::string_view path) {
            std::size_t slash = path.find_last_of('/');
            return path.substr(0, slash == std::string_view::npos ? 0 : slash);
        };
        std::string_view relative = m_entry->is_directory() ? std::string_view(m_relative) : up(m_relative);
        while (!relative.empty() && m_folders.emplace(relative).second)
            relative = up(relative);
    }

    std::vector<std::filesystem::path> synced_folders() const
    {
        std::vector<std::filesystem::path> folders{m_folder};
        for (const auto& relative : m_folders)
            folders.push_back(m_folder / os::path_from_utf8(relative));
        return folders;
    }

    // The folder that holds the top one: the caller may just have made the top folder.
    std::filesystem::path outer_folder() const
    {
        std::filesystem::path top = m_folder.has_filename() ? m_folder : m_folder.parent_path();
        std::filesystem::path outer = top.parent_path();
        return outer.empty() ? std::filesystem::path(".") : outer;
    }

    os::NewFile new_file() const
    {
        if (m_options.modes == FileModes::OwnerOnly)
            return os::NewFile::OwnerOnly;
        return wants_execute(*m_entry) ? os::NewFile::Executable : os::NewFile::Shared;
    }

    const Archive& m_archive;
    const std::filesystem::path& m_folder;
    const FolderOptions& m_options;
    const Entry* m_entry = nullptr;
    std::string m_relative;
    std::vector<std::string> m_names; // m_relative's names
    std::optional<os::TreeWriter> m_tree;
    // The archive's links so far, by path below the folder: an entry at or below a
    // link's path takes its place.
    std::unordered_map<std::string, Link> m_links;
    std::unique_ptr<std::byte[]> m_buffer;
    std::vector<std::filesystem::path> m_files;
    std::unordered_set<std::filesystem::path::string_type> m_seen;
    std::unordered_set<std::string> m_folders; // relative paths, for Durability::Synced
    Flusher m_flusher;
};

} // namespace

std::uint64_t declared_size(const Archive& archive)
{
    std::uint64_t total = 0;
    for (const auto& entry : archive.entries()) {
        if (!entry.is_directory())
            total += entry.uncompressed_size;
    }
    return total;
}

std::expected<std::vector<std::filesystem::path>, FolderError>
extract_to_folder(const Archive& archive, const std::filesystem::path& folder, const FolderOptions& options)
{
    Writer writer(archive, folder, options);
    return writer.run();
}

} // namespace qv::zip
