#include "commands/extract.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/progress.hpp"
#include "commands/unique_fd.hpp"
#include "log/log.hpp"
#include "os/shell_open.hpp"
#include "zip/archive.hpp"
#include "zip/names.hpp"

namespace qv {
namespace {

// The extraction's own log target for its debug and trace records.
constexpr std::string_view extract_target = "qv::extract";

// Entry data reaches each file through a copy buffer of this size: large writes cost
// far fewer system calls than 8 KiB ones, and the one buffer keeps memory flat.
constexpr std::size_t copy_buffer_size = 1024 * 1024;

std::string in_quotes(std::string_view path) { return "'" + std::string(path) + "'"; }

// A failure: the text goes to the page, the operating system's cause only to the log.
CommandResult failure(std::string text, int error = 0)
{
    if (error != 0)
        log::error(extract_target, text + ": " + std::strerror(error));
    return std::unexpected(std::move(text));
}

// An output file; closing it is checked, since a write may only fail there.
class OutputFile {
public:
    explicit OutputFile(int fd) : m_fd(fd) {}
    ~OutputFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int get() const { return m_fd; }
    bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool write_all(int fd, const std::byte* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The process's umask, read without changing it (umask() cannot be read without a
// write, which would race with other threads creating files).
mode_t current_umask()
{
    mode_t mask = 022;
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        std::fclose(f);
    }
    return mask;
}

// Our Linux counterpart of Windows running any file: an entry made on a Unix host as a
// regular file with execute bits is written executable. Links, devices and the rest of
// the mode (setuid, setgid, sticky) are never applied.
bool wants_execute(const zip::Entry& entry)
{
    auto mode = entry.unix_mode();
    if (!mode)
        return false;
    auto type = *mode & S_IFMT;
    return (type == S_IFREG || type == 0) && (*mode & 0111) != 0;
}

// The uncompressed bytes that the files of the archive hold, as declared.
std::uint64_t total_size(const zip::Archive& archive)
{
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        const auto& entry = archive.entry(i);
        if (!entry.is_directory())
            total += entry.uncompressed_size;
    }
    return total;
}

// Writes everything below `folder` (files, their data, the folder entries) to the
// disk. One syncfs of the destination's file system: a game of thousands of files
// would wait for one journal commit per file with fsync.
CommandResult make_durable(const std::string& folder)
{
    UniqueFd destination(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destination.is_open() || ::syncfs(destination.get()) != 0)
        return failure("Failed to write the unpacked files to disk in " + in_quotes(folder), errno);
    return Json(nullptr);
}

class Extraction {
public:
    Extraction(const ExtractArgs& args, const zip::Archive& archive, EventSink& events)
        : m_args(args), m_archive(archive), m_progress(events, "UNZIP_PROGRESS", total_size(archive))
    {
    }

    CommandResult run()
    {
        for (std::size_t i = 0; i < m_archive.size(); ++i) {
            auto result = extract_entry(m_archive.entry(i), i);
            if (!result)
                return result;
        }
        return Json(nullptr);
    }

    void finish() { m_progress.finish(); }

private:
    CommandResult extract_entry(const zip::Entry& entry, std::size_t index)
    {
        // Every entry is opened, even one that is skipped below, so an encrypted or
        // unsupported entry ends the call wherever it stands.
        auto reader = m_archive.open_entry(index);
        if (!reader)
            return failure("Failed to open the entry " + in_quotes(entry.name) + ": " + reader.error().message);
        std::string relative = zip::relative_path(entry.name);
        if (relative.empty())
            return Json(nullptr);
        std::filesystem::path output = std::filesystem::path(m_args.desc) / relative;
        log::trace(extract_target, "Extracting " + entry.name + " to " + output.string());
        if (entry.is_directory())
            return make_folder(output);
        return write_file(entry, *reader, output);
    }

    static CommandResult make_folder(const std::filesystem::path& folder)
    {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec || !std::filesystem::is_directory(folder, ec))
            return failure("Failed to create the folder " + in_quotes(folder.string()), ec ? ec.value() : ENOTDIR);
        return Json(nullptr);
    }

