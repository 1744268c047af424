#include "zip/to_folder.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "log/log.hpp"
#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/path.hpp"
#include "zip/flusher.hpp"
#include "zip/names.hpp"

namespace qv::zip {
namespace {

// Entry data reaches each file through a copy buffer of this size: large writes cost
// far fewer system calls than 8 KiB ones, and the one buffer keeps memory flat.
constexpr std::size_t copy_buffer_size = 1024 * 1024;

constexpr std::uint32_t type_mask = 0170000;
constexpr std::uint32_t regular_type = 0100000;

// Our Linux counterpart of Windows running any file.
bool wants_execute(const Entry& entry)
{
    auto mode = entry.unix_mode();
    if (!mode)
        return false;
    auto type = *mode & type_mask;
    return (type == regular_type || type == 0) && (*mode & 0111) != 0;
}

bool is_there(const std::filesystem::path& path)
{
    auto status = os::entry_status(path);
    return status && status->type != os::EntryType::None;
}

class Writer {
public:
    Writer(const Archive& archive, const std::filesystem::path& folder, const FolderOptions& options)
        : m_archive(archive), m_folder(folder), m_options(options)
    {
    }

    std::expected<std::vector<std::filesystem::path>, FolderError> run()
    {
        for (std::size_t i = 0; i < m_archive.size(); ++i) {
            if (auto done = write_entry(i); !done)
                return std::unexpected(std::move(done.error()));
            if (m_options.durability == Durability::Synced && m_flusher.failed())
                break;
        }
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

    std::unexpected<FolderError> fail(Step step, const std::filesystem::path& path, std::error_code system = {},
                                      std::string reason = {}) const
    {
        return std::unexpected(FolderError{step, m_entry->name, m_relative, path, system, std::move(reason)});
    }

    std::expected<void, FolderError> write_entry(std::size_t index)
    {
        m_entry = &m_archive.entry(index);
        m_relative = relative_path(m_entry->name);
        auto reader = m_archive.open_entry(index);
        if (!reader)
            return fail(Step::OpenEntry, {}, {}, reader.error().message);
        if (m_relative.empty())
            return {};
        for (std::string_view rest = m_relative; !rest.empty();) {
            std::size_t slash = rest.find('/');
            if (!os::is_plain_name(rest.substr(0, slash)))
                return fail(Step::RefusedName, {}, {}, "this system reads the name as a device or a stream");
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
        std::filesystem::path output = m_folder / os::path_from_utf8(m_relative);
        if (!m_options.log_target.empty() && log::enabled(log::Level::Trace))
            log::trace(m_options.log_target, "Extracting " + m_entry->name + " to " + os::path_to_utf8(output));
        if (m_options.durability == Durability::Synced)
            note_folders();
        if (m_entry->is_directory())
            return make_folder(output);
        return write_file(*reader, output);
    }

    std::expected<void, FolderError> make_folder(const std::filesystem::path& folder) const
    {
        if (auto made = os::create_folders(folder); !made)
            return fail(Step::CreateFolder, folder, made.error());
        return {};
    }

    std::expected<void, FolderError> write_file(EntryReader& reader, const std::filesystem::path& output)
    {
        std::filesystem::path parent = output.parent_path();
        if (!parent.empty() && !is_there(parent)) {
            if (auto made = make_folder(parent); !made)
                return made;
        }
        auto file = open_output(output);
        if (!file)
            return fail(Step::CreateFile, output, file.error());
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

    std::expected<os::Handle, std::error_code> open_output(const std::filesystem::path& output) const
    {
        using std::filesystem::perms;
        os::OpenOptions options{.access = os::Access::Write, .creation = os::Creation::CreateOrTruncate};
        if (m_options.modes == FileModes::OwnerOnly) {
            options.permissions = perms::owner_read | perms::owner_write;
            options.final_link = os::FinalLink::Refuse;
            return os::open_file(output, options);
        }
        bool executable = wants_execute(*m_entry);
        if (executable)
            options.permissions = perms::all;
        auto file = os::open_file(output, options);
        if (!file || !executable)
            return file;
        // A file that existed keeps its mode through the truncation; set the bits explicitly.
        if (auto made = os::make_executable(file->get()); !made)
            return std::unexpected(made.error());
        return file;
    }

    const Archive& m_archive;
    const std::filesystem::path& m_folder;
    const FolderOptions& m_options;
    const Entry* m_entry = nullptr;
    std::string m_relative;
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
