#include "os/tree_writer.hpp"

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/posix/beneath.hpp"
#include "os/posix/fd.hpp"

namespace qv::os {

using posix::fd;

namespace {

// Another process that keeps putting things in the way wins after this many rounds.
constexpr int attempts = 4;

std::error_code code(int error) { return std::error_code(error, std::generic_category()); }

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

} // namespace qv::os
