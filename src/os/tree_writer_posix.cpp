#include "os/tree_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file.hpp"

#include "os/posix/beneath.hpp"
#include "os/posix/fd.hpp"

namespace qv::os {

using posix::fd;

namespace {

// Another process that keeps putting things in the way wins after this many rounds.
constexpr int attempts = 4;

std::error_code code(int error) { return std::error_code(error, std::generic_category()); }

EntryType type_of(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryType::Regular;
    if (S_ISDIR(mode))
        return EntryType::Directory;
    if (S_ISLNK(mode))
        return EntryType::Link;
    return EntryType::Other;
}

// The folder that holds the last of `names`, below `top`, no link followed on the way.
std::expected<Handle, int> folder_above(int top, std::span<const std::string> names)
{
    return beneath::open(top, names.first(names.size() - 1), O_PATH | O_DIRECTORY);
}

// The process's umask, read without changing it: umask() cannot be read without a
// write, which would race with other threads creating files.
mode_t read_umask()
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

bool is_link_at(int dir, const std::string& name)
{
    struct stat info {};
    return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Removes the link `name` in `dir` (not what it names) where the policy lets it go.
// Failure: the errno value.
int clear_link(int dir, const std::string& name, LinkInTheWay links)
{
    if (links == LinkInTheWay::Refuse || !is_link_at(dir, name))
        return ELOOP;
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

// The folder `name` in `dir`, made when missing. Failure: the errno value.
std::expected<Handle, int> enter(int dir, const std::string& name, LinkInTheWay links)
{
    for (int i = 0; i < attempts; ++i) {
        auto opened = beneath::open(dir, std::span(&name, 1), O_PATH | O_DIRECTORY);
        if (opened)
            return std::move(*opened);
        int error = opened.error();
        if (error == ENOENT) {
            if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(errno);
        } else if (error == ELOOP) {
            if (int cleared = clear_link(dir, name, links))
                return std::unexpected(cleared);
        } else {
            return std::unexpected(error);
        }
    }
    return std::unexpected(ELOOP);
}

} // namespace

std::expected<TreeWriter, std::error_code> TreeWriter::open(const std::filesystem::path& folder, LinkInTheWay links)
{
    int opened;
    do
        opened = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    if (opened < 0)
        return std::unexpected(posix::last_error());
    TreeWriter writer;
    writer.m_links = links;
    writer.m_top = Handle(opened);
    writer.m_path = folder;
    writer.m_umask = read_umask();
    return writer;
}

std::expected<NativeHandle, TreeError> TreeWriter::parent_of(std::span<const std::string> names)
{
    auto above = names.first(names.size() - 1);
    if (above.empty())
        return m_top.get();
    if (m_parent.is_open() && std::ranges::equal(above, m_parent_names))
        return m_parent.get();
    m_parent.reset();
    m_parent_names.clear();
    Handle current;
    int at = fd(m_top);
    for (std::size_t i = 0; i < above.size(); ++i) {
        auto next = enter(at, above[i], m_links);
        if (!next)
            return std::unexpected(TreeError{code(next.error()), i + 1});
        current = std::move(*next);
        at = fd(current);
    }
    m_parent = std::move(current);
    m_parent_names.assign(above.begin(), above.end());
    return m_parent.get();
}

std::expected<void, TreeError> TreeWriter::make_folders(std::span<const std::string> names)
{
    if (names.empty())
        return {};
    auto parent = parent_of(names);
    if (!parent)
        return std::unexpected(parent.error());
    auto folder = enter(fd(*parent), names.back(), m_links);
    if (!folder)
        return std::unexpected(TreeError{code(folder.error()), names.size()});
    return {};
}

std::expected<Handle, TreeError> TreeWriter::create_file(std::span<const std::string> names, NewFile kind)
{
    auto parent = parent_of(names);
    if (!parent)
        return std::unexpected(parent.error());
    mode_t mode = kind == NewFile::Executable ? 0777 : kind == NewFile::OwnerOnly ? 0600 : 0666;
    auto fail = [&](int error) { return std::unexpected(TreeError{code(error), names.size()}); };
    for (int i = 0; i < attempts; ++i) {
        // O_NONBLOCK: a FIFO planted in the way fails instead of holding the call.
        auto file = beneath::open(fd(*parent), names.last(1), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, mode);
        if (!file) {
            if (file.error() != ELOOP)
                return fail(file.error());
            if (int cleared = clear_link(fd(*parent), names.back(), m_links))
                return fail(cleared);
            continue;
        }
        // A file that existed keeps its mode through the truncation: set the bits explicitly.
        if (kind == NewFile::Executable && ::fchmod(fd(*file), 0777 & ~m_umask) != 0)
            return fail(errno);
        return std::move(*file);
    }
    return fail(ELOOP);
}

std::expected<void, TreeError> TreeWriter::create_link(std::span<const std::string> names, const std::string& target)
{
    auto parent = parent_of(names);
    if (!parent)
        return std::unexpected(parent.error());
    int dir = fd(*parent);
    const std::string& name = names.back();
    auto fail = [&](int error) { return std::unexpected(TreeError{code(error), names.size()}); };
    for (int i = 0; i < attempts; ++i) {
        if (::symlinkat(target.c_str(), dir, name.c_str()) == 0)
            return {};
        if (errno != EEXIST)
            return fail(errno);
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return fail(errno);
        }
        if (S_ISDIR(info.st_mode))
            return fail(EISDIR);
        if (S_ISLNK(info.st_mode) && m_links == LinkInTheWay::Refuse)
            return fail(ELOOP);
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            return fail(errno);
    }
    return fail(EEXIST);
}

void TreeWriter::forget_parent()
{
    m_parent.reset();
    m_parent_names.clear();
}

std::expected<EntryStatus, std::error_code> TreeWriter::status(std::span<const std::string> names) const
{
    if (names.empty())
        return EntryStatus{EntryType::Directory, 0};
    auto parent = folder_above(fd(m_top), names);
    if (!parent) {
        if (parent.error() == ENOENT || parent.error() == ENOTDIR)
            return EntryStatus{};
        return std::unexpected(code(parent.error()));
    }
    struct stat info {};
    if (::fstatat(fd(*parent), names.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return EntryStatus{};
        return std::unexpected(code(errno));
    }
    EntryType type = type_of(info.st_mode);
    return EntryStatus{type, type == EntryType::Regular ? static_cast<std::uint64_t>(info.st_size) : 0};
}

std::expected<Handle, std::error_code> TreeWriter::open_for_reading(std::span<const std::string> names) const
{
    // O_NONBLOCK: a FIFO in the way fails below instead of holding the call.
    auto file = beneath::open(fd(m_top), names, O_RDONLY | O_NONBLOCK);
    if (!file)
        return std::unexpected(code(file.error()));
    struct stat info {};
    if (::fstat(fd(*file), &info) != 0)
        return std::unexpected(posix::last_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(code(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    return std::move(*file);
}

std::expected<std::vector<FolderItem>, std::error_code> TreeWriter::list(std::span<const std::string> names) const
{
    auto folder = beneath::open(fd(m_top), names, O_RDONLY | O_DIRECTORY);
    if (!folder)
        return std::unexpected(code(folder.error()));
    struct CloseDir {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd(*folder)));
    if (!dir)
        return std::unexpected(posix::last_error());
    folder->release(); // the stream owns the descriptor now
    std::vector<FolderItem> items;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(posix::last_error());
            return items;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        EntryType type = EntryType::Other;
        switch (entry->d_type) {
        case DT_REG: type = EntryType::Regular; break;
        case DT_DIR: type = EntryType::Directory; break;
        case DT_LNK: type = EntryType::Link; break;
        case DT_UNKNOWN: {
            struct stat info {};
            if (::fstatat(::dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                return std::unexpected(posix::last_error());
            }
            type = type_of(info.st_mode);
            break;
        }
        default: break;
        }
        items.push_back({std::move(name), type});
    }
}

std::expected<void, std::error_code> TreeWriter::move(std::span<const std::string> from, TreeWriter& target,
                                                      std::span<const std::string> to)
{
    // A folder this writer or the target entered may be the one that moves.
    forget_parent();
    target.forget_parent();
    auto source = folder_above(fd(m_top), from);
    if (!source)
        return std::unexpected(code(source.error()));
    auto into = target.parent_of(to);
    if (!into)
        return std::unexpected(into.error().system);
    int renamed = ::renameat(fd(*source), from.back().c_str(), fd(*into), to.back().c_str());
    int error = errno;
    target.forget_parent();
    if (renamed != 0)
        return std::unexpected(code(error));
    return {};
}

std::expected<void, std::error_code> TreeWriter::remove_empty_folder(std::span<const std::string> names)
{
    forget_parent();
    auto parent = folder_above(fd(m_top), names);
    if (!parent)
        return std::unexpected(code(parent.error()));
    if (is_link_at(fd(*parent), names.back()))
        return std::unexpected(code(ELOOP));
    if (::unlinkat(fd(*parent), names.back().c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(code(errno == EEXIST ? ENOTEMPTY : errno));
    return {};
}

std::expected<void, std::error_code> TreeWriter::sync_folder(std::span<const std::string> names) const
{
    auto folder = beneath::open(fd(m_top), names, O_RDONLY | O_DIRECTORY);
    if (!folder)
        return std::unexpected(code(folder.error()));
    return os::sync(folder->get());
}

bool is_in_use(const std::error_code& error)
{
    return error == std::errc::device_or_resource_busy || error == std::errc::text_file_busy;
}

} // namespace qv::os
