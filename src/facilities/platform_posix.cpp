#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "facilities/platform.hpp"

namespace qv::facilities::platform {
namespace fs = std::filesystem;
namespace {

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) { }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes now, so that a late write error (NFS, quota) is seen.
    int close()
    {
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::unexpected<std::string> failure(int error = errno)
{
    return std::unexpected(std::string(std::strerror(error)));
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string temporary_name(const fs::path& path)
{
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random{std::random_device{}()};
    return "." + path.filename().string() + "." + std::to_string(::getpid()) + "-"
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
            Fd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid())
                return failure();
            if (auto emptied = empty_folder(child.get()); !emptied)
                return emptied;
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
                return failure();
        } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            return failure();
        }
    }
    return {};
}

} // namespace

std::expected<std::string, std::string> read_file(const fs::path& path)
{
    // Non-blocking open: a FIFO put in the tree must not hold a worker forever.
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return failure();
    struct stat info{};
    if (::fstat(file.get(), &info) != 0)
        return failure();
    if (S_ISDIR(info.st_mode))
        return failure(EISDIR);
    if (!S_ISREG(info.st_mode))
        return std::unexpected(std::string("not a regular file"));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure();
        }
        if (n == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view contents)
{
    fs::path folder = path.parent_path();
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folder / temporary_name(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return failure();
    }
    if (fd < 0)
        return failure(EEXIST);
    Fd file(fd);
    auto discard = [&](int error) {
        ::unlink(temporary.c_str());
        return failure(error);
    };
    // A replaced file keeps its permissions.
    struct stat old{};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ::fchmod(file.get(), old.st_mode & 0777);
    if (!write_all(file.get(), contents) || ::fsync(file.get()) != 0)
        return discard(errno);
    if (file.close() != 0)
        return discard(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return discard(errno);
    // The rename itself reaches the disk with the folder's entry.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
    return {};
}

std::expected<void, std::string> remove_tree(const fs::path& path)
{
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return failure(errno == ELOOP ? ENOTDIR : errno);
    if (auto emptied = empty_folder(dir.get()); !emptied)
        return emptied;
    if (::rmdir(path.c_str()) != 0)
        return failure();
    return {};
}

std::expected<void, std::string> unlink_file(const fs::path& path)
{
    struct stat info{};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return failure(EISDIR);
    if (::unlink(path.c_str()) != 0)
        return failure();
    return {};
}

std::expected<void, std::string> write_stdout_line(std::string_view text)
{
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    if (!write_all(STDOUT_FILENO, line))
        return failure();
    return {};
}

} // namespace qv::facilities::platform
