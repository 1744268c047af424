#include "os/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::os {

std::expected<std::string, std::string> local_data_dir()
{
    const char* dir = g_get_user_data_dir();
    if (!dir || !*dir || !g_path_is_absolute(dir))
        return std::unexpected(std::string("the local data folder cannot be determined"));
    return std::string(dir);
}

std::expected<std::string, std::string> runtime_dir(const std::string& bundle_identifier)
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && g_path_is_absolute(runtime))
        return std::string(runtime);
    auto data = local_data_dir();
    if (!data)
        return data;
    // Without a runtime folder, a private one of ours under the local data folder.
    std::string dir = *data + "/" + bundle_identifier + "/run";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected("cannot create '" + dir + "': " + ec.message());
    if (::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected("cannot protect '" + dir + "': " + std::strerror(errno));
    return dir;
}

// The system's services run as root here, which reads a 0700 folder anyway.
std::expected<std::filesystem::path, std::error_code>
create_private_folder(const std::filesystem::path& parent, std::string_view prefix, FolderReaders)
{
    std::string name = (parent / (std::string(prefix) + "XXXXXX")).native();
    if (!::mkdtemp(name.data()))
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return std::filesystem::path(name);
}

} // namespace qv::os
