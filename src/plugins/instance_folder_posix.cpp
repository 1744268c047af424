#include "plugins/instance_folder_posix.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.hpp"

namespace qv::instance_folder {
namespace {

constexpr std::string_view target = "qv::single_instance";

bool is_private(int fd)
{
    struct stat info{};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 0777) == 0700;
}

std::string errno_text(const std::string& what, const std::string& path)
{
    return what + " '" + path + "': " + std::strerror(errno);
}

} // namespace

std::expected<Folder, std::string> choose(const char* runtime_dir, const std::string& data_dir,
                                          const std::string& bundle_identifier)
{
    if (runtime_dir && runtime_dir[0] == '/') {
        os::Handle fd(::open(runtime_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.is_open() && is_private(os::posix::fd(fd)))
            return Folder{runtime_dir, std::move(fd)};
        log::warn(target, std::string("the runtime folder '") + runtime_dir
                              + "' is not a private folder of this user; using a folder of our own");
    }
    if (data_dir.empty() || data_dir[0] != '/')
        return std::unexpected(std::string("the local data folder cannot be determined"));
    // Without a private runtime folder, a 0700 folder of ours under the local data folder.
    std::string parent = data_dir + "/" + bundle_identifier;
    std::string dir = parent + "/run";
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
        return std::unexpected("cannot create '" + parent + "': " + ec.message());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_text("cannot create", dir));
    os::Handle fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open())
        return std::unexpected(errno_text("cannot open", dir));
    struct stat info{};
    if (::fstat(os::posix::fd(fd), &info) != 0 || info.st_uid != ::geteuid())
        return std::unexpected("'" + dir + "' does not belong to this user");
    if ((info.st_mode & 0777) != 0700 && ::fchmod(os::posix::fd(fd), 0700) != 0)
        return std::unexpected(errno_text("cannot protect", dir));
    return Folder{dir, std::move(fd)};
}

std::optional<sockaddr_un> socket_address(const Folder& folder, const std::string& name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = folder.path + "/" + name;
    if (path.size() >= sizeof address.sun_path)
        path = "/proc/self/fd/" + std::to_string(os::posix::fd(folder.fd)) + "/" + name;
    if (path.size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

} // namespace qv::instance_folder
