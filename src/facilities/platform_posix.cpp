#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/posix/beneath.hpp"
#include "facilities/platform.hpp"
#include "os/file.hpp"
#include "os/posix/fd.hpp"

namespace qv::facilities::platform {
namespace fs = std::filesystem;
namespace beneath = os::beneath;
namespace {

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::unexpected<std::string> failure(int error = errno)
{
    return std::unexpected(std::string(std::strerror(error)));
}

std::string temporary_name(const std::string& name)
{
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random{std::random_device{}()};
    return "." + name + "." + std::to_string(::getpid()) + "-"
        + std::to_string(counter++) + "-" + std::to_string(random() % 1000000) + ".tmp";
}

// Empties the open folder `dir`. Every entry is looked at without following links
// and sub-folders are opened relative to their parent with O_NOFOLLOW, so a link
// swapped in on the way is removed, never entered.
std::expected<void, std::string> empty_folder(int dir)
{
    std::vector<std::string> names;
    {
        int listing = ::dup(dir);
        if (listing < 0)
            return failure();
        DIR* stream = ::fdopendir(listing);
        if (!stream) {
            int error = errno;
            ::close(listing);
            return failure(error);
        }
        std::unique_ptr<DIR, CloseDir> owner(stream);
        ::rewinddir(stream);
        errno = 0;
        while (dirent* entry = ::readdir(stream)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
            errno = 0;
        }
        if (errno != 0)
            return failure();
    }
    for (const auto& name : names) {
        struct stat info{};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return failure();
        }
        if (S_ISDIR(info.st_mode)) {
            os::Handle child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.is_open())
                return failure();
            if (auto emptied = empty_folder(os::posix::fd(child)); !emptied)
                return emptied;
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
                return failure();
        } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            return failure();
        }
    }
    return {};
}

Failure failed(int error = errno)
{
    if (error == ELOOP)
        return Failure{true, std::strerror(error)};
    return Failure{false, std::strerror(error)};
}

Failure failed_text(std::string text)
{
    return Failure{false, std::move(text)};
}

// The root itself; its own path is the configuration's, links and all.
std::expected<os::Handle, int> open_root(const fs::path& root)
{
    os::Handle fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open())
        return std::unexpected(errno);
    return fd;
}

std::span<const std::string> parents_of(const Beneath& path)
{
    return std::span<const std::string>(path.names).first(path.names.size() - 1);
}

// The folder that holds the last name, and the root's descriptor kept open meanwhile.
std::expected<os::Handle, int> open_parent(const Beneath& path, int flags)
{
    auto root = open_root(path.root);
    if (!root)
        return root;
    return beneath::open(os::posix::fd(*root), parents_of(path), flags | O_DIRECTORY);
}

} // namespace

Outcome<bool> exists(const Beneath& path)
{
    auto root = open_root(path.root);
    if (!root && root.error() == ENOENT)
        return false;
    if (!root)
        return std::unexpected(failed(root.error()));
    auto found = beneath::open(os::posix::fd(*root), path.names, O_PATH);
    if (found)
        return true;
    if (found.error() == ENOENT || found.error() == ENOTDIR)
        return false;
    return std::unexpected(failed(found.error()));
}

Outcome<std::string> read_file(const Beneath& path)
{
    auto root = open_root(path.root);
    if (!root)
        return std::unexpected(failed(root.error()));
    // Non-blocking open: a FIFO put in the tree must not hold a worker forever.
    auto opened = beneath::open(os::posix::fd(*root), path.names, O_RDONLY | O_NONBLOCK);
    if (!opened)
        return std::unexpected(failed(opened.error()));
    auto info = os::file_info(opened->get());
    if (!info)
        return std::unexpected(failed(info.error().value()));
    if (info->type == os::FileType::Directory)
        return std::unexpected(failed(EISDIR));
    if (info->type != os::FileType::Regular)
        return std::unexpected(failed_text("not a regular file"));
    std::string bytes;
    std::byte buffer[65536];
    for (;;) {
        auto n = os::read_some(opened->get(), buffer);
        if (!n)
            return std::unexpected(failed(n.error().value()));
        if (*n == 0)
            return bytes;
        bytes.append(reinterpret_cast<const char*>(buffer), *n);
    }
}

