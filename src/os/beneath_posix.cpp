#include "os/posix/beneath.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::os::beneath {
namespace {

std::atomic<bool> walk_forced{false};
std::atomic<bool> kernel_lacks_openat2{false};

constexpr __u64 no_links = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// -1 with errno ENOSYS when the kernel has no openat2.
int kernel_open(int dir, std::span<const std::string> names, int flags, mode_t mode)
{
    std::string relative;
    for (const auto& name : names) {
        if (!relative.empty())
            relative += '/';
        relative += name;
    }
    const char* path = relative.empty() ? "." : relative.c_str();
    open_how how{};
    how.flags = static_cast<__u64>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = no_links;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
        if (fd >= 0 || errno != EINTR)
            return static_cast<int>(fd);
    }
}

bool is_link_at(int dir, const std::string& name)
{
    struct stat info{};
    return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// One name at a time. Each folder on the way is opened without following a link and
// checked on its own descriptor, so what was checked is what the next step uses.
std::expected<Handle, int> walk_open(int dir, std::span<const std::string> names, int flags, mode_t mode)
{
    Handle current;
    int at = dir;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        Handle next(::openat(at, names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.is_open())
            return std::unexpected(errno);
        struct stat info{};
        if (::fstat(posix::fd(next), &info) != 0)
            return std::unexpected(errno);
        if (S_ISLNK(info.st_mode))
            return std::unexpected(ELOOP);
        if (!S_ISDIR(info.st_mode))
            return std::unexpected(ENOTDIR);
        current = std::move(next);
        at = posix::fd(current);
    }
    const char* last = names.empty() ? "." : names.back().c_str();
    Handle opened(::openat(at, last, flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!opened.is_open()) {
        int error = errno;
        // O_DIRECTORY reports a link as ENOTDIR: tell the link apart.
        if ((error == ENOTDIR || error == ELOOP) && !names.empty() && is_link_at(at, names.back()))
            return std::unexpected(ELOOP);
        return std::unexpected(error);
    }
    if (flags & O_PATH) {
        // O_PATH | O_NOFOLLOW opens a link itself.
        struct stat info{};
        if (::fstat(posix::fd(opened), &info) != 0)
            return std::unexpected(errno);
        if (S_ISLNK(info.st_mode))
            return std::unexpected(ELOOP);
    }
    return opened;
}

} // namespace

Resolver resolver()
{
    return walk_forced.load() || kernel_lacks_openat2.load() ? Resolver::Walk : Resolver::Kernel;
}

void force_walk(bool forced)
{
    walk_forced.store(forced);
}

std::expected<Handle, int> open(int dir, std::span<const std::string> names, int flags, mode_t mode)
{
    if (resolver() == Resolver::Kernel) {
        int fd = kernel_open(dir, names, flags, mode);
        if (fd >= 0)
            return Handle(fd);
        if (errno != ENOSYS)
            return std::unexpected(errno == EXDEV ? ELOOP : errno);
        kernel_lacks_openat2.store(true);
    }
    return walk_open(dir, names, flags, mode);
}

} // namespace qv::os::beneath