    CommandResult write_file(const zip::Entry& entry, zip::EntryReader& reader, const std::filesystem::path& output)
    {
        std::filesystem::path parent = output.parent_path();
        if (!parent.empty() && !exists(parent.string())) {
            auto made = make_folder(parent);
            if (!made)
                return made;
        }
        bool executable = wants_execute(entry);
        OutputFile file(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0777 : 0666));
        if (file.get() < 0)
            return failure("Failed to create the file " + in_quotes(output.string()), errno);
        if (executable) {
            // A file that existed keeps its mode through O_TRUNC; set the bits explicitly.
            if (!m_umask)
                m_umask = current_umask();
            if (::fchmod(file.get(), 0777 & ~*m_umask) != 0)
                return failure("Failed to create the file " + in_quotes(output.string()), errno);
        }
        if (!m_buffer)
            m_buffer = std::make_unique_for_overwrite<std::byte[]>(copy_buffer_size);
        off_t written = 0;
        for (bool ended = false; !ended;) {
            // The buffer is filled before it is written: a decoder hands over a block at a time.
            std::size_t filled = 0;
            while (filled < copy_buffer_size) {
                auto n = reader.read(std::span(m_buffer.get() + filled, copy_buffer_size - filled));
                if (!n) {
                    // Damaged data leaves the bytes produced before it in the file.
                    write_all(file.get(), m_buffer.get(), filled);
                    return failure("Failed to extract " + in_quotes(entry.name) + ": " + n.error().message);
                }
                if (*n == 0) {
                    ended = true;
                    break;
                }
                filled += *n;
            }
            if (!write_all(file.get(), m_buffer.get(), filled))
                return failure("Failed to write the file " + in_quotes(output.string()), errno);
            // Starts writing the piece to the disk now, so the sync at the end finds
            // little left to wait for.
            ::sync_file_range(file.get(), written, static_cast<off_t>(filled), SYNC_FILE_RANGE_WRITE);
            written += static_cast<off_t>(filled);
            m_progress.advance(filled);
        }
        if (!file.close())
            return failure("Failed to write the file " + in_quotes(output.string()), errno);
        return Json(nullptr);
    }

    const ExtractArgs& m_args;
    const zip::Archive& m_archive;
    ProgressReporter m_progress;
    std::unique_ptr<std::byte[]> m_buffer;
    std::optional<mode_t> m_umask;
};

} // namespace

CommandResult extract_file(const ExtractArgs& args, EventSink& events)
{
    log::info(log::own_target, args.path + " " + args.desc);

    int fd = ::open(args.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failure("Failed to open the archive file " + in_quotes(args.path), errno);
    auto source = zip::FileSource::adopt(os::Handle(fd));
    if (!source)
        return failure("Failed to open the archive file " + in_quotes(args.path) + ": " + source.error().message);

    // Only the destination itself is created, never its parent.
    if (!exists(args.desc) && ::mkdir(args.desc.c_str(), 0777) != 0)
        return failure("Failed to create the destination folder " + in_quotes(args.desc), errno);

    {
        auto archive = zip::Archive::open(std::move(*source));
        if (!archive)
            return failure("Failed to read the archive " + in_quotes(args.path) + ": " + archive.error().message);
        log::debug(extract_target, "Extracting to " + args.desc);
        Extraction extraction(args, *archive, events);
        auto extracted = extraction.run();
        if (!extracted)
            return extracted;
        log::debug(extract_target, "Extracted " + std::to_string(archive->size()) + " files");
        // "UNZIP_DONE" tells the page that the game is installed: after a power loss it
        // must still be whole on disk.
        if (auto durable = make_durable(args.desc); !durable)
            return durable;
        extraction.finish();
    } // The archive file is closed here, before the event.

    if (!events.emit("UNZIP_DONE", Json{{"appPath", args.path}}))
        return failure("Failed to emit the UNZIP_DONE event");
    return Json(nullptr);
}

CommandResult extract_file2(const OpenArgs& args, const ShellOpenScope& scope)
{
    log::info(log::own_target, args.path);
    if (!scope.allows(args.path))
        return failure("Path not allowed by the shell-open scope: " + in_quotes(args.path));
    auto opened = os::shell_open(args.path);
    if (!opened) {
        log::error(extract_target, "Failed to open " + in_quotes(args.path) + ": " + opened.error());
        return std::unexpected("Failed to open " + in_quotes(args.path));
    }
    return Json(nullptr);
}

} // namespace qv