Outcome<void> replace_file(const Beneath& path, std::string_view contents)
{
    // Read-only, not O_PATH: the folder is flushed through this descriptor at the end.
    auto folder = open_parent(path, O_RDONLY);
    if (!folder)
        return std::unexpected(failed(folder.error()));
    int dir = os::posix::fd(*folder);
    const std::string& name = path.names.back();
    struct stat old{};
    bool had_file = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (had_file && S_ISLNK(old.st_mode))
        return std::unexpected(failed(ELOOP));

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporary_name(name);
        fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return std::unexpected(failed());
    }
    if (fd < 0)
        return std::unexpected(failed(EEXIST));
    os::Handle file(fd);
    auto discard = [&](int error) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return std::unexpected(failed(error));
    };
    // A replaced file keeps its permissions.
    if (had_file && S_ISREG(old.st_mode))
        ::fchmod(os::posix::fd(file), old.st_mode & 0777);
    if (auto written = os::write_all(file.get(), contents); !written)
        return discard(written.error().value());
    if (auto synced = os::sync(file.get()); !synced)
        return discard(synced.error().value());
    if (auto closed = file.close())
        return discard(closed.value());
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
        return discard(errno);
    // The rename reaches the disk with the folder's entry. A file system that cannot
    // flush a folder (EINVAL) keeps its own promises.
    if (::fsync(dir) != 0 && errno != EINVAL)
        return std::unexpected(failed());
    return {};
}

Outcome<void> make_folder(const Beneath& path)
{
    auto folder = open_parent(path, O_PATH);
    if (!folder)
        return std::unexpected(failed(folder.error()));
    if (::mkdirat(os::posix::fd(*folder), path.names.back().c_str(), 0777) != 0)
        return std::unexpected(failed());
    return {};
}

// A new folder's name is on the disk once the folder that holds it is flushed: files
// written into it later and flushed themselves would otherwise be lost with it. A file
// system that cannot flush a folder (EINVAL) keeps its own promises.
bool flushed(int folder) { return ::fsync(folder) == 0 || errno == EINVAL; }

Outcome<void> make_folders(const Beneath& path)
{
    auto root = open_root(path.root);
    if (!root && root.error() == ENOENT) {
        // The missing folders above the root, outermost first, each flushed in its parent.
        std::vector<fs::path> missing;
        std::error_code ec;
        for (fs::path at = path.root; at.has_relative_path() && !fs::exists(fs::symlink_status(at, ec));
             at = at.parent_path())
            missing.insert(missing.begin(), at);
        fs::create_directories(path.root, ec);
        for (const auto& made : missing)
            if (auto synced = os::sync_folder(made.parent_path()); !synced && synced.error() != std::errc::invalid_argument)
                return std::unexpected(failed(synced.error().value()));
        root = open_root(path.root);
    }
    if (!root)
        return std::unexpected(failed(root.error()));
    // Read-only, not O_PATH: each folder is flushed through its descriptor when a name is made in it.
    os::Handle current(::openat(os::posix::fd(*root), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.is_open())
        return std::unexpected(failed());
    for (const auto& name : path.names) {
        if (::mkdirat(os::posix::fd(current), name.c_str(), 0777) == 0) {
            if (!flushed(os::posix::fd(current)))
                return std::unexpected(failed());
        } else if (errno != EEXIST) {
            return std::unexpected(failed());
        }
        // What stands there now is opened without following a link, and is a folder.
        auto next = beneath::open(os::posix::fd(current), std::span(&name, 1), O_RDONLY | O_DIRECTORY);
        if (!next)
            return std::unexpected(failed(next.error()));
        current = std::move(*next);
    }
    return {};
}

Outcome<void> remove_folder(const Beneath& path)
{
    auto folder = open_parent(path, O_PATH);
    if (!folder)
        return std::unexpected(failed(folder.error()));
    const char* name = path.names.back().c_str();
    struct stat info{};
    if (::fstatat(os::posix::fd(*folder), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(failed());
    if (S_ISLNK(info.st_mode))
        return std::unexpected(failed(ELOOP));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(failed_text("not a folder"));
    // AT_REMOVEDIR never removes a link swapped in meanwhile.
    if (::unlinkat(os::posix::fd(*folder), name, AT_REMOVEDIR) != 0)
        return std::unexpected(failed());
    return {};
}

Outcome<void> remove_tree(const Beneath& path)
{
    auto folder = open_parent(path, O_PATH);
    if (!folder)
        return std::unexpected(failed(folder.error()));
    auto dir = beneath::open(os::posix::fd(*folder), std::span(&path.names.back(), 1), O_RDONLY | O_DIRECTORY);
    if (!dir)
        return std::unexpected(failed(dir.error()));
    if (auto emptied = empty_folder(os::posix::fd(*dir)); !emptied)
        return std::unexpected(failed_text(emptied.error()));
    if (::unlinkat(os::posix::fd(*folder), path.names.back().c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(failed());
    return {};
}

Outcome<void> unlink_file(const Beneath& path)
{
    auto folder = open_parent(path, O_PATH);
    if (!folder)
        return std::unexpected(failed(folder.error()));
    const char* name = path.names.back().c_str();
    struct stat info{};
    if (::fstatat(os::posix::fd(*folder), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
        return std::unexpected(failed(EISDIR));
    if (::unlinkat(os::posix::fd(*folder), name, 0) != 0)
        return std::unexpected(failed());
    return {};
}

} // namespace qv::facilities::platform
